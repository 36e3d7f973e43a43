// The built control program in an installation directory of its own, against
// the fake tools, agents, editor and viewers, with a control listener of the
// test that records every text sent to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#endif

#include "platform/control_listener.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zundar::testing::read_file;
using zundar::testing::write_file;
namespace fs = std::filesystem;
namespace platform = zundar::platform;

namespace {

#ifdef _WIN32
const std::string kExe = ".exe";
#else
const std::string kExe = "";
#endif

// Collects the texts sent to its control listener. It lives, with its
// thread, until the test program ends.
class Recorder {
 public:
  static Recorder& get() {
    static Recorder* r = new Recorder();
    return *r;
  }
  const std::string& name() const { return name_; }

  // The texts received since the last call. A marker sent after the program
  // under test has ended arrives after anything that program sent.
  std::vector<std::string> take() {
    const std::string mark = "MARK" + std::to_string(++marks_);
    platform::send_control_text(name_, mark);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s,
                 [&] { return std::find(texts_.begin(), texts_.end(), mark) != texts_.end(); });
    std::vector<std::string> out;
    for (auto& t : texts_) {
      if (t == mark) break;
      out.push_back(t);
    }
    texts_.clear();
    return out;
  }

 private:
  Recorder() {
#ifdef _WIN32
    name_ = "\\\\.\\pipe\\zundarctl-test-" + std::to_string(std::random_device()());
#else
    name_ = dir_.file("ctl.sock");
#endif
    auto listener =
        std::make_shared<platform::ControlListener>(platform::ControlListener::create(name_));
    std::thread([this, listener] {
      for (;;) {
        try {
          platform::ControlConnection c = listener->accept();
          std::string text;
          char buf[256];
          for (size_t n; (n = c.read(buf, sizeof buf)) > 0;) text.append(buf, n);
          std::lock_guard lock(mu_);
          texts_.push_back(text);
          cv_.notify_all();
        } catch (...) {
        }
      }
    }).detach();
  }
  zundar::testing::TempDir dir_;
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  int marks_ = 0;
};

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// An installation directory: the program, the fake tools beside it, a main
// file naming the snippet directory "snippets", and the fake agents.
class Install {
 public:
  Install() {
    fs::copy_file(ZUNDARCTL_EXE, dir_.path() / ("zundarctl" + kExe));
    for (const char* tool : {"velksetup", "hostname", "net.exe", "cat", "editor"}) {
      add_tool(tool);
    }
    for (const char* agent : {"guard", "velk", "ip", "svc"}) {
      fs::create_directories(dir_.path() / "ocf" / "ostrel");
      fs::copy_file(zundar::testing::Fakes::program_path("fake_tool"),
                    dir_.path() / "ocf" / "ostrel" / (agent + kExe));
    }
    fs::create_directory(dir_.path() / "snippets");
    write("zundar.toml", "snippets = \"snippets\"\n");
    fakes_.scenario("hostname", "out node1\n");
    for (const char* xml : {"guard", "velk"}) {
      fs::copy_file(fs::path(ZUNDARCTL_DATA) / (std::string(xml) + ".xml"),
                    fakes_.dir().path() / (std::string(xml) + ".xml"));
    }
    fakes_.scenario("guard", "[meta-data]\ncat guard.xml\n[describe]\noutn guard\n");
    fakes_.scenario("velk",
                    "[meta-data]\ncat velk.xml\n[monitor]\nexit 8\n[describe]\noutn velk\n");
  }

  void add_tool(const std::string& name) {
    std::string file = name;
    if (!file.ends_with(".exe")) file += kExe;
    fs::copy_file(zundar::testing::Fakes::program_path("fake_tool"), dir_.path() / file,
                  fs::copy_options::overwrite_existing);
  }

  const fs::path& dir() const { return dir_.path(); }
  fs::path snippet(const std::string& name) const { return dir_.path() / "snippets" / name; }
  // A snippet's path as the program shows it: under the relative directory
  // that the main file names.
  static std::string shown(const std::string& name) {
    return (fs::path("snippets") / name).string();
  }
  void write(const std::string& rel, const std::string& text) {
    write_file(dir_.path() / rel, text);
  }
  const zundar::testing::Fakes& fakes() const { return fakes_; }

