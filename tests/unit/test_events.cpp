// The event line parser: words, tokens, key tables, value conversions and
// the errors of rejected lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "events/events.hpp"
#include "util/log.hpp"
#include "velk_print.hpp"

using namespace zundar::velk;
using zundar::Error;
using zundar::events::EventUpdate;
using zundar::events::parse_events2_line;

namespace {

// The error text of a rejected line, or "<ok>".
std::string error_of(std::string_view line) {
  // Only zundar::Error is caught. An exception of another type leaves the helper and fails the
  // running test.
  try {
    parse_events2_line(line);
  } catch (const Error& e) {
    // Kind and chain length are checked here, so a table of bad lines needs to list only the
    // message text. EXPECT rather than ASSERT, because ASSERT returns without a value and this
    // function has to return a string.
    EXPECT_EQ(e.kind(), zundar::ErrorKind::InvalidData) << line;
    EXPECT_EQ(e.chain().size(), 1u) << line;
    return e.message();
  }
  // No expected message equals this text, so a line that is accepted by mistake shows up as a
  // failed comparison.
  return "<ok>";
}

// V is one of the variant's alternatives. It has to be an aggregate of an event type followed by
// the record, because the fallback below builds it that way.
template <class V>
V get(std::string_view line) {
  EventUpdate u = parse_events2_line(line);
  // get_if yields null when the variant holds another alternative. Otherwise it points into the
  // local u, so the result has to be returned by value.
  V* v = std::get_if<V>(&u.value);
  if (!v) {
    ADD_FAILURE() << "wrong variant " << u.value.index() << " for: " << line;
    // ADD_FAILURE does not end the function. This placeholder lets the caller carry on, and its
    // own field checks may then add further failures.
    return V{EventType::Exists, {}};
  }
  // *v is not the name of a local variable, so without std::move the record would be copied.
  return std::move(*v);
}

// These two shortcuts drop the event type. Tests that check it call get directly.
Device device(std::string_view line) { return get<EventUpdate::Device>(line).device; }
Resource resource(std::string_view line) { return get<EventUpdate::Resource>(line).resource; }

}  // namespace

TEST(EventLine, WorkedExample) {
  auto ev = get<EventUpdate::Device>(
      "exists device name:r0 volume:0 minor:1 disk:UpToDate client:no backing_dev:none "
      "quorum:yes");
  EXPECT_EQ(ev.event_type, EventType::Exists);
  // volume, client and backing_dev are not set here, so the comparison of whole records also
  // requires volume:0, client:no and backing_dev:none to give the default values.
  Device expected;
  expected.name = "r0";
  expected.minor = 1;
  expected.disk_state = DiskState::UpToDate;
  expected.quorum = true;
  EXPECT_EQ(ev.device, expected);
}

