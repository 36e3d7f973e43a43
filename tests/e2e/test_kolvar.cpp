// The built agent program, installed under agent names in a directory of its
// own, against the fake device tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "agent_program.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;
using zundar::testing::read_file;
using zundar::testing::ScopedEnv;
using zundar::testing::write_file;

namespace {

using zundar::testing::Env;
using zundar::testing::Result;
using zundar::testing::without_time;

// Expected records are compared with output that has passed through without_time, so the letter T
// stands where the time was. The status name appears twice: once before the message and once on
// the Returning line.
std::string error_record(const std::string& status, const std::string& msg) {
  std::string indented;
  for (char c : msg) {
    indented += c;
    // The blanks follow each newline even if the next line is empty, so "a\n\nb" becomes "a\n
    // \n    b". A message ending in a newline and a quote puts that quote on an indented line of
    // its own.
    if (c == '\n') indented += "    ";
  }
  return "[T ERROR kolvar] OCF Result is " + status + " msg is " + indented + "\n    Returning " +
         status + "\n";
}

// The fake device tools beside the test program come first.
class Kolvar : public zundar::testing::AgentProgramTest {
 protected:
  // The agent looks for "guards" relative to its working directory, so the fixture enters its own
  // directory and creates "guards" there. Mask does not create it: without this line the tests
  // that mask a token would get code 1.
  Kolvar() : AgentProgramTest(Tools::BesideTestProgram, /*enter_dir=*/true) {
    fs::create_directories(dir_.path() / "guards");
  }

  // Gives the installed path as a string, for a test that starts the program through a shell
  // instead of through run.
  std::string install(const std::string& name) { return install_agent(name).string(); }

  Result run(const std::string& name, std::vector<std::string> args, Env env = {}) {
    return run_agent(name, std::move(args), std::move(env));
  }

  // The resource is appended after the caller's entries. A test that needs another resource name,
  // another spelling of the key or no key at all has to call run directly, or the key would be
  // given twice.
  Result velk(const std::string& action, Env env = {}) {
    env.emplace_back("OCF_RESKEY_velk_resource", "r0");
    return run("velk", {action}, std::move(env));
  }
  // The token is passed even when it is an empty string, which the refusal test relies on to
  // exercise that case.
  Result guard(const std::string& action, const std::string& token = "r0") {
    return run("guard", {action}, {{"OCF_RESKEY_token", token}});
  }

