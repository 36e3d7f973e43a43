// The file layer's code that does not depend on the system: the lock, and
// a whole replacement made of a replacement's steps.
#include "fs.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "fs_internal.hpp"

namespace zundar::platform {

namespace fs_internal {

Error temp_taken_over(const std::string& temp, const std::string& target) {
  return Error(
      fmt::format("{} is no longer the new file of this write: another writer that "
                  "took the lock of {} meanwhile (its lock file removed or replaced) "
                  "has it, and this write is dropped",
                  temp, target));
}

Error changed_meanwhile(const std::string& target) {
  return Error(
      fmt::format("{} was changed since it was read (rewritten in place by a program "
                  "that takes no lock), and is left as it is",
                  target));
}

}  // namespace fs_internal

FileLock FileLock::open(const std::string& path) {
  std::string target = replacement_target(path);
  std::string lock_path = target + ".lock";
  // Made once and kept; a link there is followed by the open.
  touch_no_follow(lock_path);
  SharedFile f = SharedFile::open_existing(lock_path);
  return FileLock(std::move(f), std::move(target), std::move(lock_path));
}

void FileLock::lock() {
  for (;;) {
    file_.lock_exclusive();
    // A waiter granted the lock on a file that has since been replaced (the
    // folder restored from a copy while another held it) shares it with
    // whoever locks the file there now: the one there is taken instead.
    if (file_id(lock_path_) == file_.id()) return;
    touch_no_follow(lock_path_);
    file_ = SharedFile::open_existing(lock_path_);
  }
}

std::string FileLock::temp_path() const {
  return fs_internal::beside(target_, fs_internal::held_temp_name(target_));
}

// Both systems' replacements go the same steps.
void replace_file(const std::string& path, std::string_view data) {
  FileReplacement r = FileReplacement::begin(replacement_target(path));
  r.write_all(data);
  r.flush();
  r.commit();
}

void replace_file(FileRead read, std::string_view data) {
  FileReplacement r = FileReplacement::begin(std::move(read));
  r.write_all(data);
  r.flush();
  r.commit();
}

FileReplacement FileReplacement::begin(FileRead read) {
  FileReplacement r = begin(read.target());
  r.existed_ = true;
  r.read_.emplace(std::move(read));
  return r;
}

FileRead& FileRead::operator=(FileRead&& o) noexcept {
  if (this != &o) {
    close();
    target_ = std::move(o.target_);
    content_ = std::move(o.content_);
    id_ = o.id_;
    h_ = std::exchange(o.h_, -1);
  }
  return *this;
}

}  // namespace zundar::platform
