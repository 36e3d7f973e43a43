// The error type of the daemon and the control program: a chain of context
// messages, outermost first, that grows as the error travels up.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zundar {

// What kind of failure sits at the root of a chain. Most errors are `Other`;
// the rest let callers tell failures apart without matching message texts.
enum class ErrorKind {
  Other,
  InvalidData,  // input that does not parse
  NotFound,     // a file or program that does not exist
  Os,           // any other operating-system failure
};

class Error : public std::exception {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

  // An operating-system failure with its system error code.
  static Error os(std::string message, int code);

  // Adds an outer context message and returns the error itself.
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;

  // The outermost message only.
  const char* what() const noexcept override;
  const std::string& message() const noexcept { return messages_.front(); }
  // Every message of the chain, outermost first.
  const std::vector<std::string>& chain() const noexcept { return messages_; }
  // The messages joined by ": ".
  std::string joined() const;
  // The report form: "Error: " and the outermost message, then the causes
  // under "Caused by:" indented by four blanks (numbered when there are
  // several). Ends with a line feed.
  std::string report() const;

  ErrorKind kind() const noexcept { return kind_; }
  // The system error code of an `Os`/`NotFound` error, else 0.
  int os_code() const noexcept { return os_code_; }

 private:
  std::vector<std::string> messages_;
  ErrorKind kind_;
  int os_code_ = 0;
};

// Turns whatever `fn` throws into an `Error` with `message` as its outer
// context. std::exception values become the inner message of the chain.
template <class F>
decltype(auto) with_context(std::string_view message, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (Error& e) {
    throw std::move(e).context(std::string(message));
  } catch (const std::exception& e) {
    throw Error(e.what()).context(std::string(message));
  }
}

}  // namespace zundar