  // Both keys are cleared from the test process while a test runs. Otherwise a value set in the
  // surrounding shell could reach the agent and hide the "missing value" errors.
  ScopedEnv no_velk_{"OCF_RESKEY_velk_resource", std::nullopt};
  ScopedEnv no_token_{"OCF_RESKEY_token", std::nullopt};
};

// ---- entry: names, arguments, configuration ----

TEST_F(Kolvar, AgentAndActionFromNameOrArguments) {
  fakes_.scenario("velksetup", "out [{\"role\":\"Primary\"}]\nexit 0\n");
  // Started under the agent's name, in any letter case and with .EXE.
  EXPECT_EQ(run("Velk.EXE", {"MONITOR"}, {{"OCF_RESKEY_velk_resource", "r0"}}).code, 8);
  // The multi-call form; arguments after the action are ignored.
  Result g = run("kolvar", {"Guard", "Mask", "extra"}, {{"OCF_RESKEY_token", "t1"}});
  EXPECT_EQ(g.code, 0) << g.err;
  // The file shows that "Mask" was recognised in mixed case and that the token from the
  // environment became the file name.
  EXPECT_TRUE(fs::exists(dir_.path() / "guards" / "t1"));
  // This depends on the mask made just above: 7 is the answer for a token whose file exists.
  EXPECT_EQ(run("kolvar", {"guard", "monitor"}, {{"OCF_RESKEY_token", "t1"}}).code, 7);
}

TEST_F(Kolvar, CommandLineErrors) {
  const std::string help =
      "Could not get resource agent name as first parameter to kolvar.\n\n"
      "If a link does not exist you can create it by running\n\n"
      "    mklink /h new_ra.exe kolvar.exe\n\n"
      "from a cmd shell (under Windows)\n"
      "If you are running this on linux, do\n\n"
      "    ln -s kolvar new_ra\n\n"
      "Note: The Windows installer should have done that for you already.";
  // Each row gives the installed program name, its arguments and the whole expected message. Under
  // the name kolvar the agent comes from argument 1 and the action from argument 2; under any
  // other name the action is argument 1.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string msg;
  } cases[] = {
      {"kolvar", {}, help},
      {"kolvar", {"velk"}, "Could not get action as second argument to kolvar"},
      {"velk", {}, "Could not get action as first argument"},
      {"nonesuch", {"meta-data"}, "Resource agent nonesuch not implemented"},
      // An extension in argument 1 stays part of the agent name.
      {"kolvar", {"velk.exe", "monitor"}, "Resource agent velk.exe not implemented"},
      {"velk", {"restart"}, "No such OCF action: restart"},
      {"velk", {"node_lost"}, "No such OCF action: node_lost"},
      {"velk", {"migrate-to"}, "No such OCF action: migrate-to"},
  };
  for (const auto& c : cases) {
    // The resource is supplied for each row because a missing required key is reported before an
    // unknown action is, and would replace the message the row expects.
    Result r = run(c.name, c.args, {{"OCF_RESKEY_velk_resource", "r0"}});
    EXPECT_EQ(r.code, 2) << c.msg;
    EXPECT_EQ(r.out, "") << c.msg;
    EXPECT_EQ(without_time(r.err), error_record("OcfErrArgs", c.msg));
  }
  // The help text's empty lines become four blanks.
  EXPECT_NE(run("kolvar", {}).err.find("kolvar.\n    \n    If a link"), std::string::npos);
}

TEST_F(Kolvar, ConfigurationErrors) {
  const std::string prefix = "Error parsing OCF_RESKEY_xxx environment variables: ";
  // Required keys are needed for every action, an unknown one included.
  for (const char* action : {"meta-data", "describe", "restart"}) {
    // No resource is given here. Even meta-data, which needs no device tool, must fail before the
    // action is looked at.
    Result r = run("velk", {action});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(without_time(r.err),
              error_record("OcfErrArgs", prefix + "missing value for field velk_resource"));
  }
  // Any letter case after the prefix gives the key.
  fakes_.scenario("velksetup", "out [{\"role\":\"Secondary\"}]\n");
  // A Secondary role gives 0, so this code also shows that the upper-case key was accepted.
  EXPECT_EQ(run("velk", {"monitor"}, {{"OCF_RESKEY_VELK_RESOURCE", "r0"}}).code, 0);
  // The fake tools log each call as the tool name followed by its arguments in quotes, which shows
  // where one argument ends and the next begins.
  EXPECT_EQ(fakes_.calls().back(), "velksetup \"status\" \"r0\" \"--json\"");
#ifndef _WIN32
  // Windows keeps one variable per name whatever its case.
  Result dup = run("velk", {"monitor"},
                   {{"OCF_RESKEY_velk_resource", "r0"}, {"OCF_RESKEY_Velk_Resource", "r1"}});
  // Both spellings fold to the same key, and two different values for it are an error rather than
  // one silently winning. The message names the key in lower case.
  EXPECT_EQ(dup.code, 2);
  EXPECT_NE(dup.err.find(prefix + "duplicate field `velk_resource`"), std::string::npos) << dup.err;
  // A lower-case prefix is not read.
  Result lower = run("velk", {"monitor"}, {{"ocf_reskey_velk_resource", "r0"}});
  EXPECT_NE(lower.err.find("missing value for field velk_resource"), std::string::npos);
#endif
}

