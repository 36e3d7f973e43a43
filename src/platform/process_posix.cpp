#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/error.hpp"
#include "process.hpp"
#include "system.hpp"

extern char** environ;

namespace zundar::platform {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string env_value(const std::vector<std::string>& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->size() > name.size() && it->compare(0, name.size(), name) == 0 &&
        (*it)[name.size()] == '=') {
      return it->substr(name.size() + 1);
    }
  }
  return {};
}

// Where a bare name is searched when the child's PATH is empty or unset.
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// The program to execute: a bare name is searched on the child's PATH.
std::string resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = env_value(env, "PATH");
  if (path.empty()) path = kDefaultPath;
  size_t start = 0;
  // As the shells report it: a program that is there but may not be run is
  // "Permission denied" (unless a later directory has a runnable one), not
  // "No such file or directory".
  int err = ENOENT;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) {
      // A directory passes the check (it is searchable) but cannot be run;
      // the search goes on past it as the shells do.
      struct stat st;
      if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
      err = EACCES;
    } else if (errno == EACCES) {
      err = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw Error::os(error_text(err), err);
}

void check_no_nul(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) {
    throw Error("nul byte found in provided data", ErrorKind::InvalidData);
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The groups of the live children started with own_group, for the handler
// of end_child_groups_on_interrupt: a slot holds a child's pid (its group's
// number) from its start until just before it is reaped. Lock-free, so the
// handler may read it. More children than slots at once go unlisted.
std::atomic<pid_t> live_groups[256];

// Set by the handler before it reads the slots. From then on no child is
// reaped: a number the handler read could otherwise be freed and taken by a
// stranger's group before it signals it. The process is ending anyway.
std::atomic<bool> ending{false};

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void list_group(pid_t pid) {
  for (auto& slot : live_groups) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, pid)) break;
  }
  // An interrupt that came while the child was being started may have missed
  // it: the handler's thread is ending the process, this one ends the group.
  if (ending.load()) ::kill(-pid, SIGKILL);
}

// Before the child is reaped.
void unlist_group(pid_t pid) {
  for (auto& slot : live_groups) {
    pid_t listed = pid;
    if (slot.compare_exchange_strong(listed, 0)) break;
  }
  if (ending.load()) {
    for (;;) pause();  // until the handler's signal ends the process
  }
}

extern "C" void end_groups_and_reraise(int sig) {
  ending.store(true);
  for (auto& slot : live_groups) {
    const pid_t pid = slot.load();
    if (pid <= 0) continue;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // the leader too, should it have changed its group
  }
  // The signal's own action ends the process once the handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

// posix_spawn cannot ask for the parent-death signal, so a child bound to
// this process is forked by hand. Between fork and exec the child runs only
// async-signal-safe calls on what was prepared before the fork; an exec
// failure comes back through a close-on-exec pipe.
pid_t spawn_bound(const std::string& path, const std::vector<char*>& argv,
                  const std::vector<char*>& envp, const Fd (&child_end)[3], bool own_group) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw last_os_error();
  Fd report_r{report[0]}, report_w{report[1]};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw last_os_error();
  if (pid == 0) {
    // SIGKILL once the forking thread ends; a parent already gone before
    // the request took effect is caught by the check after it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    bool streams_set = !own_group || setpgid(0, 0) == 0;
    for (int i = 0; i < 3 && streams_set; ++i) {
      if (child_end[i].fd < 0) continue;
      if (child_end[i].fd == i) {
        streams_set = fcntl(i, F_SETFD, 0) == 0;
      } else {
        streams_set = dup2(child_end[i].fd, i) >= 0;
      }
    }
    if (streams_set) {
      // As for the other children: nothing beyond the three streams, even a
      // descriptor some library opened without close-on-exec. (Marked, not
      // closed: the report pipe must stay open until the exec.)
      syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
      // Every signal at its default and none blocked, as posix_spawn does.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(path.c_str(), argv.data(), envp.data());
    }
    const int err = errno;
    [[maybe_unused]] ssize_t w = write(report_w.fd, &err, sizeof err);
    _exit(127);
  }
  ::close(report_w.release());
  int err = 0;
  ssize_t n;
  while ((n = read(report_r.fd, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw os_error(err);
  }
  return pid;
}

}  // namespace

PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  close();
  h_ = std::exchange(o.h_, -1);
  return *this;
}

size_t PipeReader::read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(static_cast<int>(h_), buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) throw last_os_error();
  }
}

void PipeReader::close() {
  if (h_ != -1) ::close(static_cast<int>(std::exchange(h_, -1)));
}

size_t PipeReader::pending() {
  int n = 0;
  if (::ioctl(static_cast<int>(h_), FIONREAD, &n) != 0) throw last_os_error();
  return n > 0 ? static_cast<size_t>(n) : 0;
}

InterruptibleRead::InterruptibleRead() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw last_os_error();
  h_ = fd;
}

InterruptibleRead::~InterruptibleRead() { ::close(static_cast<int>(h_.load())); }

