#include "config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <type_traits>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "toml/reader.hpp"

namespace zundar::log {

void debug_fmt(debug::Writer& w, LevelFilter f) {
  static constexpr const char* names[] = {"Off", "Error", "Warn", "Info", "Debug", "Trace"};
  w.raw(names[static_cast<int>(f)]);
}

}  // namespace zundar::log

namespace zundar::config {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "zundar::config";

std::vector<LogConfig> default_log() { return {LogConfig{default_level(), std::nullopt}}; }
log::LevelFilter default_level() { return log::LevelFilter::Info; }
uint64_t default_statistics() { return 60; }
uint64_t default_snippets_monitoring() { return 120; }

namespace {

constexpr std::array<Variant<log::LevelFilter>, 6> level_words{{
    {"OFF", log::LevelFilter::Off},
    {"ERROR", log::LevelFilter::Error},
    {"WARN", log::LevelFilter::Warn},
    {"INFO", log::LevelFilter::Info},
    {"DEBUG", log::LevelFilter::Debug},
    {"TRACE", log::LevelFilter::Trace},
}};

LogConfig read_log_config(const Value& v) {
  static constexpr std::array<std::string_view, 2> fields{"level", "file"};
  RecordReader r(v, "struct LogConfig", fields, true);
  LogConfig c;
  if (auto* x = r.get("level")) c.level = read_variant(*x, level_words, true);
  // In the positional form [level, file] both values are required.
  const Value* file = r.is_positional() ? &r.require("file") : r.get("file");
  if (file) c.file = read_path(*file);
  r.finish();
  return c;
}

template <class F>
auto read_sections(const Value* v, F&& read) -> decltype(read_list(*v, read)) {
  if (v == nullptr) return {};
  return read_list(*v, read);
}

}  // namespace

Config parse_config(std::string_view text) {
  Value doc = parse_toml(text);
  static constexpr std::array<std::string_view, 9> fields{"log",
                                                          "statistics-poll-interval",
                                                          "snippets-monitoring-interval",
                                                          "snippets",
                                                          "promoter",
                                                          "debugger",
                                                          "umh",
                                                          "prometheus",
                                                          "agentx"};
  RecordReader r(doc, "struct Config", fields);
  Config c{
      default_log(), default_statistics(), default_snippets_monitoring(), std::nullopt, {}, {}};
  if (auto* x = r.get("log")) c.log = read_list(*x, read_log_config);
  if (auto* x = r.get("statistics-poll-interval")) c.statistics_poll_interval = read_u64(*x);
  if (auto* x = r.get("snippets-monitoring-interval")) {
    c.snippets_monitoring_interval = read_u64(*x);
  }
  if (auto* x = r.get("snippets")) c.snippets = read_path(*x);
  c.plugins.promoter = read_sections(r.get("promoter"), plugin::promoter::read_promoter_config);
  c.plugins.debugger = read_sections(r.get("debugger"), plugin::debugger::read_debugger_config);
  c.plugins.umh = read_sections(r.get("umh"), plugin::umh::read_umh_config);
  c.plugins.prometheus =
      read_sections(r.get("prometheus"), plugin::prometheus::read_prometheus_config);
  c.plugins.agentx = read_sections(r.get("agentx"), plugin::agentx::read_agentx_config);
  return c;
}

namespace {

std::string read_utf8_file(const std::string& path) {
  std::string text = platform::read_file(path);
  utf8::check(text);
  return text;
}

}  // namespace

Config read_config(const std::string& config_file) { return read_config(config_file, {}); }

namespace {

// The snippet files that read_config takes, in their order, each with the
// new text of a change to it (or nothing: the file as it is).
struct SnippetFile {
  std::string path;
  const std::string* text = nullptr;
  bool removed = false;
};

fs::path native_path(const std::string& p) { return fs::path(utf8::to_u8string(p)); }

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(native_path(a), native_path(b), ec) && !ec;
}

std::vector<SnippetFile> snippet_files(const std::string& dir,
                                       const std::vector<SnippetText>& changed) {
  std::vector<SnippetFile> files;
  for (auto& f : files_with_extension_in(dir, "toml")) files.push_back({std::move(f)});
  for (const auto& c : changed) {
    bool found = false;
    for (auto& f : files) {
      if (same_file(f.path, c.path)) {
        f.text = c.removed ? nullptr : &c.text;
        f.removed = c.removed;
        found = true;
      }
    }
    if (found || c.removed) continue;
    // Not there yet: it is read once it exists when it is an enabled name
    // directly in the directory. The listing's form of its path keeps the
    // order (and a second change of that name replaces the first).
    // Its absolute form names the file the system makes under that path:
    // Windows drops dots and blanks at the end of a name ("b.toml." makes
    // b.toml).
    fs::path p;
    try {
      p = native_path(platform::full_path(c.path));
    } catch (const Error&) {
      continue;
    }
    std::error_code ec;
    if (fs::exists(p, ec) || ec) continue;
    fs::path parent = p.parent_path();
    if (parent.empty()) parent = ".";
    if (!fs::equivalent(parent, native_path(dir), ec) || ec) continue;
    const std::string name = utf8::from_u8string(p.filename().u8string());
    if (!name.ends_with(".toml")) continue;
    std::string path = dir;
    if (!path.empty() && path.back() != '/' &&
        path.back() != static_cast<char>(fs::path::preferred_separator)) {
      path += static_cast<char>(fs::path::preferred_separator);
    }
    path += name;
    auto same = std::find_if(files.begin(), files.end(),
                             [&](const SnippetFile& f) { return f.path == path; });
    if (same != files.end()) {
      same->text = &c.text;
    } else {
      auto at =
          std::upper_bound(files.begin(), files.end(), path,
                           [](const std::string& a, const SnippetFile& b) { return a < b.path; });
      files.insert(at, SnippetFile{std::move(path), &c.text});
    }
  }
  return files;
}

// The last change to the main file itself, or nothing.
const SnippetText* main_change(const std::string& config_file,
                               const std::vector<SnippetText>& changed) {
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    if (same_file(it->path, config_file)) return &*it;
  }
  return nullptr;
}

