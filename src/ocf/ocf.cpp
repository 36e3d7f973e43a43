#include "ocf/ocf.hpp"

#include <algorithm>
#include <atomic>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "platform/abort.hpp"
#include "platform/system.hpp"
#include "util/child_output.hpp"
#include "util/log.hpp"
#include "util/shell_words.hpp"
#include "util/term_colors.hpp"
#include "util/wait_timeout_interruptible.hpp"

namespace zundar::ocf {

namespace {

std::atomic<bool> g_colors_enabled{true};

// A limit the wait can take without overflow: anything from 2^32 - 1
// milliseconds up means no limit at all.
std::chrono::milliseconds wait_limit(std::chrono::milliseconds limit) {
  return std::min(limit, std::chrono::milliseconds(platform::kWaitForever));
}

// The length of the code point at `s[i]` and whether it is white space; an
// invalid byte counts as one character that is not.
size_t char_at(std::string_view s, size_t i, bool& space) {
  char32_t cp = 0;
  size_t len = utf8::decode(s, i, cp);
  if (len == 0) {
    space = false;
    return 1;
  }
  space = utf8::is_space(cp);
  return len;
}

// Waits for a status run's child with the entry's own limit and abort probe.
std::optional<platform::ExitStatus> wait_with_probe(platform::Child& child,
                                                    std::chrono::milliseconds limit,
                                                    const std::function<bool()>& probe) {
  namespace wti = wait_timeout_interruptible;
  const uint32_t ms = wti::limit_millis(wait_limit(limit));
  const bool forever = ms == platform::kWaitForever;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(ms);
  // Kills the child and gives the error to throw.
  auto kill_and_fail = [&](std::string message) {
    try {
      child.kill();
    } catch (const Error&) {
    }
    return Error(std::move(message));
  };
  // The first look does not wait, so a child that has already ended wins
  // over an abort that is already set.
  uint32_t slice = 0;
  for (;;) {
    switch (platform::wait_child_or_abort(child, slice)) {
      case platform::WaitOutcome::ChildExited:
        return child.try_wait();
      case platform::WaitOutcome::Aborted:
        throw kill_and_fail("Command aborted (shutting down)");
      case platform::WaitOutcome::Failed:
        throw kill_and_fail("WaitForMultipleObjects returned error");
      case platform::WaitOutcome::TimedOut:
        break;
    }
    if (probe()) throw kill_and_fail("Command aborted (shutting down)");
    const auto now = clock::now();
    if (!forever && now >= deadline) {
      throw kill_and_fail(fmt::format("Command timed out after {} milliseconds", ms));
    }
    auto left = forever ? std::chrono::milliseconds(10)
                        : std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    slice = static_cast<uint32_t>(std::min<long long>(left.count(), 10));
  }
}

}  // namespace

std::string_view status_name(uint8_t status) {
  static constexpr std::string_view names[] = {
      "OcfSuccess",       "OcfErrGeneric",   "OcfErrArgs",       "OcfErrUnimplemented",
      "OcfErrPerm",       "OcfErrInstalled", "OcfErrConfigured", "OcfNotRunning",
      "OcfRunningMaster", "OcfFailedMaster"};
  return status < std::size(names) ? names[status] : std::string_view();
}

std::string status_dot(uint8_t status, bool is_master_slave, bool dummy_monitor, bool colored) {
  const auto green = [&](std::string_view s) { return term::paint(term::kBoldGreen, s, colored); };
  const auto red = [&](std::string_view s) { return term::paint(term::kBoldRed, s, colored); };
  switch (status) {
    case OcfStatus::Success:
      if (is_master_slave) return std::string(kOrdinal);
      if (dummy_monitor) return " ";
      return green(kBullet);
    case OcfStatus::NotRunning:
      if (is_master_slave) return red(kMultiplication);
      return std::string(kOrdinal);
    case OcfStatus::RunningMaster:
      return green(kBullet);
    default:
      return red(kMultiplication);
  }
}

void disable_colors() { g_colors_enabled.store(false, std::memory_order_relaxed); }
bool colors_enabled() { return g_colors_enabled.load(std::memory_order_relaxed); }

OcfAction OcfAction::parse_ocf(std::string_view entry, OcfRunOptions options) {
  auto malformed = [&] { return Error(fmt::format("Malformed OCF string: {}", entry)); };
  constexpr std::string_view prefix = "ocf:";
  if (!entry.starts_with(prefix)) throw malformed();
  // The first word runs to the first white space, which must be there.
  size_t i = prefix.size();
  size_t word_end = std::string_view::npos;
  while (i < entry.size()) {
    bool space = false;
    size_t len = char_at(entry, i, space);
    if (space) {
      word_end = i;
      break;
    }
    i += len;
  }
  if (word_end == std::string_view::npos) throw malformed();
  const std::string_view word = entry.substr(prefix.size(), word_end - prefix.size());
  // The vendor takes the longest run that leaves a colon and a non-empty
  // agent after it: "a:b:c" is vendor "a:b", agent "c"; "a:b:" is vendor
  // "a", agent "b:".
  size_t colon = std::string_view::npos;
  for (size_t k = word.size(); k-- > 0;) {
    if (word[k] == ':' && k + 1 < word.size() && k > 0) {
      colon = k;
      break;
    }
  }
  if (colon == std::string_view::npos) throw malformed();
  const std::string_view vendor = word.substr(0, colon);
  const std::string_view agent = word.substr(colon + 1);
  // The argument text begins after all the white space.
  i = word_end;
  while (i < entry.size()) {
    bool space = false;
    size_t len = char_at(entry, i, space);
    if (!space) break;
    i += len;
  }
  OcfAction a;
  a.prog_ = fmt::format("ocf/{}/{}", vendor, agent);
  a.args_ = std::string(entry.substr(i));
  a.options_ = std::move(options);
  return a;
}

void OcfAction::check_entry(std::string_view entry) {
  const OcfAction a = parse_ocf(entry);
  // The command of a run, as every action builds it: words that do not
  // split, or a NUL the system would refuse, fail each run alike.
  try {
    const platform::Command cmd = a.build_command("monitor");
    auto check = [](std::string_view s) {
      if (s.find('\0') != std::string_view::npos) {
        throw Error("nul byte found in provided data", ErrorKind::InvalidData);
      }
    };
    check(cmd.program);
    for (const auto& arg : cmd.args) check(arg);
    for (const auto& [name, value] : cmd.env) {
      check(name);
      check(value);
    }
  } catch (const Error& e) {
    throw Error(fmt::format("Malformed OCF string: {} ({})", entry, e.message()), e.kind());
  }
}

std::vector<std::string> OcfAction::words_losing_backslash(std::string_view entry) {
  std::vector<std::string> words;
  std::vector<size_t> lost;
  try {
    words = shell_words::split(parse_ocf(entry).args_, &lost);
  } catch (const Error&) {
    return {};
  }
  std::vector<std::string> out;
  for (const size_t i : lost) out.push_back(std::move(words[i]));
  return out;
}

OcfAction::OcfAction(std::string_view entry, OcfRunOptions options)
    : OcfAction(parse_ocf(entry, std::move(options))) {
  read_meta_data();
  is_master_slave_ = supports_action("promote") && supports_action("demote");
  supports_mask_ = supports_action("mask") && supports_action("unmask");
  supports_migrate_to_ = supports_action("migrate_to");
  supports_node_lost_ = supports_action("node-lost");
  dummy_monitor_ = monitor_interval() == 0;
}

void OcfAction::read_meta_data() {
  std::string out;
  try {
    out = run_and_return_stdout("meta-data");
  } catch (const std::exception&) {
    // Words that do not split or a program that does not start: the entry
    // simply has no meta-data.
    return;
  }
  try {
    resource_agent_ = read_resource_agent(out);
  } catch (const std::exception& e) {
    log::warn(kTarget, "Couldn't parse XML output {} error is {}", out, e.what());
  }
}

bool OcfAction::supports_action(std::string_view name) const {
  return resource_agent_ && resource_agent_->supports_action(name);
}

uint32_t OcfAction::monitor_interval() const {
  return resource_agent_ ? resource_agent_->monitor_interval() : 0;
}

std::string OcfAction::status_dot(uint8_t status) const {
  return ocf::status_dot(status, is_master_slave_, dummy_monitor_, term::colors_on());
}

platform::Command OcfAction::build_command(std::string_view action) const {
  platform::Command cmd;
  cmd.program = options_.base_dir.empty() ? prog_ : options_.base_dir + "/" + prog_;
#ifdef _WIN32
  // Always the suffix: an agent named "x.y" must not run as "x.y" itself.
  cmd.program += ".exe";
#endif
  cmd.args = {std::string(action)};
  // Whatever the agent starts is ended with it: at the limit, at the abort
  // and when the run is over. A run leaves nothing of the agent behind; a
  // service that must outlive it has to leave the agent's group itself.
  cmd.own_group = true;
  for (auto& word : shell_words::split(args_)) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    cmd.env.emplace_back("OCF_RESKEY_" + word.substr(0, eq), word.substr(eq + 1));
  }
  if (migrate_to_node_name_) cmd.env.emplace_back("OCF_RESKEY_node", *migrate_to_node_name_);
  if (node_lost_node_name_) cmd.env.emplace_back("OCF_RESKEY_lost_node", *node_lost_node_name_);
  if (colors_enabled()) {
    const bool tty = options_.stdout_is_terminal ? options_.stdout_is_terminal()
                                                 : platform::is_terminal(platform::StdStream::Out);
    // Colour exactly when this process colours its own output, so that a
    // report is never half coloured (NO_COLOR on a terminal, say).
    if (term::colors_rule(platform::get_env("CLICOLOR_FORCE"), platform::get_env("NO_COLOR"),
                          platform::get_env("CLICOLOR"), tty)) {
      cmd.env.emplace_back("CLICOLOR_FORCE", "1");
    }
  }
  return cmd;
}

