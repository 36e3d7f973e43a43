// The snippet files of the daemon's configuration: finding them, reading one,
// and the commands that enable, disable, remove, show and list them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster.hpp"
#include "config/config.hpp"

namespace zundarctl {

enum class SnippetKind { Enabled, Disabled };

// "toml" or "toml.disabled".
std::string_view extension_of(SnippetKind kind);

// The `snippets` directory that the main file names. Fails with "Could not
// get snippets path from config file", caused by the daemon reader's error
// when the file cannot be read or parsed.
std::string get_snippets_path(const std::string& main_file);

// Refuses (throws) a snippet path whose file name the daemon's reader
// passes over: one that is not valid UTF-8 (on Windows every name given is).
void check_snippet_name(const std::string& path);

// Turns the names of the command line into snippet paths of `kind` in `dir`;
// without names, every snippet of that kind in `dir`. A relative name with a
// directory part is refused (it could reach files outside `dir`). When `dir`
// cannot be listed, the reason goes to standard error, the result is empty
// and `unlisted` (when given) is set.
std::vector<std::string> expand_snippets(const std::string& dir,
                                         const std::vector<std::string>& names, SnippetKind kind,
                                         bool* unlisted = nullptr);

// One snippet read as a whole configuration document.
zundar::config::Config read_config(const std::string& path);

// The number of plugin sections of a configuration.
size_t nr_plugins(const zundar::config::Config& cfg);

// The same snippet in the other kind: "a.toml" and "a" become
// "a.toml.disabled"; "a.toml.disabled" becomes "a.toml".
std::string get_disabled_path(const std::string& path);
std::string get_enabled_path(const std::string& path);

// Fails with the reason when the daemon would refuse the configuration that
// it reads from `main_file` once `changed` are in place: its configuration
// reader's error, or the error of the check its start-up makes
// (ocf::check_config). Changes the daemon does not read are not checked.
void check_live_config(const std::string& main_file,
                       const std::vector<zundar::config::SnippetText>& changed);

// Enables the disabled snippets at `paths`. They are checked together with
// the configuration of `main_file` first: when the daemon would refuse it,
// none is enabled and no reload is asked for.
void enable(const std::vector<std::string>& paths, const std::string& snippet_dir,
            const std::string& main_file, const ClusterConf& cluster);
// Disable and remove: when the daemon takes its configuration now and would
// refuse what remains, nothing changes and the reason is the error. Progress
// lines come once that is decided.
void disable(const std::vector<std::string>& paths, const std::string& snippet_dir,
             const std::string& main_file, bool now, const ClusterConf& cluster);
void rm(const std::vector<std::string>& paths, const std::string& snippet_dir,
        const std::string& main_file, bool force, const ClusterConf& cluster);
void cat(const std::vector<std::string>& paths, const ClusterConf& cluster);
void ls(const std::vector<std::string>& paths, const ClusterConf& cluster);

// The lines `ls` writes for the plugin sections of one snippet.
std::string ls_sections(const zundar::config::Config& cfg);

// Asks the running daemon to reload its configuration.
void reload_service();
// After a command changed `changed` files: reload when there was any.
void reload_if_changed(size_t changed);
// The same, after warning when the daemon refuses the configuration that the
// files of `main_file` make now: it keeps its old one at that reload.
void reload_if_changed(size_t changed, const std::string& main_file);

// Stops the agent lists of the promoter resources of these snippets.
void stop_targets(const std::vector<std::string>& paths);

// Whether a file (or anything else) is at `path`.
bool path_exists(const std::string& path);

}  // namespace zundarctl