std::optional<size_t> InterruptibleRead::read(PipeReader& pipe, char* buf, size_t n) {
  pollfd p[2] = {{static_cast<int>(pipe.h_), POLLIN, 0}, {static_cast<int>(h_.load()), POLLIN, 0}};
  for (;;) {
    if (interrupted_.load()) return std::nullopt;
    p[0].revents = p[1].revents = 0;
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw last_os_error();
    }
    if (p[1].revents != 0) return std::nullopt;
    // Bytes, the end or an error: the read does not wait.
    if (p[0].revents != 0) return pipe.read(buf, n);
  }
}

void InterruptibleRead::interrupt() {
  interrupted_.store(true);
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(static_cast<int>(h_.load()), &one, sizeof one);
}

namespace {

// The one thread that reads and drops what comes to pipes nobody wants any
// more (discard_rest), and its epoll set; a pipe leaves the set at its end.
struct Discarder {
  int epoll = -1;
  int null = -1;  // where the bytes go without being copied, when it opens
};

void discard_loop(Discarder d) {
  epoll_event events[64];
  static char scratch[65536];
  for (;;) {
    const int n = ::epoll_wait(d.epoll, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      ssize_t r = -1;
      if (d.null >= 0) {
        r = ::splice(fd, nullptr, d.null, nullptr, 1 << 20, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
      }
      if (r < 0 && errno != EAGAIN && errno != EINTR) {
        // The pipe holds bytes or has ended: the read does not wait.
        r = ::read(fd, scratch, sizeof scratch);
      }
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        ::epoll_ctl(d.epoll, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
      }
    }
  }
}

// Null when the system refuses the epoll set or the thread.
const Discarder* discarder() {
  static const Discarder* const d = []() -> const Discarder* {
    Discarder made;
    made.epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (made.epoll < 0) return nullptr;
    made.null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    try {
      std::thread(discard_loop, made).detach();
    } catch (const std::system_error&) {
      ::close(made.epoll);
      if (made.null >= 0) ::close(made.null);
      return nullptr;
    }
    return new Discarder(made);
  }();
  return d;
}

}  // namespace

void discard_rest(PipeReader pipe) {
  if (!pipe.is_open()) return;
  const Discarder* d = discarder();
  if (d == nullptr) return;  // closed: its writer gets a broken pipe
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = static_cast<int>(pipe.h_);
  if (::epoll_ctl(d->epoll, EPOLL_CTL_ADD, ev.data.fd, &ev) == 0) pipe.h_ = -1;
}

PipeWriter& PipeWriter::operator=(PipeWriter&& o) noexcept {
  close();
  h_ = std::exchange(o.h_, -1);
  return *this;
}

void PipeWriter::write_all(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL does not apply to pipes: SIGPIPE is ignored process-wide
    // by the programs, so a closed reader shows up as EPIPE here.
    ssize_t r = ::write(static_cast<int>(h_), data.data(), data.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      throw last_os_error();
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
}

void PipeWriter::close() {
  if (h_ != -1) ::close(static_cast<int>(std::exchange(h_, -1)));
}

Child Child::start(const Command& cmd) {
  check_no_nul(cmd.program);
  for (const auto& a : cmd.args) check_no_nul(a);

  // The child's environment: inherited (unless cleared) plus the additions,
  // a later entry replacing an earlier one of the same name.
  std::vector<std::string> env;
  std::map<std::string, size_t> index;
  auto put = [&](std::string name, std::string_view value) {
    check_no_nul(name);
    check_no_nul(value);
    std::string entry = name + "=" + std::string(value);
    auto [it, fresh] = index.emplace(std::move(name), env.size());
    if (fresh) {
      env.push_back(std::move(entry));
    } else {
      env[it->second] = std::move(entry);
    }
  };
  if (!cmd.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      put(std::string(kv.substr(0, eq)), kv.substr(eq + 1));
    }
  }
  for (const auto& [k, v] : cmd.env) put(k, v);

  std::string path = resolve_program(cmd.program, env);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  // Children start with no blocked signals and every disposition at its
  // default (SIGPIPE above all, which the daemon ignores).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.own_group) {
    // Group number 0: the child's own pid, set before the exec so that no
    // process it starts can be outside the group.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  Fd parent_end[3], child_end[3];
  const Stdio modes[3] = {cmd.std_in, cmd.std_out, cmd.std_err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) throw last_os_error();
      if (i == 0) {
        child_end[i].fd = p[0];
        parent_end[i].fd = p[1];
      } else {
        child_end[i].fd = p[1];
        parent_end[i].fd = p[0];
      }
    } else if (modes[i] == Stdio::Null) {
      child_end[i].fd = open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (child_end[i].fd < 0) throw last_os_error();
    }
    if (child_end[i].fd >= 0) posix_spawn_file_actions_adddup2(&fa, child_end[i].fd, i);
  }
  // Every descriptor is opened close-on-exec; this also keeps out any that
  // some library opened without it, so a child holds only its three streams.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  pid_t pid = 0;
  if (cmd.end_with_parent) {
    pid = spawn_bound(path, argv, envp, child_end, cmd.own_group);
  } else {
    int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
    if (rc != 0) throw os_error(rc);
  }

  Child c;
  c.pid_ = static_cast<uint32_t>(pid);
  // The pid cannot be reused before we reap it, so the pidfd is the child's.
  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    Error e = last_os_error();
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    throw std::move(e).context("cannot watch the child process");
  }
  c.h_ = pidfd;
  if (cmd.own_group) {
    c.group_ = 1;
    list_group(pid);
  }
  if (parent_end[0].fd >= 0) c.std_in = PipeWriter(parent_end[0].release());
  if (parent_end[1].fd >= 0) c.std_out = PipeReader(parent_end[1].release());
  if (parent_end[2].fd >= 0) c.std_err = PipeReader(parent_end[2].release());
  return c;
}

