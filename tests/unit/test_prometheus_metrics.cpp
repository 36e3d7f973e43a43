// The metrics store and the text exposition built from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "plugin/prometheus/metrics.hpp"
#include "test_support.hpp"
#include "util/log.hpp"

using zundar::plugin::prometheus::append_label_value;
using zundar::plugin::prometheus::append_scaled;
using zundar::plugin::prometheus::Metrics;
namespace velk = zundar::velk;

namespace {

// The kernel module version comes first, the utils version second. The expected text below shows
// this order as kmod="9.2.3",utils="9.30.1".
const velk::VELKVersion kVersions{{9, 2, 3}, {9, 30, 1}};

// One resource with one connection holding one peer device, and one device.
velk::Resource small_resource(const std::string& name) {
  // The resource name is copied into the device, connection and peer device too, as each of them
  // has a name field of its own. A test that needs another name should pass it here rather than
  // change r.name alone.
  velk::Resource r = velk::Resource::with_name(name);
  r.role = velk::Role::Primary;
  r.may_promote = true;
  r.promotion_score = -7;
  velk::Device d;
  d.name = name;
  d.volume = 0;
  d.minor = 1000;
  d.disk_state = velk::DiskState::UpToDate;
  d.quorum = true;
  // The device counts from here to lower_pending run from 1 to 7 with no repeats, so two device
  // families with swapped fields would show the wrong number in the whole-text test.
  d.size = 1;
  d.read = 2;
  d.written = 3;
  d.al_writes = 4;
  d.bm_writes = 5;
  d.upper_pending = 6;
  d.lower_pending = 7;
  r.devices.push_back(d);
  velk::Connection c;
  c.name = name;
  c.peer_node_id = 2;
  c.conn_name = "peer";
  c.connection = velk::ConnectionState::Connected;
  // The two in-flight counts come out multiplied by 512 (8 gives 4096), while the device and peer
  // device byte families use 1024.
  c.ap_in_flight = 8;
  c.rs_in_flight = 1;
  velk::PeerDevice pd;
  pd.name = name;
  pd.volume = 0;
  pd.peer_node_id = 2;
  pd.conn_name = "peer";
  pd.out_of_sync = 1;
  pd.sent = 10;
  pd.received = 20;
  c.peerdevices.push_back(pd);
  r.connections.push_back(c);
  return r;
}

// The family blocks of a text, by name, in the order they come.
struct Block {
  std::string name;
  std::vector<std::string> samples;
};
// Splits an exposition text into families by its TYPE lines. The text has to open with a TYPE
// line, because a sample is added to the last block and there must be one by then.
std::vector<Block> blocks(const std::string& text) {
  std::vector<Block> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("# TYPE ")) {
      // The prefix "# TYPE " is 7 characters long, so the name runs from index 7 to the next
      // space. For "# TYPE zundar_up gauge" that space is at 16, which gives 9 characters.
      out.push_back({line.substr(7, line.find(' ', 7) - 7), {}});
    } else if (!line.starts_with("# HELP ")) {
      // HELP lines are dropped here; only the tests that compare the full text check their
      // wording.
      out.back().samples.push_back(line);
    }
  }
  return out;
}

// The result points into bs, so the vector must outlive it and stay unchanged. That is why callers
// keep the blocks in a local variable instead of passing a temporary and storing the pointer.
const Block* find_block(const std::vector<Block>& bs, const std::string& name) {
  for (const auto& b : bs) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

}  // namespace

TEST(PrometheusMetrics, EmptyStoreHoldsThreeFamilies) {
  // Enums are on, yet no state family is expected: a family without samples leaves out its header
  // as well. The resource count is still written, as 0.
  Metrics m(true, kVersions);
  EXPECT_EQ(*m.get(),
            "# TYPE zundar_up gauge\n"
            "# HELP zundar_up Boolean indicating whether or not zundar is running. Always 1\n"
            "zundar_up 1\n"
            "# TYPE velk_version gauge\n"
            "# HELP velk_version Version of the loaded VELK kernel module and VELK utils\n"
            "velk_version{kmod=\"9.2.3\",utils=\"9.30.1\"} 1\n"
            "# TYPE velk_resource_resources gauge\n"
            "# HELP velk_resource_resources Number of resources\n"
            "velk_resource_resources 0\n");
}

