#include "plugin/plugin.hpp"

#include <fmt/format.h>

#include <typeinfo>

#include "util/log.hpp"

namespace zundar::plugin {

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
  t.thread =
      std::thread([plugin = std::move(plugin), rx = std::move(rx), outcome = t.outcome]() mutable {
        // A plugin that ends with an error stops serving at once, while the
        // daemon only notices at its next send or stop: say why now.
        try {
          plugin->run(std::move(rx));
        } catch (const Error& e) {
          *outcome = e;
        } catch (...) {
          *outcome = thread_panic_error(std::current_exception());
        }
        if (*outcome) {
          log::error(kPluginTarget, "{} plugin ended with error: {}",
                     plugin->get_config().variant_name(), (*outcome)->joined());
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