std::string Child::searched(const Command& cmd) {
  if (cmd.program.starts_with('/')) return {};
  if (cmd.program.find('/') != std::string::npos) return current_dir() + "/" + cmd.program;
  // The child's PATH, as resolve_program reads it: the last one added, else
  // the inherited one.
  std::string path;
  bool added = false;
  for (const auto& [name, value] : cmd.env) {
    if (name == "PATH") {
      path = value;
      added = true;
    }
  }
  if (!added && !cmd.clear_env) {
    if (const char* inherited = getenv("PATH")) path = inherited;
  }
  if (path.empty()) return fmt::format("searched {}, as PATH is empty or not set", kDefaultPath);
  return "searched PATH " + path;
}

Child::Child(Child&& o) noexcept
    : std_in(std::move(o.std_in)),
      std_out(std::move(o.std_out)),
      std_err(std::move(o.std_err)),
      pid_(o.pid_),
      h_(std::exchange(o.h_, -1)),
      group_(std::exchange(o.group_, -1)),
      status_(o.status_) {}

Child::~Child() {
  if (h_ == -1) return;
  if (group_ != -1 && !status_) {
    try {
      kill();
      wait();
    } catch (const Error&) {
    }
  }
  ::close(static_cast<int>(h_));
}

void Child::end_group() noexcept {
  // Only while the child is unreaped: its pid, and so the group's number,
  // cannot belong to anyone else then.
  if (group_ != -1 && !status_) ::kill(-static_cast<pid_t>(pid_), SIGKILL);
}

namespace {
ExitStatus decode(int st) {
  if (WIFEXITED(st)) return ExitStatus{WEXITSTATUS(st)};
  return ExitStatus{std::nullopt};
}
}  // namespace

namespace {
// Whether the child has exited, without reaping it (blocking or not).
bool exited(pid_t pid, bool block) {
  siginfo_t info{};
  const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  for (;;) {
    if (waitid(P_PID, static_cast<id_t>(pid), &info, options) == 0) return info.si_pid == pid;
    if (errno != EINTR) throw last_os_error();
  }
}
}  // namespace

std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  if (group_ != -1) {
    // What the child left running ends with it, before it is reaped.
    if (!exited(static_cast<pid_t>(pid_), false)) return std::nullopt;
    end_group();
    unlist_group(static_cast<pid_t>(pid_));
  }
  int st = 0;
  for (;;) {
    pid_t r = waitpid(static_cast<pid_t>(pid_), &st, WNOHANG);
    if (r == 0) return std::nullopt;
    if (r > 0) break;
    if (errno != EINTR) throw last_os_error();
  }
  status_ = decode(st);
  return status_;
}

ExitStatus Child::wait() {
  if (status_) return *status_;
  if (group_ != -1) {
    exited(static_cast<pid_t>(pid_), true);
    end_group();
    unlist_group(static_cast<pid_t>(pid_));
  }
  int st = 0;
  while (waitpid(static_cast<pid_t>(pid_), &st, 0) < 0) {
    if (errno != EINTR) throw last_os_error();
  }
  status_ = decode(st);
  return *status_;
}

bool Child::has_exited() { return status_ || exited(static_cast<pid_t>(pid_), false); }

void Child::kill() {
  if (status_) return;  // reaped: the pid may belong to someone else now
  // The child itself by its pidfd too: it may have left its group.
  end_group();
  if (pidfd_send_signal(static_cast<int>(h_), SIGKILL) != 0 && errno != ESRCH) {
    throw last_os_error();
  }
}

bool terminate_raw(intptr_t raw) { return pidfd_send_signal(static_cast<int>(raw), SIGKILL) == 0; }

void end_child_groups_on_interrupt() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction act {};
    act.sa_handler = end_groups_and_reraise;
    sigfillset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
}

struct TerminalInterruptsIgnored::Saved {
  struct sigaction interrupt {};
  struct sigaction quit {};
};

TerminalInterruptsIgnored::TerminalInterruptsIgnored() : saved_(new Saved) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &saved_->interrupt);
  sigaction(SIGQUIT, &ignore, &saved_->quit);
}

TerminalInterruptsIgnored::~TerminalInterruptsIgnored() {
  sigaction(SIGINT, &saved_->interrupt, nullptr);
  sigaction(SIGQUIT, &saved_->quit, nullptr);
  delete saved_;
}

}  // namespace zundar::platform
