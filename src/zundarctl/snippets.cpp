#include "snippets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "console.hpp"
#include "ocf/config_check.hpp"
#include "platform/control_listener.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace zundarctl {

namespace fs = std::filesystem;
namespace config = zundar::config;
namespace platform = zundar::platform;
using zundar::Error;

namespace {

fs::path to_path(const std::string& s) { return fs::path(zundar::utf8::to_u8string(s)); }
std::string from_path(const fs::path& p) { return zundar::utf8::from_u8string(p.u8string()); }

// The file name's last extension, the way file names are usually split: the
// text after the last dot, where a dot that begins the name does not count.
std::optional<std::string> last_extension(const std::string& file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

// The final component of a path text, split at either separator on Windows.
std::string file_name_of(const std::string& path) { return from_path(to_path(path).filename()); }

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(to_path(a), to_path(b), ec) && !ec;
}

void flush_all() {
  std::cout.flush();
  std::cerr.flush();
}

}  // namespace

std::string_view extension_of(SnippetKind kind) {
  return kind == SnippetKind::Enabled ? "toml" : "toml.disabled";
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(to_path(path), ec);
}

std::string get_snippets_path(const std::string& main_file) {
  constexpr const char* kNoPath = "Could not get snippets path from config file";
  // The daemon's own reading of the main file, so that its error (the file
  // that is missing, the value or the level word that is wrong) is named.
  std::optional<std::string> dir;
  try {
    const std::string text =
        zundar::with_context(fmt::format("Could not read config file: {}", main_file), [&] {
          std::string t = platform::read_file(main_file);
          zundar::utf8::check(t);
          return t;
        });
    dir = zundar::with_context(fmt::format("Could not parse main config file; content: {}", text),
                               [&] { return config::parse_config(text).snippets; });
  } catch (Error& e) {
    throw std::move(e).context(kNoPath);
  }
  if (!dir) throw Error(kNoPath);
  return *dir;
}

void check_snippet_name(const std::string& path) { config::check_snippet_name(path); }

std::vector<std::string> expand_snippets(const std::string& dir,
                                         const std::vector<std::string>& names, SnippetKind kind,
                                         bool* unlisted) {
  const std::string ext(extension_of(kind));
  const std::string suffix = "." + ext;
  if (names.empty()) {
    try {
      return config::files_with_extension_in(dir, ext);
    } catch (const Error& e) {
      std::cerr << fmt::format("Error reading files in '{}': {}\n", dir, e.message());
      if (unlisted) *unlisted = true;
      return {};
    }
  }
  std::vector<std::string> out;
  for (const auto& name : names) {
    const fs::path as_path = to_path(name);
    if (as_path.is_absolute()) {
      out.push_back(name);
      continue;
    }
    // A name is a file directly in the snippet directory. With a directory
    // part ("../zundar", "sub/x", or on Windows "\x" and "C:x") it would
    // reach other files, the main file among them; those are named by their
    // absolute path.
    if (as_path.has_root_path() || as_path.has_parent_path()) {
      throw Error(fmt::format(
          "Snippet name '{}' is not a file name in the snippet directory (name other files by "
          "their absolute path)",
          name));
    }
    std::string file = name;
    const std::string base = file_name_of(name);
    if (!base.ends_with(suffix)) {
      if (base.find('.', 1) != std::string::npos) {
        std::cerr << fmt::format(
            "File '{}' has an extension, but it is not the expected one ('.{}'), ignoring\n", name,
            ext);
        continue;
      }
      file += suffix;
    }
    out.push_back(from_path(to_path(dir) / to_path(file)));
  }
  return out;
}

config::Config read_config(const std::string& path) {
  const std::string text = zundar::with_context("Could not read config snippets",
                                                [&] { return config::read_snippets({path}); });
  return zundar::with_context(
      fmt::format("Could not parse config files including snippets; content: {}", text),
      [&] { return config::parse_config(text); });
}

size_t nr_plugins(const config::Config& cfg) {
  const auto& p = cfg.plugins;
  return p.promoter.size() + p.debugger.size() + p.umh.size() + p.prometheus.size() +
         p.agentx.size();
}

