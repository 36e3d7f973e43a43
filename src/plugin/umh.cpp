#include "plugin/umh.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "util/child_output.hpp"
#include "util/log.hpp"
#include "util/wait_timeout_interruptible.hpp"

namespace zundar::plugin::umh {

namespace {

std::string fold_case(std::string_view name) {
  std::string out(name);
  for (auto& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

void check_name(std::string_view name) {
  if (name.empty()) throw Error("environment variable name is empty", ErrorKind::InvalidData);
  if (name.find('=') != std::string_view::npos) {
    throw Error(fmt::format("environment variable name holds '=': {}", name),
                ErrorKind::InvalidData);
  }
}

void check_no_nul(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) {
    throw Error("nul byte found in provided data", ErrorKind::InvalidData);
  }
}

void log_exit(const platform::ExitStatus& status) {
  if (status.code) {
    log::debug(kUmhTarget, "spawn_command: handler exited with status {}", *status.code);
  } else {
    log::debug(kUmhTarget, "spawn_command: handler ended without an exit status");
  }
  if (!status.success()) {
    log::warn(kUmhTarget, "spawn_command: handler did not not exit successfully");
  }
}

// Collects a handler's output and exit status and logs them. Owns the child
// and its two pipes; shares nothing else. The handler is reaped, and its end
// logged, as soon as it exits: a process it left running in the background
// may hold the output pipes open long after, and the handler would stay a
// zombie of the daemon until then. The output is still read to its end,
// each stream on a reader of its own; only the head of each is kept, so a
// handler that writes without end neither stalls nor grows the daemon.
void wait_for_handler(platform::Child child) {
  std::optional<child_output::ChildOutput> output;
  try {
    output.emplace(child, platform::kLoggedOutputHead, platform::kLoggedOutputHead);
  } catch (const std::exception& e) {
    // No thread for a reader (or no wake-up for it): its pipe is closed,
    // and the handler is still reaped below.
    log::warn(kUmhTarget, "spawn_command: could not read the handler's output: {}", e.what());
  }
  try {
    log_exit(child.wait());
  } catch (const Error& e) {
    log::warn(kUmhTarget, "spawn_command: could not execute handler: {}", e.joined());
  }
  if (!output) return;
  try {
    const child_output::Output got = output->to_end();
    const platform::StreamHead& o = got.out;
    const platform::StreamHead& r = got.err;
    const std::string_view stdout_text =
        utf8::is_valid(o.text) ? std::string_view(o.text) : "<Could not convert stdout>";
    const std::string_view stderr_text =
        utf8::is_valid(r.text) ? std::string_view(r.text) : "<Could not convert stderr>";
    if (!stdout_text.empty() || !stderr_text.empty() || o.dropped || r.dropped) {
      log::debug(kUmhTarget, "spawn_command: handler stdout: '{}'{}; stderr: '{}'{}", stdout_text,
                 platform::dropped_note(o.dropped), stderr_text, platform::dropped_note(r.dropped));
    }
  } catch (const Error& e) {
    log::warn(kUmhTarget, "spawn_command: could not execute handler: {}", e.joined());
  } catch (const std::exception& e) {
    log::warn(kUmhTarget, "spawn_command: could not execute handler: {}", e.what());
  }
}

}  // namespace

EnvList handler_env(const velk::EnvMap& update_env,
                    const std::map<std::string, std::string>& rule_env) {
  EnvList env;
  std::unordered_map<std::string, size_t> index;  // folded name -> place in env
  auto put = [&](std::string_view name, std::string_view value) {
    check_name(name);
    check_no_nul(name);
    check_no_nul(value);
    auto [it, fresh] = index.emplace(fold_case(name), env.size());
    if (fresh) {
      env.emplace_back(name, value);
    } else {
      env[it->second] = {std::string(name), std::string(value)};
    }
  };
  // The update's map has no order of its own; name order keeps the
  // environment the same from run to run.
  const std::map<std::string_view, std::string_view> sorted(update_env.begin(), update_env.end());
  for (const auto& [k, v] : sorted) put(k, v);
  for (const auto& [k, v] : rule_env) put(k, v);
  for (const auto& [k, v] : common_env()) put(k, v);
  return env;
}

void spawn_command(const std::string& command, const velk::EnvMap& update_env,
                   const std::map<std::string, std::string>& rule_env, const std::string& shell) {
  log::debug(kUmhTarget, "spawn_command: starting handler '{}'", command);
  std::optional<platform::Child> child;
  try {
    platform::Command cmd;
    cmd.program = shell;
    // The command stays one argument: the shell alone interprets it, and
    // values of the update reach it only through the environment.
    cmd.args = {"-c", command};
    cmd.env = handler_env(update_env, rule_env);
    cmd.clear_env = true;
    cmd.std_in = platform::Stdio::Null;
    cmd.std_out = platform::Stdio::Pipe;
    cmd.std_err = platform::Stdio::Pipe;
    child.emplace(platform::Child::spawn(cmd));
  } catch (const Error& e) {
    log::warn(kUmhTarget, "spawn_command: could not execute handler: {}", e.joined());
    return;
  }
  try {
    std::thread(wait_for_handler, std::move(*child)).detach();
  } catch (const std::system_error& e) {
    // The handler runs on unobserved; its output pipes close with `child`.
    log::warn(kUmhTarget, "spawn_command: could not start a waiter for the handler: {}", e.what());
  }
}

UMH::UMH(UMHConfig cfg, std::function<bool()> stopping)
    : cfg_(std::move(cfg)), stopping_(std::move(stopping)) {
  if (!stopping_) stopping_ = [] { return wait_timeout_interruptible::is_aborted(); };
  for (const auto& r : cfg_.resource) resource_rules_.push_back(into_pair(r));
  for (const auto& r : cfg_.device) device_rules_.push_back(into_pair(r));
  for (const auto& r : cfg_.peerdevice) peer_device_rules_.push_back(into_pair(r));
  for (const auto& r : cfg_.connection) connection_rules_.push_back(into_pair(r));
}

template <class Update, class Pattern>
void UMH::handle(const Update& update, const std::vector<RulePair<Pattern>>& rules) {
  for (const CommonRule& rule : get_handlers_by_pattern(update, rules)) {
    // Looked at before every start: a stop must not wait for the rest of
    // a queue that may hold a whole dump's worth of matches.
    if (!stopped_) stopped_ = stopping_();
    if (stopped_) {
      ++not_started_;
      continue;
    }
    log::info(kUmhTarget, "run: match for rule: {}", rule.name);
    spawn_command(rule.command, update.get_env(), rule.env);
  }
}

void UMH::run(Receiver<SharedUpdate> rx) {
  log::trace(kUmhTarget, "run: start");
  while (auto update = rx.recv()) {
    std::visit(
        [&](const auto& u) {
          using T = std::decay_t<decltype(u)>;
          if constexpr (std::is_same_v<T, velk::ResourcePluginUpdate>) {
            handle(u, resource_rules_);
          } else if constexpr (std::is_same_v<T, velk::DevicePluginUpdate>) {
            handle(u, device_rules_);
          } else if constexpr (std::is_same_v<T, velk::PeerDevicePluginUpdate>) {
            handle(u, peer_device_rules_);
          } else if constexpr (std::is_same_v<T, velk::ConnectionPluginUpdate>) {
            handle(u, connection_rules_);
          }
          // ResourceOnly goes to plugins of type Event; nothing to do.
        },
        (*update)->value());
  }
  if (not_started_ != 0) {
    log::info(kUmhTarget, "run: the daemon is stopping: {} handler runs not started", not_started_);
  }
  log::trace(kUmhTarget, "run: exit");
}

}  // namespace zundar::plugin::umh
