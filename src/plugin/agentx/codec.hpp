// AgentX PDUs on the wire: the 20-byte header, object identifiers with the
// 1.3.6.1 prefix compression, octet strings with their padding, variable
// bindings and the PDUs the sub-agent and its peers exchange. Decoding
// honours the byte order each header announces and never reads past the
// buffer it is given; every failure is an Error of kind InvalidData.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/debug_fmt.hpp"

namespace zundar::plugin::agentx {

// Sub-identifiers only; the include flag of a search range is kept apart so
// that it never takes part in comparisons.
using Oid = std::vector<uint32_t>;

inline constexpr size_t kHeaderSize = 20;
// A larger payload is taken as garbage rather than allocated.
inline constexpr uint32_t kMaxPayload = 1u << 20;
inline constexpr size_t kMaxSubids = 128;
// A Response's res.error for an answer that would not fit in one PDU (the
// error-status values are those of SNMP).
inline constexpr uint16_t kErrorTooBig = 1;

namespace flag {
inline constexpr uint8_t InstanceRegistration = 0x01;
inline constexpr uint8_t NewIndex = 0x02;
inline constexpr uint8_t AnyIndex = 0x04;
inline constexpr uint8_t NonDefaultContext = 0x08;
inline constexpr uint8_t NetworkByteOrder = 0x10;
}  // namespace flag

enum class PduType : uint8_t {
  Open = 1,
  Close,
  Register,
  Unregister,
  Get,
  GetNext,
  GetBulk,
  TestSet,
  CommitSet,
  UndoSet,
  CleanupSet,
  Notify,
  Ping,
  IndexAllocate,
  IndexDeallocate,
  AddAgentCaps,
  RemoveAgentCaps,
  Response,
};
// "Open", "GetBulk", ...: the protocol's name without "agentx-" and "-PDU".
std::string_view pdu_type_name(PduType t);
void debug_fmt(debug::Writer& w, PduType t);

enum class ByteOrder { Little, Big };

struct Header {
  uint8_t version = 1;
  PduType type = PduType::Response;
  uint8_t flags = 0;
  uint32_t session_id = 0;
  uint32_t transaction_id = 0;
  uint32_t packet_id = 0;
  uint32_t payload_length = 0;

  ByteOrder byte_order() const {
    return (flags & flag::NetworkByteOrder) ? ByteOrder::Big : ByteOrder::Little;
  }
};

// Values of a variable binding, by their protocol type.
struct Integer {
  int32_t v = 0;
  bool operator==(const Integer&) const = default;
};
struct OctetString {
  std::string v;
  bool operator==(const OctetString&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};
struct ObjectIdentifier {
  Oid v;
  bool operator==(const ObjectIdentifier&) const = default;
};
struct IpAddress {
  std::string v;  // four octets
  bool operator==(const IpAddress&) const = default;
};
struct Counter32 {
  uint32_t v = 0;
  bool operator==(const Counter32&) const = default;
};
struct Gauge32 {
  uint32_t v = 0;
  bool operator==(const Gauge32&) const = default;
};
struct TimeTicks {
  uint32_t v = 0;
  bool operator==(const TimeTicks&) const = default;
};
struct Opaque {
  std::string v;
  bool operator==(const Opaque&) const = default;
};
struct Counter64 {
  uint64_t v = 0;
  bool operator==(const Counter64&) const = default;
};
struct NoSuchObject {
  bool operator==(const NoSuchObject&) const = default;
};
struct NoSuchInstance {
  bool operator==(const NoSuchInstance&) const = default;
};
struct EndOfMibView {
  bool operator==(const EndOfMibView&) const = default;
};
using Value =
    std::variant<Integer, OctetString, Null, ObjectIdentifier, IpAddress, Counter32, Gauge32,
                 TimeTicks, Opaque, Counter64, NoSuchObject, NoSuchInstance, EndOfMibView>;
void debug_fmt(debug::Writer& w, const Value& v);

struct VarBind {
  Oid name;
  Value value;
  bool operator==(const VarBind&) const = default;
};
void debug_fmt(debug::Writer& w, const VarBind& v);

struct SearchRange {
  Oid start;
  bool include = false;
  Oid end;
  bool operator==(const SearchRange&) const = default;
};

struct OpenPdu {
  Header header;
  uint8_t timeout = 0;
  Oid id;
  std::string descr;
};

struct RegisterPdu {
  Header header;
  std::optional<std::string> context;
  uint8_t timeout = 0;
  uint8_t priority = 0;
  uint8_t range_subid = 0;
  Oid subtree;
  std::optional<uint32_t> upper_bound;  // present exactly when range_subid is not 0
};

// A Get or GetNext request.
struct GetPdu {
  Header header;
  std::optional<std::string> context;
  std::vector<SearchRange> ranges;
};

struct GetBulkPdu {
  Header header;
  std::optional<std::string> context;
  uint16_t non_repeaters = 0;
  uint16_t max_repetitions = 0;
  std::vector<SearchRange> ranges;
};

// The bytes a binding takes in a Response payload, so an answer can be
// kept within kMaxPayload before it is encoded.
size_t encoded_size(const VarBind& vb);
// A Response payload's fixed fields before its bindings.
inline constexpr size_t kResponseFixedSize = 8;

struct ResponsePdu {
  Header header;
  uint32_t sys_up_time = 0;
  uint16_t error = 0;
  uint16_t index = 0;
  std::vector<VarBind> varbinds;
};

// The first 20 bytes of `bytes` as a header. Fails on a short buffer, a
// version other than 1, an unknown type or a payload above kMaxPayload.
Header decode_header(std::span<const uint8_t> bytes);

// Each takes a whole PDU (header and payload) and reads the body in the
// header's byte order, whatever type the header names.
OpenPdu decode_open(std::span<const uint8_t> bytes);
RegisterPdu decode_register(std::span<const uint8_t> bytes);
GetPdu decode_get(std::span<const uint8_t> bytes);
GetBulkPdu decode_get_bulk(std::span<const uint8_t> bytes);
ResponsePdu decode_response(std::span<const uint8_t> bytes);

// Each writes the whole PDU: the header's type, payload length and byte-order
// flag are set from the call; its other fields are taken as given. The
// sub-agent itself always writes little-endian.
std::vector<uint8_t> encode(const OpenPdu& p, ByteOrder order = ByteOrder::Little);
std::vector<uint8_t> encode(const RegisterPdu& p, ByteOrder order = ByteOrder::Little);
std::vector<uint8_t> encode(const GetPdu& p, PduType type, ByteOrder order = ByteOrder::Little);
std::vector<uint8_t> encode(const GetBulkPdu& p, ByteOrder order = ByteOrder::Little);
std::vector<uint8_t> encode(const ResponsePdu& p, ByteOrder order = ByteOrder::Little);

}  // namespace zundar::plugin::agentx
