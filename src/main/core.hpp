// The core: the model of every resource on the node and the loop that merges
// each event into it and hands the resulting updates to the plugins.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "events/events.hpp"
#include "model/velk.hpp"
#include "plugin/plugin.hpp"
#include "util/channel.hpp"

namespace zundar {

// The stop and reload requests of the control pipe, the service control
// handler and the event reader. They reach the service main as flags as well
// as messages on the core's channel: a stop must be seen within a second
// even when the main thread is in the middle of a reload, and reloads that
// pile up while one runs are done once, so a flood of them can neither
// delay a stop nor grow the queue.
class ControlRequests {
 public:
  // `on_stop` runs once, at the first stop request, before the core is
  // woken: the daemon aborts its agent runs there, so that a main thread
  // that waits for a plugin (a flush or a reload stops plugins, which wait
  // for the agent run in progress) gets to the stop at once.
  explicit ControlRequests(Sender<events::EventUpdate> tx, std::function<void()> on_stop = {})
      : tx_(std::move(tx)), on_stop_(std::move(on_stop)) {}

  // Marks the stop, runs `on_stop` and wakes the core (once; later requests
  // only mark). Fails like a send on the core's channel.
  void request_stop();
  // Marks a reload as wanted and wakes the core, unless a reload is
  // already waiting: that one will read the configuration anew anyway.
  // Fails like a send on the core's channel.
  void request_reload();
  // True once the stop was asked and `on_stop` has run.
  bool stop_requested() const { return stop_.load(); }
  // Takes the waiting reload, if any: a request made after this call leads
  // to another reload.
  bool take_reload() { return reload_.exchange(false); }

 private:
  Sender<events::EventUpdate> tx_;
  std::function<void()> on_stop_;
  std::atomic<bool> stop_taken_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> reload_{false};
};

// What ended one run of the core.
enum class CoreExit { Stop = 0, Reload = 1, Flush = 2 };
void debug_fmt(debug::Writer& w, CoreExit e);

class Core {
 public:
  Core() = default;

  // The stored resource of that name, added with every other field at its
  // default when missing.
  velk::Resource& get_or_create_resource(const std::string& name);

  // Replays the model to the plugins started by the latest configuration
  // pass, then merges and forwards events until a control message arrives
  // or every sender is gone (Stop). Fails with a plugin channel's error.
  // Once `stopping` is true (looked at before each message), the run ends
  // with Stop and drops the message it took; a plugin found gone then
  // (or after the abort) is no failure either.
  CoreExit run(Receiver<events::EventUpdate>& e2rx, const plugin::PluginMap& started,
               const std::function<bool()>& stopping = {});

  std::unordered_map<std::string, velk::Resource> resources;

 private:
  static void send_updates_(std::optional<velk::PluginUpdate> up, const velk::Resource& res,
                            velk::EventType et, const plugin::PluginMap& started, bool only_new);
};

}  // namespace zundar
