/*
 * Turns AgentX PDUs into structs and back. A decoder first calls open_pdu, which checks the header
 * and returns a Reader confined to the declared payload, then takes the fields in wire order, so
 * the order of the calls is the format. An encoder runs the other way: a Writer gets the header
 * with a zero length, then the body, and finish fills in the length. Both fix the byte order at
 * construction. Input errors go through bad as InvalidData, while the Writer throws an Error
 * without that kind.
 */
#include "plugin/agentx/codec.hpp"

#include <fmt/format.h>

#include <array>

#include "base/error.hpp"

namespace zundar::plugin::agentx {

namespace {

// Indexed by PDU code minus one, so code 5 finds "Get" at index 4. Its size is also the highest
// type decode_header accepts, so a new PduType needs its name here, in code order.
constexpr std::array<std::string_view, 18> kTypeNames{
    "Open",         "Close",           "Register", "Unregister",    "Get",
    "GetNext",      "GetBulk",         "TestSet",  "CommitSet",     "UndoSet",
    "CleanupSet",   "Notify",          "Ping",     "IndexAllocate", "IndexDeallocate",
    "AddAgentCaps", "RemoveAgentCaps", "Response"};

// Value type codes on the wire.
enum : uint16_t {
  kInteger = 2,
  kOctetString = 4,
  kNull = 5,
  kObjectIdentifier = 6,
  kIpAddress = 64,
  kCounter32 = 65,
  kGauge32 = 66,
  kTimeTicks = 67,
  kOpaque = 68,
  kCounter64 = 70,
  kNoSuchObject = 128,
  kNoSuchInstance = 129,
  kEndOfMibView = 130,
};

// Being noreturn, it lets read_value end in its default case without returning a value.
[[noreturn]] void bad(std::string message) {
  throw Error(std::move(message), ErrorKind::InvalidData);
}

// A cursor over bytes it does not own: the buffer must outlive the Reader, while the strings and
// OIDs it returns are copies. Reads check the remaining length before they move pos_.
class Reader {
 public:
  Reader(std::span<const uint8_t> bytes, ByteOrder order)
      : b_(bytes), big_(order == ByteOrder::Big) {}

  // Cannot wrap, because pos_ is moved only after a check that the bytes are there.
  size_t remaining() const { return b_.size() - pos_; }

  uint8_t u8() {
    need(1, "byte");
    return b_[pos_++];
  }
  uint16_t u16() { return static_cast<uint16_t>(uint_n(2)); }
  uint32_t u32() { return static_cast<uint32_t>(uint_n(4)); }
  uint64_t u64() { return uint_n(8); }
  void skip(size_t n) {
    need(n, "reserved field");
    pos_ += n;
  }

  // Gives the OID and its include flag.
  std::pair<Oid, bool> oid() {
    // Counts the sub-identifiers that follow in the buffer, without the five that the prefix
    // stands for.
    const uint8_t n = u8();
    const uint8_t prefix = u8();
    const bool include = u8() != 0;
    u8();  // reserved
    // 1.3.6.1.4.1.23302 arrives as prefix 4 and the two numbers 1 and 23302, so n is 2 and total
    // is 7.
    const size_t total = n + (prefix != 0 ? 5 : 0);
    if (total > kMaxSubids) {
      bad(fmt::format("object identifier of {} sub-identifiers (at most {})", total, kMaxSubids));
    }
    // Checks the whole list at once, so a truncated one fails before memory is reserved for it.
    need(size_t{n} * 4, "object identifier");
    Oid out;
    out.reserve(total);
    // With no prefix and n of 0 the result is an empty OID, which is valid: as the end of a search
    // range it means no upper bound.
    if (prefix != 0) out.insert(out.end(), {1, 3, 6, 1, prefix});
    for (uint8_t i = 0; i < n; ++i) out.push_back(u32());
    return {std::move(out), include};
  }

  std::string octets() {
    const uint32_t len = u32();
    // Testing len alone first keeps the sum with the padding from wrapping where size_t has 32
    // bits.
    if (len > remaining()) bad(fmt::format("octet string of {} bytes past the end", len));
    // A length of 5 needs 3 bytes of padding. For a length of 8 the inner term is 4, and the outer
    // remainder turns it into 0.
    const size_t pad = (4 - len % 4) % 4;
    if (len + pad > remaining()) bad("octet string padding past the end");
    std::string s(reinterpret_cast<const char*>(b_.data() + pos_), len);
    pos_ += len + pad;
    return s;
  }

