#include "util/child_output.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "base/utf8.hpp"

namespace zundar::child_output {

namespace {

constexpr size_t kReadSize = 64 * 1024;

// How often an owner that waits for its reader to answer interrupts it
// again: on Windows an interrupt can come just before the reader's read
// begins, and that read would wait for bytes.
constexpr std::chrono::milliseconds kInterruptAgain{20};

// How often a stream that waits for output looks whether its child ended.
constexpr std::chrono::milliseconds kProbe{100};

}  // namespace

struct PipeDrain::State {
  platform::PipeReader pipe;
  platform::InterruptibleRead reading;
  size_t keep = 0;
  std::mutex mu;
  std::condition_variable cv;
  platform::StreamHead head;
  std::exception_ptr failure;
  bool done = false;       // the pipe ended (or failed)
  bool cut_asked = false;  // the owner wants the output as it stands
  bool cut = false;        // the reader has added what the pipe held then
  // Set once the owner no longer wants the output: nothing more is kept.
  bool abandoned = false;

  void keep_bytes(const char* p, size_t n) {
    const size_t room = abandoned ? 0 : keep - head.text.size();
    const size_t take = std::min(n, room);
    head.text.append(p, take);
    head.dropped += n - take;
  }
};

// The reader of a PipeDrain: the pipe's bytes as they come, until its end,
// or until the owner asks for the output as it stands: then what the pipe
// holds at that moment is read too and the rest goes to discard_rest.
void PipeDrain::drain(const std::shared_ptr<State>& s) {
  std::exception_ptr failure;
  try {
    char buf[kReadSize];
    for (;;) {
      const std::optional<size_t> n = s->reading.read(s->pipe, buf, sizeof buf);
      std::unique_lock lk(s->mu);
      if (n == size_t{0}) break;
      if (n) s->keep_bytes(buf, *n);
      if (!s->cut_asked && !s->abandoned) continue;
      if (!s->abandoned) {
        for (size_t left = s->pipe.pending(); left > 0;) {
          const size_t got = s->pipe.read(buf, std::min(left, sizeof buf));
          if (got == 0) break;
          s->keep_bytes(buf, got);
          left -= got;
        }
      }
      s->cut = true;
      s->cv.notify_all();
      platform::PipeReader rest = std::move(s->pipe);
      lk.unlock();
      platform::discard_rest(std::move(rest));
      return;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  s->pipe.close();
  std::lock_guard lk(s->mu);
  s->failure = failure;
  s->done = true;
  s->cv.notify_all();
}

PipeDrain::PipeDrain(platform::PipeReader pipe, size_t keep) : state_(std::make_shared<State>()) {
  state_->keep = keep;
  if (!pipe.is_open()) {
    state_->done = true;
    return;
  }
  state_->pipe = std::move(pipe);
  try {
    std::thread([s = state_] { drain(s); }).detach();
  } catch (...) {
    state_->pipe.close();
    throw;
  }
}

PipeDrain::~PipeDrain() {
  std::lock_guard lk(state_->mu);
  state_->abandoned = true;
  state_->head = {};
  // A reader that misses this (Windows) notices at its next bytes.
  if (!state_->done && !state_->cut) state_->reading.interrupt();
}

void PipeDrain::ask_cut() {
  std::lock_guard lk(state_->mu);
  state_->cut_asked = true;
  if (!state_->done) state_->reading.interrupt();
}

platform::StreamHead PipeDrain::take_cut() {
  {
    std::unique_lock lk(state_->mu);
    while (!state_->done && !state_->cut) {
      if (state_->cv.wait_for(lk, kInterruptAgain, [&] { return state_->done || state_->cut; })) {
        break;
      }
      state_->reading.interrupt();
    }
  }
  return take();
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

Output ChildOutput::after_exit() {
  out_.ask_cut();
  err_.ask_cut();
  Output o;
  o.out = out_.take_cut();
  o.err = err_.take_cut();
  return o;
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

struct OutputStream::State {
  platform::PipeReader pipe;
  platform::InterruptibleRead reading;
  std::mutex mu;
  std::condition_variable cv;
  std::string chunk;  // read and not yet handed over
  size_t pos = 0;     // how much of `chunk` was handed over
  std::exception_ptr failure;
  bool done = false;       // the pipe ended (or failed)
  bool cut_asked = false;  // the child ended: the output is what was read and what the pipe holds
  bool cut = false;        // that is all in `chunk`
  bool abandoned = false;

  bool handed_over() const { return pos == chunk.size(); }
};

// The reader of an OutputStream: one chunk at a time, the next read only
// once the caller took the last. At the child's end what the pipe holds then
// joins what waits, and the rest goes to discard_rest.
void OutputStream::stream(const std::shared_ptr<State>& s) {
  std::exception_ptr failure;
  try {
    std::string buf(kReadSize, '\0');
    for (;;) {
      bool stop = false;
      {
        std::unique_lock lk(s->mu);
        s->cv.wait(lk, [&] { return s->abandoned || s->cut_asked || s->handed_over(); });
        stop = s->abandoned || s->cut_asked;
      }
      std::optional<size_t> n;
      if (!stop) n = s->reading.read(s->pipe, buf.data(), buf.size());
      std::unique_lock lk(s->mu);
      if (n == size_t{0}) break;
      if (n && !s->abandoned) {
        // Read only once the last chunk was handed over.
        s->chunk.assign(buf.data(), *n);
        s->pos = 0;
        s->cv.notify_all();
      }
      if (!s->cut_asked && !s->abandoned) continue;
      if (!s->abandoned) {
        std::string rest = s->chunk.substr(s->pos);
        for (size_t left = s->pipe.pending(); left > 0;) {
          const size_t got = s->pipe.read(buf.data(), std::min(left, buf.size()));
          if (got == 0) break;
          rest.append(buf.data(), got);
          left -= got;
        }
        s->chunk = std::move(rest);
        s->pos = 0;
      }
      s->cut = true;
      s->cv.notify_all();
      platform::PipeReader held = std::move(s->pipe);
      lk.unlock();
      platform::discard_rest(std::move(held));
      return;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  s->pipe.close();
  std::lock_guard lk(s->mu);
  s->failure = failure;
  s->done = true;
  s->cv.notify_all();
}

OutputStream::OutputStream(platform::PipeReader pipe, platform::Child& child)
    : state_(std::make_shared<State>()), child_(child) {
  if (!pipe.is_open()) {
    state_->done = true;
    return;
  }
  state_->pipe = std::move(pipe);
  try {
    std::thread([s = state_] { stream(s); }).detach();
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
  // A reader that misses this (Windows) notices at its next bytes.
  if (!state_->done && !state_->cut) state_->reading.interrupt();
  state_->cv.notify_all();
}

size_t OutputStream::read(char* buf, size_t n) {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  for (;;) {
    if (!s.cut_asked && !s.done) {
      // Asked at every call, not only when the output runs dry: a process
      // left behind that writes faster than the caller takes the output
      // keeps bytes waiting for ever, and those it writes after the child's
      // end are not the child's. What was read by now, and what the pipe
      // holds now, is still given.
      lk.unlock();
      const bool ended = child_.has_exited();
      lk.lock();
      if (ended && !s.cut_asked && !s.done) {
        s.cut_asked = true;
        s.reading.interrupt();
        s.cv.notify_all();
      }
    }
    if (!s.handed_over()) {
      // What waits was read before the child ended, or held by the pipe
      // then, however late the caller comes for it.
      const size_t k = std::min(n, s.chunk.size() - s.pos);
      std::copy_n(s.chunk.data() + s.pos, k, buf);
      s.pos += k;
      if (s.handed_over()) s.cv.notify_all();
      return k;
    }
    if (s.cut) return 0;
    if (s.done) {
      if (s.failure) std::rethrow_exception(s.failure);
      return 0;
    }
    if (s.cut_asked) {
      // Again, for a reader the last interrupt missed (Windows).
      s.reading.interrupt();
      s.cv.wait_for(lk, kInterruptAgain);
      continue;
    }
    // Nothing waits: asked again (at the top) while the output stays dry.
    if (!s.handed_over() || s.done) continue;
    s.cv.wait_for(lk, kProbe);
  }
}

}  // namespace zundar::child_output
