// The agent program's pieces in-process: text helpers, the log filter and
// line, the configuration reader, the program name and the tool runner.
#include <gtest/gtest.h>

#include "agent_log.hpp"
#include "agents/velk.hpp"
#include "env_config.hpp"
#include "program.hpp"
#include "test_support.hpp"
#include "text.hpp"
#include "tool.hpp"

using namespace kolvar;
namespace klog = kolvar::log;

namespace {

TEST(KolvarText, FullUnicodeLowerCase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"VELK", "velk"},
      {"Hyper-V.EXE", "hyper-v.exe"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},          // Ä
      {"\xC4\xB0", "i\xCC\x87"},                 // İ: two code points
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},  // ΟΣ: final sigma
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},  // ΣΟ: medial sigma
      {"\xCE\xA3", "\xCF\x83"},                  // a lone Σ is not final
      {"\xD0\x96", "\xD0\xB6"},                  // Ж
      {"\xE1\xBA\x9E", "\xC3\x9F"},              // ẞ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret
      {"\xC7\x85", "\xC7\x86"},                  // title case Dž
      {"ab\xFF"
       "C",
       "ab\xFF"
       "c"},  // invalid byte kept
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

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
      {"kolvar=", klog::Level::Trace, "kolvar", true},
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
