// gtest printers for the model types: failures show the debug form.
#pragma once

#include <ostream>

#include "model/velk.hpp"

namespace zundar::velk {

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace of the types they print. They are inline because several test sources may include this
// header. The five types from here to ReplicationState print their bare name.
inline void PrintTo(EventType v, std::ostream* os) { *os << v.name(); }
inline void PrintTo(Role v, std::ostream* os) { *os << v.name(); }
inline void PrintTo(DiskState v, std::ostream* os) { *os << v.name(); }
inline void PrintTo(ConnectionState v, std::ostream* os) { *os << v.name(); }
inline void PrintTo(ReplicationState v, std::ostream* os) { *os << v.name(); }
inline void PrintTo(const BackingDevice& v, std::ostream* os) { *os << debug_string(v); }
inline void PrintTo(const Device& v, std::ostream* os) { *os << debug_string(v); }
inline void PrintTo(const PeerDevice& v, std::ostream* os) { *os << debug_string(v); }
inline void PrintTo(const Connection& v, std::ostream* os) { *os << debug_string(v); }
inline void PrintTo(const Path& v, std::ostream* os) { *os << debug_string(v); }
// Resource, like PluginUpdate below, goes through debug_pretty, while the other structures use
// debug_string.
inline void PrintTo(const Resource& v, std::ostream* os) { *os << debug_pretty(v); }
inline void PrintTo(const ResourceUpdateState& v, std::ostream* os) { *os << debug_string(v); }
inline void PrintTo(const DeviceUpdateState& v, std::ostream* os) { *os << debug_string(v); }
inline void PrintTo(const PeerDeviceUpdateState& v, std::ostream* os) { *os << debug_string(v); }
inline void PrintTo(const ConnectionUpdateState& v, std::ostream* os) { *os << debug_string(v); }
// A type without an overload here falls back on GoogleTest's own choice of printing, so a new
// model type needs its line too.
inline void PrintTo(const PluginUpdate& v, std::ostream* os) { *os << debug_pretty(v); }

}  // namespace zundar::velk
