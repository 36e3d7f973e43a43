// The agent program's own directory walk, beside the shared platform layer:
// it reaches folders at any depth and never follows a link.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kolvar::platform {

struct DirEntry {
  std::string name;
  // A directory itself, not a link or junction to one.
  bool is_dir = false;
};

// An open directory. On Windows the system is handed long-path names (the
// \\?\ form), so a folder deeper than the usual path limit is reached like
// any other; on POSIX each folder is opened from its parent's handle, so
// no path grows past the system's limit either.
class Directory {
 public:
  // Fails with the system's error. A link given here is followed (a folder
  // where a volume is mounted is one on Windows).
  static Directory open(const std::string& path);
  // The subdirectory `name` of this one, not followed when it is a link.
  Directory child(const std::string& name) const;
  // Every entry but "." and "..", in the order the file system lists them.
  std::vector<DirEntry> entries() const;

  Directory(Directory&& o) noexcept : h_(std::exchange(o.h_, -1)), path_(std::move(o.path_)) {}
  Directory& operator=(Directory&&) = delete;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

 private:
  Directory(intptr_t h, std::wstring path) : h_(h), path_(std::move(path)) {}
  intptr_t h_ = -1;    // POSIX: the directory's descriptor
  std::wstring path_;  // Windows: the long-path name
};

}  // namespace kolvar::platform