std::string get_disabled_path(const std::string& path) {
  const std::string name = file_name_of(path);
  const auto ext = last_extension(name);
  std::string out = path;
  if (ext) out.resize(out.size() - ext->size() - 1);
  return out + ".toml.disabled";
}

std::string get_enabled_path(const std::string& path) {
  const auto ext = last_extension(file_name_of(path));
  if (!ext) throw Error(fmt::format("Expected to get proper extension for plugin path '{}'", path));
  if (*ext != "disabled") {
    throw Error(fmt::format("Expected plugin path '{}' to end in .disabled", path));
  }
  return path.substr(0, path.size() - std::string_view(".disabled").size());
}

void reload_service() {
  const std::string name =
      platform::get_env("ZUNDAR_CONTROL_NAME").value_or(platform::default_control_name());
  std::optional<platform::ControlClient> client;
  try {
    client.emplace(platform::ControlClient::connect(name));
  } catch (const Error& e) {
    throw Error(fmt::format(
        "Couldn't connect to zundar service via {}, is it running?\n(try: sc query zundar)\n"
        "error message is {}",
        name, e.message()));
  }
  client->write_all("SIGHUP");
  client->close();
}

void reload_if_changed(size_t changed) {
  if (changed >= 1 && !has_autoload()) reload_service();
}

