#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "events/event_source.hpp"
#include "events/start_failures.hpp"
#include "test_support.hpp"
#include "util/child_output.hpp"
#include "util/log.hpp"
#include "util/wait_timeout_interruptible.hpp"

using namespace std::chrono_literals;
using zundar::Error;
using zundar::events::EventUpdate;
using zundar::testing::Fakes;

namespace {

// What one message is, in a word: the variant and, for objects, the name.
std::string describe(const EventUpdate& u) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, EventUpdate::Resource>)
          return "resource " + v.resource.name;
        if constexpr (std::is_same_v<T, EventUpdate::Device>) return "device " + v.device.name;
        if constexpr (std::is_same_v<T, EventUpdate::PeerDevice>)
          return "peer-device " + v.peerdevice.name;
        if constexpr (std::is_same_v<T, EventUpdate::Connection>)
          return "connection " + v.connection.name;
        if constexpr (std::is_same_v<T, EventUpdate::Path>) return "path " + v.path.name;
        if constexpr (std::is_same_v<T, EventUpdate::Flush>) return "Flush";
        return "other";
      },
      u.value);
}

// The records at `level` so far, in order.
std::vector<std::string> at_level(const zundar::log::Capture& cap, zundar::log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

// Waits until some record's message starts with `start`.
bool wait_record(const zundar::log::Capture& cap, const std::string& start,
                 std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& r : cap.records()) {
      if (r.message.rfind(start, 0) == 0) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The calls of `velksetup` in the call log.
size_t tool_runs(const Fakes& fakes) {
  const auto calls = fakes.calls();
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
    return c.rfind("velksetup ", 0) == 0;
  }));
}

std::vector<std::string> drain(zundar::Receiver<EventUpdate>& rx, size_t n,
                               std::chrono::seconds limit = 20s) {
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < n) {
    std::optional<EventUpdate> value;
    if (rx.recv_until(deadline, value) != zundar::RecvStatus::Value) break;
    got.push_back(describe(*value));
  }
  return got;
}

// One run of the tool, returning the error that ended it.
std::string one_run(const zundar::Sender<EventUpdate>& tx, bool send_flush,
                    std::chrono::seconds poll = 60s) {
  try {
    zundar::events::process_events2(tx, poll, send_flush);
  } catch (const zundar::events::SendError& e) {
    return "send error: " + e.joined();
  } catch (const Error& e) {
    return e.joined();
  }
}

}  // namespace

TEST(EventSource, OneRunParsesTrimsSkipsAndEndsAtEndOfOutput) {
  Fakes fakes;
  fakes.scenario("velksetup",
                 "out exists resource name:r0 role:Secondary\n"
                 "out exists -\n"
                 "out \\t exists - \\r\n"
                 "out exists  -\n"
                 "out   change device name:r1 volume:0 disk:UpToDate\\r\n"
                 "out exists nonsense name:r2\n"
                 "out exists device name:r3 volume:x\n"
                 "out exists \\x1b[2J\\x1b[31mres\\x07 name:r5\n"
                 "out exists connection name:r4 peer-node-id:1\n");
  zundar::log::Capture cap(zundar::log::LevelFilter::Debug);
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  EXPECT_EQ(one_run(tx, false), "events: process_events2: exit");
  // Nothing is waiting in the channel but the three good lines, no Flush.
  EXPECT_EQ(drain(rx, 4, 1s),
            (std::vector<std::string>{"resource r0", "device r1", "connection r4"}));
  EXPECT_TRUE(cap.contains("process_events2: exit"));
  EXPECT_TRUE(
      cap.contains("process_events2: could not parse line 'exists  -', because "
                   "events: process_events2: unknown keyword '-'"));
  EXPECT_TRUE(
      cap.contains("process_events2: could not parse line 'exists nonsense name:r2', because "
                   "events: process_events2: unknown keyword 'nonsense'"));
  EXPECT_TRUE(cap.contains(
      "process_events2: could not parse line 'exists device name:r3 volume:x', because "
      "invalid digit found in string"));
  // Control characters of the line reach the log escaped, never raw.
  EXPECT_TRUE(
      cap.contains("process_events2: could not parse line 'exists \\u{1b}[2J\\u{1b}[31mres\\u{7} "
                   "name:r5', because "
                   "events: process_events2: unknown keyword '\\u{1b}[2J\\u{1b}[31mres\\u{7}'"));
  EXPECT_EQ(fakes.calls().front(), "velksetup \"events2\" \"--full\" \"--poll\"");
}