  // The calls of the fakes whose names are given, in order, without their
  // environment lines.
  std::vector<std::string> calls(std::initializer_list<std::string> names) const {
    std::vector<std::string> out;
    for (const auto& line : fakes_.calls()) {
      for (const auto& n : names) {
        if (line == n || line.rfind(n + " ", 0) == 0) out.push_back(line);
      }
    }
    return out;
  }

  // The program with these arguments, as the tests run it.
  platform::Command command(std::vector<std::string> args,
                            std::vector<std::pair<std::string, std::string>> env = {}) const {
    platform::Command cmd;
    cmd.program = (dir_.path() / ("zundarctl" + kExe)).string();
    cmd.args = std::move(args);
    cmd.env = {
        {"ZUNDAR_CONTROL_NAME", Recorder::get().name()}, {"NO_COLOR", "1"}, {"EDITOR", "editor"}};
#ifndef _WIN32
    // Only the installation directory: the tools and viewers it holds are
    // the only ones found.
    cmd.env.emplace_back("PATH", dir_.str());
#endif
    for (auto& e : env) cmd.env.push_back(std::move(e));
    return cmd;
  }

  Outcome run(std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> env = {},
              const std::string& input = "", bool stdout_closed = false) {
    platform::Command cmd = command(std::move(args), std::move(env));
    cmd.std_in = input.empty() ? platform::Stdio::Null : platform::Stdio::Pipe;
    cmd.std_out = cmd.std_err = platform::Stdio::Pipe;
    platform::Child child = platform::Child::spawn(cmd);
    // Nobody reads standard output: every write to it fails.
    if (stdout_closed) child.std_out.close();
    // A program that loops (an editor loop that never ends, a question asked
    // for ever) is ended, so the test fails instead of hanging.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 60s, [&] { return done; })) child.kill();
    });
    if (!input.empty()) {
      child.std_in.write_all(input);
      child.std_in.close();
    }
    platform::Output o = platform::wait_with_output(child);
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    return {o.status.code.value_or(-1), o.out, o.err};
  }

 private:
  zundar::testing::Fakes fakes_;
  zundar::testing::TempDir dir_;
};

const std::string kDotNone = "";

}  // namespace

