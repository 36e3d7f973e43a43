#include "console.hpp"

#include <cstdio>
#include <iostream>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "util/term_colors.hpp"

namespace zundarctl {

std::string paint(std::string_view sgr, std::string_view text) {
  if (!zundar::term::colors_on()) return std::string(text);
  std::string out = "\x1b[";
  out += sgr;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string bold_green(std::string_view text) { return paint("1;32", text); }
std::string bold_red(std::string_view text) { return paint("1;31", text); }
std::string bold_yellow(std::string_view text) { return paint("1;33", text); }

void yellow_prefix(std::string_view prefix, std::string_view text) {
  std::cout << bold_yellow(prefix) << ' ' << text << '\n';
}

void warn(std::string_view message) { yellow_prefix("WARN:", message); }

bool ask(std::string_view question, bool default_yes) {
  return ask(question, default_yes, std::cin, std::cout, std::cerr);
}

namespace {

// std::cin reads through the C library's stdin, and a failed read there
// (standard input a directory, or closed) reaches the C++ stream only as the
// end of the input; the C stream keeps the error.
bool read_failed(const std::istream& in) {
  return in.bad() || (&in == &std::cin && std::ferror(stdin) != 0);
}

}  // namespace

bool ask(std::string_view question, bool default_yes, std::istream& in, std::ostream& out,
         std::ostream& err) {
  out << question << ' ' << (default_yes ? "[Y/n] " : "[N/y] ");
  out.flush();
  if (!out) throw zundar::Error("Could not flush stdout");
  for (;;) {
    std::string line;
    const bool got = static_cast<bool>(std::getline(in, line));
    // An answer that is not text is a failed read as well.
    if (read_failed(in) || !zundar::utf8::is_valid(line)) {
      err << "Could not read answer from stdin\n";
      err.flush();
      return false;
    }
    // The end of the input counts as an empty answer.
    if (!got) return default_yes;
    // Lowered by Unicode's rules: the C library's tolower knows only the
    // locale's single bytes ("NÖ" would become "nÖ").
    const std::string answer = zundar::utf8::to_lower(zundar::utf8::trim(line));
    if (answer.empty()) return default_yes;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    out << "Unknown answer '" << answer << "', use 'y' or 'n'\n";
  }
}

}  // namespace zundarctl
