#include "hyper_v_state.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "../resource_agent.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"

namespace kolvar {

namespace {

using nlohmann::json;

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

UtcTime UtcTime::now() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const std::int64_t s = floor_div(ns, 1'000'000'000);
  return UtcTime{s, static_cast<std::uint32_t>(ns - s * 1'000'000'000)};
}

std::string format_rfc3339(UtcTime t) {
  using namespace std::chrono;
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  const std::int64_t sod = t.seconds - days * kSecondsPerDay;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sod / 3600,
                  sod / 60 % 60, sod % 60);
  if (t.nanos == 0) {
  } else if (t.nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", t.nanos / 1'000'000);
  } else if (t.nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", t.nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", t.nanos);
  }
  return out + "Z";
}

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  size_t i = 0;
  // A run of exactly `n` digits.
  auto digits = [&](size_t n, int& out) {
    if (s.size() - i < n) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k, ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  auto literal = [&](std::string_view any_of) {
    if (i >= s.size() || any_of.find(s[i]) == std::string_view::npos) return false;
    ++i;
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!digits(4, y) || !literal("-") || !digits(2, mo) || !literal("-") || !digits(2, d) ||
      !literal("Tt") || !digits(2, h) || !literal(":") || !digits(2, mi) || !literal(":") ||
      !digits(2, sec)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Second 60 is a leap second; it counts as the first of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t first = i;
    std::uint32_t scale = 100'000'000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;  // digits past 9 add nothing
      scale /= 10;
    }
    if (i == first) return std::nullopt;
  }
  int offset = 0;
  if (literal("Zz")) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(2, oh) || !literal(":") || !digits(2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  const std::int64_t seconds = days * kSecondsPerDay + h * 3600 + mi * 60 + sec - offset;
  const year_month_day utc{sys_days{std::chrono::days{floor_div(seconds, kSecondsPerDay)}}};
  if (utc.year() < year{0} || utc.year() > year{9999}) return std::nullopt;
  return UtcTime{seconds, nanos};
}

bool is_guid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string render_vm_state(const AllVMs& v) {
  nlohmann::ordered_json doc;
  doc["vms"] = nlohmann::ordered_json::object();
  for (const auto& [name, rec] : v.vms) {
    nlohmann::ordered_json r;
    r["guid"] = rec.guid;
    r["node"] = rec.node;
    r["lost"] = rec.lost;
    r["timestamp"] = format_rfc3339(rec.timestamp);
    doc["vms"][name] = std::move(r);
  }
  // Every text in the records is valid UTF-8; replacing keeps the dump from
  // ever failing all the same.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

struct ParseFailure {
  std::string reason;
};

std::string type_name(const json& j) { return j.type_name(); }

const json& field(const json& rec, size_t index, const char* name) {
  if (rec.is_array()) return rec[index];
  auto it = rec.find(name);
  if (it == rec.end()) throw ParseFailure{fmt::format("missing field `{}`", name)};
  return *it;
}

VMState record_from_json(const std::string& name, const json& rec) {
  if (rec.is_array()) {
    if (rec.size() != 4) {
      throw ParseFailure{
          fmt::format("invalid length {}, expected struct VMState with 4 elements for VM {:?}",
                      rec.size(), name)};
    }
  } else if (!rec.is_object()) {
    throw ParseFailure{
        fmt::format("invalid type: {}, expected struct VMState for VM {:?}", type_name(rec), name)};
  }
  // Missing fields are reported in declaration order.
  const json& guid = field(rec, 0, "guid");
  const json& node = field(rec, 1, "node");
  const json& lost = field(rec, 2, "lost");
  const json& timestamp = field(rec, 3, "timestamp");
  auto wrong = [&](const json& v, const char* f, const char* expected) {
    return ParseFailure{fmt::format("invalid type: {}, expected {} for field `{}` of VM {:?}",
                                    type_name(v), expected, f, name)};
  };
  if (!guid.is_string()) throw wrong(guid, "guid", "a string");
  if (!node.is_string()) throw wrong(node, "node", "a string");
  if (!lost.is_boolean()) throw wrong(lost, "lost", "a boolean");
  if (!timestamp.is_string()) throw wrong(timestamp, "timestamp", "a string");
  const auto ts = parse_rfc3339(timestamp.get_ref<const std::string&>());
  if (!ts) {
    throw ParseFailure{
        fmt::format("invalid RFC 3339 date-time {:?} for field `timestamp` of VM {:?}",
                    timestamp.get_ref<const std::string&>(), name)};
  }
  return VMState{guid.get<std::string>(), node.get<std::string>(), lost.get<bool>(), *ts};
}

// Where a JSON value sits in the file, as far as the records care.
enum class Role { Root, Map, Record, Other };

// Follows the reader through the text to refuse a record key given twice
// within one object, which the reader itself would silently let the last one
// win for, and to check every machine's record as it is read. A machine name
// given twice keeps its last record, as the reader does; the earlier one
// must be valid all the same, or a broken record would vanish unnoticed at
// the next write.
class RecordCheck {
 public:
  bool operator()(int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        frames_.push_back(
            Frame{child_role(), event == json::parse_event_t::array_start, {}, {}, 0});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        frames_.pop_back();
        element_done(parsed);
        break;
      case json::parse_event_t::key: {
        Frame& f = frames_.back();
        f.key = parsed.get<std::string>();
        if (is_record_key(f.role, f.key) && !f.keys.insert(f.key).second) {
          throw ParseFailure{fmt::format("duplicate field `{}`", f.key)};
        }
        break;
      }
      case json::parse_event_t::value:
        element_done(parsed);
        break;
    }
    return true;
  }

 private:
  struct Frame {
    Role role;
    bool array;
    std::string key;
    std::set<std::string> keys;
    size_t elements;
  };

  static bool is_record_key(Role role, const std::string& key) {
    if (role == Role::Root) return key == "vms";
    if (role == Role::Record) {
      return key == "guid" || key == "node" || key == "lost" || key == "timestamp";
    }
    return false;
  }

  Role child_role() const {
    if (frames_.empty()) return Role::Root;
    const Frame& p = frames_.back();
    switch (p.role) {
      case Role::Root:
        // The map is the member "vms", or the first element of the array form.
        if (p.array ? p.elements == 0 : p.key == "vms") return Role::Map;
        return Role::Other;
      case Role::Map:
        return p.array ? Role::Other : Role::Record;
      default:
        return Role::Other;
    }
  }

  void element_done(const json& value) {
    if (frames_.empty()) return;
    Frame& p = frames_.back();
    if (p.array) ++p.elements;
    if (p.role == Role::Map && !p.array) record_from_json(p.key, value);
  }

  std::vector<Frame> frames_;
};

}  // namespace

std::optional<AllVMs> parse_vm_state(std::string_view text, std::string& error) {
  try {
    // Bytes that are not UTF-8 are no JSON text either; they are refused
    // here, before the reader, whose complaint would show the bytes as
    // they are.
    try {
      zundar::utf8::check(text);
    } catch (const zundar::Error& e) {
      throw ParseFailure{e.message()};
    }
    // The reader takes a NUL byte for the end of the input and would accept
    // a document followed by one and anything at all.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
      throw ParseFailure{fmt::format("syntax error: NUL byte at offset {}", nul)};
    }
    const json doc = json::parse(text.begin(), text.end(), RecordCheck{});
    const json* map = nullptr;
    if (doc.is_object()) {
      auto it = doc.find("vms");
      if (it == doc.end()) throw ParseFailure{"missing field `vms`"};
      map = &*it;
    } else if (doc.is_array()) {
      if (doc.size() != 1) {
        throw ParseFailure{
            fmt::format("invalid length {}, expected struct AllVMs with 1 element", doc.size())};
      }
      map = &doc[0];
    } else {
      throw ParseFailure{fmt::format("invalid type: {}, expected struct AllVMs", type_name(doc))};
    }
    if (!map->is_object()) {
      throw ParseFailure{
          fmt::format("invalid type: {}, expected a map for field `vms`", type_name(*map))};
    }
    AllVMs out;
    for (const auto& [name, rec] : map->items()) out.vms[name] = record_from_json(name, rec);
    return out;
  } catch (const ParseFailure& f) {
    error = f.reason;
  } catch (const json::exception& e) {
    // The reader starts its messages with "[json.exception.<kind>.<id>] ".
    std::string_view reason = e.what();
    if (auto k = reason.find("] "); !reason.empty() && reason.front() == '[' && k != reason.npos) {
      reason.remove_prefix(k + 2);
    }
    error = std::string(reason);
  }
  return std::nullopt;
}

