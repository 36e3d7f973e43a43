#include "model/velk_version.hpp"

#include <regex>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace zundar::velk {

VELKVersion get_velk_versions() {
  platform::Command cmd;
  cmd.program = "velkadm";
  cmd.args = {"--version"};
  cmd.std_in = platform::Stdio::Null;
  platform::Output out;
  try {
    out = platform::run_output(cmd);
  } catch (const Error& e) {
    throw Error(fmt::format("failed running velkadm --version: {}", e.message()), e.kind());
  }
  if (!out.status.success()) {
    auto shown = [](const std::string& s, const char* placeholder) {
      return utf8::is_valid(s) ? s : std::string(placeholder);
    };
    throw Error(
        fmt::format("'velkadm --version' not executed successfully, stdout: '{}', "
                    "stderr: '{}'",
                    shown(out.out, "<Could not convert stdout>"),
                    shown(out.err, "<Could not convert stderr>")));
  }
  VELKVersion v;
  v.utils = split_version(utils_version_pattern, out.out);
  v.kmod = split_version(kmod_version_pattern, out.out);
  return v;
}

Version split_version(std::string_view pattern, std::string_view output) {
  utf8::check(output);
  const std::regex re{std::string(pattern)};
  size_t start = 0;
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == output.npos ? output.npos : nl - start);
    if (nl != output.npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(line.begin(), line.end(), m, re)) {
      // Only hex digits reach here; more than 32 bits do not fit.
      std::string digits = m[1].str();
      size_t first = digits.find_first_not_of('0');
      std::string_view significant =
          first == std::string::npos ? std::string_view() : std::string_view(digits).substr(first);
      if (significant.size() > 8) throw Error("number too large to fit in target type");
      uint32_t code =
          significant.empty()
              ? 0
              : static_cast<uint32_t>(std::stoul(std::string(significant), nullptr, 16));
      return Version{static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 8),
                     static_cast<uint8_t>(code)};
    }
    if (nl == output.npos) break;
    start = nl + 1;
  }
  throw Error(fmt::format("Could not determine version from pattern '{}'", pattern));
}

}  // namespace zundar::velk

namespace zundar {

void min_velk_versions() {
  velk::VELKVersion v = velk::get_velk_versions();
  if (v.utils < velk::min_utils_version) {
    throw Error(fmt::format("velksetup minimum version ('{}') not fulfilled by '{}'",
                            velk::min_utils_version, v.utils));
  }
  if (v.kmod == velk::Version{}) {
    throw Error("Looks like the VELK kernel module is not installed or not loaded");
  }
  if (v.kmod < velk::min_kmod_version) {
    throw Error(fmt::format("VELK kernel module minimum version ('{}') not fulfilled by '{}'",
                            velk::min_kmod_version, v.kmod));
  }
}

}  // namespace zundar
