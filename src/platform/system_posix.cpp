#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "system.hpp"

namespace zundar::platform {

int last_error_code() { return errno; }

std::string error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

Error os_error(int code) { return Error::os(error_text(code), code); }
Error last_os_error() { return os_error(errno); }
bool is_not_found_error(int code) { return code == ENOENT; }

std::string executable_path() {
  std::vector<char> buf(1024);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) throw Error("cannot get module file name");
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), n);
    if (buf.size() >= 32768) throw Error("cannot get module file name");
    buf.resize(buf.size() * 2);
  }
}

void set_current_dir(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) throw last_os_error();
}

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) throw os_error(ec.value());
  return p.string();
}

bool is_terminal(StdStream s) {
  int fd = s == StdStream::In ? 0 : s == StdStream::Out ? 1 : 2;
  return isatty(fd) == 1;
}

void enable_console_colors() {}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(2, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void redirect_stderr_to_file(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw last_os_error();
  if (dup2(fd, 2) < 0) {
    int code = errno;
    close(fd);
    throw os_error(code);
  }
  close(fd);
}

bool write_original_stderr(std::string_view) { return false; }

std::string read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw last_os_error();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      close(fd);
      throw os_error(code);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

AppendFile::AppendFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw last_os_error();
  h_ = fd;
}

AppendFile::~AppendFile() { close(static_cast<int>(h_)); }

void AppendFile::write_all(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(static_cast<int>(h_), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw last_os_error();
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// The target of the link at `path`, from the link's folder when relative;
// nothing when it is no link.
bool follow_link(std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  const size_t slash = path.rfind('/');
  if (!buf.empty() && buf.front() != '/' && slash != std::string::npos) {
    buf = path.substr(0, slash + 1) + buf;
  }
  path = std::move(buf);
  return true;
}

Error no_folder(const std::string& dir) {
  return Error("The folder '" + dir + "' does not exist", ErrorKind::NotFound);
}

}  // namespace

void check_append_file(const std::string& path) {
  if (path.empty()) throw os_error(ENOENT);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw Error("It is a folder");
    // Opening a socket always fails, as it does for whoever logs there.
    if (S_ISSOCK(st.st_mode)) throw os_error(ENXIO);
    // Nothing is opened, a plain file no more than a FIFO or a device: an
    // open for writing breaks a reader's lease on the file (and fails at
    // once without waiting for it), tells a reader of a FIFO its input ended,
    // and may make a device act. The rights tell what the open needs, a
    // read-only file system and an immutable file included.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) throw last_os_error();
    return;
  }
  const int code = errno;
  if (code != ENOENT && code != ENOTDIR) throw os_error(code);
  // Nothing there: the open makes the file that the last link leads to, or
  // the one the path names, in its folder, which must be there and let the
  // caller add a name.
  std::string target = path;
  for (int hops = 0; follow_link(target); ++hops) {
    if (hops == 40) throw os_error(ELOOP);
  }
  if (target.back() == '/') throw os_error(EISDIR);
  const size_t slash = target.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  struct stat ds {};
  if (::stat(dir.c_str(), &ds) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw no_folder(dir);
    throw last_os_error();
  }
  if (!S_ISDIR(ds.st_mode)) throw no_folder(dir);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) throw last_os_error();
  const long longest = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (longest > 0 &&
      target.size() - (slash == std::string::npos ? 0 : slash + 1) > static_cast<size_t>(longest)) {
    throw os_error(ENAMETOOLONG);
  }
}

bool is_access_denied_error(int code) { return code == EACCES; }

bool has_service_rights() { return ::geteuid() == 0; }

namespace {

// The note the handler writes; set before the handlers are in place.
std::atomic<const std::string*> g_exit_note{nullptr};
constexpr int kNoteSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_note_saved[4];

extern "C" void write_note_and_reraise(int sig) {
  if (const std::string* note = g_exit_note.load()) {
    const char* p = note->data();
    size_t left = note->size();
    while (left > 0) {
      const ssize_t n = ::write(2, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // The action there before (the default, or a handler that ends the
  // process its own way) takes the signal once this handler returns.
  for (size_t i = 0; i < 4; ++i) {
    if (kNoteSignals[i] == sig) sigaction(sig, &g_note_saved[i], nullptr);
  }
  raise(sig);
}

}  // namespace

struct ExitNote::Saved {
  bool installed[4] = {};
};

ExitNote::ExitNote(std::string text) : saved_(new Saved), text_(std::move(text)) {
  g_exit_note.store(&text_);
  for (size_t i = 0; i < 4; ++i) {
    struct sigaction old {};
    if (sigaction(kNoteSignals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    g_note_saved[i] = old;
    struct sigaction act {};
    act.sa_handler = write_note_and_reraise;
    sigfillset(&act.sa_mask);
    saved_->installed[i] = sigaction(kNoteSignals[i], &act, nullptr) == 0;
  }
}

ExitNote::~ExitNote() {
  for (size_t i = 0; i < 4; ++i) {
    if (saved_->installed[i]) sigaction(kNoteSignals[i], &g_note_saved[i], nullptr);
  }
  g_exit_note.store(nullptr);
  delete saved_;
}

}  // namespace zundar::platform

#include <signal.h>
namespace zundar::platform {
void init_process() { signal(SIGPIPE, SIG_IGN); }
void fail_writes_over_file_size_limit() { signal(SIGXFSZ, SIG_IGN); }
}  // namespace zundar::platform

namespace zundar::platform {
void set_binary_stdio() {}
}  // namespace zundar::platform

#include <cstdlib>
namespace zundar::platform {
void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}
std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}
}  // namespace zundar::platform

namespace zundar::platform {
std::vector<std::string> utf8_args(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}
}  // namespace zundar::platform

extern char** environ;
namespace zundar::platform {
std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}
}  // namespace zundar::platform

#include "base/utf8.hpp"
namespace zundar::platform {
namespace {
OsText os_text(std::string_view raw) {
  if (utf8::is_valid(raw)) return OsText{std::string(raw), true};
  return OsText{utf8::lossy(raw), false};
}
}  // namespace

std::vector<OsText> os_args(int argc, char** argv) {
  std::vector<OsText> out;
  for (int i = 0; i < argc; ++i) out.push_back(os_text(argv[i]));
  return out;
}

std::vector<OsEnvVar> os_environment() {
  std::vector<OsEnvVar> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // A name never starts with "=", so the first "=" after the first
    // character ends it.
    size_t eq = entry.find('=', entry.empty() ? 0 : 1);
    if (eq == std::string_view::npos) continue;
    out.push_back(OsEnvVar{os_text(entry.substr(0, eq)), os_text(entry.substr(eq + 1))});
  }
  return out;
}
}  // namespace zundar::platform
