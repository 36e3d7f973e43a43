// Sends one text to the daemon's control pipe (or socket) and closes, `count`
// times over (once without it), each on a connection of its own:
//     control_send <name> <text> [count]
#include <cstdio>
#include <cstdlib>

#include "base/error.hpp"
#include "platform/control_listener.hpp"
#include "platform/system.hpp"

int main(int argc, char** argv) {
  zundar::platform::init_process();
  const auto args = zundar::platform::utf8_args(argc, argv);
  if (args.size() != 3 && args.size() != 4) {
    std::fprintf(stderr, "usage: control_send <pipe or socket> <text> [count]\n");
    return 2;
  }
  const long count = args.size() == 4 ? std::atol(args[3].c_str()) : 1;
  try {
    for (long i = 0; i < count; ++i) zundar::platform::send_control_text(args[1], args[2]);
  } catch (const zundar::Error& e) {
    zundar::platform::write_stderr(e.report());
    return 1;
  }
  return 0;
}
