#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <random>

#include "../error.hpp"
#include "fs.hpp"
#include "system.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace zundar::platform {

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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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

bool is_plain_directory(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace zundar::platform
