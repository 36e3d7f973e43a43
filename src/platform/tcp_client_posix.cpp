/*
 * Opens a TCP connection on POSIX systems and moves whole buffers over it. connect looks the name
 * up and hands each result to connect_one until one yields a socket, which Impl then holds until
 * the destructor closes it. Reads and writes block without a limit and loop over partial
 * transfers; a shutdown from another thread ends them.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/error.hpp"
#include "platform/system.hpp"
#include "platform/tcp_client.hpp"

namespace zundar::platform {

struct TcpStream::Impl {
  int fd = -1;
};

namespace {

// Connects one address within `timeout`; gives the socket or the error code.
int connect_one(const addrinfo* ai, std::chrono::milliseconds timeout, int& err) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  // A non-blocking connect returns at once with EINPROGRESS; the poll supplies the time limit, and
  // 0 from it means the limit has passed.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc == 0) {
      err = ETIMEDOUT;
      ::close(fd);
      return -1;
    }
    // The socket turns writable on failure too, so SO_ERROR tells the outcome. It goes into errno
    // for the check shared with a connect that failed at once.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (rc < 0) {
      soerr = errno;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
      soerr = errno;
    }
    rc = soerr == 0 ? 0 : -1;
    errno = soerr;
  }
  if (rc != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  // Blocking from here on: reads have no time limit, shutdown wakes them.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

TcpStream::TcpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpStream::~TcpStream() {
  if (impl_ && impl_->fd >= 0) ::close(impl_->fd);
}

std::unique_ptr<TcpStream> TcpStream::connect(std::string_view address,
                                              std::chrono::milliseconds timeout) {
  auto [host, port] = split_host_port(address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    throw Error(fmt::format("failed to look up address information: {}", ::gai_strerror(rc)),
                ErrorKind::Os);
  }
  // Stays only if no address is tried; otherwise connect_one leaves the code of the last failed
  // attempt.
  int err = EADDRNOTAVAIL;
  int fd = -1;
  for (const addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) fd = connect_one(ai, timeout, err);
  ::freeaddrinfo(res);
  if (fd < 0) throw os_error(err);
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return std::unique_ptr<TcpStream>(new TcpStream(std::move(impl)));
}

void TcpStream::read_exact(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = ::recv(impl_->fd, p, n, 0);
    if (got == 0) throw Error("connection closed", ErrorKind::Os);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw last_os_error();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

void TcpStream::write_all(const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which ends the
    // process by default; this way send fails with EPIPE.
    const ssize_t put = ::send(impl_->fd, p, n, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw last_os_error();
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
}

// The descriptor stays open until the destructor, so its number is not reused under a thread still
// in recv.
void TcpStream::shutdown() noexcept { ::shutdown(impl_->fd, SHUT_RDWR); }

}  // namespace zundar::platform
