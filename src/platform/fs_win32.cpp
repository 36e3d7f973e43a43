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

bool is_plain_directory(const std::string& path) {
  // Links and junctions are reparse points; the attributes are the entry's
  // own, never its target's.
  const DWORD a = GetFileAttributesW(win32::widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace zundar::platform
