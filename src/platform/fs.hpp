// File moves and temporary files with the guarantees the control program's
// snippet commands need: a rename that never replaces a file that appeared
// in the meantime, and one atomic move that does replace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zundar::platform {

// Gives `from` the name `to`, failing with the system's error (an "already
// exists" error included) when `to` exists, even when it was created an
// instant before.
void rename_noreplace(const std::string& from, const std::string& to);

// Moves `from` over `to` in one step, replacing a file that is there.
void rename_replace(const std::string& from, const std::string& to);

// Creates a new, empty file in `dir` whose name begins with `prefix` and ends
// in `suffix`, and returns its path. Only its owner may read or write it
// (mode 0600; on Windows a protected access list naming the owner alone):
// what is written into it may be a secret. No handle on it stays open. Fails
// with the system's error.
std::string create_temp_file(const std::string& dir, const std::string& prefix,
                             const std::string& suffix);

// Gives `target`, an existing file, `data` as its whole content in one step:
// the data goes into a new file beside it, which then replaces it, so that
// `target` holds either its old content or all of `data`, never a part (a
// full disk or a file-size limit fails the write of the new file, not the
// old one). The file keeps `target`'s permissions: its mode (and, where the
// system lets this process, its owner and group) on POSIX, its security
// descriptor on Windows. On failure the new file is removed, `target` is as
// it was, and the system's error is thrown. `target` must not be a link:
// resolve it first (resolve_links).
void replace_file(const std::string& target, std::string_view data);

// The path of the file that `path` leads to, every link on the way followed
// (a link to a link, a link in a directory part); `path` unchanged when
// nothing is there or the path cannot be resolved.
std::string resolve_links(const std::string& path);

// Writes `data` as the whole content of the file at `path`, creating it when
// missing. Fails with the system's error.
void write_file(const std::string& path, std::string_view data);

// Creates the file at `path` when it is missing and keeps an existing one as
// it is (opened for appending, nothing written). A symbolic link at `path`
// (on Windows any reparse point) is not followed: the answer is then false
// and nothing changes. Other failures throw the system's error.
bool touch_no_follow(const std::string& path);

// Makes `path` a new file holding `data` in one step: the content is written
// under a temporary name beside it and then moved into place without
// replacing, so no process ever finds the file there but not yet filled.
// Returns false, changing nothing, when something already exists at `path`.
// Fails with the system's error.
bool create_new_file(const std::string& path, std::string_view data);

// A file several processes read and rewrite in place, each one under an
// exclusive lock over the whole file. The handle is kept out of children;
// closing it releases the lock.
class SharedFile {
 public:
  // Opens an existing file for reading and writing. Fails with the system's
  // error (kind NotFound when it does not exist).
  static SharedFile open_existing(const std::string& path);

  SharedFile(SharedFile&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
  SharedFile& operator=(SharedFile&& o) noexcept;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  ~SharedFile() { close(); }

  // Takes the exclusive lock, waiting as long as it takes. Another handle's
  // lock is a wait, in this process or another.
  void lock_exclusive();
  // The whole content, read from the beginning.
  std::string read_all();
  // Moves the file position to the beginning.
  void rewind();
  // Writes every byte at the file position, continuing after short writes.
  void write_all(std::string_view data);
  // Ends the file at the file position.
  void truncate_here();
  // Flushes the file's content to the disk.
  void sync();
  void close();

 private:
  explicit SharedFile(intptr_t h) : h_(h) {}
  intptr_t h_ = -1;
};

// The absolute path of the file that the system opens or makes under `path`:
// on Windows as the system reads a path (dots and blanks at the end of a name
// dropped: "b.toml." makes b.toml), elsewhere with the working directory in
// front. Fails with the system's error.
std::string full_path(const std::string& path);

// An exclusive lock that processes take on a directory (the same directory
// under any spelling of its path), waiting as long as it takes. It makes no
// file: nothing appears in the directory. Released when destroyed, and when
// the process ends. Another lock on the directory, in this process or
// another, waits for it.
class DirectoryLock {
 public:
  // Fails with the system's error (the directory missing, for one).
  static DirectoryLock take(const std::string& dir);

  DirectoryLock(DirectoryLock&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  explicit DirectoryLock(intptr_t h) : h_(h) {}
  intptr_t h_ = -1;
};

// Whether `path` (UTF-8) is a directory itself, not a link or junction to
// one: a walk that descends only into these never follows a link. False
// when it cannot be told.
bool is_plain_directory(const std::string& path);

}  // namespace zundar::platform
