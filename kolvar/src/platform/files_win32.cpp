#include "base/error.hpp"
#include "files.hpp"
#include "platform/system.hpp"
#include "platform/win32.hpp"

namespace kolvar::platform {

namespace win32 = zundar::platform::win32;
using zundar::platform::last_os_error;
using zundar::platform::os_error;

namespace {

// The \\?\ form of a path, which the system takes as it stands, without the
// usual limit of 260 characters: made absolute first (the form allows no
// relative path, no "." or ".." and no "/").
std::wstring long_path(const std::string& path) {
  std::wstring w = win32::widen(path);
  if (w.rfind(L"\\\\?\\", 0) == 0) return w;
  std::wstring full(1024, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) throw last_os_error();
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

bool is_plain_dir(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// The directory's long-path name without a trailing backslash, once it is
// known to be a directory (itself, unless `follow`).
std::wstring checked(std::wstring path, bool follow) {
  const DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) throw last_os_error();
  if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0 || (!follow && !is_plain_dir(a))) {
    throw os_error(ERROR_DIRECTORY);
  }
  while (path.size() > 4 && path.back() == L'\\') path.pop_back();
  return path;
}

}  // namespace

Directory Directory::open(const std::string& path) {
  // Without the trailing backslashes a file given here is found as the file
  // it is (and refused as no folder), not reported as a path that is not
  // there; a drive's root keeps its own.
  std::wstring p = long_path(path);
  while (p.size() > 4 && p.back() == L'\\' && p[p.size() - 2] != L':') p.pop_back();
  return Directory(-1, checked(std::move(p), true));
}

Directory Directory::child(const std::string& name) const {
  return Directory(-1, checked(path_ + L"\\" + win32::widen(name), false));
}

std::vector<DirEntry> Directory::entries() const {
  WIN32_FIND_DATAW data{};
  HANDLE h = FindFirstFileExW((path_ + L"\\*").c_str(), FindExInfoBasic, &data,
                              FindExSearchNameMatch, nullptr, 0);
  std::vector<DirEntry> out;
  if (h == INVALID_HANDLE_VALUE) {
    // The root of an empty drive lists not even "." and "..".
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return out;
    throw last_os_error();
  }
  for (;;) {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") {
      out.push_back(DirEntry{win32::narrow(name), is_plain_dir(data.dwFileAttributes)});
    }
    if (!FindNextFileW(h, &data)) {
      const DWORD code = GetLastError();
      FindClose(h);
      if (code == ERROR_NO_MORE_FILES) return out;
      throw os_error(static_cast<int>(code));
    }
  }
}

Directory::~Directory() = default;

}  // namespace kolvar::platform
