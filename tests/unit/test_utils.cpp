/*
 * Runs the host name lookup against a scripted `hostname` tool and checks the application path and
 * the move into its directory. Each lookup case sets its script before the call, because the
 * tool's answer is read during the call. Failures arrive as thrown errors whose joined text is
 * compared whole.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.hpp"
#include "platform/system.hpp"
#include "test_support.hpp"
#include "util/utils.hpp"

using zundar::testing::Fakes;

TEST(UnameN, TrimsAndReportsFailures) {
  struct Case {
    std::string scenario;
    std::string name;   // expected result, or
    std::string error;  // expected error message
  };
  // In the fill case the answer is 402 bytes: `a`, a newline and 400 x's. The message shows 256 of
  // them (2 + 254), which leaves the 146 it reports.
  const Case cases[] = {
      {"outn nodeA\\r\\n\n", "nodeA", ""},
      {"outn   Node-B \\n\n", "Node-B", ""},
      {"", "", ""},
      {"errn oops\\n\nexit 1\n", "",
       "'hostname' not executed successfully, stdout: '', stderr: 'oops\n'"},
      {"outn \\xff\nerrn \\xfe\nexit 2\n", "",
       "'hostname' not executed successfully, stdout: '<Could not convert stdout>', stderr: "
       "'<Could not convert stderr>'"},
      {"outn a\\xffb\n", "", "invalid utf-8 sequence of 1 bytes from index 1"},
      // One host name or none: never several lines (a process the tool left
      // writing on), a blank inside or a control character.
      {"out nodea\nout holder 1\n", "",
       "'hostname' did not answer one host name: 'nodea\\nholder 1'"},
      {"out node a\n", "", "'hostname' did not answer one host name: 'node a'"},
      {"outn node\\x01a\\r\\n\n", "", "'hostname' did not answer one host name: 'node\\u{1}a'"},
      {"outn n\\xc2\\x85x\n", "", "'hostname' did not answer one host name: 'n\\u{85}x'"},
      {"out a\nfill 400\n", "",
       "'hostname' did not answer one host name: 'a\\n" + std::string(254, 'x') +
           " ... (146 bytes more)'"},
      // A character past the C1 controls is a name's.
      {"outn n\\xc2\\xa0x\n", "n\xc2\xa0x", ""},
  };
  for (const auto& c : cases) {
    Fakes fakes;
    fakes.scenario("hostname", c.scenario);
    if (c.error.empty()) {
      EXPECT_EQ(zundar::utils::uname_n(), c.name);
    } else {
      try {
        zundar::utils::uname_n();
        ADD_FAILURE() << c.scenario;
      } catch (const zundar::Error& e) {
        EXPECT_EQ(e.joined(), c.error);
      }
    }
  }
}

TEST(UnameN, NothingIsCached) {
  Fakes fakes;
  // Each section answers one call by number, so a remembered first answer would show up as a
  // second "first".
  fakes.scenario("hostname", "[ #1]\nout first\n[ #2]\nout second\n");
  EXPECT_EQ(zundar::utils::uname_n(), "first");
  EXPECT_EQ(zundar::utils::uname_n_once(), "second");
  EXPECT_EQ(fakes.calls().size(), 2u);
}

TEST(AppDir, PathAndChangeOfDirectory) {
  namespace fs = std::filesystem;
  auto path = zundar::utils::get_app_path();
  EXPECT_TRUE(fs::path(path).is_absolute()) << path;
  EXPECT_TRUE(fs::path(path).stem() == "unit_tests") << path;
  // The working directory belongs to the whole process, so it is put back at the end for the tests
  // that follow.
  auto old = fs::current_path();
  zundar::platform::set_current_dir(fs::temp_directory_path().string());
  zundar::utils::cd_to_app_dir();
  // Compares the directories themselves, so two spellings of one path still agree.
  EXPECT_TRUE(fs::equivalent(fs::current_path(), fs::path(path).parent_path()));
  fs::current_path(old);
}
