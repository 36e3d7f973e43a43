#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/error.hpp"
#include "fs.hpp"
#include "fs_internal.hpp"
#include "system.hpp"
#include "win32.hpp"
// clang-format off
// After <windows.h>, whose types it uses.
#include <winioctl.h>
// clang-format on

#ifndef MAXIMUM_REPARSE_DATA_BUFFER_SIZE
#define MAXIMUM_REPARSE_DATA_BUFFER_SIZE (16 * 1024)
#endif

namespace zundar::platform {

using fs_internal::beside;

namespace {

// Security attributes that let only this process's user at a new file: a
// protected access list with that user's one entry, nothing inherited from
// the directory. Null when the user cannot be told; the file then gets the
// directory's inherited list, as any file made there would.
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD n = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    user_.resize(n);
    const bool known = n > 0 && GetTokenInformation(token, TokenUser, user_.data(), n, &n);
    CloseHandle(token);
    if (!known) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_.resize(size);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, size, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return;
    }
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = &sd_;
    sa_.bInheritHandle = FALSE;
    ready_ = true;
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  SECURITY_ATTRIBUTES* get() { return ready_ ? &sa_ : nullptr; }

 private:
  std::vector<BYTE> user_;
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
  bool ready_ = false;
};

}  // namespace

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
    OwnerOnly owner_only;
    HANDLE h = CreateFileW(win32::widen(path).c_str(), GENERIC_WRITE, 0, owner_only.get(),
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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

namespace {

void write_handle(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) throw last_os_error();
    data.remove_prefix(written);
  }
}

}  // namespace

