/*
 * Gives tests their temporary files, process checks and a controlled environment. The scoped
 * classes change state of the whole process, such as environment variables or descriptor 2, and
 * put the old state back when destroyed, so overlapping objects must end in reverse order. Fakes
 * joins a temporary directory with a scoped variable: tests write scenario files there and read
 * back the call log. Waiting helpers poll every 10 ms against a steady clock, except where Windows
 * can wait on a process handle.
 */
#include "test_support.hpp"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <time.h>
#include <unistd.h>
#endif

#include "platform/system.hpp"

namespace zundar::testing {

std::string exe_dir() {
  return std::filesystem::path(platform::executable_path()).parent_path().string();
}

std::optional<uint32_t> read_pidfile(const std::filesystem::path& p,
                                     std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::ifstream f(p, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The fake writes the number and a line end: without it, it is not done.
    if (!text.empty() && text.back() == '\n') return static_cast<uint32_t>(std::stoul(text));
    // Checked after the read, so even a zero limit gets one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool process_ended(uint32_t pid, std::chrono::milliseconds within) {
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A process that cannot be opened is taken as ended.
  if (h == nullptr) return true;
  const DWORD r = WaitForSingleObject(h, static_cast<DWORD>(within.count()));
  CloseHandle(h);
  return r == WAIT_OBJECT_0;
#else
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // "pid (comm) state ...": gone, or a zombie, is ended.
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return true;
    // The command name may itself hold a parenthesis, so the last one counts: in "12 (a) b) Z 1"
    // the state is two characters after it.
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
#endif
}

void kill_process(uint32_t pid) {
#ifdef _WIN32
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
    TerminateProcess(h, 1);
    CloseHandle(h);
  }
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

TempDir::TempDir() {
  // The counter separates directories within one process, the random number those of different
  // processes.
  static std::atomic<int> counter{0};
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto p = base / ("zundar-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    // False means the name is already taken, so the loop tries another; other failures throw.
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
}

TempDir::~TempDir() {
  // With an error code the removal reports failure without throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  // Binary mode keeps line ends unchanged, so a file reads back equal to the text written.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened yields an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#ifdef _WIN32
double process_cpu_seconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& f) {
    // Joins the two 32-bit halves: high 1 and low 0 give 4294967296 ticks, about 429.5 s.
    return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
}
#else
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
#endif

// `name_` is declared before `old_` and so is set first; the lookup must use the member, since the
// parameter has been moved from.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(platform::get_env(name_)) {
  platform::set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { platform::set_env(name_, old_); }

#ifdef _WIN32
// The initializer duplicates descriptor 2 before the body redirects it; afterwards the old target
// would be lost.
StderrToFile::StderrToFile(const std::string& path) : saved_(_dup(2)) {
  platform::redirect_stderr_to_file(path);
}

StderrToFile::~StderrToFile() {
  _dup2(saved_, 2);
  _close(saved_);
  // Win32 code finds standard error through this handle rather than the descriptor, so it has to
  // follow the restored one.
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
}
#else
StderrToFile::StderrToFile(const std::string& path) : saved_(dup(2)) {
  platform::redirect_stderr_to_file(path);
}

StderrToFile::~StderrToFile() {
  // Closes the redirected descriptor 2 and restores the old target; the duplicate is then no
  // longer needed.
  dup2(saved_, 2);
  close(saved_);
}
#endif

// `dir_` is declared before `env_`, so the directory exists when FAKE_DIR is set, and the variable
// is restored before the directory is removed.
Fakes::Fakes() : env_("FAKE_DIR", dir_.str()) {}

void Fakes::scenario(const std::string& program, const std::string& text) const {
  // Written aside and renamed into place: a fake started earlier may be
  // reading the old file right now and must never see it half written.
  const auto target = dir_.path() / (program + ".scenario");
  // Windows cannot replace a file another process holds open.
  if (std::filesystem::exists(target) && read_file(target) == text) return;
  // The temporary name stays in the same directory, as a rename cannot cross file systems.
  auto tmp = target;
  tmp += ".tmp";
  write_file(tmp, text);
  std::filesystem::rename(tmp, target);
}

std::string Fakes::program_path(const std::string& program) {
#ifdef _WIN32
  return (std::filesystem::path(exe_dir()) / (program + ".exe")).string();
#else
  return (std::filesystem::path(exe_dir()) / program).string();
#endif
}

std::vector<std::string> Fakes::calls() const {
  std::vector<std::string> out;
  // Without a log the text is empty and no lines result.
  std::istringstream in(read_file(dir_.path() / "calls.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void install_fake_agent(const std::filesystem::path& base, const std::string& vendor,
                        const std::string& agent) {
  const auto dir = base / "ocf" / vendor;
  std::filesystem::create_directories(dir);
  const std::filesystem::path source = Fakes::program_path("fake_tool");
  auto target = dir / agent;
  // Takes over the fake's suffix: agent "x" becomes "x.exe" on Windows and stays "x" elsewhere.
  target += source.extension();
  std::error_code ec;
  // An earlier install must go first, because a hard link cannot replace an existing file. Having
  // nothing to remove is fine.
  std::filesystem::remove(target, ec);
  // A hard link costs nothing; a copy where the file system has none.
  std::filesystem::create_hard_link(source, target, ec);
  // The copy has no error code, so if it fails too, the test gets an exception.
  if (ec) std::filesystem::copy_file(source, target);
}

}  // namespace zundar::testing
