#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "platform/abort.hpp"
#include "platform/service.hpp"

namespace zundar::platform::service {

namespace {
std::mutex g_mu;
std::function<void()> g_on_stop;
// A stop signal that came before the handler: delivered at registration,
// as the service manager's stop request waits for its handler. It sets the
// abort event at once all the same.
bool g_stop_pending = false;
}  // namespace

void run_dispatcher(const std::string&, std::function<void()> service_main) {
  // Stop signals are taken by this thread alone; threads and children started
  // later inherit the blocked mask (children get an empty one at spawn).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(std::move(service_main)).detach();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::function<void()> on_stop;
    {
      std::lock_guard lk(g_mu);
      on_stop = g_on_stop;
      if (!on_stop) g_stop_pending = true;
    }
    if (on_stop) {
      on_stop();
    } else {
      // Start-up has not got as far as the handler: whatever child it waits
      // for (the version check) is ended now, and it starts nothing more.
      set_abort_event();
    }
  }
}

// The foreground process is its own service frame.
bool not_started_by_service_manager(const Error&) { return false; }

intptr_t register_handler(const std::string&, std::function<void()> on_stop) {
  bool pending;
  {
    std::lock_guard lk(g_mu);
    g_on_stop = on_stop;
    pending = std::exchange(g_stop_pending, false);
  }
  if (pending) on_stop();
  return 1;
}

// Nothing to tell: the daemon logs every report itself.
bool set_status(intptr_t, State) { return false; }

void exit_process(int code) { _exit(code); }

}  // namespace zundar::platform::service
