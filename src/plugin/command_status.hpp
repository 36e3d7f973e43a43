// Turning the outcome of a command run into success or an error.
#pragma once

#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace zundar::plugin {

// The outcome of running a command and waiting for it: its exit status, or
// the error that kept it from running.
using CommandOutcome = std::variant<platform::ExitStatus, Error>;

// Succeeds for a successful exit status; fails with "Could not execute: {}"
// for an error and "Return code not status success" for any other status.
void map_status(const CommandOutcome& status);

// Runs `sh -c action` and maps its outcome.
void system(std::string_view action);

}  // namespace zundar::plugin
