// The built control program in an installation directory of its own, against
// the fake tools, agents, editor and viewers, with a control listener of the
// test that records every text sent to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#else
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h.
#include <sddl.h>
#endif

#include "platform/control_listener.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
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
    for (const char* tool : {"velksetup", "velkadm", "hostname", "net.exe", "cat", "editor"}) {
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
    // Tools and kernel module recent enough for a promoter.
    fakes_.scenario("velkadm",
                    "out VELKADM_VERSION_CODE=0x091d00\nout VELK_KERNEL_VERSION_CODE=0x090107\n");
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
  // A program (and its first arguments) that runs the control program, as
  // prlimit does; empty: the control program is run itself.
  void wrap(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }
  // Runs the program without the EDITOR that names the fake editor.
  void without_editor_variable() { editor_variable_ = false; }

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
    if (!wrapper_.empty()) {
      // The wrapper runs the program with these arguments.
      cmd.args.insert(cmd.args.begin(), cmd.program);
      cmd.args.insert(cmd.args.begin(), wrapper_.begin() + 1, wrapper_.end());
      cmd.program = wrapper_.front();
    }
    cmd.env = {{"ZUNDAR_CONTROL_NAME", Recorder::get().name()}, {"NO_COLOR", "1"}};
    if (editor_variable_) cmd.env.emplace_back("EDITOR", "editor");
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
  std::vector<std::string> wrapper_;
  bool editor_variable_ = true;
};

const std::string kDotNone = "";

}  // namespace

TEST(Program, MainFileProblemsAndCompletion) {
  Install node;
  // Without the key there is nothing more to say; a file the daemon's reader
  // refuses is named with that reader's error: the value, the level word,
  // the file that is missing.
  struct Case {
    std::string main;  // the main file's text; empty: no file at all
    std::vector<std::string> causes;
  };
  const std::vector<Case> cases = {
      {"statistics-poll-interval = 5\n", {}},
      {"snippets = [\n", {"Could not parse main config file; content: snippets = ["}},
      {"snippets = 5\n", {"Could not parse main config file; content: snippets = 5", "5"}},
      {"snippets = \"s\"\n[[log]]\nlevel = \"loud\"\n", {"loud"}},
      {"", {"Could not read config file: zundar.toml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main);
    if (c.main.empty()) {
      fs::remove(node.dir() / "zundar.toml");
    } else {
      node.write("zundar.toml", c.main);
    }
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"ls"}, {"enable", "a"}}) {
      Outcome r = node.run(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      if (c.causes.empty()) {
        EXPECT_EQ(r.err, "Error: Could not get snippets path from config file\n");
        continue;
      }
      EXPECT_THAT(r.err,
                  ::testing::StartsWith(
                      "Error: Could not get snippets path from config file\n\nCaused by:\n"));
      for (const auto& cause : c.causes) EXPECT_THAT(r.err, HasSubstr(cause));
    }
  }
  Outcome r = node.run({"-c", "missing.toml", "status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Could not read config file: missing.toml"));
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

#ifndef _WIN32
namespace {

// The candidates `shell` offers for the last word of `line`, sorted, with the
// script the built program generates loaded the way a user loads it: bash
// sources it, zsh finds it as _zundarctl on its fpath after compinit, fish
// sources it and is asked through `complete -C`. The shells work in `dir`.
std::vector<std::string> complete_in(const fs::path& dir, const std::string& shell,
                                     const std::string& line) {
  platform::Command cmd;
  // A shell that waits for ever ends the case instead of the whole run.
  cmd.program = "timeout";
  const std::string data = ZUNDARCTL_DATA;
  if (shell == "bash") {
    cmd.args = {"60", "zsh", "-f", data + "/complete-bash.zsh", (dir / "zundarctl.bash").string(),
                line};
  } else if (shell == "zsh") {
    cmd.args = {"60", "zsh", "-f", data + "/complete.zsh", dir.string(), line};
  } else {
    cmd.args = {"60",
                "fish",
                "--no-config",
                "-c",
                "cd $argv[1]; and source zundarctl.fish; and complete -C $argv[2]",
                dir.string(),
                line};
  }
  // Nothing of the user's own shell set-up, and nothing written there.
  cmd.env = {{"HOME", dir.string()},
             {"XDG_CONFIG_HOME", (dir / ".config").string()},
             {"XDG_DATA_HOME", (dir / ".local").string()},
             {"ZDOTDIR", dir.string()}};
  cmd.std_in = platform::Stdio::Null;
  const platform::Output out = platform::run_output(cmd);
  EXPECT_TRUE(out.status.success()) << shell << " " << line << ": " << out.err;
  std::vector<std::string> found;
  std::istringstream lines(out.out);
  // fish writes a description after a tab, and a value completed after
  // "--opt=" with that in front.
  const std::string last = line.substr(line.rfind(' ') + 1);
  const std::string joined = last.starts_with("--") && last.find('=') != std::string::npos
                                 ? last.substr(0, last.find('=') + 1)
                                 : "";
  for (std::string l; std::getline(lines, l);) {
    l = l.substr(0, l.find('\t'));
    if (!joined.empty() && l.starts_with(joined)) l.erase(0, joined.size());
    found.push_back(l);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace

TEST(Program, CompletionInTheRealShells) {
  zundar::testing::TempDir dir;
  for (const auto& [shell, file] : {std::pair<std::string, std::string>{"bash", "zundarctl.bash"},
                                    {"zsh", "_zundarctl"},
                                    {"fish", "zundarctl.fish"}}) {
    platform::Command cmd;
    cmd.program = ZUNDARCTL_EXE;
    cmd.args = {"generate-completion", shell};
    cmd.std_in = platform::Stdio::Null;
    const platform::Output out = platform::run_output(cmd);
    ASSERT_TRUE(out.status.success()) << out.err;
    write_file(dir.path() / file, out.out);
  }
  write_file(dir.path() / "zundar.toml", "snippets = \"snippets\"\n");
  write_file(dir.path() / "with blank.toml", "");

  using V = std::vector<std::string>;
  const struct Case {
    std::string line;
    V expected;  // sorted
  } cases[] = {
      {"zundarctl ed", {"edit"}},
      {"zundarctl s", {"start-until", "status"}},
      {"zundarctl --con", {"--config", "--context"}},
      {"zundarctl --l", {}},  // --local is hidden
      {"zundarctl -c zundar.t", {"zundar.toml"}},
      // The values of options are not taken for the subcommand...
      {"zundarctl -c x.toml ed", {"edit"}},
      {"zundarctl --context x --nodes a,b st", {"start-until", "status"}},
      {"zundarctl status -r a --j", {"--json"}},
      // ... and flags have none: the next word is not swallowed.
      {"zundarctl -h edit --t", {"--type"}},
      {"zundarctl edit --t", {"--type"}},
      {"zundarctl evict -f --k", {"--keep-masked"}},
      {"zundarctl status --json --v", {"--verbose"}},
      {"zundarctl edit --disabled -t a", {"agentx"}},
      // The fixed choices.
      {"zundarctl edit --type prom", {"prometheus", "promoter"}},
      {"zundarctl -c x.toml edit -t d", {"debugger"}},
      {"zundarctl generate-completion f", {"fish"}},
      {"zundarctl generate-completion p", {"powershell"}},
      // Values joined by "=", which bash splits off as a word of its own.
      {"zundarctl edit --type=prom", {"prometheus", "promoter"}},
      {"zundarctl --config=zundar.t", {"zundar.toml"}},
      {"zundarctl --context=edit st", {"start-until", "status"}},
      // A short option's "=" belongs to its value, which no choice begins with.
      {"zundarctl edit -t=prom", {}},
      // Values with blanks: a file name stays whole, a quoted value is one.
      {"zundarctl -c with", {"with blank.toml"}},
      {"zundarctl -c with\\ b", {"with blank.toml"}},
      {"zundarctl --context 'a b' ed", {"edit"}},
      // Options after a name; none after "--".
      {"zundarctl edit x --f", {"--force"}},
      {"zundarctl edit -- --t", {}},
      {"zundarctl generate-completion -- b", {"bash"}},
  };
  for (const char* shell : {"bash", "zsh", "fish"}) {
    for (const auto& c : cases) {
      EXPECT_EQ(complete_in(dir.path(), shell, c.line), c.expected) << shell << ": " << c.line;
    }
  }
}
#endif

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

  // One snippet named twice, by its name and by its absolute path: enabled
  // once, and the daemon is asked to reload.
  write_file(node.snippet("d.toml.disabled"), "[[umh]]\n");
  r = node.run({"enable", "d", fs::absolute(node.snippet("d.toml.disabled")).string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(node.snippet("d.toml")));
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));
}

// The answer is lowered by Unicode's rules whatever the locale: "NÖ" is
// echoed as "nö", not "nÖ".
TEST(Program, AnswerLoweredByUnicodeRulesInTheCLocale) {
  Install node;
  write_file(node.snippet("a.toml"), "[[umh]]\n");
  Outcome r = node.run({"rm", "a"}, {{"LC_ALL", "C"}}, "N\xC3\x96\nn\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Remove '" + Install::shown("a.toml") +
                       "'? [N/y] Unknown answer 'n\xC3\xB6', use 'y' or 'n'\n");
  EXPECT_TRUE(fs::exists(node.snippet("a.toml")));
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

  // A new snippet's template handed back as it came (an editor closed
  // without saving) creates nothing.
  Outcome r = node.run({"edit", "--type", "debugger", "dbg"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "WARN: Edit aborted, no new changes have been made\n");
  EXPECT_FALSE(fs::exists(node.snippet("dbg.toml")));
  EXPECT_THAT(Recorder::get().take(), ElementsAre());
  EXPECT_THAT(node.calls({"editor"}).size(), 1u);
  EXPECT_TRUE(no_temp_left());

  // Changed, it is saved.
  node.fakes().scenario("editor", "replace [[debugger]] [[debugger]]\\nid\\x20=\\x20\"dbg\"\n");
  r = node.run({"edit", "--type", "debugger", "dbg"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(node.snippet("dbg.toml")),
            "[[debugger]]\nid = \"dbg\"\n# NOTE: make sure the log level in your [[log]] section "
            "is at least on level 'debug'\n");
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));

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
      "[* #5]\nreplace ip=1\" ip=1\",\"data.mount\"\n"
      "[* #6]\nkeep seen2\nreplace \"data.mount\" \"ocf:ostrel:svc\\x20a=1\"\\n#|\\x20note\\n\n");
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
  // An entry the agent runner takes (a mount unit alone it refuses).
  node.fakes().scenario("editor", "replace ip=1\" ip=1\",\"ocf:ostrel:svc\\x20unit=data.mount\"\n");
  r = node.run({"edit", "-f", "p"});
  EXPECT_EQ(r.out,
            "WARN: Mount unit should not be the topmost unit, consider using an OCF file "
            "system RA\n");
  EXPECT_THAT(read_file(node.snippet("p.toml")), HasSubstr("data.mount"));
  Recorder::get().take();

  // The wrong type, then given up by saving empty.
  node.fakes().scenario("editor", "[* #8]\nreplace ip=1 ip=2\n[* #9]\nkeep seen3\nwrite \n");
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
  // touching it: the command ends there, says which snippet is saved and
  // which is not, and the daemon takes the saved one.
  node.fakes().scenario("editor", "[* #1]\nwrite [[umh]]\n[* #2]\nexit 3\n");
  Outcome r = node.run({"edit", "--type", "umh", "a", "b", "c"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: Saved '" + Install::shown("a.toml") +
                       "' (the daemon was asked to reload); not saved: '" +
                       Install::shown("b.toml") + "', '" + Install::shown("c.toml") +
                       "'\n\nCaused by:\n    Return code not status success\n");
  EXPECT_EQ(read_file(node.snippet("a.toml")), "[[umh]]\n");
  EXPECT_FALSE(fs::exists(node.snippet("b.toml")));
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));
  fs::remove(node.snippet("a.toml"));

  // Nothing saved: nothing to reload, and the message says so. A reload
  // that fails is said beside what was saved.
  node.fakes().scenario("editor", "exit 3\n");
  r = node.run({"edit", "--type", "umh", "a", "b"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err,
              ::testing::StartsWith("Error: Nothing was saved ('" + Install::shown("a.toml") +
                                    "', '" + Install::shown("b.toml") + "')\n"));
  EXPECT_THAT(Recorder::get().take(), ElementsAre());
  {
    // The scenario counts the editor's calls from the first.
    Install other;
    other.fakes().scenario("editor", "[* #1]\nwrite [[umh]]\n[* #2]\nexit 3\n");
    Outcome o =
        other.run({"edit", "--type", "umh", "a", "b"}, {{"ZUNDAR_CONTROL_NAME", "no-such-daemon"}});
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, ::testing::StartsWith("Error: Saved '" + Install::shown("a.toml") +
                                             "' (the daemon could not be asked to reload: "
                                             "Couldn't connect to zundar service via"));
    EXPECT_THAT(o.err, HasSubstr("not saved: '" + Install::shown("b.toml") + "'"));
    EXPECT_EQ(read_file(other.snippet("a.toml")), "[[umh]]\n");
  }
}

