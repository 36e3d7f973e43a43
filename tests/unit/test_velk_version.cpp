// Tool versions from `velkadm --version` and the minimum-version check.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/error.hpp"
#include "model/velk_version.hpp"
#include "test_support.hpp"

using zundar::Error;
using zundar::testing::Fakes;
using zundar::velk::Version;

namespace {

// A scenario line printing `text` on the fake's standard output.
std::string out(const std::string& text) { return "outn " + text + "\n"; }

// Runs fn and gives back the joined message of the Error it throws, or an empty string if it
// returns normally, so a table can use "" for success. Other exception types are not caught and
// fail the test.
template <class F>
std::string failure(F&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.joined();
  }
  return "";
}

}  // namespace

TEST(VelkVersion, OrderAndText) {
  // Parts are compared from major to patch: a patch of 255 does not outweigh the next minor, and
  // minor 29 does not outweigh the next major.
  EXPECT_LT((Version{9, 28, 255}), (Version{9, 29, 0}));
  EXPECT_LT((Version{9, 29, 0}), (Version{10, 0, 0}));
  EXPECT_EQ(fmt::format("{}", Version{9, 1, 7}), "9.1.7");
  EXPECT_EQ(Version{}, (Version{0, 0, 0}));
  EXPECT_EQ(zundar::debug_string(zundar::velk::VELKVersion{}),
            "VELKVersion { kmod: Version { major: 0, minor: 0, patch: 0 }, utils: Version { "
            "major: 0, minor: 0, patch: 0 } }");
}

TEST(VelkVersion, SplitVersion) {
  // The pattern is an argument of split_version, so the same function can read the line of either
  // component.
  const std::string utils(zundar::velk::utils_version_pattern);
  struct Case {
    const char* output;
    const char* version;  // or
    const char* error;
  };
  // The code packs one byte per part: 0x091d00 is 09, 1d, 00, thus 9.29.0. Bits above the low
  // three bytes are dropped, so 0xff090107 gives 9.1.7, but a value beyond 32 bits such as
  // 0x1ff090107 is an error. The first matching line wins, and a carriage return before the line
  // end is accepted while a space is not. Invalid UTF-8 fails the whole output even after a good
  // line; its index 30 counts the 29 characters and the newline before it.
  const Case cases[] = {
      {"VELKADM_VERSION_CODE=0x091d00\n", "9.29.0", ""},
      {"x\r\nVELKADM_VERSION_CODE=0x091D0A\r\nVELKADM_VERSION_CODE=0x010203\n", "9.29.10", ""},
      {"VELKADM_VERSION_CODE=0x0000000000091d00", "9.29.0", ""},  // no line end; leading zeros
      {"VELKADM_VERSION_CODE=0xff090107\n", "9.1.7", ""},
      {"VELKADM_VERSION_CODE=0x0\n", "0.0.0", ""},
      {"VELKADM_VERSION_CODE=0x1ff090107\n", "", "number too large to fit in target type"},
      {" VELKADM_VERSION_CODE=0x091d00\n", "",
       "Could not determine version from pattern '^VELKADM_VERSION_CODE=0x([[:xdigit:]]+)$'"},
      {"VELKADM_VERSION_CODE=0x091d00 \n", "",
       "Could not determine version from pattern '^VELKADM_VERSION_CODE=0x([[:xdigit:]]+)$'"},
      {"VELKADM_VERSION_CODE=0X091d00\n", "",
       "Could not determine version from pattern '^VELKADM_VERSION_CODE=0x([[:xdigit:]]+)$'"},
      {"VELKADM_VERSION_CODE=0x\n", "",
       "Could not determine version from pattern '^VELKADM_VERSION_CODE=0x([[:xdigit:]]+)$'"},
      {"VELKADM_VERSION_CODE=0x091d00\n\xff", "",
       "invalid utf-8 sequence of 1 bytes from index 30"},
  };
  for (const auto& c : cases) {
    // An empty error column marks a row that must parse; otherwise the message must match exactly.
    if (*c.error == '\0') {
      EXPECT_EQ(fmt::format("{}", zundar::velk::split_version(utils, c.output)), c.version)
          << c.output;
    } else {
      EXPECT_EQ(failure([&] { zundar::velk::split_version(utils, c.output); }), c.error)
          << c.output;
    }
  }
}

