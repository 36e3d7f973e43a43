#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/error.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

using namespace std::chrono_literals;
using zundar::platform::Child;
using zundar::platform::Command;
using zundar::platform::Stdio;
using zundar::testing::Fakes;

namespace {

Command fake(const std::string& name, std::vector<std::string> args = {}) {
  Command c;
  c.program = name;
  c.args = std::move(args);
  c.std_in = Stdio::Null;
  return c;
}

}  // namespace

TEST(Process, ArgumentsArriveExactlyAsGiven) {
  Fakes fakes;
  // Every value stays one argument, whatever blanks, quotes or backslashes
  // it holds; none of them can add an argument.
  const std::vector<std::string> args = {
      "plain",   "",           "two words",           "tab\there",   "q\"uote",   "\\\"",
      "trail\\", "a\\\\b c\\", "\" && echo injected", "caf\xc3\xa9", "x\\\\\"y z"};
  auto out = zundar::platform::run_output(fake("velksetup", args));
  EXPECT_TRUE(out.status.success());
  auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 1u);
  std::string expected = "velksetup";
  for (const auto& a : args) {
    std::string q = "\"";
    for (char ch : a) {
      if (ch == '"' || ch == '\\') q += '\\';
      q += ch;
    }
    expected += " " + q + "\"";
  }
  EXPECT_EQ(calls[0], expected);
}

TEST(Process, CapturesOutputExitCodeAndStandardInput) {
  Fakes fakes;
  fakes.scenario("velkadm", "out hello\nerrn oops\nreadline\nexit 3\n");
  Command c = fake("velkadm");
  c.std_in = Stdio::Pipe;
  c.std_out = Stdio::Pipe;
  c.std_err = Stdio::Pipe;
  Child child = Child::spawn(c);
  child.std_in.write_all("n\n");
  auto out = zundar::platform::wait_with_output(child);
  EXPECT_EQ(out.status.code, 3);
  EXPECT_FALSE(out.status.success());
  EXPECT_EQ(out.out, "hello\n");
  EXPECT_EQ(out.err, "oops");
  auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "  stdin: n");
}

TEST(Process, BothPipesAreDrainedTogether) {
  Fakes fakes;
  // Far more than a pipe holds, on stderr first: reading stdout alone would
  // leave the child blocked on stderr forever.
  std::string big(1 << 20, 'e');
  zundar::testing::write_file(fakes.dir().path() / "big.txt", big);
  fakes.scenario("velkadm", "errcat big.txt\ncat big.txt\n");
  auto out = zundar::platform::run_output(fake("velkadm"));
  EXPECT_EQ(out.err.size(), big.size());
  EXPECT_EQ(out.out.size(), big.size());
}

TEST(Process, EnvironmentAdditionsAndClearing) {
  Fakes fakes;
  zundar::testing::ScopedEnv inherited("ZUNDAR_INHERITED", "yes");
  Command c = fake("velkadm");
  c.env = {{"FAKE_LOG_ENV", "ZUNDAR_A,ZUNDAR_INHERITED,zundar_b"},
           {"ZUNDAR_A", "first"},
           {"ZUNDAR_A", "second"}};
#ifdef _WIN32
  // Names differ only in case: one variable, the later entry wins.
  c.env.push_back({"Zundar_B", "x"});
  c.env.push_back({"ZUNDAR_B", "y"});
#else
  c.env.push_back({"zundar_b", "y"});
#endif
  zundar::platform::run_output(c);

  Command cleared = c;
  cleared.clear_env = true;
  cleared.env.push_back({"FAKE_DIR", fakes.dir().str()});
  cleared.env.push_back({"PATH", zundar::platform::get_env("PATH").value_or("")});
#ifdef _WIN32
  // Windows needs SystemRoot to start anything.
  cleared.env.push_back({"SystemRoot", zundar::platform::get_env("SystemRoot").value_or("")});
#endif
  zundar::platform::run_output(cleared);

  auto calls = fakes.calls();
  const std::vector<std::string> expected = {
      "velkadm", "  env ZUNDAR_A=second", "  env ZUNDAR_INHERITED=yes",   "  env zundar_b=y",
      "velkadm", "  env ZUNDAR_A=second", "  env ZUNDAR_INHERITED unset", "  env zundar_b=y"};
  EXPECT_EQ(calls, expected);
}