// Every family of one small model, with its header, labels and value.
TEST(PrometheusMetrics, WholeTextWithEnums) {
  Metrics m(true, kVersions);
  m.update(small_resource("r0"));
  const std::string text = *m.get();
  const std::string rl = "name=\"r0\"";
  // Labels build on each other: a connection extends the resource labels and a peer device extends
  // the connection labels with a volume. A device belongs to the resource directly, so dl starts
  // from rl and has no peer labels.
  const std::string cl = rl + ",conn_name=\"peer\",peer_node_id=\"2\"";
  const std::string pl = cl + ",volume=\"0\"";
  const std::string dl = rl + ",volume=\"0\",minor=\"1000\"";
  // TYPE is written before HELP in every family, and blocks() relies on TYPE coming first.
  auto head = [](const std::string& n, const std::string& t, const std::string& h) {
    return "# TYPE " + n + " " + t + "\n# HELP " + n + " " + h + "\n";
  };
  // A state family has one line for each possible state, with 1 on the current one and 0 on the
  // rest. The state label is named after the family itself, as in
  // velk_resource_role{name="r0",velk_resource_role="Primary"} 1.
  auto states = [](const std::string& fam, const std::string& labels,
                   std::vector<std::string> names, const std::string& current) {
    std::string s;
    for (const auto& v : names) {
      s += fam + "{" + labels + "," + fam + "=\"" + v + "\"} " + (v == current ? "1" : "0") + "\n";
    }
    return s;
  };
  // The order of the families is checked too, as this is one string. The peer device families
  // stand between velk_connection_state and velk_connection_congested, so the connection families
  // are not in one run.
  const std::string expected =
      head("zundar_up", "gauge", "Boolean indicating whether or not zundar is running. Always 1") +
      "zundar_up 1\n" +
      head("velk_version", "gauge", "Version of the loaded VELK kernel module and VELK utils") +
      "velk_version{kmod=\"9.2.3\",utils=\"9.30.1\"} 1\n" +
      head("velk_resource_resources", "gauge", "Number of resources") +
      "velk_resource_resources 1\n" +
      head("velk_resource_role", "gauge", "VELK role of the resource") +
      states("velk_resource_role", rl, {"Unknown", "Primary", "Secondary"}, "Primary") +
      head("velk_resource_suspended", "gauge", "Boolean whether the resource is suspended") +
      "velk_resource_suspended{" + rl + "} 0\n" +
      head("velk_resource_maypromote", "gauge",
           "Boolean whether the resource may be promoted to Primary") +
      "velk_resource_maypromote{" + rl + "} 1\n" +
      head("velk_resource_promotionscore", "gauge",
           "The promotion score (higher is better) for the resource") +
      "velk_resource_promotionscore{" + rl + "} -7\n" +
      head("velk_resource_forceiofailures", "gauge",
           "Boolean whether the resource is configured (could be temporarily) to force IO "
           "failures (e.g., during secondary --force)") +
      "velk_resource_forceiofailures{" + rl + "} 0\n" +
      head("velk_connection_state", "gauge", "VELK connection state") +
      states("velk_connection_state", cl,
             {"StandAlone", "Disconnecting", "Unconnected", "Timeout", "BrokenPipe",
              "NetworkFailure", "ProtocolError", "TearDown", "Connecting", "Connected"},
             "Connected") +
      head("velk_peerdevice_outofsync_bytes", "gauge",
           "Number of bytes currently out of sync with this peer, according to the bitmap that "
           "VELK has for it") +
      "velk_peerdevice_outofsync_bytes{" + pl + "} 1024\n" +
      head("velk_peerdevice_sent_bytes", "counter", "Number of bytes currently sent to this peer") +
      "velk_peerdevice_sent_bytes{" + pl + "} 10240\n" +
      head("velk_peerdevice_received_bytes", "counter",
           "Number of bytes currently received from this peer") +
      "velk_peerdevice_received_bytes{" + pl + "} 20480\n" +
      head("velk_connection_congested", "gauge",
           "Boolean whether the TCP send buffer of the data connection is more than 80% filled") +
      "velk_connection_congested{" + cl + "} 0\n" +
      head("velk_connection_apinflight_bytes", "gauge",
           "Number of application requests in flight (not completed)") +
      "velk_connection_apinflight_bytes{" + cl + "} 4096\n" +
      head("velk_connection_rsinflight_bytes", "gauge", "Number of resync requests in flight") +
      "velk_connection_rsinflight_bytes{" + cl + "} 512\n" +
      head("velk_device_state", "gauge", "VELK device state") +
      states("velk_device_state", dl,
             {"Diskless", "Attaching", "Detaching", "Failed", "Negotiating", "Inconsistent",
              "Outdated", "DUnknown", "Consistent", "UpToDate"},
             "UpToDate") +
      head("velk_device_client", "gauge",
           "Boolean whether this device is a client (i.e., intentional diskless)") +
      "velk_device_client{" + dl + "} 0\n" +
      head("velk_device_unintentionaldiskless", "gauge",
           "Boolean whether the devices is unintentional diskless") +
      "velk_device_unintentionaldiskless{" + dl + "} 0\n" +
      head("velk_device_quorum", "gauge", "Boolean if this device has VELK quorum") +
      "velk_device_quorum{" + dl + "} 1\n" +
      head("velk_device_open", "gauge", "Boolean if this device is opened") + "velk_device_open{" +
      dl + "} 0\n" + head("velk_device_size_bytes", "gauge", "Device size in bytes") +
      "velk_device_size_bytes{" + dl + "} 1024\n" +
      head("velk_device_read_bytes_total", "counter", "Net data read from local hard disk") +
      "velk_device_read_bytes_total{" + dl + "} 2048\n" +
      head("velk_device_written_bytes_total", "counter", "Net data written on local disk") +
      "velk_device_written_bytes_total{" + dl + "} 3072\n" +
      head("velk_device_alwrites_total", "counter",
           "Number of updates of the activity log area of the meta data") +
      "velk_device_alwrites_total{" + dl + "} 4\n" +
      head("velk_device_bmwrites_total", "counter",
           "Number of updates of the bitmap area of the meta data") +
      "velk_device_bmwrites_total{" + dl + "} 5\n" +
      head("velk_device_upperpending", "gauge",
           "Number of block I/O requests forwarded to VELK, but not yet answered by VELK.") +
      "velk_device_upperpending{" + dl + "} 6\n" +
      head("velk_device_lowerpending", "gauge",
           "Number of open requests to the local I/O sub-system issued by VELK") +
      "velk_device_lowerpending{" + dl + "} 7\n" +
      head("velk_device_alsuspended", "gauge", "Boolean whether the Activity-Log is suspended") +
      "velk_device_alsuspended{" + dl + "} 0\n";
  EXPECT_EQ(text, expected);
  // Three families for the whole store, five for the resource, four for the connection, three for
  // the peer device and thirteen for the device. A new family changes this number and the 25 in
  // the next test.
  EXPECT_EQ(blocks(text).size(), 28u);
}

