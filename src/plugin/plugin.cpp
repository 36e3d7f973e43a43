#include "plugin/plugin.hpp"

#include <fmt/format.h>

#include <typeinfo>

namespace zundar::plugin {

void debug_fmt(debug::Writer& w, PluginType t) {
  w.raw(t == PluginType::Change ? "Change" : "Event");
}

std::string_view PluginCfg::variant_name() const noexcept {
  static constexpr std::string_view names[] = {"Promoter", "Debugger", "UMH", "Prometheus",
                                               "AgentX"};
  return names[value_.index()];
}

PluginType PluginCfg::plugin_type() const noexcept {
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, prometheus::PrometheusConfig> ||
                      std::is_same_v<T, agentx::AgentXConfig>) {
          return PluginType::Event;
        } else {
          return PluginType::Change;
        }
      },
      value_);
}

void debug_fmt(debug::Writer& w, const PluginCfg& c) {
  std::visit([&](const auto& v) { w.tuple(c.variant_name()).element(v).finish(); }, c.value());
}

void hash_append(Hasher& h, const PluginCfg& c) {
  h.u64(c.value().index());
  std::visit([&](const auto& v) { hash_append(h, v); }, c.value());
}

Error thread_panic_error(std::exception_ptr payload) {
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return Error(fmt::format("plugin panicked: {}", e.what()));
  } catch (const char* text) {
    return Error(fmt::format("plugin panicked: {}", text));
  } catch (const std::string& text) {
    return Error(fmt::format("plugin panicked: {}", text));
  } catch (...) {
    return Error("plugin panicked with unrecoverable error message");
  }
}

PluginThread spawn_plugin(std::unique_ptr<Plugin> plugin, Receiver<SharedUpdate> rx) {
  PluginThread t;
  t.thread = std::thread([plugin = std::move(plugin), rx = std::move(rx),
                          outcome = t.outcome]() mutable {
    try {
      plugin->run(std::move(rx));
    } catch (const Error& e) {
      *outcome = e;
    } catch (...) {
      *outcome = thread_panic_error(std::current_exception());
    }
    // The object goes on this thread, also when `run` failed: its own
    // worker threads end with it.
    plugin.reset();
  });
  return t;
}

PluginStarted::~PluginStarted() {
  tx.reset();
  if (handle.thread.joinable()) handle.thread.detach();
}

void PluginStarted::stop() && {
  tx.reset();
  if (handle.thread.joinable()) handle.thread.join();
  if (*handle.outcome) throw **handle.outcome;
}

UpdateFilter namefilter(const std::vector<std::string>& names) {
  return [&names](const SharedUpdate& u) {
    for (const auto& n : names) {
      if (u->has_name(n)) return true;
    }
    return false;
  };
}

UpdateFilter typefilter(velk::EventType ftype) {
  return [ftype](const SharedUpdate& u) { return u->has_type(ftype); };
}

}  // namespace zundar::plugin
