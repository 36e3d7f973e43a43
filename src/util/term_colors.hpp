// Whether this process colours what it writes for people on standard output.
// One rule for everything the control program prints, the agent runner's
// status symbols included, so one report is never half coloured:
// CLICOLOR_FORCE set to anything but "0" turns colour on; otherwise NO_COLOR
// set to any value, even empty, turns it off; otherwise colour is on for a
// terminal on standard output unless CLICOLOR is "0".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zundar::term {

// Read from the environment on every call, so a change shows at once.
bool colors_on();

// The rule itself, on the values of the three variables (empty: unset) and
// whether standard output is a terminal.
bool colors_rule(const std::optional<std::string>& clicolor_force,
                 const std::optional<std::string>& no_color,
                 const std::optional<std::string>& clicolor, bool terminal);

inline constexpr std::string_view kBoldGreen = "\x1b[1;32m";
inline constexpr std::string_view kBoldRed = "\x1b[1;31m";
inline constexpr std::string_view kReset = "\x1b[0m";

// `text` between `sgr` and the reset sequence when `colored`, else bare.
std::string paint(std::string_view sgr, std::string_view text, bool colored);

}  // namespace zundar::term
