// The model of every replicated resource on this node: the resource, its
// volumes (Device), its connections to peers (Connection), each volume as
// seen through a connection (PeerDevice) and each network path (Path), the
// state enumerations, the change detection that decides what the plugins
// see (PluginUpdate) and the handler environment built from an update.
//
// The model lives on the core's thread alone; plugins only ever get deep
// copies inside updates, which are read-only once built.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/debug_fmt.hpp"

namespace zundar::velk {

// ---------------------------------------------------------------------------
// Enumerations
//
// Each is a one-byte value type: `Role::Primary` names a value, a `Role`
// converts to its `Role::Value` (so it can be switched on and compared), and
// every value has one text, used for parsing (exact, case-sensitive, no
// trimming), for display and for the debug form. `parse` fails with an
// `Error` of kind InvalidData carrying the enumeration's message; `try_parse`
// is the same without the error. The value names are static members rather
// than a `using enum`, which GCC 12 cannot compile inside templates.

namespace detail {
// Position of `text` in `names`, or -1.
template <size_t N>
constexpr int index_of(const std::array<std::string_view, N>& names, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<int>(i);
  }
  return -1;
}
[[noreturn]] void throw_invalid_data(std::string_view message);
}  // namespace detail

// The event type of an event line and of an update. It parses from the
// lower-case event words of the event stream; its display and debug forms
// are the capitalised value names.
struct EventType {
  enum class Value : std::uint8_t { Exists, Create, Destroy, Change };
  static constexpr Value Exists = Value::Exists, Create = Value::Create, Destroy = Value::Destroy,
                         Change = Value::Change;
  static constexpr std::array<std::string_view, 4> names{"Exists", "Create", "Destroy", "Change"};
  static constexpr std::array<std::string_view, 4> words{"exists", "create", "destroy", "change"};

  constexpr EventType(Value v) noexcept : value_(v) {}
  constexpr operator Value() const noexcept { return value_; }
  constexpr std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(value_); }
  constexpr std::string_view name() const noexcept { return names[code()]; }

  static std::optional<EventType> try_parse(std::string_view word) noexcept {
    int i = detail::index_of(words, word);
    if (i < 0) return std::nullopt;
    return EventType(static_cast<Value>(i));
  }
  // Fails with "unknown event".
  static EventType parse(std::string_view word);

 private:
  Value value_;
};

struct Role {
  enum class Value : std::uint8_t { Unknown, Primary, Secondary };
  static constexpr Value Unknown = Value::Unknown, Primary = Value::Primary,
                         Secondary = Value::Secondary;
  static constexpr std::array<std::string_view, 3> names{"Unknown", "Primary", "Secondary"};

  constexpr Role() noexcept = default;
  constexpr Role(Value v) noexcept : value_(v) {}
  constexpr operator Value() const noexcept { return value_; }
  constexpr std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(value_); }
  constexpr std::string_view name() const noexcept { return names[code()]; }

  static std::optional<Role> try_parse(std::string_view text) noexcept {
    int i = detail::index_of(names, text);
    if (i < 0) return std::nullopt;
    return Role(static_cast<Value>(i));
  }
  // Fails with "unknown role state".
  static Role parse(std::string_view text);
  // Every value in declaration order.
  static constexpr std::array<Role, 3> iterator() noexcept { return {Unknown, Primary, Secondary}; }

 private:
  Value value_ = Value::Unknown;
};

struct DiskState {
  enum class Value : std::uint8_t {
    Diskless,
    Attaching,
    Detaching,
    Failed,
    Negotiating,
    Inconsistent,
    Outdated,
    DUnknown,
    Consistent,
    UpToDate,
  };
  static constexpr Value Diskless = Value::Diskless, Attaching = Value::Attaching,
                         Detaching = Value::Detaching, Failed = Value::Failed,
                         Negotiating = Value::Negotiating, Inconsistent = Value::Inconsistent,
                         Outdated = Value::Outdated, DUnknown = Value::DUnknown,
                         Consistent = Value::Consistent, UpToDate = Value::UpToDate;
  static constexpr std::array<std::string_view, 10> names{
      "Diskless",     "Attaching", "Detaching", "Failed",     "Negotiating",
      "Inconsistent", "Outdated",  "DUnknown",  "Consistent", "UpToDate"};

