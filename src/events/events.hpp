// The event stream of the replicated-device tool ("events2"), as the daemon
// reads it: one line per event, an event word, an object word and key:value
// tokens. A line becomes one EventUpdate, the message type of the core's
// channel, which also carries the control messages Stop, Reload and Flush.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "model/velk.hpp"

namespace zundar::events {

// One message to the core. A plain value, moved into the channel and never
// copied. The records of the object variants come from one line each: their
// lists are always empty and every field the line does not name keeps its
// default.
class EventUpdate {
 public:
  struct Resource {
    velk::EventType event_type;
    velk::Resource resource;
  };
  struct Device {
    velk::EventType event_type;
    velk::Device device;
  };
  struct PeerDevice {
    velk::EventType event_type;
    velk::PeerDevice peerdevice;
  };
  struct Connection {
    velk::EventType event_type;
    velk::Connection connection;
  };
  struct Path {
    velk::EventType event_type;
    velk::Path path;
  };
  struct Stop {};
  struct Reload {};
  struct Flush {};
  using Value = std::variant<Resource, Device, PeerDevice, Connection, Path, Stop, Reload, Flush>;

  template <class T>
  requires std::is_constructible_v<Value, T&&> EventUpdate(T&& v) : value(std::forward<T>(v)) {}
  EventUpdate(EventUpdate&&) noexcept = default;
  EventUpdate& operator=(EventUpdate&&) noexcept = default;
  EventUpdate(const EventUpdate&) = delete;
  EventUpdate& operator=(const EventUpdate&) = delete;

  Value value;
};

// Parses one event line (without its line end). Always yields one of the
// five object variants; fails with an Error of kind InvalidData:
//   "events: parse_events2_line: unknown events type: {word}"
//   "events: process_events2: unknown keyword '{word}'"  (object word)
//   or the text of the value conversion that failed, e.g.
//   "invalid digit found in string" or "unknown disk state".
// Keys that the object does not define are logged at debug level and
// skipped; words without a colon are dropped.
EventUpdate parse_events2_line(std::string_view line);

// Cuts `item` at its first colon into key and value; none without a colon.
std::optional<std::pair<std::string_view, std::string_view>> parse_kv(std::string_view item);

// False exactly for "no" and "false", true for everything else.
bool str_to_bool(std::string_view s);

}  // namespace zundar::events
