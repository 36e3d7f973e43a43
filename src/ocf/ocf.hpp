// The agent runner: one OCF action of one resource agent, run as the child
// process "ocf/<vendor>/<agent>" with the entry's words as OCF_RESKEY_
// variables.
//
// A status run (every action but "meta-data" and "describe") captures and
// logs the head of the agent's output, is killed with everything it started
// at its time limit or by the daemon's abort, and yields the lowest 8 bits
// of the exit code. An output run ("meta-data", "describe") yields the
// standard output only (up to kOutputRunLimit), under a limit of its own and
// the same abort. Whatever an agent leaves running in its group ends with
// its run; output that a process outside the group still writes after the
// agent has ended is not waited for. Once the abort is set no run starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ocf/ocf_meta_data.hpp"
#include "platform/process.hpp"

namespace zundar::ocf {

inline constexpr const char* kTarget = "zundar::ocf_windows";

// How much of an output run's standard output is kept.
inline constexpr size_t kOutputRunLimit = 1024 * 1024;

// Exit statuses of the agent program. The runner gives meaning to 0, 7, 8
// and to its own 69.
struct OcfStatus {
  static constexpr uint8_t Success = 0;
  static constexpr uint8_t ErrGeneric = 1;
  static constexpr uint8_t ErrArgs = 2;
  static constexpr uint8_t ErrUnimplemented = 3;
  static constexpr uint8_t ErrPerm = 4;
  static constexpr uint8_t ErrInstalled = 5;
  static constexpr uint8_t ErrConfigured = 6;
  static constexpr uint8_t NotRunning = 7;
  static constexpr uint8_t RunningMaster = 8;
  static constexpr uint8_t FailedMaster = 9;
  // A child that ended without an exit status (killed by a signal).
  static constexpr uint8_t NoExitStatus = 69;
};

// "OcfSuccess", "OcfErrGeneric", ... "OcfFailedMaster"; "" for other numbers.
std::string_view status_name(uint8_t status);

// The status record of one agent, as the status report shows it.
struct OcfState {
  uint8_t ocf_state = 0;
  std::string description_text;
  std::string status_dot;
  bool operator==(const OcfState&) const = default;
};

// The status symbols.
inline constexpr std::string_view kBullet = "\u2022";          // running
inline constexpr std::string_view kOrdinal = "\u00ba";         // idle
inline constexpr std::string_view kMultiplication = "\u00d7";  // failed

// The symbol for `status` of an agent with these flags; bold colours only
// when `colored` (the process's terminal colouring, term::colors_on()).
std::string status_dot(uint8_t status, bool is_master_slave, bool dummy_monitor, bool colored);

// A run not made, or cut short, because the daemon is stopping: it says
// nothing about the agent, so callers neither count it as the agent's
// failure nor act on it.
class RunAborted : public Error {
 public:
  RunAborted() : Error("Command aborted (shutting down)") {}
};

// The process-wide flag that lets agents colour their output (on at start).
// Once cleared no run gets CLICOLOR_FORCE; nothing sets it again.
void disable_colors();
bool colors_enabled();

// How runs are made. The defaults are the daemon's; tests hand in short
// limits and their own abort so the process-wide abort stays unset.
struct OcfRunOptions {
  // The directory "ocf/<vendor>/<agent>" resolves against; empty means the
  // working directory (the installation directory).
  std::string base_dir;
  // Limit of one status run.
  std::chrono::milliseconds status_limit = std::chrono::seconds(600);
  // Limit of one output run (meta-data, describe): far more than any agent
  // needs to print a document, and what a hanging one costs.
  std::chrono::milliseconds output_limit = std::chrono::seconds(60);
  // Asked while a status run waits; true aborts the run. Empty: the
  // process-wide abort event.
  std::function<bool()> abort_probe;
  // Whether standard output is a terminal (decides CLICOLOR_FORCE). Empty:
  // asks the system.
  std::function<bool()> stdout_is_terminal;
  // Where print_status writes; null: standard output.
  std::FILE* status_out = nullptr;
};

// The interface through which the promoter and the control program drive a
// service: one agent (OcfAction) or a resource's list (OcfLinearResources).
// Every failure is thrown as zundar::Error.
class OcfResources {
 public:
  virtual ~OcfResources() = default;
  virtual void prepare() = 0;
  virtual void shutdown() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void monitor() = 0;
  virtual void mask() = 0;
  virtual void unmask() = 0;
  virtual bool is_masked() = 0;
  virtual std::string describe() = 0;
  virtual void print_status() = 0;
  virtual std::vector<OcfState> ocf_state() = 0;
  virtual void migrate_to(const std::string& dst_node_name) = 0;
  virtual void node_lost(const std::string& lost_node_name) = 0;
};

// One agent entry: "ocf:<vendor>:<agent>", white space, key=value words.
class OcfAction final : public OcfResources {
 public:
  // Parses the entry and runs the agent's "meta-data" once. Fails only with
  // "Malformed OCF string: {}"; an agent whose meta-data cannot be had is
  // built without it (and a document that does not read is logged).
  explicit OcfAction(std::string_view entry, OcfRunOptions options = {});
  // The entry without running anything: no meta-data.
  static OcfAction parse_ocf(std::string_view entry, OcfRunOptions options = {});
  // Refuses (throws) an entry that no run of it could start: one parse_ocf
  // refuses, or whose argument words do not split or hold a NUL, each with
  // "Malformed OCF string: {}" naming the entry (and the reason in brackets).
  static void check_entry(std::string_view entry);
  // The argument words of the entry, as the agent gets them, whose text lost
  // a backslash to the splitting (D:\SQLData\web unquoted arrives as
  // D:SQLDataweb). None for an entry that check_entry refuses.
  static std::vector<std::string> words_losing_backslash(std::string_view entry);

