// Child processes started from a program and an argument vector.
//
// Every handle or descriptor the process opens is kept out of children: a
// child inherits only its own three standard streams.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zundar::platform {

enum class Stdio { Inherit, Null, Pipe };

struct Command {
  // A name without a path separator is searched the platform's way. A
  // relative path with separators ("ocf/vendor/agent") resolves against the
  // working directory; on Windows "/" becomes "\" and ".exe" is added when
  // the name has no extension.
  std::string program;
  std::vector<std::string> args;
  // Added to (or, with clear_env, making up) the child's environment; a later
  // entry wins; names compare without regard to case on Windows.
  std::vector<std::pair<std::string, std::string>> env;
  bool clear_env = false;
  Stdio std_in = Stdio::Inherit;
  Stdio std_out = Stdio::Inherit;
  Stdio std_err = Stdio::Inherit;
  // The child ends when this process ends, whatever the way (a crash or a
  // kill included): on Windows it is held in a job that closes with this
  // process, on Linux it gets SIGKILL when the thread that started it ends.
  // Best effort: where the system refuses, the child simply runs on.
  bool end_with_parent = false;
  // The child leads a group of its own that every process it starts joins
  // (a process group on Linux, a job on Windows), so that it can be ended
  // with all it started: kill() ends the whole group; once the child has
  // exited, reaping it (try_wait, wait) ends what is left of the group; and
  // destroying the Child ends the group and the child, reaped. On Windows
  // the group also ends with this process, as with end_with_parent. A
  // process that leaves the group on purpose (a new session on Linux) is no
  // longer part of it. Best effort on Windows: where the system refuses a
  // job, only the child itself is ended.
  bool own_group = false;
};

struct ExitStatus {
  // Empty when the process did not end by exiting (a signal on POSIX).
  std::optional<int> code;
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// The start of a stream read to its end: at most a given number of bytes
// kept, and how many that followed were read and dropped.
struct StreamHead {
  std::string text;
  uint64_t dropped = 0;
};

// How much of each output stream is kept where a child's output is only
// logged: enough to show what went wrong, and a child that writes without
// end costs no more memory than this.
inline constexpr size_t kLoggedOutputHead = 64 * 1024;
inline constexpr size_t kKeepAll = static_cast<size_t>(-1);

// " ... (N bytes dropped)" after a logged head that lost bytes; "" otherwise.
std::string dropped_note(uint64_t dropped);

// `arg` as it stands on a Windows command line, so that CommandLineToArgvW
// (and the C runtimes' parsers) give it back exactly: unquoted when it holds
// no blank, tab, line break, vertical tab or double quote (and is not
// empty); otherwise between double quotes, with a backslash before each
// double quote and the backslashes right before a double quote (or the
// closing one) doubled. Only ASCII is added, so quoting UTF-8 and then
// converting it gives what converting and then quoting would.
std::string windows_quoted_argument(std::string_view arg);

class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(intptr_t h) : h_(h) {}
  PipeReader(PipeReader&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
  PipeReader& operator=(PipeReader&& o) noexcept;
  ~PipeReader() { close(); }
  // Up to `n` bytes; 0 at the end of the stream. Fails with the system error.
  size_t read(char* buf, size_t n);
  // Everything up to the end of the stream.
  std::string read_to_end();
  // Reads to the end of the stream but keeps only the first `keep` bytes:
  // the writer is neither stalled nor cut off. A head that lost bytes does
  // not end inside a UTF-8 sequence; the bytes of such a partial sequence
  // count as dropped.
  StreamHead read_head(size_t keep);
  // How many bytes the pipe holds now, which a read takes without waiting
  // (the pending count on Linux, PeekNamedPipe on Windows); 0 at its end.
  size_t pending();
  void close();
  bool is_open() const { return h_ != -1; }

 private:
  friend class InterruptibleRead;
  friend void discard_rest(PipeReader pipe);
  intptr_t h_ = -1;
};

// The reads of one thread from a pipe, which another thread can interrupt:
// for a reader that the pipe's owner stops at a moment of its choosing, with
// nothing read and lost in between.
class InterruptibleRead {
 public:
  // Fails with the system's error when no wake-up can be made.
  InterruptibleRead();
  InterruptibleRead(const InterruptibleRead&) = delete;
  InterruptibleRead& operator=(const InterruptibleRead&) = delete;
  ~InterruptibleRead();
  // Up to `n` bytes of `pipe`, waiting for them; 0 at its end; nothing once
  // interrupt() was called (then no byte was taken from the pipe). Always
  // called from the same thread. Fails with the system error.
  std::optional<size_t> read(PipeReader& pipe, char* buf, size_t n);
  // Makes the read under way and every later one return nothing. On Windows
  // a read that was about to begin may still wait for bytes: the caller
  // repeats this until the reader answers.
  void interrupt();

