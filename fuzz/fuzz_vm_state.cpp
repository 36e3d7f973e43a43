// libFuzzer target: any bytes as the Hyper-V agent's state file, which
// agents on other nodes write. The reader must either give a state or a
// reason, never both and never a crash; what it accepts must be text, and
// must render to a file that reads back as the same state, so a write never
// drops or changes a record that a read accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/hyper_v_state.hpp"
#include "base/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto v = kolvar::parse_vm_state(text, error);
  if (!v) {
    check(!error.empty());
    return 0;
  }
  check(zundar::utf8::is_valid(text));
  const std::string written = kolvar::render_vm_state(*v);
  std::string again_error;
  const auto again = kolvar::parse_vm_state(written, again_error);
  check(again.has_value() && *again == *v);
  return 0;
}
