#include "main/service_main.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/error.hpp"
#include "events/event_source.hpp"
#include "main/control_pipe.hpp"
#include "main/core.hpp"
#include "main/main_windows.hpp"
#include "ocf/config_check.hpp"
#include "platform/control_listener.hpp"
#include "platform/service.hpp"
#include "platform/system.hpp"
#include "plugin/host.hpp"
#include "plugin/monitor.hpp"
#include "util/log.hpp"
#include "util/saturating_time.hpp"
#include "util/utils.hpp"
#include "util/wait_timeout_interruptible.hpp"
#include "version.hpp"

namespace zundar::main_windows {

namespace svc = platform::service;
using events::EventUpdate;

namespace {

std::vector<std::string> g_args;
std::atomic<bool> g_logging_ready{false};

// Every status report goes to the debug log too, also where a service
// manager takes it: the log shows the service's states among what the
// daemon did (a stop's lines after its stop-pending report).
void report_status(intptr_t handle, svc::State state) {
  log::debug("zundar::main_windows", "service status: {} (wait hint {} ms)", svc::state_name(state),
             svc::wait_hint_millis(state));
  svc::set_status(handle, state);
}

// Reports stopped when the service main leaves, whatever the way, unless
// the orderly stop has reported it already: the service manager (and the
// log) hear of one stop once.
class StopOnDrop {
 public:
  explicit StopOnDrop(intptr_t handle) : handle_(handle) {}
  StopOnDrop(const StopOnDrop&) = delete;
  StopOnDrop& operator=(const StopOnDrop&) = delete;
  ~StopOnDrop() {
    if (stopped_) return;
    try {
      report_status(handle_, svc::State::Stopped);
    } catch (...) {
    }
  }
  intptr_t handle() const { return handle_; }
  // Reports stopped; a failed report is left to the guard to try again.
  void report_stopped() {
    report_status(handle_, svc::State::Stopped);
    stopped_ = true;
  }

 private:
  intptr_t handle_;
  bool stopped_ = false;
};

StopOnDrop register_as_a_service(std::shared_ptr<ControlRequests> requests) {
  const intptr_t handle = svc::register_handler(kServiceName, [requests = std::move(requests)] {
    try {
      requests->request_stop();
    } catch (const Error& e) {
      log::warn(kTarget,
                "windows service handler: stop event channel disconnected (service already "
                "shutting down): {}",
                e.message());
    }
  });
  report_status(handle, svc::State::StartPending);
  return StopOnDrop(handle);
}

// Stops every running plugin in map order; the first failure ends the call,
// and the plugins not stopped yet are dropped without waiting.
void stop_all(plugin::PluginMap& started) {
  plugin::PluginMap taken = std::move(started);
  started.clear();
  for (auto it = taken.begin(); it != taken.end();) {
    auto node = taken.extract(it++);
    std::move(node.mapped()).stop();
  }
}

std::vector<plugin::PluginCfg> running_configs(const plugin::PluginMap& started) {
  std::vector<plugin::PluginCfg> cfgs;
  cfgs.reserve(started.size());
  for (const auto& [cfg, p] : started) cfgs.push_back(cfg);
  return cfgs;
}

// Warnings about a configuration the daemon takes (an agent entry that
// loses its backslashes): each when the configuration that brings it is
// taken, not again at every reload that keeps it.
class ConfigWarnings {
 public:
  void log_new(std::vector<std::string> warnings) {
    for (const auto& w : warnings) {
      if (std::find(said_.begin(), said_.end(), w) == said_.end()) log::warn(kTarget, "{}", w);
    }
    said_ = std::move(warnings);
  }

