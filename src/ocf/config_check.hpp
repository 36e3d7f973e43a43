// The daemon's refusals of a configuration it has read: what it could not
// start with, or what would fail every time it is used. The daemon's start-up
// and the control program's check of a change before it goes live call this
// one check, so that both refuse the same.
#pragma once

#include "config/config.hpp"

namespace zundar::ocf {

// Refuses (throws) `cfg` when: a log destination could not be opened, a
// plugin is configured twice, or an entry of a promoter resource's agent list
// could never run. The error names the table, file, plugin or resource.
void check_config(const config::Config& cfg);

}  // namespace zundar::ocf
