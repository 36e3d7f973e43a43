#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "main/control_pipe.hpp"
#include "platform/control_listener.hpp"
#include "test_support.hpp"
#include "util/channel.hpp"
#include "util/log.hpp"

using namespace std::chrono_literals;
using zundar::log::Capture;
using zundar::main_windows::ControlCommand;
using zundar::main_windows::serve_control_pipe;
using zundar::platform::ControlClient;
using zundar::platform::ControlListener;
using zundar::platform::send_control_text;
using zundar::testing::read_file;
using zundar::testing::TempDir;

namespace {

constexpr auto kPatience = 20s;  // Wine can be slow to start a thread

// Collects the commands handed on. Shared with the connection threads, which
// outlive the test that started them.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ControlCommand> got;

  bool wait_for(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kPatience, [&] { return got.size() >= n; });
  }
  std::vector<ControlCommand> snapshot() {
    std::lock_guard lk(mu);
    return got;
  }
};

template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ControlPipe : public ::testing::Test {
 protected:
  ControlPipe() : stderr_(dir_.file("stderr.log")) {}

  // Tests run side by side, so each gets a name of its own.
  std::string unique_name() const {
#ifdef _WIN32
    return R"(\\.\pipe\zundar-test-)" + std::to_string(std::random_device{}()) + "-" +
           std::to_string(counter_++);
#else
    return dir_.file("zundar-" + std::to_string(counter_++) + ".sock");
#endif
  }

  std::string start() {
    std::string name = unique_name();
    serve_control_pipe(name, [rec = recorder_](ControlCommand c) {
      {
        std::lock_guard lk(rec->mu);
        rec->got.push_back(c);
      }
      rec->cv.notify_all();
    });
    return name;
  }

  std::string stderr_text() const { return read_file(dir_.file("stderr.log")); }
  bool stderr_becomes(const std::string& expected) const {
    return eventually([&] { return stderr_text() == expected; });
  }
  bool logged(const std::string& message) const {
    return eventually([&] { return logs_.contains(message); });
  }

  TempDir dir_;
  Capture logs_{zundar::log::LevelFilter::Debug};
  zundar::testing::StderrToFile stderr_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  mutable int counter_ = 0;
};

TEST_F(ControlPipe, CommandsAreHandedOnOncePerConnection) {
  const std::string name = start();
  EXPECT_TRUE(logged("named-pipes-handler: waiting for connections on " + name));
  const std::vector<std::pair<std::string, ControlCommand>> cases = {
      {"SIGHUP", ControlCommand::Reload},
      {"SIGINT", ControlCommand::Stop},
      {"SIGTERM", ControlCommand::Stop},
  };
  std::vector<ControlCommand> expected;
  for (const auto& [text, command] : cases) {
    send_control_text(name, text);
    expected.push_back(command);
    // Waiting for each before the next shows that none was handed on twice.
    ASSERT_TRUE(recorder_->wait_for(expected.size())) << text;
    EXPECT_EQ(recorder_->snapshot(), expected) << text;
  }
  EXPECT_EQ(stderr_text(), "");
}

