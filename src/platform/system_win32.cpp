#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "system.hpp"
#include "win32.hpp"

namespace zundar::platform {

namespace win32 {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

}  // namespace win32

int last_error_code() { return static_cast<int>(GetLastError()); }

std::string error_text(int code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    text = win32::narrow(std::wstring_view(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  } else {
    text = "Unknown error";
  }
  if (buf) LocalFree(buf);
  return text + " (os error " + std::to_string(code) + ")";
}

Error os_error(int code) { return Error::os(error_text(code), code); }
Error last_os_error() { return os_error(last_error_code()); }
bool is_not_found_error(int code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

std::string executable_path() {
  // A path longer than the buffer comes back cut: grow until it fits.
  std::vector<wchar_t> buf(1024);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw Error("cannot get module file name");
    if (n < buf.size()) return win32::narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) throw Error("cannot get module file name");
    buf.resize(buf.size() * 2);
  }
}

void set_current_dir(const std::string& dir) {
  if (!SetCurrentDirectoryW(win32::widen(dir).c_str())) throw last_os_error();
}

std::string current_dir() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  if (n == 0) throw last_os_error();
  buf.resize(n);
  return win32::narrow(buf);
}

bool is_terminal(StdStream s) {
  DWORD which = s == StdStream::In    ? STD_INPUT_HANDLE
                : s == StdStream::Out ? STD_OUTPUT_HANDLE
                                      : STD_ERROR_HANDLE;
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

void enable_console_colors() {
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode)) SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