TEST(EventLine, EveryObjectWithEveryKey) {
  Resource r = resource(
      "change resource name:r0 role:Primary suspended:no write-ordering:flush "
      "force-io-failures:yes may_promote:yes promotion_score:-7");
  EXPECT_EQ(r.name, "r0");
  EXPECT_EQ(r.role, Role::Primary);
  EXPECT_FALSE(r.suspended);
  EXPECT_EQ(r.write_ordering, "flush");
  EXPECT_TRUE(r.force_io_failures);
  EXPECT_TRUE(r.may_promote);
  EXPECT_EQ(r.promotion_score, -7);
  // A resource line fills only the resource's own fields. The nested lists stay empty, as do
  // peerdevices and paths of a connection below.
  EXPECT_TRUE(r.devices.empty());
  EXPECT_TRUE(r.connections.empty());

  // The counters run from 11 to 16 with no value used twice, so two keys stored in each other's
  // field would be noticed. After C++ escaping the backing device reads \\.\PhysicalDrive1.
  Device d = device(
      "change device name:r1 volume:2 minor:3 disk:Inconsistent client:yes "
      "backing_dev:\\\\.\\PhysicalDrive1 quorum:no size:1048576 read:11 written:12 al-writes:13 "
      "bm-writes:14 upper-pending:15 lower-pending:16 al-suspended:yes blocked:upper open:yes");
  EXPECT_EQ(d.name, "r1");
  EXPECT_EQ(d.volume, 2);
  EXPECT_EQ(d.minor, 3);
  EXPECT_EQ(d.disk_state, DiskState::Inconsistent);
  EXPECT_TRUE(d.client);
  EXPECT_EQ(d.backing_dev.path, "\\\\.\\PhysicalDrive1");
  EXPECT_FALSE(d.quorum);
  EXPECT_EQ(d.size, 1048576u);
  EXPECT_EQ(d.read, 11u);
  EXPECT_EQ(d.written, 12u);
  EXPECT_EQ(d.al_writes, 13u);
  EXPECT_EQ(d.bm_writes, 14u);
  EXPECT_EQ(d.upper_pending, 15u);
  EXPECT_EQ(d.lower_pending, 16u);
  EXPECT_TRUE(d.al_suspended);
  EXPECT_EQ(d.blocked, "upper");
  EXPECT_TRUE(d.open);

  auto c = get<EventUpdate::Connection>(
      "create connection name:r0 peer-node-id:1 conn-name:node-b connection:Connected "
      "role:Secondary congested:no ap-in-flight:8 rs-in-flight:16");
  EXPECT_EQ(c.event_type, EventType::Create);
  EXPECT_EQ(c.connection.name, "r0");
  EXPECT_EQ(c.connection.peer_node_id, 1);
  EXPECT_EQ(c.connection.conn_name, "node-b");
  EXPECT_EQ(c.connection.connection, ConnectionState::Connected);
  // The key is role, as on a resource line, but on a connection line it describes the peer and
  // lands in peer_role.
  EXPECT_EQ(c.connection.peer_role, Role::Secondary);
  EXPECT_FALSE(c.connection.congested);
  EXPECT_EQ(c.connection.ap_in_flight, 8u);
  EXPECT_EQ(c.connection.rs_in_flight, 16u);
  EXPECT_TRUE(c.connection.peerdevices.empty());
  EXPECT_TRUE(c.connection.paths.empty());

  auto p = get<EventUpdate::PeerDevice>(
      "change peer-device name:r0 conn-name:node-b volume:0 peer-node-id:1 "
      "replication:SyncSource peer-disk:Inconsistent peer-client:no resync-suspended:no "
      "received:1 sent:2 out-of-sync:3 pending:4 unacked:5 done:12.5 eta:30 dbdt1:100");
  const PeerDevice& pd = p.peerdevice;
  EXPECT_EQ(pd.name, "r0");
  EXPECT_EQ(pd.conn_name, "node-b");
  EXPECT_EQ(pd.volume, 0);
  EXPECT_EQ(pd.peer_node_id, 1);
  EXPECT_EQ(pd.replication_state, ReplicationState::SyncSource);
  EXPECT_EQ(pd.peer_disk_state, DiskState::Inconsistent);
  EXPECT_FALSE(pd.peer_client);
  EXPECT_FALSE(pd.resync_suspended);
  EXPECT_EQ(pd.received, 1u);
  EXPECT_EQ(pd.sent, 2u);
  EXPECT_EQ(pd.out_of_sync, 3u);
  EXPECT_EQ(pd.pending, 4u);
  EXPECT_EQ(pd.unacked, 5u);
  // done, eta and dbdt1 are accepted on a peer-device line, yet they set neither of the two detail
  // flags.
  EXPECT_FALSE(pd.has_sync_details);
  EXPECT_FALSE(pd.has_online_verify_details);

  auto path = get<EventUpdate::Path>(
      "destroy path name:r0 peer-node-id:1 conn-name:node-b local:ipv4:10.0.0.1:7789 "
      "peer:ipv6:[fe80::1]:7789 established:yes");
  EXPECT_EQ(path.event_type, EventType::Destroy);
  EXPECT_EQ(path.path.name, "r0");
  EXPECT_EQ(path.path.peer_node_id, 1);
  EXPECT_EQ(path.path.conn_name, "node-b");
  EXPECT_EQ(path.path.local, "ipv4:10.0.0.1:7789");  // value keeps its colons
  EXPECT_EQ(path.path.peer, "ipv6:[fe80::1]:7789");
  EXPECT_TRUE(path.path.established);
}