#ifndef _WIN32
// Bytes that are not UTF-8 in an argument or a configuration variable: a
// non-zero exit and nothing on standard output.
TEST_F(Kolvar, InvalidText) {
  // The byte 0xFF cannot occur anywhere in UTF-8.
  Result arg = run("velk", {"meta\xff"}, {{"OCF_RESKEY_velk_resource", "r0"}});
  EXPECT_EQ(arg.code, 2);
  EXPECT_EQ(arg.out, "");
  // 0xC3 opens a two-byte sequence that never gets its second byte. The action is a valid one, so
  // the failure can come only from the variable.
  Result var = run("velk", {"meta-data"}, {{"OCF_RESKEY_velk_resource", "r\xc3"}});
  EXPECT_EQ(var.code, 2);
  EXPECT_EQ(var.out, "");
  EXPECT_NE(var.err.find("is not valid text"), std::string::npos) << var.err;
}
#endif

// ---- log filter ----

TEST_F(Kolvar, LogFilter) {
  fakes_.scenario("velksetup", "exit 3\n");
  // Errors only by default: one record for a failure, nothing for a success.
  Result failed = velk("monitor");
  // Exit code 3 has no meaning of its own for the agent, so it becomes the generic error 1.
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(without_time(failed.err),
            error_record("OcfErrGeneric",
                         "'velksetup status r0' not executed successfully, status is exit code: 3, "
                         "stdout: '', stderr: ''"));
  Result meta = velk("meta-data");
  EXPECT_EQ(meta.err, "");
  // "off" keeps the status and writes nothing.
  Result off = velk("monitor", {{"OCF_RESKEY_loglevel", "off"}});
  EXPECT_EQ(off.code, 1);
  EXPECT_EQ(off.err, "");
  // Targets by prefix; the later directive for one target wins; a regular
  // expression that does not match the message drops the record.
  EXPECT_EQ(velk("monitor", {{"OCF_RESKEY_loglevel", "kol=off"}}).err, "");
  // The empty part between the two commas is skipped without a warning, since standard error has
  // to stay completely empty.
  EXPECT_EQ(velk("monitor", {{"OCF_RESKEY_loglevel", "kolvar=error,,kolvar=off"}}).err, "");
  EXPECT_EQ(velk("monitor", {{"OCF_RESKEY_loglevel", "error/^nomatch"}}).err, "");
  EXPECT_NE(velk("monitor", {{"OCF_RESKEY_loglevel", "error/exit code: 3"}}).err, "");
  // A directive that does not parse is reported and ignored.
  Result bad = velk("monitor", {{"OCF_RESKEY_loglevel", "kolvar=loud"}});
  // Only the first line is compared, because the error record of the failed monitor follows it.
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n') + 1),
            "warning: invalid logging spec 'loud', ignoring it\n");
  // With its one directive dropped, the filter falls back to the default, and errors still appear.
  EXPECT_NE(bad.err.find("ERROR kolvar"), std::string::npos);
  // So is a target with an empty level.
  Result empty_level = velk("meta-data", {{"OCF_RESKEY_loglevel", "kolvar="}});
  // The warning quotes just the level part, here empty. In the next case, with too many slashes,
  // it quotes the whole specification.
  EXPECT_EQ(empty_level.err, "warning: invalid logging spec '', ignoring it\n");
  Result slashes = velk("meta-data", {{"OCF_RESKEY_loglevel", "a/b/c"}});
  EXPECT_EQ(slashes.err, "warning: invalid logging spec 'a/b/c' (too many '/'s), ignoring it\n");
  Result regex = velk("meta-data", {{"OCF_RESKEY_loglevel", "info/(unclosed"}});
  // rfind with position 0 tests for a prefix. The rest of the line is the detail of the regular
  // expression error, which is left open.
  EXPECT_EQ(regex.err.rfind("warning: invalid regex filter - ", 0), 0u) << regex.err;
  // A broken filter costs only the warning; the action still delivers its full output.
  EXPECT_EQ(regex.out, std::string(data("velk.xml")));
}

