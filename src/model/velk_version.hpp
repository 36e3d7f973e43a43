// Versions of the Velk tools and kernel module, as `velkadm --version`
// reports them, and the minimum versions the daemon needs.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <string_view>

#include "util/debug_fmt.hpp"

namespace zundar::velk {

struct Version {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t patch = 0;
  auto operator<=>(const Version&) const = default;
};
ZUNDAR_DEBUG_RECORD(Version, major, minor, patch)

// The two versions that `velkadm --version` reports; 0.0.0 for a kernel
// module that is not loaded.
struct VELKVersion {
  Version kmod;
  Version utils;
  bool operator==(const VELKVersion&) const = default;
};
ZUNDAR_DEBUG_RECORD(VELKVersion, kmod, utils)

inline constexpr std::string_view utils_version_pattern =
    "^VELKADM_VERSION_CODE=0x([[:xdigit:]]+)$";
inline constexpr std::string_view kmod_version_pattern =
    "^VELK_KERNEL_VERSION_CODE=0x([[:xdigit:]]+)$";

inline constexpr Version min_utils_version{9, 29, 0};
inline constexpr Version min_kmod_version{9, 1, 7};

// Runs `velkadm --version` (every call, as a tool run: a limit, and the
// abort ends it) and reads both versions from its output. `interrupted`,
// when given, is asked while the tool runs: once it answers true the tool
// is killed and the call fails with "failed running velkadm --version:
// Command aborted (shutting down)", so a stop of the daemon need not wait
// for a tool that hangs.
VELKVersion get_velk_versions(const std::function<bool()>& interrupted = {});

// The version coded in hexadecimal in the first group of the first line that
// `pattern` matches as a whole. Fails with "Could not determine version from
// pattern '{}'" when no line matches.
Version split_version(std::string_view pattern, std::string_view output);

}  // namespace zundar::velk

namespace zundar {

// Fails unless the tools are at least 9.29.0 and a kernel module of at least
// 9.1.7 is loaded. `interrupted` as for get_velk_versions.
void min_velk_versions(const std::function<bool()>& interrupted = {});

}  // namespace zundar

template <>
struct fmt::formatter<zundar::velk::Version> : fmt::formatter<std::string_view> {
  auto format(const zundar::velk::Version& v, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}.{}.{}", v.major, v.minor, v.patch);
  }
};