bool OcfAction::aborted() const {
  return options_.abort_probe ? options_.abort_probe() : wait_timeout_interruptible::is_aborted();
}

std::optional<platform::ExitStatus> OcfAction::wait_for(platform::Child& child,
                                                        std::chrono::milliseconds limit) {
  // A failed wait has killed the child (and its group); it is reaped here
  // so no ended process is left behind.
  try {
    return options_.abort_probe
               ? wait_with_probe(child, limit, options_.abort_probe)
               : wait_timeout_interruptible::wait_timeout_interruptible(child, wait_limit(limit));
  } catch (const Error&) {
    try {
      child.wait();
    } catch (const Error&) {
    }
    // Cut short by the stop: nothing to say about the agent.
    if (aborted()) throw RunAborted();
    throw;
  }
}

uint8_t OcfAction::run_return_ocf_status(std::string_view action) {
  // Once the daemon stops no agent is started: the line below says that a
  // process starts.
  if (aborted()) throw RunAborted();
  log::trace(kTarget, "About to run {} {} ...", prog_, action);
  platform::Command cmd = build_command(action);
  cmd.std_in = platform::Stdio::Inherit;
  cmd.std_out = platform::Stdio::Pipe;
  cmd.std_err = platform::Stdio::Pipe;
  platform::Child child = platform::Child::spawn(cmd);
  // The output is only logged: its head is plenty.
  child_output::ChildOutput output(child, platform::kLoggedOutputHead, platform::kLoggedOutputHead);

  // What the drains collected of a failed run is dropped.
  const std::optional<platform::ExitStatus> status = wait_for(child, options_.status_limit);
  // The agent's output is what it wrote until it ended (with it its group):
  // a process that left the group may hold the pipes on and write to them.
  const child_output::Output got = output.after_exit();
  int code = OcfStatus::NoExitStatus;
  if (status && status->code) {
    code = *status->code;
  } else {
    child.kill();  // never signals a child that has been reaped
  }
  child.wait();
  const platform::StreamHead& out_head = got.out;
  const platform::StreamHead& err_head = got.err;
  if (!out_head.text.empty() || !err_head.text.empty() || out_head.dropped || err_head.dropped) {
    log::warn(kTarget, "command {} {} stdout is {}{} stderr is {}{} exit code is {}", prog_, action,
              utf8::lossy(out_head.text), platform::dropped_note(out_head.dropped),
              utf8::lossy(err_head.text), platform::dropped_note(err_head.dropped), code);
  }
  log::trace(kTarget, "Running {} {} finished", prog_, action);
  return static_cast<uint8_t>(static_cast<unsigned>(code) & 0xFFu);
}

