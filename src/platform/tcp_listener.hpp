// The server side of TCP: a listening socket and the connections it accepts.
//
// Sockets are never inherited by child processes. A listener can be stopped
// from another thread: a poll waiting on it (on any of its handles) returns
// at once, and every later accept fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/socket_addr.hpp"

namespace zundar {
class Error;
}

namespace zundar::platform {

// Shared by every handle of one listening socket and by the connections it
// accepted: the stop flag and what wakes a wait on it.
struct ListenerState;

// One accepted connection. Its reads and writes wait until a deadline at
// most, and end at once when the listener it came from is stopped.
class TcpConnection {
 public:
  using Clock = std::chrono::steady_clock;

  TcpConnection() = default;
  TcpConnection(intptr_t h, std::shared_ptr<ListenerState> stop) : h_(h), stop_(std::move(stop)) {}
  TcpConnection(TcpConnection&& o) noexcept
      : h_(std::exchange(o.h_, -1)),
        stop_(std::move(o.stop_)),
        handed_(std::exchange(o.handed_, 0)) {}
  TcpConnection& operator=(TcpConnection&& o) noexcept {
    std::swap(h_, o.h_);
    std::swap(stop_, o.stop_);
    std::swap(handed_, o.handed_);
    return *this;
  }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection();

  explicit operator bool() const { return h_ != -1; }

  // Up to `n` bytes; 0 once the peer has ended its sending side. Fails with
  // the system's error, with a timeout (`timed_out`) once `deadline` has
  // passed without a byte, or with "listener stopped" (`stopped`).
  size_t read(char* buf, size_t n, Clock::time_point deadline);
  // Every byte of `parts`, in order. `deadline` bounds the whole write, not
  // each send, so a client that takes the bytes slowly cannot stretch it.
  // Fails like `read`; what was sent before the failure stays sent.
  void write_all(std::initializer_list<std::string_view> parts, Clock::time_point deadline);
  // Ends our sending side: the peer reads the end of the stream.
  void shutdown_write();
  // Whether the listener this connection came from has been stopped.
  bool stopped() const;
  // Bytes handed to the system that the peer has not acknowledged yet
  // (those not sent yet included); nothing where the system does not tell.
  // With no new bytes handed over, it falls only as the peer takes bytes in.
  std::optional<size_t> unacknowledged() const;

  // Calls that never wait, for a loop that polls many connections at once.
  // Up to `n` bytes, 0 at the peer's end of stream; nothing when no byte is
  // there yet. Fails with the system's error.
  std::optional<size_t> try_read(char* buf, size_t n);
  // As much of `parts`, in order, as the system takes now; 0 when it takes
  // nothing. Fails with the system's error.
  size_t try_write(std::span<const std::string_view> parts);

  // The socket, for `TcpListener::poll`.
  intptr_t handle() const { return h_; }

 private:
  intptr_t h_ = -1;
  std::shared_ptr<ListenerState> stop_;
  // Bytes handed to the system by the writes above, for systems that count
  // only what went out.
  uint64_t handed_ = 0;
};

// Whether `e` (thrown by a read or write above) is a bound that was reached.
bool timed_out(const Error& e);

// One socket of a poll: what to wait for, and what was found.
struct PollItem {
  enum : unsigned { kRead = 1, kWrite = 2 };
  intptr_t handle = -1;
  unsigned wanted = 0;
  // Set by the poll. An error or a hang-up on the socket counts as both
  // readable and writable: the next call on it tells which.
  unsigned ready = 0;
};

class TcpListener {
 public:
  // Binds and listens (backlog 128). `dual_stack` makes an IPv6 wildcard
  // socket take IPv4 connections too; otherwise the system's default stays.
  // On POSIX the address may be reused at once after an earlier listener
  // on it has gone. Fails with the system's error.
  static TcpListener bind(const net::SocketAddr& addr, bool dual_stack);

  TcpListener(TcpListener&& o) noexcept : s_(std::move(o.s_)), h_(std::exchange(o.h_, -1)) {}
  TcpListener& operator=(TcpListener&& o) noexcept {
    std::swap(s_, o.s_);
    std::swap(h_, o.h_);
    return *this;
  }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // A second handle of the same socket. Fails with the system's error.
  TcpListener try_clone() const;

  // The next connection when one is waiting, else an empty one; never waits.
  // Fails with the system's error, or, once the listener has been stopped,
  // with "listener stopped".
  TcpConnection try_accept();

  // Waits until one of `items` (the listener's own `handle` among them, for
  // a connection to accept) is ready, `deadline` has passed or the listener
  // is stopped; sets each item's `ready`. Fails with the system's error.
  void poll(std::span<PollItem> items, TcpConnection::Clock::time_point deadline) const;
  intptr_t handle() const { return h_; }

  // Stops the socket for every handle: a waiting poll returns, later accepts
  // fail, and so do the waits of its connections' reads and writes. Safe to
  // call from any thread.
  void stop();
  bool stopped() const;

  // The address the socket is bound to (with the port the system chose for
  // port 0).
  net::SocketAddr local_addr() const;

  using State = ListenerState;

 private:
  explicit TcpListener(std::shared_ptr<State> s, intptr_t h) : s_(std::move(s)), h_(h) {}
  std::shared_ptr<State> s_;
  intptr_t h_ = -1;
};

}  // namespace zundar::platform