// A long message (a tool's whole output) under a regular expression filter.
TEST_F(Kolvar, LongMessageUnderRegexFilter) {
  // The fake tool prints this file, which makes a single log message of more than 200000
  // characters.
  write_file(fakes_.dir().path() / "long.txt", std::string(200000, 'x'));
  fakes_.scenario("velksetup", "cat long.txt\nexit 3\n");
  // The message has a "y" early on, in "successfully", so this expression can match. The exit code
  // is what counts here: filtering a long message must not bring the agent down.
  Result r = velk("monitor", {{"OCF_RESKEY_loglevel", "error/.*y"}});
  EXPECT_EQ(r.code, 1);
  // A match at the very end of the tool's output lets the record through;
  // an expression that cannot match holds it back, without backtracking.
  Result tail = velk("monitor", {{"OCF_RESKEY_loglevel", "error/x', stderr: ''\\nReturning"}});
  EXPECT_EQ(tail.code, 1);
  // The expression expects "Returning" directly after the newline, while the written record has
  // four blanks there. The filter therefore has to see the message before it is indented.
  EXPECT_NE(tail.err.find("ERROR kolvar"), std::string::npos);
  // Each x can be matched in two ways, so a backtracking matcher could try a number of paths that
  // doubles with every x. The message contains no z, so nothing can match.
  Result none = velk("monitor", {{"OCF_RESKEY_loglevel", "error/(x|x)*z"}});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "");
}

// ---- velk agent ----

TEST_F(Kolvar, VelkMonitorJudgesStatusOutput) {
  write_file(fakes_.dir().path() / "primary.json", data("status_primary_crlf.json"));
  // By the OCF convention 8 means running as primary, 0 running, 7 not running and 9 failed as
  // primary. Valid JSON without a recognised role in its first entry gives 7, and role names are
  // case-sensitive. Exit code 266 acts like 10, since 266 - 256 = 10.
  struct Case {
    std::string scenario;
    int code;
  } cases[] = {
      {"cat primary.json", 8},
      {"out [{\"name\":\"r0\",\"role\":\"Secondary\"}]\r", 0},
      {"out []", 7},
      {"out [{\"role\":1}]", 7},
      {"out [{\"role\":\"Unknown\"}]", 7},
      {"out [{\"role\":\"primary\"}]", 7},
      {"out {\"role\":\"Primary\"}", 7},
      {"out [\"Primary\"]", 7},
      {"out [{}]", 7},
      {"exit 10", 7},
      {"exit 266", 7},
      {"exit 11", 9},
      {"exit 17", 9},
      {"exit 1", 2},
      {"exit 20", 5},
      {"exit 42", 5},
      {"exit 3", 1},
  };
  for (const auto& c : cases) {
    fakes_.scenario("velksetup", c.scenario + "\n");
    Result r = velk("monitor");
    EXPECT_EQ(r.code, c.code) << c.scenario << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    // Answers are not logged.
    if (c.code == 0 || c.code >= 7) {
      // This covers the rows with 0, 7, 8 and 9. The rows with 1, 2 and 5 are errors and do write
      // a record.
      EXPECT_EQ(r.err, "") << c.scenario;
    }
  }
  // "status" is the same action.
  fakes_.scenario("velksetup", "cat primary.json\n");
  EXPECT_EQ(velk("status").code, 8);
}

TEST_F(Kolvar, VelkErrorsCarryTheToolsOutput) {
  // outn and errn print without a final newline, unlike out and err. The stray byte 0xFF has to
  // show up in the log as the UTF-8 replacement character, the bytes EF BF BD.
  fakes_.scenario("velksetup", "outn not json\nerrn complaint\xff\n");
  Result bad = velk("monitor");
  // Output that is not JSON at all counts as an error with code 5, whereas JSON of the wrong shape
  // is answered with 7.
  EXPECT_EQ(bad.code, 5);
  // The comparison stops before the JSON parser's own wording, so a change in that wording does
  // not break the test.
  EXPECT_NE(without_time(bad.err).find(
                "msg is 'velksetup status r0 --json' returned invalid JSON, stdout: 'not "
                "json', stderr: 'complaint\xEF\xBF\xBD' error message is "),
            std::string::npos)
      << bad.err;

  // The fake tool turns the escaped \r into a carriage return. The message must keep it and both
  // final newlines exactly as the tool wrote them.
  fakes_.scenario("velksetup", "out line1\\r\nout line2\nerr oops\nexit 3\n");
  Result generic = velk("monitor");
  EXPECT_EQ(generic.code, 1);
  EXPECT_EQ(without_time(generic.err),
            error_record("OcfErrGeneric",
                         "'velksetup status r0' not executed successfully, status is exit code: 3, "
                         "stdout: 'line1\r\nline2\n', stderr: 'oops\n'"));
}

