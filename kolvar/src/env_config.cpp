/*
 * Fills a configuration record from environment variables. The record registers each field in a
 * FieldList as a key with callbacks that write straight into it, then fill_config runs the list
 * over the variables and turns a ReadError into an OcfError. The callbacks hold references, so the
 * record must stay alive and in place until the fill ends. A list serves one fill, since a field
 * once seen stays marked.
 */
#include "env_config.hpp"

#include "base/utf8.hpp"
#include "platform/system.hpp"
#include "text.hpp"

namespace kolvar {

namespace {
constexpr std::string_view kPrefix = "OCF_RESKEY_";

struct ReadError {
  std::string msg;
};
}  // namespace

std::vector<EnvVar> process_environment() {
  std::vector<EnvVar> out;
  for (auto& v : zundar::platform::os_environment()) {
    // Text that is not valid is kept and only flagged, so fill can still check the prefix and
    // refuse just the variables meant for it.
    out.push_back(
        EnvVar{std::move(v.name.text), std::move(v.value.text), v.name.valid && v.value.valid});
  }
  return out;
}

std::optional<std::string> find_env(const std::vector<EnvVar>& vars, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& v : vars) {
    if (v.name == name) found = v.value;
  }
  return found;
}

void FieldList::required(std::string_view key, std::string& out) {
  // Needs no default callback: fill throws for an unseen required field before it would call one.
  fields_.push_back({std::string(key), Kind::Required,
                     [&out](std::string_view v, std::string_view) { out = v; }, nullptr});
}

void FieldList::with_default(std::string_view key, std::string& out, std::string def) {
  fields_.push_back({std::string(key), Kind::WithDefault,
                     [&out](std::string_view v, std::string_view) { out = v; },
                     [&out, def = std::move(def)] { out = def; }});
}

void FieldList::optional(std::string_view key, std::optional<std::string>& out) {
  // A variable set to nothing gives an empty string; only a missing variable leaves the field
  // without a value.
  fields_.push_back({std::string(key), Kind::Optional,
                     [&out](std::string_view v, std::string_view) { out = std::string(v); },
                     [&out] { out.reset(); }});
}

void FieldList::optional_bool(std::string_view key, std::optional<bool>& out) {
  fields_.push_back({std::string(key), Kind::OptionalBool,
                     [&out](std::string_view v, std::string_view var) {
                       if (v == "true") {
                         out = true;
                       } else if (v == "false") {
                         out = false;
                       } else {
                         throw ReadError{
                             "provided string was not `true` or `false` while parsing "
                             "value '" +
                             std::string(v) + "' provided by " + std::string(var)};
                       }
                     },
                     [&out] { out.reset(); }});
}

void FieldList::fill(const std::vector<EnvVar>& vars) {
  for (const auto& v : vars) {
    if (!v.name.starts_with(kPrefix)) continue;
    std::string_view rest = std::string_view(v.name).substr(kPrefix.size());
    if (!v.valid) {
      throw ReadError{"variable OCF_RESKEY_" + std::string(rest) + " is not valid text"};
    }
    // The prefix must match in exact case, the rest in any: OCF_RESKEY_Token fills "token". A key
    // registered with capitals would never match.
    const std::string key = zundar::utf8::to_lower(rest);
    for (auto& f : fields_) {
      if (f.key != key) continue;
      // OCF_RESKEY_token beside OCF_RESKEY_TOKEN ends here, even when both values are equal. A
      // variable that matches no field is ignored.
      if (f.seen) throw ReadError{"duplicate field `" + key + "`"};
      f.seen = true;
      f.set(v.value, rest);
    }
  }
  // Runs in registration order, so the first missing required field is the one reported.
  for (auto& f : fields_) {
    if (f.seen) continue;
    if (f.kind == Kind::Required) throw ReadError{"missing value for field " + f.key};
    f.set_default();
  }
}

void fill_config(FieldList& fields, const std::vector<EnvVar>& vars) {
  try {
    fields.fill(vars);
  } catch (const ReadError& e) {
    throw OcfError::make(OcfStatus::OcfErrArgs,
                         "Error parsing OCF_RESKEY_xxx environment variables: " + e.msg);
  }
}

}  // namespace kolvar
