// Winsock before <windows.h>, which win32.hpp brings in.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/error.hpp"
#include "platform/system.hpp"
#include "platform/tcp_client.hpp"
#include "platform/win32.hpp"

namespace zundar::platform {

namespace {

// WSAStartup is reference counted: every stream holds one reference.
struct WsaInit {
  bool ok = false;
  WsaInit() {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WsaInit() {
    if (ok) WSACleanup();
  }
  WsaInit(const WsaInit&) = delete;
  WsaInit& operator=(const WsaInit&) = delete;
};

// Gives a connected socket, still non-blocking, or INVALID_SOCKET with the reason in `err`; a
// failed attempt closes its own socket.
SOCKET connect_one(const ADDRINFOW* ai, std::chrono::milliseconds timeout, int& err) {
  SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (s == INVALID_SOCKET) {
    err = WSAGetLastError();
    return INVALID_SOCKET;
  }
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  int rc = ::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
  if (rc != 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set wr, ex;
    FD_ZERO(&wr);
    // Winsock reports a failed connect in the except set, not the write set; watching only the
    // latter would sit out the whole limit.
    FD_ZERO(&ex);
    FD_SET(s, &wr);
    FD_SET(s, &ex);
    // Whole seconds, then the rest in microseconds: 2500 ms gives 2 and 500000.
    timeval tv{static_cast<long>(timeout.count() / 1000),
               static_cast<long>(timeout.count() % 1000 * 1000)};
    rc = ::select(0, nullptr, &wr, &ex, &tv);
    if (rc == 0) {
      err = WSAETIMEDOUT;
      closesocket(s);
      return INVALID_SOCKET;
    }
    int soerr = 0;
    int len = sizeof soerr;
    if (rc < 0) {
      soerr = WSAGetLastError();
    } else if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0) {
      soerr = WSAGetLastError();
    } else if (soerr == 0 && !FD_ISSET(s, &wr)) {
      soerr = WSAECONNREFUSED;
    }
    rc = soerr == 0 ? 0 : -1;
    // Left as the last error so that the check below serves both an immediate and a delayed
    // failure.
    WSASetLastError(soerr);
  }
  if (rc != 0) {
    err = WSAGetLastError();
    closesocket(s);
    return INVALID_SOCKET;
  }
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

}  // namespace

// The socket stays non-blocking and every wait is on two events: the
// socket's own and the stop event. A shutdown alone does not wake a blocked
// receive on this platform, the stop event does.
struct TcpStream::Impl {
  // Declared first, so destroyed last: the destructor body closes the socket and the event handles
  // go before WSACleanup runs.
  WsaInit wsa;
  SOCKET s = INVALID_SOCKET;
  win32::Handle io;    // network events of the socket
  win32::Handle stop;  // manual reset, set by shutdown

  ~Impl() {
    if (s != INVALID_SOCKET) closesocket(s);
  }

  // A zero timeout only looks, and the manual-reset event stays set, so the answer remains true
  // after a shutdown.
  bool stopped() const { return WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0; }

  // Waits for a network event; fails once the stream is shut down.
  void wait() {
    // With both events set the lowest index is returned, so the stop event stands first and wins
    // over network events.
    HANDLE hs[2] = {stop.get(), io.get()};
    const DWORD r = WaitForMultipleObjects(2, hs, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) throw Error("connection shut down", ErrorKind::Os);
    if (r != WAIT_OBJECT_0 + 1) throw last_os_error();
    WSANETWORKEVENTS ne;
    WSAEnumNetworkEvents(s, io.get(), &ne);  // resets the event
  }
};

TcpStream::TcpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpStream::~TcpStream() = default;

std::unique_ptr<TcpStream> TcpStream::connect(std::string_view address,
                                              std::chrono::milliseconds timeout) {
  auto [host, port] = split_host_port(address);
  // Holds the Winsock reference that the lookup and the sockets need. A throw further down
  // destroys it, which closes a connected socket too.
  auto impl = std::make_unique<Impl>();
  if (!impl->wsa.ok) throw Error("could not start Winsock", ErrorKind::Os);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* res = nullptr;
  if (int rc = GetAddrInfoW(win32::widen(host).c_str(), win32::widen(port).c_str(), &hints, &res);
      rc != 0) {
    throw os_error(rc).context("failed to look up address information");
  }
  int err = WSAEADDRNOTAVAIL;
  for (const ADDRINFOW* ai = res; ai && impl->s == INVALID_SOCKET; ai = ai->ai_next) {
    impl->s = connect_one(ai, timeout, err);
  }
  FreeAddrInfoW(res);
  if (impl->s == INVALID_SOCKET) throw os_error(err);
  impl->io.reset(WSACreateEvent());
  impl->stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->io || !impl->stop) throw last_os_error();
  // FD_READ is signalled again only after a recv, FD_WRITE only after a send that failed with
  // WSAEWOULDBLOCK. So the loops below try the call first and wait only when it would block.
  if (WSAEventSelect(impl->s, impl->io.get(), FD_READ | FD_WRITE | FD_CLOSE) != 0) {
    throw os_error(WSAGetLastError());
  }
  return std::unique_ptr<TcpStream>(new TcpStream(std::move(impl)));
}

void TcpStream::read_exact(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    // Checked on every round, since a recv that keeps finding data never reaches wait, the other
    // place that sees the stop event.
    if (impl_->stopped()) throw Error("connection shut down", ErrorKind::Os);
    // recv takes its length as an int: a 3 GiB read is asked for in pieces of at most 1 GiB.
    const int chunk = n > 1u << 30 ? 1 << 30 : static_cast<int>(n);
    const int got = ::recv(impl_->s, p, chunk, 0);
    if (got == 0) throw Error("connection closed", ErrorKind::Os);
    if (got == SOCKET_ERROR) {
      const int e = WSAGetLastError();
      if (e != WSAEWOULDBLOCK) throw os_error(e);
      impl_->wait();
      continue;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

void TcpStream::write_all(const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    if (impl_->stopped()) throw Error("connection shut down", ErrorKind::Os);
    const int chunk = n > 1u << 30 ? 1 << 30 : static_cast<int>(n);
    const int put = ::send(impl_->s, p, chunk, 0);
    if (put == SOCKET_ERROR) {
      const int e = WSAGetLastError();
      if (e != WSAEWOULDBLOCK) throw os_error(e);
      impl_->wait();
      continue;
    }
    // A send may take only part of the chunk; the next round goes on from the first byte not
    // taken.
    p += put;
    n -= static_cast<size_t>(put);
  }
}

void TcpStream::shutdown() noexcept {
  // Set before the socket's own shutdown, so a thread which that one sends round its loop already
  // finds the stream stopped.
  SetEvent(impl_->stop.get());
  ::shutdown(impl_->s, SD_BOTH);
}

}  // namespace zundar::platform
