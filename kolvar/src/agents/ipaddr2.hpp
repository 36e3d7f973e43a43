// The cluster IP agent: one IPv4 address on one Ethernet adapter, added and
// removed with netsh and looked for in ipconfig's listing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../env_config.hpp"
#include "../resource_agent.hpp"
#include "../tool.hpp"

namespace kolvar {

struct IPAddr2Config {
  std::string ip;
  std::string nic;
  std::optional<std::string> cidr_netmask;
  template <class F>
  void fields(F& f) {
    f.required("ip", ip);
    f.required("nic", nic);
    f.optional("cidr_netmask", cidr_netmask);
  }
};

// The dotted-decimal mask for a prefix length from 0 to 32; nothing (and a
// debug record saying why) for anything else or an absent value.
std::optional<std::string> netmask_for(const std::optional<std::string>& cidr);

// Whether ipconfig's listing shows `ip` on the Ethernet adapter named `nic`.
// An adapter's lines run from its header (an unindented line) to the next
// header; only an Ethernet adapter's header names one, so an address under
// any other adapter never counts for `nic`.
bool ipconfig_shows(std::string_view listing, std::string_view nic, std::string_view ip);

class IPAddr2 : public ResourceAgent {
 public:
  static IPAddr2 make(IPAddr2Config config) { return IPAddr2(std::move(config)); }

  OcfStatus start() const override;
  OcfStatus stop() const override;
  OcfStatus monitor() const override;
  OcfStatus meta_data() const override;
  OcfStatus describe() const override;

  bool check_if_configured() const;
  std::optional<std::string> netmask() const { return netmask_for(config_.cidr_netmask); }
  // netsh's arguments for "add" (with the mask when there is one) or "del".
  std::vector<std::string> netsh_args(std::string_view op,
                                      const std::optional<std::string>& mask) const;

  // What start does between two looks for the added address; a second's
  // sleep unless replaced.
  void set_poll_pause(std::function<void()> pause) { pause_ = std::move(pause); }

  static const std::string_view kMetaData;

 private:
  explicit IPAddr2(IPAddr2Config config) : config_(std::move(config)) {}
  // Refuses (OcfErrArgs) an address or adapter name that ipconfig can never
  // show, before start runs any tool: start would otherwise add it and then
  // wait for it without end. Stop and monitor take the values as they are:
  // an address that cannot be shown is simply not there.
  void check_values() const;
  ToolOutput run_netsh(std::string_view op, const std::optional<std::string>& mask) const;
  OcfStatus run_netsh_and_check_status(std::string_view op,
                                       const std::optional<std::string>& mask) const;

  IPAddr2Config config_;
  std::function<void()> pause_;
};

}  // namespace kolvar
