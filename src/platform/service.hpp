// The service frame: the dispatcher that runs the service main on a thread
// of its own, the control handler and status reports.
//
// Windows: the service control manager's dispatcher, control handler and
// SetServiceStatus. POSIX: the service main runs on a new thread; SIGTERM
// and SIGINT stand for the stop request; the daemon logs the status reports itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zundar {
class Error;
}

namespace zundar::platform::service {

enum class State {
  Stopped,
  StartPending,
  StopPending,
  Running,
  ContinuePending,
  PausePending,
  Paused,
};

const char* state_name(State s);

// True for the four pending states.
bool state_is_something_pending(State s);

// The wait hint of a report: 10 seconds for pending states, else 0.
uint32_t wait_hint_millis(State s);

// Runs the dispatcher for the one service `name`; `service_main` is called
// on the dispatcher's own thread. Returns once the dispatcher ends (on
// Windows after the service reported stopped; never on POSIX, where the
// calling thread then waits for stop signals; one that comes before
// register_handler sets the abort event at once and reaches the handler at
// its registration). Fails on Windows when the
// process was not started by the service control manager.
void run_dispatcher(const std::string& name, std::function<void()> service_main);

// True for run_dispatcher's failure when the process was not started by the
// service control manager (started from a console, say). Never on POSIX.
bool not_started_by_service_manager(const Error& e);

// Registers the control handler: stop requests call `on_stop`; interrogate
// is answered at once; everything else is not implemented.
intptr_t register_handler(const std::string& name, std::function<void()> on_stop);

// Reports `state` through the handle register_handler returned. False where
// no service manager takes it (POSIX): the caller shows it some other way.
bool set_status(intptr_t handle, State state);

// Ends the process at once with `code`, other threads still running.
[[noreturn]] void exit_process(int code);

}  // namespace zundar::platform::service
