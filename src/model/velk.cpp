/*
 * Turns state words into enumeration values and keeps a resource's tree of devices, connections,
 * peer devices and paths in step with incoming records. Updates and deletes both find their target
 * by key: volume, peer node id, or the address pair within a connection. An update overwrites the
 * match in place or appends, which keeps keys unique and the order that of first sight. Peer
 * devices and paths live inside their connection, so they are reached through it. Nothing here
 * locks.
 */
#include "model/velk.hpp"

#include <algorithm>

#include "base/error.hpp"

namespace zundar::velk {

// Throws on every call, as its noreturn declaration promises; the parse functions rely on that to
// end without a return after calling it.
void detail::throw_invalid_data(std::string_view message) {
  throw Error(std::string(message), ErrorKind::InvalidData);
}

// Matches the lower-case words, not the display names: "create" is at index 1 and gives Create,
// while "Create" throws.
EventType EventType::parse(std::string_view word) {
  if (auto v = try_parse(word)) return *v;
  detail::throw_invalid_data("unknown event");
}

Role Role::parse(std::string_view text) {
  if (auto v = try_parse(text)) return *v;
  detail::throw_invalid_data("unknown role state");
}

DiskState DiskState::parse(std::string_view text) {
  if (auto v = try_parse(text)) return *v;
  detail::throw_invalid_data("unknown disk state");
}

ConnectionState ConnectionState::parse(std::string_view text) {
  if (auto v = try_parse(text)) return *v;
  detail::throw_invalid_data("unknown connection state");
}

ReplicationState ReplicationState::parse(std::string_view text) {
  if (auto v = try_parse(text)) return *v;
  detail::throw_invalid_data("unknown replication state");
}

BackingDevice BackingDevice::parse(std::string_view text) {
  // The match is exact, so "None" or an empty text becomes a path rather than the absent value.
  if (text == "none") return {};
  return {std::string(text)};
}

// ---------------------------------------------------------------------------
// Resource: lookups, merges and deletes. Lists are short (a handful of
// volumes and peers), so a scan from the start is all the indexing needed.

namespace {

// The pointer refers to an element inside the vector, so it is good only until an append or erase
// on that list.
template <class T, class Pred>
T* find_in(std::vector<T>& list, Pred pred) {
  auto it = std::find_if(list.begin(), list.end(), pred);
  return it == list.end() ? nullptr : &*it;
}

template <class T, class Pred>
const T* find_in(const std::vector<T>& list, Pred pred) {
  auto it = std::find_if(list.begin(), list.end(), pred);
  return it == list.end() ? nullptr : &*it;
}

// Removing one match is enough because keys are unique within a list. Later elements shift down,
// so the order of the rest is kept.
template <class T, class Pred>
void erase_first(std::vector<T>& list, Pred pred) {
  auto it = std::find_if(list.begin(), list.end(), pred);
  if (it != list.end()) list.erase(it);
}

auto by_volume(std::int32_t volume) {
  return [volume](const auto& x) { return x.volume == volume; };
}
auto by_peer(std::int32_t peer_node_id) {
  return [peer_node_id](const auto& x) { return x.peer_node_id == peer_node_id; };
}
// The predicate holds views, not copies, so both strings must outlive the search and stay
// unmodified during it.
auto by_addresses(std::string_view local, std::string_view peer) {
  return [local, peer](const Path& p) { return p.local == local && p.peer == peer; };
}

}  // namespace

Resource Resource::with_name(std::string name) {
  Resource r;
  r.name = std::move(name);
  return r;
}

// Fields are copied one by one, so a new scalar field in Resource keeps its old value here until
// it is added to this list.
void Resource::update(const Resource& other) {
  role = other.role;
  suspended = other.suspended;
  write_ordering = other.write_ordering;
  force_io_failures = other.force_io_failures;
  may_promote = other.may_promote;
  promotion_score = other.promotion_score;
}

const Device* Resource::get_device(std::int32_t volume) const {
  return find_in(devices, by_volume(volume));
}

const Connection* Resource::get_connection(std::int32_t peer_node_id) const {
  return find_in(connections, by_peer(peer_node_id));
}

// The peer is resolved first because a volume number is unique only within one connection; volume
// 0 can appear under several peers.
const PeerDevice* Resource::get_peerdevice(std::int32_t peer_node_id, std::int32_t volume) const {
  const Connection* c = get_connection(peer_node_id);
  return c ? find_in(c->peerdevices, by_volume(volume)) : nullptr;
}

Device* Resource::get_device_mut(std::int32_t volume) {
  return find_in(devices, by_volume(volume));
}

Connection* Resource::get_connection_mut(std::int32_t peer_node_id) {
  return find_in(connections, by_peer(peer_node_id));
}

PeerDevice* Resource::get_peerdevice_mut(std::int32_t peer_node_id, std::int32_t volume) {
  Connection* c = get_connection_mut(peer_node_id);
  return c ? find_in(c->peerdevices, by_volume(volume)) : nullptr;
}

void Resource::update_device(Device&& device) {
  if (Device* d = get_device_mut(device.volume)) {
    *d = std::move(device);
  } else {
    devices.push_back(std::move(device));
  }
}

// A match is overwritten whole, including its peerdevices and paths, which become whatever the
// argument carries.
void Resource::update_connection(Connection&& connection) {
  if (Connection* c = get_connection_mut(connection.peer_node_id)) {
    *c = std::move(connection);
  } else {
    connections.push_back(std::move(connection));
  }
}

// With no connection to peer 2, a record for peer 2, volume 0 appends a connection with that id,
// state StandAlone and role Unknown, holding the record. A following one for volume 1 finds that
// connection and joins its list.
void Resource::update_peerdevice(PeerDevice&& peerdevice) {
  if (Connection* c = get_connection_mut(peerdevice.peer_node_id)) {
    if (PeerDevice* p = find_in(c->peerdevices, by_volume(peerdevice.volume))) {
      *p = std::move(peerdevice);
    } else {
      c->peerdevices.push_back(std::move(peerdevice));
    }
    return;
  }
  // A placeholder until the connection's own event arrives.
  Connection placeholder;
  placeholder.peer_node_id = peerdevice.peer_node_id;
  placeholder.peerdevices.push_back(std::move(peerdevice));
  connections.push_back(std::move(placeholder));
}

void Resource::update_path(Path&& path) {
  if (Connection* c = get_connection_mut(path.peer_node_id)) {
    // The predicate views the argument's own strings, so the search has to finish before the path
    // is moved from.
    if (Path* p = find_in(c->paths, by_addresses(path.local, path.peer))) {
      *p = std::move(path);
    } else {
      c->paths.push_back(std::move(path));
    }
    return;
  }
  Connection placeholder;
  placeholder.peer_node_id = path.peer_node_id;
  placeholder.paths.push_back(std::move(path));
  connections.push_back(std::move(placeholder));
}

void Resource::delete_device(std::int32_t volume) { erase_first(devices, by_volume(volume)); }

void Resource::delete_connection(std::int32_t peer_node_id) {
  erase_first(connections, by_peer(peer_node_id));
}

// An unknown peer is ignored; unlike the update, a delete creates no placeholder.
void Resource::delete_peerdevice(std::int32_t peer_node_id, std::int32_t volume) {
  if (Connection* c = get_connection_mut(peer_node_id)) {
    erase_first(c->peerdevices, by_volume(volume));
  }
}

void Resource::delete_path(std::int32_t peer_node_id, std::string_view local,
                           std::string_view peer) {
  if (Connection* c = get_connection_mut(peer_node_id)) {
    erase_first(c->paths, by_addresses(local, peer));
  }
}

// Exists, Create and Change are handled alike, so a Change for an unknown volume adds it and a
// Create for a known one overwrites it. For Destroy only the volume is read.
void Resource::update_or_delete_device(EventType et, Device&& device) {
  if (et == EventType::Destroy) {
    delete_device(device.volume);
  } else {
    update_device(std::move(device));
  }
}

void Resource::update_or_delete_connection(EventType et, Connection&& connection) {
  if (et == EventType::Destroy) {
    delete_connection(connection.peer_node_id);
  } else {
    update_connection(std::move(connection));
  }
}

void Resource::update_or_delete_peerdevice(EventType et, PeerDevice&& peerdevice) {
  if (et == EventType::Destroy) {
    delete_peerdevice(peerdevice.peer_node_id, peerdevice.volume);
  } else {
    update_peerdevice(std::move(peerdevice));
  }
}

// The delete needs all three key parts, peer node id, local and peer, exactly as stored; a
// differing address leaves the stored path in place.
void Resource::update_or_delete_path(EventType et, Path&& path) {
  if (et == EventType::Destroy) {
    delete_path(path.peer_node_id, path.local, path.peer);
  } else {
    update_path(std::move(path));
  }
}

}  // namespace zundar::velk
