// A TCP connection test: connect to an address, give up after a time limit,
// close again at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/socket_addr.hpp"

namespace zundar::platform {

// Nothing when the connection was made; otherwise the system's error text
// (a timed-out attempt included).
std::optional<std::string> tcp_connect_test(const net::SocketAddr& addr,
                                            std::chrono::milliseconds limit);

}  // namespace zundar::platform
