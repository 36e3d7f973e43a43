// What the end-to-end tests of the agent program share: the built program
// installed under agent names in <temp>/ocf/ostrel beside the fake tools it
// calls, runs of it as a child process, and an environment free of the
// caller's own settings.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/system.hpp"
#include "test_support.hpp"

namespace zundar::testing {

#ifdef _WIN32
inline constexpr const char* kExe = ".exe";
inline constexpr char kPathSep = ';';
#else
inline constexpr const char* kExe = "";
inline constexpr char kPathSep = ':';
#endif

using Env = std::vector<std::pair<std::string, std::string>>;

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// The error record with its time stamp taken out: "[T ERROR kolvar] ...".
inline std::string without_time(const std::string& err) {
  static const std::regex stamp(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
  return std::regex_replace(err, stamp, "[T ");
}

// A hard link costs nothing; a copy where the file system has none. Windows
// always gets a copy: a file that any process is running, under any of its
// names, cannot be deleted there, so one test's run of the shared program
// would keep another test from removing its temporary folder.
inline void link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifndef _WIN32
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);
  if (!ec) return;
#endif
  std::filesystem::copy_file(from, to);
}

class AgentProgramTest : public ::testing::Test {
 protected:
  // Where a started tool is looked for first: the agents' own folder (the
  // fakes installed there with install_tool) or the test program's, where
  // the build puts the fakes under every tool's name.
  enum class Tools { BesideAgents, BesideTestProgram };

  // `enter_dir`: run in the temporary folder, as the daemon runs its agents
  // relative to its working directory.
  explicit AgentProgramTest(Tools tools, bool enter_dir = false)
      // Before the working directory changes: under Wine a path from the
      // build tree names the drive of the working directory.
      : exe_(std::filesystem::absolute(KOLVAR_EXE)), data_(std::filesystem::absolute(KOLVAR_DATA)) {
    std::filesystem::create_directories(bin_);
    const std::string first = tools == Tools::BesideAgents ? bin_.string() : exe_dir();
    path_.emplace("PATH", first + kPathSep + platform::get_env("PATH").value_or(""));
    if (enter_dir) {
      old_cwd_ = platform::current_dir();
      platform::set_current_dir(dir_.str());
    }
  }
  ~AgentProgramTest() override {
    if (old_cwd_) platform::set_current_dir(*old_cwd_);
  }

  // The agent program under `name` (".exe" added on Windows to a name
  // without an extension), installed on first use.
  std::filesystem::path install_agent(const std::string& name) const {
    const std::string file = name.find('.') == std::string::npos ? name + kExe : name;
    const std::filesystem::path p = bin_ / file;
    if (!std::filesystem::exists(p)) link_or_copy(exe_, p);
    return p;
  }

  // The fake tool under `file` beside the agents, installed on first use.
  void install_tool(const std::string& file) const {
    const std::filesystem::path p = bin_ / file;
    if (!std::filesystem::exists(p)) link_or_copy(Fakes::program_path("fake_tool"), p);
  }

  Result run_command(platform::Command cmd) const {
    cmd.std_in = platform::Stdio::Null;
    auto o = platform::run_output(cmd);
    return Result{o.status.code.value_or(-1), o.out, o.err};
  }

  // The agent program started as `name` with `args`.
  Result run_agent(const std::string& name, std::vector<std::string> args, Env env = {}) const {
    platform::Command cmd;
    cmd.program = install_agent(name).string();
    cmd.args = std::move(args);
    cmd.env = std::move(env);
    return run_command(std::move(cmd));
  }

  std::vector<std::string> calls() const { return fakes_.calls(); }
  std::string data(const std::string& name) const { return read_file(data_ / name); }

  std::filesystem::path exe_, data_;
  TempDir dir_;
  std::filesystem::path bin_ = dir_.path() / "ocf" / "ostrel";
  Fakes fakes_;
  std::optional<std::string> old_cwd_;
  // The caller's own settings must not leak into the runs.
  ScopedEnv no_loglevel_{"OCF_RESKEY_loglevel", std::nullopt};
  ScopedEnv no_force_{"CLICOLOR_FORCE", std::nullopt};
  ScopedEnv no_color_{"NO_COLOR", std::nullopt};
  std::optional<ScopedEnv> path_;
};

}  // namespace zundar::testing
