// What the control program writes for people: colours, warnings and yes/no
// questions.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace zundarctl {

// `text` between the SGR sequence `sgr` ("1;32") and a reset, when colours
// are on (zundar::term::colors_on, the rule the agent runner's status
// symbols follow too); `text` alone otherwise.
std::string paint(std::string_view sgr, std::string_view text);
std::string bold_green(std::string_view text);
std::string bold_red(std::string_view text);
std::string bold_yellow(std::string_view text);

// `prefix` in bold yellow, a blank, `text` and a line end, on standard output.
void yellow_prefix(std::string_view prefix, std::string_view text);
// yellow_prefix with "WARN:".
void warn(std::string_view message);

// Asks a yes/no question on `out` and reads answers from `in` until one is
// understood. An empty answer (also at the end of the input) is the default.
// Fails with "Could not flush stdout" when the question cannot be written.
bool ask(std::string_view question, bool default_yes);
bool ask(std::string_view question, bool default_yes, std::istream& in, std::ostream& out,
         std::ostream& err);

}  // namespace zundarctl