TEST(EventLine, TokensAndWords) {
  // No tokens at all: the default record.
  auto bare = get<EventUpdate::Resource>("change resource");
  EXPECT_EQ(bare.event_type, EventType::Change);
  EXPECT_EQ(bare.resource, Resource{});
  // The last occurrence of a key wins.
  EXPECT_EQ(resource("change resource name:r0 role:Primary role:Secondary").role, Role::Secondary);
  // Words without a colon vanish; the line still counts.
  EXPECT_EQ(get<EventUpdate::Connection>("create connection name:r0 foo").connection.name, "r0");
  // Runs of white space of any kind separate words; none of it is kept.
  const Device d = device(
      "  exists\t device \u00A0name:r0\u3000\u3000volume:1\u2028minor:2\x0b"
      "disk:Diskless\u0085open:yes  ");
  // The literal above is split after \x0b because a hex escape takes in every hex digit that
  // follows, and the d of disk is one.
  EXPECT_EQ(d.name, "r0");
  EXPECT_EQ(d.volume, 1);
  EXPECT_EQ(d.minor, 2);
  EXPECT_EQ(d.disk_state, DiskState::Diskless);
  EXPECT_TRUE(d.open);
  // Other non-ASCII characters are part of a word.
  EXPECT_EQ(resource("change resource name:r\u00E9s\u200B").name, "r\u00E9s\u200B");
  // A value that ends at white space: "r" then the word "0" without a colon.
  EXPECT_EQ(resource("change resource name:r\u2003x").name, "r");
  // Empty value and empty key.
  EXPECT_EQ(resource("change resource name: :x").name, "");
  // Long words are scanned several bytes at a time: a separator, a control
  // byte or a colon must be found at every offset all the same.
  for (size_t k = 0; k < 20; ++k) {
    // k moves the byte being searched for through 20 consecutive offsets, more than a block of 8
    // or 16 bytes has. With k = 0 the value is empty and the separator follows the colon directly.
    const std::string v(k, 'v');
    for (const char* sep : {" ", "\t", "\u00A0", "\u3000", "\u2028", "\u0085"}) {
      const auto r = resource("change resource write-ordering:" + v + sep + "name:r" + v + "\x01z" +
                              sep + "role:Primary");
      // r outlives the concatenated line, so these checks rely on the record holding its own text
      // and not a view of the line.
      EXPECT_EQ(r.write_ordering, v) << k << " " << sep;
      // The byte 0x01 lies below the space character but is not white space, so it stays in the
      // name.
      EXPECT_EQ(r.name, "r" + v + "\x01z") << k << " " << sep;
      EXPECT_EQ(r.role, Role::Primary) << k << " " << sep;
    }
    // The first colon splits; later ones belong to the value.
    EXPECT_EQ(get<EventUpdate::Path>("exists path local:" + v + ":1:2").path.local, v + ":1:2");
    // Non-ASCII bytes that are no white space stay inside the word.
    EXPECT_EQ(resource("change resource name:" + v + "\u00E9\u2003x").name, v + "\u00E9");
  }
}

TEST(EventLine, LineErrors) {
  // The cases also pin the order of the checks: event type, then object keyword, then values.
  // "call device name:r0" complains about call although device is valid, and "change peer_device
  // volume:x" never gets as far as the bad volume. A missing object word is reported as an empty
  // keyword.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "events: parse_events2_line: unknown events type: "},
      {" \t ", "events: parse_events2_line: unknown events type: "},
      {"call device name:r0", "events: parse_events2_line: unknown events type: call"},
      {"Exists device", "events: parse_events2_line: unknown events type: Exists"},
      {"exists", "events: process_events2: unknown keyword ''"},
      {"exists -", "events: process_events2: unknown keyword '-'"},
      {"change Device name:r0", "events: process_events2: unknown keyword 'Device'"},
      {"change peer_device volume:x", "events: process_events2: unknown keyword 'peer_device'"},
      // A bad value late on the line discards the whole line.
      {"exists device name:r0 volume:0 minor:1 disk:UpToDate size:12k",
       "invalid digit found in string"},
      {"exists device disk:uptodate", "unknown disk state"},
      {"change resource role:primary", "unknown role state"},
      {"change connection connection:Connect", "unknown connection state"},
      {"change connection role:", "unknown role state"},
      {"change peer-device replication:SyncSrc", "unknown replication state"},
      {"change peer-device peer-disk:Up", "unknown disk state"},
      {"change path peer-node-id:", "cannot parse integer from empty string"},
  };
  for (const auto& [line, message] : cases) {
    EXPECT_EQ(error_of(line), message) << line;
  }
}

