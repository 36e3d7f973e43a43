// A resource's service list: the guard agent, the Velk agent, then the
// configured entries; started first to last, stopped last to first, and
// monitored as one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ocf/ocf.hpp"

namespace zundar::plugin::promoter {
struct PromoterOptResource;
}

namespace zundar::ocf {

class OcfLinearResources final : public OcfResources {
 public:
  // Builds every entry in order (each runs its agent's "meta-data"); the
  // first malformed entry fails the whole list with its error and the
  // agents after it are not run.
  OcfLinearResources(const std::vector<std::string>& ocf_config, const std::string& name,
                     OcfRunOptions options = {});
  // The same from a promoter resource's `start` setting.
  OcfLinearResources(const plugin::promoter::PromoterOptResource& resource, const std::string& name,
                     OcfRunOptions options = {});

  // The entries of the list of resource `name`: the guard's and the Velk
  // agent's, then `ocf_config`.
  static std::vector<std::string> entries(const std::vector<std::string>& ocf_config,
                                          const std::string& name);
  // Refuses (throws) a list with an entry that no run could start
  // (OcfAction::check_entry), naming the resource. Runs nothing.
  static void check_entries(const std::vector<std::string>& ocf_config, const std::string& name);

  void prepare() override;
  void shutdown() override;
  // At the first failure: warns, stops the whole list, fails with
  // "Failed to start resource".
  void start() override;
  // Never fails: each failure is warned about and passed over.
  void stop() override;
  // Not at all while masked; at the first failing entry: stops the whole
  // list and fails with "Resource failed".
  void monitor() override;
  void mask() override;
  void unmask() override;
  bool is_masked() override;
  std::string describe() override;
  void print_status() override;
  std::vector<OcfState> ocf_state() override;
  void migrate_to(const std::string& dst_node_name) override;
  void node_lost(const std::string& lost_node_name) override;

  // Starts the first `n` entries; failures are warned about and passed over.
  void start_until(size_t n);

  const std::vector<OcfAction>& actions() const { return actions_; }

 private:
  std::vector<OcfAction> actions_;
  OcfRunOptions options_;
};

}  // namespace zundar::ocf