// The reader keeps what it has not handed out yet in one buffer: a line
// that arrives in pieces (cut inside a character, between CR and LF), one
// that fills a whole read to the byte and one longer than several reads each
// reach the parser whole.
TEST(EventSource, LinesCutAcrossReadsOrLongerThanOneReadArriveWhole) {
  Fakes fakes;
  const std::string prefix = "exists resource name:";
  const std::string exact_name(64 * 1024 - prefix.size() - 1, 'e');
  const std::string long_name(200 * 1000, 'n');
  zundar::testing::write_file(fakes.dir().path() / "exact.txt", prefix + exact_name + "\n");
  zundar::testing::write_file(fakes.dir().path() / "long.txt",
                              prefix + long_name + "\n" + prefix + "r2\n");
  fakes.scenario("velksetup",
                 "outn exists resource name:r\\xc3\nsleep 50\n"
                 "outn \\xa9 role:Primary\\r\nsleep 50\n"
                 "outn \\nexists resource name:r1\\n\nsleep 50\n"
                 "cat exact.txt\nsleep 50\n"
                 "cat long.txt\nsleep 50\n"
                 "out exists resource name:last\n");
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  EXPECT_EQ(one_run(tx, false), "events: process_events2: exit");
  EXPECT_EQ(drain(rx, 7, 1s),
            (std::vector<std::string>{"resource r\u00e9", "resource r1", "resource " + exact_name,
                                      "resource " + long_name, "resource r2", "resource last"}));
}

// A child that dies in the middle of a line leaves a cut record, whose
// missing keys would read as defaults (no quorum, no disk): it is dropped
// with a warning that shows its start, bounded however long it is, and
// never cut inside a character.
TEST(EventSource, UnterminatedLastLineIsDroppedWithAWarning) {
  struct Case {
    std::string last;   // what the child writes after one whole line
    std::string shown;  // what the warning shows of it
  };
  const std::string long_cut = "change device name:web " + std::string(300, 'v');
  // 2-byte characters on both sides of the bound.
  const std::string wide_cut = "change device name:" + std::string(179, 'w') + "\xc3\xa9\xc3\xa9";
  const std::vector<Case> cases = {
      {"change device name:web volume:0 min", "change device name:web volume:0 min"},
      {"change device name:web volume:0 disk:UpToDate\\r",
       "change device name:web volume:0 disk:UpToDate\\r"},
      {long_cut, long_cut.substr(0, 200) + " ... (123 bytes more)"},
      {wide_cut, "change device name:" + std::string(179, 'w') + "\u00e9 ... (2 bytes more)"},
  };
  for (const auto& c : cases) {
    Fakes fakes;
    fakes.scenario("velksetup", "out exists resource name:r0\noutn " + c.last + "\n");
    zundar::log::Capture cap(zundar::log::LevelFilter::Debug);
    auto [tx, rx] = zundar::make_channel<EventUpdate>();
    EXPECT_EQ(one_run(tx, false), "events: process_events2: exit");
    EXPECT_EQ(drain(rx, 2, 1s), (std::vector<std::string>{"resource r0"})) << c.last;
    const std::string warning =
        "process_events2: dropping unterminated last line '" + c.shown + "'";
    const auto records = cap.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& r) {
      return r.level == zundar::log::Level::Warn && r.message == warning;
    })) << c.last;
    EXPECT_FALSE(cap.contains("could not parse line")) << c.last;
  }
}

