#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "base/error.hpp"
#include "sockaddr_native.hpp"
#include "system.hpp"
#include "tcp_listener.hpp"

namespace zundar::platform {

struct ListenerState {
  std::atomic<bool> stopped{false};
  // Readable once the listener is stopped (never read from), so a poll on a
  // connection can wait for the stop too.
  int wake = -1;
  ListenerState() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ListenerState() {
    if (wake != -1) ::close(wake);
  }
  ListenerState(const ListenerState&) = delete;
  ListenerState& operator=(const ListenerState&) = delete;
};

namespace {

constexpr int kBacklog = 128;

Error stopped_error() { return Error("listener stopped"); }

// Waits until `fd` is ready for `events` (or has an error or end for the
// next call to report). Fails with ETIMEDOUT once `deadline` has passed and
// with "listener stopped" once `stop` is stopped.
void wait_ready(int fd, short events, const ListenerState* stop,
                TcpConnection::Clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    if (stop && stop->stopped) throw stopped_error();
    const auto now = TcpConnection::Clock::now();
    if (now >= deadline) throw os_error(ETIMEDOUT);
    const auto left = deadline - now;
    const int ms =
        left > hours(24) ? 24 * 3600 * 1000 : static_cast<int>(ceil<milliseconds>(left).count());
    pollfd fds[2] = {{fd, events, 0}, {stop ? stop->wake : -1, POLLIN, 0}};
    int r = ::poll(fds, 2, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw last_os_error();
    }
    if (fds[1].revents != 0) continue;  // the stop: reported above
    if (fds[0].revents != 0) return;
  }
}

}  // namespace

bool timed_out(const Error& e) { return e.os_code() == ETIMEDOUT; }

TcpConnection::~TcpConnection() {
  if (h_ != -1) ::close(static_cast<int>(h_));
}

bool TcpConnection::stopped() const { return stop_ && stop_->stopped; }

std::optional<size_t> TcpConnection::unacknowledged() const {
  int n = 0;
  if (::ioctl(static_cast<int>(h_), SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
  return static_cast<size_t>(n);
}

size_t TcpConnection::read(char* buf, size_t n, Clock::time_point deadline) {
  for (;;) {
    ssize_t r = ::recv(static_cast<int>(h_), buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw last_os_error();
    wait_ready(static_cast<int>(h_), POLLIN, stop_.get(), deadline);
  }
}

void TcpConnection::write_all(std::initializer_list<std::string_view> parts,
                              Clock::time_point deadline) {
  std::vector<iovec> iov;
  for (auto p : parts) {
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = iov.size() - first;
    ssize_t w = ::sendmsg(static_cast<int>(h_), &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw last_os_error();
      wait_ready(static_cast<int>(h_), POLLOUT, stop_.get(), deadline);
      continue;
    }
    handed_ += static_cast<size_t>(w);
    auto left = static_cast<size_t>(w);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
}

std::optional<size_t> TcpConnection::try_read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(static_cast<int>(h_), buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    throw last_os_error();
  }
}

size_t TcpConnection::try_write(std::span<const std::string_view> parts) {
  iovec iov[8];
  size_t n = 0;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (n == std::size(iov)) break;
    iov[n++] = {const_cast<char*>(p.data()), p.size()};
  }
  if (n == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  for (;;) {
    ssize_t w = ::sendmsg(static_cast<int>(h_), &msg, MSG_NOSIGNAL);
    if (w >= 0) {
      handed_ += static_cast<size_t>(w);
      return static_cast<size_t>(w);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    throw last_os_error();
  }
}

void TcpConnection::shutdown_write() {
  if (::shutdown(static_cast<int>(h_), SHUT_WR) != 0) throw last_os_error();
}

TcpListener TcpListener::bind(const net::SocketAddr& addr, bool dual_stack) {
  const SockAddr native = to_native(addr);
  // Non-blocking: a connection that poll announced may be gone by the accept.
  int fd =
      ::socket(native.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) throw last_os_error();
  auto fail = [&] {
    int code = errno;
    ::close(fd);
    throw os_error(code);
  };
  // A listener rebuilt by a reload or a restart must not wait for the old
  // one's connections in TIME_WAIT to expire.
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail();
  if (dual_stack && native.storage.ss_family == AF_INET6) {
    int zero = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) fail();
  }
  if (::bind(fd, native.get(), native.len) != 0) fail();
  if (::listen(fd, kBacklog) != 0) fail();
  auto state = std::make_shared<State>();
  if (state->wake == -1) fail();
  return TcpListener(std::move(state), fd);
}

TcpListener::~TcpListener() {
  if (h_ != -1) ::close(static_cast<int>(h_));
}

TcpListener TcpListener::try_clone() const {
  int fd = ::fcntl(static_cast<int>(h_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw last_os_error();
  return TcpListener(s_, fd);
}

namespace {

// A connection that failed before it was taken (reset by its client, or an
// error of the network that accept passes on): it is gone, and the ones
// queued behind it are still there to take.
bool gone_before_accept(int code) {
  switch (code) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

TcpConnection TcpListener::try_accept() {
  // Connections gone before they were taken are skipped, as many as the
  // queue holds at most, so that a client resetting in a loop cannot make
  // the queue look empty while others wait in it.
  for (int gone = 0; gone <= kBacklog;) {
    if (stopped()) throw stopped_error();
    int fd = ::accept4(static_cast<int>(h_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return TcpConnection(fd, s_);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    if (gone_before_accept(errno)) {
      ++gone;
      continue;
    }
    if (stopped()) throw stopped_error();
    throw last_os_error();
  }
  return {};
}

void TcpListener::poll(std::span<PollItem> items, TcpConnection::Clock::time_point deadline) const {
  using namespace std::chrono;
  std::vector<pollfd> fds;
  fds.reserve(items.size() + 1);
  for (auto& item : items) {
    item.ready = 0;
    short events = 0;
    if (item.wanted & PollItem::kRead) events |= POLLIN;
    if (item.wanted & PollItem::kWrite) events |= POLLOUT;
    fds.push_back({static_cast<int>(item.handle), events, 0});
  }
  fds.push_back({s_->wake, POLLIN, 0});
  if (stopped()) return;
  const auto left = deadline - TcpConnection::Clock::now();
  const int ms = left <= left.zero() ? 0
                 : left > hours(24)  ? 24 * 3600 * 1000
                                     : static_cast<int>(ceil<milliseconds>(left).count());
  if (::poll(fds.data(), fds.size(), ms) < 0) {
    if (errno == EINTR) return;
    throw last_os_error();
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const short r = fds[i].revents;
    if (r & (POLLERR | POLLHUP | POLLNVAL)) {
      items[i].ready = items[i].wanted;
      continue;
    }
    if (r & POLLIN) items[i].ready |= PollItem::kRead;
    if (r & POLLOUT) items[i].ready |= PollItem::kWrite;
  }
}

void TcpListener::stop() {
  s_->stopped = true;
  const uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(s_->wake, &one, sizeof one);
  // The wake above ends a poll; shutting the socket down also refuses the
  // connections that would still queue on it until the last handle closes.
  ::shutdown(static_cast<int>(h_), SHUT_RDWR);
}

bool TcpListener::stopped() const { return s_->stopped.load(); }

net::SocketAddr TcpListener::local_addr() const {
  sockaddr_storage st{};
  socklen_t len = sizeof st;
  if (getsockname(static_cast<int>(h_), reinterpret_cast<sockaddr*>(&st), &len) != 0) {
    throw last_os_error();
  }
  return from_native(st);
}

}  // namespace zundar::platform
