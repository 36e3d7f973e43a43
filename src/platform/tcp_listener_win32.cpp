// The connection's TCP statistics (SIO_TCP_INFO) need the headers of a
// later Windows 10 than the rest of the build names.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif
// Winsock must come before <windows.h>.
#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock.
#include <mstcpip.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "base/error.hpp"
#include "sockaddr_native.hpp"
#include "system.hpp"
#include "tcp_listener.hpp"
#include "win32.hpp"

namespace zundar::platform {

namespace {

constexpr int kBacklog = 128;

Error last_socket_error() { return os_error(WSAGetLastError()); }

// Winsock counts its start-ups; each listener holds one for its life.
struct WinsockUse {
  WinsockUse() {
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) throw os_error(rc);
  }
  ~WinsockUse() { WSACleanup(); }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
};

SOCKET sock(intptr_t h) { return static_cast<SOCKET>(h); }

Error stopped_error() { return Error("listener stopped"); }

}  // namespace

struct ListenerState {
  WinsockUse winsock;
  std::atomic<bool> stopped{false};
  // Manual reset: once set, every waiting and later connection wait sees
  // it. A poll cannot wait on it and looks at `stopped` instead.
  win32::Handle stop_event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

namespace {

// Waits until the socket may be ready for what `events` (FD_ masks) name.
// Fails with WSAETIMEDOUT once `deadline` has passed and with "listener
// stopped" once `stop` is stopped. A wake that turns out early only makes the
// caller try again; the wait is also cut into short slices, so an event
// Winsock records only on an edge can never be missed for long.
void wait_ready(SOCKET s, long events, const ListenerState* stop,
                TcpConnection::Clock::time_point deadline) {
  using namespace std::chrono;
  if (stop && stop->stopped) throw stopped_error();
  const auto now = TcpConnection::Clock::now();
  if (now >= deadline) throw os_error(WSAETIMEDOUT);
  WSAEVENT ready = WSACreateEvent();
  if (ready == WSA_INVALID_EVENT) throw last_socket_error();
  struct CloseEvent {
    SOCKET s;
    WSAEVENT e;
    ~CloseEvent() {
      WSAEventSelect(s, nullptr, 0);
      WSACloseEvent(e);
    }
  } close_ready{s, ready};
  if (WSAEventSelect(s, ready, events | FD_CLOSE) != 0) throw last_socket_error();
  const auto left = ceil<milliseconds>(deadline - now).count();
  const DWORD ms = static_cast<DWORD>(std::min<long long>(left, 100));
  HANDLE waits[2] = {ready, stop ? stop->stop_event.get() : ready};
  DWORD w = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, ms);
  if (w == WAIT_FAILED) throw last_os_error();
  if (stop && stop->stopped) throw stopped_error();
}

}  // namespace

bool timed_out(const Error& e) { return e.os_code() == WSAETIMEDOUT; }

TcpConnection::~TcpConnection() {
  if (h_ != -1) closesocket(sock(h_));
}

bool TcpConnection::stopped() const { return stop_ && stop_->stopped; }

// From the connection's statistics, where the system keeps them (Windows 10
// 1703 on; Wine does not): what was handed over less what the peer has
// acknowledged, that is what went out less what is still on its way.
// A system that refuses the request as unknown is not asked again: the
// server asks for every connection in every round.
std::optional<size_t> TcpConnection::unacknowledged() const {
  static std::atomic<bool> unsupported{false};
  if (unsupported.load(std::memory_order_relaxed)) return std::nullopt;
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (WSAIoctl(sock(h_), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr,
               nullptr) != 0) {
    const int e = WSAGetLastError();
    if (e == WSAEOPNOTSUPP) unsupported.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (got < sizeof info) return std::nullopt;
  const uint64_t out = info.BytesOut - std::min<uint64_t>(info.BytesOut, info.BytesRetrans);
  const uint64_t acknowledged = out - std::min<uint64_t>(out, info.BytesInFlight);
  return static_cast<size_t>(handed_ - std::min(handed_, acknowledged));
}

size_t TcpConnection::read(char* buf, size_t n, Clock::time_point deadline) {
  for (;;) {
    int r = ::recv(sock(h_), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
    if (r != SOCKET_ERROR) return static_cast<size_t>(r);
    if (WSAGetLastError() != WSAEWOULDBLOCK) throw last_socket_error();
    wait_ready(sock(h_), FD_READ, stop_.get(), deadline);
  }
}

void TcpConnection::write_all(std::initializer_list<std::string_view> parts,
                              Clock::time_point deadline) {
  std::vector<WSABUF> bufs;
  for (auto p : parts) {
    if (!p.empty()) bufs.push_back({static_cast<ULONG>(p.size()), const_cast<char*>(p.data())});
  }
  size_t first = 0;
  while (first < bufs.size()) {
    DWORD sent = 0;
    if (WSASend(sock(h_), bufs.data() + first, static_cast<DWORD>(bufs.size() - first), &sent, 0,
                nullptr, nullptr) != 0) {
      if (WSAGetLastError() != WSAEWOULDBLOCK) throw last_socket_error();
      wait_ready(sock(h_), FD_WRITE, stop_.get(), deadline);
      continue;
    }
    handed_ += sent;
    size_t left = sent;
    while (first < bufs.size() && left >= bufs[first].len) left -= bufs[first++].len;
    if (left > 0) {
      bufs[first].buf += left;
      bufs[first].len -= static_cast<ULONG>(left);
    }
  }
}

std::optional<size_t> TcpConnection::try_read(char* buf, size_t n) {
  int r = ::recv(sock(h_), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (r != SOCKET_ERROR) return static_cast<size_t>(r);
  if (WSAGetLastError() == WSAEWOULDBLOCK) return std::nullopt;
  throw last_socket_error();
}

size_t TcpConnection::try_write(std::span<const std::string_view> parts) {
  WSABUF bufs[8];
  DWORD n = 0;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (n == std::size(bufs)) break;
    // A part larger than one WSABUF takes is sent in pieces across calls.
    bufs[n++] = {static_cast<ULONG>(std::min<size_t>(p.size(), 1u << 30)),
                 const_cast<char*>(p.data())};
  }
  if (n == 0) return 0;
  DWORD sent = 0;
  if (WSASend(sock(h_), bufs, n, &sent, 0, nullptr, nullptr) != 0) {
    if (WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    throw last_socket_error();
  }
  handed_ += sent;
  return sent;
}

void TcpConnection::shutdown_write() {
  if (::shutdown(sock(h_), SD_SEND) != 0) throw last_socket_error();
}

TcpListener TcpListener::bind(const net::SocketAddr& addr, bool dual_stack) {
  auto state = std::make_shared<State>();
  if (!state->stop_event) throw last_os_error();
  const SockAddr native = to_native(addr);
  SOCKET s = WSASocketW(native.storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw last_socket_error();
  auto fail = [&] {
    Error e = last_socket_error();
    closesocket(s);
    throw e;
  };
  // Windows makes IPv6 sockets IPv6-only by default.
  if (dual_stack && native.storage.ss_family == AF_INET6) {
    DWORD zero = 0;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero),
                   sizeof zero) != 0) {
      fail();
    }
  }
  if (::bind(s, native.get(), native.len) != 0) fail();
  if (::listen(s, kBacklog) != 0) fail();
  // Non-blocking: a connection that the poll announced may be gone by the
  // accept.
  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) fail();
  return TcpListener(std::move(state), static_cast<intptr_t>(s));
}

