#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "system.hpp"
#include "tcp.hpp"

namespace zundar::platform {

std::optional<std::string> tcp_connect_test(const net::SocketAddr& addr,
                                            std::chrono::milliseconds limit) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (const auto* v4 = std::get_if<net::SocketAddrV4>(&addr)) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(v4->port);
    std::memcpy(&sa->sin_addr, v4->ip.octets.data(), 4);
    len = sizeof *sa;
  } else {
    const auto& v6 = std::get<net::SocketAddrV6>(addr);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(v6.port);
    sa->sin6_flowinfo = htonl(v6.flowinfo);
    sa->sin6_scope_id = v6.scope_id;
    std::memcpy(&sa->sin6_addr, v6.ip.octets.data(), 16);
    len = sizeof *sa;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return error_text(errno);
  std::optional<std::string> result;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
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
