// Text helpers of the agent program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kolvar {

bool ascii_iequals(std::string_view a, std::string_view b);

// Splits at line feeds, dropping one carriage return before each. A text
// that ends with a line feed has no empty last line.
std::vector<std::string> split_lines(std::string_view s);

// The text in double quotes as diagnostics show it: a backslash before each
// backslash and double quote; tab, carriage return, line feed and NUL as \t,
// \r, \n and \0; other control characters as \u{hex}. Invalid bytes are
// kept as they are.
std::string debug_quoted(std::string_view s);

}  // namespace kolvar