TEST(PrometheusMetrics, WithoutEnumsTheStateFamiliesAreAbsent) {
  Metrics with(true, kVersions), without(false, kVersions);
  with.update(small_resource("r0"));
  without.update(small_resource("r0"));
  auto all = blocks(*with.get());
  auto some = blocks(*without.get());
  // The 28 families less the three state families. Together with the loop, which looks up each
  // remaining name, this count also rules out extra families in the smaller text.
  EXPECT_EQ(some.size(), 25u);
  for (const auto& b : all) {
    const bool state = b.name == "velk_resource_role" || b.name == "velk_connection_state" ||
                       b.name == "velk_device_state";
    const Block* other = find_block(some, b.name);
    if (state) {
      EXPECT_EQ(other, nullptr) << b.name;
    } else {
      // ASSERT rather than EXPECT, since the next check dereferences the pointer and must not run
      // on null.
      ASSERT_NE(other, nullptr) << b.name;
      EXPECT_EQ(other->samples, b.samples) << b.name;
    }
  }
}

TEST(PrometheusMetrics, BareResourceGivesItsResourceLines) {
  Metrics m(true, kVersions);
  // With no connections and no devices, the families for those parts have no samples and
  // disappear, headers included.
  m.update(velk::Resource::with_name("bare"));
  auto bs = blocks(*m.get());
  std::vector<std::string> names;
  for (const auto& b : bs) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "zundar_up", "velk_version", "velk_resource_resources", "velk_resource_role",
                       "velk_resource_suspended", "velk_resource_maypromote",
                       "velk_resource_promotionscore", "velk_resource_forceiofailures"}));
  // All three roles are listed even though the test sets none.
  EXPECT_EQ(find_block(bs, "velk_resource_role")->samples.size(), 3u);
}