bool create_new_file(const std::string& path, std::string_view data) {
  std::random_device rd;
  std::string tmp;
  win32::Handle h;
  for (int attempt = 0; !h; ++attempt) {
    // A short name of its own beside the target, as replace_file makes: the
    // target's name with a suffix could pass the longest name the file
    // system takes.
    const size_t sep = path.find_last_of("\\/:");
    tmp = (sep == std::string::npos ? std::string() : path.substr(0, sep + 1)) + ".zundar-new-" +
          std::to_string(rd() % 1000000000u) + ".tmp";
    h.reset(CreateFileW(win32::widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h && (GetLastError() != ERROR_FILE_EXISTS || attempt > 100)) throw last_os_error();
  }
  const std::wstring wtmp = win32::widen(tmp);
  try {
    write_handle(h.get(), data);
    if (!FlushFileBuffers(h.get())) throw last_os_error();
    h.reset();
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    if (!MoveFileExW(wtmp.c_str(), win32::widen(path).c_str(), MOVEFILE_WRITE_THROUGH)) {
      throw last_os_error();
    }
  } catch (const Error& e) {
    h.reset();
    DeleteFileW(wtmp.c_str());
    const auto code = static_cast<DWORD>(e.os_code());
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
    throw;
  }
  return true;
}

namespace {

std::string dir_of(const std::string& path) {
  const size_t sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return ".";
  return path.substr(0, sep + (sep == 0 || path[sep - 1] == ':' ? 1 : 0));
}

std::string name_of(const std::string& path) {
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// The final path of an open file or folder in its usual form, or empty.
std::wstring final_path(HANDLE h) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      // Wine answers a buffer that is too small this way, not with the size.
      if (GetLastError() != ERROR_MORE_DATA || name.size() >= 32768) return {};
      name.resize(name.size() * 2);
      continue;
    }
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(n);
  }
  // "\\?\C:\..." and "\\?\UNC\server\share\..." in their usual forms.
  if (name.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + name.substr(8);
  if (name.starts_with(L"\\\\?\\")) return name.substr(4);
  return name;
}

// The file or folder at `path`, links followed; fails with the system's error.
std::string resolved(const std::string& path) {
  win32::Handle h(CreateFileW(win32::widen(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) throw last_os_error();
  const std::wstring name = final_path(h.get());
  if (name.empty()) throw last_os_error();
  return win32::narrow(name);
}

// What a symbolic link or junction names as its target, or empty.
std::string link_text(const std::string& link) {
  win32::Handle h(CreateFileW(
      win32::widen(link).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return {};
  std::vector<BYTE> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD n = 0;
  if (!DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                       static_cast<DWORD>(buf.size()), &n, nullptr) ||
      n < 8) {
    return {};
  }
  // The layout of REPARSE_DATA_BUFFER, which the SDK's user-mode headers
  // leave out: tag, data length, two reserved bytes, then per kind the
  // offsets and lengths (in bytes) of the substitute and print names.
  const DWORD tag = *reinterpret_cast<const DWORD*>(buf.data());
  size_t names_at;
  if (tag == IO_REPARSE_TAG_SYMLINK) {
    names_at = 8 + 12;
  } else if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
    names_at = 8 + 8;
  } else {
    return {};
  }
  if (n < names_at) return {};
  const auto* field = reinterpret_cast<const USHORT*>(buf.data() + 8);
  const size_t print_at = field[2], print_len = field[3];
  if (names_at + print_at + print_len > n) return {};
  std::wstring text(reinterpret_cast<const wchar_t*>(buf.data() + names_at + print_at),
                    print_len / sizeof(wchar_t));
  if (text.empty()) {
    const size_t sub_at = field[0], sub_len = field[1];
    if (names_at + sub_at + sub_len > n) return {};
    text.assign(reinterpret_cast<const wchar_t*>(buf.data() + names_at + sub_at),
                sub_len / sizeof(wchar_t));
  }
  std::string out = win32::narrow(text);
  const bool absolute =
      out.starts_with("\\\\") || out.starts_with("\\??\\") || (out.size() > 1 && out[1] == ':');
  return absolute ? out : beside(link, out);
}

FileId handle_id(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) throw last_os_error();
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Opens the file at `path` (links followed) for reading, letting others
// read, write, rename and remove it; fails with the system's error.
HANDLE open_shared_read(const std::string& path) {
  HANDLE h = CreateFileW(win32::widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw last_os_error();
  return h;
}

std::string read_handle(HANDLE h) {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) throw last_os_error();
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) throw last_os_error();
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

bool is_not_found(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool file_exists(const std::string& path) {
  if (GetFileAttributesW(win32::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD code = GetLastError();
  if (is_not_found(code)) return false;
  throw os_error(static_cast<int>(code));
}

}  // namespace

std::string replacement_target(const std::string& path) {
  // The attributes are the entry's own, never its target's.
  const DWORD a = GetFileAttributesW(win32::widen(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (!is_not_found(code)) throw os_error(static_cast<int>(code));
  }
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // No link itself: what is beside it is beside the file, whatever links
    // lead to its folder, so the path serves where it cannot be resolved
    // (Wine resolves no final path longer than 260 characters). Nothing
    // there: the file is made in the folder the path names.
    const std::string dir = dir_of(path);
    if (a == INVALID_FILE_ATTRIBUTES && !file_exists(dir)) throw os_error(ERROR_PATH_NOT_FOUND);
    try {
      return a == INVALID_FILE_ATTRIBUTES ? beside(resolved(dir) + "\\", name_of(path))
                                          : resolved(path);
    } catch (const Error&) {
      return path;
    }
  }
  try {
    return resolved(path);
  } catch (const Error& e) {
    // Unlike a missing file, a link whose target is missing is no file to
    // create: its target may be on a share that is away for a moment.
    std::string target = link_text(path);
    if (target.empty()) target = "a target that cannot be read";
    throw Error::os(
        fmt::format("{} is a link to {}, which cannot be reached: {}", path, target, e.message()),
        e.os_code());
  }
}

std::string fs_internal::beside(const std::string& path, const std::string& name) {
  const size_t sep = path.find_last_of("\\/");
  return (sep == std::string::npos ? std::string() : path.substr(0, sep + 1)) + name;
}

// A hash of the target's name, upper-cased as the file system compares
// names.
std::string fs_internal::held_temp_name(const std::string& target) {
  std::wstring name = win32::widen(name_of(target));
  CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
  return ".zundar-replace-" + hash_hex(std::wstring_view(name)) + ".tmp";
}

FileReplacement FileReplacement::begin(const std::string& target) {
  const bool existed = file_exists(target);
  std::random_device rd;
  // Owner-only until it takes the target's access list; a new file gets what
  // any new file gets there.
  OwnerOnly owner_only;
  for (int attempt = 0;; ++attempt) {
    std::string tmp =
        beside(target, ".zundar-replace-" + std::to_string(rd() % 1000000000u) + ".tmp");
    HANDLE h = CreateFileW(win32::widen(tmp).c_str(), GENERIC_WRITE, 0,
                           existed ? owner_only.get() : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      return FileReplacement(target, std::move(tmp), reinterpret_cast<intptr_t>(h), existed);
    }
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS || attempt > 100) throw os_error(static_cast<int>(code));
  }
}

FileReplacement FileReplacement::begin(const FileLock& held, FileRead read) {
  if (!file_exists(held.target())) {
    throw Error::os(fmt::format("{} is gone: {}", held.target(), error_text(ERROR_FILE_NOT_FOUND)),
                    ERROR_FILE_NOT_FOUND);
  }
  std::string tmp = held.temp_path();
  const std::wstring wtmp = win32::widen(tmp);
  // One left by a holder that was killed.
  if (!DeleteFileW(wtmp.c_str()) && !is_not_found(GetLastError())) throw last_os_error();
  OwnerOnly owner_only;
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, owner_only.get(), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw last_os_error();
  FileReplacement r(held.target(), std::move(tmp), reinterpret_cast<intptr_t>(h), true);
  r.read_.emplace(std::move(read));
  r.pin_temp();
  return r;
}

FileReplacement FileReplacement::create(const FileLock& held) {
  std::string tmp = held.temp_path();
  const std::wstring wtmp = win32::widen(tmp);
  if (!DeleteFileW(wtmp.c_str()) && !is_not_found(GetLastError())) throw last_os_error();
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) throw last_os_error();
  FileReplacement r(held.target(), std::move(tmp), reinterpret_cast<intptr_t>(h), false);
  r.pin_temp();
  return r;
}

FileReplacement::FileReplacement(FileReplacement&& o) noexcept
    : target_(std::move(o.target_)),
      temp_(std::move(o.temp_)),
      h_(std::exchange(o.h_, -1)),
      existed_(o.existed_),
      committed_(std::exchange(o.committed_, true)),
      read_(std::move(o.read_)),
      temp_id_(o.temp_id_),
      pin_(std::exchange(o.pin_, -1)) {}

FileReplacement::~FileReplacement() {
  close_quietly();
  if (!committed_ && temp_is_own()) {
    try {
      DeleteFileW(win32::widen(temp_).c_str());
    } catch (...) {
    }
  }
  if (pin_ != -1) CloseHandle(reinterpret_cast<HANDLE>(pin_));
}

void FileReplacement::pin_temp() {
  temp_id_ = handle_id(reinterpret_cast<HANDLE>(h_));
  // No access to the data, and every sharing: the pin keeps the file's
  // number its own and stands in the way of no one's move or removal.
  HANDLE pin = CreateFileW(win32::widen(temp_).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (pin == INVALID_HANDLE_VALUE) throw last_os_error();
  pin_ = reinterpret_cast<intptr_t>(pin);
}

void FileReplacement::close_quietly() noexcept {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(h_, -1)));
}

void FileReplacement::write_all(std::string_view data) {
  write_handle(reinterpret_cast<HANDLE>(h_), data);
}

void FileReplacement::flush() {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(h_))) throw last_os_error();
}