  constexpr DiskState() noexcept = default;
  constexpr DiskState(Value v) noexcept : value_(v) {}
  constexpr operator Value() const noexcept { return value_; }
  constexpr std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(value_); }
  constexpr std::string_view name() const noexcept { return names[code()]; }

  static std::optional<DiskState> try_parse(std::string_view text) noexcept {
    int i = detail::index_of(names, text);
    if (i < 0) return std::nullopt;
    return DiskState(static_cast<Value>(i));
  }
  // Fails with "unknown disk state".
  static DiskState parse(std::string_view text);
  static constexpr std::array<DiskState, 10> iterator() noexcept {
    return {Diskless,     Attaching, Detaching, Failed,     Negotiating,
            Inconsistent, Outdated,  DUnknown,  Consistent, UpToDate};
  }

 private:
  Value value_ = Value::DUnknown;  // not the first value
};

struct ConnectionState {
  enum class Value : std::uint8_t {
    StandAlone,
    Disconnecting,
    Unconnected,
    Timeout,
    BrokenPipe,
    NetworkFailure,
    ProtocolError,
    TearDown,
    Connecting,
    Connected,
  };
  static constexpr Value StandAlone = Value::StandAlone, Disconnecting = Value::Disconnecting,
                         Unconnected = Value::Unconnected, Timeout = Value::Timeout,
                         BrokenPipe = Value::BrokenPipe, NetworkFailure = Value::NetworkFailure,
                         ProtocolError = Value::ProtocolError, TearDown = Value::TearDown,
                         Connecting = Value::Connecting, Connected = Value::Connected;
  static constexpr std::array<std::string_view, 10> names{
      "StandAlone",     "Disconnecting", "Unconnected", "Timeout",    "BrokenPipe",
      "NetworkFailure", "ProtocolError", "TearDown",    "Connecting", "Connected"};

  constexpr ConnectionState() noexcept = default;
  constexpr ConnectionState(Value v) noexcept : value_(v) {}
  constexpr operator Value() const noexcept { return value_; }
  constexpr std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(value_); }
  constexpr std::string_view name() const noexcept { return names[code()]; }

  static std::optional<ConnectionState> try_parse(std::string_view text) noexcept {
    int i = detail::index_of(names, text);
    if (i < 0) return std::nullopt;
    return ConnectionState(static_cast<Value>(i));
  }
  // Fails with "unknown connection state".
  static ConnectionState parse(std::string_view text);
  static constexpr std::array<ConnectionState, 10> iterator() noexcept {
    return {StandAlone,     Disconnecting, Unconnected, Timeout,    BrokenPipe,
            NetworkFailure, ProtocolError, TearDown,    Connecting, Connected};
  }

 private:
  Value value_ = Value::StandAlone;
};

struct ReplicationState {
  enum class Value : std::uint8_t {
    Off,
    Established,
    StartingSyncS,
    StartingSyncT,
    WFBitMapS,
    WFBitMapT,
    WFSyncUUID,
    SyncSource,
    SyncTarget,
    VerifyS,
    VerifyT,
    PausedSyncS,
    PausedSyncT,
    Ahead,
    Behind,
  };
  static constexpr Value Off = Value::Off, Established = Value::Established,
                         StartingSyncS = Value::StartingSyncS, StartingSyncT = Value::StartingSyncT,
                         WFBitMapS = Value::WFBitMapS, WFBitMapT = Value::WFBitMapT,
                         WFSyncUUID = Value::WFSyncUUID, SyncSource = Value::SyncSource,
                         SyncTarget = Value::SyncTarget, VerifyS = Value::VerifyS,
                         VerifyT = Value::VerifyT, PausedSyncS = Value::PausedSyncS,
                         PausedSyncT = Value::PausedSyncT, Ahead = Value::Ahead,
                         Behind = Value::Behind;
  static constexpr std::array<std::string_view, 15> names{
      "Off",       "Established", "StartingSyncS", "StartingSyncT", "WFBitMapS",
      "WFBitMapT", "WFSyncUUID",  "SyncSource",    "SyncTarget",    "VerifyS",
      "VerifyT",   "PausedSyncS", "PausedSyncT",   "Ahead",         "Behind"};

