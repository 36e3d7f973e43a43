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

#include "channel.hpp"
#include "debug_fmt.hpp"
#include "error.hpp"
#include "hash.hpp"
#include "plugin/agentx_config.hpp"
#include "plugin/debugger_config.hpp"
#include "plugin/prometheus_config.hpp"
#include "plugin/promoter_config.hpp"
#include "plugin/umh_config.hpp"
#include "velk.hpp"

namespace zundar::plugin {

inline constexpr const char* kPluginTarget = "zundar::plugin";

using SharedUpdate = std::shared_ptr<const velk::PluginUpdate>;

// Change plugins receive the per-object updates; Event plugins a copy of the
// whole resource after every event.
enum class PluginType { Change = 0, Event = 1 };
void debug_fmt(debug::Writer& w, PluginType t);

// One plugin's configuration; the key of the running-plugin map.
class PluginCfg {
 public:
  // Alternatives in the order Promoter, Debugger, UMH, Prometheus, AgentX.
  using Value = std::variant<promoter::PromoterConfig, debugger::DebuggerConfig, umh::UMHConfig,
                             prometheus::PrometheusConfig, agentx::AgentXConfig>;

  PluginCfg(promoter::PromoterConfig c) : value_(std::move(c)) {}
  PluginCfg(debugger::DebuggerConfig c) : value_(std::move(c)) {}
  PluginCfg(umh::UMHConfig c) : value_(std::move(c)) {}
  PluginCfg(prometheus::PrometheusConfig c) : value_(std::move(c)) {}
  PluginCfg(agentx::AgentXConfig c) : value_(std::move(c)) {}

  const Value& value() const noexcept { return value_; }
  std::string_view variant_name() const noexcept;
  PluginType plugin_type() const noexcept;

  friend bool operator==(const PluginCfg&, const PluginCfg&) = default;

 private:
  Value value_;
};
void debug_fmt(debug::Writer& w, const PluginCfg& c);
void hash_append(Hasher& h, const PluginCfg& c);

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

struct PluginCfgHash {
  size_t operator()(const PluginCfg& c) const { return hash_of(c); }
};
using PluginMap = std::unordered_map<PluginCfg, PluginStarted, PluginCfgHash>;

using UpdateFilter = std::function<bool(const SharedUpdate&)>;
// True for updates of one of the resources `names` (which must outlive the
// filter); never true for an empty list.
UpdateFilter namefilter(const std::vector<std::string>& names);
UpdateFilter typefilter(velk::EventType ftype);

}  // namespace zundar::plugin