// A failed start names the program and, when it was searched, where: the
// system's error alone ("File not found") does not say what was missing.
// The message leads with it, so that a caller showing only the outermost
// message shows the program and the cause; the kind stays the system's.
TEST(Process, MissingProgramIsNamedWithWhereItWasSought) {
  namespace fs = std::filesystem;
  zundar::testing::TempDir empty;
  const std::string cwd = zundar::platform::current_dir();
#ifdef _WIN32
  const std::string exe_dir = fs::path(zundar::platform::executable_path()).parent_path().string();
  const std::string path = zundar::platform::get_env("PATH").value_or("");
  const std::string bare_lead = "cannot start 'zundar-no-such-program' (searched " + exe_dir +
                                (cwd == exe_dir ? "" : ", the working directory " + cwd) +
                                ", the system directories and PATH " + path + "): ";
  const std::string relative_lead =
      "cannot start 'ocf/none/agent' (" + (fs::path(cwd) / "ocf\\none\\agent.exe").string() + "): ";
  const std::string absolute = (empty.path() / "none.exe").string();
  const std::string absolute_lead = "cannot start '" + absolute + "'";
#else
  const std::string path = zundar::platform::get_env("PATH").value_or("");
  const std::string bare_lead =
      "cannot start 'zundar-no-such-program' (searched PATH " + path + "): ";
  const std::string relative_lead = "cannot start 'ocf/none/agent' (" + cwd + "/ocf/none/agent): ";
  const std::string absolute = (empty.path() / "none").string();
  const std::string absolute_lead = "cannot start '" + absolute + "': ";
#endif
  struct Case {
    std::string program, lead;
  } cases[] = {
      {"zundar-no-such-program", bare_lead},
      {"ocf/none/agent", relative_lead},
      {absolute, absolute_lead},
  };
  for (const auto& c : cases) {
    for (bool bound : {false, true}) {
      Command cmd = fake(c.program);
      cmd.end_with_parent = bound;
      try {
        Child::spawn(cmd);
        ADD_FAILURE() << c.program;
      } catch (const zundar::Error& e) {
        EXPECT_EQ(e.kind(), zundar::ErrorKind::NotFound) << e.what();
        EXPECT_EQ(e.message().rfind(c.lead, 0), 0u) << e.message() << "\n" << c.lead;
        // The system's text follows.
        EXPECT_GT(e.message().size(), c.lead.size()) << e.message();
        EXPECT_EQ(e.chain().size(), 1u) << e.joined();
      }
    }
  }
#ifndef _WIN32
  // A child's own PATH is the one searched, and with none the default.
  Command own = fake("zundar-no-such-program");
  own.env = {{"PATH", empty.str()}};
  Command none = own;
  none.env = {{"PATH", ""}};
  Command cleared = fake("zundar-no-such-program");
  cleared.clear_env = true;
  const std::pair<Command, std::string> searches[] = {
      {own, "(searched PATH " + empty.str() + "): No such file or directory (os error 2)"},
      {none, "(searched /usr/local/bin:/usr/bin:/bin, as PATH is empty or not set): "},
      {cleared, "(searched /usr/local/bin:/usr/bin:/bin, as PATH is empty or not set): "},
  };
  for (const auto& [cmd, shown] : searches) {
    try {
      Child::spawn(cmd);
      ADD_FAILURE();
    } catch (const zundar::Error& e) {
      EXPECT_NE(e.message().find(shown), std::string::npos) << e.message();
    }
  }
#endif
}