void write_stderr(std::string_view text) {
  // Through descriptor 2, which redirect_stderr_to_file retargets together
  // with the system handle.
  while (!text.empty()) {
    int n = _write(2, text.data(), static_cast<unsigned>(std::min<size_t>(text.size(), 1 << 30)));
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {
// The standard error before the redirect; never inherited by children.
HANDLE g_original_stderr = INVALID_HANDLE_VALUE;

void keep_original_stderr() {
  if (g_original_stderr != INVALID_HANDLE_VALUE) return;
  // A service has no standard error at all: nothing to keep then.
  const HANDLE cur = reinterpret_cast<HANDLE>(_get_osfhandle(2));
  if (cur == INVALID_HANDLE_VALUE || cur == nullptr) return;
  HANDLE dup = INVALID_HANDLE_VALUE;
  if (DuplicateHandle(GetCurrentProcess(), cur, GetCurrentProcess(), &dup, 0, FALSE,
                      DUPLICATE_SAME_ACCESS)) {
    g_original_stderr = dup;
  }
}

HANDLE open_append(const std::string& path) {
  HANDLE h = CreateFileW(win32::widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw last_os_error();
  return h;
}
}  // namespace

void redirect_stderr_to_file(const std::string& path) {
  HANDLE h = open_append(path);
  // The C runtime keeps its own descriptor 2 and does not follow
  // SetStdHandle, so point both at the file.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    throw Error("cannot attach standard error to the file " + path);
  }
  fflush(stderr);
  keep_original_stderr();
  if (_dup2(fd, 2) != 0) {
    _close(fd);
    throw Error("cannot attach standard error to the file " + path);
  }
  _close(fd);
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
}

bool write_original_stderr(std::string_view text) {
  if (g_original_stderr == INVALID_HANDLE_VALUE) return false;
  // A console takes bytes in its own code page (an OEM one, mostly): UTF-8
  // would show a path's letters beyond ASCII as others, in a command the
  // operator copies. It gets the text as UTF-16 instead.
  DWORD mode = 0;
  if (GetConsoleMode(g_original_stderr, &mode)) {
    std::wstring wide = win32::widen(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD n = 0;
      if (!WriteConsoleW(g_original_stderr, rest.data(),
                         static_cast<DWORD>(std::min<size_t>(rest.size(), 1 << 14)), &n, nullptr) ||
          n == 0) {
        return false;
      }
      rest.remove_prefix(n);
    }
    return true;
  }
  while (!text.empty()) {
    DWORD n = 0;
    if (!WriteFile(g_original_stderr, text.data(),
                   static_cast<DWORD>(std::min<size_t>(text.size(), 1 << 30)), &n, nullptr) ||
        n == 0) {
      return false;
    }
    text.remove_prefix(n);
  }
  return true;
}

std::string read_file(const std::string& path) {
  win32::Handle h(CreateFileW(win32::widen(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) throw last_os_error();
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) throw last_os_error();
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

AppendFile::AppendFile(const std::string& path) {
  h_ = reinterpret_cast<intptr_t>(open_append(path));
}

AppendFile::~AppendFile() { CloseHandle(reinterpret_cast<HANDLE>(h_)); }

void AppendFile::write_all(std::string_view text) {
  auto h = reinterpret_cast<HANDLE>(h_);
  while (!text.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr)) {
      throw last_os_error();
    }
    text.remove_prefix(n);
  }
}

namespace {

// "\\.\pipe\name" in any spelling the system takes for it.
bool is_pipe_path(std::wstring p) {
  for (auto& c : p) {
    if (c == L'/') c = L'\\';
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return p.starts_with(L"\\\\.\\pipe\\") || p.starts_with(L"\\\\?\\pipe\\");
}

// Whether a server offers the pipe `path` names, found without connecting
// to it: a wait of the shortest time for a free instance. One whose
// instances are all taken is offered too (the server makes more).
bool pipe_offered(const std::wstring& path) {
  std::wstring name = L"\\\\.\\pipe\\" + path.substr(9);
  for (auto& c : name) {
    if (c == L'/') c = L'\\';
  }
  if (WaitNamedPipeW(name.c_str(), NMPWAIT_NOWAIT)) return true;
  const DWORD code = GetLastError();
  return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND &&
         code != ERROR_BAD_PATHNAME && code != ERROR_INVALID_NAME;
}

}  // namespace

void check_append_file(const std::string& path) {
  // The system finds no path in an empty name.
  if (path.empty()) throw os_error(ERROR_PATH_NOT_FOUND);
  const std::wstring wide = win32::widen(path);
  // A pipe's server sees every client that connects, and one that only
  // looks would take an instance meant for a writer: only whether a server
  // offers it is asked.
  if (is_pipe_path(wide)) {
    if (!pipe_offered(wide)) throw Error("No server offers this pipe", ErrorKind::NotFound);
    return;
  }
  const DWORD a = GetFileAttributesW(wide.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) throw Error("It is a folder");
    // Refused to every account alike, unlike the access list's refusals.
    if (a & FILE_ATTRIBUTE_READONLY) throw Error("The file is read-only");
  }
  // OPEN_EXISTING: a file removed meanwhile is not made again.
  win32::Handle h(CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h) return;
  const DWORD code = GetLastError();
  if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
    throw os_error(static_cast<int>(code));
  }
  // Nothing there: the open makes the file in the folder the path names,
  // which must be there and let the caller add a file.
  const size_t sep = path.find_last_of("\\/");
  std::string dir = sep == std::string::npos ? "." : path.substr(0, sep);
  if (dir.empty() || dir.back() == ':') dir += '\\';
  const std::wstring wdir = win32::widen(dir);
  const DWORD da = GetFileAttributesW(wdir.c_str());
  if (da == INVALID_FILE_ATTRIBUTES) {
    const DWORD dcode = GetLastError();
    if (dcode != ERROR_FILE_NOT_FOUND && dcode != ERROR_PATH_NOT_FOUND) {
      throw os_error(static_cast<int>(dcode));
    }
  }
  if (da == INVALID_FILE_ATTRIBUTES || (da & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    throw Error("The folder '" + dir + "' does not exist", ErrorKind::NotFound);
  }
  // The folder is there, yet the system found no path: the name is what it
  // refuses (one past the length it takes, for one).
  if (code == ERROR_PATH_NOT_FOUND) throw os_error(static_cast<int>(code));
  // Every file system the service runs on takes names of 255 UTF-16 units
  // at most; Wine answers a longer one as a file not found.
  const std::wstring name = win32::widen(sep == std::string::npos ? path : path.substr(sep + 1));
  if (name.size() > 255) throw os_error(ERROR_FILENAME_EXCED_RANGE);
  // The right to add a file, asked of the folder's access list.
  win32::Handle d(CreateFileW(wdir.c_str(), FILE_ADD_FILE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!d) throw last_os_error();
}

bool is_access_denied_error(int code) { return code == ERROR_ACCESS_DENIED; }

bool has_service_rights() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win32::Handle token(raw);
  alignas(TOKEN_USER) unsigned char buf[256];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buf, sizeof buf, &size)) return false;
  return IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, WinLocalSystemSid) != FALSE;
}

