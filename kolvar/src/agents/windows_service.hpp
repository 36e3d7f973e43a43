// The Windows service agent: starts and stops one service with "net" and
// reads its state from "sc query".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "../env_config.hpp"
#include "../resource_agent.hpp"
#include "../tool.hpp"

namespace kolvar {

struct WindowsServiceConfig {
  std::string service_name;
  template <class F>
  void fields(F& f) {
    f.required("service_name", service_name);
  }
};

// Whether "sc query" output reports the running state: a line whose first
// word is "STATE" and whose character right after the first ": " is "4".
bool sc_query_says_running(std::string_view output);
// The state line of "sc query" output: the first line whose first word is
// "STATE" and that goes on after its first ": ", or a later such line that
// says running (so stop and monitor agree).
struct ScState {
  char code;         // the character right after ": ", "1" for stopped
  std::string text;  // what follows ": ", runs of blanks made one ("7 PAUSED")
};
// None without such a line (no such service).
std::optional<ScState> sc_query_state(std::string_view output);

class WindowsService : public ResourceAgent {
 public:
  static WindowsService make(WindowsServiceConfig config) {
    return WindowsService(std::move(config));
  }

  OcfStatus start() const override;
  OcfStatus stop() const override;
  OcfStatus monitor() const override;
  OcfStatus meta_data() const override;
  OcfStatus describe() const override;

  static const std::string_view kMetaData;

 private:
  explicit WindowsService(WindowsServiceConfig config) : config_(std::move(config)) {}
  // "sc query" with the service's name.
  ToolOutput sc_query() const;
  bool check_if_running() const;
  ToolOutput run_net(std::string_view op) const;
  OcfStatus run_net_and_check_status(std::string_view op) const;

  WindowsServiceConfig config_;
};

}  // namespace kolvar