  OcfAction(OcfAction&&) = default;
  OcfAction& operator=(OcfAction&&) = default;
  OcfAction(const OcfAction&) = delete;
  OcfAction& operator=(const OcfAction&) = delete;

  void prepare() override;
  void shutdown() override;
  void start() override;
  void stop() override;
  void monitor() override;
  void mask() override;
  void unmask() override;
  bool is_masked() override;
  // The status symbol, a blank and the agent's "describe" output.
  std::string describe() override;
  void print_status() override;
  std::vector<OcfState> ocf_state() override;
  void migrate_to(const std::string& dst_node_name) override;
  void node_lost(const std::string& lost_node_name) override;

  bool is_master_slave() const { return is_master_slave_; }
  bool supports_mask() const { return supports_mask_; }
  bool supports_migrate_to() const { return supports_migrate_to_; }
  bool supports_node_lost() const { return supports_node_lost_; }
  bool dummy_monitor() const { return dummy_monitor_; }
  // "ocf/<vendor>/<agent>", relative, without extension.
  const std::string& prog() const { return prog_; }
  // Everything after the first word and the white space that follows it.
  const std::string& args() const { return args_; }
  const std::optional<ResourceAgent>& resource_agent() const { return resource_agent_; }

  // The steps the operations are made of.
  platform::Command build_command(std::string_view action) const;
  uint8_t run_return_ocf_status(std::string_view action);
  // A status run that must give 0 or 8.
  void run(std::string_view action);
  std::string run_and_return_stdout(std::string_view action);
  bool supports_action(std::string_view name) const;
  uint32_t monitor_interval() const;
  std::string status_dot(uint8_t status) const;

 private:
  OcfAction() = default;
  void read_meta_data();
  // Whether the daemon is stopping (the options' probe, else the abort event).
  bool aborted() const;
  // Waits for a started agent within `limit`; a failed wait has killed and
  // reaped it, and throws RunAborted when the stop cut it short.
  std::optional<platform::ExitStatus> wait_for(platform::Child& child,
                                               std::chrono::milliseconds limit);

  bool is_master_slave_ = false;
  bool supports_mask_ = false;
  bool supports_migrate_to_ = false;
  std::optional<std::string> migrate_to_node_name_;
  bool supports_node_lost_ = false;
  std::optional<std::string> node_lost_node_name_;
  bool dummy_monitor_ = true;
  std::string prog_;
  std::string args_;
  std::optional<ResourceAgent> resource_agent_;
  OcfRunOptions options_;
};

}  // namespace zundar::ocf
