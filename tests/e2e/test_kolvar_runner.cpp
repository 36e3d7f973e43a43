// The daemon's agent runner driving the built agent program: a resource's
// service list with the real program installed as the guard and velk agents
// (as the daemon finds them, ocf/ostrel/<agent> under its working directory),
// a fake service agent after them and the fake device tools answering.
#include <gtest/gtest.h>

#include <filesystem>

#include "../unit/ocf_agents.hpp"
#include "base/error.hpp"
#include "ocf/ocf_linear_resources.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;
using zundar::ocf::OcfLinearResources;
using zundar::ocf::OcfState;
using zundar::testing::ScopedEnv;
using Lines = std::vector<std::string>;

namespace {

#ifdef _WIN32
constexpr const char* kExe = ".exe";
constexpr char kPathSep = ';';
#else
constexpr const char* kExe = "";
constexpr char kPathSep = ':';
#endif

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const zundar::Error& e) {
    return e.message();
  }
  return "no error";
}

class KolvarUnderRunner : public ::testing::Test {
 protected:
  KolvarUnderRunner() {
    // Before the working directory changes: under Wine a path from the build
    // tree names the drive of the working directory.
    const fs::path exe = fs::absolute(KOLVAR_EXE);
    base_ = agents_.base().path();
    agents_.add("t", "s1", "service");
    fs::create_directories(base_ / "ocf" / "ostrel");
    for (const std::string agent : {"guard", "velk"}) {
      fs::copy_file(exe, base_ / "ocf" / "ostrel" / (agent + kExe));
    }
    fs::create_directories(base_ / "guards");
    old_cwd_ = zundar::platform::current_dir();
    zundar::platform::set_current_dir(base_.string());
  }
  ~KolvarUnderRunner() override { zundar::platform::set_current_dir(old_cwd_); }

  // The daemon's way: agents relative to the working directory.
  zundar::ocf::OcfRunOptions options() const {
    auto o = agents_.options();
    o.base_dir.clear();
    return o;
  }
  std::vector<uint8_t> states(OcfLinearResources& list) const {
    std::vector<uint8_t> out;
    for (const OcfState& s : list.ocf_state()) out.push_back(s.ocf_state);
    return out;
  }

  zundar::testing::FakeAgents agents_;
  fs::path base_;
  std::string old_cwd_;
  ScopedEnv no_loglevel_{"OCF_RESKEY_loglevel", std::nullopt};
  // The fake device tools beside the test program come first.
  ScopedEnv path_{"PATH", zundar::testing::exe_dir() + kPathSep +
                              zundar::platform::get_env("PATH").value_or("")};
};

TEST_F(KolvarUnderRunner, ServiceListWithTheRealGuardAndVelkAgents) {
  agents_.fakes().scenario("velksetup", "out [{\"role\":\"Primary\"}]\n");
  agents_.fakes().scenario("velkadm", "exit 0\n");
  OcfLinearResources list({"ocf:t:s1 name=a"}, "r0", options());

  // The program's own documents decide how the runner drives each agent.
  ASSERT_EQ(list.actions().size(), 3u);
  EXPECT_TRUE(list.actions()[0].supports_mask());
  EXPECT_FALSE(list.actions()[0].is_master_slave());
  EXPECT_EQ(list.actions()[0].monitor_interval(), 0u);
  EXPECT_TRUE(list.actions()[1].is_master_slave());
  EXPECT_FALSE(list.actions()[1].supports_mask());

  agents_.clear_calls();
  list.start();
  EXPECT_EQ(agents_.runs(),
            (Lines{"velkadm \"adjust\" \"r0\"", "velkadm \"primary\" \"r0\"", "s1 \"start\""}));
  agents_.clear_calls();
  list.monitor();
  EXPECT_EQ(agents_.runs(), (Lines{"velksetup \"status\" \"r0\" \"--json\"", "s1 \"monitor\""}));
  EXPECT_EQ(states(list), (std::vector<uint8_t>{0, 8, 0}));
  const std::string described = list.describe();
  EXPECT_NE(described.find("Guard agent for r0, current state is not masked"), std::string::npos)
      << described;
  EXPECT_NE(described.find("VELK agent for VELK resource r0, current state is Primary"),
            std::string::npos)
      << described;

  // Masked through the guard: its file is there, the list is not monitored,
  // and a start fails at the guard and stops the rest in reverse.
  list.mask();
  EXPECT_TRUE(fs::is_regular_file(base_ / "guards" / "r0"));
  EXPECT_TRUE(list.is_masked());
  EXPECT_EQ(states(list)[0], 7);
  agents_.clear_calls();
  list.monitor();
  EXPECT_EQ(agents_.runs(), Lines{});
  EXPECT_EQ(error_of([&] { list.start(); }), "Failed to start resource");
  EXPECT_EQ(agents_.runs(), (Lines{"s1 \"stop\"", "velkadm \"secondary\" \"r0\""}));

  list.unmask();
  EXPECT_FALSE(fs::exists(base_ / "guards" / "r0"));
  EXPECT_FALSE(list.is_masked());

  // A device that is not Primary is a failed promotable agent: the monitor
  // stops the list.
  agents_.fakes().scenario("velksetup", "out [{\"role\":\"Secondary\"}]\n");
  EXPECT_EQ(states(list), (std::vector<uint8_t>{0, 0, 0}));
  agents_.clear_calls();
  EXPECT_EQ(error_of([&] { list.monitor(); }), "Resource failed");
  EXPECT_EQ(agents_.runs(), (Lines{"velksetup \"status\" \"r0\" \"--json\"", "s1 \"stop\"",
                                   "velkadm \"secondary\" \"r0\""}));

  // A device tool that fails shows as the agent's error status.
  agents_.fakes().scenario("velksetup", "exit 3\n");
  EXPECT_EQ(states(list)[1], 1);
}

}  // namespace