TEST_F(Kolvar, VelkActionsRunVelkadm) {
  // Each action maps to one velkadm subcommand with the resource as its only argument, so start
  // runs: velkadm adjust r0.
  struct Case {
    std::string action, cmd;
  } cases[] = {
      {"start", "adjust"}, {"stop", "down"}, {"promote", "primary"}, {"demote", "secondary"}};
  for (const auto& c : cases) {
    fakes_.scenario("velkadm", "exit 0\n");
    EXPECT_EQ(velk(c.action).code, 0);
    EXPECT_EQ(fakes_.calls().back(), "velkadm \"" + c.cmd + "\" \"r0\"");
  }
  // The same exit code can mean something else here than for monitor: 10 from velkadm gives 2,
  // while 10 from velksetup gives 7. Only the low eight bits count, so 256 is a success.
  struct Exit {
    std::string exit;
    int code;
  } exits[] = {{"exit 10", 2}, {"exit 17", 9}, {"exit 11", 9},
               {"exit 2", 2},  {"exit 42", 5}, {"exit 256", 0}};
  for (const auto& e : exits) {
    fakes_.scenario("velkadm", e.exit + "\n");
    Result r = velk("promote");
    EXPECT_EQ(r.code, e.code) << e.exit;
    // A record is expected exactly when the code is neither 0 nor 9; the right-hand side is a
    // single yes-or-no value.
    EXPECT_EQ(r.err.empty(), e.code == 0 || e.code == 9) << e.exit << r.err;
  }
  fakes_.scenario("velkadm", "exit 10\n");
  EXPECT_NE(velk("start").err.find("msg is 'velkadm adjust r0' not executed successfully, status "
                                   "is exit code: 10, stdout: '', stderr: ''"),
            std::string::npos);
  // A resource name with blanks stays one argument.
  EXPECT_EQ(run("velk", {"stop"}, {{"OCF_RESKEY_velk_resource", "a b \"c\""}}).code, 2);
  // The scenario still exits with 10, hence the code 2 above. In the call log the quotes inside
  // the name are escaped, and the whole name sits in one quoted argument.
  EXPECT_EQ(fakes_.calls().back(), "velkadm \"down\" \"a b \\\"c\\\"\"");
  // Operations the agent does not offer.
  for (const char* action : {"mask", "unmask", "migrate_to", "node-lost"}) {
    Result r = velk(action);
    EXPECT_EQ(r.code, 3);
    // Comparing with a std::string compares the text, not the pointers. The agent accepts
    // "node-lost" but reports it as "node_lost"; typed with the underscore, the action is rejected
    // as unknown with code 2.
    std::string op = action == std::string("node-lost") ? "node_lost" : action;
    EXPECT_EQ(
        without_time(r.err),
        error_record("OcfErrUnimplemented", op + " is not implemented for this resource agent"));
  }
}

TEST_F(Kolvar, VelkToolMissing) {
  // "guards" is an empty directory at this point, so a search of PATH finds neither the fake tools
  // nor real ones. The old PATH returns when the test ends.
  ScopedEnv empty_path("PATH", (dir_.path() / "guards").string());
  for (const char* action : {"monitor", "describe", "start"}) {
    Result r = velk(action);
    EXPECT_EQ(r.code, 5) << action;
    EXPECT_EQ(r.out, "");
    // Monitor and describe query the state through velksetup, while start changes it through
    // velkadm, so the message has to name a different tool.
    const std::string tool = action == std::string("start") ? "velkadm" : "velksetup";
    EXPECT_NE(r.err.find("msg is Couldn't execute " + tool +
                         ", is it installed at all? (error message is "),
              std::string::npos)
        << r.err;
  }
}

