// Error::os lives beside the platform layer: which codes mean "not found"
// is the operating system's to say, and the error type below it stays free
// of the platform.
#include "base/error.hpp"
#include "platform/system.hpp"

namespace zundar {

Error Error::os(std::string message, int code) {
  Error e(std::move(message),
          platform::is_not_found_error(code) ? ErrorKind::NotFound : ErrorKind::Os);
  e.os_code_ = code;
  return e;
}

}  // namespace zundar
