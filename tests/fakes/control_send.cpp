// Sends one text to the daemon's control pipe (or socket) and closes:
//     control_send <name> <text>
#include <cstdio>

#include "base/error.hpp"
#include "platform/control_listener.hpp"
#include "platform/system.hpp"

int main(int argc, char** argv) {
  zundar::platform::init_process();
  const auto args = zundar::platform::utf8_args(argc, argv);
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: control_send <pipe or socket> <text>\n");
    return 2;
  }
  try {
    zundar::platform::send_control_text(args[1], args[2]);
  } catch (const zundar::Error& e) {
    zundar::platform::write_stderr(e.report());
    return 1;
  }
  return 0;
}
