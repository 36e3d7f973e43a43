// What the core, the plugin host and the service main share about plugins:
// the interface, the configuration that identifies one plugin, its type and
// the record of a running plugin.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "config/plugin_cfg.hpp"
#include "model/velk.hpp"
#include "util/channel.hpp"
#include "util/debug_fmt.hpp"

namespace zundar::plugin {

inline constexpr const char* kPluginTarget = "zundar::plugin";

using SharedUpdate = std::shared_ptr<const velk::PluginUpdate>;

// A plugin object. `run` takes updates until its channel is closed and
// drained; it fails by throwing `Error`. Anything else escaping `run` counts
// as the plugin having panicked.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual void run(Receiver<SharedUpdate> rx) = 0;
  virtual PluginCfg get_config() const = 0;
};

// What a plugin thread ended with: nothing (success), the error `run`
// threw, or the error describing a panic.
struct PluginThread {
  std::thread thread;
  std::shared_ptr<std::optional<Error>> outcome = std::make_shared<std::optional<Error>>();
};

// Starts the thread that runs `plugin` and destroys it afterwards, on the
// same thread.
PluginThread spawn_plugin(std::unique_ptr<Plugin> plugin, Receiver<SharedUpdate> rx);

// The record of one running plugin.
struct PluginStarted {
  Sender<SharedUpdate> tx;
  PluginThread handle;
  bool new_ = true;
  PluginType ptype = PluginType::Change;

  PluginStarted(Sender<SharedUpdate> tx, PluginThread handle, bool is_new, PluginType ptype)
      : tx(std::move(tx)), handle(std::move(handle)), new_(is_new), ptype(ptype) {}
  PluginStarted(PluginStarted&&) = default;
  PluginStarted& operator=(PluginStarted&&) = default;
  // A record dropped without stop closes the channel and leaves the thread
  // to end on its own.
  ~PluginStarted();

  // Closes the channel, waits for the thread and fails with what `run`
  // failed with (or the panic's error).
  void stop() &&;
};

// The error of a plugin thread that ended by an escaping failure: "plugin
// panicked: {}" when the failure carries a text, else "plugin panicked with
// unrecoverable error message".
Error thread_panic_error(std::exception_ptr payload);

using PluginMap = std::unordered_map<PluginCfg, PluginStarted, PluginCfgHash>;

using UpdateFilter = std::function<bool(const SharedUpdate&)>;
// True for updates of one of the resources `names` (which must outlive the
// filter); never true for an empty list.
UpdateFilter namefilter(const std::vector<std::string>& names);
UpdateFilter typefilter(velk::EventType ftype);

}  // namespace zundar::plugin