 private:
  void need(size_t n, std::string_view what) {
    if (n > remaining()) bad(fmt::format("truncated {}", what));
  }
  // Collects the most significant byte first, so little-endian input is read from its far end: the
  // bytes 01 02 00 00 are taken as 00, 00, 02, 01 and give 513.
  uint64_t uint_n(size_t n) {
    need(n, "number");
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t byte = b_[pos_ + (big_ ? i : n - 1 - i)];
      v = (v << 8) | byte;
    }
    pos_ += n;
    return v;
  }

  std::span<const uint8_t> b_;
  size_t pos_ = 0;
  bool big_;
};

// The byte that stands for 1.3.6.1.<byte> on the wire, or 0 when `o` does
// not start so.
uint8_t oid_prefix(const Oid& o) {
  // The fifth number must be 1 to 255: 0 on the wire means no prefix, and a larger one does not
  // fit the byte.
  if (o.size() >= 5 && o[0] == 1 && o[1] == 3 && o[2] == 6 && o[3] == 1 && o[4] != 0 &&
      o[4] < 256) {
    return static_cast<uint8_t>(o[4]);
  }
  return 0;
}

// Must agree with Writer::oid. 1.3.6.1.4.1.23302 takes the 4 leading bytes and two numbers, 12
// bytes in all.
size_t oid_size(const Oid& o) { return 4 + 4 * (o.size() - (oid_prefix(o) != 0 ? 5 : 0)); }

// Must agree with Writer::octets. Five characters take 4 for the length, 5 for the text and 3 of
// padding, 12 in all.
size_t octets_size(const std::string& s) { return 4 + s.size() + (4 - s.size() % 4) % 4; }

// Appends fields to a growing buffer. The header has to be written first, because finish counts
// the payload from kHeaderSize and patches the length at a fixed offset.
class Writer {
 public:
  explicit Writer(ByteOrder order) : big_(order == ByteOrder::Big) { out_.reserve(64); }

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { uint_n(v, 2); }
  void u32(uint32_t v) { uint_n(v, 4); }
  void u64(uint64_t v) { uint_n(v, 8); }

  void oid(const Oid& o, bool include) {
    const uint8_t prefix = oid_prefix(o);
    const size_t skip = prefix != 0 ? 5 : 0;
    // The count is a single byte on the wire, so a longer list would be cut by the cast below.
    if (o.size() - skip > 255) throw Error("object identifier too long to encode");
    u8(static_cast<uint8_t>(o.size() - skip));
    u8(prefix);
    u8(include ? 1 : 0);
    u8(0);
    for (size_t i = skip; i < o.size(); ++i) u32(o[i]);
  }