  constexpr ReplicationState() noexcept = default;
  constexpr ReplicationState(Value v) noexcept : value_(v) {}
  constexpr operator Value() const noexcept { return value_; }
  constexpr std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(value_); }
  constexpr std::string_view name() const noexcept { return names[code()]; }

  static std::optional<ReplicationState> try_parse(std::string_view text) noexcept {
    int i = detail::index_of(names, text);
    if (i < 0) return std::nullopt;
    return ReplicationState(static_cast<Value>(i));
  }
  // Fails with "unknown replication state".
  static ReplicationState parse(std::string_view text);
  static constexpr std::array<ReplicationState, 15> iterator() noexcept {
    return {Off,       Established, StartingSyncS, StartingSyncT, WFBitMapS,
            WFBitMapT, WFSyncUUID,  SyncSource,    SyncTarget,    VerifyS,
            VerifyT,   PausedSyncS, PausedSyncT,   Ahead,         Behind};
  }

 private:
  Value value_ = Value::Off;
};

// The debug form of an enumeration is its value name.
inline void debug_fmt(debug::Writer& w, EventType v) { w.raw(v.name()); }
inline void debug_fmt(debug::Writer& w, Role v) { w.raw(v.name()); }
inline void debug_fmt(debug::Writer& w, DiskState v) { w.raw(v.name()); }
inline void debug_fmt(debug::Writer& w, ConnectionState v) { w.raw(v.name()); }
inline void debug_fmt(debug::Writer& w, ReplicationState v) { w.raw(v.name()); }

// The path of a device's backing disk, absent when the device has none. The
// text "none" stands for the absent value in the event stream and in every
// display.
struct BackingDevice {
  std::optional<std::string> path;

  // Never fails: "none" is the absent value, any other text (the empty text
  // included) a path.
  static BackingDevice parse(std::string_view text);
  // "none" for the absent value, else the path.
  std::string_view display() const noexcept {
    return path ? std::string_view(*path) : std::string_view("none");
  }
  friend bool operator==(const BackingDevice&, const BackingDevice&) = default;
};
inline void debug_fmt(debug::Writer& w, const BackingDevice& v) {
  w.tuple("BackingDevice").element(v.path).finish();
}

// ---------------------------------------------------------------------------
// Records

struct Device {
  std::string name;  // the resource's name, as the event line gives it
  std::int32_t volume = 0;
  std::int32_t minor = 0;
  DiskState disk_state;
  BackingDevice backing_dev;
  bool client = false;
  bool quorum = false;
  std::uint64_t size = 0;  // KiB
  std::uint64_t read = 0;
  std::uint64_t written = 0;
  std::uint64_t al_writes = 0;
  std::uint64_t bm_writes = 0;
  std::uint64_t upper_pending = 0;
  std::uint64_t lower_pending = 0;
  bool al_suspended = false;
  std::string blocked;
  bool open = false;

  friend bool operator==(const Device&, const Device&) = default;
};
ZUNDAR_DEBUG_RECORD(Device, name, volume, minor, disk_state, backing_dev, client, quorum, size,
                    read, written, al_writes, bm_writes, upper_pending, lower_pending, al_suspended,
                    blocked, open)

struct PeerDevice {
  std::string name;
  std::int32_t volume = 0;
  std::int32_t peer_node_id = 0;
  ReplicationState replication_state;
  std::string conn_name;
  DiskState peer_disk_state;
  bool peer_client = false;
  bool resync_suspended = false;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::uint64_t out_of_sync = 0;
  std::uint64_t pending = 0;
  std::uint64_t unacked = 0;
  // Never set from the event stream; carried for the plugins.
  bool has_sync_details = false;
  bool has_online_verify_details = false;

  friend bool operator==(const PeerDevice&, const PeerDevice&) = default;
};
ZUNDAR_DEBUG_RECORD(PeerDevice, name, volume, peer_node_id, replication_state, conn_name,
                    peer_disk_state, peer_client, resync_suspended, received, sent, out_of_sync,
                    pending, unacked, has_sync_details, has_online_verify_details)

