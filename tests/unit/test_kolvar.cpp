// The agent program's pieces in-process: text helpers, the log filter and
// line, the configuration reader, the program name and the tool runner.
#include <gtest/gtest.h>

#include "agent_log.hpp"
#include "agents/velk.hpp"
#include "env_config.hpp"
#include "program.hpp"
#include "regex.hpp"
#include "test_support.hpp"
#include "text.hpp"
#include "tool.hpp"

using namespace kolvar;
namespace klog = kolvar::log;

namespace {

TEST(KolvarText, SplitLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("a\r\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\r\r\nb"), (V{"a\r", "b"}));
  EXPECT_EQ(split_lines("a\n\nb\r"), (V{"a", "", "b\r"}));
}

TEST(KolvarLog, FilterDirectives) {
  struct Case {
    const char* spec;
    klog::Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"", klog::Level::Error, "kolvar", true},
      {"", klog::Level::Warn, "kolvar", false},
      {"info", klog::Level::Info, "kolvar::ipaddr2", true},
      {"INFO", klog::Level::Debug, "kolvar", false},
      {"off", klog::Level::Error, "kolvar", false},
      {"kolvar", klog::Level::Trace, "kolvar", true},
      {"kolvar::ipaddr2=debug", klog::Level::Debug, "kolvar", false},
      {"kolvar::ipaddr2=debug", klog::Level::Debug, "kolvar::ipaddr2", true},
      // By prefix, the longest target deciding.
      {"kol=trace", klog::Level::Trace, "kolvar::hyper_v", true},
      {"kolvar=off,kolvar::hyper_v=info", klog::Level::Info, "kolvar::hyper_v", true},
      {"kolvar=off,kolvar::hyper_v=info", klog::Level::Error, "kolvar", false},
      {"warn,kolvar=error", klog::Level::Warn, "kolvar", false},
      {"warn,kolvar=error", klog::Level::Warn, "other", true},
      // The later directive for one target wins; empty ones are skipped.
      {"kolvar=trace,,kolvar=error", klog::Level::Info, "kolvar", false},
      {"kolvar=error, ,kolvar=trace", klog::Level::Info, "kolvar", true},
      // "target=" without a level is no directive at all.
      {"kolvar=", klog::Level::Trace, "kolvar", false},
      {"kolvar=", klog::Level::Error, "kolvar", true},
      {"info,kolvar= ", klog::Level::Debug, "kolvar", false},
      {"info,kolvar= ", klog::Level::Info, "kolvar", true},
      // Only bad directives: errors only.
      {"kolvar=loud", klog::Level::Error, "kolvar", true},
      {"kolvar=loud", klog::Level::Warn, "kolvar", false},
      {"a/b/c", klog::Level::Error, "kolvar", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    EXPECT_EQ(klog::Filter::parse(c.spec, warnings).enabled(c.level, c.target), c.enabled)
        << c.spec << " " << c.target;
  }
}

TEST(KolvarLog, FilterWarningsAndRegex) {
  std::vector<std::string> w;
  klog::Filter::parse("info,a=b=c,kolvar=loud/x", w);
  EXPECT_EQ(
      w, (std::vector<std::string>{"invalid logging spec 'a=b=c'", "invalid logging spec 'loud'"}));
  w.clear();
  klog::Filter::parse("kolvar=,warn,kolvar::ipaddr2= ", w);
  EXPECT_EQ(w, (std::vector<std::string>{"invalid logging spec ''", "invalid logging spec ''"}));
  w.clear();
  klog::Filter::parse("a/b/c", w);
  EXPECT_EQ(w, std::vector<std::string>{"invalid logging spec 'a/b/c' (too many '/'s)"});
  w.clear();
  auto bad = klog::Filter::parse("info/(x", w);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("invalid regex filter - ", 0), 0u);
  EXPECT_TRUE(bad.matches("anything"));
  EXPECT_TRUE(bad.enabled(klog::Level::Info, "kolvar"));

  auto f = klog::Filter::parse("info/exit code: [0-9]+", w);
  EXPECT_TRUE(f.matches("status is exit code: 3, stdout"));
  EXPECT_FALSE(f.matches("status is exit code: x"));
  // A whole tool output in a message: no stack exhaustion.
  auto greedy = klog::Filter::parse("error/(a|b)*c", w);
  EXPECT_FALSE(greedy.matches(std::string(1 << 20, 'a')));
}

