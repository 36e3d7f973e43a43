// Prints the exposition of a small but realistic model, for the checks with
// real parsers of the text format: `exposition_dump [--enums]`.
#include <cstdio>
#include <string>

#include "plugin/prometheus/metrics.hpp"

namespace velk = zundar::velk;

namespace {

// Builds a resource whose fields follow from the counts. With peers it is Primary with a score of
// 10102; with none it is Secondary, may promote and scores -1. Volume 0 is open, volume 1 diskless
// and volume 2 a client, so a client device needs at least three volumes.
velk::Resource resource(const std::string& name, int peers, int volumes, uint64_t scale) {
  velk::Resource r = velk::Resource::with_name(name);
  r.role = peers > 0 ? velk::Role::Primary : velk::Role::Secondary;
  r.may_promote = peers == 0;
  r.promotion_score = peers > 0 ? 10102 : -1;
  for (int v = 0; v < volumes; ++v) {
    velk::Device d;
    d.name = name;
    d.volume = v;
    d.minor = 1000 + v;
    d.disk_state = v == 1 ? velk::DiskState::Diskless : velk::DiskState::UpToDate;
    d.client = v == 2;
    d.quorum = true;
    d.open = v == 0;
    d.size = 104857600 * scale;
    d.read = 123456 * scale;
    d.written = 654321 * scale;
    d.al_writes = 120;
    d.bm_writes = 30;
    d.upper_pending = 2;
    r.devices.push_back(d);
  }
  for (int p = 1; p <= peers; ++p) {
    velk::Connection c;
    c.name = name;
    c.peer_node_id = p;
    // Peer 2 gets quotes and a backslash, characters a label value must escape; it appears only in
    // resources with two peers.
    c.conn_name = p == 2 ? "node \"b\" \\ east" : "node-" + std::to_string(p);
    c.connection = p == 1 ? velk::ConnectionState::Connected : velk::ConnectionState::Connecting;
    c.peer_role = velk::Role::Secondary;
    c.congested = p == 2;
    c.ap_in_flight = 8;
    c.rs_in_flight = 16;
    for (int v = 0; v < volumes; ++v) {
      velk::PeerDevice pd;
      pd.name = name;
      pd.volume = v;
      pd.peer_node_id = p;
      pd.conn_name = c.conn_name;
      pd.received = 4096 * scale;
      pd.sent = 8192 * scale;
      // Grows with the volume, so volume 0 shows a zero and volume 1 a one.
      pd.out_of_sync = v;
      c.peerdevices.push_back(pd);
    }
    r.connections.push_back(c);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const bool enums = argc > 1 && std::string(argv[1]) == "--enums";
  zundar::plugin::prometheus::Metrics m(enums, {{9, 1, 7}, {9, 29, 0}});
  m.update(resource("web", 2, 2, 1));
  m.update(resource("db", 1, 3, 1000));
  m.update(resource("quote\"back\\slash", 2, 1, 1));
  m.update(resource("line\nfeed", 0, 1, 1));
  // The size is 104857600 * 2^33, about 9.0e17, which still fits a uint64_t; a further factor of
  // 1024 takes it past 2^64.
  m.update(resource("huge", 1, 1, 1ull << 33));  // bytes beyond 64 bits
  // No devices or connections are added to this one.
  m.update(velk::Resource::with_name("bare"));
  const auto text = m.get();
  std::fwrite(text->data(), 1, text->size(), stdout);
  return 0;
}
