// The benchmark model of the metrics endpoint: resources with four volumes
// and two peers each, counters filled in.
#pragma once

#include <fmt/format.h>

#include "model/velk.hpp"

namespace bench_metrics {

// Builds one resource from its index alone, so equal indexes give equal models. The index sets the
// name, the minors and the counters that vary, while the states and remaining figures are the same
// for every resource. Both peers list the same four volume numbers as the devices.
inline zundar::velk::Resource resource(int r) {
  namespace velk = zundar::velk;
  velk::Resource res = velk::Resource::with_name(fmt::format("res{:04}", r));
  res.role = velk::Role::Secondary;
  res.may_promote = true;
  res.promotion_score = 10102;
  for (int v = 0; v < 4; ++v) {
    velk::Device d;
    d.name = res.name;
    d.volume = v;
    // Four minors per resource keep the ranges apart: index 2 gets 1008 to 1011, index 3 starts at
    // 1012.
    d.minor = 1000 + r * 4 + v;
    d.disk_state = velk::DiskState::UpToDate;
    d.quorum = true;
    d.open = true;
    d.size = 104857600;
    d.read = 123456 + r;
    d.written = 654321 + r;
    d.al_writes = 120;
    d.bm_writes = 30;
    res.devices.push_back(d);
  }
  for (int p = 1; p <= 2; ++p) {
    velk::Connection c;
    c.name = res.name;
    c.peer_node_id = p;
    c.conn_name = fmt::format("node-{}", p);
    c.connection = velk::ConnectionState::Connected;
    c.peer_role = velk::Role::Secondary;
    for (int v = 0; v < 4; ++v) {
      velk::PeerDevice pd;
      pd.name = res.name;
      pd.volume = v;
      pd.peer_node_id = p;
      pd.conn_name = c.conn_name;
      // The ull suffix makes the product 64 bits wide.
      pd.received = 4096ull * r;
      pd.sent = 8192ull * r + 77;
      c.peerdevices.push_back(pd);
    }
    res.connections.push_back(c);
  }
  return res;
}

}  // namespace bench_metrics
