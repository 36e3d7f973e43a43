// The event reader: keeps `velksetup events2 --full --poll` running for the
// life of the daemon and feeds its lines, parsed, into the core's channel.
#pragma once

#include <chrono>
#include <functional>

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

// The tool could not be started: the run never had a child.
class StartError : public Error {
 public:
  explicit StartError(const Error& e) : Error(e) {}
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
// line. Failed starts are logged (StartFailures). Returns only by throwing:
// a SendError once the core's channel is gone, or the error of the latest
// run once the abort is set (also when it comes during the pause, which it
// ends: no run starts after the abort).
[[noreturn]] void events2(Sender<EventUpdate> tx, std::chrono::seconds statistics_poll);

// One run of the tool; ends only by throwing: a StartError when the tool
// cannot be started, "Command aborted (shutting down)" without starting it
// once the abort is set. `started` is called once the child runs.
[[noreturn]] void process_events2(const Sender<EventUpdate>& tx,
                                  std::chrono::seconds statistics_poll, bool send_flush,
                                  const std::function<void()>& started = {});

}  // namespace zundar::events
