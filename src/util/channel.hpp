// An unbounded multi-sender, single-receiver channel.
//
// A send fails with "sending on a disconnected channel" once the receiver is
// gone; a receive reports the channel closed once every sender is gone and
// every value sent before has been taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace zundar {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  // Sent and not yet taken by the receiver. The receiver swaps the whole
  // queue out at once and the two vectors trade places back and forth, so
  // neither side allocates per value once both have grown.
  std::vector<T> queue;
  size_t senders = 1;
  bool receiver_alive = true;
  // Set while the receiver sleeps: a send wakes it only then, so a busy
  // receiver costs its senders no system call per value.
  bool receiver_waiting = false;
};
}  // namespace detail

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender; the receiver sees the channel closed after the last.
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lk(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }

  void send(T value) const {
    bool wake;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->receiver_alive) throw Error("sending on a disconnected channel");
      s_->queue.push_back(std::move(value));
      wake = s_->receiver_waiting;
    }
    if (wake) s_->cv.notify_one();
  }

  // Sends every value of `values` in order under one lock and with at most
  // one wake-up, and empties it: a producer of many small values pays for
  // the lock and the wake-up once per batch instead of once per value.
  void send_all(std::vector<T>& values) const {
    if (values.empty()) return;
    bool wake;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->receiver_alive) throw Error("sending on a disconnected channel");
      if (s_->queue.empty()) {
        // The usual case with a receiver that keeps up: hand the whole
        // batch over and keep the queue's old storage for the next one.
        s_->queue.swap(values);
      } else {
        for (auto& v : values) s_->queue.push_back(std::move(v));
      }
      wake = s_->receiver_waiting;
    }
    values.clear();
    if (wake) s_->cv.notify_one();
  }

  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    taken_ = std::move(o.taken_);
    next_ = std::exchange(o.next_, 0);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks for the next value; empty once the channel is closed and drained.
  std::optional<T> recv() {
    if (has_taken()) return take_local();
    std::unique_lock lk(s_->mu);
    s_->receiver_waiting = true;
    s_->cv.wait(lk, [&] { return !s_->queue.empty() || s_->senders == 0; });
    s_->receiver_waiting = false;
    return take(lk);
  }

  // Waits for the next value until `deadline`.
  template <class Clock, class Dur>
  RecvStatus recv_until(std::chrono::time_point<Clock, Dur> deadline, std::optional<T>& out) {
    if (has_taken()) {
      out = take_local();
      return RecvStatus::Value;
    }
    std::unique_lock lk(s_->mu);
    s_->receiver_waiting = true;
    const bool ready =
        s_->cv.wait_until(lk, deadline, [&] { return !s_->queue.empty() || s_->senders == 0; });
    s_->receiver_waiting = false;
    if (!ready) return RecvStatus::Timeout;
    out = take(lk);
    return out ? RecvStatus::Value : RecvStatus::Closed;
  }

  // Takes a value only if one is waiting.
  RecvStatus try_recv(std::optional<T>& out) {
    if (has_taken()) {
      out = take_local();
      return RecvStatus::Value;
    }
    std::unique_lock lk(s_->mu);
    if (s_->queue.empty()) return s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout;
    out = take(lk);
    return RecvStatus::Value;
  }

  // Drops the receiving end: later sends fail, waiting values are released.
  void close() {
    if (!s_) return;
    taken_.clear();
    next_ = 0;
    std::vector<T> dropped;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->queue);
    }
    s_.reset();
  }

 private:
  // Values taken from the queue in one swap and not handed out yet: the
  // receiver goes to the lock once per batch of sends, not once per value.
  bool has_taken() const { return next_ < taken_.size(); }

  std::optional<T> take_local() { return std::optional<T>(std::move(taken_[next_++])); }

  // Called with the lock held and nothing left in `taken_`.
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (s_->queue.empty()) return std::nullopt;
    taken_.clear();
    next_ = 0;
    // A burst may have grown the storage far past the usual batch: give it
    // back rather than keep it for the life of the channel.
    if (taken_.capacity() > kKeepCapacity) std::vector<T>().swap(taken_);
    taken_.swap(s_->queue);
    return take_local();
  }

  static constexpr size_t kKeepCapacity = 4096;

  std::shared_ptr<detail::ChannelState<T>> s_;
  std::vector<T> taken_;
  size_t next_ = 0;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace zundar
