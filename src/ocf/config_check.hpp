// The daemon's refusals of a configuration it has read: what it could not
// start with, or what would fail every time it is used. The daemon's start-up
// and the control program's check of a change before it goes live call this
// one check, so that both refuse the same. It only looks: it makes, changes
// and waits for nothing (the tools it asks for their versions aside).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace zundar::ocf {

// Refuses (throws) `cfg` when: a promoter is configured and the tools or the
// kernel module are older than the promoter needs (the version check's own
// message), a log destination could not be opened or is a file of the
// configuration, a plugin is configured twice, or an entry of a promoter
// resource's agent list could never run. The error names the table, file,
// plugin or resource. `judge` and the warnings returned: see
// config::check_log_destinations; entry_warnings' come after them. `interrupted` as for
// min_velk_versions: a version check it cuts short refuses nothing (the caller is stopping).
std::vector<std::string> check_config(const config::Config& cfg, config::Judge judge,
                                      const std::function<bool()>& interrupted = {});

// Warnings about the agent entries of `cfg`'s promoter resources that reach
// their agents as other text than the one written: an entry whose words lose
// a backslash to the splitting (outside single quotes a backslash quotes the
// next character and goes), one warning per entry, naming the resource, the
// entry and the words as the agent gets them. check_config returns them too.
std::vector<std::string> entry_warnings(const config::Config& cfg);

// The version check alone, made when `cfg` configures a promoter; as above.
void check_tool_versions(const config::Config& cfg, const std::function<bool()>& interrupted = {});

// What a reload refuses, keeping the configuration in force: the version
// check, then a plugin configured twice. The rest of check_config is judged
// at a start only (loggers are set up then; an agent list that cannot be
// built is reported by the promoter that runs it).
void check_reload(const config::Config& cfg, const std::function<bool()>& interrupted = {});

}  // namespace zundar::ocf
