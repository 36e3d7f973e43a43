// The sub-agent against a scripted master agent of ours on loopback: what it
// sends, what it answers, and how its sessions end, restart and stop.
#include <gtest/gtest.h>

#include <thread>

#include "base/error.hpp"
#include "loopback_listener.hpp"
#include "plugin/agentx/agentx.hpp"
#include "test_support.hpp"
#include "util/log.hpp"

using namespace zundar::plugin::agentx;
using namespace std::chrono_literals;
using zundar::testing::LoopbackConnection;
using zundar::testing::LoopbackListener;
namespace velk = zundar::velk;

namespace {

// Root of the tree the sub-agent registers. The Open id and the Register subtree must both equal
// it, and the tests build their request OIDs by appending to it with gen_id.
const Oid P{1, 3, 6, 1, 4, 1, 23302};

// The pauses drop to 20 ms so that reconnects and stops cost little test time, while the connect
// timeout stays at 2 s to tolerate a slow machine.
SessionTimings fast() {
  SessionTimings t;
  t.reconnect_pause = 20ms;
  t.shutdown_interval = 20ms;
  t.connect_timeout = 2000ms;
  return t;
}

// The default timeout of 7 matches the default that open_session expects in the Open PDU. A test
// that passes another value here must pass the same one there.
AgentXConfig config_for(const LoopbackListener& l, uint64_t timeout = 7) {
  AgentXConfig c;
  c.address = "127.0.0.1:" + std::to_string(l.port());
  c.cache_max = 0;
  c.agent_timeout = timeout;
  return c;
}

// One whole PDU, or nothing when the sub-agent closed the connection.
std::vector<uint8_t> read_pdu(LoopbackConnection& c) {
  // The length of a PDU is known only from its header, so the fixed-size header is read first and
  // the buffer then grows by the payload length found in it.
  std::vector<uint8_t> b(kHeaderSize);
  if (!c.read_exact(b.data(), b.size())) return {};
  const Header h = decode_header(b);
  b.resize(kHeaderSize + h.payload_length);
  // data() is taken again here because the resize may have moved the buffer.
  if (!c.read_exact(b.data() + kHeaderSize, h.payload_length)) return {};
  return b;
}

// Sets just the session id and the error; the transaction and packet ids keep their defaults
// instead of echoing the request.
ResponsePdu answer(uint32_t sid, uint16_t error = 0) {
  ResponsePdu r;
  r.header.session_id = sid;
  r.error = error;
  return r;
}

// Accepts the sub-agent's next connection and plays Open and Register.
std::unique_ptr<LoopbackConnection> open_session(LoopbackListener& l, uint32_t sid,
                                                 uint16_t register_error = 0, uint8_t timeout = 7) {
  // accept gives null when no connection arrives. The failure is recorded here and null is passed
  // on, so callers assert on the result before using it.
  auto c = l.accept();
  if (!c) {
    ADD_FAILURE() << "no connection";
    return nullptr;
  }
  auto open_bytes = read_pdu(*c);
  // A clear flags field means that the sub-agent sends in little-endian order.
  EXPECT_EQ(decode_header(open_bytes).flags, 0);
  const OpenPdu open = decode_open(open_bytes);
  EXPECT_EQ(open.header.type, PduType::Open);
  EXPECT_EQ(open.timeout, timeout);
  EXPECT_EQ(open.id, P);
  EXPECT_EQ(open.descr, "VELK by zundar::agentx");
  // The master may answer in its own byte order.
  c->write_all(encode(answer(sid), ByteOrder::Big));
  // The session id handed out in the answer to Open has to come back in the Register.
  const RegisterPdu reg = decode_register(read_pdu(*c));
  EXPECT_EQ(reg.header.type, PduType::Register);
  EXPECT_EQ(reg.header.session_id, sid);
  EXPECT_EQ(reg.subtree, P);
  EXPECT_EQ(reg.priority, 0);
  EXPECT_EQ(reg.range_subid, 0);
  EXPECT_FALSE(reg.context);
  // With a non-zero register_error the connection is still returned, since a refused registration
  // does not end the session.
  c->write_all(encode(answer(sid, register_error)));
  return c;
}

bool logged(const zundar::log::Capture& logs, std::string_view part) {
  for (const auto& r : logs.records()) {
    if (r.message.find(part) != std::string::npos) return true;
  }
  return false;
}

// The sub-agent logs from its own thread, so a warning may come after the bytes that cause it.
// Polling 500 times at 10 ms gives it about 5 s.
bool wait_logged(const zundar::log::Capture& logs, std::string_view part) {
  for (int i = 0; i < 500; ++i) {
    if (logged(logs, part)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Plays a finished list of updates into the agent on the calling thread. Requests sent after it
// returns rely on these updates being in place.
void feed(AgentX& a, std::vector<std::pair<velk::EventType, velk::Resource>> updates) {
  auto [tx, rx] = zundar::make_channel<zundar::plugin::SharedUpdate>();
  for (auto& [et, r] : updates) {
    tx.send(std::make_shared<const velk::PluginUpdate>(
        velk::PluginUpdate::ResourceOnly{et, std::move(r)}));
  }
  // The last sender has to go before run starts: a receiver reports the end once the queue is
  // empty and no sender is left, and nobody else could drop this one while run occupies the
  // thread.
  tx.reset();
  a.run(std::move(rx));
}

velk::Resource resource(std::string name, int32_t minor) {
  velk::Resource r = velk::Resource::with_name(std::move(name));
  velk::Device d;
  d.name = r.name;
  d.minor = minor;
  r.devices.push_back(d);
  return r;
}

// The device's minor number is the row index: minor 3 gives P.1.2.1.2.3, which holds the name,
// while P.1.2.1.1.3 holds the minor itself.
Oid name_cell(uint32_t minor) { return gen_id(P, {1, 2, 1, 2, minor}); }

TEST(AgentXSession, AnswersInLittleEndianWithTheRequestsIds) {
  zundar::testing::Fakes fakes;
  LoopbackListener master;
  zundar::log::Capture logs;
  auto agent = std::make_unique<AgentX>(config_for(master), fast());
  auto c = open_session(master, 42);
  ASSERT_TRUE(c);
  // "gone" is created and destroyed again, so minor 4 must read as NoSuchObject while minor 3
  // still answers "r0".
  feed(*agent, {{velk::EventType::Exists, resource("r0", 3)},
                {velk::EventType::Create, resource("gone", 4)},
                {velk::EventType::Destroy, resource("gone", 4)}});

  // The request's byte order must not influence the answer: its flags stay 0 both times.
  for (ByteOrder order : {ByteOrder::Big, ByteOrder::Little}) {
    GetPdu get;
    get.header.session_id = 42;
    get.header.transaction_id = 7;
    get.header.packet_id = 9;
    get.ranges = {{name_cell(3), false, {}}, {name_cell(4), false, {}}};
    c->write_all(encode(get, PduType::Get, order));
    auto bytes = read_pdu(*c);
    EXPECT_EQ(decode_header(bytes).flags, 0);
    const ResponsePdu r = decode_response(bytes);
    EXPECT_EQ(r.header.session_id, 42u);
    EXPECT_EQ(r.header.transaction_id, 7u);
    EXPECT_EQ(r.header.packet_id, 9u);
    EXPECT_EQ(r.error, 0);
    ASSERT_EQ(r.varbinds.size(), 2u);
    EXPECT_EQ(r.varbinds[0], (VarBind{name_cell(3), OctetString{"r0"}}));
    EXPECT_EQ(r.varbinds[1], (VarBind{name_cell(4), NoSuchObject{}}));
  }

  // GetNext from the root itself has to step to the first variable below it, P.1.1.1.
  GetPdu next;
  next.ranges = {{P, false, {}}};
  c->write_all(encode(next, PduType::GetNext, ByteOrder::Big));
  ResponsePdu r = decode_response(read_pdu(*c));
  ASSERT_EQ(r.varbinds.size(), 1u);
  EXPECT_EQ(r.varbinds[0].name, gen_id(P, {1, 1, 1}));

  GetBulkPdu bulk;
  // One range with three repetitions yields three varbinds. Starting at P.1.1, the third has
  // already left that branch and is the first cell of the device table.
  bulk.max_repetitions = 3;
  bulk.ranges = {{gen_id(P, {1, 1}), false, {}}};
  c->write_all(encode(bulk, ByteOrder::Big));
  r = decode_response(read_pdu(*c));
  ASSERT_EQ(r.varbinds.size(), 3u);
  EXPECT_EQ(r.varbinds[2], (VarBind{gen_id(P, {1, 2, 1, 1, 3}), Integer{3}}));

  // Stop while the session waits for the next request.
  const auto t0 = std::chrono::steady_clock::now();
  // The connection is still open here, so the agent has to break off its own wait for a request.
  // The shutdown message is checked after this because destruction produces it.
  agent.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(logged(logs, "drop: agentx_handler thread shut down"));
  EXPECT_TRUE(logged(logs, "agentx_handler_process_loop: processing agentx messages"));
}

// A Get or GetNext whose answer would not fit in one PDU is refused with
// tooBig on the same session, which goes on answering.
TEST(AgentXSession, GreedyGetAndGetNextAreAnsweredTooBig) {
  zundar::testing::Fakes fakes;
  LoopbackListener master;
  zundar::log::Capture logs(zundar::log::LevelFilter::Warn);
  AgentX agent(config_for(master), fast());
  auto c = open_session(master, 5);
  ASSERT_TRUE(c);
  // A long name: some 240 bytes of answer for each range of about 40.
  const std::string name(200, 'n');
  feed(agent, {{velk::EventType::Exists, resource(name, 3)}});

  struct Case {
    const char* name;
    PduType type;
    SearchRange range;
  } cases[] = {
      {"Get", PduType::Get, {name_cell(3), false, {}}},
      {"GetNext", PduType::GetNext, {gen_id(P, {1, 2, 1, 2}), false, {}}},
  };
  uint32_t tid = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    GetPdu greedy;
    greedy.header.session_id = 5;
    greedy.header.transaction_id = ++tid;
    greedy.ranges.assign(5000, k.range);
    const auto request = encode(greedy, k.type);
    // The request itself must stay below the limit, so that the refusal comes from the size of the
    // answer: 5000 ranges of about 40 bytes make 200 KB, their answers some 1.2 MB.
    ASSERT_LT(request.size(), kMaxPayload);
    c->write_all(request);
    const ResponsePdu refused = decode_response(read_pdu(*c));
    EXPECT_EQ(refused.header.transaction_id, tid);
    EXPECT_EQ(refused.error, kErrorTooBig);
    EXPECT_EQ(refused.index, 0);
    EXPECT_TRUE(refused.varbinds.empty());

    // The same request, small enough, is answered on the same connection.
    GetPdu modest = greedy;
    modest.header.transaction_id = ++tid;
    modest.ranges.resize(2);
    c->write_all(encode(modest, k.type));
    const ResponsePdu answered = decode_response(read_pdu(*c));
    EXPECT_EQ(answered.header.transaction_id, tid);
    EXPECT_EQ(answered.error, 0);
    ASSERT_EQ(answered.varbinds.size(), 2u);
    EXPECT_EQ(answered.varbinds[1], (VarBind{name_cell(3), OctetString{name}}));
  }
  // No session ended on the way.
  EXPECT_FALSE(logged(logs, "agentx_handler_process_loop: '"));
}

TEST(AgentXSession, RefusedRegistrationIsLoggedAndTheSessionGoesOn) {
  LoopbackListener master;
  zundar::log::Capture logs;
  // Timeout 0 is configured here and expected in the Open below.
  AgentX agent(config_for(master, 0), fast());
  auto c = open_session(master, 5, 263, 0);
  ASSERT_TRUE(c);
  GetPdu get;
  get.ranges = {{name_cell(1), false, {}}};
  c->write_all(encode(get, PduType::Get));
  // No updates were fed, so the device table has no row for minor 1.
  EXPECT_EQ(decode_response(read_pdu(*c)).varbinds.at(0).value, Value(NoSuchObject{}));
  EXPECT_TRUE(logged(logs, "agentx_handler_process_loop: Register refused with error 263"));
}

// Each bad request ends its session with a warning; the sub-agent then opens
// a new connection and session.
TEST(AgentXSession, BadRequestsEndTheSessionAndItReconnects) {
  LoopbackListener master;
  zundar::log::Capture logs(zundar::log::LevelFilter::Warn);
  AgentX agent(config_for(master), fast());

  // Builds a 20-byte header: version, type, 14 zero bytes, then the length with its lowest byte
  // first, as the zero flags announce. 0xfffffff0 becomes f0 ff ff ff.
  auto header_only = [](uint8_t type, uint32_t len) {
    std::vector<uint8_t> b{1, type, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(len >> (8 * i)));
    return b;
  };
  // The length is honest: 4 bytes of OID header, 200 * 4 of sub-identifiers and 4 for an empty end
  // OID make 808. Just the count of 200 is out of bounds.
  std::vector<uint8_t> long_oid = header_only(6, 8 + 200 * 4);
  long_oid.insert(long_oid.end(), {200, 0, 0, 0});
  long_oid.resize(long_oid.size() + 200 * 4 + 4, 0);
  // Promises 40 payload bytes but carries 10; closing the connection then leaves the sub-agent in
  // the middle of a read.
  std::vector<uint8_t> cut = header_only(5, 40);
  cut.resize(cut.size() + 10, 0);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool close_after;
    const char* warning;
  } cases[] = {
      {"TestSet", header_only(8, 0), false, "agentx_handler: main: header.ty=TestSet unhandled"},
      {"Close", header_only(2, 0), false, "header.ty=Close unhandled"},
      {"absurd length", header_only(5, 0xfffffff0u), false, "payload of 4294967280 bytes"},
      {"unknown type", header_only(99, 0), false, "unknown PDU type 99"},
      {"too many sub-identifiers", long_oid, false, "200 sub-identifiers"},
      {"closed mid-PDU", cut, true, "agentx_handler_process_loop: '"},
  };
  uint32_t sid = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // From the second case on, this also proves the reconnect, as the sub-agent must come back by
    // itself after the session before was ended.
    auto c = open_session(master, sid++);
    ASSERT_TRUE(c);
    c->write_all(k.bytes);
    if (k.close_after) c->close();
    EXPECT_TRUE(wait_logged(logs, k.warning));
  }
  // The next session opens as usual.
  EXPECT_TRUE(open_session(master, sid));
}

TEST(AgentXSession, StopsWhileTheMasterNeverAnswersTheOpen) {
  LoopbackListener master;
  auto agent = std::make_unique<AgentX>(config_for(master), fast());
  auto c = master.accept();
  ASSERT_TRUE(c);
  // Reading the Open makes sure that the agent has reached its wait for the answer before it is
  // stopped.
  EXPECT_FALSE(read_pdu(*c).empty());
  agent.reset();  // must not hang
}

// Stopping one instance never ends or waits for another.
TEST(AgentXSession, TwoInstancesStopIndependently) {
  LoopbackListener m1, m2;
  auto a1 = std::make_unique<AgentX>(config_for(m1), fast());
  auto a2 = std::make_unique<AgentX>(config_for(m2), fast());
  auto c1 = open_session(m1, 1);
  auto c2 = open_session(m2, 2);
  ASSERT_TRUE(c1 && c2);
  a1.reset();
  GetPdu get;
  get.ranges = {{gen_id(P, {1, 1, 1}), false, {}}};
  // The second session must still answer after the first agent is gone.
  c2->write_all(encode(get, PduType::Get));
  EXPECT_EQ(decode_response(read_pdu(*c2)).varbinds.size(), 1u);
  a2.reset();
}

TEST(AgentXSession, NoMasterListeningFailsConstruction) {
  std::string address;
  {
    // The listener lives just long enough to obtain a port number; once it is destroyed,
    // connecting there is refused.
    LoopbackListener gone;
    address = "127.0.0.1:" + std::to_string(gone.port());
  }
  AgentXConfig cfg;
  cfg.address = address;
  try {
    AgentX agent(cfg, fast());
    ADD_FAILURE() << "constructed";
  } catch (const zundar::Error& e) {
    EXPECT_EQ(e.message(), "Failed to connect to snmp daemon on address " + address);
    // The chain holds the context message and at least one cause below it.
    EXPECT_GE(e.chain().size(), 2u);
  }
  cfg.address = "no-port";
  EXPECT_THROW(AgentX(cfg, fast()), zundar::Error);
}

}  // namespace
