/*
 * Runs velkadm, extracts the tools' and the kernel module's version from its output, and throws
 * when either is too old. min_velk_versions builds on get_velk_versions, which passes the captured
 * stdout to split_version once per pattern. That function cuts the pattern down to its fixed
 * prefix and decodes the first line made of this prefix and hex digits.
 */
#include "model/velk_version.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "util/wait_timeout_interruptible.hpp"

namespace zundar::velk {

VELKVersion get_velk_versions(const std::function<bool()>& interrupted) {
  platform::Command cmd;
  cmd.program = "velkadm";
  cmd.args = {"--version"};
  cmd.std_in = platform::Stdio::Null;
  platform::Output out;
  try {
    wait_timeout_interruptible::ToolRun run;
    run.interrupted = interrupted;
    out = wait_timeout_interruptible::run_tool(cmd, run);
  } catch (const Error& e) {
    // The error kind is passed on unchanged, so callers can still tell failures apart; only the
    // message gains a prefix.
    throw Error(fmt::format("failed running velkadm --version: {}", e.message()), e.kind());
  }
  if (!out.status.success()) {
    // Tool output can hold arbitrary bytes, so text that is not valid UTF-8 is replaced as a whole
    // by its placeholder.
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
  // A missing line throws for either version, so an unloaded module has to be reported as a line
  // with code 0 to come out as 0.0.0.
  v.kmod = split_version(kmod_version_pattern, out.out);
  return v;
}

namespace {

// The patterns all read "^<NAME>=0x([[:xdigit:]]+)$": a fixed prefix and
// hex digits up to the line's end. They are matched by hand, in one pass
// over the line: a backtracking matcher recurses per character and runs out
// of stack on a long line.
constexpr std::string_view kPatternStart = "^";
constexpr std::string_view kPatternDigits = "([[:xdigit:]]+)$";

std::string_view pattern_prefix(std::string_view pattern) {
  // The two fixed pieces cannot overlap, as one is "^" and the other starts with "(". A pattern
  // passing both tests is thus long enough for the subtraction below not to wrap.
  if (!pattern.starts_with(kPatternStart) || !pattern.ends_with(kPatternDigits)) {
    throw Error(fmt::format("unsupported version pattern '{}'", pattern));
  }
  // For the tools' pattern this gives "VELKADM_VERSION_CODE=0x". The view points into `pattern`
  // and must not outlive it.
  return pattern.substr(kPatternStart.size(),
                        pattern.size() - kPatternStart.size() - kPatternDigits.size());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digits after `prefix` when the whole line is the prefix and at least
// one hex digit.
std::optional<std::string_view> digits_of(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix) || line.size() == prefix.size()) return std::nullopt;
  const std::string_view digits = line.substr(prefix.size());
  for (char c : digits) {
    if (hex_value(c) < 0) return std::nullopt;
  }
  return digits;
}

}  // namespace

Version split_version(std::string_view pattern, std::string_view output) {
  utf8::check(output);
  const std::string_view prefix = pattern_prefix(pattern);
  size_t start = 0;
  // With `<=`, output ending in a newline gets one more pass over an empty line, which cannot
  // match because at least one digit is required.
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == output.npos ? output.npos : nl - start);
    // Only a carriage return before a newline belongs to the line ending; at the end of
    // unterminated output it stays and makes the line fail.
    if (nl != output.npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const auto digits = digits_of(line, prefix)) {
      // Leading zeros are allowed in any number; more than 32 bits do not fit.
      const size_t first = digits->find_first_not_of('0');
      // A number made up of zeros only leaves nothing here, and the code stays 0.
      const std::string_view significant =
          first == std::string_view::npos ? std::string_view() : digits->substr(first);
      // Eight hex digits fill 32 bits. A longer number fails at once, without trying later lines.
      if (significant.size() > 8) throw Error("number too large to fit in target type");
      uint32_t code = 0;
      // Each digit shifts in four bits: 091d00 becomes 0x091d00, whose bytes 9, 29 and 0 give
      // 9.29.0.
      for (char c : significant) code = code << 4 | static_cast<uint32_t>(hex_value(c));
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

void min_velk_versions(const std::function<bool()>& interrupted) {
  velk::VELKVersion v = velk::get_velk_versions(interrupted);
  // Versions compare by major, then minor, then patch: 9.28.5 fails against 9.29.0, while 10.0.0
  // passes.
  if (v.utils < velk::min_utils_version) {
    throw Error(fmt::format("velksetup minimum version ('{}') not fulfilled by '{}'",
                            velk::min_utils_version, v.utils));
  }
  // This must precede the minimum check, since 0.0.0 is also below the minimum and would be
  // reported as an old module.
  if (v.kmod == velk::Version{}) {
    throw Error("Looks like the VELK kernel module is not installed or not loaded");
  }
  if (v.kmod < velk::min_kmod_version) {
    throw Error(fmt::format("VELK kernel module minimum version ('{}') not fulfilled by '{}'",
                            velk::min_kmod_version, v.kmod));
  }
}

}  // namespace zundar
