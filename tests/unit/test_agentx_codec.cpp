/*
 * Encodes AgentX PDUs and decodes them again, compares encodings with byte sequences written by
 * hand, and feeds the decoders damaged input. Round trips run once per byte order, and the
 * decoders find that order in the header themselves. Since a round trip would miss a mistake
 * shared by both directions, the hand-written bytes pin the actual layout. The damaged inputs
 * start from valid encodings with a field or the length changed, or from a small builder of
 * GetNext requests, and must end in an InvalidData error.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "plugin/agentx/codec.hpp"

using namespace zundar::plugin::agentx;
using zundar::Error;

namespace {

const Oid kSub{1, 3, 6, 1, 4, 1, 23302};

// Leaves the type unset: encode fills it in from the PDU struct or from its type argument.
Header hdr(uint32_t sid, uint32_t tid, uint32_t pid) {
  Header h;
  h.session_id = sid;
  h.transaction_id = tid;
  h.packet_id = pid;
  return h;
}

class CodecOrder : public ::testing::TestWithParam<ByteOrder> {};

TEST_P(CodecOrder, EveryPduRoundTrips) {
  const ByteOrder order = GetParam();

  OpenPdu open{hdr(1, 2, 3), 60, kSub, "VELK by zundar::agentx"};
  auto b = encode(open, order);
  // The description has 22 characters, so this holds only if two padding bytes follow it.
  EXPECT_EQ(b.size() % 4, 0u);
  EXPECT_EQ(decode_header(b).byte_order(), order);
  OpenPdu o2 = decode_open(b);
  EXPECT_EQ(o2.header.session_id, 1u);
  EXPECT_EQ(o2.header.transaction_id, 2u);
  EXPECT_EQ(o2.header.packet_id, 3u);
  EXPECT_EQ(o2.header.type, PduType::Open);
  EXPECT_EQ(o2.timeout, 60);
  EXPECT_EQ(o2.id, kSub);
  EXPECT_EQ(o2.descr, "VELK by zundar::agentx");

  // The upper bound belongs to the PDU because range_subid is not zero.
  RegisterPdu reg{hdr(7, 0, 0), std::string("ctx"), 5, 127, 8, kSub, 99u};
  RegisterPdu r2 = decode_register(encode(reg, order));
  EXPECT_EQ(r2.context, "ctx");
  EXPECT_EQ(r2.timeout, 5);
  EXPECT_EQ(r2.priority, 127);
  EXPECT_EQ(r2.range_subid, 8);
  EXPECT_EQ(r2.subtree, kSub);
  EXPECT_EQ(r2.upper_bound, 99u);

  GetPdu get{hdr(1, 2, 3),
             std::nullopt,
             {{{1, 3, 6, 1, 4, 1, 23302, 1}, true, {1, 3, 6, 1, 4, 1, 23302, 2}},
              {{1, 2}, false, {}},  // no prefix compression possible
              {{}, false, {}}}};    // null identifiers
  // Get and GetNext share one struct, so the type is passed to encode and decode_get accepts both.
  for (PduType t : {PduType::Get, PduType::GetNext}) {
    auto gb = encode(get, t, order);
    EXPECT_EQ(decode_header(gb).type, t);
    EXPECT_EQ(decode_get(gb).ranges, get.ranges);
  }

  GetBulkPdu bulk{hdr(1, 2, 3), std::string("c"), 1, 10, get.ranges};
  GetBulkPdu bulk2 = decode_get_bulk(encode(bulk, order));
  EXPECT_EQ(bulk2.context, "c");
  EXPECT_EQ(bulk2.non_repeaters, 1);
  EXPECT_EQ(bulk2.max_repetitions, 10);
  EXPECT_EQ(bulk2.ranges, get.ranges);

  // The address is built with an explicit length because its zero bytes would end a C string
  // early. The eight bytes of the Counter64 all differ, so swapped halves or bytes would show.
  ResponsePdu resp{hdr(4, 5, 6),
                   1234,
                   0,
                   0,
                   {{kSub, Integer{-5}},
                    {kSub, OctetString{"abcde"}},  // needs padding
                    {kSub, OctetString{""}},
                    {kSub, Null{}},
                    {kSub, ObjectIdentifier{kSub}},
                    {kSub, IpAddress{std::string("\x7f\0\0\x01", 4)}},
                    {kSub, Counter32{0xfffffffe}},
                    {kSub, Gauge32{4294967295u}},
                    {kSub, TimeTicks{17}},
                    {kSub, Opaque{"xy"}},
                    {kSub, Counter64{0x0102030405060708ull}},
                    {kSub, NoSuchObject{}},
                    {kSub, NoSuchInstance{}},
                    {kSub, EndOfMibView{}}}};
  ResponsePdu resp2 = decode_response(encode(resp, order));
  EXPECT_EQ(resp2.sys_up_time, 1234u);
  EXPECT_EQ(resp2.varbinds, resp.varbinds);
}

// Without this instantiation the parameterised round trip would not run at all.
INSTANTIATE_TEST_SUITE_P(Both, CodecOrder, ::testing::Values(ByteOrder::Little, ByteOrder::Big));

// The Open PDU's bytes as a master agent reads them: little-endian, flags 0,
// the identifier compressed to prefix 4 and the two remaining sub-identifiers.
TEST(AgentXCodec, OpenBytesUsePrefixCompression) {
  OpenPdu open{hdr(0, 0, 0), 60, kSub, "ab"};
  // The payload length 24 is 4 for the timeout, 12 for the identifier and 8 for the description
  // with its length. The bytes 0x06, 0x5b are 23302 with the low byte first.
  const std::vector<uint8_t> want{
      1,  1, 0, 0, 0,   0,   0, 0, 0,    0,    0, 0, 0, 0, 0, 0, 24, 0, 0, 0,  // header
      60, 0, 0, 0,                                                             // timeout
      2,  4, 0, 0, 1,   0,   0, 0, 0x06, 0x5b, 0, 0,  // 1.3.6.1.4 . 1.23302
      2,  0, 0, 0, 'a', 'b', 0, 0};                   // descr, padded
  EXPECT_EQ(encode(open), want);
}

TEST(AgentXCodec, DecodesHandWrittenBigEndianGet) {
  // Flag 0x10 marks network byte order, so 0, 0, 1, 0 reads as 256. Prefix 4 stands for 1.3.6.1.4,
  // and the three sub-identifiers that follow complete the start. The payload is 16 bytes of start
  // plus 4 of null end.
  const std::vector<uint8_t> bytes{1, 5, 0x10, 0, 0, 0, 0,    9,    0, 0, 1, 0,
                                   0, 0, 0,    2, 0, 0, 0,    20,   3, 4, 1, 0,
                                   0, 0, 0,    1, 0, 0, 0x5b, 0x06, 0, 0, 0, 1,  // start, include
                                   0, 0, 0,    0};                               // null end
  GetPdu g = decode_get(bytes);
  EXPECT_EQ(g.header.type, PduType::Get);
  EXPECT_EQ(g.header.session_id, 9u);
  EXPECT_EQ(g.header.transaction_id, 256u);
  EXPECT_EQ(g.header.packet_id, 2u);
  ASSERT_EQ(g.ranges.size(), 1u);
  EXPECT_EQ(g.ranges[0].start, (Oid{1, 3, 6, 1, 4, 1, 23302, 1}));
  EXPECT_TRUE(g.ranges[0].include);
  EXPECT_TRUE(g.ranges[0].end.empty());
}

// A GetNext with one range whose start has `n` sub-identifiers without
// prefix and a null end.
std::vector<uint8_t> get_with_subids(size_t n, uint8_t prefix = 0) {
  std::vector<uint8_t> b{1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Identifier header, n sub-identifiers and null end: 128 gives 520, written as 8, 2, 0, 0. The
  // count itself has one byte, so n must not exceed 255.
  const uint32_t len = static_cast<uint32_t>(4 + 4 * n + 4);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(len >> (8 * i)));
  b.insert(b.end(), {static_cast<uint8_t>(n), prefix, 0, 0});
  for (size_t i = 0; i < n; ++i) b.insert(b.end(), {1, 0, 0, 0});
  b.insert(b.end(), {0, 0, 0, 0});
  return b;
}

TEST(AgentXCodec, IdentifiersUpTo128SubIdentifiers) {
  EXPECT_EQ(decode_get(get_with_subids(128)).ranges[0].start.size(), 128u);
  // The limit applies to the expanded identifier: prefix 4 adds five sub-identifiers, and 123 + 5
  // = 128. One more is refused below.
  EXPECT_EQ(decode_get(get_with_subids(123, 4)).ranges[0].start.size(), 128u);
}

TEST(AgentXCodec, RefusesBadInput) {
  // Takes the bytes by value, so the valid original stays usable for other cases. The length is
  // written little-endian, matching encode's default.
  auto with_len = [](std::vector<uint8_t> b, uint32_t len) {
    for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<uint8_t>(len >> (8 * i));
    return b;
  };
  const auto ok = encode(GetPdu{hdr(1, 1, 1), std::nullopt, {{kSub, false, {}}}}, PduType::Get);
  auto bad_version = ok;
  bad_version[0] = 2;
  auto bad_type = ok;
  bad_type[1] = 99;
  auto zero_type = ok;
  zero_type[1] = 0;
  ResponsePdu r{hdr(1, 1, 1), 0, 0, 0, {{kSub, OctetString{"abcdef"}}}};
  auto resp = encode(r);
  auto long_string = resp;  // the string's length field sits 8 bytes from the end
  // Only 8 bytes follow the length field, far fewer than the 200 it now claims.
  long_string[resp.size() - 12] = 200;
  auto unpadded = resp;  // 6 bytes of text, padding cut off
  unpadded.resize(resp.size() - 2);
  // The header length must shrink with the data; otherwise the cut payload would be refused before
  // the padding is looked at.
  unpadded = with_len(unpadded, static_cast<uint32_t>(unpadded.size() - kHeaderSize));
  auto bad_value_type = resp;
  // Skips the 8 fixed bytes of a response to reach the low byte of the first binding's type.
  bad_value_type[kHeaderSize + 8] = 3;

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"short header", std::vector<uint8_t>(ok.begin(), ok.begin() + 19)},
      {"payload cut", std::vector<uint8_t>(ok.begin(), ok.end() - 1)},
      {"length past the end", with_len(ok, static_cast<uint32_t>(ok.size()))},
      {"payload above 1 MiB", with_len(ok, kMaxPayload + 1)},
      {"absurd length", with_len(ok, 0xffffffffu)},
      {"version", bad_version},
      {"unknown type", bad_type},
      {"type 0", zero_type},
      {"129 sub-identifiers", get_with_subids(129)},
      {"prefix and 124 sub-identifiers", get_with_subids(124, 4)},
      {"255 sub-identifiers", get_with_subids(255)},
      {"octet string past the end", long_string},
      {"padding missing", unpadded},
      {"unknown value type", bad_value_type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The size check protects the empty case from reading a type byte. Responses go to their own
      // decoder so that the damaged binding is reached, not just a type mismatch.
      if (c.bytes.size() > 1 && c.bytes[1] == static_cast<uint8_t>(PduType::Response)) {
        decode_response(c.bytes);
      } else {
        decode_get(c.bytes);
      }
      // Records the failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << "decoded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), zundar::ErrorKind::InvalidData) << e.what();
    }
  }
}

// Names of bindings never carry the include flag, whatever the range had.
TEST(AgentXCodec, BindingNamesCarryIncludeZero) {
  ResponsePdu r{hdr(0, 0, 0), 0, 0, 0, {{kSub, Integer{1}}}};
  auto b = encode(r);
  EXPECT_EQ(b[kHeaderSize + 8 + 6], 0);  // vb type, reserved, then n_subid, prefix, include
}

}  // namespace