// Printable text is reported as it came; control characters escaped, so a
// client can neither forge a record nor drive the reader's terminal.
TEST_F(ControlPipe, AnyOtherTextIsReportedOnStandardError) {
  const std::string name = start();
  const std::pair<std::string, std::string> texts[] = {
      {"SIGHUP\n", "SIGHUP\\n"},
      {"sighup", "sighup"},
      {"SIGHUP ", "SIGHUP "},
      {" SIGHUP", " SIGHUP"},
      {"SIGHUPSIGHUP", "SIGHUPSIGHUP"},
      {"SIGTERM\r\n", "SIGTERM\\r\\n"},
      {"caf\xc3\xa9 \"q\" \\", "caf\xc3\xa9 \"q\" \\"},
      {"x\nUnknown signal received: forged", "x\\nUnknown signal received: forged"},
      {"\x1b[2J\x1b]0;title\x07\t", "\\u{1b}[2J\\u{1b}]0;title\\u{7}\\t"},
  };
  std::string expected;
  for (const auto& [text, shown] : texts) {
    send_control_text(name, text);
    expected += "Unknown signal received: " + shown + "\n";
    ASSERT_TRUE(stderr_becomes(expected)) << stderr_text();
  }
  // An empty connection is neither a command nor reported.
  send_control_text(name, "");
  send_control_text(name, "SIGINT");
  ASSERT_TRUE(recorder_->wait_for(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder_->snapshot(), std::vector{ControlCommand::Stop});
  EXPECT_EQ(stderr_text(), expected);
  for (const auto& r : logs_.records()) EXPECT_GT(r.level, zundar::log::Level::Warn) << r.message;
}

TEST_F(ControlPipe, TextCountsOnlyOnceTheClientCloses) {
  const std::string name = start();
  auto client = ControlClient::connect(name);
  client.write_all("SIGTE");
  client.write_all("RM");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(recorder_->snapshot().empty());
  client.close();
  ASSERT_TRUE(recorder_->wait_for(1));
  EXPECT_EQ(recorder_->snapshot(), std::vector{ControlCommand::Stop});
}

TEST_F(ControlPipe, ReadErrorsAndFailedSendsEndOnlyThatConnection) {
  // The wiring the daemon uses: the command goes onto a channel, whose
  // receiver is already gone here.
  auto [tx, rx] = zundar::make_channel<ControlCommand>();
  rx.close();
  const std::string closed_name = unique_name();
  serve_control_pipe(closed_name, [tx = tx](ControlCommand c) { tx.send(c); });
  send_control_text(closed_name, "SIGHUP");
  EXPECT_TRUE(logged(
      "named-pipes-handler: failed to send events (service already shutting down): sending on "
      "a disconnected channel"));

  const std::string name = start();
  send_control_text(name, "SIG\xffHUP");
  EXPECT_TRUE(
      logged("Error in reading from connection: invalid utf-8 sequence of 1 bytes from index 3"));
  // The listener keeps serving.
  send_control_text(name, "SIGHUP");
  ASSERT_TRUE(recorder_->wait_for(1));
  EXPECT_EQ(recorder_->snapshot(), std::vector{ControlCommand::Reload});
  EXPECT_EQ(stderr_text(), "");
}

TEST_F(ControlPipe, OverlongTextIsReadToItsEndButNeverACommand) {
  const std::string name = start();
  // The server keeps reading past its limit: otherwise this write would
  // block or fail once the buffers are full.
  const std::string keep = "SIGHUP" + std::string(zundar::main_windows::kMaxControlText - 7, 'x');
  send_control_text(name, keep + "\xc3\xa9" + std::string(1 << 20, 'y'));
  // The cut falls inside the two-byte character, which is dropped whole.
  ASSERT_TRUE(stderr_becomes("Unknown signal received: " + keep + "\n")) << stderr_text().size();
  EXPECT_TRUE(recorder_->snapshot().empty());
}

TEST_F(ControlPipe, NameInUseMakesCreationFail) {
  const std::string name = unique_name();
  {
    // Another process holding the name, or a second daemon.
    auto squatter = ControlListener::create(name);
    EXPECT_THROW(serve_control_pipe(name, [](ControlCommand) {}), zundar::Error);
  }
  // Once the holder is gone (on POSIX its socket file stays behind), the
  // name can be taken.
  serve_control_pipe(name, [rec = recorder_](ControlCommand c) {
    std::lock_guard lk(rec->mu);
    rec->got.push_back(c);
    rec->cv.notify_all();
  });
  send_control_text(name, "SIGHUP");
  EXPECT_TRUE(recorder_->wait_for(1));
}

TEST_F(ControlPipe, ClientFailsWhenNothingListens) {
  try {
    send_control_text(unique_name(), "SIGHUP");
    FAIL() << "connected to nothing";
  } catch (const zundar::Error& e) {
    EXPECT_EQ(e.kind(), zundar::ErrorKind::NotFound) << e.what();
  }
}

#ifndef _WIN32
TEST_F(ControlPipe, SocketIsAFileForItsOwnerOnly) {
  namespace fs = std::filesystem;
  const std::string name = start();
  EXPECT_TRUE(fs::is_socket(name));
  EXPECT_EQ(fs::status(name).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Whatever else sits at the path is never removed to make room.
  const std::string other = unique_name();
  zundar::testing::write_file(other, "keep me");
  EXPECT_THROW(serve_control_pipe(other, [](ControlCommand) {}), zundar::Error);
  EXPECT_EQ(read_file(other), "keep me");
}
#endif

}  // namespace