 private:
  std::atomic<intptr_t> h_{-1};  // an eventfd on Linux, the reading thread on Windows
  std::atomic<bool> interrupted_{false};
};

// Takes a pipe whose output nobody wants any more and reads and drops what
// still comes, so that a writer left holding it is neither stalled nor cut
// off, until the pipe ends. On Linux one thread reads every such pipe (the
// call returns at once); on Windows the calling thread reads it to its end.
void discard_rest(PipeReader pipe);

class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(intptr_t h) : h_(h) {}
  PipeWriter(PipeWriter&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
  PipeWriter& operator=(PipeWriter&& o) noexcept;
  ~PipeWriter() { close(); }
  // Fails with the system error (a closed reading end included).
  void write_all(std::string_view data);
  void close();
  bool is_open() const { return h_ != -1; }

 private:
  intptr_t h_ = -1;
};

class Child {
 public:
  // Starts the command; fails with the system's error (kind NotFound when the
  // program does not exist) or when the command cannot be expressed safely.
  // The error's message names the program first, and where it was looked
  // for when it was searched: "cannot start 'velksetup' (searched ...): "
  // and the cause, since a system error alone ("File not found") does not
  // say what was missing.
  static Child spawn(const Command& cmd);

  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  // Closes handles only, so the process runs on unless killed; but a child
  // started with own_group is ended with its group (and reaped) first.
  ~Child();

  PipeWriter std_in;
  PipeReader std_out;
  PipeReader std_err;

  uint32_t id() const { return pid_; }
  // A value that stands for the process while this object lives: the process
  // handle on Windows, a pidfd on POSIX. Used by the abort facility.
  intptr_t raw_handle() const { return h_; }

  // The exit status if the process has ended; never blocks.
  std::optional<ExitStatus> try_wait();
  ExitStatus wait();
  // Whether the process has ended, without reaping it (or ending what is
  // left of its group); never blocks.
  bool has_exited();
  // Ends the process at once (exit code 1 on Windows, SIGKILL on POSIX),
  // with its group when it has one. A process that has already ended is not
  // an error.
  void kill();

 private:
  Child() = default;
  // The start itself, one per platform; spawn names the program in its
  // failures.
  static Child start(const Command& cmd);
  // Where `cmd.program` is looked for, in words, for a failed start: the
  // search path for a bare name, the full path for a relative one; empty
  // for an absolute path.
  static std::string searched(const Command& cmd);
  // Ends every process of the child's group (not yet reaped on POSIX, so
  // the group's number is still the child's).
  void end_group() noexcept;
  uint32_t pid_ = 0;
  intptr_t h_ = -1;
  // The job on Windows; on POSIX 1 when the child leads its own group.
  intptr_t group_ = -1;
  std::optional<ExitStatus> status_;  // cached: a child is reaped only once
};

// Ends the process behind a raw handle of Child::raw_handle. False on failure.
bool terminate_raw(intptr_t raw);

// For a program run from a terminal: a child of its own group does not get
// the terminal's interrupt, so on Linux this makes an interrupt, a hang-up,
// a termination request or a quit (SIGINT, SIGHUP, SIGTERM, SIGQUIT) that
// ends this process end the groups of its live own_group children first.
// A signal this process ignores stays ignored. Call it before any thread is
// started. Nothing to do on Windows (see the definition).
void end_child_groups_on_interrupt();

// While it lives, the terminal's interrupt and quit keys (Ctrl-C and the
// quit key on POSIX, Ctrl-C and Ctrl-Break on a Windows console) do not end
// this process: a program started meanwhile on the same terminal (an editor)
// decides what they do, as they reach it too. Children start with the
// default actions all the same. The previous actions come back at the end.
class TerminalInterruptsIgnored {
 public:
  TerminalInterruptsIgnored();
  ~TerminalInterruptsIgnored();
  TerminalInterruptsIgnored(const TerminalInterruptsIgnored&) = delete;
  TerminalInterruptsIgnored& operator=(const TerminalInterruptsIgnored&) = delete;

 private:
  struct Saved;
  Saved* saved_ = nullptr;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
  // Bytes read past the kept head of each stream (wait_with_output's `keep`).
  uint64_t out_dropped = 0;
  uint64_t err_dropped = 0;
};

// Writes nothing to stdin, reads both output pipes at the same time (so a
// child filling one cannot block on the other) and waits for the exit. Each
// stream keeps at most `keep` bytes (PipeReader::read_head).
Output wait_with_output(Child& child, size_t keep = kKeepAll);

// Runs `cmd` with stdout and stderr captured; stdin as the command says.
Output run_output(Command cmd);

}  // namespace zundar::platform
