#include <algorithm>
#include <cwctype>
#include <map>
#include <mutex>
#include <vector>

#include "base/error.hpp"
#include "process.hpp"
#include "system.hpp"
#include "win32.hpp"

namespace zundar::platform {

using win32::Handle;
using win32::narrow;
using win32::widen;

namespace {

// Handles are made inheritable only inside this lock and closed again before
// it is released, so a child started on another thread never receives the
// pipe ends of this one.
std::mutex spawn_mutex;

// A job that terminates every process in it when its last handle closes;
// null when the system refuses one.
HANDLE kill_on_close_job() {
  HANDLE j = CreateJobObjectW(nullptr, nullptr);
  if (j == nullptr) return j;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    CloseHandle(j);
    return nullptr;
  }
  return j;
}

// The job of the children bound to this process. Its only handle is never
// closed: the system closes it when this process ends, however it ends, and
// the job then terminates every process in it. Null when the system refuses
// one (the child then runs without it).
HANDLE parent_job() {
  static const HANDLE job = kill_on_close_job();
  return job;
}

std::wstring upper(std::wstring_view s) {
  std::wstring out(s);
  for (auto& ch : out) ch = static_cast<wchar_t>(std::towupper(ch));
  return out;
}

bool has_extension(std::wstring_view name) {
  size_t slash = name.find_last_of(L"\\/");
  size_t dot = name.find_last_of(L'.');
  return dot != std::wstring_view::npos && (slash == std::wstring_view::npos || dot > slash);
}

void check_no_nul(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) {
    throw Error("nul byte found in provided data", ErrorKind::InvalidData);
  }
}

// The environment block: sorted by upper-cased name, names compared without
// regard to case, a later entry replacing an earlier one.
std::wstring environment_block(const Command& cmd) {
  std::map<std::wstring, std::pair<std::wstring, std::wstring>> vars;
  if (!cmd.clear_env) {
    wchar_t* block = GetEnvironmentStringsW();
    for (wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
      std::wstring_view kv(p);
      // Entries such as "=C:=C:\dir" start with '=': their name holds it.
      size_t eq = kv.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      std::wstring name(kv.substr(0, eq));
      vars[upper(name)] = {name, std::wstring(kv.substr(eq + 1))};
    }
    if (block) FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : cmd.env) {
    check_no_nul(k);
    check_no_nul(v);
    if (k.empty() || k.find('=') != std::string::npos) {
      throw Error("invalid environment variable name: " + k, ErrorKind::InvalidData);
    }
    std::wstring name = widen(k);
    vars[upper(name)] = {name, widen(v)};
  }
  std::wstring out;
  for (const auto& [key, nv] : vars) {
    out += nv.first;
    out += L'=';
    out += nv.second;
    out += L'\0';
  }
  if (vars.empty()) out += L'\0';
  out += L'\0';
  return out;
}

Handle inheritable_copy(HANDLE h) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    throw last_os_error();
  }
  return Handle(dup);
}

}  // namespace

PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  close();
  h_ = std::exchange(o.h_, -1);
  return *this;
}

size_t PipeReader::read(char* buf, size_t n) {
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(h_), buf, static_cast<DWORD>(std::min<size_t>(n, 1 << 30)),
                &got, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE) return 0;
    throw os_error(static_cast<int>(code));
  }
  return got;
}

void PipeReader::close() {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(h_, -1)));
}

size_t PipeReader::pending() {
  DWORD avail = 0;
  if (!PeekNamedPipe(reinterpret_cast<HANDLE>(h_), nullptr, 0, nullptr, &avail, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE) return 0;
    throw os_error(static_cast<int>(code));
  }
  return avail;
}

// A blocked ReadFile of a pipe is interrupted by cancelling the reading
// thread's synchronous I/O: a cancelled read has taken nothing.
InterruptibleRead::InterruptibleRead() = default;

InterruptibleRead::~InterruptibleRead() {
  if (const intptr_t h = h_.load(); h != -1) CloseHandle(reinterpret_cast<HANDLE>(h));
}

std::optional<size_t> InterruptibleRead::read(PipeReader& pipe, char* buf, size_t n) {
  if (h_.load() == -1) {
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
      throw last_os_error();
    }
    h_.store(reinterpret_cast<intptr_t>(self));
  }
  if (interrupted_.load()) return std::nullopt;
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(pipe.h_), buf,
                static_cast<DWORD>(std::min<size_t>(n, 1 << 30)), &got, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE) return 0;
    if (code == ERROR_OPERATION_ABORTED) return std::nullopt;
    throw os_error(static_cast<int>(code));
  }
  return got;
}

void InterruptibleRead::interrupt() {
  interrupted_.store(true);
  if (const intptr_t h = h_.load(); h != -1) CancelSynchronousIo(reinterpret_cast<HANDLE>(h));
}

// The processes of a tool's or an agent's group end with its job, and the
// pipe with them: reading on until then on the caller's thread costs no
// thread that lives on.
void discard_rest(PipeReader pipe) {
  if (!pipe.is_open()) return;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (ReadFile(reinterpret_cast<HANDLE>(pipe.h_), buf, sizeof buf, &got, nullptr)) continue;
    // A late interrupt meant for the reads before.
    if (GetLastError() != ERROR_OPERATION_ABORTED) return;
  }
}

