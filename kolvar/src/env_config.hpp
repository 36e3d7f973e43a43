// Configuration records filled from OCF_RESKEY_<key> variables.
//
// A record lists its fields in one member template:
//
//     struct GuardConfig {
//       std::string token;
//       template <class F> void fields(F& f) { f.required("token", token); }
//     };
//
// and is read with get_config_from_env<GuardConfig>(vars).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resource_agent.hpp"

namespace kolvar {

// One variable of the environment; `valid` false when its name or value was
// not valid text.
struct EnvVar {
  std::string name;
  std::string value;
  bool valid = true;
};

// The process's environment in the system's order.
std::vector<EnvVar> process_environment();

// The value of a variable by its exact name (the last one wins).
std::optional<std::string> find_env(const std::vector<EnvVar>& vars, std::string_view name);

class FieldList {
 public:
  void required(std::string_view key, std::string& out);
  void with_default(std::string_view key, std::string& out, std::string def);
  void optional(std::string_view key, std::optional<std::string>& out);
  void optional_bool(std::string_view key, std::optional<bool>& out);

  // Fills the fields from the OCF_RESKEY_ variables; fails with the reader's
  // own message (the caller adds its context).
  void fill(const std::vector<EnvVar>& vars);

 private:
  enum class Kind { Required, WithDefault, Optional, OptionalBool };
  struct Field {
    std::string key;
    Kind kind;
    std::function<void(std::string_view value, std::string_view var)> set;
    std::function<void()> set_default;
    bool seen = false;
  };
  std::vector<Field> fields_;
};

// Throws OcfError (OcfErrArgs) with "Error parsing OCF_RESKEY_xxx
// environment variables: " and the reader's message.
void fill_config(FieldList& fields, const std::vector<EnvVar>& vars);

template <class Config>
Config get_config_from_env(const std::vector<EnvVar>& vars) {
  Config c{};
  FieldList f;
  c.fields(f);
  fill_config(f, vars);
  return c;
}

}  // namespace kolvar
