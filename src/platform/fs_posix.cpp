#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <utility>

#include "base/error.hpp"
#include "fs.hpp"
#include "fs_internal.hpp"
#include "system.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace zundar::platform {

using fs_internal::beside;

void rename_noreplace(const std::string& from, const std::string& to) {
#ifdef SYS_renameat2
  if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  // File systems without the flag answer EINVAL; the kernel may lack the
  // call. Both leave the link-then-unlink way, which is just as safe.
  if (errno != EINVAL && errno != ENOSYS) throw last_os_error();
#endif
  if (link(from.c_str(), to.c_str()) != 0) throw last_os_error();
  if (unlink(from.c_str()) != 0) {
    const int code = errno;
    unlink(to.c_str());
    throw os_error(code);
  }
}

void rename_replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw last_os_error();
}

std::string create_temp_file(const std::string& dir, const std::string& prefix,
                             const std::string& suffix) {
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += prefix + std::to_string(rd() % 1000000000u) + suffix;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST || attempt > 100) throw last_os_error();
  }
}

void write_file(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw last_os_error();
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      throw os_error(code);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) throw last_os_error();
}

bool touch_no_follow(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == ELOOP) return false;
    throw last_os_error();
  }
  ::close(fd);
  return true;
}

namespace {

void write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw last_os_error();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The whole content, read from the beginning.
std::string read_fd(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) throw last_os_error();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw last_os_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

bool create_new_file(const std::string& path, std::string_view data) {
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // A short name of its own beside the target, as replace_file makes: the
    // target's name with a suffix could pass the longest name the file
    // system takes.
    const size_t slash = path.rfind('/');
    tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
          ".zundar-new-" + std::to_string(rd() % 1000000000u) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) throw last_os_error();
  }
  try {
    write_fd(fd, data);
    if (::fsync(fd) != 0) throw last_os_error();
    if (::close(fd) != 0) {
      fd = -1;
      throw last_os_error();
    }
    fd = -1;
    rename_noreplace(tmp, path);
  } catch (const Error& e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    if (e.os_code() == EEXIST) return false;
    throw;
  }
  return true;
}

namespace {

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void sync_folder_of(const std::string& path) {
  // The new name is durable once the folder is: flushed as well, where the
  // file system allows a folder to be.
  const int fd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const int rc = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (rc != 0 && code != EINVAL && code != EROFS) throw os_error(code);
}

std::string name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string real_path(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) throw last_os_error();
  std::string out = real;
  ::free(real);
  return out;
}

// The link's own target, as written, taken from the link's folder when it
// is relative.
std::string link_text(const std::string& link) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) throw last_os_error();
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  if (!buf.empty() && buf.front() != '/') buf = beside(link, buf);
  return buf;
}

// Whether a file is at `path` to be replaced; a folder there is none, and
// would only be moved aside by the exchange that replaces a file.
bool exists_as_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw last_os_error();
  }
  if (S_ISDIR(st.st_mode)) throw os_error(EISDIR);
  return true;
}

FileId id_of(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

FileId handle_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw last_os_error();
  return id_of(st);
}

Error replaced_meanwhile(const std::string& target) {
  return Error(
      fmt::format("{} was replaced by another file since it was read (moved away and "
                  "back, or saved by a program that takes no lock), and is left as it is",
                  target));
}

// Gives the new file at `fd` the POSIX access list of the file at `from`,
// where it has one: the named users and groups it lets in would otherwise
// lose their rights. Where it has none, neither has the new file: a folder's
// default list, which the new file took when it was made, would let in
// users the old file kept out. A file system without access lists has none
// to keep. `mode` is the old file's, set again after a list is removed.
void copy_access_list(const std::string& from, int fd, mode_t mode) {
  static constexpr const char* kName = "system.posix_acl_access";
  std::string acl;
  for (;;) {
    const ssize_t n = ::getxattr(from.c_str(), kName, nullptr, 0);
    if (n < 0) {
      if (errno == ENOTSUP || errno == EOPNOTSUPP) return;
      if (errno != ENODATA) throw last_os_error();
      if (::fremovexattr(fd, kName) != 0) {
        if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return;
        throw last_os_error();
      }
      if (::fchmod(fd, mode) != 0) throw last_os_error();
      return;
    }
    acl.resize(static_cast<size_t>(n));
    const ssize_t got = ::getxattr(from.c_str(), kName, acl.data(), acl.size());
    if (got >= 0) {
      acl.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) throw last_os_error();  // grown meanwhile: asked again
  }
  if (::fsetxattr(fd, kName, acl.data(), acl.size(), 0) != 0) throw last_os_error();
}