struct Path {
  std::string name;
  std::int32_t peer_node_id = 0;
  std::string conn_name;
  std::string local;
  std::string peer;
  bool established = false;

  friend bool operator==(const Path&, const Path&) = default;
};
ZUNDAR_DEBUG_RECORD(Path, name, peer_node_id, conn_name, local, peer, established)

struct Connection {
  std::string name;
  std::int32_t peer_node_id = 0;
  std::string conn_name;
  ConnectionState connection;
  Role peer_role;
  bool congested = false;
  std::uint64_t ap_in_flight = 0;  // 512-byte sectors
  std::uint64_t rs_in_flight = 0;
  std::vector<PeerDevice> peerdevices;  // unique by volume, in order of first sight
  std::vector<Path> paths;              // unique by (local, peer), in order of first sight

  friend bool operator==(const Connection&, const Connection&) = default;
};
ZUNDAR_DEBUG_RECORD(Connection, name, peer_node_id, conn_name, connection, peer_role, congested,
                    ap_in_flight, rs_in_flight, peerdevices, paths)

class PluginUpdate;

struct Resource {
  std::string name;
  Role role;
  bool suspended = false;
  std::string write_ordering;
  bool force_io_failures = false;
  bool may_promote = false;
  std::int32_t promotion_score = 0;
  std::vector<Device> devices;          // unique by volume, in order of first sight
  std::vector<Connection> connections;  // unique by peer node id, in order of first sight

  friend bool operator==(const Resource&, const Resource&) = default;

  static Resource with_name(std::string name);

  // Takes role, suspended, write ordering, force-I/O-failures, may-promote
  // and promotion score from `other`; name, devices and connections stay.
  void update(const Resource& other);

  // Lookups give the stored record, or null.
  const Device* get_device(std::int32_t volume) const;
  const Connection* get_connection(std::int32_t peer_node_id) const;
  const PeerDevice* get_peerdevice(std::int32_t peer_node_id, std::int32_t volume) const;
  Device* get_device_mut(std::int32_t volume);
  Connection* get_connection_mut(std::int32_t peer_node_id);
  PeerDevice* get_peerdevice_mut(std::int32_t peer_node_id, std::int32_t volume);

  // Each replaces the stored record with the same key, keeping its place, or
  // appends the record (taken by reference: the change detection below
  // hands each event's record on without a further move). A peer device or path whose connection is
  // missing gets a placeholder connection that carries only the peer node id.
  void update_device(Device&& device);
  void update_connection(Connection&& connection);
  void update_peerdevice(PeerDevice&& peerdevice);
  void update_path(Path&& path);

  // Deletes of missing objects change nothing.
  void delete_device(std::int32_t volume);
  void delete_connection(std::int32_t peer_node_id);  // its peer devices and paths go with it
  void delete_peerdevice(std::int32_t peer_node_id, std::int32_t volume);
  void delete_path(std::int32_t peer_node_id, std::string_view local, std::string_view peer);

  // Destroy deletes by the object's key; every other event type updates.
  void update_or_delete_device(EventType et, Device&& device);
  void update_or_delete_connection(EventType et, Connection&& connection);
  void update_or_delete_peerdevice(EventType et, PeerDevice&& peerdevice);
  void update_or_delete_path(EventType et, Path&& path);

  // Change detection: each merges the event's object into this resource and
  // gives the update for the plugins of type Change, if the event is worth
  // one (see velk_update.cpp).
  std::optional<PluginUpdate> get_resource_update(EventType et, const Resource& r);
  std::optional<PluginUpdate> get_device_update(EventType et, Device d);
  std::optional<PluginUpdate> get_peerdevice_update(EventType et, PeerDevice pd);
  std::optional<PluginUpdate> get_connection_update(EventType et, Connection c);
  std::optional<PluginUpdate> get_path_update(EventType et, Path p);  // always none

  // The updates that rebuild this resource from an empty one of its name.
  std::vector<PluginUpdate> to_plugin_updates() const;
};
ZUNDAR_DEBUG_RECORD(Resource, name, role, suspended, write_ordering, force_io_failures, may_promote,
                    promotion_score, devices, connections)