// The expression comes from the caller and the message may be a tool's whole
// output: neither may exhaust the stack or take more than linear time, and a
// match anywhere in the message counts.
TEST(KolvarLog, FilterExpressionIsSafeOnHostileInput) {
  std::vector<std::string> w;
  const std::string deep = std::string(10000, '(') + "a" + std::string(10000, ')');
  auto nested = klog::Filter::parse("error/" + deep, w);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("invalid regex filter - ", 0), 0u) << w[0];
  EXPECT_TRUE(nested.matches("anything"));  // an expression that fails is left out

  const std::string long_a(20000, 'a');
  struct Case {
    const char* expr;
    std::string text;
    bool matches;
  } cases[] = {
      {"(a|a)*b", long_a, false},
      {"(a|a)*b", long_a + "b", true},
      {"(a*)*$x", long_a, false},
      {"(x+x+)+y", std::string(20000, 'x'), false},
      {"^(a|aa)+$", long_a, true},
      {"a{1000}b", std::string(3000, 'a'), false},
      {"[a-z]{0,1000}c", std::string(3000, 'q'), false},
      // Far beyond the start of the message.
      {"needle", std::string(20000, '.') + "needle", true},
      {"exit code: 3, stdout: 'x+', stderr: ''$",
       "status is exit code: 3, stdout: '" + std::string(20000, 'x') + "', stderr: ''", true},
  };
  for (const auto& c : cases) {
    w.clear();
    auto f = klog::Filter::parse(std::string("error/") + c.expr, w);
    EXPECT_TRUE(w.empty()) << c.expr;
    EXPECT_EQ(f.matches(c.text), c.matches) << c.expr;
  }

  // Repetitions that would make an unbounded program are refused.
  for (const char* expr : {"a{100000}", "(a{1000}){1000}", "((a{0,1000}){0,1000}){0,1000}",
                           "a{1000}{1000}", "(((a*){1000}){1000}){1000}"}) {
    w.clear();
    klog::Filter::parse(std::string("error/") + expr, w);
    ASSERT_EQ(w.size(), 1u) << expr;
    EXPECT_EQ(w[0].rfind("invalid regex filter - ", 0), 0u) << w[0];
  }
  // Repeating what matches only the empty text costs nothing.
  w.clear();
  auto empty = klog::Filter::parse("error/((((){1000}){1000}){1000}){1000}x", w);
  EXPECT_TRUE(w.empty());
  EXPECT_TRUE(empty.matches("x"));
}

