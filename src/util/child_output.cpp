#include "util/child_output.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "base/utf8.hpp"

namespace zundar::child_output {

struct PipeDrain::State {
  platform::PipeReader pipe;
  size_t keep = 0;
  std::mutex mu;
  std::condition_variable cv;
  platform::StreamHead head;
  std::exception_ptr failure;
  bool done = false;
  // Set once the owner no longer wants the output: the reader keeps
  // nothing more.
  bool abandoned = false;
};

PipeDrain::PipeDrain(platform::PipeReader pipe, size_t keep) : state_(std::make_shared<State>()) {
  state_->keep = keep;
  if (!pipe.is_open()) {
    state_->done = true;
    return;
  }
  state_->pipe = std::move(pipe);
  try {
    std::thread([s = state_] {
      std::exception_ptr failure;
      try {
        char buf[65536];
        for (;;) {
          const size_t n = s->pipe.read(buf, sizeof buf);
          if (n == 0) break;
          std::lock_guard lk(s->mu);
          const size_t room = s->abandoned ? 0 : s->keep - s->head.text.size();
          const size_t take = std::min(n, room);
          s->head.text.append(buf, take);
          s->head.dropped += n - take;
        }
      } catch (...) {
        failure = std::current_exception();
      }
      s->pipe.close();
      std::lock_guard lk(s->mu);
      s->failure = failure;
      s->done = true;
      s->cv.notify_all();
    }).detach();
  } catch (...) {
    state_->pipe.close();
    throw;
  }
}

PipeDrain::~PipeDrain() {
  std::lock_guard lk(state_->mu);
  state_->abandoned = true;
  state_->head = {};
}

bool PipeDrain::closed_by(std::chrono::steady_clock::time_point until) {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, until, [&] { return state_->done; });
}

void PipeDrain::wait_closed() {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

platform::StreamHead PipeDrain::take() {
  std::lock_guard lk(state_->mu);
  if (state_->done && state_->failure) std::rethrow_exception(state_->failure);
  platform::StreamHead head = std::move(state_->head);
  state_->head = {};
  state_->abandoned = true;
  if (head.dropped > 0) {
    const size_t whole = utf8::without_cut_sequence(head.text);
    head.dropped += head.text.size() - whole;
    head.text.resize(whole);
  }
  return head;
}

ChildOutput::ChildOutput(platform::Child& child, size_t keep_out, size_t keep_err)
    : out_(std::move(child.std_out), keep_out), err_(std::move(child.std_err), keep_err) {}

Output ChildOutput::after_exit(std::chrono::milliseconds grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  out_.closed_by(until);
  err_.closed_by(until);
  return take();
}

Output ChildOutput::to_end() {
  out_.wait_closed();
  err_.wait_closed();
  return take();
}

Output ChildOutput::take() {
  Output o;
  o.out = out_.take();
  o.err = err_.take();
  return o;
}

namespace {

// How often a stream that waits for output looks whether its child ended.
constexpr std::chrono::milliseconds kProbe{100};

// The most a stream gives after its child was seen ended: far more than a
// pipe (grown by its writer, 1 MiB on Linux) and one read still hold of the
// child's output; the rest comes from a process left behind.
constexpr uint64_t kAfterEndBound = 4 * 1024 * 1024;

}  // namespace

struct OutputStream::State {
  platform::PipeReader pipe;
  std::mutex mu;
  std::condition_variable cv;
  std::string chunk;  // read and not yet handed over
  size_t pos = 0;     // how much of `chunk` was handed over
  std::exception_ptr failure;
  bool done = false;
  bool abandoned = false;
};

OutputStream::OutputStream(platform::PipeReader pipe, platform::Child& child)
    : state_(std::make_shared<State>()),
      child_(child),
      last_probe_(std::chrono::steady_clock::now()) {
  if (!pipe.is_open()) {
    state_->done = true;
    return;
  }
  state_->pipe = std::move(pipe);
  try {
    std::thread([s = state_] {
      std::exception_ptr failure;
      try {
        std::string buf(64 * 1024, '\0');
        for (;;) {
          const size_t n = s->pipe.read(buf.data(), buf.size());
          if (n == 0) break;
          std::unique_lock lk(s->mu);
          s->cv.wait(lk, [&] { return s->abandoned || s->pos == s->chunk.size(); });
          if (s->abandoned) continue;  // read on, so a writer left behind is not stalled
          s->chunk.assign(buf.data(), n);
          s->pos = 0;
          s->cv.notify_all();
        }
      } catch (...) {
        failure = std::current_exception();
      }
      s->pipe.close();
      std::lock_guard lk(s->mu);
      s->failure = failure;
      s->done = true;
      s->cv.notify_all();
    }).detach();
  } catch (...) {
    state_->pipe.close();
    throw;
  }
}

OutputStream::~OutputStream() {
  std::lock_guard lk(state_->mu);
  state_->abandoned = true;
  state_->chunk = {};
  state_->pos = 0;
  state_->cv.notify_all();
}

size_t OutputStream::read(char* buf, size_t n) {
  using clock = std::chrono::steady_clock;
  State& s = *state_;
  std::unique_lock lk(s.mu);
  for (;;) {
    // Asked at most once a probe interval, output waiting or not: a process
    // left behind that writes on must not keep the output going.
    if (!ended_ && clock::now() - last_probe_ >= kProbe) {
      lk.unlock();
      const bool ended = child_.try_wait().has_value();
      lk.lock();
      last_probe_ = clock::now();
      ended_ = ended;
    }
    if (s.pos < s.chunk.size()) {
      // What waits was written by the child before it ended, however late
      // the caller comes for it; past what a pipe and a read can hold, it
      // is a writer left behind.
      if (ended_ && after_end_ >= kAfterEndBound) return 0;
      const size_t k = std::min(n, s.chunk.size() - s.pos);
      std::copy_n(s.chunk.data() + s.pos, k, buf);
      s.pos += k;
      if (ended_) after_end_ += k;
      if (s.pos == s.chunk.size()) s.cv.notify_all();
      return k;
    }
    if (s.done) {
      if (s.failure) std::rethrow_exception(s.failure);
      return 0;
    }
    // Only the time spent waiting for output counts towards the grace: a
    // caller that fell behind loses nothing.
    if (ended_ && waited_after_end_ >= kExitGrace) return 0;
    const auto before = clock::now();
    s.cv.wait_for(lk, kProbe);
    if (ended_) waited_after_end_ += clock::now() - before;
  }
}

}  // namespace zundar::child_output