int open_new(const std::string& path, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::string replacement_target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw last_os_error();
    // Nothing there: the file is made in the folder the path names, whose
    // links are followed (a folder missing fails here).
    return real_path(dir_of(path)) + "/" + name_of(path);
  }
  if (!S_ISLNK(st.st_mode)) return real_path(path);
  // Unlike a missing file, a link whose target is missing is no file to
  // create: its target may be on a share that is away for a moment.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real != nullptr) {
    std::string out = real;
    ::free(real);
    return out;
  }
  const int code = errno;
  // The last link of the chain that leads nowhere, for the message.
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat lt {};
    if (::lstat(target.c_str(), &lt) != 0 || !S_ISLNK(lt.st_mode)) break;
    try {
      target = link_text(target);
    } catch (const Error&) {
      break;
    }
  }
  throw Error::os(fmt::format("{} is a link to {}, which cannot be reached: {}", path, target,
                              error_text(code)),
                  code);
}

std::string fs_internal::beside(const std::string& path, const std::string& name) {
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
}

// A hash of the target's name.
std::string fs_internal::held_temp_name(const std::string& target) {
  return ".zundar-replace-" + hash_hex(std::string_view(name_of(target))) + ".tmp";
}

FileReplacement FileReplacement::begin(const std::string& target) {
  const bool existed = exists_as_file(target);
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    std::string tmp =
        beside(target, ".zundar-replace-" + std::to_string(rd() % 1000000000u) + ".tmp");
    // Owner-only until it takes the target's mode; a new file gets what any
    // new file gets there.
    const int fd = open_new(tmp, existed ? 0600 : 0666);
    if (fd >= 0) return FileReplacement(target, std::move(tmp), fd, existed);
    if (errno != EEXIST || attempt > 100) throw last_os_error();
  }
}

FileReplacement FileReplacement::begin(const FileLock& held, FileRead read) {
  if (!exists_as_file(held.target())) {
    throw Error::os(fmt::format("{} is gone: {}", held.target(), error_text(ENOENT)), ENOENT);
  }
  std::string tmp = held.temp_path();
  // One left by a holder that was killed; a link there is removed itself.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw last_os_error();
  const int fd = open_new(tmp, 0600);
  if (fd < 0) throw last_os_error();
  FileReplacement r(held.target(), std::move(tmp), fd, true);
  r.read_.emplace(std::move(read));
  r.pin_temp();
  return r;
}

FileReplacement FileReplacement::create(const FileLock& held) {
  std::string tmp = held.temp_path();
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw last_os_error();
  const int fd = open_new(tmp, 0666);
  if (fd < 0) throw last_os_error();
  FileReplacement r(held.target(), std::move(tmp), fd, false);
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
  if (!committed_ && temp_is_own()) ::unlink(temp_.c_str());
  if (pin_ != -1) ::close(static_cast<int>(pin_));
}

void FileReplacement::pin_temp() {
  const int fd = static_cast<int>(h_);
  temp_id_ = handle_id(fd);
  const int pin = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (pin < 0) throw last_os_error();
  pin_ = pin;
}

