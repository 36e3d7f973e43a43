// File identity on Windows: the volume's serial number and the file index.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "fs.hpp"
#include "system.hpp"
#include "win32.hpp"

namespace zundar::platform {

namespace {

// "\\.\pipe\name" (or the pipe folder itself) in any spelling the system
// takes for it.
bool names_a_pipe(const std::string& path) {
  std::string p = path;
  for (auto& c : p) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view pipes : {"\\\\.\\pipe", "\\\\?\\pipe"}) {
    if (p == pipes || p.starts_with(std::string(pipes) + "\\")) return true;
  }
  return false;
}

}  // namespace

std::optional<FileId> file_id(const std::string& path) {
  // A pipe is no file of a folder, and opening it would connect to its
  // server, which sees every client.
  if (names_a_pipe(path)) return std::nullopt;
  // Attributes alone: no right to read the file is needed, and nobody who
  // has it open is kept from anything.
  win32::Handle h(CreateFileW(win32::widen(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
        code == ERROR_INVALID_NAME) {
      return std::nullopt;
    }
    throw os_error(static_cast<int>(code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // A device ("NUL") has no index: it is no file of a folder.
  if (!GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::optional<FilePlace> file_place(const std::string& path) {
  // The full path as the system reads it: separators made one kind, dots
  // and blanks at the end of the name dropped.
  const std::wstring wide = win32::widen(path);
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::nullopt;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return std::nullopt;
  full.resize(got);
  while (full.size() > 1 && full.back() == L'\\') full.pop_back();
  const size_t sep = full.rfind(L'\\');
  if (sep == std::wstring::npos) return std::nullopt;
  std::wstring dir = full.substr(0, sep);
  if (dir.empty() || dir.back() == L':') dir += L'\\';
  std::wstring wname = full.substr(sep + 1);
  // "b.toml::$DATA" and "b.toml:s" name streams of b.toml: opening one
  // makes b.toml itself.
  if (const size_t colon = wname.find(L':'); colon != std::wstring::npos) wname.resize(colon);
  std::string name = win32::narrow(wname);
  if (name.empty()) return std::nullopt;
  try {
    auto folder = file_id(win32::narrow(dir));
    if (!folder) return std::nullopt;
    return FilePlace{*folder, std::move(name)};
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string without_stream(const std::string& path) {
  const size_t sep = path.find_last_of("\\/");
  size_t name = sep == std::string::npos ? 0 : sep + 1;
  // A drive ("C:x", "\\?\C:") is no stream.
  const bool at_drive =
      name == 0 || (name == 4 && (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")));
  if (at_drive && path.size() >= name + 2 && path[name + 1] == ':' &&
      ((path[name] >= 'a' && path[name] <= 'z') || (path[name] >= 'A' && path[name] <= 'Z'))) {
    name += 2;
  }
  const size_t colon = path.find(':', name);
  return colon == std::string::npos ? path : path.substr(0, colon);
}

bool same_file_name(const std::string& a, const std::string& b) {
  const std::wstring wa = win32::widen(a), wb = win32::widen(b);
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace zundar::platform