// A line longer than 1 MiB (line end, CRLF too, not counted) is dropped up to its line
// end with a warning that shows its start, and the same run reads on: the
// reader's memory stays bounded however long a line the tool writes.
TEST(EventSource, LineLongerThanTheLimitIsDroppedAndReadingGoesOn) {
  constexpr size_t kLimit = 1024 * 1024;
  const std::string prefix = "exists resource name:";
  const std::string fits(kLimit - prefix.size(), 'f');
  const std::string too_long(kLimit + 1 - prefix.size(), 'g');
  struct Case {
    std::string what;
    std::string steps;                  // the scenario between two good lines
    std::vector<std::string> received;  // besides the good lines
    std::string shown;                  // the warning's text of the line; empty: none
  };
  const std::vector<Case> cases = {
      {"exactly the limit", "cat fits.txt\n", {"resource " + fits}, ""},
      {"exactly the limit, CRLF", "cat fits-crlf.txt\n", {"resource " + fits}, ""},
      {"one byte more",
       "cat long.txt\n",
       {},
       prefix + std::string(200 - prefix.size(), 'g') + " ... (" +
           std::to_string(kLimit + 1 - 200) + " bytes more)"},
      {"one byte more, CRLF",
       "cat long-crlf.txt\n",
       {},
       prefix + std::string(200 - prefix.size(), 'g') + " ... (" +
           std::to_string(kLimit + 1 - 200) + " bytes more)"},
      {"a flood of megabytes in many reads",
       "outn change device name:\nfill 5000000\noutn \\n\n",
       {},
       "change device name:" + std::string(181, 'x') + " ... (" +
           std::to_string(19 + 5000000 - 200) + " bytes more)"},
      {"a flood of megabytes in many reads, CRLF",
       "outn change device name:\nfill 5000000\noutn \\r\\n\n",
       {},
       "change device name:" + std::string(181, 'x') + " ... (" +
           std::to_string(19 + 5000000 - 200) + " bytes more)"},
  };
  for (const auto& c : cases) {
    Fakes fakes;
    zundar::testing::write_file(fakes.dir().path() / "fits.txt", prefix + fits + "\n");
    zundar::testing::write_file(fakes.dir().path() / "long.txt", prefix + too_long + "\n");
    zundar::testing::write_file(fakes.dir().path() / "fits-crlf.txt", prefix + fits + "\r\n");
    zundar::testing::write_file(fakes.dir().path() / "long-crlf.txt", prefix + too_long + "\r\n");
    fakes.scenario("velksetup",
                   "out exists resource name:r0\n" + c.steps + "out exists resource name:r1\n");
    zundar::log::Capture cap(zundar::log::LevelFilter::Debug);
    auto [tx, rx] = zundar::make_channel<EventUpdate>();
    EXPECT_EQ(one_run(tx, false), "events: process_events2: exit") << c.what;
    std::vector<std::string> expected = {"resource r0"};
    expected.insert(expected.end(), c.received.begin(), c.received.end());
    expected.push_back("resource r1");
    EXPECT_EQ(drain(rx, expected.size() + 1, 1s), expected) << c.what;
    const auto records = cap.records();
    const auto warnings = std::count_if(records.begin(), records.end(), [](const auto& r) {
      return r.message.find("dropping line longer than") != std::string::npos;
    });
    if (c.shown.empty()) {
      EXPECT_EQ(warnings, 0) << c.what;
    } else {
      const std::string warning =
          "process_events2: dropping line longer than 1048576 bytes '" + c.shown + "'";
      EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& r) {
        return r.level == zundar::log::Level::Warn && r.message == warning;
      })) << c.what;
      EXPECT_EQ(warnings, 1) << c.what;
    }
    EXPECT_FALSE(cap.contains("could not parse line")) << c.what;
    // One run of the tool: nothing was restarted.
    EXPECT_EQ(fakes.calls().size(), 1u) << c.what;
  }
}