bool FileReplacement::read_unchanged(const std::string& where) const {
  int fd = static_cast<int>(read_->h_);
  int opened = -1;
  if (fd == -1) {
    // Let go (FileRead::close): the file that has the name `where` now, if
    // it is still the one read.
    do {
      opened = ::open(where.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) throw last_os_error();
    fd = opened;
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{opened};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw last_os_error();
  if (opened >= 0 && !(id_of(st) == read_->id())) return false;
  // The size tells most changes without a read; the content the rest, also
  // a rewrite of the same length within one tick of the file system's clock.
  if (static_cast<uint64_t>(st.st_size) != read_->content().size()) return false;
  return read_fd(fd) == read_->content();
}

bool FileReplacement::temp_is_own() const noexcept {
  if (!temp_id_) return true;
  struct stat st {};
  return ::lstat(temp_.c_str(), &st) == 0 && id_of(st) == *temp_id_;
}

void FileReplacement::close_quietly() noexcept {
  if (h_ != -1) ::close(static_cast<int>(std::exchange(h_, -1)));
}

void FileReplacement::write_all(std::string_view data) { write_fd(static_cast<int>(h_), data); }

void FileReplacement::flush() {
  const int fd = static_cast<int>(h_);
  struct stat st {};
  if (existed_ && ::stat(target_.c_str(), &st) == 0) {
    // The owner and group first, since a change of owner clears set-id bits;
    // after the writes, which clear them too. Only a privileged process may
    // give a file away: otherwise the file is this user's, as any editor
    // leaves it.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      if (::fchown(fd, st.st_uid, st.st_gid) != 0 &&
          ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
      }
    }
    if (::fchmod(fd, st.st_mode & 07777) != 0) throw last_os_error();
    // After the mode, whose group bits the list's mask entry sets as the old
    // file has them.
    copy_access_list(target_, fd, st.st_mode & 07777);
  }
  if (::fsync(fd) != 0) throw last_os_error();
}

void FileReplacement::close() {
  if (h_ == -1) return;
  if (::close(static_cast<int>(std::exchange(h_, -1))) != 0) throw last_os_error();
}

void FileReplacement::commit() {
  close();
  if (!temp_is_own()) {
    committed_ = true;  // what has the temporary name now is another writer's
    throw fs_internal::temp_taken_over(temp_, target_);
  }
  if (existed_) {
    // A target that was there must still be: gone (renamed away, a link's
    // target that leads nowhere for a moment), a move would make a new file
    // in its place, and the old one, put back, would replace it unseen. An
    // exchange fails when nothing is there; the old file then has the
    // temporary name, and goes, once it is known to be the file read.
    // Another file there, or the file changed, is told before anything
    // moves: the exchange's own check below then only meets a change made
    // in the instant between, and a kill in the middle of putting the file
    // back, or a reader that finds the new content there for that instant,
    // becomes as unlikely.
    struct stat there {};
    if (read_ && ::lstat(target_.c_str(), &there) == 0 && !(id_of(there) == read_->id())) {
      throw replaced_meanwhile(target_);
    }
    if (read_ && !read_unchanged(target_)) throw fs_internal::changed_meanwhile(target_);
#ifdef SYS_renameat2
    // The new file's own identity, to tell it from another one below.
    struct stat own {};
    if (read_ && ::lstat(temp_.c_str(), &own) != 0) throw last_os_error();
    if (syscall(SYS_renameat2, AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(),
                RENAME_EXCHANGE) == 0) {
      // What the exchange took out must be the file read, as it was read:
      // one rewritten in place up to the exchange shows it now. (A program
      // that opened it before and writes only after this check writes into
      // the file that is going, as into any file replaced.)
      struct stat out {};
      const bool other =
          read_ && (::lstat(temp_.c_str(), &out) != 0 || !(id_of(out) == read_->id()));
      // A file that cannot be read again is not known to be unchanged: it
      // goes back as a changed one would, rather than being left under the
      // temporary name for the error path to remove.
      bool changed = false;
      if (read_ && !other) {
        try {
          changed = !read_unchanged(temp_);
        } catch (const std::exception&) {
          changed = true;
        }
      }
      if (other || changed) {
        const char* what = other ? "replaced by another file" : "changed";
        // It goes back, untouched, and the new content goes nowhere.
        if (syscall(SYS_renameat2, AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(),
                    RENAME_EXCHANGE) != 0) {
          const int code = errno;
          committed_ = true;  // what has the temporary name is not ours to remove
          throw Error::os(fmt::format("{} was {} since it was read, and that file could not "
                                      "be put back from {}: {}",
                                      target_, what, temp_, error_text(code)),
                          code);
        }
        // What the exchange gave back is the new file, unless yet another
        // one took the name in the instant between: that one is kept.
        struct stat back {};
        if (::lstat(temp_.c_str(), &back) == 0 && !(id_of(back) == id_of(own))) {
          committed_ = true;
          throw Error(
              fmt::format("{} was {} since it was read, and is left as it is; "
                          "the file that had the name a moment before is kept as {}",
                          target_, other ? "replaced twice" : "changed and then replaced", temp_));
        }
        if (other) throw replaced_meanwhile(target_);
        throw fs_internal::changed_meanwhile(target_);
      }
      committed_ = true;
      ::unlink(temp_.c_str());
      sync_folder_of(target_);
      return;
    }
    // File systems without the flag answer EINVAL; the kernel may lack the
    // call. Both leave a check just before the move.
    if (errno != EINVAL && errno != ENOSYS) throw last_os_error();
#endif
    struct stat st {};
    if (::stat(target_.c_str(), &st) != 0) throw last_os_error();
    if (read_) {
      if (::lstat(target_.c_str(), &st) != 0) throw last_os_error();
      if (!(id_of(st) == read_->id())) throw replaced_meanwhile(target_);
      if (!read_unchanged(target_)) throw fs_internal::changed_meanwhile(target_);
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) throw last_os_error();
  } else {
    // Nor does a new file replace one that appeared in the meantime.
    rename_noreplace(temp_, target_);
  }
  committed_ = true;
  sync_folder_of(target_);
}

