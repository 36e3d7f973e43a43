// The control program's pieces in-process: command line, questions, snippet
// names and listings, the editor's checks and header, the status report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "config/config.hpp"
#include "ocf/ocf.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "test_support.hpp"
#include "util/term_colors.hpp"
#include "zundarctl/cli.hpp"
#include "zundarctl/completion.hpp"
#include "zundarctl/console.hpp"
#include "zundarctl/editor.hpp"
#include "zundarctl/promoter_ops.hpp"
#include "zundarctl/snippets.hpp"
#include "zundarctl/status.hpp"

using namespace zundarctl;
using ::testing::HasSubstr;
using zundar::testing::read_file;
using zundar::testing::TempDir;
using zundar::testing::write_file;

namespace {

// cl is empty whenever there is nothing to run. The code then tells the reason: 0 after help or
// version output, 2 after a usage error.
struct Parsed {
  std::optional<CommandLine> cl;
  int code;
  std::string out, err;
};

// The arguments start after the program name. Output and errors go to local streams, so the tests
// can compare them without touching the process's own.
Parsed parse(std::vector<std::string> args) {
  std::ostringstream out, err;
  auto r = parse_command_line(args, out, err);
  return {std::move(r.command_line), r.exit_code, out.str(), err.str()};
}

}  // namespace

TEST(CommandLine, PositiveNumberCheck) {
  struct Case {
    std::string text, refusal;
  } cases[] = {
      {"20", ""},
      {"4294967295", ""},
      {"+7", ""},
      {"0", "Value has to be a positive integer"},
      {"", "cannot parse integer from empty string"},
      {"abc", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"1.5", "invalid digit found in string"},
      {"4294967296", "number too large to fit in target type"},
      {"99999999999999999999999", "number too large to fit in target type"},
  };
  // The check returns the reason for refusal, and an empty string means accepted. The limit is
  // that of 32 bits: 4294967295 passes, and one more is too large.
  for (const auto& c : cases) EXPECT_EQ(has_positive_u32(c.text), c.refusal) << c.text;
}

TEST(CommandLine, OptionsAndSubcommands) {
  // The list is split at commas and its empty pieces are dropped, so ",a,,b" gives a and b. The
  // second --nodes adds c instead of replacing them, and global options are still understood after
  // the subcommand.
  auto p = parse({"--nodes", ",a,,b", "ls", "--context", "prod", "--nodes", "c"});
  ASSERT_TRUE(p.cl) << p.err;
  EXPECT_EQ(p.cl->subcommand, "ls");
  EXPECT_EQ(p.cl->context, "prod");
  EXPECT_EQ(p.cl->nodes, (std::vector<std::string>{"a", "b", "c"}));

  // An empty command line is not an error: the subcommand is the empty string and the defaults are
  // filled in.
  p = parse({});
  ASSERT_TRUE(p.cl);
  EXPECT_EQ(p.cl->subcommand, "");
  EXPECT_EQ(p.cl->config, "zundar.toml");
  EXPECT_EQ(p.cl->context, "default");

  // Names of snippets come before --resource, which takes the rest.
  p = parse({"-c", "other.toml", "status", "--json", "s1", "s2", "-r", "r0", "r1"});
  ASSERT_TRUE(p.cl);
  EXPECT_EQ(p.cl->config, "other.toml");
  EXPECT_TRUE(p.cl->json);
  EXPECT_EQ(p.cl->configs, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(p.cl->resources, (std::vector<std::string>{"r0", "r1"}));

  p = parse({"evict", "-d", "4294967295", "x"});
  ASSERT_TRUE(p.cl);
  EXPECT_EQ(p.cl->delay, 4294967295u);

  // The first positional is the stopping point and the rest are snippet names. The point stays
  // text, because it may be a number or an entry of the start list; start_until_num, tested below,
  // takes it in that form.
  p = parse({"start-until", "2", "snippet"});
  ASSERT_TRUE(p.cl);
  EXPECT_EQ(p.cl->until, "2");
  EXPECT_EQ(p.cl->configs, std::vector<std::string>{"snippet"});

  p = parse({"generate-completion"});
  ASSERT_TRUE(p.cl);
  EXPECT_EQ(p.cl->shell, "bash");
  p = parse({"edit", "x"});
  ASSERT_TRUE(p.cl);
  EXPECT_EQ(p.cl->type, "promoter");
}

TEST(CommandLine, HelpVersionAndUsageErrors) {
  // Help gives no command line and yet exit code 0, so a caller has to pass on the code and not
  // treat a missing command line as a failure.
  auto p = parse({"--help"});
  EXPECT_FALSE(p.cl);
  EXPECT_EQ(p.code, 0);
  EXPECT_THAT(p.out, HasSubstr("Controls a local zundar daemon"));
  EXPECT_THAT(p.out, HasSubstr("Sets a custom config file"));
  EXPECT_THAT(p.out, ::testing::Not(HasSubstr("--local")));
  // generate-completion is the last subcommand listed.
  EXPECT_LT(p.out.find("start-until"), p.out.find("generate-completion"));

  p = parse({"-V"});
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(p.out, "zundarctl 1.11.0-rc.1\n");

  p = parse({"help", "evict"});
  EXPECT_EQ(p.code, 0);
  EXPECT_THAT(p.out, HasSubstr("This does not run any evictions."));

  // The help subcommand prints what --help prints, usage line included.
  struct HelpCase {
    std::vector<std::string> help, flag;
  } helps[] = {
      {{"help"}, {"--help"}},
      {{"help", "ls"}, {"ls", "--help"}},
      {{"help", "start-until"}, {"start-until", "-h"}},
  };
  // The whole text is compared, so a usage line naming the help subcommand instead of the real one
  // would show.
  for (const auto& c : helps) {
    const auto by_help = parse(c.help);
    const auto by_flag = parse(c.flag);
    EXPECT_EQ(by_help.code, 0) << c.flag.front();
    EXPECT_EQ(by_help.out, by_flag.out) << c.flag.front();
    // Guards against both outputs being empty, which the comparison above would accept.
    EXPECT_THAT(by_help.out, HasSubstr("zundarctl")) << c.flag.front();
  }

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } errors[] = {
      {{"evict", "--delay", "0"}, "Value has to be a positive integer"},
      {{"evict", "-d", "abc"}, "invalid digit found in string"},
      {{"evict", "-d", "4294967296"}, "number too large to fit in target type"},
      {{"edit", "--type", "nope"}, "nope"},
      {{"generate-completion", "tcsh"}, "tcsh"},
      {{"frobnicate"}, "frobnicate"},
      {{"ls", "--bogus"}, "--bogus"},
      {{"rm"}, "configs"},
      {{"start-until", "2"}, "configs"},
      {{"status", "--local"}, "--local"},  // top level only
  };
  // Usage errors end with code 2 and must name the offending word or the missing argument; the
  // rest of the wording is left open. In "start-until 2" the number is taken as the stopping
  // point, so it is the snippet names that are missing.
  for (const auto& c : errors) {
    p = parse(c.args);
    EXPECT_FALSE(p.cl) << c.args.front();
    EXPECT_EQ(p.code, 2) << c.args.front();
    EXPECT_THAT(p.err, HasSubstr(c.message)) << c.args.front();
  }
}

