/*
 * Keeps the latest state of each resource and flattens it into mib_, an ordered map from OID to
 * value that answers the requests. update and remove just mark the table dirty; generate_mib
 * rebuilds it later, when a request asks for it and the cache time has passed. get asks on each
 * call, while get_next and get_bulk ask through begin_request, at the start of a walk, so that
 * their own steps do not change the table halfway. Nothing here takes a lock, so callers on
 * several threads must serialize their calls.
 */
#include "plugin/agentx/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.hpp"
#include "util/log.hpp"

namespace zundar::plugin::agentx {

namespace {

std::string version_text(const velk::Version& v) { return fmt::format("{}", v); }

// Clamps instead of wrapping: 4294967296 is reported as 4294967295, not 0.
uint32_t gauge_of(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// True when more than `max_s` seconds lie between `last` and `now`, for any
// `max_s`: whole seconds are compared first, so nothing is ever scaled up.
bool longer_than(std::chrono::steady_clock::duration elapsed, uint64_t max_s) {
  // Also keeps a negative count out of the unsigned cast below.
  if (elapsed <= elapsed.zero()) return false;
  const auto secs = std::chrono::floor<std::chrono::seconds>(elapsed);
  const auto whole = static_cast<uint64_t>(secs.count());
  // With a limit of 60, 61 s is over at once; at 60 whole seconds the fraction decides, so 60.0 s
  // is not over and 60.5 s is.
  if (whole != max_s) return whole > max_s;
  return elapsed > secs;
}

}  // namespace

// Scales until the number fits 32 bits. 5 TiB is 5368709120 KiB, too large, so one step gives
// 5242880 units of 1048576 bytes. The shift drops the remainder, so sizes round down.
SNMPSize velk_size_to_snmp(uint64_t kib) {
  uint64_t unit = 1024;
  while (kib > UINT32_MAX) {
    kib >>= 10;
    unit *= 1024;
    // Two steps reach a unit of 1073741824; a third would not fit 32 bits, so sizes from 2^52 KiB
    // up throw.
    if (unit > UINT32_MAX) throw Error("Could not convert from VELK size to SNMP size");
  }
  return {static_cast<uint32_t>(kib), static_cast<uint32_t>(unit)};
}

Oid gen_id(const Oid& base, std::initializer_list<uint32_t> more) {
  Oid out;
  out.reserve(base.size() + more.size());
  out = base;
  out.insert(out.end(), more);
  return out;
}

// An empty clock, the default in SessionTimings, is replaced by the steady clock, so clock_ can be
// called without a check.
Metrics::Metrics(uint64_t cache_max, std::chrono::milliseconds burst_max, bool peer_states,
                 velk::VELKVersion versions, Clock clock)
    : cache_max_(cache_max),
      burst_max_(burst_max),
      peer_states_(peer_states),
      velk_version_(versions),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

Metrics Metrics::create(uint64_t cache_max, std::chrono::milliseconds burst_max, bool peer_states,
                        Clock clock) {
  velk::VELKVersion versions;
  try {
    // Asked once, at creation; a version that changes later is not picked up.
    versions = velk::get_velk_versions();
  } catch (const std::exception&) {
    // Both stay 0.0.0; the table is still served.
  }
  return Metrics(cache_max, burst_max, peer_states, versions, std::move(clock));
}

void Metrics::update(const velk::Resource& r) {
  dirty_ = true;
  // Replaces the whole resource, so a device missing from the new state drops out of the table at
  // the next build.
  resources_.insert_or_assign(r.name, r);
}

void Metrics::remove(const std::string& name) {
  dirty_ = true;
  resources_.erase(name);
}

bool Metrics::cache_expired(TimePoint now) const {
  return !cache_last_ || longer_than(now - *cache_last_, cache_max_);
}

void Metrics::generate_mib() {
  const TimePoint now = clock_();
  const bool cache_exp = cache_expired(now);
  log::trace(kAgentXTarget, "cache_expired: {}, dirty: {}", cache_exp, dirty_);
  // Both conditions are needed: an unchanged table is kept however old it is, and a changed one
  // waits for the cache time. Since the age counts from the last build, a change after a long
  // quiet spell shows at the next call.
  if (!(dirty_ && cache_exp)) {
    log::debug(kAgentXTarget, "using cached MIB (cache_expired: {}, dirty: {})", cache_exp, dirty_);
    return;
  }
  log::debug(kAgentXTarget, "generating MIB");
  mib_.clear();
  const Oid& p = subtree_prefix();
  mib_.insert_or_assign(gen_id(p, {1, 1, 1}), OctetString{version_text(velk_version_.kmod)});
  mib_.insert_or_assign(gen_id(p, {1, 1, 2}), OctetString{version_text(velk_version_.utils)});
  const Oid table = gen_id(p, {1, 2, 1});

  for (const auto& [name, r] : resources_) {
    // Peer devices name their volume, while rows are keyed by minor, so this map links the two for
    // the counts below.
    std::map<int32_t, uint32_t> volume_minor;
    for (const auto& d : r.devices) {
      const auto m = static_cast<uint32_t>(d.minor);
      volume_minor.insert_or_assign(d.volume, m);
      auto put = [&](uint32_t col, Value v) {
        // The column comes before the minor, so the map's order gives one column for all minors,
        // then the next, as a table walk expects. If two devices share a minor, the later one
        // overwrites the earlier.
        mib_.insert_or_assign(gen_id(table, {col, m}), std::move(v));
      };
      put(MIB::Minor, Integer{d.minor});
      put(MIB::ResourceName, OctetString{name});
      put(MIB::ResourceRole, OctetString{std::string(r.role.name())});
      put(MIB::ResourceSuspended, Integer{bool_to_truth(r.suspended)});
      put(MIB::ResourceWriteOrdering, OctetString{r.write_ordering});
      put(MIB::ResourceForceIOFailures, Integer{bool_to_truth(r.force_io_failures)});
      put(MIB::ResourceMayPromote, Integer{bool_to_truth(r.may_promote)});
      put(MIB::ResourcePromotionScore, Integer{r.promotion_score});
      put(MIB::Volume, Integer{d.volume});
      put(MIB::DiskState, OctetString{std::string(d.disk_state.name())});
      put(MIB::BackingDev, OctetString{std::string(d.backing_dev.display())});
      put(MIB::Client, Integer{bool_to_truth(d.client)});
      put(MIB::Quorum, Integer{bool_to_truth(d.quorum)});
      try {
        // Converted before either put, so a failure cannot leave a size without its unit.
        const SNMPSize s = velk_size_to_snmp(d.size);
        put(MIB::Size, Gauge32{s.size});
        put(MIB::SizeUnits, Gauge32{s.unit});
      } catch (const Error&) {
        // Both columns stay out of this row.
      }
      put(MIB::Read, Counter64{d.read});
      put(MIB::Written, Counter64{d.written});
      put(MIB::AlWrites, Counter64{d.al_writes});
      put(MIB::BmWrites, Counter64{d.bm_writes});
      put(MIB::UpperPending, Gauge32{gauge_of(d.upper_pending)});
      put(MIB::LowerPending, Gauge32{gauge_of(d.lower_pending)});
      put(MIB::AlSuspended, Integer{bool_to_truth(d.al_suspended)});
      put(MIB::Blocked, OctetString{d.blocked});
    }

    if (!peer_states_) continue;
    // Counts per minor, columns 24..49 at index column - 24.
    std::map<uint32_t, std::array<int32_t, 26>> counts;
    // Starts each minor at zero, so a device without peers still gets its columns, filled with 0.
    for (const auto& [vol, minor] : volume_minor) counts[minor].fill(0);
    for (const auto& c : r.connections) {
      for (const auto& pd : c.peerdevices) {
        auto it = volume_minor.find(pd.volume);
        if (it == volume_minor.end()) {
          log::error(kAgentXTarget, "generate_mib: could not find minor for peer volume");
          continue;
        }
        auto& row = counts[it->second];
        // A peer device counts in three cells: its disk state, its replication state and the
        // total. The index is not checked, so both conversions must return columns 24 to 49.
        ++row[MIB::from_disk_state(pd.peer_disk_state) - MIB::PeerNumberOfPeers];
        ++row[MIB::from_replication_state(pd.replication_state) - MIB::PeerNumberOfPeers];
        ++row[0];
      }
    }
    for (const auto& [minor, row] : counts) {
      for (uint32_t i = 0; i < row.size(); ++i) {
        mib_.insert_or_assign(gen_id(table, {MIB::PeerNumberOfPeers + i, minor}), Integer{row[i]});
      }
    }
  }
  // Set last: if the build throws, the table stays dirty and the next due call builds it again
  // from the start.
  cache_last_ = now;
  dirty_ = false;
}

// Gives one binding per range, in request order, and matches names exactly; include and end play
// no part.
std::vector<VarBind> Metrics::get(const std::vector<SearchRange>& ranges) {
  generate_mib();
  std::vector<VarBind> out;
  out.reserve(ranges.size());
  for (const auto& s : ranges) {
    auto it = mib_.find(s.start);
    out.push_back({s.start, it != mib_.end() ? it->second : Value(NoSuchObject{})});
  }
  return out;
}

VarBind Metrics::next_binding(const SearchRange& s) const {
  log::trace(kAgentXTarget, "get_next: s.start: {}", dbg(s.start));
  log::trace(kAgentXTarget, "get_next: s.end: {}", dbg(s.end));
  // With keys 1.1.1 and 1.1.2, a start of 1.1.1 finds itself when include is set and 1.1.2 when it
  // is not.
  auto it = s.include ? mib_.lower_bound(s.start) : mib_.upper_bound(s.start);
  // The end bound is exclusive, and an empty one means no limit.
  if (it != mib_.end() && (s.end.empty() || it->first < s.end)) return {it->first, it->second};
  return {s.start, EndOfMibView{}};
}

bool Metrics::starts_walk(const std::vector<SearchRange>& ranges, TimePoint now) const {
  if (!last_next_ || now - *last_next_ > std::chrono::nanoseconds(burst_max_)) return true;
  // A walk in progress sends back a name it was given, which is a key. A start that is no key,
  // such as the subtree's root, therefore counts as a new walk.
  return std::ranges::any_of(ranges, [&](const SearchRange& s) { return !mib_.contains(s.start); });
}

void Metrics::begin_request(const std::vector<SearchRange>& ranges, TimePoint now) {
  // Must come before last_next_ is overwritten, or the pause would be measured as zero.
  const bool starts = starts_walk(ranges, now);
  // Moved on by every request, so a long walk keeps its table as long as no single pause exceeds
  // burst_max_.
  last_next_ = now;
  if (!starts) return;
  // Counted from the build, not from a walk: a poller that walks more
  // often than the window, through a master agent that walks on past our
  // subtree, still gets a fresh table once the window has passed.
  const bool burst_exp = !cache_last_ || now - *cache_last_ > std::chrono::nanoseconds(burst_max_);
  log::trace(kAgentXTarget, "burst_expired: {}", burst_exp);
  // Does not force a build: generate_mib still applies its own dirty and cache tests.
  if (burst_exp) generate_mib();
}

std::vector<VarBind> Metrics::get_next(const std::vector<SearchRange>& ranges) {
  begin_request(ranges, clock_());
  std::vector<VarBind> out;
  out.reserve(ranges.size());
  for (const auto& s : ranges) out.push_back(next_binding(s));
  return out;
}

std::vector<VarBind> Metrics::get_bulk(uint16_t non_repeaters, uint16_t max_repetitions,
                                       const std::vector<SearchRange>& ranges) {
  begin_request(ranges, clock_());
  std::vector<VarBind> out;
  // A request of 1 MiB may ask for billions of bindings. The answer ends
  // before the first binding that would take the Response past what the
  // codec sends: a GetBulk answer may be shorter than asked, but one that
  // cannot be encoded is no answer at all. A cut answer leaves the walk open.
  size_t room = kMaxPayload - kResponseFixedSize;
  auto add = [&](VarBind vb) {
    const size_t size = encoded_size(vb);
    if (size > room) return false;
    room -= size;
    out.push_back(std::move(vb));
    return true;
  };
  // The request may name more non-repeaters than it has ranges; the minimum keeps the iterator
  // below in bounds.
  const size_t n = std::min<size_t>(non_repeaters, ranges.size());
  for (size_t i = 0; i < n; ++i) {
    if (!add(next_binding(ranges[i]))) return out;
  }
  std::vector<SearchRange> cursors(ranges.begin() + static_cast<ptrdiff_t>(n), ranges.end());
  // With 3 ranges, 1 non-repeater and 10 repetitions, the answer has at most 1 + 2 * 10 = 21
  // bindings.
  for (uint16_t rep = 0; rep < max_repetitions && !cursors.empty(); ++rep) {
    bool round_ended = true;
    for (auto& c : cursors) {
      if (!add(next_binding(c))) return out;
      // A cursor at its end keeps its start and repeats EndOfMibView while others go on, so each
      // full round has one binding per cursor in the same order.
      if (!std::holds_alternative<EndOfMibView>(out.back().value)) {
        round_ended = false;
        c.start = out.back().name;
        // Without this, a range that began with include set would return the same binding in every
        // round.
        c.include = false;
      }
    }
    // The round in which all cursors ended stays in the answer; further ones would only repeat it.
    if (round_ended) break;
  }
  return out;
}

}  // namespace zundar::plugin::agentx
