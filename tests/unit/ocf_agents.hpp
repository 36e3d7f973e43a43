// Fake resource agents for the runner's tests: the fake outside program
// installed as ocf/<vendor>/<agent> in a temporary folder, printing one of
// the meta-data documents of tests/data/ocf-meta-data for "meta-data" and
// answering every other action from its scenario. All agents log to one call
// log, so the order of runs across agents shows.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ocf/ocf.hpp"
#include "test_support.hpp"

namespace zundar::testing {

class FakeAgents {
 public:
  FakeAgents()
      : log_env_("FAKE_LOG_ENV", std::nullopt), clicolor_("CLICOLOR_FORCE", std::nullopt) {}

  // Installs ocf/<vendor>/<agent>. `document` names a file of
  // data/ocf-meta-data without ".xml" ("" prints nothing for "meta-data");
  // `scenario` holds the other sections, such as "[start]\nexit 1\n".
  void add(const std::string& vendor, const std::string& agent, const std::string& document,
           const std::string& scenario = "") const {
    install_fake_agent(base_.path(), vendor, agent);
    std::string text;
    if (!document.empty()) {
      const auto src = std::filesystem::path(exe_dir()) / "ocf-meta-data" / (document + ".xml");
      write_file(fakes_.dir().path() / (document + ".xml"), read_file(src));
      text = "[meta-data]\ncat " + document + ".xml\n";
    }
    fakes_.scenario(agent, text + scenario);
  }
  // Replaces an agent's scenario (its meta-data stays as installed).
  void answer(const std::string& agent, const std::string& document,
              const std::string& scenario) const {
    fakes_.scenario(agent,
                    (document.empty() ? "" : "[meta-data]\ncat " + document + ".xml\n") + scenario);
  }

  // Options for runs against these agents: a short limit and an abort of
  // the test's own.
  ocf::OcfRunOptions options() const {
    ocf::OcfRunOptions o;
    o.base_dir = base_.str();
    o.status_limit = std::chrono::seconds(60);
    o.abort_probe = [flag = aborted_] { return flag->load(); };
    o.stdout_is_terminal = [] { return false; };
    return o;
  }
  void abort() const { aborted_->store(true); }

  // The call log: one line per run, `agent "action"`, with the logged
  // variables below it indented.
  std::vector<std::string> calls() const {
    return std::filesystem::exists(fakes_.dir().path() / "calls.log") ? fakes_.calls()
                                                                      : std::vector<std::string>{};
  }
  // Only the runs, without the indented lines.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    for (auto& l : calls()) {
      if (!l.starts_with("  ")) out.push_back(l);
    }
    return out;
  }
  void clear_calls() const {
    std::error_code ec;
    std::filesystem::remove(fakes_.dir().path() / "calls.log", ec);
  }
  const Fakes& fakes() const { return fakes_; }
  const TempDir& base() const { return base_; }

 private:
  ScopedEnv log_env_;
  ScopedEnv clicolor_;
  Fakes fakes_;
  TempDir base_;
  std::shared_ptr<std::atomic<bool>> aborted_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zundar::testing