// A line feed, then each file's text followed by a line feed. With
// `listed`, the files come from a listing of the snippets directory, which
// may have changed since (the control program renames snippets to enable
// and disable them): a file gone by now is left out as if it had not been
// listed, and a read error names its file.
std::string join_snippets(const std::vector<SnippetFile>& files, bool listed) {
  std::string out = "\n";
  for (const auto& f : files) {
    if (f.removed) continue;
    if (f.text) {
      utf8::check(*f.text);
      out += *f.text;
    } else if (!listed) {
      out += read_utf8_file(f.path);
    } else {
      try {
        out += read_utf8_file(f.path);
      } catch (Error& e) {
        if (e.kind() == ErrorKind::NotFound) continue;
        throw std::move(e).context(fmt::format("Could not read '{}'", f.path));
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace

bool reads_any(const std::string& config_file, const std::vector<SnippetText>& changed) {
  if (main_change(config_file, changed)) return true;
  try {
    const Config main = parse_config(read_utf8_file(config_file));
    if (!main.snippets) return false;
    const std::vector<SnippetFile> files = snippet_files(*main.snippets, changed);
    return std::any_of(files.begin(), files.end(),
                       [](const SnippetFile& f) { return f.text != nullptr || f.removed; });
  } catch (const std::exception&) {
    // Cannot be told: whoever asks checks the whole configuration, which
    // then reports what is wrong.
    return true;
  }
}

Config read_config(const std::string& config_file, const std::vector<SnippetText>& changed) {
  // The main file can be edited like a snippet (named by its path); then its
  // new text is the one read, with the snippets that text names.
  const SnippetText* own = main_change(config_file, changed);
  std::string text = with_context(fmt::format("Could not read config file: {}", config_file), [&] {
    if (!own) return read_utf8_file(config_file);
    if (own->removed) throw Error("The file would be gone", ErrorKind::NotFound);
    utf8::check(own->text);
    return own->text;
  });
  Config main = with_context(fmt::format("Could not parse main config file; content: {}", text),
                             [&] { return parse_config(text); });
  main.files = {config_file};
  if (own && own->renamed_from) main.files.push_back(*own->renamed_from);
  if (!main.snippets) return main;

  const std::vector<SnippetFile> files = snippet_files(*main.snippets, changed);
  std::string snippets =
      with_context("Could not read config snippets", [&] { return join_snippets(files, true); });
  std::string combined = text + "\n# Content from snippets:\n" + snippets;
  Config cfg = with_context(
      fmt::format("Could not parse config files including snippets; content: {}", combined),
      [&] { return parse_config(combined); });
  cfg.files = std::move(main.files);
  for (const auto& f : files) {
    if (f.removed) continue;
    cfg.files.push_back(f.path);
    for (const auto& c : changed) {
      if (f.text == &c.text && c.renamed_from) cfg.files.push_back(*c.renamed_from);
    }
  }
  return cfg;
}

namespace {

// A file name as UTF-8, and whether it converted without loss.
struct NameText {
  std::string text;
  bool valid = true;
};

// `native` is the platform's form of the name: bytes, or UTF-16 on Windows.
template <class S>
NameText name_text(const S& native) {
  if constexpr (std::is_same_v<typename S::value_type, char>) {
    if (utf8::is_valid(native)) return {native, true};
    return {utf8::lossy(native), false};
  } else {
    // UTF-16, where an unpaired surrogate has no Unicode form.
    NameText out;
    auto put = [&](char32_t cp) {
      if (cp < 0x80) {
        out.text += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out.text += static_cast<char>(0xC0 | (cp >> 6));
        out.text += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out.text += static_cast<char>(0xE0 | (cp >> 12));
        out.text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out.text += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out.text += static_cast<char>(0xF0 | (cp >> 18));
        out.text += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out.text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out.text += static_cast<char>(0x80 | (cp & 0x3F));
      }
    };
    for (size_t i = 0; i < native.size(); ++i) {
      auto u = static_cast<char32_t>(native[i]);
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < native.size()) {
        auto lo = static_cast<char32_t>(native[i + 1]);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          put(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          ++i;
          continue;
        }
      }
      if (u >= 0xD800 && u <= 0xDFFF) {
        out.valid = false;
        put(0xFFFD);
        continue;
      }
      put(u);
    }
    return out;
  }
}

Error listing_error(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return platform::os_error(ec.value());
  return Error(fmt::format("{} (os error {})", ec.message(), ec.value()),
               ec == std::errc::no_such_file_or_directory ? ErrorKind::NotFound : ErrorKind::Os);
}

}  // namespace

std::vector<std::string> files_with_extension_in(const std::string& path,
                                                 std::string_view extension) {
  const std::string suffix = fmt::format(".{}", extension);
  std::string dir = path;
  if (!dir.empty() && dir.back() != '/' &&
      dir.back() != static_cast<char>(fs::path::preferred_separator)) {
    dir += static_cast<char>(fs::path::preferred_separator);
  }
  std::error_code ec;
  fs::directory_iterator it(fs::path(utf8::to_u8string(path)), ec);
  if (ec) throw listing_error(ec);
  std::vector<std::string> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the listing cannot go on
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    NameText name = name_text(it->path().filename().native());
    std::string full = dir + name.text;
    const bool matches = full.size() >= suffix.size() && full.ends_with(suffix);
    if (!name.valid) {
      // A backup or a stray download must not stop the daemon; one named
      // like a snippet is said louder, since its owner expects it read.
      if (matches) {
        log::warn(kTarget, "Ignoring '{}': its name is not valid UTF-8", full);
      } else {
        log::debug(kTarget, "Ignoring '{}': its name is not valid UTF-8", full);
      }
      continue;
    }
    if (matches) found.push_back(std::move(full));
  }
  // std::string compares bytes as unsigned: code-point order for UTF-8.
  std::sort(found.begin(), found.end());
  return found;
}

void check_snippet_name(const std::string& path) {
  const std::string name = utf8::from_u8string(native_path(path).filename().u8string());
  if (utf8::is_valid(name)) return;
  throw Error(fmt::format(
      "The snippet name '{}' is not valid UTF-8: the daemon passes such a name over (choose "
      "another name)",
      utf8::lossy(name)));
}

namespace {

// Whether `a` and `b` lead to one file, or would once it is made (a link to a
// name not made yet leads to that name). A stream's name (Windows: "f::$DATA",
// "f:s") leads to its file. False when it cannot be told.
bool same_file_or_place(const std::string& a, const std::string& b) {
  try {
    const std::string fa = platform::without_stream(a), fb = platform::without_stream(b);
    const auto ia = platform::file_id(fa), ib = platform::file_id(fb);
    if (ia && ib) return *ia == *ib;
    if (ia || ib) return false;
    const auto pa = platform::file_place(fa), pb = platform::file_place(fb);
    return pa && pb && pa->folder == pb->folder && platform::same_file_name(pa->name, pb->name);
  } catch (const Error&) {
    return false;
  }
}

// Whether a name of the snippet folder is a snippet's, enabled or disabled:
// the daemon reads the first kind, the control program enables the second.
// Compared as the file system compares names (on Windows a snippet named in
// other case is still found by its name).
bool snippet_kind_name(const std::string& name) {
  for (std::string_view ext : {".toml", ".toml.disabled"}) {
    if (name.size() >= ext.size() &&
        platform::same_file_name(name.substr(name.size() - ext.size()), std::string(ext))) {
      return true;
    }
  }
  return false;
}

// Every entry of the snippet folder named like a snippet, enabled or
// disabled, links included whether or not they lead anywhere; folders are
// left out. Nothing when the folder cannot be listed (the configuration's
// reading then fails on it).
std::vector<std::string> snippet_folder_entries(const std::string& dir) {
  std::vector<std::string> out;
  std::string prefix = dir;
  if (!prefix.empty() && prefix.back() != '/' &&
      prefix.back() != static_cast<char>(fs::path::preferred_separator)) {
    prefix += static_cast<char>(fs::path::preferred_separator);
  }
  std::error_code ec;
  fs::directory_iterator it(native_path(dir), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (it->is_directory(entry_ec)) continue;
    const NameText name = name_text(it->path().filename().native());
    // A name that is not Unicode is no snippet: neither program takes it.
    if (!name.valid || !snippet_kind_name(name.text)) continue;
    out.push_back(prefix + name.text);
  }
  return out;
}

// Whether the file that `log` makes would be listed as a snippet of `dir`,
// enabled or disabled.
bool becomes_snippet(const std::string& log, const std::string& dir) {
  try {
    const auto place = platform::file_place(log);
    const auto folder = platform::file_id(dir);
    return place && folder && place->folder == *folder && snippet_kind_name(place->name);
  } catch (const Error&) {
    return false;
  }
}

// Refuses a log file that would write into the configuration: a file that
// it reads, a file of the snippet folder that it may read once the control
// program enables it, or a name that the snippet listing would take once
// the log makes it.
void check_not_configuration(const std::string& file, const Config& cfg) {
  for (size_t i = 0; i < cfg.files.size(); ++i) {
    if (!same_file_or_place(file, cfg.files[i])) continue;
    throw Error(fmt::format("It is {} '{}': the log would be written into the configuration",
                            i == 0 ? "the configuration file" : "the configuration's file",
                            cfg.files[i]));
  }
  if (!cfg.snippets) return;
  // Also a link of the folder that leads to where the log is made.
  for (const auto& entry : snippet_folder_entries(*cfg.snippets)) {
    if (!same_file_or_place(file, entry)) continue;
    throw Error(fmt::format(
        "It is the snippet folder's file '{}': the log would be written into a snippet", entry));
  }
  if (becomes_snippet(file, *cfg.snippets)) {
    throw Error(
        fmt::format("It is a snippet's name in the snippet folder '{}': the log would be read as "
                    "configuration",
                    *cfg.snippets));
  }
}

}  // namespace

std::vector<std::string> check_log_destinations(const Config& cfg, Judge judge) {
  std::vector<std::string> warnings;
  for (size_t i = 0; i < cfg.log.size(); ++i) {
    if (!cfg.log[i].file) continue;
    const std::string& file = *cfg.log[i].file;
    const std::string head =
        fmt::format("The log file '{}' of [[log]] table {} cannot be opened", file, i + 1);
    try {
      check_not_configuration(file, cfg);
      platform::check_append_file(file);
    } catch (Error& e) {
      // The control program runs with an operator's rights: what only they
      // keep it from, the daemon's account may well be allowed. Not so when
      // it runs with the daemon's own rights.
      if (judge == Judge::Operator && e.os_code() != 0 &&
          platform::is_access_denied_error(e.os_code()) && !platform::has_service_rights()) {
        warnings.push_back(fmt::format(
            "The log file '{}' of [[log]] table {} cannot be opened with this user's rights ({}): "
            "not checked; the daemon does not start unless its account may open it",
            file, i + 1, e.message()));
        continue;
      }
      throw std::move(e).context(head);
    }
  }
  return warnings;
}

std::string read_snippets(const std::vector<std::string>& paths) {
  std::vector<SnippetFile> files;
  for (const auto& p : paths) files.push_back({p});
  return join_snippets(files, false);
}

}  // namespace zundar::config