std::string vm_state_path(const std::string& metadata_path) {
#ifdef _WIN32
  return metadata_path + "\\vm-state.json";
#else
  return metadata_path + "/vm-state.json";
#endif
}

VmStateFile open_and_lock_vm_state(const std::string& metadata_path) {
  namespace platform = zundar::platform;
  const std::string path = vm_state_path(metadata_path);
  auto open_failed = [&](const std::string& file, const std::string& error) {
    return OcfError::make(
        OcfStatus::OcfErrArgs,
        fmt::format("Could not open file {} for writing, error is {}", file, error));
  };
  std::optional<platform::FileLock> lock;
  for (;;) {
    // The file that is written (a link's final target) has the lock file
    // beside it, so every process that writes it takes the same lock.
    std::string target;
    try {
      target = platform::replacement_target(path);
    } catch (const zundar::Error& e) {
      throw open_failed(path, e.message());
    }
    const std::string lock_path = target + ".lock";
    try {
      lock.emplace(platform::FileLock::open(target));
    } catch (const zundar::Error& e) {
      throw open_failed(lock_path, e.message());
    }
    try {
      lock->lock();
    } catch (const zundar::Error& e) {
      throw OcfError::make(OcfStatus::OcfErrArgs, fmt::format("Could not lock file {}, error is {}",
                                                              lock_path, e.message()));
    }
    // A link changed while the lock was awaited leads elsewhere now.
    try {
      if (platform::replacement_target(path) == lock->target()) break;
    } catch (const zundar::Error& e) {
      throw open_failed(path, e.message());
    }
    lock.reset();
  }
  VmStateFile f{std::move(*lock), path};
  // A missing state file is made under the lock, in one step like every
  // write, so no process ever finds it there but empty.
  bool missing = false;
  try {
    platform::SharedFile::open_existing(f.target());
  } catch (const zundar::Error& e) {
    if (e.kind() != zundar::ErrorKind::NotFound) throw open_failed(f.path, e.message());
    missing = true;
  }
  if (missing) {
    // Gone since the lock was taken: a link whose target is away now fails
    // here, as it would have before, and nothing is made in its place.
    try {
      platform::replacement_target(path);
    } catch (const zundar::Error& e) {
      throw open_failed(path, e.message());
    }
    // Made only where nothing is, in one step: a file that is back by now
    // (renamed away and back by someone who takes no lock) is kept, never
    // replaced by an empty state.
    try {
      platform::FileReplacement r = platform::FileReplacement::create(f.lock);
      r.write_all(render_vm_state(AllVMs{}));
      r.flush();
      r.commit();
    } catch (const zundar::Error& e) {
      // One that is there after all (put back meanwhile) is the state.
      try {
        platform::SharedFile::open_existing(f.target());
      } catch (const zundar::Error&) {
        throw open_failed(f.path, e.message());
      }
    }
  }
  return f;
}

