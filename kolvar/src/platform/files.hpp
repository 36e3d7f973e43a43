// The agent program's own file facilities, beside the shared platform layer:
// a file written whole and moved over another in one step, and a directory
// walk that reaches folders at any depth and never follows a link.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolvar::platform {

// A new file being written, opened for writing only by this process. Every
// failure throws the system's error (zundar::Error).
class NewFile {
 public:
  // Creates the file at `path`, replacing a file that is there (a link is
  // replaced itself, never followed).
  static NewFile create(const std::string& path);

  NewFile(NewFile&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() { close_quietly(); }

  // Every byte, continuing after short writes.
  void write_all(std::string_view data);
  // The content on the disk, not only in the system's cache.
  void flush();
  // Closes the file; a failure to close is an error (the data may be lost).
  void close();

 private:
  explicit NewFile(intptr_t h) : h_(h) {}
  void close_quietly() noexcept;
  intptr_t h_ = -1;
};

// Moves `from` over `to` in one step: a reader finds either the old file or
// the new one whole, also after a crash of the system. Written through to
// the disk before it returns.
void replace_file(const std::string& from, const std::string& to);

// The file that `path` names once links are followed: the path of the link's
// final target when `path` is a link whose target exists, else `path`
// itself. A replacement aimed at a link would replace the link, and leave
// the file it leads to (on a share, say) as it was.
std::string link_target(const std::string& path);

// Removes a file; false (and no error) when that fails.
bool remove_file_quietly(const std::string& path) noexcept;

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
