/*
 * Connects the process to the Windows service control manager. run_dispatcher keeps the service
 * main in a global, because the entry point Windows calls has a fixed signature, and blocks while
 * the service runs. The handle from register_handler is what set_status needs for each report. A
 * stop request goes through control_handler to the stored callback, which g_mu guards.
 */
#include <windows.h>

#include <mutex>

#include "base/error.hpp"
#include "platform/service.hpp"
#include "platform/system.hpp"
#include "platform/win32.hpp"

namespace zundar::platform::service {

namespace {

std::function<void()> g_service_main;
std::mutex g_mu;
std::function<void()> g_on_stop;
std::wstring g_name;

void WINAPI service_entry(DWORD, LPWSTR*) {
  // The start arguments are not used: the command line is the process's own.
  g_service_main();
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    case SERVICE_CONTROL_STOP: {
      std::function<void()> on_stop;
      {
        // The callback is copied under the lock and called after its release, so one that runs
        // long or registers again does not block on g_mu.
        std::lock_guard lk(g_mu);
        on_stop = g_on_stop;
      }
      if (on_stop) on_stop();
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

DWORD native_state(State s) {
  switch (s) {
    case State::Stopped:
      return SERVICE_STOPPED;
    case State::StartPending:
      return SERVICE_START_PENDING;
    case State::StopPending:
      return SERVICE_STOP_PENDING;
    case State::Running:
      return SERVICE_RUNNING;
    case State::ContinuePending:
      return SERVICE_CONTINUE_PENDING;
    case State::PausePending:
      return SERVICE_PAUSE_PENDING;
    case State::Paused:
      return SERVICE_PAUSED;
  }
  return SERVICE_STOPPED;
}

}  // namespace

void run_dispatcher(const std::string& name, std::function<void()> service_main) {
  g_service_main = std::move(service_main);
  g_name = win32::widen(name);
  // The table wants a writable name, which data() on the non-const g_name gives. The null pair
  // ends the table.
  SERVICE_TABLE_ENTRYW table[] = {{g_name.data(), service_entry}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) throw last_os_error();
}

bool not_started_by_service_manager(const Error& e) {
  return e.os_code() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
}

intptr_t register_handler(const std::string& name, std::function<void()> on_stop) {
  {
    // Stored before the registration below, since a stop request can arrive as soon as Windows
    // knows the handler.
    std::lock_guard lk(g_mu);
    g_on_stop = std::move(on_stop);
  }
  const std::wstring wname = win32::widen(name);
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(wname.c_str(), control_handler, nullptr);
  if (h == nullptr) throw last_os_error();
  return reinterpret_cast<intptr_t>(h);
}

bool set_status(intptr_t handle, State state) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = native_state(state);
  st.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  st.dwWin32ExitCode = 0;
  st.dwServiceSpecificExitCode = 0;
  st.dwCheckPoint = 0;
  // StartPending gives 10000 milliseconds here, Running gives 0.
  st.dwWaitHint = wait_hint_millis(state);
  if (!SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &st)) {
    throw last_os_error();
  }
  return true;
}

void exit_process(int code) { ExitProcess(static_cast<UINT>(code)); }

}  // namespace zundar::platform::service