std::string resolve_links(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  ::free(real);
  return out;
}

std::string full_path(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) throw last_os_error();
  std::string out = buf;
  if (out.back() != '/') out += '/';
  return out + path;
}

FileRead FileRead::read(const std::string& path) {
  std::string target = replacement_target(path);
  int fd;
  do {
    fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw last_os_error();
  try {
    const FileId id = handle_id(fd);
    return FileRead(std::move(target), read_fd(fd), id, fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

void FileRead::close() {
  if (h_ != -1) ::close(static_cast<int>(std::exchange(h_, -1)));
}

DirectoryLock DirectoryLock::take(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw last_os_error();
  // flock, as a directory cannot be opened for writing, which a write lock
  // of fcntl would need. It belongs to the open file: another open of the
  // directory, here or elsewhere, waits.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int code = errno;
    ::close(fd);
    throw os_error(code);
  }
  return DirectoryLock(fd);
}

DirectoryLock::~DirectoryLock() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
}

SharedFile SharedFile::open_existing(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw last_os_error();
  return SharedFile(fd);
}

SharedFile& SharedFile::operator=(SharedFile&& o) noexcept {
  if (this != &o) {
    close();
    h_ = std::exchange(o.h_, -1);
  }
  return *this;
}

void SharedFile::lock_exclusive() {
  // A lock of the open file description, as Windows locks per handle: two
  // handles exclude each other even within one process, and closing another
  // descriptor of the same file does not drop it.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however far the file grows
#ifdef F_OFD_SETLKW
  const int cmd = F_OFD_SETLKW;
#else
  const int cmd = F_SETLKW;
#endif
  while (::fcntl(static_cast<int>(h_), cmd, &fl) != 0) {
    if (errno != EINTR) throw last_os_error();
  }
}

std::string SharedFile::read_all() { return read_fd(static_cast<int>(h_)); }

FileId SharedFile::id() const { return handle_id(static_cast<int>(h_)); }

void SharedFile::rewind() {
  if (::lseek(static_cast<int>(h_), 0, SEEK_SET) < 0) throw last_os_error();
}

void SharedFile::write_all(std::string_view data) { write_fd(static_cast<int>(h_), data); }

void SharedFile::truncate_here() {
  const off_t at = ::lseek(static_cast<int>(h_), 0, SEEK_CUR);
  if (at < 0) throw last_os_error();
  while (::ftruncate(static_cast<int>(h_), at) != 0) {
    if (errno != EINTR) throw last_os_error();
  }
}

void SharedFile::sync() {
  if (::fsync(static_cast<int>(h_)) != 0) throw last_os_error();
}

void SharedFile::close() {
  if (h_ != -1) ::close(static_cast<int>(std::exchange(h_, -1)));
}

bool is_plain_directory(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace zundar::platform