  void octets(std::string_view s) {
    if (s.size() > kMaxPayload) throw Error("octet string too long to encode");
    u32(static_cast<uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    // Zero padding keeps the next field on a four-byte boundary.
    out_.resize(out_.size() + (4 - s.size() % 4) % 4, 0);
  }

  // The type comes from the argument, and h.type and h.payload_length are ignored.
  void header(Header h, PduType type) {
    u8(h.version);
    u8(static_cast<uint8_t>(type));
    // The flag follows the Writer's own order whatever h.flags says, since a header copied from
    // elsewhere may announce the other order and the peer would then misread the numbers.
    u8(static_cast<uint8_t>(big_ ? (h.flags | flag::NetworkByteOrder)
                                 : (h.flags & ~flag::NetworkByteOrder)));
    u8(0);
    u32(h.session_id);
    u32(h.transaction_id);
    u32(h.packet_id);
    u32(0);  // payload length, set by finish
  }

  // Moves the buffer out, so the Writer is spent afterwards; the && makes callers say so with
  // std::move.
  std::vector<uint8_t> finish() && {
    const size_t payload = out_.size() - kHeaderSize;
    if (payload > kMaxPayload) throw Error("PDU too long to encode");
    // A second Writer puts the length in the same byte order. It goes to offset 16, after four
    // single bytes and three 32-bit numbers.
    Writer len(big_ ? ByteOrder::Big : ByteOrder::Little);
    len.u32(static_cast<uint32_t>(payload));
    std::copy(len.out_.begin(), len.out_.end(), out_.begin() + 16);
    return std::move(out_);
  }

 private:
  void uint_n(uint64_t v, size_t n) {
    // For 0x0201 in two bytes the shifts are 0 then 8 in little-endian, giving 01 02, and 8 then 0
    // in big-endian, giving 02 01.
    for (size_t i = 0; i < n; ++i) {
      const size_t shift = 8 * (big_ ? n - 1 - i : i);
      out_.push_back(static_cast<uint8_t>(v >> shift));
    }
  }

  std::vector<uint8_t> out_;
  bool big_;
};

// The header and a reader over exactly its payload.
std::pair<Header, Reader> open_pdu(std::span<const uint8_t> bytes) {
  Header h = decode_header(bytes);
  // decode_header has refused anything under 20 bytes, so the subtraction cannot wrap. Bytes
  // beyond the declared payload are tolerated and stay out of the Reader's view.
  if (bytes.size() - kHeaderSize < h.payload_length) bad("truncated payload");
  return {h, Reader(bytes.subspan(kHeaderSize, h.payload_length), h.byte_order())};
}

// Has to be the first read of the body, as the context precedes the other fields. A context that
// is present but empty stays distinct from an absent one.
std::optional<std::string> read_context(const Header& h, Reader& r) {
  if (h.flags & flag::NonDefaultContext) return r.octets();
  return std::nullopt;
}

void write_context(Writer& w, const std::optional<std::string>& c) {
  if (c) w.octets(*c);
}

// Derives the flag from the optional itself. A leftover flag in the caller's header would
// otherwise announce a string that write_context leaves out, and the peer would read the next
// fields as that string.
Header with_context_flag(Header h, const std::optional<std::string>& c) {
  if (c) {
    h.flags |= flag::NonDefaultContext;
  } else {
    h.flags &= static_cast<uint8_t>(~flag::NonDefaultContext);
  }
  return h;
}

// There is no count on the wire: ranges run to the end of the payload. An OID takes at least four
// bytes, so the loop ends, and a partial range at the end throws.
std::vector<SearchRange> read_ranges(Reader& r) {
  std::vector<SearchRange> out;
  while (r.remaining() > 0) {
    SearchRange s;
    std::tie(s.start, s.include) = r.oid();
    // The include byte of the end bound is dropped, since the flag has a meaning for the start
    // alone.
    s.end = r.oid().first;
    out.push_back(std::move(s));
  }
  return out;
}

void write_ranges(Writer& w, const std::vector<SearchRange>& ranges) {
  for (const auto& s : ranges) {
    w.oid(s.start, s.include);
    w.oid(s.end, false);
  }
}

// The type code stands before the binding's name, so the caller reads it early and calls this once
// the name is consumed. An unknown type has to fail, because without its length the next binding
// cannot be found.
Value read_value(Reader& r, uint16_t type) {
  switch (type) {
    case kInteger:
      // Keeps the bit pattern: 0xFFFFFFFF becomes -1.
      return Integer{static_cast<int32_t>(r.u32())};
    case kOctetString:
      return OctetString{r.octets()};
    case kNull:
      return Null{};
    case kObjectIdentifier:
      return ObjectIdentifier{r.oid().first};
    case kIpAddress:
      return IpAddress{r.octets()};
    case kCounter32:
      return Counter32{r.u32()};
    case kGauge32:
      return Gauge32{r.u32()};
    case kTimeTicks:
      return TimeTicks{r.u32()};
    case kOpaque:
      return Opaque{r.octets()};
    case kCounter64:
      return Counter64{r.u64()};
    case kNoSuchObject:
      return NoSuchObject{};
    case kNoSuchInstance:
      return NoSuchInstance{};
    case kEndOfMibView:
      return EndOfMibView{};
    default:
      bad(fmt::format("unknown value type {}", type));
  }
}

// Has one overload per alternative and no catch-all, so a type added to Value does not compile
// until it is handled here. The empty overloads are for values whose type code says everything.
struct ValueWriter {
  Writer& w;
  void operator()(const Integer& v) { w.u32(static_cast<uint32_t>(v.v)); }
  void operator()(const OctetString& v) { w.octets(v.v); }
  void operator()(const IpAddress& v) { w.octets(v.v); }
  void operator()(const Opaque& v) { w.octets(v.v); }
  void operator()(const ObjectIdentifier& v) { w.oid(v.v, false); }
  void operator()(const Counter32& v) { w.u32(v.v); }
  void operator()(const Gauge32& v) { w.u32(v.v); }
  void operator()(const TimeTicks& v) { w.u32(v.v); }
  void operator()(const Counter64& v) { w.u64(v.v); }
  void operator()(const Null&) {}
  void operator()(const NoSuchObject&) {}
  void operator()(const NoSuchInstance&) {}
  void operator()(const EndOfMibView&) {}
};

// Indexed by Value::index(), so the order must match the variant's. A type added there without a
// code here would be written as 0.
constexpr std::array<uint16_t, std::variant_size_v<Value>> kValueTypes{
    kInteger,      kOctetString,    kNull,        kObjectIdentifier, kIpAddress,
    kCounter32,    kGauge32,        kTimeTicks,   kOpaque,           kCounter64,
    kNoSuchObject, kNoSuchInstance, kEndOfMibView};

}  // namespace

// Has to match what encode writes for a binding, as Metrics::get_bulk fills its answer by this
// sum. An Integer named 1.3.6.1.4.1.23302.1.1.1 takes 4 + 24 + 4 = 32 bytes.
size_t encoded_size(const VarBind& vb) {
  const size_t value = std::visit(
      [](const auto& x) -> size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, OctetString> || std::is_same_v<T, IpAddress> ||
                      std::is_same_v<T, Opaque>) {
          return octets_size(x.v);
        } else if constexpr (std::is_same_v<T, ObjectIdentifier>) {
          return oid_size(x.v);
        } else if constexpr (std::is_same_v<T, Counter64>) {
          return 8;
        } else if constexpr (std::is_same_v<T, Integer> || std::is_same_v<T, Counter32> ||
                             std::is_same_v<T, Gauge32> || std::is_same_v<T, TimeTicks>) {
          return 4;
        } else {
          // For types without data. A new type that carries data would also land here and be
          // counted short.
          return 0;
        }
      },
      vb.value);
  // The leading 4 is the type code with its two reserved bytes.
  return 4 + oid_size(vb.name) + value;
}

