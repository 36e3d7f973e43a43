// Reading what a child of this process writes: the one way every child's
// output pipes are read (tools, agents, handlers, the control program's
// queries).
//
// A child's output is not over when the child is: a process that left its
// group (a new session, a service or daemon the child started, a wrapper's
// helper) keeps the pipe open for as long as it lives, and may write to it.
// So a child's output is what it had written when it ended: what was read
// by then and what the pipe still held at that moment, nothing written
// later. Each pipe is read on a thread of its own until then; a pipe still
// held after it is handed to the one reader that drops what comes to such
// pipes (platform::discard_rest), and the thread ends. A handler's output
// alone is read to its very end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/process.hpp"

namespace zundar::child_output {

// One pipe read on a thread of its own, keeping only its head.
class PipeDrain {
 public:
  // A pipe that is not open is done at once. Fails (std::system_error, or
  // Error when no wake-up for the thread can be made) when no thread can
  // be started; the pipe is closed then.
  PipeDrain(platform::PipeReader pipe, size_t keep);
  PipeDrain(const PipeDrain&) = delete;
  PipeDrain& operator=(const PipeDrain&) = delete;
  // What is still read is dropped; a pipe still held goes to
  // platform::discard_rest.
  ~PipeDrain();

  // The output as it stands now: what was read and what the pipe holds at
  // this moment. Asked of both pipes of a child first (ask_cut), then taken
  // (take_cut), so that one moment stands for both.
  void ask_cut();
  // Waits for the reader to answer ask_cut (at once, as it reads only bytes
  // already in the pipe) and gives the output as take() does.
  platform::StreamHead take_cut();
  // Waits for the end of the pipe, however long that takes.
  void wait_closed();
  // What has been read so far, as read_head keeps it (a head that lost
  // bytes does not end inside a UTF-8 sequence); the read error instead
  // when the pipe ended with one. Whatever is read afterwards is dropped.
  platform::StreamHead take();

 private:
  struct State;
  // The reader's thread.
  static void drain(const std::shared_ptr<State>& s);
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

  // To be called as soon as the child has ended, before it is reaped where
  // that can be (reaping a child of its own group ends the rest of the
  // group): what it wrote until then, whatever still holds its pipes. Fails
  // with the read error of a pipe that ended with one.
  Output after_exit();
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
  // `child` must outlive this object. Fails (std::system_error, or Error
  // when no wake-up for the thread can be made) when no thread can be
  // started; the pipe is closed then.
  OutputStream(platform::PipeReader pipe, platform::Child& child);
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  ~OutputStream();

  // Up to `n` bytes as they come; 0 at the end of the output: the pipe has
  // closed, or the child has ended (it is not reaped here) and all it had
  // written by then was given. Fails with the pipe's read error.
  size_t read(char* buf, size_t n);

 private:
  struct State;
  // The reader's thread.
  static void stream(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
  platform::Child& child_;
};

}  // namespace zundar::child_output