// Where a program was sought comes from the environment (and the working
// directory): a control character there reaches the message escaped, as
// one in the program's name does, never raw into a log line; so does a C1
// control (U+0080 to U+009F, "\xc2\x9b" the one that leads a terminal's
// commands), as the debug formatter escapes it.
TEST(Process, FailedStartShowsNoControlCharacterRaw) {
  zundar::testing::TempDir empty;
  zundar::testing::ScopedEnv path("PATH", empty.str() + "/\x1b[31mred\nline\xc2\x85next");
  try {
    Child::spawn(
        fake("zundar-no-such\tprogram\xc2\x9b"
             "31m\xc2\xa0"));
    ADD_FAILURE();
  } catch (const zundar::Error& e) {
    const std::string m = e.joined();
    EXPECT_EQ(std::count_if(m.begin(), m.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
              0)
        << m;
    for (size_t i = 0; i + 1 < m.size(); ++i) {
      const auto next = static_cast<unsigned char>(m[i + 1]);
      EXPECT_FALSE(m[i] == '\xc2' && next >= 0x80 && next <= 0x9f) << m;
    }
    // A character past the C1 controls (a no-break space) stays as it is.
    EXPECT_NE(m.find("zundar-no-such\\u{9}program\\u{9b}31m\xc2\xa0"), std::string::npos) << m;
    EXPECT_NE(m.find("\\u{1b}[31mred\\u{a}line\\u{85}next"), std::string::npos) << m;
  }
}

TEST(Process, MissingProgramAndBatchFiles) {
  try {
    Child::spawn(fake("zundar-no-such-program"));
    FAIL();
  } catch (const zundar::Error& e) {
    EXPECT_EQ(e.kind(), zundar::ErrorKind::NotFound) << e.what();
  }
#ifdef _WIN32
  for (const char* name : {"run.bat", "RUN.CMD", "dir/x.Bat"}) {
    try {
      Child::spawn(fake(name, {"a"}));
      ADD_FAILURE() << name;
    } catch (const zundar::Error& e) {
      EXPECT_EQ(e.kind(), zundar::ErrorKind::InvalidData);
      EXPECT_EQ(e.message().rfind(std::string("cannot start '") + name + "'", 0), 0u)
          << e.message();
    }
  }
#endif
}

#ifndef _WIN32
// A program that is there but may not be run is reported as such, not as
// missing, whether named by its path or found on PATH; a runnable one of the
// same name later on PATH is still taken.
TEST(Process, ProgramWithoutExecutePermission) {
  namespace fs = std::filesystem;
  Fakes fakes;
  zundar::testing::TempDir locked, runnable;
  const fs::path file = locked.path() / "zundar-not-runnable";
  zundar::testing::write_file(file, "#!/bin/sh\nexit 0\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string program, path;
  } cases[] = {
      {file.string(), ""},
      {"zundar-not-runnable", locked.str()},
      {"zundar-not-runnable", "/nonexistent:" + locked.str()},
      {"zundar-not-runnable", locked.str() + ":/nonexistent"},
  };
  for (const auto& c : cases) {
    for (bool bound : {false, true}) {
      Command cmd = fake(c.program);
      if (!c.path.empty()) cmd.env = {{"PATH", c.path}};
      cmd.end_with_parent = bound;
      try {
        Child::spawn(cmd);
        ADD_FAILURE() << c.program << " " << c.path;
      } catch (const zundar::Error& e) {
        EXPECT_NE(e.message().find(": Permission denied"), std::string::npos)
            << e.message() << " " << c.path;
        EXPECT_EQ(e.kind(), zundar::ErrorKind::Os);
      }
    }
  }
  fs::copy_file(Fakes::program_path("velkadm"), runnable.path() / "zundar-not-runnable");
  Command later = fake("zundar-not-runnable");
  later.env = {{"PATH", locked.str() + ":" + runnable.str()}};
  Child child = Child::spawn(later);
  child.wait();

  // A directory of that name (searchable, so "executable") is no program:
  // the search goes on past it, and alone it is reported as not runnable.
  zundar::testing::TempDir shadow;
  fs::create_directory(shadow.path() / "zundar-not-runnable");
  Command past_dir = fake("zundar-not-runnable");
  past_dir.env = {{"PATH", shadow.str() + ":" + runnable.str()}};
  Child::spawn(past_dir).wait();
  Command only_dir = fake("zundar-not-runnable");
  only_dir.env = {{"PATH", shadow.str()}};
  try {
    Child::spawn(only_dir);
    ADD_FAILURE() << "a directory was run";
  } catch (const zundar::Error& e) {
    EXPECT_NE(e.message().find(": Permission denied"), std::string::npos) << e.message();
  }
}
#endif

TEST(Process, RelativeAgentPathResolvesAgainstWorkingDirectory) {
  Fakes fakes;
  namespace fs = std::filesystem;
  fs::create_directories(fakes.dir().path() / "ocf" / "test");
  fs::copy_file(
      Fakes::program_path("velkadm"),
      fakes.dir().path() / "ocf" / "test" /
          (std::string("agent") + (Fakes::program_path("x").ends_with(".exe") ? ".exe" : "")));
  auto old = fs::current_path();
  zundar::platform::set_current_dir(fakes.dir().str());
  auto out = zundar::platform::run_output(fake("ocf/test/agent", {"monitor"}));
  zundar::platform::set_current_dir(old.string());
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(fakes.calls(), std::vector<std::string>{"agent \"monitor\""});
}

TEST(Process, KillAndStatusQueries) {
  Fakes fakes;
  fakes.scenario("velkadm", "sleep 30000\n");
  Child child = Child::spawn(fake("velkadm"));
  EXPECT_EQ(child.try_wait(), std::nullopt);
  child.kill();
  auto st = child.wait();
#ifdef _WIN32
  EXPECT_EQ(st.code, 1);
#else
  EXPECT_EQ(st.code, std::nullopt);  // ended by a signal
#endif
  // The status is kept: asking again, or killing again, is harmless.
  EXPECT_EQ(child.try_wait(), st);
  EXPECT_NO_THROW(child.kill());
}

// A child bound to its parent's life ends when the parent is killed. The
// grandchild shares the parent's output pipe (it says "ready" there once it
// runs), whose end the test sees only once both are gone.
TEST(Process, BoundChildEndsWithItsParent) {
  Fakes fakes;
  fakes.scenario("velksetup", "spawn-bound velkadm\nsleep 60000\n");
  fakes.scenario("velkadm", "out ready\nsleep 20000\n");
  Command cmd = fake("velksetup");
  cmd.std_in = Stdio::Null;
  cmd.std_out = Stdio::Pipe;
  Child parent = Child::spawn(cmd);
  char buf[6] = {};
  size_t got = 0;
  while (got < sizeof buf) {
    const size_t n = parent.std_out.read(buf + got, sizeof buf - got);
    ASSERT_GT(n, 0u);
    got += n;
  }
  ASSERT_EQ(std::string(buf, 6), "ready\n");
  parent.kill();
  parent.wait();
  auto rest = std::async(std::launch::async, [&] { return parent.std_out.read_to_end(); });
  EXPECT_EQ(rest.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fakes.calls(), (std::vector<std::string>{"velksetup", "velkadm"}));

  // Failures to start are reported as for any child.
  Command missing = fake("zundar-no-such-program");
  missing.end_with_parent = true;
  try {
    Child::spawn(missing);
    ADD_FAILURE();
  } catch (const zundar::Error& e) {
    EXPECT_EQ(e.kind(), zundar::ErrorKind::NotFound) << e.what();
  }
  fakes.scenario("velkadm", "exit 0\n");
  Command ok = fake("velkadm");
  ok.end_with_parent = true;
  Child bound = Child::spawn(ok);
  EXPECT_TRUE(bound.wait().success());
}

// A child of its own group takes everything it started with it: when it is
// killed, when it has exited and is reaped, and when the Child is dropped.
// The grandchild shares the child's output pipe (it writes its id to a file
// and "ready" there once it runs), whose end the test sees only once both are
// gone, and would otherwise run for 20 seconds.
TEST(Process, GroupEndsWithItsLeader) {
  Fakes fakes;
  fakes.scenario("velkadm", "pidfile grandchild.pid\nout ready\nsleep 20000\n");
  const auto pidfile = fakes.dir().path() / "grandchild.pid";
  struct Case {
    const char* what;
    std::string scenario;
    std::function<void(Child&)> end;
  };
  const Case cases[] = {
      {"killed", "spawn velkadm\nsleep 60000\n",
       [](Child& c) {
         c.kill();
         c.wait();
       }},
      {"reaped after it exited", "spawn velkadm\nsleep 300\nexit 4\n",
       [](Child& c) {
         // Polled, as the waits with a limit do, and then waited for.
         while (!c.try_wait()) std::this_thread::sleep_for(10ms);
         EXPECT_EQ(c.wait().code, 4);
       }},
      {"dropped", "spawn velkadm\nsleep 60000\n", [](Child& c) { Child gone(std::move(c)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(pidfile);
    fakes.scenario("velksetup", c.scenario);
    Command cmd = fake("velksetup");
    cmd.std_out = Stdio::Pipe;
    cmd.own_group = true;
    Child parent = Child::spawn(cmd);
    zundar::platform::PipeReader out = std::move(parent.std_out);
    char buf[6] = {};
    size_t got = 0;
    while (got < sizeof buf) {
      const size_t n = out.read(buf + got, sizeof buf - got);
      ASSERT_GT(n, 0u);
      got += n;
    }
    ASSERT_EQ(std::string(buf, 6), "ready\n");
    const auto grandchild = zundar::testing::read_pidfile(pidfile, 10s);
    ASSERT_TRUE(grandchild);
    c.end(parent);
    auto rest = std::async(std::launch::async, [&] { return out.read_to_end(); });
    EXPECT_EQ(rest.wait_for(10s), std::future_status::ready);
    const bool ended = zundar::testing::process_ended(*grandchild, 10s);
    EXPECT_TRUE(ended);
    // Only if the test failed: a number that has ended may be someone else's.
    if (!ended) zundar::testing::kill_process(*grandchild);
    rest.wait();
  }
}

// A captured stream keeps only its head but is read to its end: the writer
// neither blocks nor sees its pipe closed (the fake ends with 141 then).
TEST(Process, CapturedHeadIsBoundedAndTheRestReadToTheEnd) {
  Fakes fakes;
  fakes.scenario("velkadm", "fill 3000000\nerrfill 70000\nexit 0\n");
  Command c = fake("velkadm");
  c.std_out = Stdio::Pipe;
  c.std_err = Stdio::Pipe;
  Child child = Child::spawn(c);
  auto out = zundar::platform::wait_with_output(child, zundar::platform::kLoggedOutputHead);
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.out, std::string(65536, 'x'));
  EXPECT_EQ(out.out_dropped, 3000000u - 65536u);
  EXPECT_EQ(out.err, std::string(65536, 'x'));
  EXPECT_EQ(out.err_dropped, 70000u - 65536u);

  // A head that would end inside a character ends before it; the cut bytes
  // count as dropped. Output that fits is kept whole, partial or not.
  struct Case {
    std::string written;
    size_t keep;
    std::string kept;
    uint64_t dropped;
  };
  const std::string a(9, 'a');
  const Case cases[] = {
      {a + "\xc3\xa9tail", 10, a, 6},     {a + "\xe2\x80\xa2", 10, a, 3},
      {a + "\xe2\x80\xa2", 11, a, 3},     {a + "b\xe2\x80\xa2", 10, a + "b", 3},
      {a + "\xf0\x9f\x98\x80", 12, a, 4}, {a + "b\xc3\xa9", 12, a + "b\xc3\xa9", 0},
      {a + "bc", 10, a + "b", 1},         {a + "b\xe2", 11, a + "b\xe2", 0},
  };
  for (const auto& k : cases) {
    zundar::testing::write_file(fakes.dir().path() / "text.bin", k.written);
    fakes.scenario("velkadm", "cat text.bin\n");
    Command t = fake("velkadm");
    t.std_out = Stdio::Pipe;
    Child tc = Child::spawn(t);
    const auto head = tc.std_out.read_head(k.keep);
    tc.wait();
    EXPECT_EQ(head.text, k.kept) << k.written;
    EXPECT_EQ(head.dropped, k.dropped) << k.written;
  }
}

TEST(Process, ChildrenInheritOnlyTheirStandardStreams) {
  // A pipe left inheritable (as sockets are by default on Windows, or as a
  // library may open a descriptor without close-on-exec): a child must not
  // hold its writing end, or its reader would not see the end while the
  // child lives.
#ifdef _WIN32
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
  zundar::platform::PipeReader reader(reinterpret_cast<intptr_t>(r));
  auto close_writer = [w] { CloseHandle(w); };
#else
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  zundar::platform::PipeReader reader(p[0]);
  auto close_writer = [w = p[1]] { close(w); };
#endif
  Fakes fakes;
  fakes.scenario("velkadm", "sleep 20000\n");
  Child child = Child::spawn(fake("velkadm"));
  close_writer();
  char buf[1];
  EXPECT_EQ(reader.read(buf, 1), 0u);
  EXPECT_EQ(child.try_wait(), std::nullopt);  // the end came while the child ran
  child.kill();
  child.wait();
}

TEST(Process, ConcurrentSpawnsDoNotLeakPipes) {
  Fakes fakes;
  // The sleepers outlast the reads by far, so a slow, busy machine is not
  // taken for a leak.
  fakes.scenario("velkadm", "sleep 120000\n");
  fakes.scenario("velksetup", "out hi\n");
  // While one thread starts long-lived children, another reads a short one's
  // output to its end: the end comes only if no long-lived child holds a copy
  // of the short one's pipe.
  std::vector<Child> sleepers;
  std::mutex mu;
  std::atomic<bool> done{false};
  std::thread starter([&] {
    while (!done) {
      Child c = Child::spawn(fake("velkadm"));
      std::lock_guard lk(mu);
      sleepers.push_back(std::move(c));
      if (sleepers.size() >= 20) break;
    }
  });
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    auto out = zundar::platform::run_output(fake("velksetup"));
    EXPECT_EQ(out.out, "hi\n");
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  done = true;
  starter.join();
  for (auto& c : sleepers) {
    c.kill();
    c.wait();
  }
  // A leaked pipe would hold a read until a 120-second sleeper ends.
  EXPECT_LT(elapsed, 100s);
}