PipeWriter& PipeWriter::operator=(PipeWriter&& o) noexcept {
  close();
  h_ = std::exchange(o.h_, -1);
  return *this;
}

void PipeWriter::write_all(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(h_), data.data(), static_cast<DWORD>(data.size()), &n,
                   nullptr)) {
      throw last_os_error();
    }
    data.remove_prefix(n);
  }
}

void PipeWriter::close() {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(h_, -1)));
}

Child Child::start(const Command& cmd) {
  check_no_nul(cmd.program);
  for (const auto& a : cmd.args) check_no_nul(a);
  if (cmd.program.empty() || cmd.program.find('"') != std::string::npos) {
    throw Error("invalid program name: " + cmd.program, ErrorKind::InvalidData);
  }

  std::wstring program = widen(cmd.program);
  // Batch files are run by cmd.exe, which parses the command line by rules
  // of its own; no quoting can keep an argument from being reinterpreted.
  if (has_extension(program)) {
    std::wstring up = upper(program);
    if (up.ends_with(L".BAT") || up.ends_with(L".CMD")) {
      throw Error("batch files cannot be started with arguments safely: " + cmd.program,
                  ErrorKind::InvalidData);
    }
  }

  // A name with a separator is a path: relative ones resolve against the
  // working directory. A bare name is left to CreateProcess's own search
  // (the executable's directory first, then the working and system
  // directories, then PATH).
  std::wstring application;
  if (program.find_first_of(L"\\/") != std::wstring::npos) {
    std::replace(program.begin(), program.end(), L'/', L'\\');
    if (!has_extension(program)) program += L".exe";
    DWORD n = GetFullPathNameW(program.c_str(), 0, nullptr, nullptr);
    application.resize(n);
    n = GetFullPathNameW(program.c_str(), n, application.data(), nullptr);
    if (n == 0) throw last_os_error();
    application.resize(n);
    if (GetFileAttributesW(application.c_str()) == INVALID_FILE_ATTRIBUTES) {
      throw os_error(ERROR_FILE_NOT_FOUND);
    }
  }

  std::wstring line = L"\"" + program + L"\"";
  for (const auto& a : cmd.args) {
    line += L' ';
    line += widen(windows_quoted_argument(a));
  }
  std::wstring env = environment_block(cmd);

  SECURITY_ATTRIBUTES no_inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  Handle parent_end[3], child_end[3];
  const Stdio modes[3] = {cmd.std_in, cmd.std_out, cmd.std_err};
  const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe) continue;
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &no_inherit, 0)) throw last_os_error();
    parent_end[i].reset(i == 0 ? w : r);
    child_end[i].reset(i == 0 ? r : w);
  }

  std::lock_guard lock(spawn_mutex);
  Handle inherit[3];
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::Pipe:
        inherit[i] = inheritable_copy(child_end[i].get());
        break;
      case Stdio::Null: {
        SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE h = CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) throw last_os_error();
        inherit[i].reset(h);
        break;
      }
      case Stdio::Inherit: {
        HANDLE h = GetStdHandle(std_ids[i]);
        if (h != nullptr && h != INVALID_HANDLE_VALUE) inherit[i] = inheritable_copy(h);
        break;
      }
    }
  }

  // An explicit list: the child inherits its three standard handles and
  // nothing else that this process holds inheritable (sockets are so by
  // default), so no handler keeps a listener or another child's pipe.
  HANDLE handle_list[3];
  DWORD listed = 0;
  for (const auto& h : inherit) {
    if (h) handle_list[listed++] = h.get();
  }
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) throw last_os_error();
  struct AttrsCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrsCleanup() { DeleteProcThreadAttributeList(a); }
  } attrs_cleanup{attrs};
  if (listed > 0 &&
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle_list,
                                 listed * sizeof(HANDLE), nullptr, nullptr)) {
    throw last_os_error();
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inherit[0].get();
  si.StartupInfo.hStdOutput = inherit[1].get();
  si.StartupInfo.hStdError = inherit[2].get();
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // A child of its own group gets a job of its own, which the Child holds:
  // its processes end when the job is terminated or its handle closes, with
  // this process's end at the latest. Made before the child, so a refused
  // job costs no started process.
  Handle own_job;
  if (cmd.own_group) own_job.reset(kill_on_close_job());
  // A child put in a job starts suspended, so that it cannot start processes
  // of its own before it is in the job.
  const bool suspended = cmd.end_with_parent || cmd.own_group;
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (suspended ? CREATE_SUSPENDED : 0);
  if (!CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr,
                      nullptr, listed > 0, flags | EXTENDED_STARTUPINFO_PRESENT, env.data(),
                      nullptr, &si.StartupInfo, &pi)) {
    throw last_os_error();
  }
  if (own_job && !AssignProcessToJobObject(own_job.get(), pi.hProcess)) own_job.reset();
  if (!own_job && cmd.end_with_parent) {
    if (HANDLE job = parent_job()) AssignProcessToJobObject(job, pi.hProcess);
  }
  if (suspended) ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  Child c;
  if (own_job) c.group_ = reinterpret_cast<intptr_t>(own_job.release());
  c.pid_ = pi.dwProcessId;
  c.h_ = reinterpret_cast<intptr_t>(pi.hProcess);
  if (parent_end[0]) c.std_in = PipeWriter(reinterpret_cast<intptr_t>(parent_end[0].release()));
  if (parent_end[1]) c.std_out = PipeReader(reinterpret_cast<intptr_t>(parent_end[1].release()));
  if (parent_end[2]) c.std_err = PipeReader(reinterpret_cast<intptr_t>(parent_end[2].release()));
  return c;
}

