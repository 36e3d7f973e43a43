// File identity on POSIX: the device and inode.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.hpp"
#include "fs.hpp"
#include "system.hpp"

namespace zundar::platform {

namespace {

// The link's own target, taken from the link's folder when it is relative;
// nothing when `path` is no link.
std::optional<std::string> link_target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  if (!buf.empty() && buf.front() != '/') {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) buf = path.substr(0, slash + 1) + buf;
  }
  return buf;
}

}  // namespace

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw last_os_error();
  }
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<FilePlace> file_place(const std::string& path) {
  // The chain of links as far as it goes: a link to a name not made yet
  // makes that name. The system gives up after 40 links, and so does this.
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    auto next = link_target(at);
    if (!next) break;
    at = std::move(*next);
  }
  // "a/" and "a/." name a folder itself, never a file made in one.
  while (at.size() > 1 && at.back() == '/') at.pop_back();
  const size_t slash = at.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : at.substr(0, slash));
  std::string name = slash == std::string::npos ? at : at.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto folder = file_id(dir);
  if (!folder) return std::nullopt;
  return FilePlace{*folder, std::move(name)};
}

bool same_file_name(const std::string& a, const std::string& b) { return a == b; }

std::string without_stream(const std::string& path) { return path; }

}  // namespace zundar::platform
