// The Hyper-V agent: keeps one virtual machine, known by its name, running on
// the node where its service list runs. Start waits for the machine to arrive
// by live migration, imports it from the shared metadata directory after a
// failover and resumes or starts it; stop suspends it; migrate_to moves it
// live; node-lost records a lost node, which shortens the next start's wait.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../env_config.hpp"
#include "../resource_agent.hpp"
#include "../tool.hpp"
#include "hyper_v_state.hpp"

namespace kolvar {

struct HyperVConfig {
  std::string name;
  std::string metadata_path;
  std::string vhd_path;
  std::optional<std::string> node;
  std::optional<std::string> lost_node;
  template <class F>
  void fields(F& f) {
    f.required("name", name);
    f.required("metadata_path", metadata_path);
    f.required("vhd_path", vhd_path);
    f.optional("node", node);
    f.optional("lost_node", lost_node);
  }
};

using ChildEnv = std::vector<std::pair<std::string, std::string>>;

// What the agent asks of the system. The agent program uses the real tools
// and real sleeps; tests hand in their own.
struct HyperVHost {
  // powershell.exe with "-command" and the script; `env` added to the
  // child's environment only.
  std::function<ToolOutput(const std::string& script, const ChildEnv& env)> powershell;
  // The "hostname" tool.
  std::function<ToolOutput()> hostname;
  std::function<void(std::chrono::seconds)> pause;

  static HyperVHost system();
};

// The child environment variables through which values that other nodes
// wrote reach the scripts: as data, never as script text.
inline constexpr const char* kRecordedGuidVar = "KOLVAR_RECORDED_GUID";
inline constexpr const char* kImportPathVar = "KOLVAR_IMPORT_PATH";

class HyperV : public ResourceAgent {
 public:
  static HyperV make(HyperVConfig config) {
    return HyperV(std::move(config), HyperVHost::system());
  }
  HyperV(HyperVConfig config, HyperVHost host)
      : config_(std::move(config)), host_(std::move(host)) {}

  OcfStatus start() const override;
  OcfStatus stop() const override;
  OcfStatus monitor() const override;
  OcfStatus meta_data() const override;
  OcfStatus describe() const override;
  OcfStatus migrate_to() const override;
  OcfStatus node_lost() const override;

  // The script's standard output; OcfErrArgs "powershell cmd {} returned
  // status {}, stdout is {} stderr is {}" when it fails.
  std::string do_powershell(const std::string& cmd, const ChildEnv& env = {}) const;
  OcfStatus powershell(const std::string& cmd, const ChildEnv& env = {}) const;
  // The machine's state word, "NotFound" when the query fails; OcfErrArgs
  // "Couldn't query state of VM ({})" when its output holds no state line.
  std::string vm_state() const;
  // The id GUID of the running machine of the configured name.
  std::string guid() const;
  // This node's name as "hostname" prints it, trimmed.
  std::string hostname() const;

  // Records the running machine (GUID, this node, not lost, now).
  void register_vm() const;
  // register_vm for start and monitor, whose result does not depend on it: a
  // failure is logged at warn level with its cause.
  void register_or_warn() const;
  // Marks the configured machine's record lost when its node is `n`
  // (ignoring the case of ASCII letters); anything else changes nothing.
  OcfStatus mark_node_lost(const std::string& n) const;
  // The recorded GUID, checked to be one; OcfErrArgs "VM {} not registered,
  // did it already run somewhere (under the control of zundar)?" without a
  // record.
  std::string read_guid_from_config() const;
  bool read_lost_from_config() const;
  // The recorded lost flag; false on any error.
  bool node_was_lost() const;
  // Removes every stopped copy of the machine other than the recorded one.
  OcfStatus remove_old_vms() const;

  static const std::string_view kMetaData;

 private:
  HyperVConfig config_;
  HyperVHost host_;
};

}  // namespace kolvar
