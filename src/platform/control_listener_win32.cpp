#include <algorithm>

#include "base/error.hpp"
#include "control_listener.hpp"
#include "system.hpp"
#include "win32.hpp"

namespace zundar::platform {

namespace {

constexpr DWORD kBufferSize = 512;
// How long a client waits for a free instance: the server makes a new one
// right after each accepted client, so a wait is short.
constexpr DWORD kBusyWaitMs = 5000;

HANDLE to_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// One pipe instance. The handle is not inheritable: children never get it.
HANDLE create_instance(const std::wstring& name, bool first) {
  DWORD open_mode = PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  HANDLE h = CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES,
                              kBufferSize, kBufferSize, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw last_os_error();
  return h;
}

// Whether some process already has an instance of the pipe `name`.
bool pipe_exists(const std::wstring& name) {
  if (WaitNamedPipeW(name.c_str(), 1)) return true;
  DWORD code = GetLastError();
  return code == ERROR_SEM_TIMEOUT || code == ERROR_PIPE_BUSY;
}

}  // namespace

std::string default_control_name() { return R"(\\.\pipe\zundar)"; }

ControlConnection::~ControlConnection() {
  if (h_ != -1) CloseHandle(to_handle(h_));
}

size_t ControlConnection::read(char* buf, size_t n) {
  DWORD got = 0;
  if (!ReadFile(to_handle(h_), buf, static_cast<DWORD>(std::min<size_t>(n, 1 << 30)), &got,
                nullptr)) {
    DWORD code = GetLastError();
    // The client has closed its end and everything it wrote has been read.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return 0;
    throw os_error(static_cast<int>(code));
  }
  return got;
}

ControlListener ControlListener::create(const std::string& name) {
  const std::wstring wname = win32::widen(name);
  // FILE_FLAG_FIRST_PIPE_INSTANCE below is what keeps a squatter out; some
  // implementations of the API (Wine among them) ignore it, so the name is
  // looked at first as well, failing the way the flag would.
  if (pipe_exists(wname)) throw os_error(ERROR_ACCESS_DENIED);
  HANDLE h = create_instance(wname, true);
  return ControlListener(name, reinterpret_cast<intptr_t>(h));
}

ControlListener::~ControlListener() {
  if (h_ != -1) CloseHandle(to_handle(h_));
}

ControlConnection ControlListener::accept() {
  HANDLE waiting = to_handle(h_);
  if (!ConnectNamedPipe(waiting, nullptr)) {
    DWORD code = GetLastError();
    // ERROR_PIPE_CONNECTED: the client came between the instance's creation
    // and this call. ERROR_NO_DATA: it has even closed again already; what
    // it wrote is still there to read.
    if (code != ERROR_PIPE_CONNECTED && code != ERROR_NO_DATA) {
      DisconnectNamedPipe(waiting);
      throw os_error(static_cast<int>(code));
    }
  }
  // The next instance exists before this one is handed out, so the name is
  // never without an instance that another process could take over.
  HANDLE next;
  try {
    next = create_instance(win32::widen(name_), false);
  } catch (...) {
    DisconnectNamedPipe(waiting);
    throw;
  }
  h_ = reinterpret_cast<intptr_t>(next);
  return ControlConnection(reinterpret_cast<intptr_t>(waiting));
}

ControlClient ControlClient::connect(const std::string& name) {
  const std::wstring wname = win32::widen(name);
  for (;;) {
    HANDLE h = CreateFileW(wname.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return ControlClient(reinterpret_cast<intptr_t>(h));
    DWORD code = GetLastError();
    if (code != ERROR_PIPE_BUSY || !WaitNamedPipeW(wname.c_str(), kBusyWaitMs)) {
      throw os_error(static_cast<int>(code));
    }
  }
}

void ControlClient::write_all(std::string_view text) {
  while (!text.empty()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1 << 30));
    if (!WriteFile(to_handle(h_), text.data(), chunk, &n, nullptr)) throw last_os_error();
    text.remove_prefix(n);
  }
}

void ControlClient::close() {
  if (h_ != -1) CloseHandle(to_handle(std::exchange(h_, -1)));
}

void send_control_text(const std::string& name, std::string_view text) {
  ControlClient client = ControlClient::connect(name);
  client.write_all(text);
  client.close();
}

}  // namespace zundar::platform