std::string_view pdu_type_name(PduType t) {
  const auto i = static_cast<size_t>(t);
  // The test for 1 comes first because i - 1 would wrap for a type of 0.
  return i >= 1 && i <= kTypeNames.size() ? kTypeNames[i - 1] : std::string_view("Unknown");
}

void debug_fmt(debug::Writer& w, PduType t) { w.raw(pdu_type_name(t)); }

void debug_fmt(debug::Writer& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Integer>) {
          w.tuple("Integer").element(x.v).finish();
        } else if constexpr (std::is_same_v<T, OctetString>) {
          w.tuple("OctetString").element(x.v).finish();
        } else if constexpr (std::is_same_v<T, ObjectIdentifier>) {
          w.tuple("ObjectIdentifier").element(x.v).finish();
        } else if constexpr (std::is_same_v<T, IpAddress>) {
          w.tuple("IpAddress").element(x.v).finish();
        } else if constexpr (std::is_same_v<T, Counter32>) {
          w.tuple("Counter32").element(x.v).finish();
        } else if constexpr (std::is_same_v<T, Gauge32>) {
          w.tuple("Gauge32").element(x.v).finish();
        } else if constexpr (std::is_same_v<T, TimeTicks>) {
          w.tuple("TimeTicks").element(x.v).finish();
        } else if constexpr (std::is_same_v<T, Opaque>) {
          w.tuple("Opaque").element(x.v).finish();
        } else if constexpr (std::is_same_v<T, Counter64>) {
          w.tuple("Counter64").element(x.v).finish();
        } else if constexpr (std::is_same_v<T, Null>) {
          w.raw("Null");
        } else if constexpr (std::is_same_v<T, NoSuchObject>) {
          w.raw("NoSuchObject");
        } else if constexpr (std::is_same_v<T, NoSuchInstance>) {
          w.raw("NoSuchInstance");
        } else {
          // Takes EndOfMibView, and would also take a type added to Value later.
          w.raw("EndOfMibView");
        }
      },
      v);
}

void debug_fmt(debug::Writer& w, const VarBind& v) {
  w.record("VarBind").field("name", v.name).field("value", v.value).finish();
}

Header decode_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) bad("truncated header");
  Header h;
  h.version = bytes[0];
  const uint8_t type = bytes[1];
  h.flags = bytes[2];
  if (h.version != 1) bad(fmt::format("unknown version {}", h.version));
  // Checked before the cast, so h.type holds a named enumerator.
  if (type < 1 || type > kTypeNames.size()) bad(fmt::format("unknown PDU type {}", type));
  h.type = static_cast<PduType>(type);
  // The first four fields are single bytes, so they can be read before the order is known; the
  // flags among them decide how the rest is read.
  Reader r(bytes.subspan(4, kHeaderSize - 4), h.byte_order());
  h.session_id = r.u32();
  h.transaction_id = r.u32();
  h.packet_id = r.u32();
  h.payload_length = r.u32();
  if (h.payload_length > kMaxPayload) {
    bad(fmt::format("payload of {} bytes (at most {})", h.payload_length, kMaxPayload));
  }
  return h;
}

