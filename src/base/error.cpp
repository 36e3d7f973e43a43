/*
 * Builds and prints a chain of messages in which index 0 is the outermost, so context() inserts at
 * the front and the root cause stays last.
 */
#include "base/error.hpp"

#include <fmt/format.h>

namespace zundar {

Error::Error(std::string message, ErrorKind kind) : kind_(kind) {
  // The chain starts with one message, which what(), message() and report() rely on when they call
  // front().
  messages_.push_back(std::move(message));
}

Error& Error::context(std::string message) & {
  messages_.insert(messages_.begin(), std::move(message));
  return *this;
}

Error&& Error::context(std::string message) && {
  messages_.insert(messages_.begin(), std::move(message));
  return std::move(*this);
}

const char* Error::what() const noexcept { return messages_.front().c_str(); }

std::string Error::joined() const {
  std::string out;
  for (const auto& m : messages_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string Error::report() const {
  std::string out = fmt::format("Error: {}\n", messages_.front());
  if (messages_.size() > 1) {
    out += "\nCaused by:\n";
    const bool numbered = messages_.size() > 2;
    for (size_t i = 1; i < messages_.size(); ++i) {
      // Numbers start at 0 with the first cause: a chain of three lists 0 and 1, while a single
      // cause gets no number.
      if (numbered) {
        out += fmt::format("    {}: {}\n", i - 1, messages_[i]);
      } else {
        out += fmt::format("    {}\n", messages_[i]);
      }
    }
  }
  return out;
}

}  // namespace zundar
