/*
 * Tests whether a TCP connection to an address can be opened within a time limit: a non-blocking
 * connect is started, poll waits for its outcome, and the socket is closed again.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "sockaddr_native.hpp"
#include "system.hpp"
#include "tcp.hpp"

namespace zundar::platform {

// Returns nullopt once connected, else the error's text.
std::optional<std::string> tcp_connect_test(const net::SocketAddr& addr,
                                            std::chrono::milliseconds limit) {
  const SockAddr native = to_native(addr);
  int fd = ::socket(native.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return error_text(errno);
  std::optional<std::string> result;
  if (::connect(fd, native.get(), native.len) != 0) {
    if (errno != EINPROGRESS) {
      result = error_text(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      int r;
      do {
        r = ::poll(&p, 1, static_cast<int>(limit.count()));
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        result = error_text(errno);
      } else if (r == 0) {
        result = error_text(ETIMEDOUT);
      } else {
        // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected, or
        // a code such as ECONNREFUSED.
        int err = 0;
        socklen_t el = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
        if (err != 0) result = error_text(err);
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace zundar::platform