// ---------------------------------------------------------------------------
// Watched state subsets: what decides whether a merge is reported.

struct ResourceUpdateState {
  Role role;
  bool may_promote = false;
  std::int32_t promotion_score = 0;

  static ResourceUpdateState of(const Resource& r) {
    return {r.role, r.may_promote, r.promotion_score};
  }
  friend bool operator==(const ResourceUpdateState&, const ResourceUpdateState&) = default;
};
ZUNDAR_DEBUG_RECORD(ResourceUpdateState, role, may_promote, promotion_score)

struct DeviceUpdateState {
  DiskState disk_state;
  bool client = false;
  bool quorum = false;
  std::uint64_t size = 0;
  bool open = false;

  static DeviceUpdateState of(const Device& d) {
    return {d.disk_state, d.client, d.quorum, d.size, d.open};
  }
  friend bool operator==(const DeviceUpdateState&, const DeviceUpdateState&) = default;
};
ZUNDAR_DEBUG_RECORD(DeviceUpdateState, disk_state, client, quorum, size, open)

struct PeerDeviceUpdateState {
  ReplicationState replication_state;
  DiskState peer_disk_state;
  bool peer_client = false;
  bool resync_suspended = false;

  static PeerDeviceUpdateState of(const PeerDevice& p) {
    return {p.replication_state, p.peer_disk_state, p.peer_client, p.resync_suspended};
  }
  friend bool operator==(const PeerDeviceUpdateState&, const PeerDeviceUpdateState&) = default;
};
ZUNDAR_DEBUG_RECORD(PeerDeviceUpdateState, replication_state, peer_disk_state, peer_client,
                    resync_suspended)

struct ConnectionUpdateState {
  std::string conn_name;
  ConnectionState connection_state;
  Role peer_role;
  bool congested = false;

  static ConnectionUpdateState of(const Connection& c) {
    return {c.conn_name, c.connection, c.peer_role, c.congested};
  }
  friend bool operator==(const ConnectionUpdateState&, const ConnectionUpdateState&) = default;
};
ZUNDAR_DEBUG_RECORD(ConnectionUpdateState, conn_name, connection_state, peer_role, congested)

// ---------------------------------------------------------------------------
// Updates to the plugins

// The handler environment: variable name to value, every name "VELK_...".
using EnvMap = std::unordered_map<std::string, std::string>;

struct ResourcePluginUpdate {
  EventType event_type;
  std::string resource_name;
  ResourceUpdateState old;
  ResourceUpdateState new_;  // `new` in the debug form
  Resource resource;         // the whole resource after the merge

  EnvMap get_env() const;
  friend bool operator==(const ResourcePluginUpdate&, const ResourcePluginUpdate&) = default;
};

struct DevicePluginUpdate {
  EventType event_type;
  std::string resource_name;
  std::int32_t volume = 0;
  DeviceUpdateState old;
  DeviceUpdateState new_;
  Resource resource;

  EnvMap get_env() const;
  friend bool operator==(const DevicePluginUpdate&, const DevicePluginUpdate&) = default;
};

struct PeerDevicePluginUpdate {
  EventType event_type;
  std::string resource_name;
  std::int32_t volume = 0;
  std::int32_t peer_node_id = 0;
  PeerDeviceUpdateState old;
  PeerDeviceUpdateState new_;
  Resource resource;

  EnvMap get_env() const;
  friend bool operator==(const PeerDevicePluginUpdate&, const PeerDevicePluginUpdate&) = default;
};

struct ConnectionPluginUpdate {
  EventType event_type;
  std::string resource_name;
  std::int32_t peer_node_id = 0;
  ConnectionUpdateState old;
  ConnectionUpdateState new_;
  Resource resource;

  EnvMap get_env() const;
  friend bool operator==(const ConnectionPluginUpdate&, const ConnectionPluginUpdate&) = default;
};

void debug_fmt(debug::Writer& w, const ResourcePluginUpdate& v);
void debug_fmt(debug::Writer& w, const DevicePluginUpdate& v);
void debug_fmt(debug::Writer& w, const PeerDevicePluginUpdate& v);
void debug_fmt(debug::Writer& w, const ConnectionPluginUpdate& v);

