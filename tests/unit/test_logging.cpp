/*
 * Checks the logger from the formatted line up to what lands in the log files and on stderr.
 * Destinations are set up through init_loggers, which takes a list of LogConfig entries, each with
 * a level filter and, where a file is wanted, a path. Most tests then log a few records and read
 * the files back. The installed set is shared by the whole process and a second install throws, so
 * the fixture uninstalls after each test, and a test that needs two working installs must
 * uninstall in between.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/error.hpp"
#include "main/main_windows.hpp"
#include "test_support.hpp"
#include "util/log.hpp"

using zundar::config::LogConfig;
using zundar::log::LevelFilter;
using zundar::testing::read_file;
using zundar::testing::TempDir;
namespace zlog = zundar::log;

namespace {

// Each test installs its own destinations: forget them afterwards.
class Logging : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test body early, so a failed test leaves no destinations
  // behind that would make the next init_loggers throw.
  void TearDown() override { zlog::uninstall_for_tests(); }
};

// The newline that ends the text adds no empty entry: "a\nb\n" gives {"a", "b"}, so the size of
// the result is the number of log lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Lets one expected text with plain "\n" serve where stderr turns line ends into "\r\n".
std::string strip_cr(std::string s) {
  std::erase(s, '\r');
  return s;
}

}  // namespace

TEST_F(Logging, LineFormat) {
  std::string line = zlog::format_line(zlog::Level::Warn, "zundar::events", "a message");
  // regex_match must cover the whole string, so the final newline is part of what format_line
  // returns.
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC: WARN \[zundar::events\] a message\n)")))
      << line;
  // The time is UTC whatever the time zone.
  zundar::testing::ScopedEnv tz("TZ", "XST-9");
  auto now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char expect_hour[32];
  std::strftime(expect_hour, sizeof expect_hour, "%Y-%m-%d %H", &utc);
  // The first 13 characters are the date and the hour. XST-9 means nine hours ahead of UTC, so a
  // stamp in local time would show another hour.
  EXPECT_EQ(zlog::format_line(zlog::Level::Info, "t", "m").substr(0, 13), expect_hour);
  const std::pair<zlog::Level, std::string> levels[] = {{zlog::Level::Error, "ERROR"},
                                                        {zlog::Level::Info, "INFO"},
                                                        {zlog::Level::Debug, "DEBUG"},
                                                        {zlog::Level::Trace, "TRACE"}};
  for (const auto& [level, name] : levels) {
    EXPECT_NE(zlog::format_line(level, "t", "m").find(std::string(": ") + name + " [t] m\n"),
              std::string::npos);
  }
}

TEST_F(Logging, PerDestinationLevels) {
  TempDir dir;
  const auto quiet = dir.file("warn.log"), verbose = dir.file("debug.log");
  zundar::main_windows::init_loggers({LogConfig{LevelFilter::Warn, quiet},
                                      LogConfig{LevelFilter::Debug, verbose},
                                      LogConfig{LevelFilter::Off, dir.file("off.log")}});
  zlog::debug("zundar::events", "only verbose");
  zlog::error("zundar::plugin", "both");
  zlog::trace("zundar::plugin", "nowhere");
  // The error passes both filters and the debug record only the Debug one, hence one line against
  // two; the trace record is below both.
  auto q = lines(read_file(quiet)), v = lines(read_file(verbose));
  ASSERT_EQ(q.size(), 1u);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_TRUE(q[0].ends_with("ERROR [zundar::plugin] both"));
  EXPECT_TRUE(v[0].ends_with("DEBUG [zundar::events] only verbose"));
  // Compares from the first ": " on, which follows "UTC", so the time stamps are left out. The
  // colons inside the time have no blank after them.
  EXPECT_EQ(v[1].substr(v[1].find(": ")), q[0].substr(q[0].find(": ")));
  // A destination with filter off is opened but never written.
  EXPECT_EQ(read_file(dir.file("off.log")), "");
}

TEST_F(Logging, FileIsCreatedOrAppendedNeverTruncated) {
  TempDir dir;
  const auto path = dir.file("zundar.log");
  zundar::testing::write_file(path, "old line\n");
  zundar::main_windows::init_loggers({LogConfig{LevelFilter::Info, path}});
  zlog::info("zundar::main_windows", "first\nsecond line");
  auto text = read_file(path);
  EXPECT_TRUE(text.starts_with("old line\n")) << text;
  // A multi-line message is written unchanged, the prefix only once.
  EXPECT_TRUE(text.ends_with("INFO [zundar::main_windows] first\nsecond line\n")) << text;
}

TEST_F(Logging, UnopenableFileFailsAndInstallsNothing) {
  TempDir dir;
  try {
    zundar::main_windows::init_loggers(
        {LogConfig{LevelFilter::Info, dir.file("a.log")},
         LogConfig{LevelFilter::Info, dir.file("missing/dir/b.log")}});
    FAIL();
  } catch (const zundar::Error& e) {
    // The parent directory is missing, so the open fails with the system's "not found" kind, and
    // that kind stays visible through the added context.
    EXPECT_EQ(e.kind(), zundar::ErrorKind::NotFound) << e.joined();
    // The file is named, with the system's error unchanged below it.
    ASSERT_EQ(e.chain().size(), 2u) << e.joined();
    EXPECT_EQ(e.message(), "Could not open the log file '" + dir.file("missing/dir/b.log") + "'");
  }
  // a.log could be opened before b.log failed, yet not even Error is enabled: the list is
  // installed as a whole or not at all.
  EXPECT_FALSE(zlog::enabled(zlog::Level::Error));
}

TEST_F(Logging, EmptyListAndDefaultStderr) {
  zundar::main_windows::init_loggers({});
  EXPECT_FALSE(zlog::enabled(zlog::Level::Error));
  // An empty list counts as an install too, so without this call the next init_loggers would
  // throw.
  zlog::uninstall_for_tests();

  zundar::main_windows::init_loggers({LogConfig{}});
  EXPECT_TRUE(zlog::enabled(zlog::Level::Info));
  EXPECT_FALSE(zlog::enabled(zlog::Level::Debug));
  ::testing::internal::CaptureStderr();
  zlog::info("zundar::main_windows", "to stderr");
  zlog::debug("zundar::main_windows", "filtered");
  auto err = strip_cr(::testing::internal::GetCapturedStderr());
  EXPECT_TRUE(err.ends_with("INFO [zundar::main_windows] to stderr\n")) << err;
  EXPECT_EQ(err.find("filtered"), std::string::npos);
}

TEST_F(Logging, SecondInstallFails) {
  zundar::main_windows::init_loggers({});
  try {
    zundar::main_windows::init_loggers({});
    FAIL();
  } catch (const zundar::Error& e) {
    EXPECT_STREQ(e.what(), "failed to set up logging");
  }
}

TEST_F(Logging, ConcurrentWritersNeverMixLines) {
  TempDir dir;
  const auto path = dir.file("c.log");
  zundar::main_windows::init_loggers({LogConfig{LevelFilter::Info, path}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        zlog::info("zundar::t", "thread {} line {} {}", t, i, std::string(100, 'x'));
      }
    });
  }
  // All writers must be done before the file is read, and destroying a thread that was not joined
  // would end the process.
  for (auto& t : threads) t.join();
  auto ls = lines(read_file(path));
  // 4 threads with 200 records each. A lost or split record changes this count, and two records
  // run together also fail the whole-line match below.
  ASSERT_EQ(ls.size(), 800u);
  std::regex shape(R"(.* UTC: INFO \[zundar::t\] thread \d line \d+ x{100})");
  for (const auto& l : ls) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

TEST_F(Logging, CaptureSeesRecordsWithTargets) {
  // Capture receives records with no init_loggers call in this test, and applies its own level
  // filter: the trace record is dropped.
  zlog::Capture cap(LevelFilter::Debug);
  zlog::debug("zundar::events", "x {}", 1);
  zlog::trace("zundar::events", "too verbose");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "zundar::events");
  EXPECT_EQ(recs[0].message, "x 1");
  EXPECT_TRUE(cap.contains("x 1"));
}