// A tool that dies in the middle of a long line: the line is dropped with
// the same warning, and the run ends at the end of output.
TEST(EventSource, LongLineCutByTheEndOfOutputIsDropped) {
  Fakes fakes;
  fakes.scenario("velksetup",
                 "out exists resource name:r0\noutn change device name:\nfill 3000000\n");
  zundar::log::Capture cap(zundar::log::LevelFilter::Debug);
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  EXPECT_EQ(one_run(tx, false), "events: process_events2: exit");
  EXPECT_EQ(drain(rx, 2, 1s), (std::vector<std::string>{"resource r0"}));
  EXPECT_TRUE(cap.contains(
      "process_events2: dropping line longer than 1048576 bytes 'change device name:" +
      std::string(181, 'x') + " ... (" + std::to_string(19 + 3000000 - 200) + " bytes more)'"));
  EXPECT_FALSE(cap.contains("dropping unterminated last line"));
}

TEST(EventSource, FlushComesBeforeTheFirstLine) {
  Fakes fakes;
  fakes.scenario("velksetup", "out exists resource name:r0\n");
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  EXPECT_EQ(one_run(tx, true), "events: process_events2: exit");
  EXPECT_EQ(drain(rx, 3, 1s), (std::vector<std::string>{"Flush", "resource r0"}));
}

TEST(EventSource, InvalidUtf8EndsTheRunSilently) {
  Fakes fakes;
  // In one write, so the good line before the broken one arrives in the
  // same read as it.
  fakes.scenario("velksetup",
                 "outn exists resource name:r0\\nexists resource name:\\xff\\xfe\\n"
                 "exists resource name:r1\\n\n");
  zundar::log::Capture cap(zundar::log::LevelFilter::Debug);
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  const std::string err = one_run(tx, false);
  EXPECT_NE(err, "events: process_events2: exit");
  EXPECT_NE(err.find("utf-8"), std::string::npos) << err;
  EXPECT_EQ(drain(rx, 2, 1s), (std::vector<std::string>{"resource r0"}));
  EXPECT_FALSE(cap.contains("process_events2: exit"));
}

TEST(EventSource, LinesReachTheChannelWhileTheChildIsStillRunning) {
  Fakes fakes;
  // Two lines in one write, then the child stays quiet for a while.
  fakes.scenario("velksetup",
                 "outn exists resource name:r0\\nexists resource name:r1\\n\nsleep 1500\n");
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  std::atomic<bool> run_over = false;
  std::thread reader([&, tx = std::move(tx)] {
    one_run(tx, false);
    run_over = true;
  });
  const auto got = drain(rx, 2);
  const bool early = !run_over;
  reader.join();
  EXPECT_EQ(got, (std::vector<std::string>{"resource r0", "resource r1"}));
  EXPECT_TRUE(early) << "the lines waited for the end of the child's output";
}

// A tool that ends while a process of a session of its own holds its output
// on, quiet or writing on once the tool was reaped: the run ends with the
// tool, with exactly the lines the tool wrote. A process it started in its
// own group ends with it.
TEST(EventSource, RunEndsWithTheToolWhileAProcessItStartedHoldsItsOutput) {
  struct Case {
    const char* start;
    const char* holding;
    bool outlives;
  };
  const Case cases[] = {{"spawn-away", "sleep 600000", true},
                        {"spawn-away", "await-parent-gone\nfill 1000000000000", true},
                        {"spawn-away", "await-parent-gone\ndrip 0 exists resource name:h", true},
                        {"spawn", "sleep 600000", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " " + c.holding);
    Fakes fakes;
    fakes.scenario("velksetup", std::string("out exists resource name:r0\n") + c.start +
                                    " hostname\nawait holder.pid\n"
                                    "out exists resource name:r1\n");
    fakes.scenario("hostname", std::string("pidfile holder.pid\n") + c.holding + "\n");
    auto [tx, rx] = zundar::make_channel<EventUpdate>();
    auto run =
        std::async(std::launch::async, [&, tx = std::move(tx)] { return one_run(tx, false); });
    // Generous: the run ends with the tool; only a run that waits for the
    // holder takes longer.
    const bool returned = run.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(returned);
    const auto holder = zundar::testing::read_pidfile(fakes.dir().path() / "holder.pid", 30s);
    ASSERT_TRUE(holder);
    if (!returned) zundar::testing::kill_process(*holder);
    EXPECT_EQ(run.get(), "events: process_events2: exit");
    EXPECT_EQ(drain(rx, 3, 1s), (std::vector<std::string>{"resource r0", "resource r1"}));
#ifdef _WIN32
    // In the tool's job either way.
    EXPECT_TRUE(zundar::testing::process_ended(*holder, 10s));
#else
    if (c.outlives) {
      EXPECT_FALSE(zundar::testing::process_ended(*holder, 0ms));
    } else {
      EXPECT_TRUE(zundar::testing::process_ended(*holder, 10s));
    }
#endif
    zundar::testing::kill_process(*holder);
  }
}

