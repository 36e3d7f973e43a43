/*
 * Directories are held as open descriptors, not paths: open() starts from a path, child() resolves
 * a name against the held descriptor, and entries() lists what that descriptor contains. Only
 * open() follows a final symbolic link; child() refuses one, and entries() does not mark one as a
 * directory. Failures to open or list are thrown with the system's error code.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.hpp"
#include "files.hpp"
#include "platform/system.hpp"

namespace kolvar::platform {

using zundar::platform::last_os_error;
using zundar::platform::os_error;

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
  // The duplicate shares its read offset with h_, so without the rewind below a second listing
  // would start where the first one ended.
  if (fd < 0) throw last_os_error();
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first, as close may overwrite errno.
    const int code = errno;
    ::close(fd);
    throw os_error(code);
  }
  ::rewinddir(d);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null at the end and on failure alike; only errno, cleared here, tells them
    // apart.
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