TEST(PrometheusMetrics, UnintentionalDiskless) {
  // The value is 1 only for a device that is Diskless and not a client. A client is diskless on
  // purpose, and a Failed disk does not count as diskless.
  struct Case {
    bool client;
    velk::DiskState state;
    const char* value;
  };
  const Case cases[] = {
      {true, velk::DiskState::Diskless, "0"},  {false, velk::DiskState::Diskless, "1"},
      {false, velk::DiskState::UpToDate, "0"}, {false, velk::DiskState::Failed, "0"},
      {true, velk::DiskState::UpToDate, "0"},
  };
  for (const auto& c : cases) {
    velk::Resource r = small_resource("r");
    r.devices[0].client = c.client;
    r.devices[0].disk_state = c.state;
    // A new store for each case, so no earlier resource or cached text can affect the result.
    Metrics m(false, kVersions);
    m.update(r);
    const auto bs = blocks(*m.get());
    auto b = find_block(bs, "velk_device_unintentionaldiskless");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->samples,
              std::vector<std::string>{"velk_device_unintentionaldiskless{name=\"r\",volume=\"0\","
                                       "minor=\"1000\"} " +
                                       std::string(c.value)})
        << c.client << " " << c.state.name();
  }
}

TEST(PrometheusMetrics, ScaledValuesAreExact) {
  // The product can need more than 64 bits, so the text must carry every digit instead of wrapping
  // or rounding. 18014398509481983 is 2^54 - 1, and times 1024 it gives 2^64 - 1024; one more
  // gives 2^64, which would wrap to 0 in a uint64_t.
  struct Case {
    uint64_t value;
    uint64_t factor;
    const char* text;
  };
  const Case cases[] = {
      {0, 1024, "0"},
      {1, 1024, "1024"},
      {8, 512, "4096"},
      {18014398509481983ull, 1024, "18446744073709550592"},  // the largest that fits
      {18014398509481984ull, 1024, "18446744073709551616"},  // 2^64
      {18446744073709551615ull, 1024, "18889465931478580853760"},
      {18446744073709551615ull, 512, "9444732965739290426880"},
  };
  for (const auto& c : cases) {
    // The leading "x" shows that the number is appended and that what the string already held is
    // kept.
    std::string out = "x";
    append_scaled(out, c.value, c.factor);
    EXPECT_EQ(out, std::string("x") + c.text) << c.value;
  }
  // An overflowing value leaves the other lines of its device alone.
  velk::Resource r = small_resource("r");
  r.devices[0].size = UINT64_MAX;
  Metrics m(false, kVersions);
  m.update(r);
  auto bs = blocks(*m.get());
  EXPECT_EQ(find_block(bs, "velk_device_size_bytes")->samples.at(0),
            "velk_device_size_bytes{name=\"r\",volume=\"0\",minor=\"1000\"} "
            "18889465931478580853760");
  EXPECT_EQ(find_block(bs, "velk_device_read_bytes_total")->samples.at(0),
            "velk_device_read_bytes_total{name=\"r\",volume=\"0\",minor=\"1000\"} 2048");
}

