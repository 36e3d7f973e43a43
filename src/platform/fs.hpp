// File moves, temporary files and files replaced in one step, with the
// guarantees the control program's snippet commands and the agent program's
// shared state files need: a rename that never replaces a file that appeared
// in the meantime, and one atomic move that does replace.
#pragma once

#include <cstdint>
#include <optional>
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

// Which file a name leads to: the device and inode number on POSIX, the
// volume serial number and file ID on Windows. Two names with one FileId are
// one file (hard links included); a file keeps its FileId when it is renamed
// or rewritten in place, and a copy, or a new file moved into its name, has
// another. A FileId only tells files apart while the file it was taken from
// still exists: a removed file's number may be given to a new one (see
// FileRead, which keeps it).
struct FileId {
  uint64_t volume = 0;
  uint64_t file = 0;
  bool operator==(const FileId&) const = default;
};

// The FileId of the file or folder at `path`, links followed; nothing when
// nothing is there (a link that leads nowhere included), and for a pipe's
// name on Windows, which is not opened (its server would see a client).
// Other failures (a folder on the way that may not be searched) throw the
// system's error.
std::optional<FileId> file_id(const std::string& path);

// A file read whole, and which file that was: its content and its FileId
// belong to one file, whatever becomes of its name meanwhile. A replacement
// given it replaces that file and no other, and only while it still holds
// what was read (FileReplacement::begin). On POSIX the file stays open until
// then, so that its FileId cannot pass to another file (an inode number freed
// and given again), and its content is read again through it. Windows would
// refuse other programs the replacement of a file held open, and is let go at
// once: its file IDs carry a sequence number and are not given again soon.
class FileRead {
 public:
  // Reads the file that a replacement of `path` writes (replacement_target:
  // links followed). Others may still read, write, rename and remove it.
  // Fails with the system's error (kind NotFound when nothing is there).
  static FileRead read(const std::string& path);

  FileRead(FileRead&& o) noexcept
      : target_(std::move(o.target_)),
        content_(std::move(o.content_)),
        id_(o.id_),
        h_(std::exchange(o.h_, -1)) {}
  FileRead& operator=(FileRead&& o) noexcept;
  FileRead(const FileRead&) = delete;
  FileRead& operator=(const FileRead&) = delete;
  ~FileRead() { close(); }

  // The whole content, as read.
  const std::string& content() const { return content_; }
  // The file's path, links followed, as it was read.
  const std::string& target() const { return target_; }
  const FileId& id() const { return id_; }
  // Lets the file go; its FileId is then only good while the file exists.
  void close();

 private:
  friend class FileReplacement;
  FileRead(std::string target, std::string content, FileId id, intptr_t h)
      : target_(std::move(target)), content_(std::move(content)), id_(id), h_(h) {}
  std::string target_;
  std::string content_;
  FileId id_;
  intptr_t h_ = -1;
};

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
  // The open file's FileId.
  FileId id() const;
  void close();

 private:
  explicit SharedFile(intptr_t h) : h_(h) {}
  intptr_t h_ = -1;
};

// ---- Files replaced in one step ----
//
// A replacement writes the new content into a temporary file beside the file
// it replaces, puts it on the disk and then moves it over the file in one
// step: a reader finds the old content or all of the new, never a part, also
// after a crash of the system, a full disk or a kill on the way. The new file
// keeps the old one's permissions: its mode, its POSIX access list (and, where
// the system lets this process, its owner and group) on POSIX, its access
// list on Windows. A link
// stays a link: the file it leads to is the one replaced, and the temporary
// file (and a lock, see FileLock) is placed beside that file.

// The file that a replacement of `path` writes: `path` with every link on the
// way followed (a link to a link, a link in a directory part), or, when
// nothing is at `path`, `path` itself in its folder's resolved form. A link
// whose target cannot be reached (it leads nowhere, or to a share that is
// away for a moment) fails with the system's error and a message naming the
// link and its target: writing there would put a new file in the link's
// place, or in the target's, and the file that other nodes read through
// their links would never see the change.
std::string replacement_target(const std::string& path);

// An exclusive lock that every process writing one file takes: on the lock
// file "<target>.lock" beside the file that is written, made when missing and
// never replaced (a process waiting on a replaced file would be granted a lock
// on a file no longer there). Two links that lead to one file lock one lock
// file. Waits as long as another holder keeps it; released when destroyed,
// and when the process ends.
class FileLock {
 public:
  // Resolves `path` (replacement_target) and opens the lock file beside the
  // file it leads to, made when missing; `lock` then takes the lock. Fails
  // with the system's error.
  static FileLock open(const std::string& path);
  // Waits for the lock as long as another holder keeps it. A lock file
  // that is no longer the one at its path once the lock is granted (the
  // folder restored from a copy, the lock file removed) would keep no one
  // out: the one there now is opened and locked instead.
  void lock();
  // Both in one.
  static FileLock take(const std::string& path) {
    FileLock l = open(path);
    l.lock();
    return l;
  }

  // The resolved file that the holder writes.
  const std::string& target() const { return target_; }
  // The lock file.
  const std::string& lock_path() const { return lock_path_; }
  // The FileId of the lock file opened (and locked, once `lock` is done).
  FileId id() const { return file_.id(); }
  // Where the holder writes a new content before it replaces the target: one
  // short name per target, so that a file left by a holder that was killed
  // is taken over by the next one.
  std::string temp_path() const;

 private:
  FileLock(SharedFile file, std::string target, std::string lock_path)
      : file_(std::move(file)), target_(std::move(target)), lock_path_(std::move(lock_path)) {}
  SharedFile file_;
  std::string target_;
  std::string lock_path_;
};

