// Rewrites the Hyper-V agent's state file in a loop, as agents on several
// nodes do at once: each round opens and locks the file, reads it, adds one
// record and writes it back.
//
//     vm_state_worker METADATA_PATH PREFIX ROUNDS [STEP [fail]]
//
// Records are named PREFIX-0, PREFIX-1, ... A round that cannot read the file
// (a half-written one, say) ends the worker with exit code 1 and the error on
// standard error. With STEP (0 to 5: temporary file created, half written,
// written, flushed, closed, replaced) the last round's write stops after
// that step: the process ends at once with exit code 9, as if killed, or,
// with "fail", the step fails as on a full disk.
#include <cstdlib>
#include <string>

#include "agents/hyper_v_state.hpp"
#include "base/error.hpp"
#include "platform/system.hpp"
#include "resource_agent.hpp"

namespace {

int stop_at = -1;
bool fail = false;

void after_step(kolvar::WriteStep s) {
  if (static_cast<int>(s) != stop_at) return;
  if (fail) throw zundar::Error("no space left on the disk");
  std::_Exit(9);
}

}  // namespace

int main(int argc, char** argv) {
  namespace platform = zundar::platform;
  platform::init_process();
  const auto args = platform::utf8_args(argc, argv);
  if (args.size() < 4 || args.size() > 6) {
    platform::write_stderr("usage: vm_state_worker METADATA_PATH PREFIX ROUNDS [STEP [fail]]\n");
    return 2;
  }
  const int rounds = std::atoi(args[3].c_str());
  if (args.size() >= 5) stop_at = std::atoi(args[4].c_str());
  fail = args.size() == 6 && args[5] == "fail";
  try {
    for (int i = 0; i < rounds; ++i) {
      kolvar::VmStateFile f = kolvar::open_and_lock_vm_state(args[1]);
      kolvar::AllVMs v = kolvar::read_vm_state(f);
      v.vms[args[2] + "-" + std::to_string(i)] =
          kolvar::VMState{"0a1b2c3d-0000-4000-8000-00000000000" + std::to_string(i % 10), args[2],
                          false, kolvar::UtcTime::now()};
      kolvar::write_vm_state(f, v, i + 1 == rounds && stop_at >= 0 ? after_step : nullptr);
    }
  } catch (const kolvar::OcfError& e) {
    platform::write_stderr(e.text() + "\n");
    return 1;
  }
  return 0;
}
