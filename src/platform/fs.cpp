// The file lock's code that does not depend on the system.
#include "fs.hpp"

#include "fs_internal.hpp"

namespace zundar::platform {

FileLock FileLock::open(const std::string& path) {
  std::string target = replacement_target(path);
  std::string lock_path = target + ".lock";
  // Made once and kept; a link there is followed by the open.
  touch_no_follow(lock_path);
  SharedFile f = SharedFile::open_existing(lock_path);
  return FileLock(std::move(f), std::move(target), std::move(lock_path));
}

std::string FileLock::temp_path() const {
  return fs_internal::beside(target_, fs_internal::held_temp_name(target_));
}

}  // namespace zundar::platform
