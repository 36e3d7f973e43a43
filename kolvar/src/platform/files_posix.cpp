#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.hpp"
#include "files.hpp"
#include "platform/system.hpp"

namespace kolvar::platform {

using zundar::platform::last_os_error;
using zundar::platform::os_error;

NewFile NewFile::create(const std::string& path) {
  // A link or a file left over there is removed first: O_EXCL then makes a
  // file of our own, never one that a link points at.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw last_os_error();
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw last_os_error();
  return NewFile(fd);
}

void NewFile::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(h_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw last_os_error();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void NewFile::flush() {
  if (::fsync(static_cast<int>(h_)) != 0) throw last_os_error();
}

void NewFile::close() {
  if (h_ == -1) return;
  if (::close(static_cast<int>(std::exchange(h_, -1))) != 0) throw last_os_error();
}

void NewFile::close_quietly() noexcept {
  if (h_ != -1) ::close(static_cast<int>(std::exchange(h_, -1)));
}

void replace_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw last_os_error();
  // The new name is durable once the directory is: flushed as well, where
  // the file system allows a directory to be.
  std::string dir = to;
  const int fd = ::open(::dirname(dir.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const int rc = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (rc != 0 && code != EINVAL && code != EROFS) throw os_error(code);
}

std::string link_target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* full = ::realpath(path.c_str(), nullptr);
  if (full == nullptr) return path;
  std::string out = full;
  ::free(full);
  return out;
}

bool remove_file_quietly(const std::string& path) noexcept { return ::unlink(path.c_str()) == 0; }

namespace {

int open_dir_at(int at, const char* name, bool follow) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw last_os_error();
  return fd;
}

}  // namespace

Directory Directory::open(const std::string& path) {
  return Directory(open_dir_at(AT_FDCWD, path.c_str(), true), {});
}

Directory Directory::child(const std::string& name) const {
  return Directory(open_dir_at(static_cast<int>(h_), name.c_str(), false), {});
}

std::vector<DirEntry> Directory::entries() const {
  // A descriptor of its own for the stream, which closes it.
  const int fd = ::dup(static_cast<int>(h_));
  if (fd < 0) throw last_os_error();
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int code = errno;
    ::close(fd);
    throw os_error(code);
  }
  ::rewinddir(d);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int code = errno;
      ::closedir(d);
      if (code != 0) throw os_error(code);
      return out;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(static_cast<int>(h_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int code = errno;
        ::closedir(d);
        throw os_error(code);
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{name, is_dir});
  }
}

Directory::~Directory() {
  if (h_ != -1) ::close(static_cast<int>(h_));
}

}  // namespace kolvar::platform
