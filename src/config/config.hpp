// The configuration: the main file and its snippets, read into plain records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/agentx_config.hpp"
#include "config/debugger_config.hpp"
#include "config/local_address.hpp"
#include "config/prometheus_config.hpp"
#include "config/promoter_config.hpp"
#include "config/umh_config.hpp"
#include "util/debug_fmt.hpp"
#include "util/log.hpp"

namespace zundar::log {
void debug_fmt(debug::Writer& w, LevelFilter f);
}

namespace zundar::config {

// One log destination: standard error when `file` is absent.
struct LogConfig {
  log::LevelFilter level = log::LevelFilter::Info;
  std::optional<std::string> file;
};
ZUNDAR_DEBUG_RECORD(LogConfig, level, file)

// The plugin sections, each in the order its tables stand in the parsed text.
struct PluginConfig {
  std::vector<plugin::promoter::PromoterConfig> promoter;
  std::vector<plugin::debugger::DebuggerConfig> debugger;
  std::vector<plugin::umh::UMHConfig> umh;
  std::vector<plugin::prometheus::PrometheusConfig> prometheus;
  std::vector<plugin::agentx::AgentXConfig> agentx;
};

struct Config {
  std::vector<LogConfig> log;
  uint64_t statistics_poll_interval;      // seconds
  uint64_t snippets_monitoring_interval;  // seconds
  std::optional<std::string> snippets;    // directory of snippet files
  PluginConfig plugins;
  // The files read_config read it from, as named: the main file first, then
  // each snippet (and a file that a change renames into a snippet's place,
  // under its present name). Not part of what the files say.
  std::vector<std::string> files;
};

// One destination on standard error at info level.
std::vector<LogConfig> default_log();
log::LevelFilter default_level();
uint64_t default_statistics();
uint64_t default_snippets_monitoring();

// Reads the main file and, when it names a snippets directory, the enabled
// snippets appended to it, as one document. Fails with an Error whose outermost
// context names the step ("Could not read config file: {}", "Could not parse
// main config file; content: {}", "Could not read config snippets", "Could not
// parse config files including snippets; content: {}").
Config read_config(const std::string& config_file);

// A snippet file with the content that a change would give it, or, when
// `removed`, a file that the change takes away (deleted or renamed to a name
// that is not read).
struct SnippetText {
  std::string path;
  std::string text;
  bool removed = false;
  // The file that the change renames to `path`, when it is one: it is a
  // file of the configuration too (a process that has it open writes into
  // the snippet).
  std::optional<std::string> renamed_from = std::nullopt;
};

// read_config as it would read the files once `changed` are in place: a
// changed file that it reads is read with its new text, and a changed path
// that does not exist yet but would be read (an enabled snippet's name
// directly in the snippet directory) is read as one more snippet, in its
// place in the order. A removed file is left out. A change to `config_file`
// itself is read as the main file. Paths it would not read change nothing.
Config read_config(const std::string& config_file, const std::vector<SnippetText>& changed);

// Whether read_config(config_file, changed) reads at least one of `changed`:
// false when each is a file the daemon never reads (a disabled snippet, a
// file outside the snippet directory). True when that cannot be told.
bool reads_any(const std::string& config_file, const std::vector<SnippetText>& changed);

// The parse step of read_config: one TOML text into a Config. Fails with the
// reader's error (no context of its own).
Config parse_config(std::string_view text);

// The regular files (links followed) of `path` whose names end in "." and
// `extension`, sorted by their UTF-8 bytes. A name that is not Unicode
// cannot be a snippet's: it is passed over like any other name, and logged
// (at debug, or as a warning when its bytes end in the extension).
std::vector<std::string> files_with_extension_in(const std::string& path,
                                                 std::string_view extension);

// Refuses (throws) a snippet path whose file name could not be a snippet's
// (one that is not valid UTF-8): the directory listing passes it over.
void check_snippet_name(const std::string& path);

// Who judges a configuration: the daemon at its start, or the control
// program, which runs with an operator's rights rather than the daemon
// account's.
enum class Judge { Daemon, Operator };

// Refuses (throws) a log destination of `cfg` that the daemon could not open
// at its start (a file in a folder that is not there, a folder in the file's
// place, a file it may not write, an immutable one, a name the system
// refuses, a pipe no server offers), and one that is a file of the
// configuration (`cfg.files`) or of the snippet folder named like a snippet,
// enabled or disabled (one that the control program may enable), or would
// be read as one once made: the log would be written into the
// configuration. Files are told by identity: links, hard links, a link of
// the snippet folder that leads to the log's name, on Windows names in other
// case and a file's streams ("f::$DATA") lead to it. Only looks: nothing is
// made, changed or waited for. The error names the table (counted from 1 in
// the document that the main file and its snippets make) and the file. For
// Judge::Operator a destination that only the caller's rights keep from
// being opened (the access rights, not a refusal that holds for every
// account) is no refusal but a warning, returned; unless the caller has the
// daemon's own rights (platform::has_service_rights).
std::vector<std::string> check_log_destinations(const Config& cfg, Judge judge);

// A line feed, then each file's text followed by a line feed. A file that
// cannot be read or is not UTF-8 fails the call with that error.
std::string read_snippets(const std::vector<std::string>& paths);

}  // namespace zundar::config