 private:
  std::vector<std::string> said_;
};

}  // namespace

CliOpt parse_cli(const std::vector<std::string>& args) {
  CliOpt opt;
  CLI::App app{"", "zundar"};
  app.add_option("-c,--config", opt.config, "configuration file")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_flag("--allow-tty", opt.allow_tty, "allow running in a terminal");
  app.set_version_flag("-V,--version", kVersion);
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::reverse(rest.begin(), rest.end());
  try {
    app.parse(rest);
  } catch (const CLI::Success& e) {
    // Help and version requests.
    app.exit(e, std::cout, std::cerr);
    std::cout.flush();
    svc::exit_process(0);
  } catch (const CLI::ParseError& e) {
    std::ostringstream err;
    app.exit(e, err, err);
    platform::write_stderr(err.str());
    svc::exit_process(1);
  }
  return opt;
}

config::Config get_config(const std::string& path, const std::function<bool()>& interrupted) {
  config::Config cfg = config::read_config(path);
  // A plugin configured twice (a snippet copied beside itself) would end the
  // pass that starts the plugins, and with it the daemon: refused here, it is
  // a reload that keeps the configuration in force, like any other refusal.
  ocf::check_reload(cfg, interrupted);
  return cfg;
}

void setup_signals(std::shared_ptr<ControlRequests> requests) {
  const std::string name =
      platform::get_env("ZUNDAR_CONTROL_NAME").value_or(platform::default_control_name());
  serve_control_pipe(name, [requests = std::move(requests)](ControlCommand c) {
    if (c == ControlCommand::Reload) {
      requests->request_reload();
    } else {
      requests->request_stop();
    }
  });
}

void the_real_main() {
  // Start-up.
  const CliOpt opt = parse_cli(g_args);
  using platform::StdStream;
  if ((platform::is_terminal(StdStream::In) || platform::is_terminal(StdStream::Out) ||
       platform::is_terminal(StdStream::Err)) &&
      !opt.allow_tty) {
    throw Error("Refusing to start in a terminal without --allow-tty. Did you mean zundarctl?");
  }
  // A stop asked meanwhile (only a signal can be, before the handler is
  // registered) ends the check: start-up then goes on only as far as the
  // stop, below.
  config::Config cfg = config::read_config(opt.config);
  // What zundarctl refuses before a change goes live, the version check of
  // a configured promoter first: the daemon would not run with it, and says
  // so now, naming the file or entry.
  std::vector<std::string> warnings =
      ocf::check_config(cfg, config::Judge::Daemon, wait_timeout_interruptible::is_aborted);
  init_loggers(cfg.log);
  g_logging_ready = true;
  log::info(kTarget, "About to start zundar version {}", kVersionDescription);
  ConfigWarnings config_warnings;
  config_warnings.log_new(std::move(warnings));

  auto [tx, e2rx] = make_channel<EventUpdate>();
  // The stop aborts the agent runs as soon as it is asked for, not only when
  // the main thread gets to it: that thread may be waiting for a plugin
  // whose agent run would otherwise take up to its whole limit.
  const auto requests = std::make_shared<ControlRequests>(
      tx, [] { wait_timeout_interruptible::abort_child_processes(); });
  setup_signals(requests);
  StopOnDrop status = register_as_a_service(requests);

  Core core;
  plugin::PluginMap started;

  const auto stop = [&] {
    report_status(status.handle(), svc::State::StopPending);
    wait_timeout_interruptible::abort_child_processes();
    stop_all(started);
    status.report_stopped();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  const auto stop_requested = [&requests] { return requests->stop_requested(); };
  // A stop asked during start-up starts nothing more, the event tool
  // included.
  if (stop_requested()) return stop();

  const std::chrono::seconds poll = saturating_seconds(cfg.statistics_poll_interval);
  Sender<EventUpdate> e2tx = tx;
  tx.reset();
  std::thread([e2tx = std::move(e2tx), requests, poll]() mutable {
    try {
      events::events2(std::move(e2tx), poll);
    } catch (const std::exception& e) {
      // The core's channel closes as the service main ends: after a stop
      // that is the end, not a failure.
      if (dynamic_cast<const events::SendError*>(&e) && requests->stop_requested()) return;
      log::error(kTarget, "main: events2 processing failed: {}", e.what());
      try {
        requests->request_stop();
      } catch (...) {
      }
    }
  }).detach();

  // From here on every way out ends the event reader's child, the error
  // exits included: a restarted service would otherwise find it still
  // running and start a second one. (Handlers are not registered: they
  // outlive the daemon.)
  struct EndChildrenOnExit {
    ~EndChildrenOnExit() { wait_timeout_interruptible::abort_child_processes(); }
  } end_children;

  // Main loop. A stop is looked at before and after the slow steps of a
  // pass too, not only when the core finds it in the channel: it must not
  // wait for a configuration pass, nor for a version check whose tool hangs
  // (which the stop ends).
  for (bool first = true;; first = false) {
    if (stop_requested()) return stop();
    try {
      cfg = get_config(opt.config, stop_requested);
      config_warnings.log_new(ocf::entry_warnings(cfg));
    } catch (const Error& e) {
      if (stop_requested()) return stop();
      // With every cause: "Could not read config snippets" alone does not
      // say which file or why.
      log::warn(kTarget, "main: failed to reload config, reusing old: {}", e.joined());
    }
    if (stop_requested()) return stop();
    plugin::start_from_config(cfg.plugins, started);
    if (first) report_status(status.handle(), svc::State::Running);
    plugin::MonitorGuard monitor(running_configs(started), cfg.snippets,
                                 cfg.snippets_monitoring_interval);
    CoreExit exit;
    try {
      exit = core.run(e2rx, started, stop_requested);
    } catch (Error& e) {
      throw std::move(e).context("main: core did not exit successfully");
    }
    switch (exit) {
      case CoreExit::Reload:
        // Every reload asked for until now is served by the pass that
        // follows; one asked for later comes as a new message.
        requests->take_reload();
        break;
      case CoreExit::Flush:
        stop_all(started);
        core.resources.clear();
        break;
      case CoreExit::Stop:
        return stop();
    }
  }
}

void run_service() {
  try {
    the_real_main();
  } catch (const std::exception& e) {
    if (g_logging_ready) {
      log::error(kTarget, "main exited with error {}", e.what());
      return;
    }
    // Nothing could be logged yet: say it where an operator looks, with
    // every cause, since the outermost message alone ("Could not parse
    // config files ...") does not tell what to fix.
    std::string record = fmt::format("main exited with error {}\n", e.what());
    if (const auto* err = dynamic_cast<const Error*>(&e)) {
      // The report's cause section: what follows "Error: <message>\n".
      record += err->report().substr(sizeof "Error: " - 1 + err->message().size() + 1);
    }
    platform::write_stderr(record);
  }
}

int main_entry(int argc, char** argv) {
  platform::init_process();
  g_args = platform::utf8_args(argc, argv);
  answer_help_and_version(g_args);
  try {
    utils::cd_to_app_dir();
    platform::redirect_stderr_to_file("stderr.log");
    svc::run_dispatcher(kServiceName, [] {
      run_service();
      svc::exit_process(0);
    });
  } catch (const Error& e) {
    report_entry_error(e);
    return 1;
  }
  // The dispatcher returns once the service reported stopped; the service
  // main still runs to its own exit, which ends the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace zundar::main_windows
