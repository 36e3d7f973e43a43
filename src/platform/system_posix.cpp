#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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
