// Splits a text into words by the POSIX shell's quoting rules, without any
// expansion: no variables, globs, tildes or command substitution.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zundar::shell_words {

// Unquoted blanks (space, tab, line feed) separate words; single quotes keep
// everything up to the next single quote; double quotes keep everything but
// a backslash before $ ` " \ or a line feed; an unquoted backslash keeps the
// next character (a backslash and a line feed vanish together); "#" at the
// start of a word comments out the rest of its line. "''" is an empty word.
// Fails with "missing closing quote" for an unterminated quote and with
// "missing character after backslash" for a trailing backslash (kind
// InvalidData). When `lost_backslash` is given, the positions of the words
// whose text lost a backslash to the quoting (outside single quotes, every
// backslash that quotes the next character goes) are added to it.
std::vector<std::string> split(std::string_view text,
                               std::vector<size_t>* lost_backslash = nullptr);

}  // namespace zundar::shell_words