#ifndef _WIN32
// A tool that is there but may not be run is reported with the system's own
// reason.
TEST_F(Kolvar, VelkToolNotRunnable) {
  const fs::path locked = dir_.path() / "locked";
  fs::create_directories(locked);
  write_file(locked / "velkadm", "#!/bin/sh\nexit 0\n");
  // The file can be read but has no execute bit for anyone, so the system refuses to start it even
  // for root.
  fs::permissions(locked / "velkadm", fs::perms::owner_read | fs::perms::owner_write);
  // With only this directory in PATH, no runnable velkadm can be found elsewhere.
  ScopedEnv path("PATH", locked.string());
  Result r = velk("start");
  EXPECT_EQ(r.code, 5);
  EXPECT_NE(r.err.find("msg is Couldn't execute velkadm, is it installed at all? (error message "
                       "is cannot start 'velkadm' (searched PATH " +
                       locked.string() + "): Permission denied"),
            std::string::npos)
      << r.err;
}
#endif

TEST_F(Kolvar, VelkDescribe) {
  // Each scenario is checked in both forms. The escape sequences select blue for the resource,
  // green for Primary, magenta for Secondary and red for Down and Unknown.
  struct Case {
    std::string scenario, plain, coloured;
  } cases[] = {
      {"out [{\"role\":\"Primary\"}]", "VELK agent for VELK resource r0, current state is Primary",
       "VELK agent for VELK resource \x1b[34mr0\x1b[0m, current state is \x1b[32mPrimary\x1b[0m"},
      {"out [{\"role\":\"Secondary\"}]",
       "VELK agent for VELK resource r0, current state is Secondary",
       "VELK agent for VELK resource \x1b[34mr0\x1b[0m, current state is "
       "\x1b[35mSecondary\x1b[0m"},
      {"exit 10",
       "VELK agent for VELK resource r0, current state is Down\n\n        There is NO "
       "replication, do velkadm up r0 to activate replication\n",
       "VELK agent for VELK resource \x1b[34mr0\x1b[0m, current state is \x1b[31mDown\x1b[0m\n\n"
       "        There is NO replication, do velkadm up r0 to activate replication\n"},
      {"exit 17", "VELK agent for VELK resource r0, current state is Unknown",
       "VELK agent for VELK resource \x1b[34mr0\x1b[0m, current state is \x1b[31mUnknown\x1b[0m"},
  };
  for (const auto& c : cases) {
    fakes_.scenario("velksetup", c.scenario + "\n");
    Result plain = velk("describe");
    // Describe succeeds for each of these states, including exit codes 10 and 17, for which
    // monitor itself answers 7 and 9.
    EXPECT_EQ(plain.code, 0);
    // Output is captured and not sent to a terminal, so it has no colour unless forced. The
    // comparison is exact: the one-line forms end without a newline.
    EXPECT_EQ(plain.out, c.plain);
    EXPECT_EQ(velk("describe", {{"CLICOLOR_FORCE", "1"}}).out, c.coloured);
    // NO_COLOR does not beat CLICOLOR_FORCE; CLICOLOR_FORCE=0 does not force.
    EXPECT_EQ(velk("describe", {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}).out, c.coloured);
    EXPECT_EQ(velk("describe", {{"CLICOLOR_FORCE", "0"}}).out, c.plain);
  }
  // A failing monitor fails describe, which then writes nothing.
  fakes_.scenario("velksetup", "exit 3\n");
  Result failed = velk("describe");
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
}

// ---- meta-data ----

