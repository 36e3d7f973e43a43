// Whether this process colours what it writes to its standard output, by the
// usual switches: NO_COLOR (set and not empty) turns colour off,
// CLICOLOR_FORCE (set and not "0") turns it on, CLICOLOR "0" turns it off,
// and otherwise colour follows whether standard output is a terminal.
#pragma once

#include <string>
#include <string_view>

namespace zundar::term {

// Read from the environment on every call, so a change shows at once.
bool colors_on();

inline constexpr std::string_view kBoldGreen = "\x1b[1;32m";
inline constexpr std::string_view kBoldRed = "\x1b[1;31m";
inline constexpr std::string_view kReset = "\x1b[0m";

// `text` between `sgr` and the reset sequence when `colored`, else bare.
std::string paint(std::string_view sgr, std::string_view text, bool colored);

}  // namespace zundar::term
