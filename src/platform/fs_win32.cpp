#include <algorithm>
#include <random>

#include "../error.hpp"
#include "fs.hpp"
#include "system.hpp"
#include "win32.hpp"

namespace zundar::platform {

void rename_noreplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
  if (!MoveFileExW(win32::widen(from).c_str(), win32::widen(to).c_str(), 0)) {
    throw last_os_error();
  }
}

void rename_replace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win32::widen(from).c_str(), win32::widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    throw last_os_error();
  }
}

std::string create_temp_file(const std::string& dir, const std::string& prefix,
                             const std::string& suffix) {
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '\\';
    path += prefix + std::to_string(rd() % 1000000000u) + suffix;
    // Closed at once: an editor must be free to replace the file, and the
    // final move must not meet a handle of ours.
    HANDLE h = CreateFileW(win32::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return path;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS || attempt > 100) throw os_error(static_cast<int>(code));
  }
}

void write_file(const std::string& path, std::string_view data) {
  win32::Handle h(CreateFileW(win32::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) throw last_os_error();
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(h.get(), data.data(), chunk, &written, nullptr)) throw last_os_error();
    data.remove_prefix(written);
  }
}

bool touch_no_follow(const std::string& path) {
  // With FILE_FLAG_OPEN_REPARSE_POINT a link is opened itself, never its
  // target, and OPEN_ALWAYS does not create anything where one is.
  win32::Handle h(CreateFileW(win32::widen(path).c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr));
  if (!h) throw last_os_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) throw last_os_error();
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace zundar::platform