// A process of a session of its own that the tool started writes lines to
// the tool's output faster than they are parsed, from before the tool's
// end on: the reader always finds bytes waiting, and the run still ends
// with the tool, without the lines written after.
TEST(EventSource, RunEndsWithTheToolWhileAProcessItLeftWritesFast) {
  Fakes fakes;
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "holder line\\n";
  fakes.scenario("velksetup",
                 "out exists resource name:r0\nspawn-away hostname\nawait holder.pid\n"
                 "sleep 300\n");
  fakes.scenario("hostname", "pidfile holder.pid\ndrip 0 " + lines + "\n");
  // Each line the holder writes is parsed, fails and is logged.
  zundar::log::Capture cap(zundar::log::LevelFilter::Debug);
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  auto run = std::async(std::launch::async, [&, tx = std::move(tx)] { return one_run(tx, false); });
  const bool returned = run.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(returned);
  const auto holder = zundar::testing::read_pidfile(fakes.dir().path() / "holder.pid", 30s);
  ASSERT_TRUE(holder);
  zundar::testing::kill_process(*holder);
  EXPECT_EQ(run.get(), "events: process_events2: exit");
  EXPECT_EQ(drain(rx, 2, 1s), (std::vector<std::string>{"resource r0"}));
}

// A reader that falls behind (a loaded machine, a busy core) still gets
// every byte the tool wrote before it ended, however late it comes back for
// them: what was read and what the pipe held at the tool's end.
TEST(EventSource, OutputOfAnEndedToolIsReadWholeByASlowReader) {
  Fakes fakes;
  // More than one read takes, less than the pipe and the reader hold: the
  // tool ends without waiting for its reader.
  fakes.scenario("velksetup", "fill 150000\nexit 0\n");
  zundar::platform::Command cmd;
  cmd.program = "velksetup";
  cmd.std_out = zundar::platform::Stdio::Pipe;
  zundar::platform::Child child = zundar::platform::Child::spawn(cmd);
  zundar::child_output::OutputStream in(std::move(child.std_out), child);
  std::vector<char> buf(64 * 1024);
  size_t total = 0;
  for (;;) {
    const size_t n = in.read(buf.data(), buf.size());
    if (n == 0) break;
    total += n;
    // Behind: the tool ends meanwhile.
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(total, 150000u);
}

TEST(EventSource, ClosedChannelEndsTheRunAtTheNextSendAndKillsTheChild) {
  Fakes fakes;
  // The child would run for a minute after its line.
  fakes.scenario("velksetup", "out exists resource name:r0\nsleep 60000\n");
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  rx.close();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(one_run(tx, false), "send error: sending on a disconnected channel");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // With a flush to send, the run ends before reading anything.
  EXPECT_EQ(one_run(tx, true), "send error: sending on a disconnected channel");
}

TEST(EventSource, StatisticsAreRequestedAtOnceAndAfterEachInterval) {
  Fakes fakes;
  // The child answers only after it has read three requests.
  fakes.scenario("velksetup", "readline\nreadline\nreadline\nout exists resource name:r0\n");
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  EXPECT_EQ(one_run(tx, false, 0s), "events: process_events2: exit");
  EXPECT_EQ(drain(rx, 1, 1s), (std::vector<std::string>{"resource r0"}));
  const auto calls = fakes.calls();
  ASSERT_GE(calls.size(), 4u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(calls[i], "  stdin: n");
}

TEST(EventSource, FailedStatisticsWriteIsReportedOnce) {
  Fakes fakes;
  // The child closes its end without reading; the feeder's next write fails.
  fakes.scenario("velksetup", "exit 0\n");
  zundar::log::Capture cap(zundar::log::LevelFilter::Debug);
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  EXPECT_EQ(one_run(tx, false, 0s), "events: process_events2: exit");
  bool warned = false;
  for (int i = 0; i < 200 && !warned; ++i) {
    for (const auto& r : cap.records()) {
      warned = warned || r.message.rfind("process_events2: could not update statistics: ", 0) == 0;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(warned);
}

TEST(EventSource, RestartsAfterTwoSecondsWithFlushUntilTheChannelCloses) {
  Fakes fakes;
  fakes.scenario("velksetup",
                 "[* #1]\nout exists resource name:first\n"
                 "[* #2]\nout exists resource name:second\n"
                 "[*]\nexit 0\n");
  zundar::log::Capture cap(zundar::log::LevelFilter::Debug);
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  std::string ended;
  std::thread reader([&, tx = std::move(tx)]() mutable {
    try {
      zundar::events::events2(std::move(tx), 60s);
    } catch (const zundar::events::SendError& e) {
      ended = "send error: " + e.message();
    } catch (const Error& e) {
      ended = e.message();
    }
  });
  EXPECT_EQ(drain(rx, 4),
            (std::vector<std::string>{"resource first", "Flush", "resource second", "Flush"}));
  // The third run has sent its Flush; the fourth one's fails.
  rx.close();
  reader.join();
  EXPECT_EQ(ended, "send error: sending on a disconnected channel");
  EXPECT_TRUE(cap.contains("events2_loop: starting process_events2 loop"));
  EXPECT_TRUE(cap.contains("process_events2: sending flush"));
  EXPECT_TRUE(cap.contains("events2_loop: send error on chanel, bye"));
}

// An event tool that cannot be started is tried every 2 s for ever; a node
// without it sees no event, and the log must say so at warn level: the
// first failure with its cause, then once a minute with the count while it
// lasts, and at info once the tool starts again. Driven by the clock.
TEST(EventSource, FailedStartsAreWarnedOnceAMinuteAndTheRecoveryAtInfo) {
  using zundar::log::Level;
  zundar::log::Capture cap(zundar::log::LevelFilter::Debug);
  zundar::events::StartFailures failures;
  const auto t0 = std::chrono::steady_clock::time_point() + 1h;
  const Error missing = Error::os("cannot start 'velksetup' (searched PATH /p): gone", 2)
                            .context("events: process_events2: could not spawn 'x'");
  const std::string cause =
      "events: process_events2: could not spawn 'x': cannot start 'velksetup' (searched PATH "
      "/p): gone";
  // A start that works before any failure says nothing.
  failures.started(t0);
  // 2 s apart, as the reader tries: 0, 2, ..., 58 s are one warning; the
  // one at 60 s is the minute's.
  for (int s = 0; s <= 62; s += 2) failures.failed(missing, t0 + std::chrono::seconds(s));
  EXPECT_EQ(at_level(cap, Level::Warn),
            (std::vector<std::string>{
                "events2_loop: the event tool cannot be started, no events are read until it can "
                "(trying again every 2 s): " +
                    cause,
                "events2_loop: the event tool still cannot be started: 31 failed starts in 60 s, "
                "the last: " +
                    cause}));
  // The next minute's comes a minute after the last warning.
  failures.failed(missing, t0 + 119s);
  EXPECT_EQ(at_level(cap, Level::Warn).size(), 2u);
  failures.failed(missing, t0 + 120s);
  ASSERT_EQ(at_level(cap, Level::Warn).size(), 3u);
  EXPECT_EQ(at_level(cap, Level::Warn)[2],
            "events2_loop: the event tool still cannot be started: 34 failed starts in 120 s, the "
            "last: " +
                cause);
  EXPECT_TRUE(at_level(cap, Level::Info).empty());
  failures.started(t0 + 121s);
  failures.started(t0 + 200s);
  EXPECT_EQ(at_level(cap, Level::Info),
            (std::vector<std::string>{
                "events2_loop: the event tool started again after 34 failed starts in 121 s"}));
  // A new series starts over, with its first failure written at once.
  failures.failed(missing, t0 + 300s);
  failures.started(t0 + 302s);
  EXPECT_EQ(at_level(cap, Level::Warn).size(), 4u);
  EXPECT_EQ(at_level(cap, Level::Info).back(),
            "events2_loop: the event tool started again after 1 failed start in 2 s");
}

#ifndef _WIN32
// The reader's own log of a missing tool: the warning names the program and
// where it was sought; once the tool is there the next attempt starts it,
// says so at info and reads it after a Flush. (Windows finds the fakes
// beside the test program whatever PATH says.)
TEST(EventSource, MissingToolIsWarnedAboutByNameAndItsReturnAtInfo) {
  namespace fs = std::filesystem;
  Fakes fakes;
  fakes.scenario("velksetup", "out exists resource name:r0\n");
  zundar::testing::TempDir bin;
  zundar::testing::ScopedEnv path("PATH", bin.str());
  zundar::log::Capture cap(zundar::log::LevelFilter::Debug);
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  std::thread reader([tx = std::move(tx)]() mutable {
    try {
      zundar::events::events2(std::move(tx), 60s);
    } catch (const std::exception&) {
    }
  });
  const std::string warning =
      "events2_loop: the event tool cannot be started, no events are read until it can (trying "
      "again every 2 s): events: process_events2: could not spawn 'velksetup events2 --full "
      "--poll': cannot start 'velksetup' (searched PATH " +
      bin.str() + "): No such file or directory (os error 2)";
  const bool warned = wait_record(cap, warning);
  fs::copy_file(Fakes::program_path("velksetup"), bin.path() / "velksetup");
  const bool back = wait_record(cap, "events2_loop: the event tool started again after ");
  const auto got = drain(rx, 2);
  rx.close();
  reader.join();
  EXPECT_TRUE(warned) << ::testing::PrintToString(at_level(cap, zundar::log::Level::Warn));
  EXPECT_TRUE(back);
  EXPECT_EQ(got, (std::vector<std::string>{"Flush", "resource r0"}));
  const auto warnings = at_level(cap, zundar::log::Level::Warn);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), 1);
}
#endif

// The abort is process-wide and one-way: these come last.

// A tool that died just before the stop is not started again: the stop ends
// the pause before the next attempt, and the reader ends with the error of
// the run that ended. Once aborted, a run starts nothing.
TEST(EventSource, StopDuringThePauseStartsNoNewRun) {
  Fakes fakes;
  fakes.scenario("velksetup", "out exists resource name:r0\nexit 0\n");
  zundar::log::Capture cap(zundar::log::LevelFilter::Debug);
  auto [tx, rx] = zundar::make_channel<EventUpdate>();
  std::string ended;
  std::thread reader([&ended, tx = std::move(tx)]() mutable {
    try {
      zundar::events::events2(std::move(tx), 60s);
    } catch (const Error& e) {
      ended = e.joined();
    }
  });
  ASSERT_TRUE(wait_record(cap, "process_events2: exit"));
  zundar::wait_timeout_interruptible::abort_child_processes();
  reader.join();
  EXPECT_EQ(ended, "events: process_events2: exit");
  EXPECT_TRUE(cap.contains("events2_loop: abort signalled, stopping retry"));
  EXPECT_FALSE(cap.contains("process_events2: sending flush"));
  EXPECT_EQ(tool_runs(fakes), 1u);
  EXPECT_EQ(drain(rx, 2, 1s), (std::vector<std::string>{"resource r0"}));

  auto [tx2, rx2] = zundar::make_channel<EventUpdate>();
  EXPECT_EQ(one_run(tx2, true), "Command aborted (shutting down)");
  EXPECT_EQ(tool_runs(fakes), 1u);
}