TEST_F(Kolvar, MetaDataIsByteExact) {
  for (const char* agent : {"velk", "guard"}) {
    // Both keys are set so that the same call suits either agent, each of which requires its own.
    Result r =
        run(agent, {"meta-data"}, {{"OCF_RESKEY_velk_resource", "r0"}, {"OCF_RESKEY_token", "t"}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, data(std::string(agent) + ".xml")) << agent;
  }
#ifndef _WIN32
  // Standard output that cannot take the document: exit code 101.
  zundar::platform::Command full;
  // With "sh -c", the argument after the script becomes $0. The installed path thus reaches the
  // shell as a value and needs no quoting. Writes to /dev/full fail as if the disk were full, and
  // only the agent's standard output goes there.
  full.program = "sh";
  full.args = {"-c", "\"$0\" meta-data >/dev/full", install("velk")};
  full.env = {{"OCF_RESKEY_velk_resource", "r0"}};
  auto o = zundar::platform::run_output(full);
  EXPECT_EQ(o.status.code, 101);
  EXPECT_NE(o.err, "");
#endif
  // The fixed sizes also catch a change made to the program and its reference file together, or a
  // conversion of line endings in both.
  EXPECT_EQ(velk("meta-data").out.size(), 1040u);
  EXPECT_EQ(guard("meta-data").out.size(), 1268u);
  // Producing meta-data must not start any device tool, so it also works on a machine without
  // them.
  EXPECT_TRUE(fakes_.calls().empty());
}

// ---- guard agent ----

TEST_F(Kolvar, GuardMaskCycle) {
  // Runs the six actions in a fixed order for one token and collects their exit codes, so one
  // comparison covers the agent's whole behaviour in a given state.
  auto codes = [&](const std::string& token) {
    std::vector<int> out;
    for (const char* a : {"start", "promote", "monitor", "status", "stop", "demote"}) {
      out.push_back(guard(a, token).code);
    }
    return out;
  };
  // A mask makes start, promote, monitor and status answer 7. Stop and demote still succeed, so a
  // masked token never blocks taking things down.
  const std::vector<int> free = {0, 0, 0, 0, 0, 0}, masked = {7, 7, 7, 7, 0, 0};
  EXPECT_EQ(codes("a"), free);
  EXPECT_EQ(guard("unmask", "a").code, 0);  // already gone
  EXPECT_EQ(guard("mask", "a").code, 0);
  // Masking twice and unmasking something not masked both succeed, so a caller can repeat either
  // without checking the state first.
  EXPECT_EQ(guard("mask", "a").code, 0);  // already there
  EXPECT_EQ(codes("a"), masked);
  EXPECT_EQ(codes("b"), free);  // another token's list is not affected
  EXPECT_EQ(guard("unmask", "a").code, 0);
  EXPECT_EQ(codes("a"), free);
  for (const char* action : {"migrate_to", "node-lost"}) EXPECT_EQ(guard(action).code, 3);
}

TEST_F(Kolvar, GuardMaskKeepsContentAndReportsFailures) {
  // The file exists before mask runs. Its content shows whether mask truncates or rewrites a file
  // that is already there.
  write_file(dir_.path() / "guards" / "kept", "note");
  EXPECT_EQ(guard("mask", "kept").code, 0);
  EXPECT_EQ(read_file(dir_.path() / "guards" / "kept"), "note");

  // A directory named like the token masks and cannot be unmasked, empty
  // or not.
  fs::create_directories(dir_.path() / "guards" / "empty");
  // The standard remove function also deletes an empty directory, so this case needs a check of
  // its own besides the one for a filled directory.
  EXPECT_EQ(guard("unmask", "empty").code, 1);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "guards" / "empty"));
  fs::create_directories(dir_.path() / "guards" / "dir" / "inner");
  // Anything present under the token's name counts as a mask, whatever its type.
  EXPECT_EQ(guard("monitor", "dir").code, 7);
  Result unmask = guard("unmask", "dir");
  EXPECT_EQ(unmask.code, 1);
  EXPECT_NE(unmask.err.find("OcfErrGeneric msg is unmask: could not remove the mask file"),
            std::string::npos)
      << unmask.err;

  // Without the directory "guards" nothing can be masked.
  fs::remove_all(dir_.path() / "guards");
  Result mask = guard("mask", "a");
  EXPECT_EQ(mask.code, 1);
  EXPECT_NE(mask.err.find("OcfErrGeneric msg is mask: could not create the mask file"),
            std::string::npos);
  // A missing "guards" directory means that no mask exists, which is a normal answer and not an
  // error.
  EXPECT_EQ(guard("monitor", "a").code, 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "guards"));
}

