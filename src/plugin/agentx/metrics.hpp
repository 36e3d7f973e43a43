// The AgentX sub-agent's store: the latest copy of every resource and the
// object table built from them under 1.3.6.1.4.1.23302. The table is rebuilt
// only when something changed and at most once per cache-max, and a GetNext
// rebuilds it only where a walk begins, so a walk is answered from one table
// from its start to its end. Not thread-safe: the sub-agent guards it with
// one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/velk.hpp"
#include "model/velk_version.hpp"
#include "plugin/agentx/codec.hpp"

namespace zundar::plugin::agentx {

inline constexpr const char* kAgentXTarget = "zundar::plugin::agentx";

// 1.3.6.1.4.1.23302
inline const Oid& subtree_prefix() {
  static const Oid p{1, 3, 6, 1, 4, 1, 23302};
  return p;
}

// Column numbers of the device table P.1.2.1.<column>.<minor>.
struct MIB {
  enum Column : uint8_t {
    Minor = 1,
    ResourceName,
    ResourceRole,
    ResourceSuspended,
    ResourceWriteOrdering,
    ResourceForceIOFailures,
    ResourceMayPromote,
    ResourcePromotionScore,
    Volume,
    DiskState,
    BackingDev,
    Client,
    Quorum,
    Size,
    SizeUnits,
    Read,
    Written,
    AlWrites,
    BmWrites,
    UpperPending,
    LowerPending,
    AlSuspended,
    Blocked,
    PeerNumberOfPeers,
    PeerDiskDiskless,  // 25..34 follow DiskState's order
    PeerReplOff = 35,  // 35..49 follow ReplicationState's order
    PeerReplBehind = 49,
  };
  static uint8_t from_disk_state(velk::DiskState s) { return PeerDiskDiskless + s.code(); }
  static uint8_t from_replication_state(velk::ReplicationState s) { return PeerReplOff + s.code(); }
};

struct SNMPSize {
  uint32_t size = 0;
  uint32_t unit = 0;
  bool operator==(const SNMPSize&) const = default;
};
// A size in KiB as units that fit 32 bits; fails with "Could not convert
// from VELK size to SNMP size" when even the unit no longer does.
SNMPSize velk_size_to_snmp(uint64_t kib);

inline int32_t bool_to_truth(bool b) { return b ? 1 : 2; }
Oid gen_id(const Oid& base, std::initializer_list<uint32_t> more);

class Metrics {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // `cache_max` in seconds, any value; `clock` defaults to the steady clock.
  Metrics(uint64_t cache_max, std::chrono::milliseconds burst_max, bool peer_states,
          velk::VELKVersion versions, Clock clock = {});
  // Reads the versions with `velkadm --version`; 0.0.0 both when that fails.
  static Metrics create(uint64_t cache_max, std::chrono::milliseconds burst_max, bool peer_states,
                        Clock clock = {});

  void update(const velk::Resource& r);
  void remove(const std::string& name);  // `delete` of the store

  std::vector<VarBind> get(const std::vector<SearchRange>& ranges);
  std::vector<VarBind> get_next(const std::vector<SearchRange>& ranges);
  // The first `non_repeaters` ranges get one binding each; then up to
  // `max_repetitions` rounds of one binding per remaining range, each
  // continuing from the previous round, until a round ends every range.
  // The answer stops early, at any binding, where its Response would pass
  // kMaxPayload.
  std::vector<VarBind> get_bulk(uint16_t non_repeaters, uint16_t max_repetitions,
                                const std::vector<SearchRange>& ranges);

  // Rebuilds the table when it is dirty and the cache has expired.
  void generate_mib();

  const std::map<Oid, Value>& mib() const { return mib_; }

 private:
  bool cache_expired(TimePoint now) const;
  VarBind next_binding(const SearchRange& s) const;
  // Whether a GetNext or GetBulk from `ranges` begins a walk: one that comes
  // more than the burst window after the previous one, or one that names
  // something other than an object of the table (the subtree's, the
  // table's or a column's name). A walk then goes on from the objects it
  // was given, so its later requests name objects of the table.
  bool starts_walk(const std::vector<SearchRange>& ranges, TimePoint now) const;
  // Where a walk begins, applies the build rule, unless the table was built
  // less than the burst window before `now`: walks that begin one after the
  // other within the window (a poller that walks a few columns, one walk
  // each) see one table too. Requests within a walk never rebuild it.
  void begin_request(const std::vector<SearchRange>& ranges, TimePoint now);

  std::map<Oid, Value> mib_;
  std::unordered_map<std::string, velk::Resource> resources_;
  bool dirty_ = true;
  uint64_t cache_max_;
  // Empty means "longer ago than any limit": the time a new store and an
  // ended walk start from, whatever the clock can represent.
  std::optional<TimePoint> cache_last_;
  std::chrono::milliseconds burst_max_;
  // When the latest GetNext or GetBulk came; none yet when empty.
  std::optional<TimePoint> last_next_;
  bool peer_states_;
  velk::VELKVersion velk_version_;
  Clock clock_;
};

}  // namespace zundar::plugin::agentx