OpenPdu decode_open(std::span<const uint8_t> bytes) {
  auto [h, r] = open_pdu(bytes);
  OpenPdu p;
  p.header = h;
  p.timeout = r.u8();
  r.skip(3);
  p.id = r.oid().first;
  p.descr = r.octets();
  return p;
}

RegisterPdu decode_register(std::span<const uint8_t> bytes) {
  auto [h, r] = open_pdu(bytes);
  RegisterPdu p;
  p.header = h;
  p.context = read_context(h, r);
  p.timeout = r.u8();
  p.priority = r.u8();
  p.range_subid = r.u8();
  r.skip(1);
  p.subtree = r.oid().first;
  // The bound is on the wire only for a range registration; reading it otherwise would run past
  // the fields that were sent.
  if (p.range_subid != 0) p.upper_bound = r.u32();
  return p;
}

// Serves Get and GetNext, whose bodies have the same layout; the caller tells them apart by
// header.type.
GetPdu decode_get(std::span<const uint8_t> bytes) {
  auto [h, r] = open_pdu(bytes);
  GetPdu p;
  p.header = h;
  p.context = read_context(h, r);
  p.ranges = read_ranges(r);
  return p;
}

GetBulkPdu decode_get_bulk(std::span<const uint8_t> bytes) {
  auto [h, r] = open_pdu(bytes);
  GetBulkPdu p;
  p.header = h;
  p.context = read_context(h, r);
  p.non_repeaters = r.u16();
  p.max_repetitions = r.u16();
  p.ranges = read_ranges(r);
  return p;
}

ResponsePdu decode_response(std::span<const uint8_t> bytes) {
  auto [h, r] = open_pdu(bytes);
  ResponsePdu p;
  p.header = h;
  p.sys_up_time = r.u32();
  p.error = r.u16();
  p.index = r.u16();
  // Bindings carry no count either and run to the end of the payload.
  while (r.remaining() > 0) {
    const uint16_t type = r.u16();
    r.skip(2);
    VarBind vb;
    vb.name = r.oid().first;
    vb.value = read_value(r, type);
    p.varbinds.push_back(std::move(vb));
  }
  return p;
}

std::vector<uint8_t> encode(const OpenPdu& p, ByteOrder order) {
  Writer w(order);
  w.header(p.header, PduType::Open);
  w.u8(p.timeout);
  // Three reserved bytes bring the OID to a four-byte boundary.
  w.u8(0);
  w.u8(0);
  w.u8(0);
  w.oid(p.id, false);
  w.octets(p.descr);
  return std::move(w).finish();
}

std::vector<uint8_t> encode(const RegisterPdu& p, ByteOrder order) {
  Writer w(order);
  w.header(with_context_flag(p.header, p.context), PduType::Register);
  write_context(w, p.context);
  w.u8(p.timeout);
  w.u8(p.priority);
  w.u8(p.range_subid);
  w.u8(0);
  w.oid(p.subtree, false);
  // range_subid alone decides whether the field is there, as in decode_register, so a missing
  // bound is sent as 0 rather than left out.
  if (p.range_subid != 0) w.u32(p.upper_bound.value_or(0));
  return std::move(w).finish();
}

std::vector<uint8_t> encode(const GetPdu& p, PduType type, ByteOrder order) {
  Writer w(order);
  w.header(with_context_flag(p.header, p.context), type);
  write_context(w, p.context);
  write_ranges(w, p.ranges);
  return std::move(w).finish();
}

std::vector<uint8_t> encode(const GetBulkPdu& p, ByteOrder order) {
  Writer w(order);
  w.header(with_context_flag(p.header, p.context), PduType::GetBulk);
  write_context(w, p.context);
  w.u16(p.non_repeaters);
  w.u16(p.max_repetitions);
  write_ranges(w, p.ranges);
  return std::move(w).finish();
}

// Throws when the bindings exceed kMaxPayload, so the caller has to limit them beforehand.
std::vector<uint8_t> encode(const ResponsePdu& p, ByteOrder order) {
  Writer w(order);
  w.header(p.header, PduType::Response);
  w.u32(p.sys_up_time);
  w.u16(p.error);
  w.u16(p.index);
  for (const auto& vb : p.varbinds) {
    w.u16(kValueTypes[vb.value.index()]);
    w.u16(0);
    w.oid(vb.name, false);  // names of bindings never carry include
    std::visit(ValueWriter{w}, vb.value);
  }
  return std::move(w).finish();
}

}  // namespace zundar::plugin::agentx