#ifndef _WIN32
// Whoever can place a link in "guards" must not get mask to create or
// extend a file elsewhere; unmask removes the link, never its target.
TEST_F(Kolvar, GuardDoesNotFollowLinks) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "kept", "note");
  // The target does not exist yet. Opening this link for creation would make the file "new"
  // outside "guards".
  fs::create_symlink(outside / "new", dir_.path() / "guards" / "dangling");
  fs::create_symlink(outside / "kept", dir_.path() / "guards" / "existing");
  for (const char* token : {"dangling", "existing"}) {
    Result r = guard("mask", token);
    EXPECT_EQ(r.code, 1) << token;
    EXPECT_NE(r.err.find("OcfErrGeneric msg is mask: the mask file guards/" + std::string(token) +
                         " is a symbolic link, which is not followed"),
              std::string::npos)
        << r.err;
  }
  // Checking the code alone would not be enough: these two lines prove that nothing was created or
  // changed behind the links.
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_EQ(read_file(outside / "kept"), "note");
  EXPECT_EQ(guard("unmask", "existing").code, 0);
  // is_symlink looks at the entry itself, so it shows whether the link is gone; exists would
  // follow the link to its target.
  EXPECT_FALSE(fs::is_symlink(dir_.path() / "guards" / "existing"));
  EXPECT_EQ(read_file(outside / "kept"), "note");
}
#endif

TEST_F(Kolvar, GuardRefusesTokensOutsideItsDirectory) {
  // The directory has to exist, so that "../other/x" would really create a file if the token were
  // simply joined to the path.
  fs::create_directories(dir_.path() / "other");
  // Slash, backslash and colon can lead to another place, and Windows drops trailing dots and
  // blanks, so "x." could end up as "x". The list is the same on each platform.
  for (const std::string token :
       {"../other/x", "a/b", "a\\b", "c:x", ".", "..", "...", "x.", "x ", ""}) {
    for (const char* action : {"mask", "unmask"}) {
      Result r = guard(action, token);
      EXPECT_EQ(r.code, 2) << token << " " << action;
      EXPECT_NE(r.err.find("OcfErrArgs msg is token '" + token + "' is not a plain file name"),
                std::string::npos)
          << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "other" / "x"));
  // Unmask with "." would point at "guards" itself, which must survive.
  EXPECT_TRUE(fs::is_directory(dir_.path() / "guards"));
}

TEST_F(Kolvar, GuardDescribe) {
  EXPECT_EQ(guard("describe", "r0").out, "Guard agent for r0, current state is not masked");
  // The exit code is not checked here because the next comparison fails if the mask was not made.
  guard("mask", "r0");
  EXPECT_EQ(guard("describe", "r0").out,
            "Guard agent for r0, current state is masked\n\n        Run zundarctl evict "
            "<snippet-name> -u to unmask\n");
  Result c = run("guard", {"describe"}, {{"OCF_RESKEY_token", "r0"}, {"CLICOLOR_FORCE", "1"}});
  // The token and the state are coloured, but the hint below them stays plain, so the command in
  // it can be copied as it is.
  EXPECT_EQ(c.out,
            "Guard agent for \x1b[34mr0\x1b[0m, current state is \x1b[35mmasked\x1b[0m\n\n        "
            "Run zundarctl evict <snippet-name> -u to unmask\n");
}

}  // namespace
