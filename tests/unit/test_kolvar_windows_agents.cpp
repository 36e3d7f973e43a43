// The share, service and database attach agents' pieces in-process: the
// glob of the database files, the attach statement, the reading of "sc
// query" and the failure text of "net.exe share".
#include <gtest/gtest.h>

#include "agents/mssql_server_attach_database.hpp"
#include "agents/windows_service.hpp"
#include "agents/windows_share.hpp"
#include "text.hpp"
#include "tool.hpp"

using namespace kolvar;

namespace {

TEST(KolvarText, DebugQuoted) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"say \"hi\" C:\\x", R"("say \"hi\" C:\\x")"},
      {std::string("t\tr\rn\nz\0e", 9), R"("t\tr\rn\nz\0e")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"\xC2\x85 \xC3\xA4 '", R"("\u{85} ä '")"},  // C1 control, a letter, a quote
      {"bad\xFF", "\"bad\xFF\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

TEST(KolvarWindowsShare, FailureTextListsArgumentsOnePerLine) {
  EXPECT_EQ(net_share_failure({"my share=D:\\data", "/GRANT:Everyone,FULL"}, 2, "out\n", "err"),
            "when running net.exe share [\n"
            "    \"my share=D:\\\\data\",\n"
            "    \"/GRANT:Everyone,FULL\",\n"
            "]: exit code of net.exe is ExitStatus(ExitStatus(2)) stdout is out\n stderr is err");
  EXPECT_EQ(net_share_failure({"a\"b"}, std::nullopt, "", ""),
            "when running net.exe share [\n    \"a\\\"b\",\n]: exit code of net.exe is "
            "ExitStatus(no exit code) stdout is  stderr is ");
}

TEST(KolvarWindowsService, ScQueryState) {
  const std::string head =
      "\nSERVICE_NAME: MSSQLSERVER\n        TYPE               : 10  "
      "WIN32_OWN_PROCESS\n";
  struct Case {
    std::string out;
    bool running;
  } cases[] = {
      {head + "        STATE              : 4  RUNNING\n", true},
      {head + "        STATE              : 4  RUNNING\r\n", true},
      {head + "        STATE              : 1  STOPPED\n", false},
      {head + "        STATE              : 7  PAUSED\n", false},
      {head + "        STATE              : 2  START_PENDING\n", false},
      // No state line: the service does not exist.
      {"[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\nThe specified service does not "
       "exist as an installed service.\n",
       false},
      {"", false},
      // Only the character right after the first ": " counts.
      {"STATE : 14\n", false},
      {"STATE:4\n", false},
      {"STATE : \nSTATE : 4\n", true},
      {"STATE : ", false},
      // Only a line whose first word is STATE says anything: a service name
      // holding "STATE" on the first line does not.
      {"\nSERVICE_NAME: 4STATEAGENT\n        STATE              : 1  STOPPED\n", false},
      {"SERVICE_NAME: x STATE: 4\n", false},
      {"DISPLAY_NAME: STATE : 4\n", false},
      {"x: 4 STATE\n", false},
      {"STATES : 4\n", false},
      {"\tSTATE\t: 4  RUNNING\n", true},
      {"STATE: 4\n", true},
      {"state : 4\n", false},
      // Later lines are read until one says running.
      {"STATE : 1\nSTATE : 4\n", true},
      {"WIN32_EXIT_CODE    : 4\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sc_query_says_running(c.out), c.running) << c.out;
}

// The state stop acts on: its code and its text as sc prints it, blanks
// made one; the line monitor reads as running wins.
TEST(KolvarWindowsService, ScQueryStateForStop) {
  struct Case {
    std::string out;
    std::optional<std::pair<char, std::string>> state;
  } cases[] = {
      {"\nSERVICE_NAME: svc\n        STATE              : 7  PAUSED\r\n"
       "                                (STOPPABLE, PAUSABLE, ACCEPTS_SHUTDOWN)\n",
       std::pair{'7', std::string("7 PAUSED")}},
      {"\tSTATE\t: 2 \t START_PENDING  \n", std::pair{'2', std::string("2 START_PENDING")}},
      {"STATE : 1\nSTATE : 4\n", std::pair{'4', std::string("4")}},
      {"STATE : \nSTATE : 3  STOP_PENDING\n", std::pair{'3', std::string("3 STOP_PENDING")}},
      {"STATE :  4\n", std::pair{' ', std::string("4")}},
      {"SERVICE_NAME: x STATE: 4\n", std::nullopt},
      {"[SC] OpenService FAILED 1060:\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = sc_query_state(c.out);
    ASSERT_EQ(s.has_value(), c.state.has_value()) << c.out;
    if (!s) continue;
    EXPECT_EQ(s->code, c.state->first) << c.out;
    EXPECT_EQ(s->text, c.state->second) << c.out;
  }
}

TEST(KolvarAttachDatabase, GlobMatches) {
  struct Case {
    std::string pattern, path;
    bool is_dir, match;
  } cases[] = {
      // Without a slash: the name at any depth, any letter case.
      {"*.mdf", "Sales.MDF", false, true},
      {"*.mdf", "sub/deeper/Archive.mdf", false, true},
      {"*.mdf", "Sales.mdf.bak", false, false},
      {"*.mdf", "x.mdf", true, true},  // an entry of any kind
      {"*.MDF", "\xC3\x84rger.mdf", false, true},
      {"\xC3\x84*.mdf", "\xC3\xA4rger.MDF", false, true},  // Ä matches ä
      {"?.mdf", "a.mdf", false, true},
      {"?.mdf", "ab.mdf", false, false},
      {"[a-c]*.mdf", "Bravo.mdf", false, true},
      {"[!a-c]*.mdf", "bravo.mdf", false, false},
      {"[^a-c]*.mdf", "delta.mdf", false, true},
      {"[]]x", "]x", false, true},
      {"\\*.mdf", "*.mdf", false, true},
      {"\\*.mdf", "a.mdf", false, false},
      // With a slash: the whole relative path; "*" stays in one component.
      {"sub/*.mdf", "sub/a.mdf", false, true},
      {"sub/*.mdf", "a.mdf", false, false},
      {"sub/*.mdf", "sub/deeper/a.mdf", false, false},
      {"/*.mdf", "a.mdf", false, true},
      {"/*.mdf", "sub/a.mdf", false, false},
      {"*/a.mdf", "sub/a.mdf", false, true},
      {"**/a.mdf", "a.mdf", false, true},
      {"**/a.mdf", "x/y/a.mdf", false, true},
      {"sub/**/a.mdf", "sub/a.mdf", false, true},
      {"sub/**/a.mdf", "sub/x/y/a.mdf", false, true},
      {"sub/**/a.mdf", "other/sub/a.mdf", false, false},
      {"sub/**", "sub/x/y.ldf", false, true},
      {"sub/**", "sub", true, false},
      // A trailing slash takes directories only.
      {"data/", "x/data", true, true},
      {"data/", "x/data", false, false},
  };
  for (const auto& c : cases) {
    auto g = GlobPattern::parse(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.path, c.is_dir), c.match) << c.pattern << " " << c.path;
  }
  for (const char* bad : {"[", "[abc", "*.md\\", "", "/", "[z-a]"}) {
    EXPECT_FALSE(GlobPattern::parse(bad)) << bad;
  }
}

// Each "*" may stop at any place of the name; tried one after the other,
// a few of them against one long name would take longer than any action's
// timeout.
TEST(KolvarAttachDatabase, ManyStarsOnALongName) {
  const std::string name = std::string(200, 'a') + ".mdf";
  const auto g = GlobPattern::parse("*a*a*a*a*a*a*a*a*b.mdf");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->matches(name, false));
  EXPECT_FALSE(g->matches("sub/" + name, false));
  EXPECT_TRUE(GlobPattern::parse("*a*a*a*a*a*a*a*a*.mdf")->matches(name, false));
  EXPECT_FALSE(GlobPattern::parse("**/*a*a*a*a*a*a*a*b/**")->matches(name + "/" + name, true));
}

// Names from a disk other nodes write: whatever they hold, each stays one
// literal or one bracketed name.
TEST(KolvarAttachDatabase, StatementQuotesHostileNames) {
  EXPECT_EQ(attach_statement("Sales", "D:\\data\\Sales.mdf", "D:\\data\\Sales_log.ldf"),
            "\nIF DB_ID(N'Sales') IS NULL CREATE DATABASE [Sales] ON (FILENAME = "
            "N'D:\\data\\Sales.mdf'), (FILENAME = N'D:\\data\\Sales_log.ldf') FOR ATTACH;\n");
  EXPECT_EQ(attach_statement("x'); DROP DATABASE [m]; --", "D:\\it's\\x.mdf", "D:\\l.ldf"),
            "\nIF DB_ID(N'x''); DROP DATABASE [m]; --') IS NULL CREATE DATABASE "
            "[x'); DROP DATABASE [m]]; --] ON (FILENAME = N'D:\\it''s\\x.mdf'), (FILENAME = "
            "N'D:\\l.ldf') FOR ATTACH;\n");
  EXPECT_EQ(attach_statement("]]'", "$(path)", "GO"),
            "\nIF DB_ID(N']]''') IS NULL CREATE DATABASE []]]]'] ON (FILENAME = N'$(path)'), "
            "(FILENAME = N'GO') FOR ATTACH;\n");
}

TEST(KolvarAttachDatabase, BatchOfParts) {
#ifdef _WIN32
  const std::string d = "D:\\data";
#else
  const std::string d = "/data";
#endif
  const std::string sep = d.substr(0, 1) == "/" ? "/" : "\\";
  EXPECT_EQ(MSSQLServerAttachDatabase::build_batches({}), std::vector<std::string>{"GO\n"});
  const auto batches = MSSQLServerAttachDatabase::build_batches(
      {{d + sep + "Sales.MDF", "Sales", d},
       {d + sep + "sub" + sep + "A'.mdf", "A'", d + sep + "sub"}});
  ASSERT_EQ(batches.size(), 1u);
  const std::string& q = batches[0];
  EXPECT_EQ(q, attach_statement("Sales", d + sep + "Sales.MDF", d + sep + "Sales_log.ldf") +
                   attach_statement("A'", d + sep + "sub" + sep + "A'.mdf",
                                    d + sep + "sub" + sep + "A'_log.ldf") +
                   "GO\n");
  // Every line begins with text of our own.
  for (const std::string& line : split_lines(q)) {
    EXPECT_TRUE(line.empty() || line.rfind("IF DB_ID(N'", 0) == 0 || line == "GO") << line;
  }
}

// The command line as Windows' argument parsers read it back: an argument
// with a blank, tab, line break or double quote between quotes, a backslash
// before each double quote and the backslashes before one doubled.
std::string windows_quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t run = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++run;
      continue;
    }
    out.append(c == '"' ? run * 2 + 1 : run, '\\');
    run = 0;
    out += c;
  }
  out.append(run * 2, '\\');
  return out + "\"";
}