TcpListener::~TcpListener() {
  if (h_ != -1) closesocket(sock(h_));
}

TcpListener TcpListener::try_clone() const {
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(sock(h_), GetCurrentProcessId(), &info) != 0) throw last_socket_error();
  SOCKET s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw last_socket_error();
  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    Error e = last_socket_error();
    closesocket(s);
    throw e;
  }
  return TcpListener(s_, static_cast<intptr_t>(s));
}

TcpConnection TcpListener::try_accept() {
  SOCKET c = INVALID_SOCKET;
  // Connections gone before they were taken are skipped, as many as the
  // queue holds at most, so that a client resetting in a loop cannot make
  // the queue look empty while others wait in it.
  for (int gone = 0; c == INVALID_SOCKET;) {
    if (stopped()) throw stopped_error();
    c = ::accept(sock(h_), nullptr, nullptr);
    if (c != INVALID_SOCKET) break;
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return {};
    if (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAENETDOWN) {
      if (++gone > kBacklog) return {};
      continue;
    }
    if (stopped()) throw stopped_error();
    throw os_error(code);
  }
  // Accepted sockets take the listener's mode; set it all the same, since
  // every call on a connection must return at once.
  u_long non_blocking = 1;
  ioctlsocket(c, FIONBIO, &non_blocking);
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  return TcpConnection(static_cast<intptr_t>(c), s_);
}

void TcpListener::poll(std::span<PollItem> items, TcpConnection::Clock::time_point deadline) const {
  using namespace std::chrono;
  std::vector<WSAPOLLFD> fds;
  fds.reserve(items.size());
  for (auto& item : items) {
    item.ready = 0;
    SHORT events = 0;
    if (item.wanted & PollItem::kRead) events |= POLLRDNORM;
    if (item.wanted & PollItem::kWrite) events |= POLLWRNORM;
    fds.push_back({sock(item.handle), events, 0});
  }
  // WSAPoll cannot wait for the stop event: the wait is cut into short
  // slices, and the stop is looked at between them.
  constexpr milliseconds kSlice{50};
  for (;;) {
    if (stopped()) return;
    const auto left = deadline - TcpConnection::Clock::now();
    const auto ms = left <= left.zero() ? 0 : std::min(ceil<milliseconds>(left), kSlice).count();
    if (fds.empty()) {
      // WSAPoll refuses a set without a socket: there is only the time to
      // wait out.
      Sleep(static_cast<DWORD>(ms));
      if (ms == 0 || TcpConnection::Clock::now() >= deadline) break;
      continue;
    }
    const int r = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(ms));
    if (r == SOCKET_ERROR) throw last_socket_error();
    if (r > 0 || ms == 0 || TcpConnection::Clock::now() >= deadline) break;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const SHORT r = fds[i].revents;
    if (r & (POLLERR | POLLHUP | POLLNVAL)) {
      items[i].ready = items[i].wanted;
      continue;
    }
    if (r & POLLRDNORM) items[i].ready |= PollItem::kRead;
    if (r & POLLWRNORM) items[i].ready |= PollItem::kWrite;
  }
}

void TcpListener::stop() {
  s_->stopped = true;
  SetEvent(s_->stop_event.get());
}

bool TcpListener::stopped() const { return s_->stopped.load(); }

net::SocketAddr TcpListener::local_addr() const {
  sockaddr_storage st{};
  int len = sizeof st;
  if (getsockname(sock(h_), reinterpret_cast<sockaddr*>(&st), &len) != 0) {
    throw last_socket_error();
  }
  return from_native(st);
}

}  // namespace zundar::platform
