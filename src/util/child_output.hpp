// Reading what a child of this process writes: the one way every child's
// output pipes are read (tools, agents, handlers, the control program's
// queries).
//
// A child's output is not over when the child is: a process that left its
// group (a new session, a service or daemon the child started, a wrapper's
// helper) keeps the pipe open for as long as it lives, and a reader that
// waits for the end of the pipe waits for that process, not for the child.
// So each pipe is read on a thread of its own that owns it and is left
// behind, and the caller decides how long to wait for the end: for a tool or
// an agent, until the child has ended and a short grace after (what
// arrived by then is its output); for a handler, until the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/process.hpp"

namespace zundar::child_output {

// How long the output of a child that has ended may still take to close.
// With nothing holding them, its pipes close at the child's end, and this
// costs nothing; otherwise it is the time the readers have to take in what
// the child wrote before it ended (still in the pipe) on a busy machine.
inline constexpr std::chrono::milliseconds kExitGrace{1000};

// One pipe read to its end on a thread of its own, keeping only its head.
// The thread shares its state with this object and outlives it when
// something still holds the pipe; it then goes on reading (and dropping),
// so that a writer left behind is neither stalled nor cut off.
class PipeDrain {
 public:
  // A pipe that is not open is done at once. Fails (std::system_error)
  // when no thread can be started; the pipe is closed then.
  PipeDrain(platform::PipeReader pipe, size_t keep);
  PipeDrain(const PipeDrain&) = delete;
  PipeDrain& operator=(const PipeDrain&) = delete;
  ~PipeDrain();

  // True once the end of the pipe was read; false when `until` came first.
  bool closed_by(std::chrono::steady_clock::time_point until);
  // Waits for the end of the pipe, however long that takes.
  void wait_closed();
  // What has been read so far, as read_head keeps it (a head that lost
  // bytes does not end inside a UTF-8 sequence); the read error instead
  // when the pipe ended with one. Whatever is read afterwards is dropped.
  platform::StreamHead take();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Both output streams of a child.
struct Output {
  platform::StreamHead out;
  platform::StreamHead err;
};

class ChildOutput {
 public:
  // Takes the child's open output pipes (those not open are empty) and
  // starts reading them; keeps at most `keep_out` and `keep_err` bytes.
  ChildOutput(platform::Child& child, size_t keep_out, size_t keep_err);

  // To be called once the child has ended: waits for both pipes to close,
  // but no longer than `grace`, and gives what they held by then. Fails
  // with the read error of a pipe that ended with one.
  Output after_exit(std::chrono::milliseconds grace = kExitGrace);
  // Waits for both pipes to close, however long that takes: for a child
  // whose output is read to its very end.
  Output to_end();

 private:
  Output take();
  PipeDrain out_;
  PipeDrain err_;
};

// The output of a child that runs long (the event tool), read as it comes.
// The pipe is read on a thread of its own that hands over one chunk at a
// time: a caller that falls behind stalls the child as a direct read would.
class OutputStream {
 public:
  // `child` must outlive this object. Fails (std::system_error) when no
  // thread can be started; the pipe is closed then.
  OutputStream(platform::PipeReader pipe, platform::Child& child);
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  ~OutputStream();

  // Up to `n` bytes as they come; 0 at the end of the output: the pipe has
  // closed, or the child has ended (it is reaped) and either nothing came
  // while this waited `kExitGrace` for more, or far more came than the
  // child can have left in the pipe (a process left behind writes on).
  // Fails with the pipe's read error.
  size_t read(char* buf, size_t n);

 private:
  struct State;
  std::shared_ptr<State> state_;
  platform::Child& child_;
  std::chrono::steady_clock::time_point last_probe_;  // when the child was last asked
  bool ended_ = false;                                // the child was seen ended
  // Since then: the time spent waiting for output, the bytes given.
  std::chrono::steady_clock::duration waited_after_end_{};
  uint64_t after_end_ = 0;
};

}  // namespace zundar::child_output