TEST(EventLine, IntegerConversions) {
  // Each value is parsed once as a signed 32-bit field and once as an unsigned 64-bit one. The two
  // result columns hold either the number in decimal or the error text.
  struct Case {
    std::string_view value;
    std::string_view i32;  // as volume
    std::string_view u64;  // as size
  };
  // The sign decides first for the unsigned type: "-99999999999x" is too small as int32, because
  // the limit is passed before the x is reached, but as uint64 the minus is already an invalid
  // digit.
  const Case cases[] = {
      {"0", "0", "0"},
      {"-1", "-1", "invalid digit found in string"},
      {"+7", "7", "7"},
      {"007", "7", "7"},
      {"", "cannot parse integer from empty string", "cannot parse integer from empty string"},
      {"x", "invalid digit found in string", "invalid digit found in string"},
      {"+", "invalid digit found in string", "invalid digit found in string"},
      {"-", "invalid digit found in string", "invalid digit found in string"},
      {"+-1", "invalid digit found in string", "invalid digit found in string"},
      {"0x10", "invalid digit found in string", "invalid digit found in string"},
      {"1.5", "invalid digit found in string", "invalid digit found in string"},
      {"2147483647", "2147483647", "2147483647"},
      {"2147483648", "number too large to fit in target type", "2147483648"},
      {"-2147483648", "-2147483648", "invalid digit found in string"},
      {"-2147483649", "number too small to fit in target type", "invalid digit found in string"},
      {"18446744073709551615", "number too large to fit in target type", "18446744073709551615"},
      {"18446744073709551616", "number too large to fit in target type",
       "number too large to fit in target type"},
      // Several faults: the first one from the left counts.
      {"99999999999999999999x", "number too large to fit in target type",
       "number too large to fit in target type"},
      {"1x99999999999999999999", "invalid digit found in string", "invalid digit found in string"},
      {"-99999999999x", "number too small to fit in target type", "invalid digit found in string"},
      {"-1x", "invalid digit found in string", "invalid digit found in string"},
  };
  // Folds number and error into one string, so a single comparison covers both outcomes. field is
  // generic because the two members differ in type, and to_string then picks the matching
  // overload: "007" comes back as "7".
  auto outcome = [](std::string_view line, auto field) -> std::string {
    try {
      return std::to_string(field(device(line)));
    } catch (const Error& e) {
      return e.message();
    }
  };
  for (const auto& c : cases) {
    const std::string v(c.value);
    EXPECT_EQ(outcome("exists device volume:" + v, [](const Device& d) { return d.volume; }), c.i32)
        << "int32 " << v;
    EXPECT_EQ(outcome("exists device size:" + v, [](const Device& d) { return d.size; }), c.u64)
        << "uint64 " << v;
  }
  // The score has the same lower limit as volume; this value is one below -2147483648.
  EXPECT_EQ(error_of("change resource promotion_score:-2147483649"),
            "number too small to fit in target type");
}

TEST(EventLine, FlagsAndBackingDevice) {
  // Only the exact lower-case words no and false switch a flag off here. "0", "No", "FALSE" and
  // even an empty value count as true.
  const std::pair<std::string_view, bool> flags[] = {
      {"yes", true},   {"1", true}, {"0", true},   {"true", true},   {"No", true},
      {"FALSE", true}, {"", true},  {"no", false}, {"false", false},
  };
  for (const auto& [value, expected] : flags) {
    EXPECT_EQ(zundar::events::str_to_bool(value), expected) << value;
    // The same table goes through a whole line, so the parser's open key has to agree with the
    // direct conversion.
    EXPECT_EQ(device("exists device open:" + std::string(value)).open, expected) << value;
  }
  // Only the exact word none stands for no device; "None" in the next check is taken as a path.
  EXPECT_EQ(device("exists device backing_dev:none").backing_dev, BackingDevice{});
  EXPECT_EQ(device("exists device backing_dev:None").backing_dev.path, "None");
  EXPECT_EQ(device("exists device backing_dev:").backing_dev.path, "");
  // A later none has to reset the path already stored from x, not merely skip the assignment.
  EXPECT_EQ(device("exists device backing_dev:x backing_dev:none").backing_dev, BackingDevice{});
  // blocked is text, not a flag.
  EXPECT_EQ(device("exists device blocked:no").blocked, "no");
}