AllVMs read_vm_state(VmStateFile& f) {
  // Content that cannot be read, or read as text, is never replaced: it
  // holds every machine's record, and other nodes may have written it in a
  // form this one does not understand. The operation fails and the file
  // stays as it is until someone repairs or removes it.
  // Kept until the write, which replaces this file and no other that has
  // taken its name since (see write_vm_state).
  std::string text;
  try {
    f.read.emplace(zundar::platform::FileRead::read(f.target()));
    text = f.read->content();
  } catch (const zundar::Error& e) {
    throw OcfError::make(OcfStatus::OcfErrArgs,
                         fmt::format("Could not read file {}, error is {}", f.path, e.message()));
  }
  std::string reason;
  std::optional<AllVMs> v = parse_vm_state(text, reason);
  if (!v) {
    // Only the message shows the bytes that are not UTF-8 replaced.
    throw OcfError::make(
        OcfStatus::OcfErrArgs,
        fmt::format("Could not parse {} as JSON, error is {}", zundar::utf8::lossy(text), reason));
  }
  return std::move(*v);
}

void write_vm_state(VmStateFile& f, const AllVMs& v, WriteStepHook after_step) {
  namespace platform = zundar::platform;
  const std::string text = render_vm_state(v);
  auto done = [&](WriteStep s) {
    if (after_step != nullptr) after_step(s);
  };
  // The old file stays in place, whole, until the new one is complete on
  // the disk: a full disk, a quota or a kill on the way leaves it as it was.
  // A state file that is a link stays one: the file it leads to is replaced.
  // Only the file read is replaced: another one that has taken its name
  // since (the file moved aside and put back over one made meanwhile, a
  // program that takes no lock saving it, the folder restored from a copy)
  // may hold records this state lacks, and is left as it is, the write
  // failing.
  const std::string temp_path = f.lock.temp_path();
  std::optional<platform::FileReplacement> r;
  try {
    // Nothing read: the file there now is the one replaced.
    if (!f.read) f.read.emplace(platform::FileRead::read(f.target()));
    platform::FileRead read = std::move(*f.read);
    f.read.reset();
    r.emplace(platform::FileReplacement::begin(f.lock, std::move(read)));
    done(WriteStep::TempCreated);
    const size_t half = text.size() / 2;
    r->write_all(std::string_view(text).substr(0, half));
    done(WriteStep::HalfWritten);
    r->write_all(std::string_view(text).substr(half));
    done(WriteStep::Written);
    r->flush();
    done(WriteStep::Flushed);
    r->close();
    done(WriteStep::Closed);
  } catch (const zundar::Error& e) {
    r.reset();  // removes the temporary file
    // The state file is what the reader knows; the temporary file beside
    // it (or beside the file a link leads to) is where the write failed,
    // named unless the error already does.
    std::string error = e.message();
    if (error.find(temp_path) == std::string::npos) error += " in temporary file " + temp_path;
    throw OcfError::make(
        OcfStatus::OcfErrArgs,
        fmt::format("Could not write JSON {} to file {} error is {}", text, f.path, error));
  }
  try {
    r->commit();
  } catch (const zundar::Error& e) {
    r.reset();
    throw OcfError::make(OcfStatus::OcfErrArgs,
                         fmt::format("Could not replace file {} with {} error is {}", f.path,
                                     temp_path, e.message()));
  }
  done(WriteStep::Replaced);
}

}  // namespace kolvar
