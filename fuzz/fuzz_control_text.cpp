// libFuzzer target: the text a control-pipe client sends, as the daemon
// reads and interprets it. The first two bytes shape the delivery: byte 0
// puts that many 512-byte blocks of filler before the rest (so the 64 KiB
// bound can fall anywhere in the fuzzed bytes, inside a character too),
// byte 1 sets how many bytes each read gives (1 to 128, or multiples of
// 512 above that). Reading must either keep valid
// UTF-8 within the bound or fail with our Error; a command comes only from
// an exact, whole text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "main/control_pipe.hpp"
#include "util/debug_fmt.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zundar::main_windows;
  if (size < 2) return 0;
  const size_t filler = size_t{data[0]} * 512;
  const size_t step = data[1] < 128 ? size_t{data[1]} + 1 : (size_t{data[1]} - 127) * 512;
  std::string sent(filler, 'x');
  sent.append(reinterpret_cast<const char*>(data) + 2, size - 2);

  size_t at = 0;
  auto read = [&](char* buf, size_t n) {
    const size_t k = std::min({n, step, sent.size() - at});
    std::memcpy(buf, sent.data() + at, k);
    at += k;
    return k;
  };
  try {
    const ControlText text = read_control_text(read);
    check(at == sent.size());  // read to the client's end, always
    check(text.bytes.size() <= kMaxControlText);
    check(text.truncated == (sent.size() > kMaxControlText));
    check(zundar::utf8::is_valid(text.bytes));
    check(std::string_view(sent).starts_with(text.bytes));
    if (!text.truncated) check(text.bytes == sent);
    const auto command = control_command(text);
    if (command)
      check(!text.truncated && (sent == "SIGHUP" || sent == "SIGINT" || sent == "SIGTERM"));
    (void)zundar::debug::escape_controls(text.bytes);
  } catch (const zundar::Error& e) {
    check(!e.message().empty());
    check(!zundar::utf8::is_valid(std::string_view(sent).substr(0, kMaxControlText)));
  }
  return 0;
}
