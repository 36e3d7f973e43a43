/*
 * Splits an address into host and port text, which TcpStream::connect hands to the name lookup.
 */
#include "platform/tcp_client.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace zundar::platform {

std::pair<std::string, std::string> split_host_port(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size() || colon == 0) {
    throw Error(fmt::format("invalid address '{}'", address), ErrorKind::InvalidData);
  }
  std::string_view host = address.substr(0, colon);
  // The lookup takes an IPv6 address without its brackets: "[::1]:80" gives "::1" and "80".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(address.substr(colon + 1))};
}

}  // namespace zundar::platform
