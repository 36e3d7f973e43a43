#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/error.hpp"
#include "control_listener.hpp"
#include "system.hpp"

namespace zundar::platform {

namespace {

// The address of a path. An empty name or one with a NUL byte would land in
// the abstract namespace (or be cut short), and a path longer than the
// address holds would be cut: all are refused.
sockaddr_un address_of(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.find('\0') != std::string::npos) throw os_error(EINVAL);
  if (name.size() >= sizeof addr.sun_path) throw os_error(ENAMETOOLONG);
  std::memcpy(addr.sun_path, name.data(), name.size());
  return addr;
}

int new_socket() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw last_os_error();
  return fd;
}

int connect_to(const sockaddr_un& addr) {
  int fd = new_socket();
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

// A socket file nobody listens on is what a process that ended without
// cleaning up leaves behind. Only that is removed.
bool remove_stale_socket(const std::string& name, const sockaddr_un& addr) {
  struct stat st {};
  if (lstat(name.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int fd = connect_to(addr);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  if (errno != ECONNREFUSED) return false;
  return unlink(name.c_str()) == 0;
}

}  // namespace

std::string default_control_name() { return "zundar.sock"; }

ControlConnection::~ControlConnection() {
  if (h_ != -1) ::close(static_cast<int>(h_));
}

size_t ControlConnection::read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(static_cast<int>(h_), buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) throw last_os_error();
  }
}

ControlListener ControlListener::create(const std::string& name) {
  const sockaddr_un addr = address_of(name);
  int fd = new_socket();
  auto fail = [&](int code) {
    ::close(fd);
    return os_error(code);
  };
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int code = errno;
    if (code != EADDRINUSE || !remove_stale_socket(name, addr)) throw fail(code);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw fail(errno);
  }
  // Nobody can connect before listen, so narrowing the permissions between
  // bind and listen leaves no window for other users.
  if (chmod(name.c_str(), S_IRUSR | S_IWUSR) != 0 || listen(fd, SOMAXCONN) != 0) {
    int code = errno;
    unlink(name.c_str());
    throw fail(code);
  }
  return ControlListener(name, fd);
}

ControlListener::~ControlListener() {
  if (h_ != -1) ::close(static_cast<int>(h_));
}

ControlConnection ControlListener::accept() {
  for (;;) {
    int fd = accept4(static_cast<int>(h_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return ControlConnection(fd);
    if (errno != EINTR) throw last_os_error();
  }
}

ControlClient ControlClient::connect(const std::string& name) {
  int fd = connect_to(address_of(name));
  if (fd < 0) throw last_os_error();
  return ControlClient(fd);
}

void ControlClient::write_all(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = send(static_cast<int>(h_), text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw last_os_error();
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void ControlClient::close() {
  if (h_ != -1) ::close(static_cast<int>(std::exchange(h_, -1)));
}

void send_control_text(const std::string& name, std::string_view text) {
  ControlClient client = ControlClient::connect(name);
  client.write_all(text);
  client.close();
}

}  // namespace zundar::platform