TEST(PrometheusMetrics, LabelValuesAreEscaped) {
  // Backslash, double quote and line feed each become two characters, and other text passes
  // unchanged. The fifth case has all three in a row, 3 characters in and 6 out, so a backslash
  // added for a quote or line feed must not be escaped a second time.
  const std::pair<std::string, std::string> cases[] = {
      {"plain-name_1", "plain-name_1"}, {"a\"b", "a\\\"b"},        {"back\\slash", "back\\\\slash"},
      {"line\nfeed", "line\\nfeed"},    {"\\\"\n", "\\\\\\\"\\n"}, {"", ""},
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    append_label_value(s, in);
    EXPECT_EQ(s, out) << in;
  }
  velk::Resource r = small_resource("q\"r\\s");
  // Left raw, this line feed would break the sample into two lines, and blocks() would count the
  // second part as another sample.
  r.connections[0].conn_name = "c\nd";
  Metrics m(false, kVersions);
  m.update(r);
  auto bs = blocks(*m.get());
  EXPECT_EQ(find_block(bs, "velk_connection_congested")->samples.at(0),
            "velk_connection_congested{name=\"q\\\"r\\\\s\",conn_name=\"c\\nd\","
            "peer_node_id=\"2\"} 0");
}

// Resources come in name order in every family, whatever order they came in.
TEST(PrometheusMetrics, ResourcesInTheSameOrderInEveryFamily) {
  Metrics m(true, kVersions);
  // Added out of name order on purpose, so neither insertion order nor its reverse gives the
  // expected result.
  for (const char* n : {"zeta", "alpha", "mid"}) m.update(small_resource(n));
  auto bs = blocks(*m.get());
  for (const auto& b : bs) {
    // Skips the families with a single line for the whole store, which have no resource name to
    // read. Every other family has at least one line for each of the three resources.
    if (b.samples.size() < 3) continue;
    std::vector<std::string> order;
    for (const auto& s : b.samples) {
      // The search would also match inside conn_name=", but the resource name is the first label,
      // so the first hit is the right one. The 6 is the length of name=".
      auto at = s.find("name=\"");
      std::string name = s.substr(at + 6, s.find('"', at + 6) - at - 6);
      // Only a change of name is recorded, which folds the several lines a state family has for
      // one resource. A resource whose lines were split up would be listed twice and fail the
      // comparison.
      if (order.empty() || order.back() != name) order.push_back(name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"alpha", "mid", "zeta"})) << b.name;
  }
}

TEST(PrometheusMetrics, RebuildsOnlyAfterAChange) {
  // Set up before the first get(), so that the log messages counted at the end include every call.
  zundar::log::Capture cap;
  Metrics m(false, kVersions);
  EXPECT_TRUE(m.dirty());
  auto first = m.get();
  auto second = m.get();
  // This compares the pointers, not the texts: both calls hand out the same object. The checks
  // with * compare contents.
  EXPECT_EQ(first, second);  // the same text, not rebuilt
  EXPECT_FALSE(m.dirty());

  m.update(small_resource("a"));
  EXPECT_TRUE(m.dirty());
  auto third = m.get();
  EXPECT_NE(*third, *first);
  EXPECT_EQ(m.get(), third);

  // A removal of a name that is not stored still makes the store stale.
  m.remove("nothing");
  EXPECT_TRUE(m.dirty());
  // The text is built again and comes out equal, so staleness follows from the call and not from a
  // difference in content.
  EXPECT_EQ(*m.get(), *third);

  m.remove("a");
  EXPECT_EQ(*m.get(), *first);

  int computed = 0, cached = 0;
  for (const auto& r : cap.records()) {
    computed += r.message == "Metrics::get: calculating metrics";
    cached += r.message == "Metrics::get: serving from cache";
  }
  // Computed are first, third and the two calls after the removals; cached are second and the
  // repeat after third. Another get() in this test changes these counts.
  EXPECT_EQ(computed, 4);
  EXPECT_EQ(cached, 2);
}

