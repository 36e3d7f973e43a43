/*
 * Runs an action through the shell and turns a failed spawn or wait, as well as an unsuccessful
 * exit, into one thrown Error.
 */
#include "plugin/command_status.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace zundar::plugin {

void map_status(const CommandOutcome& status) {
  if (const auto* err = std::get_if<Error>(&status)) {
    throw Error(fmt::format("Could not execute: {}", err->message()));
  }
  if (!std::get<platform::ExitStatus>(status).success()) {
    throw Error("Return code not status success");
  }
}

void system(std::string_view action) {
  log::info("zundar::plugin", "system: sh -c {}", action);
  platform::Command cmd;
  cmd.program = "sh";
  // The action stays one argument, so the shell does the word splitting and expansion.
  cmd.args = {"-c", std::string(action)};
  CommandOutcome outcome = platform::ExitStatus{};
  try {
    auto child = platform::Child::spawn(cmd);
    outcome = child.wait();
  } catch (const Error& e) {
    outcome = e;
  }
  map_status(outcome);
}

}  // namespace zundar::plugin