std::string Child::searched(const Command& cmd) {
  std::wstring program = widen(cmd.program);
  if (program.find_first_of(L"\\/") != std::wstring::npos) {
    // As start resolves it: against the working directory, ".exe" added.
    std::replace(program.begin(), program.end(), L'/', L'\\');
    if (!has_extension(program)) program += L".exe";
    std::wstring full(GetFullPathNameW(program.c_str(), 0, nullptr, nullptr), L'\0');
    const DWORD n =
        GetFullPathNameW(program.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) return {};
    full.resize(n);
    const std::string shown = narrow(full);
    return shown == cmd.program ? std::string() : shown;
  }
  // CreateProcess's own search, in its order (which Wine follows too).
  std::string dir = executable_path();
  dir.erase(std::min(dir.find_last_of("\\/"), dir.size()));
  std::string where = "searched " + dir;
  if (const std::string cwd = current_dir(); cwd != dir) where += ", the working directory " + cwd;
  where += ", the system directories and ";
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  const DWORD n = size == 0 ? 0 : GetEnvironmentVariableW(L"PATH", path.data(), size);
  if (n == 0 || n >= size) return where + "no PATH, as PATH is empty or not set";
  path.resize(n);
  return where + "PATH " + narrow(path);
}

Child::Child(Child&& o) noexcept
    : std_in(std::move(o.std_in)),
      std_out(std::move(o.std_out)),
      std_err(std::move(o.std_err)),
      pid_(o.pid_),
      h_(std::exchange(o.h_, -1)),
      group_(std::exchange(o.group_, -1)),
      status_(o.status_) {}

Child::~Child() {
  // Closing the job's only handle ends every process still in it.
  if (group_ != -1) CloseHandle(reinterpret_cast<HANDLE>(group_));
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
}

void Child::end_group() noexcept {
  if (group_ != -1) TerminateJobObject(reinterpret_cast<HANDLE>(group_), 1);
}

bool Child::has_exited() {
  return status_ || WaitForSingleObject(reinterpret_cast<HANDLE>(h_), 0) == WAIT_OBJECT_0;
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  DWORD r = WaitForSingleObject(reinterpret_cast<HANDLE>(h_), 0);
  if (r == WAIT_TIMEOUT) return std::nullopt;
  if (r != WAIT_OBJECT_0) throw last_os_error();
  DWORD code = 0;
  if (!GetExitCodeProcess(reinterpret_cast<HANDLE>(h_), &code)) throw last_os_error();
  // What the child left running ends with it.
  end_group();
  status_ = ExitStatus{static_cast<int>(code)};
  return status_;
}

ExitStatus Child::wait() {
  if (status_) return *status_;
  if (WaitForSingleObject(reinterpret_cast<HANDLE>(h_), INFINITE) != WAIT_OBJECT_0) {
    throw last_os_error();
  }
  return *try_wait();
}

void Child::kill() {
  // The child is in its job: terminating the job ends it with the rest (a
  // TerminateProcess after it could find it half ended and fail).
  if (group_ != -1 && TerminateJobObject(reinterpret_cast<HANDLE>(group_), 1)) return;
  if (!TerminateProcess(reinterpret_cast<HANDLE>(h_), 1)) {
    DWORD code = GetLastError();
    // Terminating a process that has already ended is refused; that is fine.
    if (WaitForSingleObject(reinterpret_cast<HANDLE>(h_), 0) == WAIT_OBJECT_0) return;
    throw os_error(static_cast<int>(code));
  }
}

bool terminate_raw(intptr_t raw) { return TerminateProcess(reinterpret_cast<HANDLE>(raw), 1) != 0; }

// Nothing to do: a console's interrupt reaches every process attached to it,
// and the job of each group closes, killing what is in it, when this process
// ends, however it ends.
void end_child_groups_on_interrupt() {}

namespace {

// Handlers are not inherited, unlike the console's own "ignore Ctrl-C" flag:
// a program started meanwhile gets the keys as usual.
BOOL WINAPI ignore_interrupt_keys(DWORD type) {
  return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

}  // namespace

struct TerminalInterruptsIgnored::Saved {};

TerminalInterruptsIgnored::TerminalInterruptsIgnored() {
  SetConsoleCtrlHandler(ignore_interrupt_keys, TRUE);
}

TerminalInterruptsIgnored::~TerminalInterruptsIgnored() {
  SetConsoleCtrlHandler(ignore_interrupt_keys, FALSE);
}

}  // namespace zundar::platform