// A text that somebody still holds stays as it was when the store builds
// the next; once nobody holds it, the next text takes its buffer.
TEST(PrometheusMetrics, HeldTextIsNeverOverwritten) {
  Metrics m(false, kVersions);
  for (int i = 0; i < 50; ++i) m.update(small_resource("r" + std::to_string(i)));
  auto held = m.get();
  // A deep copy of the characters, needed because comparing held with itself could not reveal an
  // overwrite.
  const std::string copy = *held;
  const char* buffer = held->data();

  m.update(small_resource("another"));
  auto next = m.get();
  EXPECT_EQ(*held, copy);
  EXPECT_NE(next->data(), buffer);
  EXPECT_NE(next->find("name=\"another\""), std::string::npos);

  held.reset();
  // The address has to be read before the reset, while next still refers to the text.
  buffer = next->data();
  next.reset();
  // Removing a resource makes the next text shorter than the one in the buffer, so it fits without
  // a reallocation that would move the data.
  m.remove("another");
  EXPECT_EQ(*m.get(), copy);
  // The call before this one did the rebuild; this one gets the same text from the cache and
  // checks where it lives.
  EXPECT_EQ(m.get()->data(), buffer);
}

TEST(PrometheusMetrics, UpdateReplacesTheStoredCopy) {
  Metrics m(false, kVersions);
  velk::Resource r = small_resource("r");
  m.update(r);
  // Both changes are made to the caller's object, and the second update() brings them into the
  // store under the same name.
  r.suspended = true;
  r.devices.clear();
  m.update(r);
  // Same name, so the entry is replaced and not added next to the old one.
  EXPECT_EQ(m.size(), 1u);
  auto bs = blocks(*m.get());
  EXPECT_EQ(find_block(bs, "velk_resource_suspended")->samples.at(0),
            "velk_resource_suspended{name=\"r\"} 1");
  // The old devices are not merged into the new copy; with the only device gone, its families
  // vanish.
  EXPECT_EQ(find_block(bs, "velk_device_size_bytes"), nullptr);
}

TEST(PrometheusMetrics, VersionsFromTheTool) {
  {
    zundar::testing::Fakes fakes;
    // The codes hold one byte for each part of the version: 0x091d00 is 9, 0x1d = 29 and 0, so
    // 9.29.0, and 0x090107 is 9.1.7. The tool prints the utils code first, while the label puts
    // kmod first.
    fakes.scenario("velkadm",
                   "outn VELKADM_VERSION_CODE=0x091d00\\n\n"
                   "outn VELK_KERNEL_VERSION_CODE=0x090107\\n\n");
    auto m = Metrics::create(false);
    EXPECT_NE(m.get()->find("velk_version{kmod=\"9.1.7\",utils=\"9.29.0\"} 1\n"),
              std::string::npos);
  }
  {
    zundar::testing::Fakes fakes;
    // A failing tool does not keep the store from being created; both versions fall back to 0.0.0
    // and the family is still written.
    fakes.scenario("velkadm", "exit 1\n");
    auto m = Metrics::create(false);
    EXPECT_NE(m.get()->find("velk_version{kmod=\"0.0.0\",utils=\"0.0.0\"} 1\n"), std::string::npos);
  }
}