// A replacement of one file under way, step by step. Every failure throws the
// system's error; a replacement that is dropped before `commit` removes its
// temporary file and leaves the target as it was.
class FileReplacement {
 public:
  // Starts replacing `target` (no link: see replacement_target), which need
  // not exist yet. The temporary file beside it has a short name of its own
  // (the target's name with a suffix could pass the longest name the file
  // system takes), and only its owner may read it until it is in place: the
  // data may be a secret that the target keeps from others.
  static FileReplacement begin(const std::string& target);
  // Starts replacing the file `read` (FileRead::target), and only that
  // file as it was read: commit fails when another file has taken its name
  // since it was read (the file moved aside and another made or put there,
  // another program's new file moved over it, a copy restored), or when the
  // file no longer holds what was read (rewritten, appended to or cut short
  // in place by a program that takes no lock), and leaves the file there as
  // it is. `read` is kept until the commit is done.
  static FileReplacement begin(FileRead read);
  // The same under the target's lock: the temporary file is the lock's
  // (FileLock::temp_path), and one left there is replaced. `read` is the
  // file read under the lock, which must still be there: one that is gone
  // fails with the system's error (kind NotFound), and nothing is made in
  // its place.
  static FileReplacement begin(const FileLock& held, FileRead read);
  // Makes the target, missing until now, under its lock: with the lock's
  // temporary file (one left there is replaced), moved into place only where
  // nothing is (commit fails with an "already exists" error otherwise). It
  // gets what any new file gets there.
  static FileReplacement create(const FileLock& held);

  FileReplacement(FileReplacement&& o) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  const std::string& temp_path() const { return temp_; }
  // Every byte, continuing after short writes.
  void write_all(std::string_view data);
  // Gives the new file the target's permissions (POSIX: mode, access list,
  // owner and group) and puts its content on the disk.
  void flush();
  // Closes the new file; a failure to close is an error.
  void close();
  // Moves the new file over the target in one step (with the target's access
  // list on Windows), written through to the disk before it returns. A
  // target that was there when the replacement began and is gone now fails
  // (kind NotFound), and a new one does not replace a file that appeared in
  // the meantime (an "already exists" error): neither makes or replaces a
  // file that this replacement never saw. Begun with the file read, it
  // replaces that file alone, and only while it holds what was read: where
  // the system exchanges two names in one step, what the exchange took out
  // is checked to be that file with that content, and put back when it is
  // not, so that no change made before the exchange is lost; elsewhere (and
  // on Windows) the file is compared just before the move, which leaves an
  // instant between. Either way another file there, or the file changed,
  // fails, naming the target, and is left as it is. Under a lock, a
  // temporary file that is no
  // longer this replacement's (a second holder, its lock file moved or
  // removed meanwhile, has made its own under the name) fails too, naming
  // it, and is neither moved nor removed.
  void commit();

 private:
  FileReplacement(std::string target, std::string temp, intptr_t h, bool target_existed)
      : target_(std::move(target)), temp_(std::move(temp)), h_(h), existed_(target_existed) {}
  void close_quietly() noexcept;
  // Whether the temporary name still leads to the file this replacement
  // made (always, when it kept no FileId of it).
  bool temp_is_own() const noexcept;
  // Takes the temporary file's FileId and keeps the file open (pin_).
  void pin_temp();
  // POSIX: whether the file read still holds what was read, read again
  // through the handle that FileRead keeps (the file at `where`, when it is
  // still the one read, where the read was let go).
  bool read_unchanged(const std::string& where) const;
  std::string target_;
  std::string temp_;
  intptr_t h_ = -1;
  bool existed_ = false;
  bool committed_ = false;
  // The file read, when the replacement was begun with one.
  std::optional<FileRead> read_;
  // The temporary file's own FileId, under a lock: its name is the lock's,
  // and a second holder (the lock file removed or replaced while this one
  // held it) takes it over. Neither moves nor removes the other's file.
  std::optional<FileId> temp_id_;
  // Keeps the temporary file from going before the commit, so that its
  // FileId is not given to another file meanwhile.
  intptr_t pin_ = -1;
};

// Gives the file at `path` `data` as its whole content in one replacement
// (above): through links to the file they lead to, creating it when missing.
// On failure the temporary file is removed, the file is as it was, and the
// system's error is thrown.
void replace_file(const std::string& path, std::string_view data);
// The same for the file `read` (FileRead::target), and only that file as it
// was read: one that has taken its name since, or the file changed in place,
// fails (FileReplacement::commit) and is left as it is.
void replace_file(FileRead read, std::string_view data);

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

// ---- File identity ----
//
// Whether two names lead to one file, told by the system and not by the
// names' spelling: a link, a hard link, a relative name, and on Windows a name
// in other case or with dots at its end all lead to the same file.

// Where opening `path` with creation finds or makes its file: the folder
// (its identity) and the name in it, every link followed, also one that
// leads to a name not made yet; on Windows the name as the system reads it
// ("b.toml." makes b.toml). Nothing when that folder is not there.
struct FilePlace {
  FileId folder;
  std::string name;
};
std::optional<FilePlace> file_place(const std::string& path);

// `path` without the stream that its last name may name: on Windows
// "f::$DATA" and "f:s" are streams of the file f, and opening one opens or
// makes f; elsewhere `path` as it is.
std::string without_stream(const std::string& path);

// Whether two names of one folder name one entry, compared as the file
// system compares them: byte for byte on POSIX, without regard to case on
// Windows.
bool same_file_name(const std::string& a, const std::string& b);

}  // namespace zundar::platform