TEST(KolvarTool, CommandLineUnits) {
  for (const std::string& arg :
       {std::string("plain"), std::string(""), std::string("a b"), std::string("C:\\dir\\"),
        std::string("C:\\dir\\ x\\"), std::string("say \"hi\""), std::string("a\\\\\"b"),
        std::string("tab\there"), std::string("\\\\server\\share"), std::string("line\nbreak\\")}) {
    EXPECT_EQ(command_line_units(arg), windows_quoted(arg).size()) << arg;
  }
  // UTF-16 code units, not bytes: ä is one, an emoji two.
  EXPECT_EQ(command_line_units("\xC3\xA4"), 1u);
  EXPECT_EQ(command_line_units("\xF0\x9F\x98\x80 x"), 6u);
  // The program in quotes, each argument after a blank, the closing NUL.
  EXPECT_EQ(command_line_units(Tool{"sqlcmd.exe", "sqlcmd.exe"}, {"-b", "-Q", "GO\n"}),
            std::string("\"sqlcmd.exe\" -b -Q \"GO\n\"").size() + 1);
}

// Hundreds of databases with long names: the statements go, unchanged and
// in order, to as many sqlcmd.exe runs as it takes, each run's command
// line within Windows' limit and each run as full as the limit allows.
TEST(KolvarAttachDatabase, BatchesSplitWithinTheCommandLineLimit) {
#ifdef _WIN32
  const std::string sep = "\\";
#else
  const std::string sep = "/";
#endif
  std::vector<DatabaseFile> files;
  std::string all;
  for (int i = 0; i < 400; ++i) {
    // Names with quotes and backslashes before them, which the quoting on
    // the command line lengthens.
    const std::string name =
        "db " + std::to_string(i) + std::string(90 + i % 37, 'x') + (i % 5 == 0 ? "\\\\\"q\"" : "");
    const std::string dir = "D:\\SQL Data\\instance " + std::to_string(i % 7);
    files.push_back(DatabaseFile{dir + sep + name + ".mdf", name, dir});
    all += attach_statement(name, dir + sep + name + ".mdf", dir + sep + name + "_log.ldf");
  }
  const auto batches = MSSQLServerAttachDatabase::build_batches(files);
  ASSERT_GT(batches.size(), 3u);
  auto line_length = [](const std::string& q) {
    return std::string("\"sqlcmd.exe\" -b -x -Q ").size() + windows_quoted(q).size() + 1;
  };
  std::string joined;
  for (size_t i = 0; i < batches.size(); ++i) {
    const std::string& q = batches[i];
    ASSERT_TRUE(q.ends_with("GO\n"));
    const std::string statements = q.substr(0, q.size() - 3);
    EXPECT_LE(line_length(q), kCommandLineLimit) << i;
    // The next run's first statement would not have fitted into this one.
    if (i + 1 < batches.size()) {
      const std::string& next = batches[i + 1];
      const std::string first = next.substr(0, next.find(";\n") + 2);
      EXPECT_GT(line_length(statements + first + "GO\n"), kCommandLineLimit) << i;
    }
    joined += statements;
  }
  EXPECT_EQ(joined, all);

  // One statement that no command line holds is refused with its file.
  const std::string huge(40000, 'h');
  try {
    MSSQLServerAttachDatabase::build_batches(
        {files[0], DatabaseFile{"D:\\" + huge + ".mdf", huge, "D:"}});
    ADD_FAILURE();
  } catch (const OcfError& e) {
    EXPECT_EQ(e.code, OcfStatus::OcfErrGeneric);
    EXPECT_EQ(e.msg.rfind("the statement that attaches database file D:\\hhhh", 0), 0u) << e.msg;
    EXPECT_TRUE(
        e.msg.ends_with("characters for sqlcmd.exe, more than the 32767 a command line "
                        "can hold"))
        << e.msg;
  }
}

}  // namespace