// An editor that cannot be started, named in EDITOR or the default: the
// message names the program, where it was taken from and how to choose
// another, and nothing changes on disk, for a snippet that exists as for a
// new one.
TEST(Program, EditorThatCannotStart) {
#ifdef _WIN32
  const std::string example = "set EDITOR=notepad";
#else
  const std::string example = "export EDITOR=nano";
#endif
  // The EDITOR of whoever runs the tests (Wine hands on the Linux one) must
  // not reach the program where the default is meant.
  zundar::testing::ScopedEnv no_editor("EDITOR", std::nullopt);
  struct Case {
    std::optional<std::string> editor;  // EDITOR's value; none: not set
    std::string named;
  };
  const std::vector<Case> cases = {
      {"no-such-editor", "'no-such-editor' (from EDITOR)"},
      {std::nullopt, "'vi' (the default, as EDITOR is not set)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    Install node;
    if (!c.editor) node.without_editor_variable();
    node.write("snippets/p.toml", "[[debugger]]\n");
    const auto written = fs::last_write_time(node.snippet("p.toml"));
    const std::vector<std::vector<std::string>> commands = {{"edit", "p"},
                                                            {"edit", "--type", "umh", "new"}};
    for (const auto& args : commands) {
      SCOPED_TRACE(args.back());
      std::vector<std::pair<std::string, std::string>> env;
      if (c.editor) env.emplace_back("EDITOR", *c.editor);
      Outcome r = node.run(args, env);
      EXPECT_EQ(r.code, 1);
      EXPECT_THAT(r.err,
                  ::testing::StartsWith("Error: Could not start the editor " + c.named +
                                        "; name the editor's program in EDITOR, for "
                                        "example: " +
                                        example + "\n\nCaused by:\n    Could not execute: "));
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(node.dir() / "snippets")) {
        names.push_back(e.path().filename().string());
      }
      EXPECT_THAT(names, ElementsAre("p.toml"));
      EXPECT_EQ(read_file(node.snippet("p.toml")), "[[debugger]]\n");
      EXPECT_EQ(fs::last_write_time(node.snippet("p.toml")), written);
    }
    EXPECT_THAT(node.calls({"editor"}), ElementsAre());
    EXPECT_THAT(Recorder::get().take(), ElementsAre());
  }
}

// Whether a message names `kept` (by its absolute path, so the operator
// finds it wherever the command was started) after "the edit is kept in ".
bool names_kept_file(const std::string& err, const fs::path& kept) {
  const std::string mark = "the edit is kept in ";
  const size_t at = err.find(mark);
  if (at == std::string::npos) return false;
  const size_t from = at + mark.size();
  const fs::path named(err.substr(from, err.find('\n', from) - from));
  std::error_code ec;
  return named.is_absolute() && fs::equivalent(named, kept, ec);
}

TEST(Program, NewSnippetNeverReplacesAFileMadeMeanwhile) {
  Install node;
  // While the editor runs on the template, another process creates the
  // snippet.
  node.fakes().scenario(
      "editor",
      "beside n.toml [[umh]]\\n\nreplace [[debugger]] [[debugger]]\\nid\\x20=\\x20\"n\"\n");
  Outcome r = node.run({"edit", "--type", "debugger", "n"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: "));
  EXPECT_THAT(r.err, HasSubstr("' already exists (made while it was edited"));
  EXPECT_EQ(read_file(node.snippet("n.toml")), "[[umh]]\n");
  // The edit is not lost: the message names the file that keeps it.
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(node.dir() / "snippets")) {
    if (e.path().filename() != "n.toml") kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(r.err, HasSubstr("Could not save the new snippet "));
  EXPECT_TRUE(names_kept_file(r.err, kept[0])) << r.err;
  EXPECT_THAT(read_file(kept[0]), HasSubstr("[[debugger]]"));
  EXPECT_THAT(Recorder::get().take(), ElementsAre());
  EXPECT_EQ(node.calls({"editor"}).size(), 1u);
}

// The snippets in the snippet directory, by name, and the temporary files
// of edits that were kept.
struct SnippetDir {
  std::vector<std::string> names;
  std::vector<fs::path> kept;
};
SnippetDir list_snippets(const Install& node) {
  SnippetDir out;
  for (const auto& e : fs::directory_iterator(node.dir() / "snippets")) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) {
      out.kept.push_back(e.path());
    } else {
      out.names.push_back(name);
    }
  }
  std::sort(out.names.begin(), out.names.end());
  return out;
}

// Whatever keeps the final move from replacing an existing snippet, the
// edit is not lost: the command fails and names the file that holds it,
// which is no snippet the daemon reads.
TEST(Program, EditThatCannotReplaceTheSnippetKeepsTheEdit) {
  Install node;
  const std::string promoter =
      "[[promoter]]\n[promoter.resources.r0]\nstart = [\"ocf:ostrel:ip ip=1\"]\n";
  struct Case {
    std::string what;
    fs::path file;           // the snippet
    std::string name;        // as named on the command line
    std::string shown;       // as the program shows it
    std::string spoil;       // the editor's step that spoils the move
    bool held_open = false;  // by the test while the program runs
    std::string left = {};   // what the snippet must still hold, if told
  };
  std::vector<Case> cases = {
      // Something else has taken the name meanwhile.
      {"a directory in its place", node.snippet("p.toml"), "p", Install::shown("p.toml"),
       "beside-dir p.toml"},
      // Another edit saved it while this one ran: replacing it would lose
      // that edit unseen.
      {"changed meanwhile", node.snippet("p.toml"), "p", Install::shown("p.toml"),
       "beside p.toml [[debugger]]\\n", false, "[[debugger]]\n"},
#ifdef _WIN32
      // Another program has it open: Windows replaces no open file.
      {"held open", node.snippet("p.toml"), "p", Install::shown("p.toml"), "", true},
#endif
  };
  for (const auto& c : cases) {
    write_file(c.file, promoter);
    node.fakes().scenario("editor", "replace ip=1 ip=2\n" + c.spoil + "\n");
    std::optional<std::ifstream> holder;
    if (c.held_open) holder.emplace(c.file);
    Outcome r = node.run({"edit", c.name});
    holder.reset();
    EXPECT_EQ(r.code, 1) << c.what;
    const SnippetDir d = list_snippets(node);
    ASSERT_EQ(d.kept.size(), 1u) << c.what << r.err;
    EXPECT_THAT(
        r.err, HasSubstr("Error: Could not save the snippet " + c.shown + ", the edit is kept in "))
        << c.what;
    EXPECT_TRUE(names_kept_file(r.err, d.kept[0])) << c.what << r.err;
    EXPECT_EQ(read_file(d.kept[0]),
              "[[promoter]]\n[promoter.resources.r0]\nstart = [\"ocf:ostrel:ip ip=2\"]\n")
        << c.what;
    EXPECT_THAT(Recorder::get().take(), ElementsAre()) << c.what;
    if (!c.left.empty()) {
      EXPECT_EQ(read_file(c.file), c.left) << c.what;
    }
    fs::remove(d.kept[0]);
    fs::remove(c.file);
  }
}

// A snippet whose name is as long as the file system allows is saved like
// any other: the file that replaces it has a short name of its own.
TEST(Program, ASnippetWithTheLongestNameIsEdited) {
  Install node;
  const std::string name(250, 'p');
  write_file(node.snippet(name + ".toml"),
             "[[promoter]]\n[promoter.resources.r0]\nstart = [\"ocf:ostrel:ip ip=1\"]\n");
  node.fakes().scenario("editor", "replace ip=1 ip=2\n");
  Outcome r = node.run({"edit", name});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(node.snippet(name + ".toml")),
            "[[promoter]]\n[promoter.resources.r0]\nstart = [\"ocf:ostrel:ip ip=2\"]\n");
  const SnippetDir d = list_snippets(node);
  EXPECT_TRUE(d.kept.empty());
  EXPECT_EQ(d.names, std::vector<std::string>{name + ".toml"});
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));

  // A new one of that length is made as well.
  const std::string fresh(250, 'n');
  node.fakes().scenario("editor", "write [[umh]]\n");
  r = node.run({"edit", "--type", "umh", fresh});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(node.snippet(fresh + ".toml")), "[[umh]]\n");
  EXPECT_EQ(list_snippets(node).names, (std::vector<std::string>{fresh + ".toml", name + ".toml"}));
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));
}

// The instruction header in front of a snippet on the first pass.
const std::string kHeader =
    "#| Please edit the snippet below. Lines beginning with a '#|' will be ignored,\n"
    "#| and an empty file will abort the edit. If an error occurs while saving this file will "
    "be\n#| reopened with the relevant failures.\n#|\n#| Happy editing:\n";

// A text without its "#|" lines.
std::string without_header(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("#|")) out += line + "\n";
  }
  return out;
}

#ifndef _WIN32
// A full disk, here the file-size limit, fails a write of the edit's files:
// the operator's text is never cut short, and the message names the file
// that holds all of it. Before the editor opened there is nothing to keep,
// and the message names the snippet.
TEST(Program, AFullDiskNeverCutsTheEditShort) {
  Install node;
  std::string promoter =
      "[[promoter]]\n[promoter.resources.r0]\nstart = [\"ocf:ostrel:ip ip=1\"]\n";
  for (int i = 0; i < 5; ++i)
    promoter += "# a comment that makes the snippet as long as real ones\n";
  write_file(node.snippet("p.toml"), promoter);
  std::string edited = promoter;
  edited.replace(edited.find("ip=1\""), 5, "ip=1\",\"data.mount\"");
  // Room for the first pass (header and edit), not for the second, whose
  // header also holds the mount unit's error.
  node.wrap({"/usr/bin/prlimit", "--fsize=" + std::to_string(kHeader.size() + edited.size() + 30)});
  node.fakes().scenario("editor", "replace ip=1\" ip=1\",\"data.mount\"\n");
  Outcome r = node.run({"edit", "p"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: Could not edit " + Install::shown("p.toml") +
                                           ", the edit is kept in "));
  EXPECT_THAT(r.err, HasSubstr("File too large"));
  // The refusal that the second pass was to show is said too.
  EXPECT_THAT(r.err, HasSubstr("The text is refused (Mount unit should not be the topmost unit"));
  SnippetDir d = list_snippets(node);
  ASSERT_EQ(d.kept.size(), 1u) << r.err;
  EXPECT_TRUE(names_kept_file(r.err, d.kept[0])) << r.err;
  EXPECT_EQ(without_header(read_file(d.kept[0])), edited);
  EXPECT_EQ(d.names, std::vector<std::string>{"p.toml"});
  EXPECT_EQ(read_file(node.snippet("p.toml")), promoter);
  EXPECT_THAT(Recorder::get().take(), ElementsAre());
  fs::remove(d.kept[0]);

  node.wrap({"/usr/bin/prlimit", "--fsize=" + std::to_string(promoter.size())});
  r = node.run({"edit", "p"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: Could not edit " + Install::shown("p.toml") +
                                           "\n\nCaused by:\n"));
  EXPECT_THAT(r.err, HasSubstr("File too large"));
  d = list_snippets(node);
  EXPECT_TRUE(d.kept.empty());
  EXPECT_EQ(d.names, std::vector<std::string>{"p.toml"});
  EXPECT_EQ(node.calls({"editor"}).size(), 1u);
  EXPECT_EQ(read_file(node.snippet("p.toml")), promoter);
}
#endif

#ifdef _WIN32
// The access list of a file, in its text form.
std::string dacl_of(const fs::path& p) {
  DWORD need = 0;
  GetFileSecurityW(p.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &need);
  std::vector<BYTE> sd(need);
  LPWSTR text = nullptr;
  if (need == 0 ||
      !GetFileSecurityW(p.c_str(), DACL_SECURITY_INFORMATION, sd.data(), need, &need) ||
      !ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return "?";
  }
  std::wstring w(text);
  LocalFree(text);
  return std::string(w.begin(), w.end());
}

bool set_dacl(const fs::path& p, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    return false;
  }
  const bool ok = SetFileSecurityW(
      p.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
  LocalFree(sd);
  return ok;
}
#endif

