/*
 * Keeps an error as a chain of messages, outermost context first and root cause last, and renders
 * it as one line or as a multi-line report.
 */
#include "error.hpp"

#include <fmt/format.h>

#include "platform/system.hpp"

namespace zundar {

Error::Error(std::string message, ErrorKind kind) : kind_(kind) {
  messages_.push_back(std::move(message));
}

Error Error::os(std::string message, int code) {
  Error e(std::move(message), platform::is_not_found_error(code) ? ErrorKind::NotFound
                                                                  : ErrorKind::Os);
  e.os_code_ = code;
  return e;
}

Error& Error::context(std::string message) & {
  // Inserting at the front makes the newest context what what() returns; a pointer got from what()
  // earlier is no longer valid.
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
    // A single cause stands without a number. Messages A, B, C give "0: B" and "1: C", since A is
    // already in the heading.
    const bool numbered = messages_.size() > 2;
    for (size_t i = 1; i < messages_.size(); ++i) {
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