namespace {

std::atomic<const std::string*> g_exit_note{nullptr};

BOOL WINAPI write_exit_note(DWORD) {
  if (const std::string* note = g_exit_note.load()) write_stderr(*note);
  // The next handler, or the system's, ends the process as before.
  return FALSE;
}

}  // namespace

struct ExitNote::Saved {};

ExitNote::ExitNote(std::string text) : text_(std::move(text)) {
  g_exit_note.store(&text_);
  SetConsoleCtrlHandler(write_exit_note, TRUE);
}

ExitNote::~ExitNote() {
  SetConsoleCtrlHandler(write_exit_note, FALSE);
  g_exit_note.store(nullptr);
}

}  // namespace zundar::platform

namespace zundar::platform {
void init_process() {
  // Log lines end in a bare line feed on every platform.
  _setmode(2, _O_BINARY);
}

// No signal: a write past a quota fails with the system's error already.
void fail_writes_over_file_size_limit() {}
}  // namespace zundar::platform

namespace zundar::platform {
void set_binary_stdio() {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
}
}  // namespace zundar::platform

#include <cstdlib>
namespace zundar::platform {
void set_env(const std::string& name, const std::optional<std::string>& value) {
  std::wstring n = win32::widen(name);
  if (value) {
    std::wstring v = win32::widen(*value);
    SetEnvironmentVariableW(n.c_str(), v.c_str());
    _wputenv_s(n.c_str(), v.c_str());
  } else {
    SetEnvironmentVariableW(n.c_str(), nullptr);
    _wputenv_s(n.c_str(), L"");
  }
}
std::optional<std::string> get_env(const std::string& name) {
  std::wstring n = win32::widen(name);
  DWORD len = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (len == 0) return std::nullopt;
  std::wstring buf(len, L'\0');
  len = GetEnvironmentVariableW(n.c_str(), buf.data(), len);
  buf.resize(len);
  return win32::narrow(buf);
}
}  // namespace zundar::platform

#include <shellapi.h>
namespace zundar::platform {
std::vector<std::string> utf8_args(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(win32::narrow(wide[i]));
  LocalFree(wide);
  return out;
}
}  // namespace zundar::platform

namespace zundar::platform {
namespace {
// WideCharToMultiByte replaces unpaired surrogates silently; they are looked
// for first so the caller learns that the text was not valid.
OsText os_text(std::wstring_view w) {
  bool valid = true;
  for (size_t i = 0; i < w.size(); ++i) {
    wchar_t c = w[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 &&
        w[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      valid = false;
      break;
    }
  }
  return OsText{win32::narrow(w), valid};
}
}  // namespace

std::vector<OsText> os_args(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<OsText> out;
  if (wide == nullptr) {
    for (int i = 0; i < argc; ++i) out.push_back(OsText{argv[i], true});
    return out;
  }
  for (int i = 0; i < n; ++i) out.push_back(os_text(wide[i]));
  LocalFree(wide);
  return out;
}

std::vector<OsEnvVar> os_environment() {
  std::vector<OsEnvVar> out;
  LPWCH block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    p += entry.size() + 1;
    // Entries such as "=C:=C:\dir" keep a leading "=" in their name.
    size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    out.push_back(OsEnvVar{os_text(entry.substr(0, eq)), os_text(entry.substr(eq + 1))});
  }
  FreeEnvironmentStringsW(block);
  return out;
}
}  // namespace zundar::platform

namespace zundar::platform {
std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& v : os_environment())
    out.emplace_back(std::move(v.name.text), std::move(v.value.text));
  return out;
}
}  // namespace zundar::platform