TEST(KolvarRegex, SearchTable) {
  struct Case {
    const char* expr;
    const char* text;
    bool matches;
  } cases[] = {
      {"", "", true},
      {"abc", "xxabcxx", true},
      {"abc", "ab", false},
      {"a.c", "abc", true},
      {"a.c", "a\nc", false},
      {"^.$", "\xC3\xA4", true},  // one character, two bytes
      {"^..$", "\xC3\xA4", false},
      {"^.$", "\xFF", true},  // a byte that is not UTF-8 is one character
      {"[\xC3\xA4]", "\xC3\xA4", true},
      {"^[a-c]+$", "abccba", true},
      {"^[a-c]+$", "abcd", false},
      {"[^0-9]", "123", false},
      {"[^0-9]", "12x3", true},
      {"^[]a]+$", "]a]", true},
      {"^[a-]+$", "-a-", true},
      {"^[\\d.]+$", "1.5", true},
      {"^[\\D]+$", "a1", false},
      {"^[[:alpha:]_]+$", "ab_C", true},
      {"^[[:^digit:]]$", "7", false},
      {"\\d\\d:\\d\\d", "at 08:15", true},
      {"^\\w+$", "exit_code9", true},
      {"^\\w+$", "exit code", false},
      {"\\s", "a\tb", true},
      {"\\S", " \t\n", false},
      {"\\W", "abc", false},
      {"\\.", "a-b", false},
      {"\\(x\\)", "f(x)", true},
      {"\\x41", "A", true},
      {"\\bcode\\b", "exit code: 3", true},
      {"\\bcode\\b", "exitcode", false},
      {"\\Bcode", "exitcode", true},
      {"^exit", "exit code", true},
      {"^code", "exit code", false},
      {"3$", "exit code: 3", true},
      {"3$", "exit code: 3\n", false},
      {"a^b", "a^b", false},
      {"(a|b)c", "xbc", true},
      {"(?:ab)+$", "xabab", true},
      {"^(ab|a)(bc|c)$", "abc", true},
      {"cat|dog", "hotdog", true},
      {"cat|dog|", "anything", true},
      {"^a*$", "", true},
      {"^ab+c$", "ac", false},
      {"^ab?c$", "ac", true},
      {"^a{3}$", "aaa", true},
      {"^a{3}$", "aaaa", false},
      {"^a{2,}$", "aaaaa", true},
      {"^a{2,3}$", "aaaa", false},
      {"^a{0,2}$", "", true},
      {"^a{0}$", "", true},
      {"^a+?$", "aaa", true},
      {"^(a*)*$", "aaa", true},
      {"^(a*)+b", "aab", true},
      {"x{", "ax{", true},  // not a repetition: literal
      {"\\{\"role\"", "[{\"role\":\"Primary\"}]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Regex::compile(c.expr).search(c.text), c.matches) << c.expr << " / " << c.text;
  }
}

// Classes are kept sorted and merged: ranges given out of order, touching,
// overlapping or inside one another, negated, and classes of thousands of
// characters answer exactly as their ranges read one by one would.
TEST(KolvarRegex, ClassesOutOfOrderAndLarge) {
  // Every code point from U+4E00 up, one by one, then "a": a class of
  // 10,000 single ranges.
  std::string big = "[";
  for (char32_t c = 0x4E00; c < 0x4E00 + 9999; ++c) {
    big += static_cast<char>(0xE0 | (c >> 12));
    big += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    big += static_cast<char>(0x80 | (c & 0x3F));
  }
  big += "a]";
  const std::string first = "\xE4\xB8\x80";  // U+4E00
  const std::string last = "\xE7\x94\x8E";   // U+4E00 + 9998 = U+750E
  const std::string past = "\xE7\x94\x8F";   // U+750F
  struct Case {
    std::string expr;
    std::string text;
    bool matches;
  } cases[] = {
      {"^[x-z a-c]+$", "zab y", true},
      {"^[x-z a-c]+$", "d", false},
      {"^[c-ea-c]+$", "abcde", true},  // overlapping, out of order
      {"^[a-ed-f]+$", "f", true},      // overlapping, in order
      {"^[a-za-cq]+$", "mq", true},    // one inside another
      {"^[d-ea-c]+$", "abcde", true},  // touching: a-e
      {"^[f-ga-c]+$", "e", false},     // a gap between them
      {"^[^x-za-c]+$", "dmw", true},   // negated, out of order
      {"^[^x-za-c]+$", "b", false},
      {"^[^c-ea-c]$", "f", true},
      {"^[^c-ea-c]$", "e", false},
      {"^[^a]$", "\xFF", true},  // a byte that is not UTF-8
      {"^" + big + "+$", first + "a" + last, true},
      {"^" + big + "$", past, false},
      {"^" + big + "$", "b", false},
      {"^" + big + "{3}#", "a" + first + last + "#", true},
      {"^" + big + "{3}#", "a" + first + past + "#", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Regex::compile(c.expr).search(c.text), c.matches) << c.expr.substr(0, 40) << " / " << c.text.size();
  }
  // The slow case: a class of 10,000 ranges repeated 999 times, against a
  // message that never quite matches. Only the result is checked here;
  // bench/bench_kolvar_regex.cpp measures the time on 16 KB.
  const Regex slow = Regex::compile(big + "{999}#");
  std::string text;
  while (text.size() < 3 * 1024) text += first + "a";
  EXPECT_FALSE(slow.search(text));
  EXPECT_TRUE(slow.search(text + "#"));
}

TEST(KolvarRegex, CompileErrors) {
  for (const char* expr : {"(",   "(a",  "a)",     ")",     "[a",    "[b-a]",          "[a-\\d]",
                           "*a",  "a|*", "+",      "{2}",   "a**",   "a+{2}",          "a{3,2}",
                           "\\",  "\\1", "\\p{L}", "(?=a)", "(?i)a", "[[:nonesuch:]]", "\\x4",
                           "\xFF"}) {
    EXPECT_THROW(Regex::compile(expr), RegexError) << expr;
  }
  // Nesting up to the limit is fine, one more level is not.
  const int n = Regex::kMaxNesting;
  EXPECT_TRUE(Regex::compile(std::string(n, '(') + "a" + std::string(n, ')')).search("a"));
  EXPECT_THROW(Regex::compile(std::string(n + 1, '(') + "a" + std::string(n + 1, ')')), RegexError);
  try {
    Regex::compile("ab(c");
    ADD_FAILURE();
  } catch (const RegexError& e) {
    EXPECT_STREQ(e.what(), "unclosed group at position 4");
  }
}

TEST(KolvarLog, LineFormat) {
  EXPECT_EQ(klog::format_line(klog::Level::Warn, "kolvar::ipaddr2", "one\ntwo\n\nend",
                              "2026-01-31T08:15:02Z", false),
            "[2026-01-31T08:15:02Z WARN  kolvar::ipaddr2] one\n    two\n    \n    end\n");
  EXPECT_EQ(klog::format_line(klog::Level::Error, "kolvar", "m", "T", true),
            "\x1b[90m[\x1b[0mT \x1b[1;31mERROR\x1b[0m kolvar\x1b[90m]\x1b[0m m\n");
}

struct AllKinds {
  std::string name;
  std::string mode;
  std::optional<std::string> note;
  std::optional<bool> force;
  std::string second;
  template <class F>
  void fields(F& f) {
    f.required("name", name);
    f.with_default("mode", mode, "auto");
    f.optional("note", note);
    f.optional_bool("force", force);
    f.required("second", second);
  }
};

TEST(KolvarConfig, FieldKinds) {
  std::vector<EnvVar> env = {{"PATH", "/bin"},
                             {"OCF_RESKEY_Name", " spaced 'value' "},
                             {"OCF_RESKEY_note", ""},
                             {"OCF_RESKEY_force", "false"},
                             {"OCF_RESKEY_second", ""},
                             {"OCF_RESKEY_unknown", "x"},
                             {"OCF_RESKEY_UNKNOWN", "y"},
                             {"ocf_reskey_mode", "manual"}};
  auto c = get_config_from_env<AllKinds>(env);
  EXPECT_EQ(c.name, " spaced 'value' ");
  EXPECT_EQ(c.mode, "auto");
  EXPECT_EQ(c.note, "");
  EXPECT_EQ(c.force, false);
  EXPECT_EQ(c.second, "");
}

TEST(KolvarConfig, FirstFailureIsReported) {
  const std::string prefix = "Error parsing OCF_RESKEY_xxx environment variables: ";
  struct Case {
    std::vector<EnvVar> env;
    std::string msg;
  } cases[] = {
      {{}, "missing value for field name"},
      // Missing keys in field order, after every variable was read.
      {{{"OCF_RESKEY_force", "true"}}, "missing value for field name"},
      {{{"OCF_RESKEY_name", "n"}}, "missing value for field second"},
      {{{"OCF_RESKEY_Force", "True"}, {"OCF_RESKEY_name", "a"}, {"OCF_RESKEY_NAME", "b"}},
       "provided string was not `true` or `false` while parsing value 'True' provided by Force"},
      {{{"OCF_RESKEY_name", "a"}, {"OCF_RESKEY_NAME", "b"}, {"OCF_RESKEY_force", "yes"}},
       "duplicate field `name`"},
      {{{"OCF_RESKEY_force", "1"}},
       "provided string was not `true` or `false` while parsing "
       "value '1' provided by force"},
      {{{"OCF_RESKEY_name", "\xEF\xBF\xBD", false}}, "variable OCF_RESKEY_name is not valid text"},
  };
  for (const auto& c : cases) {
    try {
      get_config_from_env<AllKinds>(c.env);
      ADD_FAILURE() << c.msg;
    } catch (const OcfError& e) {
      EXPECT_EQ(e.code, OcfStatus::OcfErrArgs);
      EXPECT_EQ(e.msg, prefix + c.msg);
    }
  }
}

TEST(KolvarEntry, ProgramName) {
  auto name = [](const char* arg0) { return prog(Args{{arg0, true}}); };
  EXPECT_EQ(prog(Args{}), std::nullopt);
  EXPECT_EQ(name(""), std::nullopt);
  EXPECT_EQ(name("/"), std::nullopt);
  EXPECT_EQ(name("ocf/.."), std::nullopt);
  EXPECT_EQ(name("ocf/ostrel/velk"), "velk");
  EXPECT_EQ(name("ocf/ostrel/guard/"), "guard");
  EXPECT_EQ(name("ocf/ostrel/Velk.EXE/."), "Velk.EXE");
#ifdef _WIN32
  EXPECT_EQ(name("C:\\zundar\\ocf\\ostrel\\guard.exe"), "guard.exe");
  EXPECT_EQ(name("C:"), std::nullopt);
#endif

  auto pick = [](std::vector<std::string> a) {
    Args args;
    for (auto& s : a) args.push_back({s, true});
    return get_resource_and_action(args);
  };
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(pick({"x/Velk.EXE", "MONITOR"}), (P{"velk", "monitor"}));
  EXPECT_EQ(pick({"x/velk.exe.exe", "start"}), (P{"velk.exe", "start"}));
  EXPECT_EQ(pick({"KOLVAR.exe", "Guard", "Mask", "more"}), (P{"guard", "mask"}));
  EXPECT_EQ(pick({"kolvar", "Velk.exe", "META-DATA"}), (P{"velk.exe", "meta-data"}));
}

TEST(KolvarTool, ReadsBothStreamsAtOnce) {
  zundar::testing::Fakes fakes;
  // More than a pipe holds on standard error first: a runner that read
  // standard output to its end first would wait for ever.
  zundar::testing::write_file(fakes.dir().path() / "big.txt", std::string(1 << 20, 'e'));
  fakes.scenario("velksetup", "errcat big.txt\nout \\xff\\r\nout end\nexit 4\n");
  ToolOutput o = run_tool(Tool{"velksetup", "velksetup"}, {"a b", ""});
  EXPECT_EQ(o.code, 4);
  EXPECT_EQ(o.err.size(), 1u << 20);
  EXPECT_EQ(o.out, "\xEF\xBF\xBD\r\nend\n");
  EXPECT_EQ(split_lines(o.out), (std::vector<std::string>{"\xEF\xBF\xBD", "end"}));
  EXPECT_EQ(fakes.calls().back(), "velksetup \"a b\" \"\"");
}

TEST(KolvarTool, StartFailureNamesTheTool) {
  try {
    run_tool(Tool{"no-such-tool-here.exe", "no-such-tool"}, {});
    FAIL();
  } catch (const OcfError& e) {
    EXPECT_EQ(e.code, OcfStatus::OcfErrInstalled);
    EXPECT_EQ(e.msg.rfind("Couldn't execute no-such-tool, is it installed at all? (error message "
                          "is ",
                          0),
              0u)
        << e.msg;
    EXPECT_TRUE(e.msg.ends_with(")"));
  }
  EXPECT_EQ(exit_code_text(3), "3");
  EXPECT_EQ(exit_code_text(static_cast<int>(0xC0000005u)), "0xc0000005");
}

TEST(KolvarTool, PowerShellQuoteBody) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"E:\\", "E:\\"},
      {"plain name 1", "plain name 1"},
      {"a\"b$c`d", "a`\"b`$c``d"},
      {"$(Remove-Item x)", "`$(Remove-Item x)"},
      // Typographic double quotes end a PowerShell string too.
      {"x\xE2\x80\x9Cy\xE2\x80\x9Dz\xE2\x80\x9E", "x`\xE2\x80\x9Cy`\xE2\x80\x9Dz`\xE2\x80\x9E"},
      // Other characters of that block, and a cut-off sequence, stay as they are.
      {"\xE2\x80\x94-\xE2\x80", "\xE2\x80\x94-\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(powershell_quote_body(c.in), c.out) << c.in;
}

TEST(KolvarVelk, ToolStatusWithoutExitCode) {
  // A tool killed by a signal is judged as exit code 69.
  try {
    ocf_status_from_output(ToolOutput{std::nullopt, "o", "e"}, "velkadm", "down", "r0", true);
    FAIL();
  } catch (const OcfError& e) {
    EXPECT_EQ(e.code, OcfStatus::OcfErrGeneric);
    EXPECT_EQ(e.msg,
              "'velkadm down r0' not executed successfully, status is no exit code, stdout: 'o', "
              "stderr: 'e'");
  }
}

}  // namespace