namespace {

// The daemon's refusals of a whole configuration: its reader's errors and
// the checks of its start-up (tool versions, log files, a plugin configured
// twice, an agent entry that cannot run), judged with this user's rights.
std::vector<std::string> check_config(const std::string& main_file,
                                      const std::vector<config::SnippetText>& changed) {
  return zundar::ocf::check_config(config::read_config(main_file, changed),
                                   config::Judge::Operator);
}

// Whether the daemon takes the configuration as it is now. What only this
// user's rights keep from being judged does not count against it.
bool accepted_now(const std::string& main_file) {
  try {
    check_config(main_file, {});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// After a change that went through while the daemon refuses the
// configuration the files make (a removal may leave a refusal that was there
// before: it may be the mend of another; a file the daemon does not read
// changes nothing of it): says so, and why. What a reload refuses, the
// daemon keeps the configuration it runs with at the reload asked for; the
// rest it takes at the reload, and would refuse only at its next start.
void warn_if_refused(const std::string& main_file) {
  const auto refusal = [](const std::function<void()>& check) -> std::optional<std::string> {
    try {
      check();
      return std::nullopt;
    } catch (const Error& e) {
      return e.joined();
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  const std::optional<std::string> why = refusal([&] { check_config(main_file, {}); });
  if (!why) return;
  if (auto reload_why =
          refusal([&] { zundar::ocf::check_reload(config::read_config(main_file)); })) {
    warn(fmt::format(
        "The daemon refuses the configuration these files make, so at the reload it keeps the "
        "one it runs with (and it would not start with them): {}",
        *reload_why));
  } else {
    warn(fmt::format(
        "The daemon takes the configuration these files make at the reload, but would not start "
        "with it: {}",
        *why));
  }
}

// Each warning once, however many checks of one command gave it.
void warn_once(const std::vector<std::string>& warnings) {
  static std::vector<std::string> said;
  for (const auto& w : warnings) {
    if (std::find(said.begin(), said.end(), w) != said.end()) continue;
    said.push_back(w);
    warn(w);
  }
}

}  // namespace

void reload_if_changed(size_t changed, const std::string& main_file) {
  if (changed >= 1) warn_if_refused(main_file);
  reload_if_changed(changed);
}

void check_live_config(const std::string& main_file,
                       const std::vector<config::SnippetText>& changed) {
  // A change the daemon never reads (a disabled snippet) leaves its
  // configuration as it is; a fault elsewhere in it is not this change's, and
  // must not keep it from being saved.
  if (!config::reads_any(main_file, changed)) return;
  std::vector<std::string> warnings = check_config(main_file, changed);
  // An agent entry is warned about when the change brings it: one that is
  // live already would be named again at every change of another snippet.
  std::vector<std::string> live;
  try {
    live = zundar::ocf::entry_warnings(config::read_config(main_file));
  } catch (const std::exception&) {
    // Files that do not read now have nothing live to pass over.
  }
  std::erase_if(warnings, [&](const std::string& w) {
    return std::find(live.begin(), live.end(), w) != live.end();
  });
  warn_once(warnings);
}

void enable(const std::vector<std::string>& paths, const std::string& snippet_dir,
            const std::string& main_file, const ClusterConf&) {
  // Each snippet is checked with those before it in place, and only when all
  // pass is any renamed: a snippet the daemon would refuse (a plugin given
  // twice: the reload is refused, and the next start) never goes live.
  std::vector<config::SnippetText> enabled;
  std::vector<std::string> from;
  // Held from the first check to the last rename: another command that
  // changes the snippets meanwhile could otherwise pass its own check, and
  // together the two would go live.
  std::optional<platform::DirectoryLock> lock;
  for (const auto& path : paths) {
    if (!path_exists(path)) {
      warn(fmt::format("'{}' does not exist, doing nothing", path));
      continue;
    }
    const std::string target = get_enabled_path(path);
    check_snippet_name(target);
    if (path_exists(target)) {
      warn(fmt::format("'{}' already exists, doing nothing", target));
      continue;
    }
    // The same snippet named twice, also under two spellings of its path
    // (its name and its absolute path), is enabled once: a second rename
    // would fail after the first and leave it live without a reload.
    if (std::any_of(from.begin(), from.end(),
                    [&](const std::string& f) { return same_file(f, path); })) {
      continue;
    }
    if (!lock) lock.emplace(platform::DirectoryLock::take(snippet_dir));
    enabled.push_back({target, platform::read_file(path), false, path});
    try {
      check_live_config(main_file, enabled);
    } catch (Error& e) {
      throw std::move(e).context(fmt::format(
          "Not enabling '{}': the daemon would refuse its configuration with it", path));
    }
    from.push_back(path);
  }
  // Only now is it decided: a refusal above enables none of them.
  for (size_t i = 0; i < from.size(); ++i) {
    std::cerr << fmt::format("Enabling '{}'...\n", from[i]);
    platform::rename_noreplace(from[i], enabled[i].path);
  }
  lock.reset();
  reload_if_changed(from.size(), main_file);
}

namespace {

// Takes `removed` snippets away from what the daemon reads, one after the
// other, unless the configuration that the daemon takes now would be refused
// after one of them: then nothing is taken away, and the reason is the
// error. A configuration that is refused already is not held to it, so that
// the snippet at fault can always be taken away; but while its files read,
// a removal must leave them readable: a refusal for what the node lacks
// (tools too old for a promoter) says nothing of a snippet another one's
// text leans on.
void check_removals(const std::string& main_file, const std::vector<std::string>& removed,
                    const char* verb) {
  if (removed.empty()) return;
  const bool accepted = accepted_now(main_file);
  if (!accepted) {
    try {
      config::read_config(main_file);
    } catch (const Error&) {
      return;
    }
  }
  std::vector<config::SnippetText> gone;
  for (const auto& path : removed) {
    gone.push_back({path, {}, true});
    try {
      if (accepted) {
        check_live_config(main_file, gone);
      } else {
        config::read_config(main_file, gone);
      }
    } catch (Error& e) {
      throw std::move(e).context(fmt::format(
          "Not {} '{}': the daemon would refuse its configuration without it", verb, path));
    }
  }
}

}  // namespace

void disable(const std::vector<std::string>& paths, const std::string& snippet_dir,
             const std::string& main_file, bool now, const ClusterConf&) {
  std::vector<std::string> from, to;
  std::optional<platform::DirectoryLock> lock;
  for (const auto& path : paths) {
    if (!path_exists(path)) {
      warn(fmt::format("'{}' does not exist, doing nothing", path));
      continue;
    }
    const std::string target = get_disabled_path(path);
    if (path_exists(target)) {
      warn(fmt::format("'{}' already exists, doing nothing", target));
      continue;
    }
    if (std::any_of(from.begin(), from.end(),
                    [&](const std::string& f) { return same_file(f, path); })) {
      continue;
    }
    from.push_back(path);
    to.push_back(target);
  }
  // Held from the check to the last rename, as enable holds it.
  if (!from.empty()) lock.emplace(platform::DirectoryLock::take(snippet_dir));
  check_removals(main_file, from, "disabling");
  std::vector<std::string> renamed;
  for (size_t i = 0; i < from.size(); ++i) {
    std::cerr << fmt::format("Disabling '{}'...\n", from[i]);
    platform::rename_noreplace(from[i], to[i]);
    renamed.push_back(to[i]);
  }
  lock.reset();
  reload_if_changed(renamed.size(), main_file);
  if (now) stop_targets(renamed);
}

void rm(const std::vector<std::string>& paths, const std::string& snippet_dir,
        const std::string& main_file, bool force, const ClusterConf&) {
  std::vector<std::string> chosen;
  for (const auto& path : paths) {
    if (!path_exists(path)) {
      warn(fmt::format("'{}' does not exist, doing nothing", path));
      continue;
    }
    if (std::any_of(chosen.begin(), chosen.end(),
                    [&](const std::string& f) { return same_file(f, path); })) {
      continue;
    }
    if (!force && !ask(fmt::format("Remove '{}'?", path), false)) continue;
    chosen.push_back(path);
  }
  std::optional<platform::DirectoryLock> lock;
  if (!chosen.empty()) lock.emplace(platform::DirectoryLock::take(snippet_dir));
  check_removals(main_file, chosen, "removing");
  size_t changed = 0;
  for (const auto& path : chosen) {
    std::cerr << fmt::format("Removing '{}'...\n", path);
    std::error_code ec;
    if (!fs::remove(to_path(path), ec) && ec) throw platform::os_error(ec.value());
    ++changed;
  }
  lock.reset();
  reload_if_changed(changed, main_file);
}

void cat(const std::vector<std::string>& paths, const ClusterConf&) {
  for (const auto& path : paths) {
    if (!path_exists(path)) {
      warn(fmt::format("'{}' does not exist, doing nothing", path));
      continue;
    }
    std::cerr << fmt::format("Displaying {}...\n", path);
    for (const char* viewer : {"bat", "batcat", "cat"}) {
      flush_all();
      try {
        platform::Command cmd;
        cmd.program = viewer;
        cmd.args = {path};
        if (platform::Child::spawn(cmd).wait().success()) break;
      } catch (const Error&) {
        // Not installed: try the next one.
      }
    }
  }
}

std::string ls_sections(const config::Config& cfg) {
  std::string out;
  for (const auto& promoter : cfg.plugins.promoter) {
    for (const auto& [name, res] : promoter.resources) {
      std::vector<std::string> start = res.start;
      if (start.size() > 3) {
        start.resize(3);
        start.push_back("...");
      }
      size_t longest = 0, sum = 0;
      for (const auto& e : start) {
        longest = std::max(longest, e.size());
        sum += e.size();
      }
      const std::string sep = longest > 80 || sum > 80 ? "\n   " : "";
      out += fmt::format("- Promoter: {}; start = [", name);
      for (size_t i = 0; i < start.size(); ++i) {
        out += sep + "\"" + start[i] + "\"" + (i + 1 < start.size() ? ", " : "");
      }
      out += "]\n";
    }
  }
  for (const auto& p : cfg.plugins.prometheus) {
    out += fmt::format("- Prometheus: {}\n", p.address.to_string());
  }
  for (size_t i = 0; i < cfg.plugins.debugger.size(); ++i) out += "- Debugger\n";
  for (size_t i = 0; i < cfg.plugins.umh.size(); ++i) out += "- UMH\n";
  for (const auto& a : cfg.plugins.agentx) out += fmt::format("- AgentX: {}\n", a.address);
  return out;
}

void ls(const std::vector<std::string>& paths, const ClusterConf&) {
  for (const auto& path : paths) {
    std::cout << path << ":\n";
    if (!path_exists(path)) {
      warn(fmt::format("'{}' does not exist, doing nothing", path));
      continue;
    }
    std::cout << ls_sections(read_config(path));
  }
}

}  // namespace zundarctl