// The message from the core to the plugins. Immutable once built; the core
// shares one instance among all plugins.
class PluginUpdate {
 public:
  // The whole resource after an event, for the plugins of type Event.
  struct ResourceOnly {
    EventType event_type;
    Resource resource;
    friend bool operator==(const ResourceOnly&, const ResourceOnly&) = default;
  };
  // Alternatives in the order Resource, Device, PeerDevice, Connection,
  // ResourceOnly.
  using Value = std::variant<ResourcePluginUpdate, DevicePluginUpdate, PeerDevicePluginUpdate,
                             ConnectionPluginUpdate, ResourceOnly>;

  PluginUpdate(ResourcePluginUpdate u) : value_(std::move(u)) {}
  PluginUpdate(DevicePluginUpdate u) : value_(std::move(u)) {}
  PluginUpdate(PeerDevicePluginUpdate u) : value_(std::move(u)) {}
  PluginUpdate(ConnectionPluginUpdate u) : value_(std::move(u)) {}
  PluginUpdate(ResourceOnly u) : value_(std::move(u)) {}

  const Value& value() const noexcept { return value_; }
  // The variant's name: "Resource", "Device", "PeerDevice", "Connection" or
  // "ResourceOnly".
  std::string_view variant_name() const noexcept;

  // The resource name: `resource_name` of the object updates, the
  // resource's name for ResourceOnly.
  std::string get_name() const;
  bool has_name(std::string_view name) const;
  bool has_type(EventType et) const;
  EventType event_type() const;
  // A copy of the snapshot.
  Resource get_resource() const;
  // The snapshot itself.
  const Resource& resource() const;
  // The handler environment; empty for ResourceOnly.
  EnvMap get_env() const;

  friend bool operator==(const PluginUpdate&, const PluginUpdate&) = default;

 private:
  Value value_;
};
void debug_fmt(debug::Writer& w, const PluginUpdate& v);

}  // namespace zundar::velk

// Display forms for fmt: the value names, and "none" or the path.
template <>
struct fmt::formatter<zundar::velk::EventType> : fmt::formatter<std::string_view> {
  auto format(zundar::velk::EventType v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.name(), ctx);
  }
};
template <>
struct fmt::formatter<zundar::velk::Role> : fmt::formatter<std::string_view> {
  auto format(zundar::velk::Role v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.name(), ctx);
  }
};
template <>
struct fmt::formatter<zundar::velk::DiskState> : fmt::formatter<std::string_view> {
  auto format(zundar::velk::DiskState v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.name(), ctx);
  }
};
template <>
struct fmt::formatter<zundar::velk::ConnectionState> : fmt::formatter<std::string_view> {
  auto format(zundar::velk::ConnectionState v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.name(), ctx);
  }
};
template <>
struct fmt::formatter<zundar::velk::ReplicationState> : fmt::formatter<std::string_view> {
  auto format(zundar::velk::ReplicationState v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.name(), ctx);
  }
};
template <>
struct fmt::formatter<zundar::velk::BackingDevice> : fmt::formatter<std::string_view> {
  auto format(const zundar::velk::BackingDevice& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.display(), ctx);
  }
};

// Each enumeration hashes as its numeric code taken as a signed machine word.
#define ZUNDAR_VELK_ENUM_HASH(T)                                                 \
  template <>                                                                    \
  struct std::hash<zundar::velk::T> {                                            \
    size_t operator()(zundar::velk::T v) const noexcept {                        \
      return std::hash<std::ptrdiff_t>{}(static_cast<std::ptrdiff_t>(v.code())); \
    }                                                                            \
  };
ZUNDAR_VELK_ENUM_HASH(EventType)
ZUNDAR_VELK_ENUM_HASH(Role)
ZUNDAR_VELK_ENUM_HASH(DiskState)
ZUNDAR_VELK_ENUM_HASH(ConnectionState)
ZUNDAR_VELK_ENUM_HASH(ReplicationState)
#undef ZUNDAR_VELK_ENUM_HASH
