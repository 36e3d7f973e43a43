// The filesystem agent: one partition of a replicated disk made visible at a
// mount point with PowerShell's storage cmdlets; mountvol.exe tells whether
// something is mounted there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../env_config.hpp"
#include "../resource_agent.hpp"

namespace kolvar {

struct FilesystemConfig {
  std::string device;
  std::string directory;
  std::optional<bool> hyper_v;
  template <class F>
  void fields(F& f) {
    f.required("device", device);
    f.required("directory", directory);
    f.optional_bool("hyper_v", hyper_v);
  }
};

struct VelkDevice {
  std::uint32_t minor = 0;
  std::uint32_t partition = 1;
  bool operator==(const VelkDevice&) const = default;
};

// "/dev/velk<minor>" or "/dev/velk<minor>p<partition>"; OcfErrArgs otherwise.
VelkDevice parse_device(std::string_view device);

// The directory with one backslash at its end.
std::string mount_point_of(std::string_view directory);

class Filesystem : public ResourceAgent {
 public:
  // Fails (OcfErrArgs) on a malformed device, whatever the action.
  static Filesystem make(FilesystemConfig config);

  OcfStatus start() const override;
  OcfStatus stop() const override;
  OcfStatus monitor() const override;
  OcfStatus meta_data() const override;
  OcfStatus describe() const override;

  // The script text that finds the disk into $mydisk: 30 tries a second
  // apart when `force` (a missing disk then ends the script with 1), one try
  // otherwise (a missing disk ends it with 0).
  std::string lookup_disk(bool force) const;
  std::string start_script() const;
  std::string stop_script() const;
  // The lookup for `force` followed by `cmd`, run by powershell.exe.
  OcfStatus do_powershell_for_disk(const std::string& cmd, bool force) const;
  // mountvol.exe <mount point> /L: success means mounted.
  OcfStatus do_mountvol() const;

  const VelkDevice& device() const { return device_; }
  const std::string& mount_point() const { return mount_point_; }

  static const std::string_view kMetaData;

 private:
  Filesystem(FilesystemConfig config, VelkDevice device)
      : config_(std::move(config)),
        device_(device),
        mount_point_(mount_point_of(config_.directory)),
        dont_touch_read_write_(config_.hyper_v.value_or(false)) {}

  FilesystemConfig config_;
  VelkDevice device_;
  std::string mount_point_;
  bool dont_touch_read_write_;
};

}  // namespace kolvar
