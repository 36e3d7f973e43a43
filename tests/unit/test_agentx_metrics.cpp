#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/error.hpp"
#include "plugin/agentx/metrics.hpp"
#include "util/log.hpp"

using namespace zundar::plugin::agentx;
using namespace std::chrono_literals;
namespace velk = zundar::velk;

namespace {

const Oid P{1, 3, 6, 1, 4, 1, 23302};
Oid at(std::initializer_list<uint32_t> more) { return gen_id(P, more); }
Oid cell(uint32_t col, uint32_t minor) { return at({1, 2, 1, col, minor}); }

struct FakeClock {
  std::shared_ptr<Metrics::TimePoint> now =
      std::make_shared<Metrics::TimePoint>(Metrics::TimePoint{} + 1000s);
  Metrics::Clock fn() const {
    return [n = now] { return *n; };
  }
  void advance(std::chrono::nanoseconds d) { *now += d; }
};

velk::Resource resource(std::string name, int32_t minor) {
  velk::Resource r = velk::Resource::with_name(std::move(name));
  r.role = velk::Role::Primary;
  r.write_ordering = "flush";
  r.may_promote = true;
  r.promotion_score = 10102;
  velk::Device d;
  d.name = r.name;
  d.volume = 0;
  d.minor = minor;
  d.disk_state = velk::DiskState::UpToDate;
  d.quorum = true;
  d.size = 4294967296;  // 4 TiB in KiB
  d.read = 1ull << 40;
  d.upper_pending = 1ull << 33;
  d.lower_pending = 7;
  d.blocked = "no";
  r.devices.push_back(d);
  return r;
}

// Two connections whose peer devices of volume 0 are UpToDate/SyncSource and
// Outdated/SyncTarget, and one peer device of a volume the resource lacks.
velk::Resource with_peers(velk::Resource r) {
  auto add = [&](int32_t node, int32_t vol, velk::DiskState ds, velk::ReplicationState rs) {
    velk::Connection c;
    c.name = r.name;
    c.peer_node_id = node;
    velk::PeerDevice pd;
    pd.volume = vol;
    pd.peer_disk_state = ds;
    pd.replication_state = rs;
    c.peerdevices.push_back(pd);
    r.connections.push_back(c);
  };
  add(1, 0, velk::DiskState::UpToDate, velk::ReplicationState::SyncSource);
  add(2, 0, velk::DiskState::Outdated, velk::ReplicationState::SyncTarget);
  add(3, 5, velk::DiskState::UpToDate, velk::ReplicationState::Established);
  return r;
}

Metrics store(const FakeClock& c, bool peer_states = true, uint64_t cache_max = 60) {
  return Metrics(cache_max, 15s, peer_states, velk::VELKVersion{{9, 2, 1}, {9, 30, 0}}, c.fn());
}

SearchRange from(Oid start, bool include = false, Oid end = {}) {
  return {std::move(start), include, std::move(end)};
}

TEST(AgentXMetrics, RowHoldsEveryColumnWithItsType) {
  FakeClock clock;
  Metrics m = store(clock);
  velk::Resource r = resource("r0", 1);
  r.devices[0].backing_dev.path = "\\\\.\\E:";
  m.update(with_peers(r));
  zundar::log::Capture logs;
  auto vbs = m.get({from(at({1, 1, 1})), from(at({1, 1, 2})), from(cell(1, 1)), from(cell(2, 1)),
                    from(cell(3, 1)), from(cell(4, 1)), from(cell(7, 1)), from(cell(8, 1)),
                    from(cell(10, 1)), from(cell(11, 1)), from(cell(12, 1)), from(cell(13, 1)),
                    from(cell(14, 1)), from(cell(15, 1)), from(cell(16, 1)), from(cell(20, 1)),
                    from(cell(21, 1)), from(cell(23, 1))});
  const std::vector<Value> want{OctetString{"9.2.1"},
                                OctetString{"9.30.0"},
                                Integer{1},
                                OctetString{"r0"},
                                OctetString{"Primary"},
                                Integer{2},  // TruthValue false
                                Integer{1},
                                Integer{10102},
                                OctetString{"UpToDate"},
                                OctetString{"\\\\.\\E:"},
                                Integer{2},
                                Integer{1},
                                Gauge32{4194304},
                                Gauge32{1048576},
                                Counter64{1ull << 40},
                                Gauge32{4294967295u},
                                Gauge32{7},
                                OctetString{"no"}};
  ASSERT_EQ(vbs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(vbs[i].value, want[i]) << i;
  EXPECT_TRUE(logs.contains("generate_mib: could not find minor for peer volume"));

  // Peer counts: 2 peers, one UpToDate (34), one Outdated (31), SyncSource
  // (42), SyncTarget (43); every other counting column 0.
  for (uint32_t col = 24; col <= 49; ++col) {
    const int32_t expect = col == 24 ? 2 : (col == 34 || col == 31 || col == 42 || col == 43);
    EXPECT_EQ(m.mib().at(cell(col, 1)), Value(Integer{expect})) << col;
  }
  EXPECT_EQ(m.mib().count(cell(50, 1)), 0u);
}

TEST(AgentXMetrics, GetMissesGiveNoSuchObjectUnderTheRequestedName) {
  FakeClock clock;
  Metrics m = store(clock);
  m.update(resource("r0", 1));
  auto vbs = m.get({from(cell(2, 1)), from(at({1, 2, 1, 2})), from(cell(2, 9))});
  EXPECT_EQ(vbs[0].value, Value(OctetString{"r0"}));
  EXPECT_EQ(vbs[1], (VarBind{at({1, 2, 1, 2}), NoSuchObject{}}));
  EXPECT_EQ(vbs[2], (VarBind{cell(2, 9), NoSuchObject{}}));
}

TEST(AgentXMetrics, GetNextRangeRules) {
  FakeClock clock;
  Metrics m = store(clock);
  m.update(resource("r0", 1));
  struct Case {
    SearchRange range;
    VarBind want;
  } cases[] = {
      {from(P), {at({1, 1, 1}), OctetString{"9.2.1"}}},
      {from(at({1, 1, 1}), true), {at({1, 1, 1}), OctetString{"9.2.1"}}},
      {from(at({1, 1, 1})), {at({1, 1, 2}), OctetString{"9.30.0"}}},
      {from(at({1, 1, 2})), {cell(1, 1), Integer{1}}},
      // The end is exclusive.
      {from(at({1, 1, 2}), false, cell(1, 1)), {at({1, 1, 2}), EndOfMibView{}}},
      {from(at({1, 1, 2}), false, cell(1, 2)), {cell(1, 1), Integer{1}}},
      // Across the end of one column into the next.
      {from(cell(1, 1)), {cell(2, 1), OctetString{"r0"}}},
      {from(cell(49, 1)), {cell(49, 1), EndOfMibView{}}},
      {from(at({2})), {at({2}), EndOfMibView{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.range.start));
    auto vbs = m.get_next({c.range});
    ASSERT_EQ(vbs.size(), 1u);
    EXPECT_EQ(vbs[0], c.want);
  }
}

TEST(AgentXMetrics, EmptyStoreHoldsOnlyTheVersions) {
  FakeClock clock;
  Metrics m = store(clock);
  EXPECT_EQ(m.get_next({from(P)})[0].name, at({1, 1, 1}));
  EXPECT_EQ(m.mib().size(), 2u);
  EXPECT_EQ(m.get_next({from(at({1, 1, 2}))})[0], (VarBind{at({1, 1, 2}), EndOfMibView{}}));
  EXPECT_TRUE(m.get_next({}).empty());
}

TEST(AgentXMetrics, PeerStatesOffLeavesCountingColumnsOut) {
  FakeClock clock;
  Metrics m = store(clock, false);
  m.update(with_peers(resource("r0", 1)));
  m.generate_mib();
  EXPECT_EQ(m.mib().rbegin()->first, cell(23, 1));
}

TEST(AgentXMetrics, CacheExpiresOnlyAfterCacheMax) {
  FakeClock clock;
  Metrics m = store(clock);
  m.update(resource("r0", 1));
  EXPECT_EQ(m.get({from(cell(2, 1))})[0].value, Value(OctetString{"r0"}));

  velk::Resource renamed = resource("r1", 2);
  m.update(renamed);
  m.remove("r0");
  zundar::log::Capture logs;
  clock.advance(60s);  // equal does not count
  EXPECT_EQ(m.get({from(cell(2, 1))})[0].value, Value(OctetString{"r0"}));
  EXPECT_TRUE(logs.contains("using cached MIB (cache_expired: false, dirty: true)"));
  clock.advance(1ns);
  EXPECT_EQ(m.get({from(cell(2, 1))})[0].value, Value(NoSuchObject{}));
  EXPECT_EQ(m.get({from(cell(2, 2))})[0].value, Value(OctetString{"r1"}));
  // Expired but clean: no rebuild.
  clock.advance(120s);
  m.get({});
  EXPECT_TRUE(logs.contains("using cached MIB (cache_expired: true, dirty: false)"));
}

TEST(AgentXMetrics, HugeCacheMaxNeverOverflows) {
  for (uint64_t cache_max : {uint64_t{0}, uint64_t{1} << 40, ~uint64_t{0}}) {
    FakeClock clock;
    Metrics m = store(clock, true, cache_max);
    m.update(resource("r0", 1));
    EXPECT_EQ(m.get({from(cell(2, 1))})[0].value, Value(OctetString{"r0"}));  // first build
    m.remove("r0");
    m.update(resource("r1", 1));
    clock.advance(1ns);
    const Value after = m.get({from(cell(2, 1))})[0].value;
    EXPECT_EQ(after, Value(OctetString{cache_max == 0 ? "r1" : "r0"})) << cache_max;
  }
}

// A walk of three columns, one object a request, that takes longer than the
// burst window while resources come and go between its requests: every row
// it shows has all three columns, and its rows are those of the table at
// its start.
TEST(AgentXMetrics, AWalkOfSeveralColumnsSeesOneTableHoweverLongItTakes) {
  FakeClock clock;
  Metrics m = store(clock, false, 0);
  for (uint32_t i = 1; i <= 200; ++i) m.update(resource("r" + std::to_string(i), i));
  const Oid first_column = at({1, 2, 1, 2});
  const Oid past_last_column = at({1, 2, 1, 5});
  std::map<uint32_t, std::set<uint32_t>> rows;  // column -> minors
  uint32_t churn = 0;
  bool ended = false;
  // Bounded: a walk that picks up the rows created behind it may never end.
  for (Oid cursor = first_column; churn < 2000;) {
    const VarBind vb = m.get_next({from(cursor)})[0];
    if (!(vb.name < past_last_column)) {
      ended = true;
      break;
    }
    rows[vb.name[vb.name.size() - 2]].insert(vb.name.back());
    cursor = vb.name;
    // Between any two requests: one resource goes, another comes.
    ++churn;
    m.remove("r" + std::to_string(churn));
    m.update(resource("new" + std::to_string(churn), 1000 + churn));
    clock.advance(40ms);
  }
  ASSERT_TRUE(ended);
  EXPECT_GT(churn * 40ms, 20s);  // well past the window
  std::set<uint32_t> at_start;
  for (uint32_t i = 1; i <= 200; ++i) at_start.insert(i);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& [column, minors] : rows) EXPECT_EQ(minors, at_start) << column;
}

// Where walks begin, and what they see: a walk begins at a name that is no
// object of the table, or after a pause longer than the window; it rebuilds
// the table unless the last build is less than the window old. A walk that
// runs off the end of the table ends no other walk.
TEST(AgentXMetrics, OnlyAWalksFirstRequestRebuildsTheTable) {
  FakeClock clock;
  Metrics m = store(clock, false, 0);
  const Oid names = at({1, 2, 1, 2});
  m.update(resource("r0", 1));
  m.update(resource("r1", 2));
  auto next = [&](const Oid& o) { return m.get_next({from(o)})[0]; };
  EXPECT_EQ(next(names), (VarBind{cell(2, 1), OctetString{"r0"}}));  // the first build
  m.remove("r1");
  m.update(resource("r2", 3));
  // Within the window of the build, a new walk sees the same table.
  clock.advance(10s);
  EXPECT_EQ(next(names), (VarBind{cell(2, 1), OctetString{"r0"}}));
  // A walker of the old table goes on; another runs off the end.
  clock.advance(6s);  // 16 s since the build
  EXPECT_EQ(next(cell(2, 1)), (VarBind{cell(2, 2), OctetString{"r1"}}));
  EXPECT_EQ(next(cell(23, 2)), (VarBind{cell(23, 2), EndOfMibView{}}));
  EXPECT_EQ(next(cell(3, 1)), (VarBind{cell(3, 2), OctetString{"Primary"}}));
  // A new walk past the window: the table of now.
  EXPECT_EQ(next(names), (VarBind{cell(2, 1), OctetString{"r0"}}));
  EXPECT_EQ(next(cell(2, 1)), (VarBind{cell(2, 3), OctetString{"r2"}}));
  // A request that names an object, after a pause longer than the window,
  // begins a walk of its own.
  m.update(resource("r3", 4));
  clock.advance(15s);
  EXPECT_EQ(next(cell(2, 3)), (VarBind{cell(3, 1), OctetString{"Primary"}}));  // 15 s: not yet
  clock.advance(15s + 1ns);
  EXPECT_EQ(next(cell(2, 3)), (VarBind{cell(2, 4), OctetString{"r3"}}));
}

// A poller walks the name column every 10 s for a minute, through a master
// that walks on past the column (no request ever ends every range), while a
// resource is destroyed. Its rows are gone from the first walk that comes
// one burst window plus cache-max after the destroy, and stay gone.
TEST(AgentXMetrics, PollerSeesADestroyedResourceGoneWithinTheWindowPlusCacheMax) {
  const Oid names = at({1, 2, 1, 2});
  struct Case {
    uint64_t cache_max;
    std::chrono::milliseconds destroyed_at;
  };
  const Case cases[] = {{0, 500ms},   {0, 6000ms}, {0, 9900ms}, {5, 500ms},
                        {5, 12000ms}, {20, 500ms}, {30, 3000ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("cache-max {} s, destroyed at {} ms", c.cache_max, c.destroyed_at.count()));
    FakeClock clock;
    const auto t0 = *clock.now;
    Metrics m = store(clock, false, c.cache_max);
    m.update(resource("keep", 1));
    m.update(resource("gone", 2));
    bool destroyed = false;
    bool seen_gone = false;
    for (auto t = 0s; t <= 60s; t += 10s) {
      if (!destroyed && c.destroyed_at < t) {
        *clock.now = t0 + c.destroyed_at;
        m.remove("gone");
        destroyed = true;
      }
      *clock.now = t0 + t;
      // One walk of the column: each request from the previous answer, on
      // into the next column.
      std::vector<std::string> walked;
      for (Oid from_id = names;;) {
        const VarBind vb = m.get_next({from(from_id)})[0];
        ASSERT_FALSE(std::holds_alternative<EndOfMibView>(vb.value));
        if (!std::equal(names.begin(), names.end(), vb.name.begin())) break;
        walked.push_back(std::get<OctetString>(vb.value).v);
        from_id = vb.name;
      }
      const bool listed = std::ranges::find(walked, "gone") != walked.end();
      EXPECT_NE(std::ranges::find(walked, "keep"), walked.end()) << t.count();
      if (!destroyed) {
        EXPECT_TRUE(listed) << t.count();
      } else if (t >= c.destroyed_at + 15s + std::chrono::seconds(c.cache_max)) {
        EXPECT_FALSE(listed) << t.count();
      }
      if (listed) {
        EXPECT_FALSE(seen_gone) << "back again at " << t.count();
      } else {
        seen_gone = true;
      }
    }
    EXPECT_TRUE(seen_gone);
  }
}

TEST(AgentXMetrics, GetBulkRepeatsFromEachPreviousBinding) {
  FakeClock clock;
  Metrics m = store(clock, false);
  m.update(resource("r0", 1));
  // One non-repeater, two repeaters, three repetitions.
  auto vbs = m.get_bulk(1, 3, {from(P), from(at({1, 1})), from(cell(22, 1))});
  std::vector<Oid> names;
  for (const auto& vb : vbs) names.push_back(vb.name);
  const std::vector<Oid> want{at({1, 1, 1}),                // non-repeater
                              at({1, 1, 1}), cell(23, 1),   // round 1
                              at({1, 1, 2}), cell(23, 1),   // round 2: second ended
                              cell(1, 1),    cell(23, 1)};  // round 3
  EXPECT_EQ(names, want);
  EXPECT_TRUE(std::holds_alternative<EndOfMibView>(vbs[4].value));
  EXPECT_TRUE(std::holds_alternative<EndOfMibView>(vbs[6].value));

  // Rounds stop once every repeater has ended.
  EXPECT_EQ(m.get_bulk(0, 50, {from(cell(21, 1)), from(cell(22, 1))}).size(), 6u);
  // More non-repeaters than ranges, and no repetitions.
  EXPECT_EQ(m.get_bulk(5, 0, {from(P), from(P)}).size(), 2u);
  EXPECT_TRUE(m.get_bulk(0, 0, {from(P)}).empty());
}

// The GetBulk answer by its definition, as one GetNext per binding: its
// first `limit` bindings.
std::vector<VarBind> bulk_by_get_next(Metrics& m, size_t non_repeaters, size_t repetitions,
                                      const std::vector<SearchRange>& ranges, size_t limit) {
  std::vector<VarBind> out;
  const size_t n = std::min(non_repeaters, ranges.size());
  for (size_t i = 0; i < n && out.size() < limit; ++i) out.push_back(m.get_next({ranges[i]})[0]);
  std::vector<SearchRange> cursors(ranges.begin() + static_cast<ptrdiff_t>(n), ranges.end());
  for (size_t r = 0; r < repetitions && !cursors.empty() && out.size() < limit; ++r) {
    bool moved = false;
    for (auto& c : cursors) {
      if (out.size() == limit) break;
      out.push_back(m.get_next({c})[0]);
      if (!std::holds_alternative<EndOfMibView>(out.back().value)) {
        moved = true;
        c = from(out.back().name, false, c.end);
      }
    }
    if (!moved) break;
  }
  return out;
}

TEST(AgentXMetrics, GetBulkAnswerStopsWhereItsResponseWouldPassThePayloadLimit) {
  // Forty rows with a 10 kB value each (of lengths that need every padding):
  // three ranges walking the whole table would need about 1.2 MB.
  FakeClock clock;
  Metrics m = store(clock, false);
  for (int32_t i = 0; i < 40; ++i) {
    velk::Resource r = resource(fmt::format("r{:0{}}", i, 1 + i % 4), i + 1);
    r.write_ordering = std::string(10001 + static_cast<size_t>(i % 4), 'w');
    m.update(r);
  }
  auto same = [](size_t count, SearchRange r) { return std::vector<SearchRange>(count, r); };
  struct Case {
    const char* what;
    uint16_t non_repeaters;
    uint16_t repetitions;
    std::vector<SearchRange> ranges;
    bool cut;
  } cases[] = {
      // 65,000 ranges of 16 bytes: a request within the 1 MiB limit asking
      // for 4.2 billion bindings.
      {"65,000 ranges x 65,535 repetitions", 0, 65535, same(65000, from(P)), true},
      {"the non-repeaters alone pass the limit", 65535, 65535, same(65000, from(P)), true},
      {"three ranges walking big values",
       0,
       65535,
       {from(P), from(cell(2, 1)), from(cell(5, 1))},
       true},
      {"a walk that ends within the limit is answered whole",
       1,
       65535,
       {from(P), from(cell(22, 1)), from(cell(23, 30))},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<VarBind> got = m.get_bulk(c.non_repeaters, c.repetitions, c.ranges);
    ResponsePdu resp;
    resp.varbinds = got;
    std::vector<uint8_t> bytes;
    ASSERT_NO_THROW(bytes = encode(resp));
    const size_t payload = bytes.size() - kHeaderSize;
    EXPECT_LE(payload, kMaxPayload);
    size_t counted = kResponseFixedSize;
    for (const auto& vb : got) counted += encoded_size(vb);
    EXPECT_EQ(counted, payload);

    // The answer is the start of the full one; when cut, the next binding
    // would not have fitted.
    const auto want = bulk_by_get_next(m, c.non_repeaters, c.repetitions, c.ranges, got.size() + 1);
    ASSERT_GE(want.size(), got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    EXPECT_EQ(want.size() > got.size(), c.cut);
    if (want.size() > got.size()) {
      EXPECT_GT(payload + encoded_size(want.back()), kMaxPayload);
    }
  }
}

TEST(AgentXMetrics, SizeConversion) {
  struct Case {
    uint64_t kib;
    SNMPSize want;
  } cases[] = {
      {0, {0, 1024}},
      {1048576, {1048576, 1024}},
      {4294967295, {4294967295u, 1024}},
      {4294967296, {4194304, 1048576}},
      {4398046511104, {4194304, 1073741824}},
  };
  for (const auto& c : cases) EXPECT_EQ(velk_size_to_snmp(c.kib), c.want) << c.kib;
  for (uint64_t kib : {uint64_t{4503599627370496}, ~uint64_t{0}}) {
    EXPECT_THROW(velk_size_to_snmp(kib), zundar::Error) << kib;
  }

  // A size that cannot be converted leaves both columns out of its row.
  FakeClock clock;
  Metrics m = store(clock, false);
  velk::Resource r = resource("r0", 1);
  r.devices[0].size = ~uint64_t{0};
  m.update(r);
  m.generate_mib();
  EXPECT_EQ(m.mib().count(cell(13, 1)), 1u);
  EXPECT_EQ(m.mib().count(cell(14, 1)), 0u);
  EXPECT_EQ(m.mib().count(cell(15, 1)), 0u);
}

}  // namespace