TEST(EventLine, ParseKv) {
  using KV = std::optional<std::pair<std::string_view, std::string_view>>;
  // No colon gives nullopt, while a lone ":" gives a pair of two empty strings, so the two cases
  // can be told apart.
  const std::pair<std::string_view, KV> cases[] = {
      {"name:r0", KV{{"name", "r0"}}},
      {"local:a:b:c", KV{{"local", "a:b:c"}}},
      {":x", KV{{"", "x"}}},
      {"key:", KV{{"key", ""}}},
      {":", KV{{"", ""}}},
      {"foo", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [item, expected] : cases) {
    EXPECT_EQ(zundar::events::parse_kv(item), expected) << item;
  }
}

TEST(EventLine, UnknownKeysAreLoggedPerObjectAndSkipped) {
  // The capture has to exist before the first line is parsed, and at Debug level, since the
  // expected records are debug messages.
  zundar::log::Capture cap(zundar::log::LevelFilter::Debug);
  // Hyphenated may-promote is not a resource key; keys are case-sensitive.
  Resource r = resource("change resource name:r0 may-promote:yes Name:x");
  EXPECT_FALSE(r.may_promote);
  EXPECT_EQ(r.name, "r0");
  device("exists device done:1 name:r0");
  get<EventUpdate::Connection>("exists connection eta:1");
  get<EventUpdate::Path>("exists path dbdt1:1");
  // done, eta and dbdt1, unknown to the other objects above, are known here, so this line adds one
  // message only, for Volume.
  get<EventUpdate::PeerDevice>("exists peer-device done:1 eta:2 dbdt1:3 Volume:4");

  std::vector<std::string> messages;
  for (const auto& rec : cap.records()) {
    EXPECT_EQ(rec.level, zundar::log::Level::Debug);
    EXPECT_EQ(rec.target, "zundar::events");
    messages.push_back(rec.message);
  }
  // Comparing the whole list fixes number and order: five lines give six messages, two of them
  // from the resource line, and a known key such as name gives none.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "events: process_events2: resource: unknown keyword 'may-promote'",
                          "events: process_events2: resource: unknown keyword 'Name'",
                          "events: process_events2: device: unknown keyword 'done'",
                          "events: process_events2: connection: unknown keyword 'eta'",
                          "events: process_events2: path: unknown keyword 'dbdt1'",
                          "events: process_events2: peer-device: unknown keyword 'Volume'",
                      }));
}

TEST(EventLine, MalformedBytesNeitherCrashNorLeak) {
  // Invalid UTF-8, truncated sequences and NUL bytes are word characters.
  using namespace std::string_literals;
  // The s suffix keeps the full length of each literal; converted from a plain char pointer, the
  // third line would end at its NUL byte.
  const std::string lines[] = {
      "exists device name:\xE2\x80"s,
      "exists device name:\xC2"s,
      "exists\xE3\x80\x80"
      "device name:a\0b"s,
      "\xFF\xFE"s,
  };

  // E2 80 also begins separators such as U+2028. Here the line ends before a third byte, so the
  // two bytes have to stay in the name.
  EXPECT_EQ(device(lines[0]).name, "\xE2\x80");
  // C2 is likewise the first byte of U+00A0 and U+0085, cut off by the end of the line.
  EXPECT_EQ(device(lines[1]).name, "\xC2");
  // The length 3 is given explicitly because the constructor would otherwise stop at the NUL and
  // expect just "a".
  EXPECT_EQ(device(lines[2]).name, std::string("a\0b", 3));
  // Without a separator the whole line is the event type, and its bytes appear in the message
  // unchanged, with no replacement characters.
  EXPECT_EQ(error_of(lines[3]), "events: parse_events2_line: unknown events type: \xFF\xFE");
}