TEST(VelkVersion, MinimumVersions) {
  // The doubled backslash keeps the escape as text in the scenario, where the fake turns it into a
  // line end; a real newline ends the scenario line itself.
  const std::string ok_utils = out("VELKADM_VERSION_CODE=0x091d00\\n");
  const std::string ok_kmod = out("VELK_KERNEL_VERSION_CODE=0x090107\\n");
  struct Case {
    std::string scenario;
    std::string error;
  };
  // The minimums are 9.29.0 for the utilities and 9.1.7 for the module, both inclusive. 0x091c0f
  // is 9.28.15 and 0x090106 is 9.1.6, each just below. A module code of 0 gets its own message
  // instead of a version comparison, and a failing exit status counts even when both lines were
  // printed correctly.
  const Case cases[] = {
      {ok_utils + ok_kmod, ""},
      {out("VELK_KERNEL_VERSION_CODE=0x0a0000\\r\\nVELKADM_VERSION_CODE=0x0a0000\\r\\n"), ""},
      {out("VELKADM_VERSION_CODE=0x091c0f\\n") + ok_kmod,
       "velksetup minimum version ('9.29.0') not fulfilled by '9.28.15'"},
      // Both lines are read before anything is compared.
      {out("VELKADM_VERSION_CODE=0x091c0f\\n"),
       "Could not determine version from pattern '^VELK_KERNEL_VERSION_CODE=0x([[:xdigit:]]+)$'"},
      {ok_kmod,
       "Could not determine version from pattern '^VELKADM_VERSION_CODE=0x([[:xdigit:]]+)$'"},
      {ok_utils + out("VELK_KERNEL_VERSION_CODE=0x0\\n"),
       "Looks like the VELK kernel module is not installed or not loaded"},
      {ok_utils + out("VELK_KERNEL_VERSION_CODE=0x090106\\n"),
       "VELK kernel module minimum version ('9.1.7') not fulfilled by '9.1.6'"},
      {ok_utils + ok_kmod + "errn oops\\n\nexit 3\n",
       "'velkadm --version' not executed successfully, stdout: "
       "'VELKADM_VERSION_CODE=0x091d00\nVELK_KERNEL_VERSION_CODE=0x090107\n', stderr: 'oops\n'"},
      {"outn \\xff\nerrn \\xfe\nexit 1\n",
       "'velkadm --version' not executed successfully, stdout: '<Could not convert stdout>', "
       "stderr: '<Could not convert stderr>'"},
  };
  // The run that a stop can interrupt reads the tool the same way.
  const std::function<bool()> never = [] { return false; };
  for (const auto& c : cases) {
    // Every row runs twice, once with an empty function and once with one that never asks to stop,
    // and both must give the same result.
    for (const auto& interrupted : {std::function<bool()>(), never}) {
      Fakes fakes;
      fakes.scenario("velkadm", c.scenario);
      EXPECT_EQ(failure([&] { zundar::min_velk_versions(interrupted); }), c.error) << c.scenario;
      EXPECT_EQ(fakes.calls().at(0), "velkadm \"--version\"");
    }
  }
  Fakes fakes;
  fakes.scenario("velkadm", ok_utils + ok_kmod);
  auto v = zundar::velk::get_velk_versions();
  // The module's version comes first in the struct although the tool's output has the utilities'
  // line first; lines are found by pattern, not by position.
  EXPECT_EQ(v, (zundar::velk::VELKVersion{{9, 1, 7}, {9, 29, 0}}));
  zundar::velk::get_velk_versions();
  EXPECT_EQ(fakes.calls().size(), 2u);  // nothing is cached
}

// A tool that hangs does not hold its caller once the caller gives up.
TEST(VelkVersion, InterruptedRunKillsTheTool) {
  Fakes fakes;
  fakes.scenario("velkadm", "out VELKADM_VERSION_CODE=0x091d00\nsleep 600000\n");
  // A steady clock is used because wall clock adjustments would distort both the deadline and the
  // measured time.
  const auto start = std::chrono::steady_clock::now();
  const auto give_up = start + std::chrono::milliseconds(300);
  EXPECT_EQ(failure([&] {
              // Returns false for the first 300 milliseconds and true from then on, so the tool is
              // already being waited for when the stop is requested.
              zundar::velk::get_velk_versions(
                  [&] { return std::chrono::steady_clock::now() >= give_up; });
            }),
            "failed running velkadm --version: Command aborted (shutting down)");
  // The bound is generous for slow machines, yet shows that the call did not wait for the tool to
  // finish its sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Lines of any length give a result or a clear error, on a thread of the
// size the daemon's plugins run on (a matcher that recursed per character
// ran out of stack here).
TEST(VelkVersion, LongLinesDoNotExhaustTheStack) {
  const std::string utils(zundar::velk::utils_version_pattern);
  // About a million characters, enough that even a small stack frame per character would overflow
  // a thread's stack.
  const size_t n = 1 << 20;
  struct Case {
    std::string output;
    std::string result;
  };
  // Zeros of any length do not overflow the number, while as many f digits do. In the third row
  // the g spoils the first line, so the search must go on to the second, where 0x091e00 gives
  // 9.30.0.
  const Case cases[] = {
      {"VELKADM_VERSION_CODE=0x" + std::string(n, '0') + "091d00\n", "9.29.0"},
      {"VELKADM_VERSION_CODE=0x" + std::string(n, 'f') + "\n",
       "number too large to fit in target type"},
      {"VELKADM_VERSION_CODE=0x" + std::string(n, 'f') + "g\nVELKADM_VERSION_CODE=0x091e00\n",
       "9.30.0"},
      {std::string(n, 'V') + "\n",
       "Could not determine version from pattern '^VELKADM_VERSION_CODE=0x([[:xdigit:]]+)$'"},
  };
  for (const auto& c : cases) {
    std::string got;
    // The error is caught inside the thread, since an exception leaving a thread function would
    // end the whole program. join() runs before got is read, so the two threads never touch it at
    // once.
    std::thread([&] {
      try {
        got = fmt::format("{}", zundar::velk::split_version(utils, c.output));
      } catch (const Error& e) {
        got = e.joined();
      }
    }).join();
    // Only the first 40 characters are shown on failure, as the full input is about a megabyte.
    EXPECT_EQ(got, c.result) << c.output.substr(0, 40);
  }
}

#ifndef _WIN32
// On Windows the fake beside the test program is found whatever PATH says.
TEST(VelkVersion, ToolMissing) {
  // PATH names a single temporary directory that has no velkadm in it, so the tool cannot be
  // started at all.
  zundar::testing::ScopedEnv path("PATH", zundar::testing::TempDir().str());
  std::string e = failure([] { zundar::velk::get_velk_versions(); });
  // Only the prefix is fixed here; the reason that follows it is left open.
  EXPECT_TRUE(e.starts_with("failed running velkadm --version: ")) << e;
}
#endif
