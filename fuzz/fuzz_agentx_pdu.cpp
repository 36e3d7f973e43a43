// libFuzzer target: any byte string as a PDU from the master agent. Every
// decoder must either give a record or fail with our Error, never read past
// the buffer or allocate beyond the payload bound; a decoded request is
// answered from a small object table, and what decodes re-encodes to the
// same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/error.hpp"
#include "plugin/agentx/codec.hpp"
#include "plugin/agentx/metrics.hpp"

namespace {

using namespace zundar::plugin::agentx;

void check(bool ok) {
  if (!ok) std::abort();
}

Metrics& table() {
  static Metrics m = [] {
    Metrics t(0, std::chrono::milliseconds(0), true, {});
    zundar::velk::Resource r = zundar::velk::Resource::with_name("r0");
    zundar::velk::Device d;
    d.minor = 1;
    r.devices.push_back(d);
    t.update(r);
    return t;
  }();
  return m;
}

void answer(const std::vector<VarBind>& vbs) {
  ResponsePdu r;
  r.varbinds = vbs;
  check(decode_response(encode(r)).varbinds == vbs);
}

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const zundar::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  guarded([&] {
    const Header h = decode_header(bytes);
    check(h.payload_length <= kMaxPayload);
  });
  guarded([&] {
    GetPdu g = decode_get(bytes);
    for (const auto& s : g.ranges)
      check(s.start.size() <= kMaxSubids && s.end.size() <= kMaxSubids);
    check(decode_get(encode(g, g.header.type, g.header.byte_order())).ranges == g.ranges);
    answer(table().get(g.ranges));
    answer(table().get_next(g.ranges));
  });
  guarded([&] {
    GetBulkPdu g = decode_get_bulk(bytes);
    // Bound the work of one input; the table is small anyway.
    answer(table().get_bulk(g.non_repeaters, std::min<uint16_t>(g.max_repetitions, 64), g.ranges));
  });
  guarded([&] {
    ResponsePdu r = decode_response(bytes);
    check(decode_response(encode(r, r.header.byte_order())).varbinds == r.varbinds);
  });
  guarded([&] { (void)decode_open(bytes); });
  guarded([&] { (void)decode_register(bytes); });
  return 0;
}