void OcfAction::run(std::string_view action) {
  const uint8_t status = run_return_ocf_status(action);
  if (status != OcfStatus::Success && status != OcfStatus::RunningMaster) {
    throw Error(fmt::format("OCF resource program {}  action {} returned status {}", prog_, action,
                            status));
  }
}

std::string OcfAction::run_and_return_stdout(std::string_view action) {
  if (aborted()) throw RunAborted();
  platform::Command cmd = build_command(action);
  cmd.std_in = platform::Stdio::Null;
  cmd.std_out = platform::Stdio::Pipe;
  cmd.std_err = platform::Stdio::Pipe;
  platform::Child child = platform::Child::spawn(cmd);
  // Read to the end, but an agent that writes without end must not grow
  // this process: what lies past the bound (far above any meta-data
  // document or status text) is dropped.
  // The error stream is ignored, read only to its end.
  child_output::ChildOutput output(child, kOutputRunLimit, 0);
  // An agent that never answers would hold whoever waits for it (the
  // promoter's set-up, and with it the daemon's stop): its run has a limit
  // too, and the stop ends it. Reaping the agent ends what it left running
  // in its group.
  try {
    wait_for(child, options_.output_limit);
  } catch (const RunAborted&) {
    throw;
  } catch (const Error& e) {
    log::warn(kTarget, "{} {}: {}", prog_, action, e.message());
    throw;
  }
  std::string out = utf8::lossy(output.after_exit().out.text);
  child.wait();
  return out;
}