void FileReplacement::close() {
  if (h_ == -1) return;
  if (!CloseHandle(reinterpret_cast<HANDLE>(std::exchange(h_, -1)))) throw last_os_error();
}

bool FileReplacement::temp_is_own() const noexcept {
  if (!temp_id_) return true;
  try {
    win32::Handle h(CreateFileW(win32::widen(temp_).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return h && handle_id(h.get()) == *temp_id_;
  } catch (...) {
    return false;
  }
}

void FileReplacement::commit() {
  close();
  if (!temp_is_own()) {
    committed_ = true;  // what has the temporary name now is another writer's
    throw fs_internal::temp_taken_over(temp_, target_);
  }
  const std::wstring wtarget = win32::widen(target_);
  const std::wstring wtmp = win32::widen(temp_);
  if (!existed_) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when a file appeared
    // in the meantime: a new file replaces nothing.
    if (!MoveFileExW(wtmp.c_str(), wtarget.c_str(), MOVEFILE_WRITE_THROUGH)) {
      throw last_os_error();
    }
    committed_ = true;
    return;
  }
  // A target that was there must still be: gone (renamed away, a link's
  // target that leads nowhere for a moment), a move would make a new file in
  // its place, and the old one, put back, would replace it unseen. The
  // replacement below fails when nothing is there.
  // The target's access list, read while this process may read it.
  DWORD need = 0;
  GetFileSecurityW(wtarget.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &need);
  std::vector<BYTE> sd(need);
  const bool have_sd = need > 0 && GetFileSecurityW(wtarget.c_str(), DACL_SECURITY_INFORMATION,
                                                    sd.data(), need, &need);
  // A target that another program holds open without sharing its removal
  // cannot be replaced: told before the replacement is tried, which may
  // leave the new file held (it does under Wine) when it fails on that.
  // The same handle tells whether the file there is still the one read, and
  // still holds what was read: the system has no exchange of two names, so
  // this comparison, just before the replacement, is the check.
  {
    win32::Handle probe(CreateFileW(wtarget.c_str(), DELETE | (read_ ? GENERIC_READ : 0),
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe) throw last_os_error();
    if (read_ && !(handle_id(probe.get()) == read_->id())) {
      throw Error(
          fmt::format("{} was replaced by another file since it was read (moved away "
                      "and back, or saved by a program that takes no lock), and is left "
                      "as it is",
                      target_));
    }
    if (read_) {
      // The size tells most changes without a read; the content the rest,
      // also a rewrite of the same length within one tick of the clock.
      LARGE_INTEGER size{};
      if (!GetFileSizeEx(probe.get(), &size)) throw last_os_error();
      if (static_cast<uint64_t>(size.QuadPart) != read_->content().size() ||
          read_handle(probe.get()) != read_->content()) {
        throw fs_internal::changed_meanwhile(target_);
      }
    }
  }
  // One step that keeps the target's identity: its security descriptor,
  // attributes and creation time.
  if (!ReplaceFileW(wtarget.c_str(), wtmp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                    nullptr, nullptr)) {
    throw last_os_error();
  }
  committed_ = true;
  // Where a replacement does not keep the list, it is put back. The content
  // is saved by now; a list that cannot be set leaves the file as the
  // replacement made it, owner-only.
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (have_sd && GetSecurityDescriptorControl(sd.data(), &control, &revision)) {
    SetFileSecurityW(wtarget.c_str(),
                     DACL_SECURITY_INFORMATION |
                         ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                        : UNPROTECTED_DACL_SECURITY_INFORMATION),
                     sd.data());
  }
  // The replacement has no write-through of its own: flushing the new file
  // commits the file system's log, and with it the new name, to the disk.
  win32::Handle done(CreateFileW(wtarget.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (done && !FlushFileBuffers(done.get())) throw last_os_error();
}

std::string resolve_links(const std::string& path) {
  win32::Handle h(CreateFileW(win32::widen(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return path;
  const std::wstring name = final_path(h.get());
  return name.empty() ? path : win32::narrow(name);
}

std::string full_path(const std::string& path) {
  const std::wstring w = win32::widen(path);
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(w.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) throw last_os_error();
    if (n < out.size()) {
      out.resize(n);
      return win32::narrow(out);
    }
    out.resize(n);
  }
}

FileRead FileRead::read(const std::string& path) {
  std::string target = replacement_target(path);
  win32::Handle h(open_shared_read(target));
  const FileId id = handle_id(h.get());
  std::string content = read_handle(h.get());
  return FileRead(std::move(target), std::move(content), id, -1);
}

void FileRead::close() {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(h_, -1)));
}

DirectoryLock DirectoryLock::take(const std::string& dir) {
  // Windows locks no directory, so the lock is a named mutex whose name comes
  // from the directory's final path (every spelling of it gives the same),
  // upper-cased as the file system compares names.
  win32::Handle d(CreateFileW(win32::widen(dir).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!d) throw last_os_error();
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFinalPathNameByHandleW(d.get(), name.data(), static_cast<DWORD>(name.size()), 0);
    if (n == 0) throw last_os_error();
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(n);
  }
  CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
  // The name may not hold backslashes, and is short: a hash of the path.
  const std::wstring hex = win32::widen(fs_internal::hash_hex(std::wstring_view(name)));
  // Global: operators in other sessions edit the same directory. Without the
  // right to make a global object, the session's own namespace still keeps
  // two programs of this session apart.
  HANDLE m = CreateMutexW(nullptr, FALSE, (L"Global\\zundarctl-dir-" + hex).c_str());
  if (m == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
    m = CreateMutexW(nullptr, FALSE, (L"Local\\zundarctl-dir-" + hex).c_str());
  }
  if (m == nullptr) throw last_os_error();
  // A holder that ended without releasing it leaves it abandoned: ours then.
  const DWORD w = WaitForSingleObject(m, INFINITE);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
    const DWORD code = GetLastError();
    CloseHandle(m);
    throw os_error(static_cast<int>(code));
  }
  return DirectoryLock(reinterpret_cast<intptr_t>(m));
}

DirectoryLock::~DirectoryLock() {
  if (h_ == -1) return;
  HANDLE m = reinterpret_cast<HANDLE>(h_);
  ReleaseMutex(m);
  CloseHandle(m);
}

SharedFile SharedFile::open_existing(const std::string& path) {
  // Not inheritable (no security attributes): a child must not keep the
  // file, and with it the lock, after this process has closed it.
  HANDLE h = CreateFileW(win32::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw last_os_error();
  return SharedFile(reinterpret_cast<intptr_t>(h));
}

SharedFile& SharedFile::operator=(SharedFile&& o) noexcept {
  if (this != &o) {
    close();
    h_ = std::exchange(o.h_, -1);
  }
  return *this;
}

void SharedFile::lock_exclusive() {
  OVERLAPPED at{};  // offset 0
  if (!LockFileEx(reinterpret_cast<HANDLE>(h_), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD,
                  &at)) {
    throw last_os_error();
  }
}

std::string SharedFile::read_all() { return read_handle(reinterpret_cast<HANDLE>(h_)); }

FileId SharedFile::id() const { return handle_id(reinterpret_cast<HANDLE>(h_)); }

void SharedFile::rewind() {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(h_), zero, nullptr, FILE_BEGIN)) {
    throw last_os_error();
  }
}

void SharedFile::write_all(std::string_view data) {
  write_handle(reinterpret_cast<HANDLE>(h_), data);
}

void SharedFile::truncate_here() {
  if (!SetEndOfFile(reinterpret_cast<HANDLE>(h_))) throw last_os_error();
}

void SharedFile::sync() {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(h_))) throw last_os_error();
}

void SharedFile::close() {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(h_, -1)));
}

bool is_plain_directory(const std::string& path) {
  // Links and junctions are reparse points; the attributes are the entry's
  // own, never its target's.
  const DWORD a = GetFileAttributesW(win32::widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace zundar::platform