TEST(Program, MainFileProblemsAndCompletion) {
  Install node;
  for (const char* main : {"statistics-poll-interval = 5\n", "snippets = [\n"}) {
    node.write("zundar.toml", main);
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"ls"}, {"enable", "a"}}) {
      Outcome r = node.run(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "Error: Could not get snippets path from config file\n");
      EXPECT_EQ(r.out, "");
    }
  }
  fs::remove(node.dir() / "zundar.toml");
  Outcome r = node.run({"-c", "missing.toml", "status"});
  EXPECT_EQ(r.code, 1);
  // Completion needs no configuration.
  r = node.run({"generate-completion"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("complete -F _zundarctl"));
  r = node.run({"generate-completion", "fish"});
  EXPECT_THAT(r.out, HasSubstr("complete -c zundarctl"));
  r = node.run({"evict", "--delay", "0"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("Value has to be a positive integer"));
  r = node.run({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "zundarctl 1.11.0-rc.1\n");
}

TEST(Program, EnableDisableRemoveAndReload) {
  Install node;
  write_file(node.snippet("a.toml.disabled"), "[[debugger]]\n");
  Outcome r = node.run({"enable", "a"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Enabling '" + Install::shown("a.toml.disabled") + "'...\n");
  EXPECT_TRUE(fs::exists(node.snippet("a.toml")));
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));

  // Again: nothing to enable, no reload.
  r = node.run({"enable", "a"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "WARN: '" + Install::shown("a.toml.disabled") + "' does not exist, doing nothing\n");
  EXPECT_THAT(Recorder::get().take(), ElementsAre());

  // A disabled twin is never replaced.
  write_file(node.snippet("a.toml.disabled"), "[[umh]]\n");
  r = node.run({"disable", "a"});
  EXPECT_EQ(r.out,
            "WARN: '" + Install::shown("a.toml.disabled") + "' already exists, doing nothing\n");
  EXPECT_EQ(read_file(node.snippet("a.toml")), "[[debugger]]\n");
  EXPECT_THAT(Recorder::get().take(), ElementsAre());
  r = node.run({"enable", "a"});
  EXPECT_EQ(r.out, "WARN: '" + Install::shown("a.toml") + "' already exists, doing nothing\n");
  fs::remove(node.snippet("a.toml.disabled"));

  // --now on a snippet without promoter sections stops nothing.
  r = node.run({"disable", "--now", "a.toml", "b"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(node.snippet("a.toml.disabled")));
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));
  EXPECT_TRUE(node.calls({"guard", "velk"}).empty());

  // rm asks; the end of input answers no.
  r = node.run({"rm", "--disabled", "a"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Remove '" + Install::shown("a.toml.disabled") + "'? [N/y] ");
  EXPECT_TRUE(fs::exists(node.snippet("a.toml.disabled")));
  EXPECT_THAT(Recorder::get().take(), ElementsAre());
  r = node.run({"rm", "--disabled", "a"}, {}, "y\n");
  EXPECT_FALSE(fs::exists(node.snippet("a.toml.disabled")));
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));

  // A daemon that is not running: the change stays, the command fails.
  write_file(node.snippet("c.toml"), "[[umh]]\n");
  r = node.run({"rm", "-f", "c"}, {{"ZUNDAR_CONTROL_NAME", node.dir().string() + "/none"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: Couldn't connect to zundar service via "));
  EXPECT_THAT(r.err, HasSubstr("\n(try: sc query zundar)\nerror message is "));
  EXPECT_FALSE(fs::exists(node.snippet("c.toml")));
}

TEST(Program, NamesStayInTheSnippetDirectory) {
  Install node;
  node.write("other.toml.disabled", "[[debugger]]\n");
  const std::string main_file = read_file(node.dir() / "zundar.toml");
  for (std::vector<std::string> args : {std::vector<std::string>{"disable", "../zundar"},
                                        {"rm", "-f", "../zundar.toml"},
                                        {"enable", "../other"},
                                        {"edit", "--type", "debugger", "../new"}}) {
    Outcome r = node.run(args);
    EXPECT_EQ(r.code, 1) << args.front();
    EXPECT_EQ(r.err, "Error: Snippet name '" + args.back() +
                         "' is not a file name in the snippet directory (name other files by "
                         "their absolute path)\n")
        << args.front();
  }
  EXPECT_EQ(read_file(node.dir() / "zundar.toml"), main_file);
  EXPECT_EQ(read_file(node.dir() / "other.toml.disabled"), "[[debugger]]\n");
  EXPECT_FALSE(fs::exists(node.dir() / "new.toml"));
  EXPECT_THAT(node.calls({"editor"}), ElementsAre());
  EXPECT_THAT(Recorder::get().take(), ElementsAre());
}

TEST(Program, ListAndCat) {
  Install node;
  write_file(node.snippet("p.toml"),
             "[[promoter]]\n[promoter.resources.r0]\nstart = [\"ocf:ostrel:ip ip=1\"]\n");
  write_file(node.snippet("m.toml"), "[[prometheus]]\naddress = \"127.0.0.1:9000\"\n");
  write_file(node.snippet("x.toml.disabled"), "[[agentx]]\n");
  Outcome r = node.run({"ls"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Install::shown("m.toml") + ":\n- Prometheus: 127.0.0.1:9000\n" +
                       Install::shown("p.toml") +
                       ":\n- Promoter: r0; start = [\"ocf:ostrel:ip ip=1\"]\n");
  r = node.run({"ls", "--disabled"});
  EXPECT_EQ(r.out, Install::shown("x.toml.disabled") + ":\n- AgentX: localhost:705\n");
  r = node.run({"ls", "q", "m.conf"});
  EXPECT_EQ(r.out, Install::shown("q.toml") + ":\nWARN: '" + Install::shown("q.toml") +
                       "' does not exist, doing nothing\n");
  EXPECT_EQ(r.err,
            "File 'm.conf' has an extension, but it is not the expected one ('.toml'), "
            "ignoring\n");

  // An unreadable snippet ends the listing.
  write_file(node.snippet("bad.toml"), "[[promoter\n");
  r = node.run({"ls", "bad", "m"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, Install::shown("bad.toml") + ":\n");
  EXPECT_THAT(r.err, HasSubstr("Error: Could not parse config files including snippets"));

  // The first viewer that runs and succeeds.
  node.fakes().scenario("cat", "out shown\n");
  r = node.run({"cat", "m", "q"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Displaying " + Install::shown("m.toml") + "...\n");
  EXPECT_EQ(r.out,
            "shown\nWARN: '" + Install::shown("q.toml") + "' does not exist, doing nothing\n");
  node.add_tool("bat");
  node.fakes().scenario("bat", "exit 1\n");
  r = node.run({"cat", "m"});
  // The fakes log each argument in its quoted form: a backslash doubled.
  std::string logged = Install::shown("m.toml");
  for (size_t at = 0; (at = logged.find('\\', at)) != std::string::npos; at += 2) {
    logged.insert(at, 1, '\\');
  }
  EXPECT_THAT(
      node.calls({"bat", "cat"}),
      ElementsAre("cat \"" + logged + "\"", "bat \"" + logged + "\"", "cat \"" + logged + "\""));
  fs::remove(node.dir() / ("cat" + kExe));
  fs::remove(node.dir() / ("bat" + kExe));
  r = node.run({"cat", "m"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Displaying " + Install::shown("m.toml") + "...\n");
  EXPECT_EQ(r.out, "");
}

TEST(Program, EditorLoop) {
  Install node;
  const std::string promoter =
      "[[promoter]]\n[promoter.resources.r0]\nstart = [\"ocf:ostrel:ip ip=1\"]\n";
  auto no_temp_left = [&] {
    for (const auto& e : fs::directory_iterator(node.dir() / "snippets")) {
      if (e.path().extension() == ".tmp") return false;
    }
    return true;
  };

  // A new snippet from its template, saved as it was handed over.
  Outcome r = node.run({"edit", "--type", "debugger", "dbg"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(node.snippet("dbg.toml")),
            "[[debugger]]\n# NOTE: make sure the log level in your [[log]] section is at least on "
            "level 'debug'\n");
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));
  EXPECT_THAT(node.calls({"editor"}).size(), 1u);

  // Saved empty: nothing written, nothing reloaded.
  node.fakes().scenario("editor", "write \n");
  r = node.run({"edit", "empty"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "WARN: Edit aborted, empty file saved\n");
  EXPECT_FALSE(fs::exists(node.snippet("empty.toml")));
  EXPECT_THAT(Recorder::get().take(), ElementsAre());
  EXPECT_TRUE(no_temp_left());

  // An existing snippet saved unchanged is left alone.
  write_file(node.snippet("p.toml"), promoter);
  const auto mtime = fs::last_write_time(node.snippet("p.toml"));
  node.fakes().scenario("editor", "keep seen\n");
  r = node.run({"edit", "p"});
  EXPECT_EQ(r.out, "WARN: Edit aborted, no new changes have been made\n");
  EXPECT_EQ(fs::last_write_time(node.snippet("p.toml")), mtime);
  EXPECT_EQ(read_file(node.fakes().dir().path() / "seen"),
            "#| Please edit the snippet below. Lines beginning with a '#|' will be ignored,\n"
            "#| and an empty file will abort the edit. If an error occurs while saving this file "
            "will be\n#| reopened with the relevant failures.\n#|\n#| Happy editing:\n" +
                promoter);

  // A mount unit on top reopens the editor with the error; the second pass
  // mends it and the snippet is saved. The operator's own "#|" line goes.
  node.fakes().scenario(
      "editor",
      "[* #4]\nreplace ip=1\" ip=1\",\"data.mount\"\n"
      "[* #5]\nkeep seen2\nreplace \"data.mount\" \"ocf:ostrel:svc\\x20a=1\"\\n#|\\x20note\\n\n");
  r = node.run({"edit", "p"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(read_file(node.fakes().dir().path() / "seen2"),
              HasSubstr("#|\n#| Error: Mount unit should not be the topmost unit, consider using "
                        "an OCF file system RA\n[[promoter]]"));
  EXPECT_EQ(
      read_file(node.snippet("p.toml")),
      "[[promoter]]\n[promoter.resources.r0]\nstart = [\"ocf:ostrel:ip ip=1\",\"ocf:ostrel:svc "
      "a=1\"\n]\n");
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));

  // With --force the mount unit only warns.
  write_file(node.snippet("p.toml"), promoter);
  node.fakes().scenario("editor", "replace ip=1\" ip=1\",\"data.mount\"\n");
  r = node.run({"edit", "-f", "p"});
  EXPECT_EQ(r.out,
            "WARN: Mount unit should not be the topmost unit, consider using an OCF file "
            "system RA\n");
  EXPECT_THAT(read_file(node.snippet("p.toml")), HasSubstr("data.mount"));
  Recorder::get().take();

  // The wrong type, then given up by saving empty.
  node.fakes().scenario("editor", "[* #7]\nreplace ip=1 ip=2\n[* #8]\nkeep seen3\nwrite \n");
  r = node.run({"edit", "--type", "prometheus", "p"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(read_file(node.fakes().dir().path() / "seen3"),
              HasSubstr("#| Error: Expected excactly one prometheus plugin\n"));
  EXPECT_THAT(read_file(node.snippet("p.toml")), HasSubstr("data.mount"));
  EXPECT_THAT(Recorder::get().take(), ElementsAre());
}

TEST(Program, EditorThatFails) {
  Install node;
  // The first snippet is saved; the editor then fails on the second without
  // touching it: the command ends there, with no reload.
  node.fakes().scenario("editor", "[* #1]\nwrite [[umh]]\n[* #2]\nexit 3\n");
  Outcome r = node.run({"edit", "--type", "umh", "a", "b"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: Return code not status success\n");
  EXPECT_EQ(read_file(node.snippet("a.toml")), "[[umh]]\n");
  EXPECT_FALSE(fs::exists(node.snippet("b.toml")));
  EXPECT_THAT(Recorder::get().take(), ElementsAre());

  r = node.run({"edit", "c"}, {{"EDITOR", "no-such-editor"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: Could not execute: "));
  EXPECT_EQ(std::distance(fs::directory_iterator(node.dir() / "snippets"), {}), 1);
}

TEST(Program, NewSnippetNeverReplacesAFileMadeMeanwhile) {
  Install node;
  // While the editor runs on the template, another process creates the
  // snippet. One pass only: the template saved unchanged is accepted.
  node.fakes().scenario("editor", "beside n.toml [[umh]]\\n\n");
  Outcome r = node.run({"edit", "--type", "debugger", "n"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: "));
  EXPECT_THAT(r.err, HasSubstr("(os error "));
  EXPECT_EQ(read_file(node.snippet("n.toml")), "[[umh]]\n");
  // The edit is not lost: the message names the file that keeps it.
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(node.dir() / "snippets")) {
    if (e.path().filename() != "n.toml") kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(r.err, HasSubstr("Could not save the new snippet "));
  EXPECT_THAT(r.err, HasSubstr(kept[0].filename().string()));
  EXPECT_THAT(read_file(kept[0]), HasSubstr("[[debugger]]"));
  EXPECT_THAT(Recorder::get().take(), ElementsAre());
  EXPECT_EQ(node.calls({"editor"}).size(), 1u);
}

TEST(Program, ResultsThatCannotBeWrittenFail) {
  Install node;
  write_file(node.snippet("d.toml"), "[[debugger]]\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"generate-completion"},
                                        {"status"},
                                        {"status", "--json"},
                                        {},
                                        {"ls"}}) {
    const std::string shown = args.empty() ? "(none)" : args.front();
    Outcome r = node.run(args, {}, "", true);
    EXPECT_EQ(r.code, 1) << shown;
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: Could not write to stdout\n")) << shown;
  }
}

TEST(Program, StatusReport) {
  Install node;
  write_file(node.snippet("p.toml"),
             "[[promoter]]\n[promoter.resources.r0]\nstart = [\"ocf:ostrel:svc name=x\"]\n"
             "[promoter.resources.r1]\n");
  write_file(node.snippet("u.toml"), "[[umh]]\n[[agentx]]\naddress = \"snmp:705\"\n");
  node.fakes().scenario("velksetup",
                        "[status --json r0]\n"
                        "out [{\"role\":\"Primary\",\"connections\":[],\"other\":1}]\n"
                        "[status --json r1]\n"
                        "out [{\"role\":\"Secondary\",\"connections\":[{\"name\":\"peer\","
                        "\"peer-role\":\"Primary\"}]}]\n");
  node.fakes().scenario("svc", "[monitor]\nexit 7\n[describe]\noutn svc x\n");
  std::string path = Install::shown("p.toml");
  std::string upath = Install::shown("u.toml");
  for (auto* p : {&path, &upath}) {
    std::string escaped;
    for (char c : *p) escaped += c == '\\' ? "\\\\" : std::string(1, c);
    *p = escaped;
  }
  Outcome r = node.run({"status", "--json", "p", "u"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"promoter\":[{\"velk_resource\":\"r0\",\"path\":\"" + path +
                "\",\"primary_on\":\"node1\",\"ocf_state\":["
                "{\"ocf_state\":0,\"description_text\":\"guard\",\"status_dot\":\" \"},"
                "{\"ocf_state\":8,\"description_text\":\"velk\",\"status_dot\":\"\u2022\"},"
                "{\"ocf_state\":7,\"description_text\":\"svc x\",\"status_dot\":\"\u00ba\"}]},"
                "{\"velk_resource\":\"r1\",\"path\":\"" +
                path +
                "\",\"primary_on\":\"peer\",\"ocf_state\":["
                "{\"ocf_state\":0,\"description_text\":\"guard\",\"status_dot\":\" \"},"
                "{\"ocf_state\":8,\"description_text\":\"velk\",\"status_dot\":\"\u2022\"}]}],"
                "\"prometheus\":[],\"debugger\":[],\"umh\":[{\"path\":\"" +
                upath + "\",\"status\":\"active\"}],\"agentx\":[{\"path\":\"" + upath +
                "\",\"address\":\"snmp:705\",\"status\":\"active\"}]}");

  // Without a subcommand: the terminal report of every enabled snippet.
  r = node.run({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Install::shown("p.toml") +
                       ":\nPromoter: Resource r0 currently active on this node\n"
                       "     guard\n   \u2022 velk\n   \u00ba svc x\n\n" +
                       Install::shown("p.toml") +
                       ":\nPromoter: Resource r1 currently active on node 'peer'\n"
                       "     guard\n   \u2022 velk\n\n"
                       "UMH: started\nAgentX: connecting to main agent at snmp:705\n");

  // The resource filter; the other plugins are always reported.
  const size_t before = node.calls({"velksetup"}).size();
  r = node.run({"status", "p", "-r", "r9"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(node.calls({"velksetup"}).size(), before);

  // A tool answer that is not what it should be ends the report.
  node.fakes().scenario("velksetup", "out not json\n");
  r = node.run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Error: "));
  node.fakes().scenario("velksetup", "out [{\"role\":\"Primary\"}]\n");
  r = node.run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("connections"));
  node.fakes().scenario("velksetup", "exit 1\n");
  r = node.run({"status", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: 'velksetup status' not executed successfully\n");
}

TEST(Program, RestartRunsNetTwice) {
  Install node;
  node.fakes().scenario("net", "[stop zundar]\nout The service is not started.\nexit 2\n");
  Outcome r = node.run({"restart"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "The service is not started.\n");
  EXPECT_THAT(node.calls({"net"}),
              ElementsAre("net \"stop\" \"zundar\"", "net \"start\" \"zundar\""));
#ifndef _WIN32
  // Not installed: the first run cannot start, and the second is not tried.
  // (Windows has a net.exe of its own.)
  fs::remove(node.dir() / "net.exe");
  r = node.run({"restart"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(node.calls({"net"}).size(), 2u);
#endif
}

TEST(Program, EvictOrderChecksAndUnmask) {
  Install node;
  auto section = [](const std::string& name, const std::string& extra) {
    return "[[promoter]]\n[promoter.resources." + name + "]\n" + extra;
  };
  write_file(node.snippet("a.toml"), section("a", ""));
  write_file(node.snippet("b.toml"), section("b", "on-velk-demote-failure = \"reboot\"\n"));
  write_file(node.snippet("c.toml"), section("c", "on-velk-demote-failure = \"none\"\n"));
  node.fakes().scenario("velksetup",
                        "out [{\"role\":\"Secondary\",\"connections\":[{\"name\":\"peer1\","
                        "\"peer-role\":\"Primary\"}]}]\n");
  Outcome r = node.run({"evict", "a", "b", "c"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string remote = "Active on 'peer1', nothing to do on this node, ignoring\n";
  EXPECT_EQ(r.out, Install::shown("a.toml") + ":\n" + Install::shown("b.toml") + ":\n" +
                       Install::shown("c.toml") + ":\n" + remote + "Re-enabling c\n" + remote +
                       "Re-enabling a\n" + remote + "Re-enabling b\n");

  // --unmask re-enables without evicting: no state is asked for.
  const size_t asked = node.calls({"velksetup"}).size();
  r = node.run({"evict", "--unmask", "a"});
  EXPECT_EQ(r.out, Install::shown("a.toml") + ":\nRe-enabling a\n");
  EXPECT_EQ(node.calls({"velksetup"}).size(), asked);

  write_file(node.snippet("m.toml"), section("m", "") + "[[debugger]]\n");
  r = node.run({"evict", "m"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: Config file '" + Install::shown("m.toml") +
                       "' contains mixed promoter and other plugins\n");
  r = node.run({"evict", "-f", "m"});
  EXPECT_EQ(r.code, 0) << r.err;

  write_file(node.snippet("m.toml"), section("m", "") + "[promoter.resources.n]\n");
  r = node.run({"evict", "m"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: Promoter in config file '" + Install::shown("m.toml") +
                       "' responsible for multiple resources\n");
  r = node.run({"evict", "--force", "m", "missing"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("Re-enabling m\n"));
  EXPECT_THAT(r.out, HasSubstr("Re-enabling n\n"));
  EXPECT_THAT(r.out, HasSubstr("WARN: '" + Install::shown("missing.toml") +
                               "' does not exist, doing nothing\n"));
}

TEST(Program, EvictMasksStopsAndReenables) {
  Install node;
  write_file(node.snippet("a.toml"),
             "[[promoter]]\n[promoter.resources.a]\nstart = [\"ocf:ostrel:svc n=1\"]\n");
  // -c names another main file: the agent lists still come from zundar.toml.
  node.write("other.toml", "snippets = \"snippets\"\n");
  node.write("zundar.toml", "snippets = \"snippets\"\n[[promoter]]\n[promoter.resources.a]\n");
  node.fakes().scenario("velksetup",
                        "[status --json a #1]\nout [{\"role\":\"Primary\",\"connections\":[]}]\n"
                        "[*]\nout [{\"role\":\"Secondary\",\"connections\":[{\"name\":\"peer1\","
                        "\"peer-role\":\"Primary\"}]}]\n");
  Outcome r = node.run({"-c", "other.toml", "evict", "a"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Install::shown("a.toml") + ":\nNode 'peer1' took over\nRe-enabling a\n");
  // zundar.toml's own list (two entries) and the snippet's (three), both
  // named a: each is masked and stopped, then unmasked and started.
  auto calls = node.calls({"guard", "velk", "svc"});
  std::erase_if(calls, [](const std::string& c) { return c.ends_with("\"meta-data\""); });
  EXPECT_THAT(
      calls,
      ElementsAre("guard \"mask\"", "velk \"demote\"", "guard \"stop\"", "guard \"mask\"",
                  "svc \"stop\"", "velk \"demote\"", "guard \"stop\"", "guard \"unmask\"",
                  "guard \"start\"", "velk \"start\"", "velk \"promote\"", "guard \"unmask\"",
                  "guard \"start\"", "velk \"start\"", "velk \"promote\"", "svc \"start\""));
}

TEST(Program, StartUntil) {
  Install node;
  write_file(node.snippet("s.toml.disabled"),
             "[[promoter]]\n[promoter.resources.r0]\n"
             "start = [\"ocf:ostrel:ip ip=1\", \"ocf:ostrel:svc n=1\"]\n");
  auto actions = [&] {
    auto calls = node.calls({"guard", "velk", "ip", "svc"});
    std::erase_if(calls, [](const std::string& c) { return c.ends_with("\"meta-data\""); });
    return calls;
  };
  const std::vector<std::string> stop_all = {"svc \"stop\"", "ip \"stop\"", "velk \"demote\"",
                                             "guard \"stop\""};
  Outcome r = node.run({"start-until", "2", "s"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("stopping PromoterOptResource {\n    start: [\n"));
  EXPECT_THAT(r.err, HasSubstr(" ...\nstarting first 2 service entries ...\n"));
  auto want = stop_all;
  want.insert(want.end(), {"guard \"start\"", "velk \"start\"", "velk \"promote\""});
  EXPECT_EQ(actions(), want);

  fs::remove(node.fakes().dir().path() / "calls.log");
  r = node.run({"start-until", "ocf:ostrel:ip ip=1", "s.toml.disabled"});
  EXPECT_THAT(r.err, HasSubstr("starting first 3 service entries"));
  want.push_back("ip \"start\"");
  EXPECT_EQ(actions(), want);

  fs::remove(node.fakes().dir().path() / "calls.log");
  r = node.run({"start-until", "0", "s"});
  EXPECT_EQ(actions(), stop_all);

  r = node.run({"start-until", "ocf:ostrel:nope", "s"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Error: Could not find OCF resource 'ocf:ostrel:nope' in start list, try "
            "using numbers\n");

  write_file(node.snippet("bad.toml.disabled"), "[[promoter\n");
  r = node.run({"start-until", "1", "bad"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: File '" + Install::shown("bad.toml.disabled") + "' does not exist\n");
}

#ifndef _WIN32
// The agents run in groups of their own, which the terminal's Ctrl-C does not
// reach: whatever ends the program (an interrupt, a hang-up, a termination
// request) ends the running agent and all it started too.
TEST(Program, InterruptEndsTheRunningAgentWithAllItStarted) {
  Install node;
  write_file(node.snippet("s.toml.disabled"),
             "[[promoter]]\n[promoter.resources.r0]\nstart = [\"ocf:ostrel:svc n=1\"]\n");
  node.fakes().scenario("svc", "[stop]\nspawn ip\nawait ip.pid\npidfile svc.pid\nsleep 60000\n");
  node.fakes().scenario("ip", "pidfile ip.pid\nsleep 60000\n");
  const fs::path dir = node.fakes().dir().path();
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(sig);
    fs::remove(dir / "svc.pid");
    fs::remove(dir / "ip.pid");
    platform::Command cmd = node.command({"start-until", "1", "s"});
    cmd.std_in = platform::Stdio::Null;
    cmd.std_out = cmd.std_err = platform::Stdio::Null;
    platform::Child program = platform::Child::spawn(cmd);
    const auto agent = zundar::testing::read_pidfile(dir / "svc.pid", 20s);
    const auto grandchild = zundar::testing::read_pidfile(dir / "ip.pid", 20s);
    ASSERT_TRUE(agent && grandchild);
    // Unreaped, so the number is still the program's.
    ASSERT_EQ(::kill(static_cast<pid_t>(program.id()), sig), 0);
    const platform::ExitStatus st = program.wait();
    EXPECT_FALSE(st.code) << "ended by its signal, not by an exit";
    const bool agent_ended = zundar::testing::process_ended(*agent, 10s);
    const bool grandchild_ended = zundar::testing::process_ended(*grandchild, 10s);
    EXPECT_TRUE(agent_ended);
    EXPECT_TRUE(grandchild_ended);
    // Left behind by a failed test: still there, so still the agent's.
    if (!agent_ended) zundar::testing::kill_process(*agent);
    if (!grandchild_ended) zundar::testing::kill_process(*grandchild);
  }
}

// The reload reaches the built daemon running in the same directory.
TEST(Program, ReloadReachesTheDaemon) {
  Install node;
  fs::copy_file(ZUNDAR_EXE, node.dir() / "zundar");
  node.add_tool("velkadm");
  for (const char* f : {"velksetup.scenario", "velkadm.scenario"}) {
    fs::copy_file(fs::path(ZUNDAR_NODE_DATA) / f, node.fakes().dir().path() / f,
                  fs::copy_options::overwrite_existing);
  }
  node.write("zundar.toml",
             "snippets = \"snippets\"\n" + read_file(fs::path(ZUNDAR_NODE_DATA) / "zundar.toml"));
  write_file(node.snippet("second.toml.disabled"), "[[debugger]]\nid = \"second\"\n");
  const std::string sock = (node.dir() / "zundar.sock").string();
  platform::Command cmd;
  cmd.program = (node.dir() / "zundar").string();
  cmd.std_in = cmd.std_out = cmd.std_err = platform::Stdio::Null;
  cmd.env = {{"PATH", node.dir().string()}, {"ZUNDAR_CONTROL_NAME", sock}};
  platform::Child daemon = platform::Child::spawn(cmd);
  auto wait_log = [&](const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (read_file(node.dir() / "zundar.log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(wait_log("service status: running"));
  Outcome r = node.run({"enable", "second"}, {{"ZUNDAR_CONTROL_NAME", sock}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(wait_log("'id' is deprecated and ignored!")) << read_file(node.dir() / "zundar.log");
  daemon.kill();
  daemon.wait();
}
#endif