TEST(Console, AskReadsUntilAnAnswerIsUnderstood) {
  // The capital letter in the prompt marks the default. An empty line and the end of the input
  // both choose it, as does the end of the input after an answer that was not understood. The
  // prompt is printed once: after "maybe" the next line is read without asking again.
  struct Case {
    std::string input;
    bool default_yes;
    bool answer;
    std::string output;
    std::string error = "";
  } cases[] = {
      {"", false, false, "Remove? [N/y] "},
      {"", true, true, "Remove? [Y/n] "},
      {"\n", true, true, "Remove? [Y/n] "},
      {"YES\n", false, true, "Remove? [N/y] "},
      {"  y  \n", false, true, "Remove? [N/y] "},
      {"No", true, false, "Remove? [Y/n] "},
      {"maybe\nn\n", true, false, "Remove? [Y/n] Unknown answer 'maybe', use 'y' or 'n'\n"},
      {"Maybe\n", true, true, "Remove? [Y/n] Unknown answer 'maybe', use 'y' or 'n'\n"},
      // Lowered by Unicode's rules, not only the ASCII letters.
      {"N\xC3\x96\nn\n", true, false, "Remove? [Y/n] Unknown answer 'n\xC3\xB6', use 'y' or 'n'\n"},
      // An answer that is not text is a failed read: no, not the default.
      {"y\xff\n", true, false, "Remove? [Y/n] ", "Could not read answer from stdin\n"},
      {"maybe\n\xc3\n", true, false, "Remove? [Y/n] Unknown answer 'maybe', use 'y' or 'n'\n",
       "Could not read answer from stdin\n"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out, err;
    EXPECT_EQ(ask("Remove?", c.default_yes, in, out, err), c.answer) << c.input;
    EXPECT_EQ(out.str(), c.output) << c.input;
    EXPECT_EQ(err.str(), c.error) << c.input;
  }

  // A stream whose reading fails.
  struct Failing : std::streambuf {
    // The standard input functions catch an exception from the buffer and set the stream's badbit,
    // so the reader meets a broken stream and not the exception itself.
    int_type underflow() override { throw std::runtime_error("read failed"); }
  } failing;
  std::istream in(&failing);
  std::ostringstream out, err;
  // The default is yes here, so a false answer can come from the failed read and not from the
  // default.
  EXPECT_FALSE(ask("Remove?", true, in, out, err));
  EXPECT_EQ(err.str(), "Could not read answer from stdin\n");
}

#ifndef _WIN32
// Standard input that cannot be read (here a directory) is not the end of
// the input: the question is answered no, with the message.
TEST(Console, AskOnUnreadableStandardInput) {
  TempDir dir;
  // Keeps a duplicate of the real standard input, as dup2 below closes descriptor 0 before reusing
  // it.
  const int saved = dup(0);
  // Opening a directory for reading succeeds on POSIX systems, but read() on it then fails, which
  // gives a real read error without special devices.
  const int fd = open(dir.str().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  dup2(fd, 0);
  close(fd);
  // Both the C and the C++ layer remember an earlier end of file or error. Left set, such a flag
  // could end the read before it reached the new descriptor.
  std::clearerr(stdin);
  std::cin.clear();
  std::ostringstream out, err;
  // This form of ask takes no streams and uses the process's own, so their buffers are swapped.
  // They are put back before the first expectation, so that a failure is reported to the real
  // output.
  std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
  std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
  const bool answer = ask("Remove?", true);
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  // Restores the descriptor and then clears the flags left by the failed read, which would
  // otherwise spoil standard input for later tests in this process.
  dup2(saved, 0);
  close(saved);
  std::clearerr(stdin);
  std::cin.clear();
  EXPECT_FALSE(answer);
  EXPECT_EQ(out.str(), "Remove? [Y/n] ");
  EXPECT_EQ(err.str(), "Could not read answer from stdin\n");
}
#endif

TEST(Snippets, NamesBecomePaths) {
  TempDir dir;
  const std::string d = dir.str();
  auto join = [&](const std::string& n) { return (dir.path() / n).string(); };
  const std::string abs = join("elsewhere.conf");
  // A bare name gains ".toml" and a full one is kept, so "a" and "a.toml" give the same path
  // twice: duplicates are not removed. The absolute path passes unchanged, although it ends in
  // ".conf".
  EXPECT_EQ(expand_snippets(d, {"a", "a.toml", abs}, SnippetKind::Enabled),
            (std::vector<std::string>{join("a.toml"), join("a.toml"), abs}));
  // Three names yield two paths, with no error for the one left out. A bare name gains the double
  // ending ".toml.disabled" here.
  EXPECT_EQ(expand_snippets(d, {"a", "a.toml.disabled", "a.toml"}, SnippetKind::Disabled),
            (std::vector<std::string>{join("a.toml.disabled"), join("a.toml.disabled")}));
  // "a.conf" is dropped silently for its ending. ".hidden" counts as a name without an extension,
  // since the dot is its first character, and therefore gains ".toml".
  EXPECT_EQ(expand_snippets(d, {"a.conf", ".hidden"}, SnippetKind::Enabled),
            (std::vector<std::string>{join(".hidden.toml")}));

  // A relative name with a directory part could leave the directory: refused
  // before any path is made, whatever the other names are.
  std::vector<std::string> refused = {"../zundar", "../zundar.toml", "sub/a", "a/../../b", "./a",
                                      "sub/"};
#ifdef _WIN32
  // On Windows these are not absolute paths: the backslash separates directories, "\\zundar" is
  // relative to the current drive and "C:zundar" to that drive's current directory. Elsewhere they
  // are ordinary file names, so the rows are added for Windows alone.
  refused.insert(refused.end(), {"..\\zundar", "\\zundar", "C:zundar"});
#endif
  for (const auto& name : refused) {
    for (auto kind : {SnippetKind::Enabled, SnippetKind::Disabled}) {
      try {
        expand_snippets(d, {"a", name}, kind);
        // Reached when nothing was thrown. Without this line a call that wrongly succeeds would
        // pass unnoticed.
        ADD_FAILURE() << name;
      } catch (const zundar::Error& e) {
        EXPECT_EQ(e.message(), "Snippet name '" + name +
                                   "' is not a file name in the snippet directory (name other "
                                   "files by their absolute path)");
      }
    }
  }

  // Without names: every snippet of the kind, sorted.
  write_file(dir.path() / "b.toml", "");
  // Written after b.toml, so the expected order a, b does not simply repeat the order of creation.
  write_file(dir.path() / "a.toml", "");
  write_file(dir.path() / "c.toml.disabled", "");
  EXPECT_EQ(expand_snippets(d, {}, SnippetKind::Enabled),
            (std::vector<std::string>{join("a.toml"), join("b.toml")}));
  EXPECT_EQ(expand_snippets(d, {}, SnippetKind::Disabled),
            (std::vector<std::string>{join("c.toml.disabled")}));
  // A missing directory counts as one without snippets and is no error.
  EXPECT_TRUE(expand_snippets(join("missing"), {}, SnippetKind::Enabled).empty());
}

TEST(Snippets, OtherKindPaths) {
  EXPECT_EQ(get_disabled_path("s/a.toml"), "s/a.toml.disabled");
  // The missing ".toml" is supplied as well, so the result has both endings even for a bare name.
  EXPECT_EQ(get_disabled_path("s/a"), "s/a.toml.disabled");
  // The way back removes just the last ending. The two cases below are refused with different
  // messages: one has an extension that is not ".disabled", the other has none at all.
  EXPECT_EQ(get_enabled_path("s/a.toml.disabled"), "s/a.toml");
  try {
    get_enabled_path("s/a.toml");
    ADD_FAILURE();
  } catch (const zundar::Error& e) {
    EXPECT_STREQ(e.what(), "Expected plugin path 's/a.toml' to end in .disabled");
  }
  try {
    get_enabled_path("s/a");
    ADD_FAILURE();
  } catch (const zundar::Error& e) {
    EXPECT_STREQ(e.what(), "Expected to get proper extension for plugin path 's/a'");
  }
}

TEST(Snippets, ReadConfigErrors) {
  TempDir dir;
  try {
    read_config(dir.file("missing.toml"));
    ADD_FAILURE();
  } catch (const zundar::Error& e) {
    EXPECT_STREQ(e.what(), "Could not read config snippets");
    // Besides the text that what() returns, the chain keeps one more entry, so the underlying
    // cause can still be shown.
    EXPECT_EQ(e.chain().size(), 2u);
  }
  write_file(dir.path() / "bad.toml", "[[promoter]\n");
  try {
    read_config(dir.file("bad.toml"));
    ADD_FAILURE();
  } catch (const zundar::Error& e) {
    // The message quotes the content that was parsed: the file's text with its own newline,
    // followed by one more.
    EXPECT_EQ(e.message(),
              "Could not parse config files including snippets; content: \n[[promoter]\n\n");
  }
}

TEST(Snippets, ListingLines) {
  auto cfg = [](const std::string& text) { return zundar::config::parse_config(text); };
  const std::string ten = "ocf:a:b k1";  // 10 bytes
  // Of four entries the first three are shown, and "..." stands for the rest, quoted like an
  // entry. The 30 bytes shown still fit on the line of the resource.
  EXPECT_EQ(
      ls_sections(cfg("[[promoter]]\n[promoter.resources.r0]\nstart = [\"" + ten + "\", \"" + ten +
                      "\", \"" + ten + "\", \"" + ten + "\"]\n")),
      "- Promoter: r0; start = [\"" + ten + "\", \"" + ten + "\", \"" + ten + "\", \"...\"]\n");
  // 10 bytes of prefix and 71 of filling make 81. An entry this long starts on a line of its own,
  // even when it is the single one.
  const std::string long81 = "ocf:a:b k=" + std::string(71, 'x');
  EXPECT_EQ(
      ls_sections(cfg("[[promoter]]\n[promoter.resources.r0]\nstart = [\"" + long81 + "\"]\n")),
      "- Promoter: r0; start = [\n   \"" + long81 + "\"]\n");
  // 10 + 30 = 40 bytes each. Of the five entries three are shown, 120 bytes together, which is too
  // long for one line, so each entry and the final "..." get their own. The comma and space stay
  // at the end of the line before.
  const std::string forty = "ocf:a:b k=" + std::string(30, 'y');
  std::string five;
  // The first entry gets an opening quote alone and the later ones a comma before it, so the text
  // fits between the brackets of a TOML array.
  for (int i = 0; i < 5; ++i) five += (i ? ", \"" : "\"") + forty + "\"";
  EXPECT_EQ(ls_sections(cfg("[[promoter]]\n[promoter.resources.r0]\nstart = [" + five + "]\n")),
            "- Promoter: r0; start = [\n   \"" + forty + "\", \n   \"" + forty + "\", \n   \"" +
                forty + "\", \n   \"...\"]\n");
  // The listing does not follow the order of the file. Resources are sorted by name, so a comes
  // before b, and the plugin kinds come in a fixed order with Prometheus ahead of the debugger.
  // The second Prometheus section has no address and shows the default, port 9942.
  EXPECT_EQ(ls_sections(cfg("[[promoter]]\n[promoter.resources.b]\nstart = []\n"
                            "[promoter.resources.a]\n"
                            "[[debugger]]\n[[umh]]\n[[agentx]]\naddress = \"snmp:705\"\n"
                            "[[prometheus]]\naddress = \"[::1]:9000\"\n[[prometheus]]\n")),
            "- Promoter: a; start = []\n- Promoter: b; start = []\n"
            "- Prometheus: [::1]:9000\n- Prometheus: :9942\n- Debugger\n- UMH\n"
            "- AgentX: snmp:705\n");
}

TEST(Editor, SnippetChecks) {
  // The mount rule looks at the end of the start list: "data.mount" as the last entry is refused,
  // as the first it is accepted, and force lifts the refusal. The number of plugins matters even
  // when one of them has the right type, as the row with promoter and debugger shows.
  struct Case {
    std::string text, type;
    bool force;
    std::string error;  // empty: accepted
  } cases[] = {
      {"[[debugger]]\n", "debugger", false, ""},
      {"[[debugger]]\n", "prometheus", false, "Expected excactly one prometheus plugin"},
      {"[[debugger]]\n[[debugger]]\n", "debugger", false,
       "Expected exactly 1 plugin configuration"},
      {"[[promoter]]\n[[debugger]]\n", "promoter", false,
       "Expected exactly 1 plugin configuration"},
      {"", "promoter", false, "Expected exactly 1 plugin configuration"},
      {"[[promoter]]\n[promoter.resources.r]\nstart = [\"ocf:a:b x=1\", \"data.mount\"]\n",
       "promoter", false,
       "Mount unit should not be the topmost unit, consider using an OCF file system RA"},
      {"[[promoter]]\n[promoter.resources.r]\nstart = [\"ocf:a:b x=1\", \"data.mount\"]\n",
       "promoter", true, ""},
      {"[[promoter]]\n[promoter.resources.r]\nstart = [\"data.mount\", \"ocf:a:b x=1\"]\n",
       "promoter", false, ""},
      {"[[debugger]]\n", "other", false, "Unknown type ('other') to edit"},
  };
  for (const auto& c : cases) {
    // Errors are returned and not thrown; an empty optional means the snippet is accepted.
    auto err = check_snippet(c.text, c.type, c.force);
    EXPECT_EQ(err ? std::string(err->what()) : "", c.error) << c.text << c.type;
  }
  // The reader's message, with its position.
  auto err = check_snippet("[[debugger]\n", "debugger", false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message(), HasSubstr("line 1"));
}

TEST(Editor, TemplatesAreValidSnippetsOfTheirType) {
  for (const char* type : {"promoter", "prometheus", "agentx", "umh", "debugger"}) {
    // Force is off, so the promoter template has to pass the mount rule as well.
    EXPECT_FALSE(check_snippet(template_for(type), type, false)) << type;
  }
  EXPECT_TRUE(template_for("promoter").ends_with("\"]\n"));
  // This template has no newline at its end, unlike the promoter's. The round trip in the next
  // test shows that such a last line gains one when the header is removed.
  EXPECT_TRUE(template_for("debugger").ends_with("'debug'"));
  EXPECT_THROW(template_for("nope"), zundar::Error);
}

TEST(Editor, HeaderGoesOnAndComesOff) {
  TempDir dir;
  const std::string f = dir.file("t.tmp");
  // One file with three peculiarities: a Windows line ending, a "#|" line of the user's own and a
  // last line without a newline. After the round trip the ending is a plain newline, the user's
  // "#|" line is gone with the header, and the last line is terminated.
  write_file(f, "[[debugger]]\r\n#| mine\nx = 1");
  add_header(f, std::nullopt);
  const std::string with = read_file(f);
  EXPECT_TRUE(with.starts_with(
      "#| Please edit the snippet below. Lines beginning with a '#|' will be ignored,\n"
      "#| and an empty file will abort the edit. If an error occurs while saving this file will "
      "be\n#| reopened with the relevant failures.\n#|\n#| Happy editing:\n[[debugger]]"));
  rm_header(f);
  EXPECT_EQ(read_file(f), "[[debugger]]\nx = 1\n");

  // Every line of a message of several lines stays behind "#|".
  zundar::Error e("inner line one\ninner line two");
  // Context is added on the outside, so it becomes the first line of the error in the header, and
  // the inner message follows.
  e.context("TOML parse error at line 1, column 2");
  add_header(f, e);
  EXPECT_THAT(read_file(f), HasSubstr("#|\n#| Error: TOML parse error at line 1, column 2\n"
                                      "#| inner line one\n#| inner line two\n[[debugger]]\n"));
  // Removing the header gives the same text as before the error was added, so headers do not pile
  // up when an edit is reopened several times.
  rm_header(f);
  EXPECT_EQ(read_file(f), "[[debugger]]\nx = 1\n");
}

TEST(StartUntil, NumberOfAgents) {
  zundar::plugin::promoter::PromoterOptResource res;
  res.start = {"ocf:a:ip ip=1", "ocf:a:svc name=x"};
  // A number is returned as it is, without regard to the length of the list: 100 is accepted for
  // two entries.
  EXPECT_EQ(start_until_num(res, "2"), 2u);
  EXPECT_EQ(start_until_num(res, "0"), 0u);
  EXPECT_EQ(start_until_num(res, "100"), 100u);
  // An entry is matched by its whole text and gives its index plus 3: the first yields 3, the
  // second 4. The name alone, "ocf:a:ip", is refused below.
  EXPECT_EQ(start_until_num(res, "ocf:a:ip ip=1"), 3u);
  EXPECT_EQ(start_until_num(res, "ocf:a:svc name=x"), 4u);

  // Every value of the word size, however written.
  struct Number {
    std::string text;
    // The length of the text says nothing about the size: many leading zeros still give 7.
    // 10000000000000000000 is above the largest signed 64-bit value, so the parsing has to be
    // unsigned.
    size_t value;
  } numbers[] = {
      {"+5", 5},
      {"00000000000000000000007", 7},
      {"10000000000000000000", 10000000000000000000u},
      {"18446744073709551615", std::numeric_limits<size_t>::max()},
  };
  for (const auto& c : numbers) EXPECT_EQ(start_until_num(res, c.text), c.value) << c.text;

  // Neither a number that fits nor an entry of the list.
  for (const std::string until :
       {"ocf:a:ip", "18446744073709551616", "99999999999999999999", "-1", "+", ""}) {
    try {
      // A number that does not fit is not cut to the largest value. 18446744073709551616 is one
      // above the 64-bit limit and ends with the same message as an unknown entry.
      start_until_num(res, until);
      ADD_FAILURE() << until;
    } catch (const zundar::Error& e) {
      EXPECT_EQ(e.message(),
                "Could not find OCF resource '" + until + "' in start list, try using numbers");
    }
  }
}

TEST(StatusReport, JsonForm) {
  // Fixes the colour setting whatever the caller's environment holds. CLICOLOR_FORCE has to be
  // removed as well, because it beats NO_COLOR.
  zundar::testing::ScopedEnv no_color("NO_COLOR", "1");
  zundar::testing::ScopedEnv force("CLICOLOR_FORCE", std::nullopt);
  Status empty;
  // The five keys are present even without plugins, so a reader of the JSON need not test for
  // them. The terminal form prints nothing at all.
  EXPECT_EQ(empty.json(), R"({"promoter":[],"prometheus":[],"debugger":[],"umh":[],"agentx":[]})");
  EXPECT_EQ(empty.terminal(false), "");

  Status st;
  st.promoter.push_back({"r0",
                         "C:\\z\\s.toml",
                         zundar::velk::PrimaryOn::None{},
                         {{8, "velk r0 \x1b[1mPrimary\x1b[0m", "\u2022"}}});
  st.prometheus.push_back({"p.toml", zundar::config::LocalAddress::unspecified(9942)});
  st.debugger.push_back({"d.toml"});
  st.umh.push_back({"u.toml"});
  st.agentx.push_back({"a.toml", "localhost:705"});
  EXPECT_EQ(st.json(),
            R"({"promoter":[{"velk_resource":"r0","path":"C:\\z\\s.toml","primary_on":"unknown",)"
            R"("ocf_state":[{"ocf_state":8,"description_text":"velk r0 \u001b[1mPrimary\u001b[0m",)"
            "\"status_dot\":\"\u2022\"}]}],"
            R"("prometheus":[{"path":"p.toml","address":":9942","status":"active"}],)"
            R"("debugger":[{"path":"d.toml","status":"active"}],)"
            R"("umh":[{"path":"u.toml","status":"active"}],)"
            R"("agentx":[{"path":"a.toml","address":"localhost:705","status":"active"}]})");
  EXPECT_EQ(st.terminal(false),
            "C:\\z\\s.toml:\nPromoter: Resource r0 currently active on <unknown>\n"
            "   \u2022 velk r0 \x1b[1mPrimary\x1b[0m\n\n"
            "Prometheus: listening on :9942\nDebugger: started\nUMH: started\n"
            "AgentX: connecting to main agent at localhost:705\n");

  // The byte \xff cannot occur in UTF-8, and JSON text has to be valid Unicode, so the report
  // fails as a whole instead of altering the path.
  st.debugger.front().path = "bad\xff.toml";
  try {
    st.json();
    ADD_FAILURE();
  } catch (const zundar::Error& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
}

TEST(StatusReport, TerminalFormColoursAndPrimary) {
  // Forces colour although the test's output may be no terminal. A NO_COLOR set by the caller does
  // not matter, since the forced setting wins.
  zundar::testing::ScopedEnv force("CLICOLOR_FORCE", "1");
  Status st;
  st.promoter.push_back({"r0", "s.toml", zundar::velk::PrimaryOn::Local{"n1"}, {}});
  st.promoter.push_back({"r1", "s.toml", zundar::velk::PrimaryOn::Remote{"peer"}, {}});
  st.debugger.push_back({"d.toml"});
  // Both resources come from the same file, yet each block repeats the path. A resource without
  // agent states has no lines below its headline.
  EXPECT_EQ(st.terminal(false),
            "s.toml:\nPromoter: Resource r0 currently active on this node\n\n"
            "s.toml:\nPromoter: Resource r1 currently active on node 'peer'\n\n"
            "Debugger: \x1b[1;32mstarted\x1b[0m\n");
  // JSON gives the node's name in both cases, where the terminal form says "this node" for the
  // local one.
  EXPECT_THAT(st.json(), HasSubstr(R"("primary_on":"n1")"));
  EXPECT_THAT(st.json(), HasSubstr(R"("primary_on":"peer")"));
}

// The agents' status symbols and the control program's own colours follow
// one rule, so a report is coloured all through or not at all.
TEST(StatusReport, SymbolsAndTextShareOneColourRule) {
  using zundar::term::colors_rule;
  using Var = std::optional<std::string>;
  // The variables are optional because unset and empty are different things to the rule.
  // `terminal` is an input for the rule table; the environment rows further down do not use it, as
  // the real output decides there.
  struct Case {
    Var force, no_color, clicolor;
    bool terminal, on;
  };
  // The order of precedence: CLICOLOR_FORCE with a value other than "0" switches colour on;
  // otherwise NO_COLOR, if set, switches it off; then CLICOLOR "0" switches it off; and last the
  // output has to be a terminal. CLICOLOR "1" forces nothing: without a terminal the result stays
  // off.
  const Case rule[] = {
      {"1", "1", {}, false, true},  // a forced colour beats NO_COLOR
      {"", {}, {}, false, true},    // forced by any value but "0", even empty
      {"0", {}, {}, true, true},   {"0", "1", {}, true, false},
      {{}, "", {}, true, false},  // NO_COLOR set at all, even empty
      {{}, {}, {}, true, true},    {{}, {}, "0", true, false},
      {{}, {}, "1", true, true},   {{}, {}, {}, false, false},
      {{}, {}, "1", false, false},
  };
  for (const auto& c : rule) {
    EXPECT_EQ(colors_rule(c.force, c.no_color, c.clicolor, c.terminal), c.on)
        << c.force.value_or("-") << " " << c.no_color.value_or("-") << " "
        << c.clicolor.value_or("-") << " " << c.terminal;
  }

  // With no variable deciding, the result depends on where the test's own output goes, so the
  // expectation is asked for at run time.
  const bool tty = zundar::platform::is_terminal(zundar::platform::StdStream::Out);
  std::vector<Case> env = {
      {"1", "1", {}, false, true},
      {"0", {}, {}, false, tty},
  };
#ifndef _WIN32
  // Set but empty: the test's environment helper cannot make such a
  // variable on Windows (the C runtime removes it); the rule is checked above.
  env.push_back({"", {}, {}, false, true});
  env.push_back({{}, "", {}, false, false});
#endif
  const auto agent = zundar::ocf::OcfAction::parse_ocf("ocf:t:service x=1");
  for (const auto& c : env) {
    zundar::testing::ScopedEnv force("CLICOLOR_FORCE", c.force);
    zundar::testing::ScopedEnv no_color("NO_COLOR", c.no_color);
    zundar::testing::ScopedEnv clicolor("CLICOLOR", c.clicolor);
    Status st;
    // The symbol is made here, inside the scope of the changed environment, so that the agent and
    // the report decide under the same variables. The description "up" carries no colour in either
    // case.
    st.promoter.push_back(
        {"r0", "s.toml", zundar::velk::PrimaryOn::None{}, {{8, "up", agent.status_dot(8)}}});
    st.umh.push_back({"u.toml"});
    const std::string dot = c.on ? "\x1b[1;32m\u2022\x1b[0m" : "\u2022";
    const std::string started = c.on ? "\x1b[1;32mstarted\x1b[0m" : "started";
    EXPECT_EQ(st.terminal(false),
              "s.toml:\nPromoter: Resource r0 currently active on <unknown>\n   " + dot +
                  " up\n\nUMH: " + started + "\n")
        << c.force.value_or("-") << " " << c.no_color.value_or("-");
  }
}

TEST(StatusReport, VerboseTriesEveryAddress) {
  zundar::testing::ScopedEnv no_color("NO_COLOR", "1");
  zundar::testing::ScopedEnv force("CLICOLOR_FORCE", std::nullopt);
  Status st;
  // An unspecified address has no host and prints as ":9942". In the verbose form it stands for
  // two addresses, the IPv6 wildcard and then the IPv4 one, and each gets its own line.
  st.prometheus.push_back({"p.toml", zundar::config::LocalAddress::unspecified(9942)});
  const std::string text = st.terminal(true);
  // The text stops before the outcome of the connection, which depends on what is listening on the
  // machine.
  EXPECT_THAT(text, HasSubstr("Prometheus: listening on :9942\nTCP Connect ([::]:9942): "));
  EXPECT_THAT(text, HasSubstr("\nTCP Connect (0.0.0.0:9942): "));
  EXPECT_LT(text.find("[::]:9942"), text.find("0.0.0.0:9942"));
}

TEST(Files, RenameNeverReplaces) {
  TempDir dir;
  write_file(dir.path() / "a", "a");
  write_file(dir.path() / "b", "b");
  // The refusal must leave both files as they were, so the contents of source and target are
  // checked after it.
  EXPECT_THROW(zundar::platform::rename_noreplace(dir.file("a"), dir.file("b")), zundar::Error);
  EXPECT_EQ(read_file(dir.path() / "b"), "b");
  EXPECT_EQ(read_file(dir.path() / "a"), "a");
  zundar::platform::rename_noreplace(dir.file("a"), dir.file("c"));
  EXPECT_EQ(read_file(dir.path() / "c"), "a");
  zundar::platform::rename_replace(dir.file("c"), dir.file("b"));
  EXPECT_EQ(read_file(dir.path() / "b"), "a");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "c"));
  const std::string tmp = zundar::platform::create_temp_file(dir.str(), ".edit-", ".tmp");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(tmp)));
  // The first temporary file still exists, so the same prefix and suffix have to give another
  // name.
  EXPECT_NE(tmp, zundar::platform::create_temp_file(dir.str(), ".edit-", ".tmp"));
}

// A second lock on the same directory, under another spelling of its path,
// waits for the first; the lock leaves nothing in the directory.
TEST(Files, DirectoryLockWaitsForTheHolder) {
  TempDir dir;
  std::atomic<bool> released = false;
  std::atomic<bool> taken_while_held = false;
  // Kept in an optional, so that the lock can be released at a chosen moment and not at the end of
  // the scope.
  std::optional<zundar::platform::DirectoryLock> first =
      zundar::platform::DirectoryLock::take(dir.str());
  std::thread other([&] {
    auto second = zundar::platform::DirectoryLock::take(dir.file("."));
    // Runs with the second lock held. If `released` is still false here, both locks were held at
    // once.
    if (!released) taken_while_held = true;
  });
  // Gives the thread time to reach the lock. Should it start later, it finds the lock free and the
  // test still passes, so a slow machine cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Has to come before the reset. The other way round, the thread could get the lock rightly and
  // still read false.
  released = true;
  first.reset();
  // The thread must have ended, and its lock been released, before the flag and the directory are
  // examined.
  other.join();
  EXPECT_FALSE(taken_while_held);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_THROW(zundar::platform::DirectoryLock::take(dir.file("missing")), zundar::Error);
}

#ifndef _WIN32
namespace {

std::string completion(const std::string& shell) {
  CommandLine cl;
  // The object returned by get_app is a temporary that lives until the end of this full
  // expression, long enough for the script to be made from it.
  return completion_script(*get_app(cl), shell);
}

}  // namespace

TEST(Completion, ScriptsPassTheirShellsSyntaxCheck) {
  TempDir dir;
  struct Case {
    std::string shell, program;
  } cases[] = {{"bash", "bash"}, {"zsh", "zsh"}, {"fish", "fish"}};
  for (const auto& c : cases) {
    const std::string file = dir.file("script." + c.shell);
    write_file(file, completion(c.shell));
    zundar::platform::Command cmd;
    cmd.program = c.program;
    // With -n the three shells parse the script without running it, so a syntax error shows in the
    // exit status and nothing is executed.
    cmd.args = {"-n", file};
    // An empty standard input keeps a shell from waiting for the terminal of whoever runs the
    // tests.
    cmd.std_in = zundar::platform::Stdio::Null;
    auto out = zundar::platform::run_output(cmd);
    EXPECT_TRUE(out.status.success()) << c.shell << ": " << out.err;
  }
  // The scripts for powershell and elvish are searched for words but not parsed by their shells.
  // The words include possible values such as "promoter", not just the names of subcommands.
  for (const char* shell : {"zsh", "fish", "powershell", "elvish"}) {
    const std::string s = completion(shell);
    for (const char* word : {"start-until", "keep-masked", "promoter", "powershell"}) {
      EXPECT_NE(s.find(word), std::string::npos) << shell << " " << word;
    }
  }
}
#endif

namespace {

// Runs `fn` in `dir` as the working directory, with standard output caught.
std::string in_dir_capturing(const std::string& dir, const std::function<void()>& fn) {
  // The working directory and the buffer of std::cout belong to the whole process, so both have to
  // be restored on the normal path and on the throwing one.
  const std::string old = zundar::platform::current_dir();
  zundar::platform::set_current_dir(dir);
  std::ostringstream out;
  auto* previous = std::cout.rdbuf(out.rdbuf());
  try {
    fn();
  } catch (...) {
    // Must happen before `out` is destroyed, or std::cout would keep a pointer to a dead buffer.
    std::cout.rdbuf(previous);
    zundar::platform::set_current_dir(old);
    throw;
  }
  std::cout.rdbuf(previous);
  zundar::platform::set_current_dir(old);
  return out.str();
}

}  // namespace

TEST(Evict, CountdownWaitsASecondBetweenChecks) {
  zundar::testing::Fakes fakes;
  // Becomes the working directory of each run below, and the snippet directory in its
  // configuration is relative to it.
  TempDir install;
  std::filesystem::create_directory(install.path() / "snippets");
  write_file(install.path() / "zundar.toml", "snippets = \"snippets\"\n");
  fakes.scenario("hostname", "out n1\n");
  const std::string local = "out [{\"role\":\"Primary\",\"connections\":[]}]\n";
  const std::string remote =
      "out "
      "[{\"role\":\"Secondary\",\"connections\":[{\"name\":\"p\",\"peer-role\":\"Primary\"}]}]\n";
  // In a scenario, "[* #1]" answers the first call and "[*]" the calls without a section of their
  // own. One check comes before the countdown. In the row with delay 20, the second and third
  // calls print "20.." and "19.." with a wait after each, and the fourth sees the peer: four
  // calls, two waits.
  struct Case {
    std::string scenario;
    uint32_t delay;
    std::string out;
    int sleeps;
  } cases[] = {
      // Nobody takes over: delay + 1 checks, a wait after each but the last.
      {local, 3,
       "3..2..1..0\nLocal node still VELK Primary, not all services stopped in time locally\n", 3},
      // A peer takes over at the fourth check.
      {"[* #1]\n" + local + "[* #2]\n" + local + "[* #3]\n" + local + "[*]\n" + remote, 20,
       "20..19..\nNode 'p' took over\n", 2},
      // Taken over before the countdown shows anything.
      {"[* #1]\n" + local + "[*]\n" + remote, 1, "Node 'p' took over\n", 0},
      // Primary nowhere afterwards.
      {"[* #1]\n" + local + "[* #2]\n" + local +
           "[*]\nout [{\"role\":\"Secondary\",\"connections\":[]}]\n",
       1, "1..0\nUnfortunately no other node took over, resource in unknown state\n", 1},
      {"out [{\"role\":\"Secondary\",\"connections\":[]}]\n", 5,
       "Sorry, resource state for 'r' unknown, ignoring\n", 0},
  };
  for (const auto& c : cases) {
    // The fakes are shared by the rows, so the log of the previous one is removed and "#1" means
    // the first call of this row again. On the first round there may be no log, which remove()
    // does not treat as an error.
    std::filesystem::remove(fakes.dir().path() / "calls.log");
    fakes.scenario("velksetup", c.scenario);
    int sleeps = 0;
    const std::string out = in_dir_capturing(install.str(), [&] {
      // The wait is passed in as a function, so the test counts the seconds instead of spending
      // them.
      evict_resource("r", c.delay, [&](std::chrono::seconds s) {
        // Each wait has to be one second long; a single wait for the whole delay would fail here.
        EXPECT_EQ(s, std::chrono::seconds(1));
        ++sleeps;
      });
    });
    EXPECT_EQ(out, c.out) << c.scenario;
    EXPECT_EQ(sleeps, c.sleeps) << c.scenario;
  }
}
