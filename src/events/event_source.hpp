// The event reader: keeps `velksetup events2 --full --poll` running for the
// life of the daemon and feeds its lines, parsed, into the core's channel.
#pragma once

#include <chrono>

#include "base/error.hpp"
#include "events/events.hpp"
#include "platform/process.hpp"
#include "util/channel.hpp"

namespace zundar::events {

inline constexpr const char* kEventsTarget = "zundar::events";

// A send on the core's channel failed: the core is gone.
class SendError : public Error {
 public:
  explicit SendError(const Error& e) : Error(e) {}
};

// Owns the child of one run: kills it and waits for it when released.
class KillOnDrop {
 public:
  explicit KillOnDrop(platform::Child& child) : child_(child) {}
  KillOnDrop(const KillOnDrop&) = delete;
  KillOnDrop& operator=(const KillOnDrop&) = delete;
  ~KillOnDrop();

 private:
  platform::Child& child_;
};

// The whole body of the event-reader thread: runs the tool again 2 seconds
// after each failed run, sending Flush before every later child's first
// line. Returns only by throwing: a SendError once the core's channel is
// gone, or the error of a run that failed after the abort.
[[noreturn]] void events2(Sender<EventUpdate> tx, std::chrono::seconds statistics_poll);

// One run of the tool; ends only by throwing.
[[noreturn]] void process_events2(const Sender<EventUpdate>& tx,
                                  std::chrono::seconds statistics_poll, bool send_flush);

}  // namespace zundar::events
