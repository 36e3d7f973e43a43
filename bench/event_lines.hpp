// Event lines as the tool writes them, for the benchmarks: a full dump of a
// node and the statistics lines of its poll ticks.
#pragma once

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "events/events.hpp"
#include "model/velk.hpp"

namespace bench_lines {

// The width of 4 is a minimum: 7 gives res0007 and 12345 gives res12345, so names stay distinct
// past 9999. Every line builder below takes its name from here, which is what makes the lines of
// one r meet in the same model entry.
inline std::string res_name(int r) { return fmt::format("res{:04}", r); }

inline std::string resource_line(int r) {
  return fmt::format(
      "exists resource name:{} role:Secondary suspended:no write-ordering:flush "
      "force-io-failures:no may_promote:yes promotion_score:10102",
      res_name(r));
}

// The counters depend on the tick alone, so a line can be reproduced exactly: tick 5 gives read
// 123541, written 654476 and al-writes 125. bm-writes uses integer division and moves only every
// seventh tick, so it is still 30 at tick 5. The minor is unique only while vol stays below the
// literal 4, which has to follow kVolumes: r 2 with vol 3 gives 1011, and vol 4 would take the
// minor of r 3 with vol 0.
inline std::string device_line(const char* event, int r, int vol, unsigned long long tick) {
  return fmt::format(
      "{} device name:{} volume:{} minor:{} disk:UpToDate client:no "
      "backing_dev:\\\\.\\PhysicalDrive{} quorum:yes size:104857600 read:{} written:{} "
      "al-writes:{} bm-writes:{} upper-pending:0 lower-pending:0 al-suspended:no blocked:no "
      "open:yes",
      event, res_name(r), vol, 1000 + r * 4 + vol, vol + 1, 123456 + tick * 17, 654321 + tick * 31,
      120 + tick, 30 + tick / 7);
}

inline std::string connection_line(int r, int peer) {
  return fmt::format(
      "exists connection name:{} peer-node-id:{} conn-name:node-{} connection:Connected "
      "role:Secondary congested:no ap-in-flight:0 rs-in-flight:0",
      res_name(r), peer, peer);
}

// Peers count from 1. The peer's last octet is peer + 1, because the local end already uses 1;
// peer 0 would get the local address. Both ends share port 7000 + r.
inline std::string path_line(int r, int peer) {
  return fmt::format(
      "exists path name:{} peer-node-id:{} conn-name:node-{} local:ipv4:10.0.0.1:{} "
      "peer:ipv4:10.0.0.{}:{} established:yes",
      res_name(r), peer, peer, 7000 + r, peer + 1, 7000 + r);
}

// Tick 0 gives received 0 and sent 77, tick 2 gives 8192 and 16461.
inline std::string peerdevice_line(const char* event, int r, int peer, int vol,
                                   unsigned long long tick) {
  return fmt::format(
      "{} peer-device name:{} peer-node-id:{} conn-name:node-{} volume:{} "
      "replication:Established peer-disk:UpToDate peer-client:no resync-suspended:no "
      "received:{} sent:{} out-of-sync:0 pending:0 unacked:0",
      event, res_name(r), peer, peer, vol, 4096 * tick, 8192 * tick + 77);
}

// These two set the line counts: 1 resource + 2 connections + 4 devices + 8 peer devices + 2 paths
// make the 17 of a dump, and 4 + 8 make 12 per resource in a tick.
constexpr int kVolumes = 4;
constexpr int kPeers = 2;

// What "velksetup events2 --full" reports first: every object of every
// resource. 17 lines per resource.
inline std::vector<std::string> full_dump(int resources) {
  std::vector<std::string> lines;
  for (int r = 0; r < resources; ++r) {
    lines.push_back(resource_line(r));
    for (int p = 1; p <= kPeers; ++p) lines.push_back(connection_line(r, p));
    // The dump stands at tick 0, so callers number their poll ticks from 1; a tick 0 would repeat
    // the dump's counters.
    for (int v = 0; v < kVolumes; ++v) lines.push_back(device_line("exists", r, v, 0));
    for (int p = 1; p <= kPeers; ++p) {
      for (int v = 0; v < kVolumes; ++v) lines.push_back(peerdevice_line("exists", r, p, v, 0));
    }
    for (int p = 1; p <= kPeers; ++p) lines.push_back(path_line(r, p));
  }
  return lines;
}

// One poll tick's statistics: every device and peer device with new
// counters and nothing watched changed.
inline std::vector<std::string> stats_tick(int resources, unsigned long long tick) {
  std::vector<std::string> lines;
  for (int r = 0; r < resources; ++r) {
    for (int v = 0; v < kVolumes; ++v) lines.push_back(device_line("change", r, v, tick));
    for (int p = 1; p <= kPeers; ++p) {
      for (int v = 0; v < kVolumes; ++v) {
        lines.push_back(peerdevice_line("change", r, p, v, tick));
      }
    }
  }
  return lines;
}

using Model = std::unordered_map<std::string, zundar::velk::Resource>;

// The reference survives later insertions, even a rehash, but not the erasing of its own entry.
inline zundar::velk::Resource& get_or_create(Model& m, const std::string& name) {
  auto it = m.find(name);
  if (it == m.end()) it = m.emplace(name, zundar::velk::Resource::with_name(name)).first;
  return it->second;
}

// What the core does with one parsed line: merge it into the model and
// produce the update for the plugins of type Change.
inline std::optional<zundar::velk::PluginUpdate> apply(Model& m, zundar::events::EventUpdate&& ev) {
  using zundar::events::EventUpdate;
  return std::visit(
      [&m](auto&& e) -> std::optional<zundar::velk::PluginUpdate> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, EventUpdate::Resource>) {
          // A Destroy for an unknown name creates the entry, then erases it again.
          auto& res = get_or_create(m, e.resource.name);
          // Passed without a move, since the name is still needed for the erase, which must come
          // last because res points into the map.
          auto up = res.get_resource_update(e.event_type, e.resource);
          if (e.event_type == zundar::velk::EventType::Destroy) m.erase(e.resource.name);
          return up;
        } else if constexpr (std::is_same_v<T, EventUpdate::Device>) {
          // The lookup by name is sequenced before the argument, so the name is read before the
          // device can be moved from.
          return get_or_create(m, e.device.name)
              .get_device_update(e.event_type, std::move(e.device));
        } else if constexpr (std::is_same_v<T, EventUpdate::PeerDevice>) {
          return get_or_create(m, e.peerdevice.name)
              .get_peerdevice_update(e.event_type, std::move(e.peerdevice));
        } else if constexpr (std::is_same_v<T, EventUpdate::Connection>) {
          return get_or_create(m, e.connection.name)
              .get_connection_update(e.event_type, std::move(e.connection));
        } else if constexpr (std::is_same_v<T, EventUpdate::Path>) {
          return get_or_create(m, e.path.name).get_path_update(e.event_type, std::move(e.path));
        } else {
          // Other events, such as Stop, leave the model untouched.
          return std::nullopt;
        }
      },
      std::move(ev.value));
}

}  // namespace bench_lines