void OcfAction::prepare() {
  if (is_master_slave_) run("start");
}

void OcfAction::shutdown() {
  if (is_master_slave_) run("stop");
}

void OcfAction::start() {
  if (is_master_slave_) {
    prepare();
    run("promote");
  } else {
    run("start");
  }
}

void OcfAction::stop() { run(is_master_slave_ ? "demote" : "stop"); }

void OcfAction::monitor() {
  const uint8_t status = run_return_ocf_status("monitor");
  const bool ok = is_master_slave_
                      ? status == OcfStatus::RunningMaster
                      : status == OcfStatus::Success || status == OcfStatus::RunningMaster;
  if (!ok) {
    throw Error(
        fmt::format("OCF resource program {}  action monitor returned status {}", prog_, status));
  }
}

void OcfAction::mask() {
  if (supports_mask_) run("mask");
}

void OcfAction::unmask() {
  if (supports_mask_) run("unmask");
}

bool OcfAction::is_masked() {
  if (!supports_mask_) return false;
  return run_return_ocf_status("monitor") == OcfStatus::NotRunning;
}

std::string OcfAction::describe() {
  const uint8_t status = run_return_ocf_status("monitor");
  std::string dot = status_dot(status);
  return dot + " " + run_and_return_stdout("describe");
}

void OcfAction::print_status() {
  const std::string text = describe() + "\n";
  std::FILE* out = options_.status_out ? options_.status_out : stdout;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

std::vector<OcfState> OcfAction::ocf_state() {
  OcfState s;
  s.ocf_state = run_return_ocf_status("monitor");
  s.description_text = run_and_return_stdout("describe");
  s.status_dot = status_dot(s.ocf_state);
  return {std::move(s)};
}

namespace {
// Makes the node name absent again however the run ends.
struct ClearOnExit {
  std::optional<std::string>& name;
  ~ClearOnExit() { name.reset(); }
};
}  // namespace

void OcfAction::migrate_to(const std::string& dst_node_name) {
  if (!supports_migrate_to_) return;
  migrate_to_node_name_ = dst_node_name;
  ClearOnExit clear{migrate_to_node_name_};
  run("migrate_to");
}

void OcfAction::node_lost(const std::string& lost_node_name) {
  if (!supports_node_lost_) return;
  node_lost_node_name_ = lost_node_name;
  ClearOnExit clear{node_lost_node_name_};
  run("node-lost");
}

}  // namespace zundar::ocf
