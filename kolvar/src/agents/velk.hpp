// The velk agent: one replicated resource through velkadm and velksetup.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "../env_config.hpp"
#include "../resource_agent.hpp"
#include "../tool.hpp"

namespace kolvar {

struct VelkConfig {
  std::string velk_resource;
  template <class F>
  void fields(F& f) {
    f.required("velk_resource", velk_resource);
  }
};

// The exit-code table of the administration tools; only the lowest eight
// bits of the code count.
OcfStatus velkadm_retval_to_ocf_status(int code, bool must_exist);

// The answer for a finished tool run: success, not running, running master
// and failed master are answers; every other status is thrown as OcfError
// with the tool's command line, exit status and output.
OcfStatus ocf_status_from_output(const ToolOutput& output, std::string_view prog,
                                 std::string_view cmd, std::string_view name, bool must_exist);

class Velk : public ResourceAgent {
 public:
  static Velk make(VelkConfig config) { return Velk(std::move(config)); }

  OcfStatus start() const override;
  OcfStatus stop() const override;
  OcfStatus promote() const override;
  OcfStatus demote() const override;
  OcfStatus monitor() const override;
  OcfStatus meta_data() const override;
  OcfStatus describe() const override;

  static const std::string_view kMetaData;

 private:
  explicit Velk(VelkConfig config) : config_(std::move(config)) {}
  // `prog` with `cmd`, the resource name, then `ops`.
  ToolOutput command_output(std::string_view prog, std::string_view cmd,
                            const std::vector<std::string>& ops) const;
  OcfStatus velkadm_expect_ok(std::string_view cmd) const;

  VelkConfig config_;
};

}  // namespace kolvar