// A saved snippet keeps its permissions, and the editor's file is its
// owner's alone while it holds the operator's text: a snippet holding a
// token stays unreadable to others. A new snippet is made like any new file.
TEST(Program, EditKeepsTheSnippetsPermissions) {
  Install node;
  auto promoter = [](const std::string& res) {
    return "[[promoter]]\n[promoter.resources." + res + "]\nstart = [\"ocf:ostrel:ip ip=1\"]\n";
  };
  node.fakes().scenario("editor", "perms seen\nreplace ip=1 ip=2\n");
  const fs::path seen = node.fakes().dir().path() / "seen";
#ifndef _WIN32
  for (const auto mode : {fs::perms(0600), fs::perms(0640), fs::perms(0604)}) {
    const std::string name = "m" + std::to_string(static_cast<int>(mode));
    SCOPED_TRACE(name);
    write_file(node.snippet(name + ".toml"), promoter(name));
    fs::permissions(node.snippet(name + ".toml"), mode);
    Outcome r = node.run({"edit", name});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(seen), "600");
    EXPECT_THAT(read_file(node.snippet(name + ".toml")), HasSubstr("ip=2"));
    EXPECT_EQ(fs::status(node.snippet(name + ".toml")).permissions(), mode);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  node.fakes().scenario("editor", "perms seen\nreplace [[debugger]] [[debugger]]\\n#\\x20mine\n");
  Outcome r = node.run({"edit", "--type", "debugger", "new"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(seen), "600");
  EXPECT_EQ(fs::status(node.snippet("new.toml")).permissions(), fs::perms(0666 & ~mask));
#else
  // A protected list of its own, unlike what a file made in the directory
  // (or the editor's owner-only file) gets.
  const fs::path file = node.snippet("m.toml");
  write_file(file, promoter("m"));
  ASSERT_TRUE(set_dacl(file, L"D:P(A;;FA;;;WD)"));
  const std::string before = dacl_of(file);
  ASSERT_NE(before, "?");
  Outcome r = node.run({"edit", "m"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(read_file(file), HasSubstr("ip=2"));
  EXPECT_EQ(dacl_of(file), before);
#endif
  Recorder::get().take();
}

// An edit through a link edits the file the link leads to, wherever that
// is (another directory, another file system), and the link stays.
TEST(Program, EditThroughALinkEditsTheFileItLeadsTo) {
  Install node;
  const fs::path shared = node.dir() / "shared";
  fs::create_directory(shared);
  std::vector<std::pair<fs::path, fs::path>> links;  // the link, the file it leads to
  links.emplace_back(node.snippet("a.toml"), shared / "a.toml");
  // A link to a link.
  links.emplace_back(node.snippet("b.toml"), shared / "b-link.toml");
#ifndef _WIN32
  // A shared file on another file system (a memory file system on Linux):
  // the new text is written beside it, not in the snippet directory.
  std::error_code ec;
  const fs::path elsewhere =
      fs::path("/dev/shm") / ("zundarctl-test-" + std::to_string(std::random_device()()));
  fs::create_directory(elsewhere, ec);
  if (!ec) links.emplace_back(node.snippet("c.toml"), elsewhere / "c.toml");
#endif
  for (const auto& [link, target] : links) {
    fs::path file = target;
    if (target.filename() == "b-link.toml") {
      file = shared / "b.toml";
      std::error_code link_ec;
      fs::create_symlink(file, target, link_ec);
      ASSERT_FALSE(link_ec) << link_ec.message();
    }
    // A resource of its own: the same one twice would be refused.
    write_file(file, "[[promoter]]\n[promoter.resources." + link.stem().string() +
                         "]\nstart = [\"ocf:ostrel:ip ip=1\"]\n");
    std::error_code link_ec;
    fs::create_symlink(target, link, link_ec);
#ifdef _WIN32
    // Making a link needs a right (or developer mode) that not every
    // Windows gives.
    if (link_ec || !fs::is_symlink(link)) {
      GTEST_SKIP() << "no symbolic links here: " << link_ec.message();
    }
#endif
    ASSERT_FALSE(link_ec) << link_ec.message();
    node.fakes().scenario("editor", "replace ip=1 ip=2\n");
    Outcome r = node.run({"edit", link.stem().string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_THAT(read_file(file), HasSubstr("ip=2")) << file;
    EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));
    EXPECT_TRUE(list_snippets(node).kept.empty());
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
  }
#ifndef _WIN32
  fs::remove_all(elsewhere, ec);
#endif
}

// Nothing goes live that the daemon would refuse when it reads its whole
// configuration: a plugin configured a second time (a refused reload, and a
// refused start) or text that no longer reads together with the rest.
TEST(Program, NothingGoesLiveThatTheDaemonWouldRefuse) {
  Install node;
  node.write("zundar.toml", "snippets = \"snippets\"\nstatistics-poll-interval = 5\n[[umh]]\n");
  write_file(node.snippet("a.toml"), "[[debugger]]\n");
  struct Case {
    std::vector<std::pair<std::string, std::string>> disabled;  // name, text
    std::vector<std::string> names;
    std::string refused;  // the snippet named in the refusal
    std::string cause;
  } cases[] = {
      // The same plugin as an enabled snippet, as the main file.
      {{{"b", "[[debugger]]\n"}},
       {"b"},
       "b",
       "duplicate config: 'Debugger(DebuggerConfig { id: None })' was used multiple times"},
      {{{"u", "[[umh]]\n"}}, {"u"}, "u", "duplicate config: 'UMH(UMHConfig {"},
      // Two that are each fine alone but not together: neither goes live.
      {{{"c", "[[agentx]]\n"}, {"d", "[[agentx]]\n"}},
       {"c", "d"},
       "d",
       "duplicate config: 'AgentX(AgentXConfig {"},
      // Text the daemon's reader cannot read.
      {{{"t", "[[prometheus]\n"}},
       {"t"},
       "t",
       "Could not parse config files including snippets; content: "},
  };
  for (const auto& c : cases) {
    for (const auto& [name, text] : c.disabled) {
      write_file(node.snippet(name + ".toml.disabled"), text);
    }
    const SnippetDir before = list_snippets(node);
    std::vector<std::string> args = {"enable"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    Outcome r = node.run(args);
    EXPECT_EQ(r.code, 1) << c.refused;
    EXPECT_THAT(r.err,
                HasSubstr("Error: Not enabling '" + Install::shown(c.refused + ".toml.disabled") +
                          "': the daemon would refuse its configuration with it\n\n"
                          "Caused by:\n    "))
        << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.cause)) << r.err;
    EXPECT_EQ(list_snippets(node).names, before.names) << c.refused;
    EXPECT_THAT(Recorder::get().take(), ElementsAre()) << c.refused;
    for (const auto& d : c.disabled) fs::remove(node.snippet(d.first + ".toml.disabled"));
  }
  // One that differs is enabled.
  write_file(node.snippet("e.toml.disabled"), "[[debugger]]\nid = \"e\"\n");
  Outcome r = node.run({"enable", "e"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(node.snippet("e.toml")));
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));

  // An edit that would repeat a plugin goes back to the editor with the
  // reason; here the operator then gives the new debugger an id.
  node.fakes().scenario("editor",
                        "[* #1]\nwrite [[debugger]]\n[* #2]\nkeep seen\nwrite "
                        "[[debugger]]\\nid\\x20=\\x20\"n\"\\n\n");
  r = node.run({"edit", "--type", "debugger", "n"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(read_file(node.fakes().dir().path() / "seen"),
              HasSubstr("#|\n#| Error: The daemon would refuse its configuration with this "
                        "snippet\n#| duplicate config: 'Debugger(DebuggerConfig { id: None })' "
                        "was used multiple times\n[[debugger]]\n"));
  EXPECT_EQ(node.calls({"editor"}).size(), 2u);
  EXPECT_EQ(read_file(node.snippet("n.toml")), "[[debugger]]\nid = \"n\"\n");
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));

  // An editor that returns at once, touching nothing, does not reopen a
  // refused template for ever.
  node.fakes().scenario("editor", "");
  r = node.run({"edit", "--type", "debugger", "m"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "WARN: Edit aborted, no new changes have been made\n");
  EXPECT_EQ(node.calls({"editor"}).size(), 3u);
  EXPECT_FALSE(fs::exists(node.snippet("m.toml")));
  EXPECT_THAT(Recorder::get().take(), ElementsAre());

  // An existing snippet changed into a copy of the main file's handler:
  // refused, then given up; the snippet stays as it was.
  node.fakes().scenario("editor", "[* #4]\nwrite [[umh]]\n[* #5]\nkeep seen2\nwrite \n");
  r = node.run({"edit", "--type", "umh", "e"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(read_file(node.fakes().dir().path() / "seen2"),
              HasSubstr("#| Error: The daemon would refuse its configuration with this snippet\n"
                        "#| duplicate config: 'UMH(UMHConfig {"));
  EXPECT_EQ(read_file(node.snippet("e.toml")), "[[debugger]]\nid = \"e\"\n");
  EXPECT_THAT(Recorder::get().take(), ElementsAre());
  EXPECT_TRUE(list_snippets(node).kept.empty());
}

// A change the daemon does not read is not held back by what is wrong with
// the configuration it does read (here two enabled snippets with the same
// debugger); a change it reads still is.
TEST(Program, ChangesTheDaemonDoesNotReadAreNotChecked) {
  Install node;
  write_file(node.snippet("a.toml"), "[[debugger]]\n");
  write_file(node.snippet("b.toml"), "[[debugger]]\n");
  write_file(node.snippet("c.toml.disabled"), "[[umh]]\n");
  const std::string umh = "write [[umh]]\\n[[umh.resource]]\\ncommand\\x20=\\x20\"x\"\\n\n";
  node.fakes().scenario("editor",
                        "[* #1]\n" + umh + "[* #2]\n" + umh + "[* #3]\nkeep seen\nwrite \n");
  Outcome r = node.run({"edit", "--disabled", "--type", "umh", "c"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(node.calls({"editor"}).size(), 1u);
  EXPECT_THAT(read_file(node.snippet("c.toml.disabled")), HasSubstr("command = \"x\""));
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));

  // A disabled file outside the snippet directory, enabled where the daemon
  // does not look.
  fs::create_directory(node.dir() / "elsewhere");
  write_file(node.dir() / "elsewhere" / "e.toml.disabled", "[[debugger]]\n");
  r = node.run({"enable", (node.dir() / "elsewhere" / "e.toml.disabled").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(node.dir() / "elsewhere" / "e.toml"));
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));

  // The same edit of an enabled snippet: refused, then given up.
  write_file(node.snippet("d.toml"), "[[umh]]\n");
  r = node.run({"edit", "--type", "umh", "d"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(node.calls({"editor"}).size(), 3u);
  EXPECT_THAT(read_file(node.fakes().dir().path() / "seen"),
              HasSubstr("#| Error: The daemon would refuse its configuration with this snippet\n"
                        "#| duplicate config: 'Debugger(DebuggerConfig { id: None })'"));
  EXPECT_EQ(read_file(node.snippet("d.toml")), "[[umh]]\n");
  EXPECT_THAT(Recorder::get().take(), ElementsAre());
  EXPECT_TRUE(list_snippets(node).kept.empty());
}

// The main file named by its absolute path is edited like a snippet; the
// daemon reads it too, so its new text is checked with the snippets.
// A first line of white space that TOML does not take (a form feed, a
// vertical tab, a no-break space) is the reader's error, with its line and
// column, not a key line; a real key line still is one.
TEST(Program, OnlyAKeyLineIsCalledOne) {
  struct Case {
    std::string first;
    std::string shown;
  };
  const Case cases[] = {
      {"\\x0c", "#| Error: TOML parse error at line 1, column 1"},
      {"\\x0b", "#| Error: TOML parse error at line 1, column 1"},
      {"\\xc2\\xa0", "#| Error: TOML parse error at line 1, column 1"},
      {"log\\x20=\\x20[]", "#| Error: 'log = []' stands before the first table header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // The scenario counts the editor's calls from the first.
    Install node;
    node.fakes().scenario(
        "editor", "[* #1]\nwrite " + c.first + "\\n[[debugger]]\\n\n[* #2]\nkeep seen\nwrite \n");
    Outcome r = node.run({"edit", "--type", "debugger", "k"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string seen = read_file(node.fakes().dir().path() / "seen");
    EXPECT_THAT(seen, HasSubstr(c.shown));
    EXPECT_THAT(seen, Not(HasSubstr("''")));
    EXPECT_FALSE(fs::exists(node.snippet("k.toml")));
  }
}

TEST(Program, TheMainFileEditedLikeASnippetIsChecked) {
  Install node;
  node.write("zundar.toml", "snippets = \"snippets\"\n[[umh]]\n");
  write_file(node.snippet("a.toml"), "[[debugger]]\n");
  node.fakes().scenario("editor",
                        "[* #1]\nwrite snippets\\x20=\\x20\"snippets\"\\n[[debugger]]\\n\n"
                        "[* #2]\nkeep seen\nwrite \n");
  Outcome r = node.run({"edit", "--type", "debugger", (node.dir() / "zundar.toml").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(node.calls({"editor"}).size(), 2u);
  EXPECT_THAT(read_file(node.fakes().dir().path() / "seen"),
              HasSubstr("#| Error: The daemon would refuse its configuration with this snippet\n"
                        "#| duplicate config: 'Debugger(DebuggerConfig { id: None })'"));
  EXPECT_EQ(read_file(node.dir() / "zundar.toml"), "snippets = \"snippets\"\n[[umh]]\n");
  EXPECT_THAT(Recorder::get().take(), ElementsAre());
}

#ifdef _WIN32
// Windows drops dots and blanks at the end of a file name: a new snippet
// named so by its path is the enabled snippet of the shorter name, and is
// checked as one.
TEST(Program, ANameWindowsShortensIsCheckedAsTheSnippetItBecomes) {
  Install node;
  write_file(node.snippet("a.toml"), "[[debugger]]\n");
  node.fakes().scenario("editor", "[* #1]\nwrite [[debugger]]\\n\n[* #2]\nkeep seen\nwrite \n");
  Outcome r =
      node.run({"edit", "--type", "debugger", (node.dir() / "snippets" / "b.toml.").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(node.calls({"editor"}).size(), 2u);
  EXPECT_THAT(read_file(node.fakes().dir().path() / "seen"),
              HasSubstr("#| duplicate config: 'Debugger(DebuggerConfig { id: None })'"));
  EXPECT_FALSE(fs::exists(node.snippet("b.toml")));
  EXPECT_THAT(Recorder::get().take(), ElementsAre());
}
#endif

// Two commands at once: an edit whose check has passed waits, before it
// saves, for another command that holds the snippet directory, and checks
// again then. The plugin the other one saved meanwhile sends it back to the
// editor instead of going live a second time.
TEST(Program, AnEditChecksAgainWhenItSaves) {
  Install node;
  node.fakes().scenario("editor",
                        "[* #1]\nwrite [[agentx]]\\n\nbeside edited\n[* #2]\nkeep seen\nwrite \n");
  std::optional<platform::DirectoryLock> held =
      platform::DirectoryLock::take((node.dir() / "snippets").string());
  Outcome r;
  std::thread edit([&] { r = node.run({"edit", "--type", "agentx", "x"}); });
  // Its editor has saved; its own first check then runs.
  for (int i = 0; i < 600 && !fs::exists(node.snippet("edited")); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);
  write_file(node.snippet("y.toml"), "[[agentx]]\n");
  held.reset();
  edit.join();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(node.calls({"editor"}).size(), 2u);
  EXPECT_THAT(read_file(node.fakes().dir().path() / "seen"),
              HasSubstr("#| Error: The daemon would refuse its configuration with this snippet\n"
                        "#| duplicate config: 'AgentX(AgentXConfig {"));
  EXPECT_FALSE(fs::exists(node.snippet("x.toml")));
  EXPECT_THAT(Recorder::get().take(), ElementsAre());

  // enable checks while it holds the directory too.
  fs::remove(node.snippet("y.toml"));
  write_file(node.snippet("e.toml.disabled"), "[[agentx]]\n");
  held.emplace(platform::DirectoryLock::take((node.dir() / "snippets").string()));
  std::thread enable([&] { r = node.run({"enable", "e"}); });
  std::this_thread::sleep_for(1500ms);
  write_file(node.snippet("y.toml"), "[[agentx]]\n");
  held.reset();
  enable.join();
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("duplicate config: 'AgentX(AgentXConfig {")) << r.err;
  EXPECT_FALSE(fs::exists(node.snippet("e.toml")));
  EXPECT_THAT(Recorder::get().take(), ElementsAre());
}

// The check reads what is saved: the file without its "#|" lines. A
// multi-line string closed on such a line reads as a whole with the line,
// and not without it.
TEST(Program, EditChecksTheTextThatIsSaved) {
  Install node;
  const std::string head = "write [[umh]]\\n[[umh.resource]]\\ncommand\\x20=\\x20'''\\necho\\n";
  node.fakes().scenario("editor",
                        "[* #1]\n" + head + "#|'''\\n\n[* #2]\nkeep seen\n" + head + "'''\\n\n");
  Outcome r = node.run({"edit", "--type", "umh", "h"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(node.calls({"editor"}).size(), 2u);
  EXPECT_THAT(read_file(node.fakes().dir().path() / "seen"), HasSubstr("#| Error: "));
  EXPECT_EQ(read_file(node.snippet("h.toml")),
            "[[umh]]\n[[umh.resource]]\ncommand = '''\necho\n'''\n");
  r = node.run({"ls", "h"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Install::shown("h.toml") + ":\n- UMH\n");
  Recorder::get().take();
}

// Whether anything changed is measured against the snippet as the command
// found it, read the way a result is (without "#|" lines and carriage
// returns).
TEST(Program, EditComparesWithTheSnippetAsItWas) {
  Install node;
  const std::string promoter =
      "[[promoter]]\n[promoter.resources.r0]\nstart = [\"ocf:ostrel:ip ip=1\"]\n";

  // A change saved in a pass whose editor failed, then a pass closed as it
  // came: the change is saved.
  write_file(node.snippet("p.toml"), promoter);
  node.fakes().scenario("editor", "[* #1]\nreplace ip=1 ip=2\nexit 1\n[* #2]\nkeep seen\n");
  Outcome r = node.run({"edit", "p"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(read_file(node.fakes().dir().path() / "seen"),
              HasSubstr("#| Error: Return code not status success\n"));
  EXPECT_THAT(read_file(node.snippet("p.toml")), HasSubstr("ip=2"));
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));

  // Changed back to what it was in a later pass: nothing to save.
  node.fakes().scenario("editor", "[* #3]\nreplace ip=2 ip=3\nexit 1\n[* #4]\nreplace ip=3 ip=2\n");
  const std::string saved = read_file(node.snippet("p.toml"));
  r = node.run({"edit", "p"});
  EXPECT_EQ(r.out, "WARN: Edit aborted, no new changes have been made\n");
  EXPECT_EQ(read_file(node.snippet("p.toml")), saved);
  EXPECT_THAT(Recorder::get().take(), ElementsAre());

  // The editor then fails without touching the file: the command ends, and
  // the change of the earlier pass is kept.
  node.fakes().scenario("editor", "[* #5]\nreplace ip=2 ip=4\nexit 1\n[* #6]\nexit 3\n");
  r = node.run({"edit", "p"});
  EXPECT_EQ(r.code, 1);
  SnippetDir d = list_snippets(node);
  ASSERT_EQ(d.kept.size(), 1u) << r.err;
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: Could not edit " + Install::shown("p.toml") +
                                           ", the edit is kept in "));
  EXPECT_THAT(r.err, ::testing::EndsWith("\n\nCaused by:\n    Return code not status success\n"));
  EXPECT_TRUE(names_kept_file(r.err, d.kept[0])) << r.err;
  EXPECT_THAT(read_file(d.kept[0]), HasSubstr("ip=4"));
  EXPECT_EQ(read_file(node.snippet("p.toml")), saved);
  EXPECT_THAT(Recorder::get().take(), ElementsAre());
  fs::remove(d.kept[0]);

  // Handed back as it came, a snippet with carriage returns or "#|" lines is
  // left alone (its time included), and no reload is asked for: with no
  // daemon running, the command still succeeds.
  for (const std::string& text :
       std::vector<std::string>{"[[debugger]]\r\nid = \"x\"\r\n", "#| mine\n[[debugger]]\n"}) {
    write_file(node.snippet("x.toml"), text);
    const auto mtime = fs::last_write_time(node.snippet("x.toml"));
    node.fakes().scenario("editor", "");
    r = node.run({"edit", "--type", "debugger", "x"},
                 {{"ZUNDAR_CONTROL_NAME", (node.dir() / "none").string()}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "WARN: Edit aborted, no new changes have been made\n");
    EXPECT_EQ(read_file(node.snippet("x.toml")), text);
    EXPECT_EQ(fs::last_write_time(node.snippet("x.toml")), mtime);
  }
  EXPECT_TRUE(list_snippets(node).kept.empty());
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

  // A tool that is not installed is named, with where it was sought.
  fs::remove(node.dir() / ("velksetup" + kExe));
  r = node.run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
#ifdef _WIN32
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: cannot start 'velksetup' (searched "));
  EXPECT_THAT(r.err, ::testing::EndsWith("(os error 2)\n"));
#else
  EXPECT_EQ(r.err, "Error: cannot start 'velksetup' (searched PATH " + node.dir().string() +
                       "): No such file or directory (os error 2)\n");
#endif
}

// Tools that answer and leave a process of their own writing on to their
// output once they were reaped (a wrapper's helper): the report is built
// from what the tools wrote. On Windows that process ends with the tool's
// job.
TEST(Program, StatusOfToolsLeavingAWriterBehind) {
  Install node;
  node.add_tool("holder");
  write_file(node.snippet("p.toml"), "[[promoter]]\n[promoter.resources.r0]\n");
  node.fakes().scenario("velksetup",
                        "out [{\"role\":\"Primary\",\"connections\":[]}]\nspawn-away holder\n");
  node.fakes().scenario("hostname", "out node1\nspawn-away holder\n");
  node.fakes().scenario("holder", "await-parent-gone\ndrip 20 holder line\n");
  Outcome r = node.run({"status", "--json", "p"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"velk_resource\":\"r0\""));
  EXPECT_THAT(r.out, HasSubstr("\"primary_on\":\"node1\""));
  EXPECT_EQ(r.err, "");
}

// A resource whose agent list the runner refuses is reported on a line of
// its own and left out; the report shows the rest, and the run fails.
TEST(Program, StatusOfAResourceTheRunnerRefuses) {
  // Refused by the entry rule, or by the words that every run splits.
  struct Case {
    std::string entry;  // a TOML literal string
    std::string error;
  };
  const Case cases[] = {
      {"'ocf:ostrel:svc'", "Malformed OCF string: ocf:ostrel:svc\nError: "},
      {"'ocf:ostrel:svc name=\"web-app'",
       "Malformed OCF string: ocf:ostrel:svc name=\"web-app (missing closing quote)\nError: "},
      {"'ocf:ostrel:svc name=db\\'",
       "Malformed OCF string: ocf:ostrel:svc name=db\\ (missing character after backslash)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    Install node;
    write_file(node.snippet("p.toml"), "[[promoter]]\n[promoter.resources.bad]\nstart = [" +
                                           c.entry + "]\n[promoter.resources.good]\n");
    write_file(node.snippet("u.toml"), "[[umh]]\n");
    node.fakes().scenario("velksetup",
                          "out [{\"role\":\"Primary\",\"connections\":[],\"other\":1}]\n");
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, {"status"}, {"status", "--json"}}) {
      Outcome r = node.run(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_THAT(r.err, ::testing::StartsWith("couldn't parse config PromoterOptResource {\n"));
      EXPECT_THAT(r.err, HasSubstr(" error is " + c.error));
      EXPECT_THAT(r.err, HasSubstr("Error: The status leaves out the promoter resource 'bad'"));
      EXPECT_THAT(r.out, HasSubstr("good"));
      EXPECT_THAT(r.out, HasSubstr(args.size() == 2 ? "u.toml" : "UMH"));
      EXPECT_THAT(r.out, Not(HasSubstr("bad")));
    }
    // No agent of the refused resource ran.
    EXPECT_THAT(node.calls({"svc"}), ElementsAre());
  }
}

// A refused enable says nothing of enabling: nothing is.
TEST(Program, ARefusedEnableEnablesNothingAndSaysSo) {
  Install node;
  write_file(node.snippet("p.toml.disabled"), "[[debugger]]\nid = \"p\"\n");
  write_file(node.snippet("q.toml.disabled"), "[[umh]]\n");
  write_file(node.snippet("r.toml.disabled"), "[[debugger]]\nid = \"p\"\n");
  Outcome r = node.run({"enable", "p", "q", "r"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: Not enabling '"));
  EXPECT_THAT(r.err, Not(HasSubstr("Enabling")));
  EXPECT_EQ(list_snippets(node).names,
            (std::vector<std::string>{"p.toml.disabled", "q.toml.disabled", "r.toml.disabled"}));
  r = node.run({"enable", "p", "q"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Enabling '" + Install::shown("p.toml.disabled") + "'...\nEnabling '" +
                       Install::shown("q.toml.disabled") + "'...\n");
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));
}

// A log file that the configuration keeps is refused however it is named:
// a file of the snippet folder named like a snippet, a disabled one too
// (enable would make the daemon read what it wrote), and a name that such a
// file (a link) leads to; on Windows a stream of a configuration file. So is,
// on Windows, a pipe that no server offers, found without connecting to the
// one that is there. Nothing changes on disk.
TEST(Program, LogFilesTheConfigurationKeepsAreRefused) {
  Install node;
  const std::string q_text = "[[debugger]]\nid = \"q\"\n";
  write_file(node.snippet("q.toml.disabled"), q_text);
  const std::string main_text = read_file(node.dir() / "zundar.toml");
  struct Case {
    std::string log;
    std::string why;
  };
  const std::string into_q = "It is the snippet folder's file '" +
                             Install::shown("q.toml.disabled") +
                             "': the log would be written into a snippet";
  const std::string main_file =
      "It is the configuration file 'zundar.toml': the log would be written into the "
      "configuration";
  std::vector<Case> cases = {
      {Install::shown("q.toml.disabled"), into_q},
      {"snippets/../snippets/q.toml.disabled", into_q},
      // Not made yet: the log would make it, and enable would make it read.
      {Install::shown("new.toml.disabled"),
       "It is a snippet's name in the snippet folder 'snippets': the log would be read as "
       "configuration"},
  };
#ifdef _WIN32
  for (const std::string& stream :
       std::vector<std::string>{"", "::$DATA", ":name", ":name:$DATA"}) {
    cases.push_back({"snippets/q.toml.disabled" + stream, into_q});
    cases.push_back({"SNIPPETS\\Q.TOML.DISABLED" + stream, into_q});
    if (!stream.empty()) cases.push_back({"zundar.toml" + stream, main_file});
  }
  const std::string nothere =
      "\\\\.\\pipe\\zundarctl-test-nothere-" + std::to_string(std::random_device()());
  cases.push_back({nothere, "No server offers this pipe"});
  cases.push_back({"//./PIPE/" + nothere.substr(9), "No server offers this pipe"});
#else
  fs::create_hard_link(node.snippet("q.toml.disabled"), node.dir() / "q-hard.log");
  cases.push_back({"q-hard.log", into_q});
  // Links of the snippet folder that lead to a file not made yet: the log
  // would make it, and the daemon (or enable) would take it as a snippet.
  fs::create_symlink("../later.log", node.snippet("later.toml"));
  fs::create_symlink("../later-off.log", node.snippet("later-off.toml.disabled"));
  cases.push_back({"later.log", "It is the snippet folder's file '" + Install::shown("later.toml") +
                                    "': the log would be written into a snippet"});
  cases.push_back({"later-off.log", "It is the snippet folder's file '" +
                                        Install::shown("later-off.toml.disabled") +
                                        "': the log would be written into a snippet"});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    write_file(node.snippet("bad.toml.disabled"),
               "[[log]]\nfile = '" + c.log + "'\n[[debugger]]\nid = \"bad\"\n");
    Outcome r = node.run({"enable", "bad"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err,
                HasSubstr("The log file '" + c.log + "' of [[log]] table 1 cannot be opened"));
    EXPECT_THAT(r.err, HasSubstr(c.why));
    EXPECT_TRUE(fs::exists(node.snippet("bad.toml.disabled")));
    EXPECT_FALSE(fs::exists(node.snippet("bad.toml")));
  }
  EXPECT_EQ(read_file(node.snippet("q.toml.disabled")), q_text);
  EXPECT_EQ(read_file(node.dir() / "zundar.toml"), main_text);
  EXPECT_FALSE(fs::exists(node.snippet("new.toml.disabled")));
  EXPECT_FALSE(fs::exists(node.dir() / "later.log"));
  EXPECT_FALSE(fs::exists(node.dir() / "later-off.log"));
  EXPECT_THAT(Recorder::get().take(), ::testing::IsEmpty());
#ifdef _WIN32
  // A pipe that a server offers is taken, and the check did not connect to
  // it: the reload is all its server got.
  write_file(node.snippet("bad.toml.disabled"),
             "[[log]]\nfile = '" + Recorder::get().name() + "'\n[[debugger]]\nid = \"bad\"\n");
  Outcome r = node.run({"enable", "bad"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));
#endif
}

#ifndef _WIN32
// Ctrl-C and the quit key reach the editor and this program alike; the
// editor decides (this one keeps running on them), and the edit is saved.
TEST(Program, InterruptKeysWhileTheEditorRunsAreTheEditors) {
  Install node;
  node.fakes().scenario(
      "editor", "interrupt-group\nreplace [[debugger]] [[debugger]]\\nid\\x20=\\x20\"i\"\n");
  platform::Command cmd = node.command({"edit", "--type", "debugger", "i"});
  // A group of its own, as the terminal's foreground group would be.
  cmd.own_group = true;
  cmd.std_in = platform::Stdio::Null;
  cmd.std_out = cmd.std_err = platform::Stdio::Pipe;
  platform::Child editing = platform::Child::spawn(cmd);
  platform::Output o = platform::wait_with_output(editing);
  EXPECT_EQ(o.status.code, std::optional<int>(0)) << o.err;
  EXPECT_THAT(read_file(node.snippet("i.toml")), HasSubstr("id = \"i\""));
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));
  // Afterwards an interrupt ends the program as before (here while it asks).
  write_file(node.snippet("x.toml"), "[[umh]]\n");
  platform::Command ask = node.command({"rm", "x"});
  ask.std_in = platform::Stdio::Pipe;
  ask.std_out = ask.std_err = platform::Stdio::Null;
  platform::Child child = platform::Child::spawn(ask);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::kill(static_cast<pid_t>(child.id()), SIGINT), 0);
  EXPECT_FALSE(child.wait().code);
  EXPECT_TRUE(fs::exists(node.snippet("x.toml")));
}
#endif

#ifndef _WIN32
// Once the editor has saved, the text is only in the temporary file until
// the snippet is saved: a stop or an interrupt meanwhile (here while another
// command holds the snippets) says where it is, and the file keeps it.
TEST(Program, AnEditCutShortAfterTheEditorSaysWhereTheTextIs) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Install node;
    node.fakes().scenario("editor", "replace [[debugger]] [[debugger]]\\nid\\x20=\\x20\"cut\"\n");
    platform::DirectoryLock held =
        platform::DirectoryLock::take((node.dir() / "snippets").string());
    platform::Command cmd = node.command({"edit", "--type", "debugger", "cut"});
    cmd.std_in = platform::Stdio::Null;
    cmd.std_out = cmd.std_err = platform::Stdio::Pipe;
    platform::Child child = platform::Child::spawn(cmd);
    // The editor has run and ended, and the program waits for the lock (the
    // system names the wait after locks).
    const std::string wchan = "/proc/" + std::to_string(child.id()) + "/wchan";
    for (int i = 0; i < 400; ++i) {
      if (node.calls({"editor"}).size() == 1 &&
          read_file(wchan).find("lock") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_THAT(read_file(wchan), HasSubstr("lock"));
    ASSERT_EQ(node.calls({"editor"}).size(), 1u);
    ASSERT_EQ(::kill(static_cast<pid_t>(child.id()), sig), 0);
    platform::Output o = platform::wait_with_output(child);
    EXPECT_FALSE(o.status.code);
    const std::string head =
        "Interrupted: the edit of " + Install::shown("cut.toml") + " is kept in ";
    const size_t at = o.err.find(head);
    ASSERT_NE(at, std::string::npos) << o.err;
    const std::string kept =
        o.err.substr(at + head.size(), o.err.find('\n', at) - at - head.size());
    EXPECT_THAT(read_file(kept), HasSubstr("id = \"cut\""));
    EXPECT_FALSE(fs::exists(node.snippet("cut.toml")));
  }
}
#endif

#ifndef _WIN32
// The first check after the editor ends may wait up to a minute for the
// tools' versions (a promoter is configured): an interrupt or a stop then
// says where the text is, and the file keeps it.
TEST(Program, AnEditCutShortDuringItsCheckSaysWhereTheTextIs) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Install node;
    write_file(node.snippet("p.toml"), "[[promoter]]\n[promoter.resources.r0]\nstart = []\n");
    node.fakes().scenario("velkadm",
                          "pidfile velkadm.pid\nawait go\nout VELKADM_VERSION_CODE=0x091d00\n"
                          "out VELK_KERNEL_VERSION_CODE=0x090107\n");
    node.fakes().scenario("editor", "replace [[debugger]] [[debugger]]\\nid\\x20=\\x20\"cut\"\n");
    platform::Command cmd = node.command({"edit", "--type", "debugger", "cut"});
    cmd.std_in = platform::Stdio::Null;
    cmd.std_out = cmd.std_err = platform::Stdio::Pipe;
    platform::Child child = platform::Child::spawn(cmd);
    const fs::path asked = node.fakes().dir().path() / "velkadm.pid";
    for (int i = 0; i < 400 && !fs::exists(asked); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(asked));
    ASSERT_EQ(::kill(static_cast<pid_t>(child.id()), sig), 0);
    platform::Output o = platform::wait_with_output(child);
    // The tool, left waiting, ends.
    write_file(node.fakes().dir().path() / "go", "");
    EXPECT_FALSE(o.status.code);
    const std::string head =
        "Interrupted: the edit of " + Install::shown("cut.toml") + " is kept in ";
    const size_t at = o.err.find(head);
    ASSERT_NE(at, std::string::npos) << o.err;
    const std::string kept =
        o.err.substr(at + head.size(), o.err.find('\n', at) - at - head.size());
    EXPECT_THAT(read_file(kept), HasSubstr("id = \"cut\""));
    EXPECT_FALSE(fs::exists(node.snippet("cut.toml")));
  }
}
#endif

#ifndef _WIN32
// A refused text goes back to the editor through a rewrite of its file; a
// stop while it is rewritten, before the editor has it again, says where
// the text is too. The stop comes from strace, on the second rewrite.
TEST(Program, AnEditCutShortBeforeTheEditorReopensSaysWhereTheTextIs) {
  const std::string strace = "/usr/bin/strace";
  platform::Command probe;
  probe.program = strace;
  probe.args = {"-o", "/dev/null", "/bin/true"};
  if (!fs::exists(strace) || !platform::run_output(probe).status.success()) {
    GTEST_SKIP() << "needs strace, allowed to trace here";
  }
  Install node;
  node.fakes().scenario("editor",
                        "write [[debugger]]\\nid\\x20=\\x20\"cut\"\\nbroken\\x20=\\x20[\\n\n");
  // The file is rewritten by an exchange of names: once before the first
  // run of the editor, once to hand the refused text back.
  node.wrap({strace, "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
             "inject=renameat2:signal=SIGTERM:when=2"});
  Outcome r = node.run({"edit", "--type", "debugger", "cut"});
  EXPECT_NE(r.code, 0);
  const std::string head =
      "Interrupted: the edit of " + Install::shown("cut.toml") + " is kept in ";
  const size_t at = r.err.find(head);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string kept = r.err.substr(at + head.size(), r.err.find('\n', at) - at - head.size());
  EXPECT_THAT(read_file(kept), HasSubstr("id = \"cut\""));
  EXPECT_FALSE(fs::exists(node.snippet("cut.toml")));
}
#endif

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

// An entry whose words do not split fails each of its own runs, and only
// those: disable --now and evict still stop the agents of the list that can
// run (the Velk agent demotes), so the resource can be taken off the node.
TEST(Program, AnEntryNoRunCouldStartKeepsNoOtherAgentRunning) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"disable", "--now", "p"}, ""},
      {{"evict", "--keep-masked", "p"}, Install::shown("p.toml") + ":\nNode 'peer1' took over\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Install node;
    write_file(
        node.snippet("p.toml"),
        "[[promoter]]\n[promoter.resources.web]\nstart = ['ocf:ostrel:svc name=\"web-app']\n");
    node.write("zundar.toml", "snippets = \"snippets\"\n");
    node.fakes().scenario(
        "velksetup",
        "[status --json web #1]\nout [{\"role\":\"Primary\",\"connections\":[]}]\n"
        "[*]\nout [{\"role\":\"Secondary\",\"connections\":[{\"name\":\"peer1\","
        "\"peer-role\":\"Primary\"}]}]\n");
    Outcome r = node.run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    auto calls = node.calls({"guard", "velk", "svc"});
    // Meta-data, and the guard's mask (evict), aside.
    std::erase_if(calls, [](const std::string& call) {
      return call.ends_with("\"meta-data\"") || call == "guard \"mask\"";
    });
    EXPECT_THAT(calls, ElementsAre("velk \"demote\"", "guard \"stop\""));
  }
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

// A snippet copied beside itself (by hand, so no check saw it) names its
// plugin twice, and the daemon refuses every reload until one copy goes.
// A change that still goes through meanwhile (a removal, a file the daemon
// does not read) says so, and why; the removal of the copy says nothing.
TEST(Program, ChangesLeavingARefusedConfigurationSaySo) {
  Install node;
  write_file(node.snippet("metrics.toml"), "[[prometheus]]\naddress = '127.0.0.1:9942'\n");
  fs::copy_file(node.snippet("metrics.toml"), node.snippet("metrics - Copy.toml"));
  write_file(node.snippet("a.toml"), "[[debugger]]\n");
  write_file(node.snippet("b.toml"), "[[debugger]]\nid = \"b\"\n");
  write_file(node.snippet("c.toml.disabled"), "[[umh]]\n");
  fs::create_directory(node.dir() / "elsewhere");
  const fs::path outside = node.dir() / "elsewhere" / "e.toml.disabled";
  write_file(outside, "[[debugger]]\nid = \"e\"\n");
  node.fakes().scenario("editor",
                        "write [[umh]]\\n[[umh.resource]]\\ncommand\\x20=\\x20\"x\"\\n\n");
  const std::string warning =
      "WARN: The daemon refuses the configuration these files make, so at the reload it keeps "
      "the one it runs with (and it would not start with them): duplicate config: "
      "'Prometheus(PrometheusConfig {";
  struct Case {
    std::vector<std::string> args;
    fs::path gone, made;  // the change on disk
  };
  // What earlier tests of this program left unread.
  Recorder::get().take();
  const Case cases[] = {
      {{"disable", "a"}, node.snippet("a.toml"), node.snippet("a.toml.disabled")},
      {{"rm", "--force", "b"}, node.snippet("b.toml"), {}},
      {{"edit", "--disabled", "--type", "umh", "c"}, {}, node.snippet("c.toml.disabled")},
      {{"enable", outside.string()}, outside, node.dir() / "elsewhere" / "e.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Outcome r = node.run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(warning)) << r.out;
    if (!c.gone.empty()) {
      EXPECT_FALSE(fs::exists(c.gone));
    }
    if (!c.made.empty()) {
      EXPECT_TRUE(fs::exists(c.made));
    }
    EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));
  }
  EXPECT_THAT(read_file(node.snippet("c.toml.disabled")), HasSubstr("command = \"x\""));

  // The copy's removal mends it: no warning.
  Outcome r = node.run({"rm", "--force", "metrics - Copy"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("WARN:"))) << r.out;
  EXPECT_FALSE(fs::exists(node.snippet("metrics - Copy.toml")));
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));
}

// What the daemon refuses only at a start (a log file it cannot open, an
// agent entry that cannot run, both written by hand) it takes at a reload: a
// change that goes through meanwhile says that, not that the reload keeps
// the configuration in force.
TEST(Program, ChangesLeavingAConfigurationRefusedOnlyAtAStartSaySo) {
  struct Case {
    const char* what;
    std::string main_file, snippet;
    std::string why;
  };
  const Case cases[] = {
      {"log file in a missing folder",
       "snippets = \"snippets\"\n[[log]]\nfile = \"missing/zundar.log\"\n", "",
       "The log file 'missing/zundar.log' of [[log]] table 1 cannot be opened"},
      {"entry that cannot run", "snippets = \"snippets\"\n",
       "[[promoter]]\n[promoter.resources.web]\nstart = [\"ocf:ostrel:svc name='x\"]\n",
       "Malformed OCF string: ocf:ostrel:svc name='x (missing closing quote)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Install node;
    node.write("zundar.toml", c.main_file);
    if (!c.snippet.empty()) write_file(node.snippet("web.toml"), c.snippet);
    write_file(node.snippet("a.toml"), "[[debugger]]\n");
    Recorder::get().take();
    Outcome r = node.run({"disable", "a"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("WARN: The daemon takes the configuration these files make at "
                                 "the reload, but would not start with it: "))
        << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.why)) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("keeps the one it runs with"))) << r.out;
    EXPECT_TRUE(fs::exists(node.snippet("a.toml.disabled")));
    EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));
  }
}

// A start entry whose backslashes the splitting takes away (a Windows path
// written bare) goes live, with a warning naming the entry and what its agent
// gets; quoted in single quotes it says nothing.
TEST(Program, StartEntriesThatLoseBackslashesAreWarnedAbout) {
  Install node;
  write_file(node.snippet("sql.toml.disabled"),
             "[[promoter]]\n[promoter.resources.web]\n"
             "start = ['ocf:ostrel:svc directory=D:\\SQLData\\web']\n");
  const std::string warning =
      "WARN: The start list of the promoter resource 'web' holds the entry 'ocf:ostrel:svc "
      "directory=D:\\SQLData\\web', whose backslashes outside single quotes are taken away when "
      "it is split into words: the agent gets directory=D:SQLDataweb (a Windows path goes in "
      "single quotes: directory='D:\\SQLData\\web')\n";
  Recorder::get().take();
  Outcome r = node.run({"enable", "sql"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, warning);
  EXPECT_TRUE(fs::exists(node.snippet("sql.toml")));
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));

  // Changes that do not bring the entry (it is live already) say nothing of it.
  write_file(node.snippet("other.toml.disabled"), "[[debugger]]\n");
  for (const char* command : {"enable", "disable"}) {
    r = node.run({command, "other"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "") << command;
  }
  Recorder::get().take();

  // The same entry quoted, in an edit: saved without a word.
  node.fakes().scenario("editor",
                        "write [[promoter]]\\n[promoter.resources.web]\\nstart\\x20=\\x20"
                        "[\"ocf:ostrel:svc\\x20directory='D:\\\\\\\\SQLData\\\\\\\\web'\"]\\n\n");
  r = node.run({"edit", "--type", "promoter", "sql"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(read_file(node.snippet("sql.toml")),
              HasSubstr("\"ocf:ostrel:svc directory='D:\\\\SQLData\\\\web'\""));
  EXPECT_THAT(Recorder::get().take(), ElementsAre("SIGHUP"));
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

// The built daemon running in the installation directory, with the
// simulated node's main file and snippets.
class RunningDaemon {
 public:
  explicit RunningDaemon(Install& node) : node_(node) {
    fs::copy_file(ZUNDAR_EXE, node.dir() / "zundar");
    node.add_tool("velkadm");
    for (const char* f : {"velksetup.scenario", "velkadm.scenario"}) {
      fs::copy_file(fs::path(ZUNDAR_NODE_DATA) / f, node.fakes().dir().path() / f,
                    fs::copy_options::overwrite_existing);
    }
    // The sample's main file, which names the same snippets directory.
    node.write("zundar.toml", read_file(fs::path(ZUNDAR_NODE_DATA) / "zundar.toml"));
    start();
  }
  ~RunningDaemon() { stop(); }
  // Stops the daemon and starts it anew, as a restart of the service does:
  // what it starts with is what it reads from the files now.
  void restart() {
    stop();
    ++starts_;
    start();
  }
  // Whether the daemon reported running once more since its last (re)start,
  // waiting up to 20 s for it.
  bool wait_running() const { return wait_log("service status: running", starts_); }
  // Whether the daemon ended by itself, waiting up to 20 s for it.
  bool wait_exit() {
    for (int i = 0; i < 400; ++i) {
      if (daemon_->try_wait()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // What the daemon wrote to standard error (its own file there).
  std::string errors() const { return read_file(node_.dir() / "stderr.log"); }
  std::string control() const { return (node_.dir() / "zundar.sock").string(); }
  std::string log() const { return read_file(node_.dir() / "zundar.log"); }
  // Whether the log holds `text` `times` times, waiting up to 20 s for it.
  bool wait_log(const std::string& text, size_t times = 1) const {
    for (int i = 0; i < 400; ++i) {
      const std::string l = log();
      size_t n = 0;
      for (size_t at = 0; (at = l.find(text, at)) != std::string::npos; at += text.size()) ++n;
      if (n >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool running() { return !daemon_->try_wait(); }

 private:
  void start() {
    platform::Command cmd;
    cmd.program = (node_.dir() / "zundar").string();
    cmd.std_in = cmd.std_out = cmd.std_err = platform::Stdio::Null;
    cmd.env = {{"PATH", node_.dir().string()}, {"ZUNDAR_CONTROL_NAME", control()}};
    daemon_.emplace(platform::Child::spawn(cmd));
  }
  void stop() {
    if (!daemon_->try_wait()) daemon_->kill();
    daemon_->wait();
  }

  Install& node_;
  std::optional<platform::Child> daemon_;
  size_t starts_ = 1;
};

// The reload reaches the built daemon running in the same directory.
TEST(Program, ReloadReachesTheDaemon) {
  Install node;
  write_file(node.snippet("second.toml.disabled"), "[[debugger]]\nid = \"second\"\n");
  RunningDaemon daemon(node);
  ASSERT_TRUE(daemon.wait_log("service status: running"));
  Outcome r = node.run({"enable", "second"}, {{"ZUNDAR_CONTROL_NAME", daemon.control()}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(daemon.wait_log("'id' is deprecated and ignored!")) << daemon.log();
}

// A snippet that repeats a plugin the daemon runs is refused by enable and
// by edit, and the daemon goes on running; a later change still reaches it.
TEST(Program, RefusedChangesLeaveTheDaemonRunning) {
  Install node;
  // The main file's debugger has no id.
  write_file(node.snippet("dup.toml.disabled"), "[[debugger]]\n");
  write_file(node.snippet("fine.toml.disabled"), "[[debugger]]\nid = \"fine\"\n");
  RunningDaemon daemon(node);
  ASSERT_TRUE(daemon.wait_log("service status: running"));
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZUNDAR_CONTROL_NAME", daemon.control()}};

  Outcome r = node.run({"enable", "dup"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("duplicate config: "));
  EXPECT_TRUE(fs::exists(node.snippet("dup.toml.disabled")));

  node.fakes().scenario("editor", "[* #1]\nwrite [[debugger]]\n[* #2]\nwrite \n");
  r = node.run({"edit", "--type", "debugger", "new"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "WARN: Edit aborted, empty file saved\n");
  EXPECT_EQ(node.calls({"editor"}).size(), 2u);
  EXPECT_FALSE(fs::exists(node.snippet("new.toml")));

  // The daemon took in no reload since, and it takes this one.
  r = node.run({"enable", "fine"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(daemon.wait_log("'id' is deprecated and ignored!")) << daemon.log();
  EXPECT_TRUE(daemon.running());
  EXPECT_THAT(daemon.log(), Not(HasSubstr("duplicate config")));
}

// The same at a real daemon: a snippet copied by hand beside itself makes
// it refuse the reload a later change asks for, and it runs on with what it
// had; zundarctl named the refusal. Taking the copy away mends it, and the
// daemon takes that reload.
TEST(Program, AHandCopiedSnippetKeepsTheDaemonOnItsOldConfiguration) {
  Install node;
  write_file(node.snippet("extra.toml"), "[[debugger]]\nid = \"extra\"\n");
  write_file(node.snippet("other.toml"), "[[debugger]]\nid = \"other\"\n");
  RunningDaemon daemon(node);
  ASSERT_TRUE(daemon.wait_running());
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZUNDAR_CONTROL_NAME", daemon.control()}};
  fs::copy_file(node.snippet("extra.toml"), node.snippet("extra - Copy.toml"));

  Outcome r = node.run({"disable", "other"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("so at the reload it keeps the one it runs with (and it would not "
                               "start with them): duplicate config: 'Debugger(DebuggerConfig { "
                               "id: Some(\"extra\") })' was used multiple times"));
  EXPECT_TRUE(daemon.wait_log(
      "main: failed to reload config, reusing old: duplicate config: 'Debugger(DebuggerConfig { "
      "id: Some(\"extra\") })' was used multiple times"))
      << daemon.log();
  EXPECT_TRUE(daemon.running());
  EXPECT_THAT(daemon.log(), Not(HasSubstr("stopping old config")));

  r = node.run({"rm", "--force", "extra - Copy"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("WARN:")));
  // The reload is taken: the disabled snippet's debugger stops.
  EXPECT_TRUE(daemon.wait_log("start_from_config: stopping old config")) << daemon.log();
  EXPECT_TRUE(daemon.running());
  EXPECT_THAT(daemon.log(), Not(HasSubstr("main exited with error")));
}

// A snippet name that is not valid UTF-8 is refused by every command that
// would make or enable one: the daemon reads no snippet directory holding
// such a name, and would refuse every reload and end at its next start.
TEST(Program, NamesTheDaemonCannotReadAreRefused) {
  Install node;
  const std::string bad = "\xff";
  write_file(node.snippet("fine.toml.disabled"), "[[debugger]]\nid = \"fine\"\n");
  RunningDaemon daemon(node);
  ASSERT_TRUE(daemon.wait_log("service status: running"));
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZUNDAR_CONTROL_NAME", daemon.control()}};
  node.fakes().scenario("editor", "replace [[debugger]] [[debugger]]\\nid\\x20=\\x20\"x\"\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"edit", "--type", "debugger", bad},
                                        {"edit", "--disabled", "--type", "debugger", bad},
                                        {"edit", "--type", "debugger", "ok", bad}}) {
    Outcome r = node.run(args, env);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: The snippet name '\ufffd.toml"));
    EXPECT_THAT(r.err, HasSubstr("is not valid UTF-8"));
  }
  EXPECT_EQ(node.calls({"editor"}).size(), 0u);
  EXPECT_EQ(list_snippets(node).names, std::vector<std::string>{"fine.toml.disabled"});

  // The daemon took in no reload since, and it takes this one.
  Outcome r = node.run({"enable", "fine"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(daemon.wait_log("'id' is deprecated and ignored!")) << daemon.log();
  EXPECT_TRUE(daemon.running());
  EXPECT_THAT(daemon.log(), Not(HasSubstr("to str")));

  // One made by hand is not enabled either.
  write_file(node.snippet(bad + ".toml.disabled"), "[[umh]]\n");
  r = node.run({"enable", bad}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("is not valid UTF-8"));
  EXPECT_TRUE(fs::exists(node.snippet(bad + ".toml.disabled")));
  fs::remove(node.snippet(bad + ".toml.disabled"));
}

// Key lines above a snippet's first table belong to the table that the text
// before it leaves open: edit refuses them, and disable and rm refuse to take
// away a snippet that another leans on, while the daemon takes its
// configuration. A configuration it refuses already can always be mended.
TEST(Program, NoChangeLeavesKeyLinesToAnotherSnippetsTable) {
  Install node;
  // The sample's main file ends in a handler rule's table, which has a
  // `command`; 0a's debugger table has none and ignores it.
  write_file(node.snippet("0a.toml"), "[[debugger]]\nid = \"0a\"\n");
  write_file(node.snippet("0b.toml"), "command = \"echo hi\"\n[[debugger]]\nid = \"0b\"\n");
  RunningDaemon daemon(node);
  ASSERT_TRUE(daemon.wait_log("service status: running"));
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZUNDAR_CONTROL_NAME", daemon.control()}};

  node.fakes().scenario("editor",
                        "[* #1]\nwrite # mine\\n\\ncommand = \"echo hi\"\\n[[debugger]]\\nid = "
                        "\"0c\"\\n\n[* #2]\nkeep seen\nwrite \n");
  Outcome r = node.run({"edit", "--type", "debugger", "0c"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(read_file(node.fakes().dir().path() / "seen"),
              HasSubstr("#| Error: 'command = \"echo hi\"' stands before the first table header"));
  EXPECT_FALSE(fs::exists(node.snippet("0c.toml")));

  for (std::vector<std::string> args :
       {std::vector<std::string>{"disable", "0a"}, {"rm", "-f", "0a"}, {"rm", "0a"}}) {
    SCOPED_TRACE(args[0]);
    r = node.run(args, env, "y\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("the daemon would refuse its configuration without it"));
    EXPECT_THAT(r.err, HasSubstr("duplicate field `command`"));
    EXPECT_THAT(r.err, Not(HasSubstr("Disabling")));
    EXPECT_THAT(r.err, Not(HasSubstr("Removing")));
    EXPECT_TRUE(fs::exists(node.snippet("0a.toml")));
  }
  // 0b leans on 0a, nothing leans on 0b.
  r = node.run({"disable", "0b"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(node.snippet("0b.toml.disabled")));
  // The reload stops 0b's debugger.
  EXPECT_TRUE(daemon.wait_log("stopping old config")) << daemon.log();

  // Refused already (made so by hand): taking a snippet away is not held back.
  write_file(node.snippet("0b.toml"), "command = \"echo hi\"\n[[debugger]]\nid = \"0b\"\n");
  write_file(node.snippet("0z.toml"), "[[debugger]\n");
  r = node.run({"rm", "-f", "0z"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(node.snippet("0z.toml")));
  EXPECT_TRUE(daemon.running());
  EXPECT_THAT(daemon.log(), Not(HasSubstr("duplicate field")));
}

// A start entry that the agent runner refuses never goes live, by enable or
// by edit: the daemon's promoter would end on it.
TEST(Program, StartEntriesTheRunnerRefusesNeverGoLive) {
  Install node;
  const std::string bad =
      "[[promoter]]\n[promoter.resources.db]\nstart = [\"ocf:ostrel:service\"]\n";
  write_file(node.snippet("db.toml.disabled"), bad);
  RunningDaemon daemon(node);
  ASSERT_TRUE(daemon.wait_log("service status: running"));
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZUNDAR_CONTROL_NAME", daemon.control()}};
  Outcome r = node.run({"enable", "db"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Malformed OCF string: ocf:ostrel:service"));
  EXPECT_THAT(r.err, HasSubstr("'db'"));
  EXPECT_TRUE(fs::exists(node.snippet("db.toml.disabled")));

  node.fakes().scenario(
      "editor",
      "[* #1]\nreplace ip=1 ip=2\nreplace velk-resource-goes-here db\n"
      "replace ocf:ostrel:windows-service\\x20service_name=mssqlserver\\x20loglevel=debug "
      "ocf:ostrel:service\n[* #2]\nkeep seen\nwrite \n");
  r = node.run({"edit", "new-db"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(read_file(node.fakes().dir().path() / "seen"),
              HasSubstr("Malformed OCF string: ocf:ostrel:service"));
  EXPECT_FALSE(fs::exists(node.snippet("new-db.toml")));
  EXPECT_TRUE(daemon.running());
  EXPECT_THAT(daemon.log(), Not(HasSubstr("Malformed OCF string")));
}

// A log file in a folder that is not there is refused by enable and edit,
// which name the table and the file; the daemon starts with what they
// accept, and its own start-up error names the file it could not open.
TEST(Program, LogFilesTheDaemonCouldNotOpenAreRefused) {
  Install node;
  write_file(node.snippet("l.toml.disabled"),
             "[[log]]\nfile = \"logs/l.log\"\n[[debugger]]\nid = \"l\"\n");
  RunningDaemon daemon(node);
  ASSERT_TRUE(daemon.wait_running());
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZUNDAR_CONTROL_NAME", daemon.control()}};
  const std::string refused = "The log file 'logs/l.log' of [[log]] table 2 cannot be opened";

  Outcome r = node.run({"enable", "l"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr(refused));
  EXPECT_THAT(r.err, HasSubstr("The folder 'logs' does not exist"));
  EXPECT_TRUE(fs::exists(node.snippet("l.toml.disabled")));

  node.fakes().scenario("editor",
                        "[* #1]\nwrite [[log]]\\nfile\\x20=\\x20\"logs/l.log\"\\n[[debugger]]\\n"
                        "id\\x20=\\x20\"e\"\\n\n[* #2]\nkeep seen\nwrite \n");
  r = node.run({"edit", "--type", "debugger", "e"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(read_file(node.fakes().dir().path() / "seen"), HasSubstr(refused));
  EXPECT_FALSE(fs::exists(node.snippet("e.toml")));

  // A folder in the file's place is refused too.
  fs::create_directories(node.dir() / "logs" / "l.log");
  r = node.run({"enable", "l"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr(refused));
  fs::remove(node.dir() / "logs" / "l.log");

  // Names the daemon would fail to open though the folder is there: none,
  // one too long, a link into a folder that is not there.
  fs::create_symlink(node.dir() / "gone" / "l.log", node.dir() / "logs" / "astray.log");
  for (const std::string& file :
       {std::string(), "logs/" + std::string(300, 'l') + ".log", std::string("logs/astray.log")}) {
    SCOPED_TRACE(file);
    write_file(node.snippet("o.toml.disabled"),
               "[[log]]\nfile = \"" + file + "\"\n[[debugger]]\nid = \"o\"\n");
    r = node.run({"enable", "o"}, env);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err,
                HasSubstr("The log file '" + file + "' of [[log]] table 2 cannot be opened"));
    EXPECT_TRUE(fs::exists(node.snippet("o.toml.disabled")));
  }
  fs::remove(node.snippet("o.toml.disabled"));
  fs::remove(node.dir() / "logs" / "astray.log");

  // With the folder there it is taken, and the daemon starts with it.
  r = node.run({"enable", "l"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(daemon.wait_log("'id' is deprecated and ignored!")) << daemon.log();
  daemon.restart();
  EXPECT_TRUE(daemon.wait_running()) << daemon.errors();
  EXPECT_TRUE(fs::exists(node.dir() / "logs" / "l.log"));

  // The folder gone behind its back: the daemon does not start, and says
  // which file it could not open.
  fs::remove_all(node.dir() / "logs");
  daemon.restart();
  ASSERT_TRUE(daemon.wait_exit());
  EXPECT_THAT(daemon.errors(), HasSubstr(refused));
}

// A log destination that is a file of the configuration would have the
// daemon append its log to it, and every start after that fail on the parse:
// zundarctl refuses it however it is named, and a daemon that finds one
// refuses to start, naming the file, without writing a byte into it.
TEST(Program, ALogFileThatIsAConfigurationFileNeverGoesLive) {
  Install node;
  RunningDaemon daemon(node);
  ASSERT_TRUE(daemon.wait_running());
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZUNDAR_CONTROL_NAME", daemon.control()}};
  const std::string main_text = read_file(node.dir() / "zundar.toml");
  write_file(node.snippet("kept.toml"), "[[debugger]]\nid = \"kept\"\n");
  fs::create_symlink("zundar.toml", node.dir() / "link.log");
  struct Case {
    std::string log;
    std::string why;
  };
  std::vector<Case> cases = {
      {"zundar.toml", "It is the configuration file 'zundar.toml'"},
      {"./zundar.toml", "It is the configuration file 'zundar.toml'"},
      {Install::shown("kept.toml"),
       "It is the configuration's file '" + Install::shown("kept.toml") + "'"},
      // The snippet being enabled, under the name it gets and the one it has.
      {Install::shown("bad.toml"),
       "It is the configuration's file '" + Install::shown("bad.toml") + "'"},
      {Install::shown("bad.toml.disabled"),
       "It is the configuration's file '" + Install::shown("bad.toml.disabled") + "'"},
      {Install::shown("later.toml"), "It is a snippet's name in the snippet folder 'snippets'"},
      {"link.log", "It is the configuration file 'zundar.toml'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    write_file(node.snippet("bad.toml.disabled"),
               "[[log]]\nfile = '" + c.log + "'\n[[debugger]]\nid = \"bad\"\n");
    const std::string snippet_text = read_file(node.snippet("bad.toml.disabled"));
    Outcome r = node.run({"enable", "bad"}, env);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err,
                HasSubstr("The log file '" + c.log + "' of [[log]] table 2 cannot be opened"));
    EXPECT_THAT(r.err, HasSubstr(c.why));
    EXPECT_TRUE(fs::exists(node.snippet("bad.toml.disabled")));
    EXPECT_FALSE(fs::exists(node.snippet("bad.toml")));
    EXPECT_FALSE(fs::exists(node.snippet("later.toml")));
    EXPECT_EQ(read_file(node.dir() / "zundar.toml"), main_text);
    EXPECT_EQ(read_file(node.snippet("bad.toml.disabled")), snippet_text);
  }
  EXPECT_TRUE(daemon.running());

  // Put live behind zundarctl's back, the daemon refuses to start and says
  // why; the main file holds what it held.
  write_file(node.snippet("bad.toml"),
             "[[log]]\nfile = './zundar.toml'\n[[debugger]]\nid = \"bad\"\n");
  daemon.restart();
  ASSERT_TRUE(daemon.wait_exit());
  EXPECT_THAT(daemon.errors(),
              HasSubstr("The log file './zundar.toml' of [[log]] table 2 cannot be opened"));
  EXPECT_THAT(daemon.errors(), HasSubstr("It is the configuration file 'zundar.toml'"));
  EXPECT_EQ(read_file(node.dir() / "zundar.toml"), main_text);
  fs::remove(node.snippet("bad.toml"));
  daemon.restart();
  // The start refused above reported nothing: this is the second running.
  EXPECT_TRUE(daemon.wait_log("service status: running", 2)) << daemon.errors();
}

// A disabled snippet, one reached through a hard link, and the file that a
// link of the snippet folder leads to never become the daemon's log: enable
// refuses them, and a daemon that finds one put live behind zundarctl's back
// refuses to start, writing nothing into the snippet and making no file.
TEST(Program, NoFileOfTheSnippetFolderBecomesTheLog) {
  Install node;
  RunningDaemon daemon(node);
  ASSERT_TRUE(daemon.wait_running());
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZUNDAR_CONTROL_NAME", daemon.control()}};
  const std::string q_text = "[[debugger]]\nid = \"q\"\n";
  write_file(node.snippet("q.toml.disabled"), q_text);
  fs::create_hard_link(node.snippet("q.toml.disabled"), node.dir() / "q-hard.log");
  // A snippet link whose file is not made yet; the daemon reads no snippet
  // from it meanwhile.
  fs::create_symlink("../later.log", node.snippet("later.toml"));
  const std::string into_q = "It is the snippet folder's file '" +
                             Install::shown("q.toml.disabled") +
                             "': the log would be written into a snippet";
  struct Case {
    std::string log;
    std::string why;
  };
  const Case cases[] = {
      {Install::shown("q.toml.disabled"), into_q},
      {"q-hard.log", into_q},
      {"later.log", "It is the snippet folder's file '" + Install::shown("later.toml") +
                        "': the log would be written into a snippet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    const std::string text = "[[log]]\nfile = '" + c.log + "'\n[[debugger]]\nid = \"bad\"\n";
    write_file(node.snippet("bad.toml.disabled"), text);
    Outcome r = node.run({"enable", "bad"}, env);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err,
                HasSubstr("The log file '" + c.log + "' of [[log]] table 2 cannot be opened"));
    EXPECT_THAT(r.err, HasSubstr(c.why));
    EXPECT_TRUE(fs::exists(node.snippet("bad.toml.disabled")));
    fs::remove(node.snippet("bad.toml.disabled"));

    write_file(node.snippet("bad.toml"), text);
    daemon.restart();
    ASSERT_TRUE(daemon.wait_exit());
    EXPECT_THAT(daemon.errors(),
                HasSubstr("The log file '" + c.log + "' of [[log]] table 2 cannot be opened"));
    fs::remove(node.snippet("bad.toml"));
  }
  EXPECT_EQ(read_file(node.snippet("q.toml.disabled")), q_text);
  EXPECT_FALSE(fs::exists(node.dir() / "later.log"));
  daemon.restart();
  // The starts refused above reported nothing: this is the second running.
  EXPECT_TRUE(daemon.wait_log("service status: running", 2)) << daemon.errors();
  Outcome r = node.run({"enable", "q"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(daemon.wait_log("'id' is deprecated and ignored!")) << daemon.log();
}

// The check of a change runs the version check that a promoter brings, with
// the daemon's own message: a promoter on a node whose kernel module is too
// old never goes live, and the daemon keeps starting.
TEST(Program, APromoterOnToolsTooOldNeverGoesLive) {
  Install node;
  RunningDaemon daemon(node);
  ASSERT_TRUE(daemon.wait_running());
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZUNDAR_CONTROL_NAME", daemon.control()}};
  std::string scenario = read_file(fs::path(ZUNDAR_NODE_DATA) / "velkadm.scenario");
  const std::string kmod = "VELK_KERNEL_VERSION_CODE=0x090200";
  ASSERT_NE(scenario.find(kmod), std::string::npos);
  scenario.replace(scenario.find(kmod), kmod.size(), "VELK_KERNEL_VERSION_CODE=0x090106");
  node.fakes().scenario("velkadm", scenario);
  write_file(node.snippet("p.toml.disabled"),
             "[[promoter]]\n[promoter.resources.r0]\nstart = []\n");

  Outcome r = node.run({"enable", "p"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("VELK kernel module minimum version ('9.1.7') not fulfilled by "
                               "'9.1.6'"));
  EXPECT_TRUE(fs::exists(node.snippet("p.toml.disabled")));
  EXPECT_THAT(node.calls({"velkadm"}), Contains("velkadm \"--version\""));
  daemon.restart();
  EXPECT_TRUE(daemon.wait_running()) << daemon.errors();

  // With the module updated it goes live, and the daemon starts with it.
  node.fakes().scenario("velkadm", read_file(fs::path(ZUNDAR_NODE_DATA) / "velkadm.scenario"));
  r = node.run({"enable", "p"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  daemon.restart();
  EXPECT_TRUE(daemon.wait_running()) << daemon.errors();
}

// A configuration refused for what it asks of the node (here tools too old
// for its promoter) still has its snippets read: a removal that leaves the
// files unreadable is refused, as it would be were the tools new enough. The
// snippet that brings the promoter can still be taken away.
TEST(Program, RemovalsStayCheckedWhileTheToolsAreTooOld) {
  Install node;
  node.fakes().scenario(
      "velkadm", "out VELKADM_VERSION_CODE=0x091d00\nout VELK_KERNEL_VERSION_CODE=0x090106\n");
  write_file(node.snippet("p.toml"), "[[promoter]]\n[promoter.resources.r0]\nstart = []\n");
  // r's first line belongs to q's table while q is there; without q it
  // would repeat the key of p's last table, and no start would parse.
  write_file(node.snippet("q.toml"), "[[debugger]]\n");
  write_file(node.snippet("r.toml"), "start = []\n[[debugger]]\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"disable", "q"}, std::vector<std::string>{"rm", "--force", "q"}}) {
    SCOPED_TRACE(args.front());
    Outcome r = node.run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("the daemon would refuse its configuration without it"));
    EXPECT_TRUE(fs::exists(node.snippet("q.toml")));
  }
  Outcome r = node.run({"disable", "p"});
  EXPECT_THAT(r.err, Not(HasSubstr("Not disabling")));
  EXPECT_TRUE(fs::exists(node.snippet("p.toml.disabled")));
}

#ifndef _WIN32
// The check only looks: a log file that is not there is not made (and then
// removed, which could take the daemon's new log away as it starts), one
// that is there is not changed. Every change to the log folder is watched.
TEST(Program, TheCheckNeverMakesOrRemovesALogFile) {
  Install node;
  fs::create_directories(node.dir() / "logs");
  write_file(node.dir() / "logs" / "there.log", "kept\n");
  write_file(node.snippet("l.toml.disabled"),
             "[[log]]\nfile = 'logs/new.log'\n[[log]]\nfile = 'logs/there.log'\n"
             "[[debugger]]\nid = \"l\"\n");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(
                watch, (node.dir() / "logs").c_str(),
                IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB),
            0);
  Outcome r = node.run({"enable", "l"});
  EXPECT_THAT(r.err, HasSubstr("Enabling"));
  r = node.run({"disable", "l"});
  EXPECT_THAT(r.err, HasSubstr("Disabling"));
  char buf[4096];
  std::vector<std::string> events;
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      events.push_back(std::to_string(e->mask) + " " + (e->len ? e->name : ""));
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  EXPECT_THAT(events, ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(node.dir() / "logs" / "new.log"));
  EXPECT_EQ(read_file(node.dir() / "logs" / "there.log"), "kept\n");
}
#endif

#ifndef _WIN32
// An operator who may change the snippets but not write the daemon's log is
// not refused a harmless change for that: only the daemon's account can say
// whether it may open the log, and the warning says so. The removal checks
// still run: a snippet that another leans on is not taken away.
TEST(Program, RightsTheOperatorLacksAreAWarningNotARefusal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  Install node;
  RunningDaemon daemon(node);
  ASSERT_TRUE(daemon.wait_running());
  // The daemon's log is the daemon account's alone.
  ASSERT_EQ(::chmod((node.dir() / "zundar.log").c_str(), 0600), 0);
  // b's first line belongs to a's table while a is there; without a it would
  // repeat the key of the main file's last table, and no start would parse.
  write_file(node.snippet("a.toml"), "[[debugger]]\nid = \"a\"\n");
  write_file(node.snippet("b.toml"), "name = \"again\"\n[[debugger]]\nid = \"b\"\n");
  write_file(node.snippet("c.toml.disabled"), "[[debugger]]\nid = \"c\"\n");
  for (const fs::path& p : {node.dir(), node.dir() / "snippets", node.fakes().dir().path()}) {
    ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
  }
  node.wrap({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});

  Outcome r = node.run({"enable", "c"});
  EXPECT_THAT(r.out, HasSubstr("The log file 'zundar.log' of [[log]] table 1 cannot be opened "
                               "with this user's rights"));
  EXPECT_THAT(r.err, Not(HasSubstr("Not enabling")));
  EXPECT_TRUE(fs::exists(node.snippet("c.toml")));

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"disable", "a"}, std::vector<std::string>{"rm", "--force", "a"}}) {
    SCOPED_TRACE(args.front());
    r = node.run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("the daemon would refuse its configuration without it"));
    EXPECT_TRUE(fs::exists(node.snippet("a.toml")));
  }
  daemon.restart();
  EXPECT_TRUE(daemon.wait_running()) << daemon.errors();
}
#endif

#ifndef _WIN32
// Makes a file or folder immutable (chattr +i) while it lives.
class Immutable {
 public:
  explicit Immutable(const fs::path& p) : path_(p) { set(true); }
  ~Immutable() {
    if (done_) set(false);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  // Empty when the flag is set; otherwise why not.
  const std::string& failure() const { return failure_; }

 private:
  void set(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
      failure_ = std::strerror(errno);
    } else {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
        failure_ = std::strerror(errno);
      } else {
        done_ = on;
      }
    }
    if (fd >= 0) ::close(fd);
  }
  fs::path path_;
  bool done_ = false;
  std::string failure_;
};

// An immutable log file, or one to be made in an immutable folder, cannot
// be opened by any account: zundarctl refuses it, as root (the daemon's own
// rights) and as another user alike, rather than taking it for the
// operator's rights; the daemon refuses to start on it.
TEST(Program, LogFilesNoAccountMayOpenAreRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to make files immutable and to run the program as another user";
  }
  Install node;
  RunningDaemon daemon(node);
  ASSERT_TRUE(daemon.wait_running());
  fs::create_directories(node.dir() / "logs" / "frozen");
  write_file(node.dir() / "logs" / "frozen.log", "kept\n");
  ASSERT_EQ(::chmod((node.dir() / "logs" / "frozen.log").c_str(), 0666), 0);
  for (const fs::path& p : {node.dir(), node.dir() / "snippets", node.dir() / "logs",
                            node.dir() / "logs" / "frozen", node.fakes().dir().path()}) {
    ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
  }
  Immutable file(node.dir() / "logs" / "frozen.log");
  if (!file.failure().empty()) {
    GTEST_SKIP() << "the file system here takes no immutable flag (chattr +i): " << file.failure();
  }
  Immutable folder(node.dir() / "logs" / "frozen");
  ASSERT_EQ(folder.failure(), "");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZUNDAR_CONTROL_NAME", daemon.control()}};
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups"};
  for (const std::string log : {"logs/frozen.log", "logs/frozen/new.log"}) {
    const std::string text = "[[log]]\nfile = '" + log + "'\n[[debugger]]\nid = \"bad\"\n";
    const std::string head = "The log file '" + log + "' of [[log]] table 2 cannot be opened";
    for (const bool root : {true, false}) {
      SCOPED_TRACE(log + (root ? " as root" : " as another user"));
      node.wrap(root ? std::vector<std::string>{} : as_nobody);
      write_file(node.snippet("bad.toml.disabled"), text);
      Outcome r = node.run({"enable", "bad"}, env);
      EXPECT_EQ(r.code, 1);
      EXPECT_THAT(r.err, HasSubstr(head));
      EXPECT_THAT(r.err, HasSubstr("Operation not permitted"));
      EXPECT_THAT(r.out, Not(HasSubstr(head + " with this user's rights")));
      EXPECT_TRUE(fs::exists(node.snippet("bad.toml.disabled")));
      EXPECT_FALSE(fs::exists(node.snippet("bad.toml")));
    }
    node.wrap({});
    fs::remove(node.snippet("bad.toml.disabled"));
    // Put live behind zundarctl's back: the daemon does not start on it.
    write_file(node.snippet("bad.toml"), text);
    daemon.restart();
    ASSERT_TRUE(daemon.wait_exit());
    EXPECT_THAT(daemon.errors(), HasSubstr(head));
    fs::remove(node.snippet("bad.toml"));
  }
  EXPECT_EQ(read_file(node.dir() / "logs" / "frozen.log"), "kept\n");
  EXPECT_TRUE(fs::is_empty(node.dir() / "logs" / "frozen"));
  daemon.restart();
  EXPECT_TRUE(daemon.wait_log("service status: running", 2)) << daemon.errors();
}
#endif

// Entries whose words every run of the runner refuses (a quote not closed,
// a backslash at the end, a quote in the resource's name, which its guard
// and Velk entries hold) never go live; the daemon starts with the entry
// once it is mended.
TEST(Program, StartEntriesEveryRunRefusesNeverGoLive) {
  Install node;
  RunningDaemon daemon(node);
  ASSERT_TRUE(daemon.wait_running());
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZUNDAR_CONTROL_NAME", daemon.control()}};
  struct Case {
    std::string snippet;
    std::string error;
  };
  const Case cases[] = {
      {"[promoter.resources.web]\nstart = ['ocf:ostrel:svc name=\"web-app']\n",
       "Malformed OCF string: ocf:ostrel:svc name=\"web-app (missing closing quote)"},
      {"[promoter.resources.web]\nstart = ['ocf:ostrel:svc name=db\\']\n",
       "Malformed OCF string: ocf:ostrel:svc name=db\\ (missing character after backslash)"},
      {"[promoter.resources.'we\"b']\nstart = []\n",
       "Malformed OCF string: ocf:ostrel:guard token=we\"b (missing closing quote)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.snippet);
    write_file(node.snippet("w.toml.disabled"), "[[promoter]]\n" + c.snippet);
    Outcome r = node.run({"enable", "w"}, env);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_THAT(r.err, HasSubstr("The start list of the promoter resource 'we"));
    EXPECT_TRUE(fs::exists(node.snippet("w.toml.disabled")));
  }
  node.fakes().scenario("editor",
                        "[* #1]\nreplace ip=1 ip=2\nreplace velk-resource-goes-here web\n"
                        "replace mssqlserver mssql\\x5c\"web\n[* #2]\nkeep seen\nwrite \n");
  Outcome r = node.run({"edit", "new-web"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(read_file(node.fakes().dir().path() / "seen"), HasSubstr("(missing closing quote)"));
  EXPECT_FALSE(fs::exists(node.snippet("new-web.toml")));

  write_file(
      node.snippet("w.toml.disabled"),
      "[[promoter]]\n[promoter.resources.web]\nstart = ['ocf:ostrel:svc name=\"web-app\"']\n");
  r = node.run({"enable", "w"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  daemon.restart();
  EXPECT_TRUE(daemon.wait_running()) << daemon.errors();
  EXPECT_TRUE(daemon.running());
}

// Files whose names are not UTF-8 (a backup, a download) are no snippets:
// the daemon and the control program pass them over, and the daemon starts
// beside them. A directory that cannot be listed fails ls and status.
TEST(Program, NamesThatCannotBeSnippetsArePassedOver) {
  Install node;
  write_file(node.snippet("fine.toml.disabled"), "[[debugger]]\nid = \"fine\"\n");
  write_file(node.snippet("notes\xff.txt"), "");
  write_file(node.snippet("old\xff.toml~"), "");
  RunningDaemon daemon(node);
  ASSERT_TRUE(daemon.wait_running()) << daemon.errors();
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZUNDAR_CONTROL_NAME", daemon.control()}};
  Outcome r = node.run({"enable", "fine"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(daemon.wait_log("'id' is deprecated and ignored!")) << daemon.log();
  r = node.run({"ls"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Install::shown("fine.toml") + ":\n- Debugger\n");
  daemon.restart();
  EXPECT_TRUE(daemon.wait_running()) << daemon.errors();
  EXPECT_THAT(daemon.log(), HasSubstr("its name is not valid UTF-8"));

  fs::rename(node.dir() / "snippets", node.dir() / "elsewhere");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"ls"}, {"ls", "--disabled"}, {"status"}, {}}) {
    r = node.run(args, env);
    EXPECT_EQ(r.code, 1) << args.size();
    EXPECT_THAT(r.err, HasSubstr("Error reading files in 'snippets'"));
  }
  fs::rename(node.dir() / "elsewhere", node.dir() / "snippets");
}
#endif
