// The configuration reader: the main file, snippets, the top-level keys and
// the log destinations.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "test_support.hpp"
#include "toml/reader.hpp"

using zundar::Error;
using zundar::config::Config;
using zundar::config::parse_config;
using zundar::config::read_config;
using zundar::log::LevelFilter;
using zundar::testing::TempDir;
using zundar::testing::write_file;

namespace {

// The error's whole chain joined by " | ", or "" when `fn` succeeds.
template <class F>
std::string failure(F&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    std::string out;
    for (const auto& m : e.chain()) out += (out.empty() ? "" : " | ") + m;
    return out;
  }
  return "";
}

std::string parse_failure(const std::string& text) {
  return failure([&] { parse_config(text); });
}

}  // namespace

TEST(ConfigParse, DefaultsAndIgnoredKeys) {
  for (const char* text : {"", "statistics-poll-intervall = 5\nfoo = { a = 1 }\n"}) {
    Config c = parse_config(text);
    ASSERT_EQ(c.log.size(), 1u);
    EXPECT_EQ(c.log[0].level, LevelFilter::Info);
    EXPECT_FALSE(c.log[0].file);
    EXPECT_EQ(c.statistics_poll_interval, 60u);
    EXPECT_EQ(c.snippets_monitoring_interval, 120u);
    EXPECT_FALSE(c.snippets);
    EXPECT_TRUE(c.plugins.promoter.empty());
    EXPECT_TRUE(c.plugins.debugger.empty());
    EXPECT_TRUE(c.plugins.prometheus.empty());
    EXPECT_TRUE(c.plugins.agentx.empty());
  }
  Config c = parse_config(
      "statistics-poll-interval = 0\nsnippets-monitoring-interval = 7\nsnippets = 'C:\\snip'\n"
      "log = []\n");
  EXPECT_EQ(c.statistics_poll_interval, 0u);
  EXPECT_EQ(c.snippets_monitoring_interval, 7u);
  EXPECT_EQ(c.snippets, "C:\\snip");
  EXPECT_TRUE(c.log.empty());
}

TEST(ConfigParse, ValueErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"statistics-poll-interval = -1",
       "TOML parse error at line 1, column 28 | invalid value: integer `-1`, expected u64"},
      {"\nsnippets-monitoring-interval = 1.5",
       "TOML parse error at line 2, column 32 | invalid type: floating point `1.5`, expected u64"},
      {"statistics-poll-interval = 2.0",
       "TOML parse error at line 1, column 28 | invalid type: floating point `2.0`, expected u64"},
      {"statistics-poll-interval = '60'",
       "TOML parse error at line 1, column 28 | invalid type: string \"60\", expected u64"},
      {"statistics-poll-interval = {}",
       "TOML parse error at line 1, column 28 | invalid type: map, expected u64"},
      {"snippets = 5",
       "TOML parse error at line 1, column 12 | invalid type: integer `5`, expected path string"},
      {"log = 'x'",
       "TOML parse error at line 1, column 7 | invalid type: string \"x\", expected a sequence"},
      {"[log]\nlevel = 'info'",
       "TOML parse error at line 1, column 1 | invalid type: map, expected a sequence"},
      {"[promoter]",
       "TOML parse error at line 1, column 1 | invalid type: map, expected a sequence"},
      {"[debugger]",
       "TOML parse error at line 1, column 1 | invalid type: map, expected a sequence"},
      {"[prometheus]",
       "TOML parse error at line 1, column 1 | invalid type: map, expected a sequence"},
      {"[agentx]", "TOML parse error at line 1, column 1 | invalid type: map, expected a sequence"},
      {"[[log]]\nfile = true",
       "TOML parse error at line 2, column 8 | invalid type: boolean `true`, expected path string"},
      {"[[log]]\nlevel = 3",
       "TOML parse error at line 2, column 9 | invalid type: integer `3`, expected string or map"},
      {"[[log]]\nlevel = 'warning'",
       "TOML parse error at line 2, column 9 | unknown variant `warning`, expected one of `OFF`, "
       "`ERROR`, `WARN`, `INFO`, `DEBUG`, `TRACE`"},
      {"log = [['warn']]",
       "TOML parse error at line 1, column 8 | invalid length 1, expected struct LogConfig with 2 "
       "elements"},
      {"log = [['warn', 'a', 'b']]",
       "TOML parse error at line 1, column 8 | invalid length 3, expected 2 elements in sequence"},
      {"log = [5]",
       "TOML parse error at line 1, column 8 | invalid type: integer `5`, expected struct "
       "LogConfig"},
      {"[umh]", "TOML parse error at line 1, column 1 | invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_failure(c.text), c.error) << c.text;
  EXPECT_EQ(parse_failure("umh = []"), "");
}

TEST(ConfigParse, RepeatedKeysAndTables) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"statistics-poll-interval = 1\nstatistics-poll-interval = 2",
       "TOML parse error at line 2, column 28 | duplicate field `statistics-poll-interval`"},
      {"[[log]]\nlevel = 'info'\nlevel = 'warn'",
       "TOML parse error at line 3, column 9 | duplicate field `level`"},
      // A key no record defines is refused as well (TOML forbids it).
      {"bogus = 1\nbogus = 1", "TOML parse error at line 2, column 9 | duplicate field `bogus`"},
      {"[[promoter]]\n[promoter.resources.r0]\n\"start\" = []\n'start' = []",
       "TOML parse error at line 4, column 11 | duplicate field `start`"},
      {"x = { \"a b\" = 1, \"a b\" = 2 }",
       "TOML parse error at line 1, column 26 | duplicate field `a b`"},
      {"[extra]\n[extra]", "TOML parse error at line 2, column 1 | redefinition of table `extra`"},
      {"[[promoter]]\n[promoter.resources.\"r.0\"]\n[promoter.resources.\"r.0\"]",
       "TOML parse error at line 3, column 1 | redefinition of table `promoter.resources.\"r.0\"`"},
      {"log = [{ level = 'info' }]\n[[log]]",
       "TOML parse error at line 2, column 1 | redefinition of table `log`"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_failure(c.text), c.error) << c.text;
}

TEST(ConfigParse, LogDestinations) {
  struct Case {
    const char* text;
    LevelFilter level;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {"[[log]]", LevelFilter::Info, std::nullopt},
      {"[[log]]\nlevel = 'Warn'\nfile = 'a.log'\nextra = 1", LevelFilter::Warn, "a.log"},
      {"[[log]]\nlevel = 'warn'", LevelFilter::Warn, std::nullopt},
      {"[[log]]\nlevel = 'WARN'", LevelFilter::Warn, std::nullopt},
      {"[[log]]\nlevel = 'off'", LevelFilter::Off, std::nullopt},
      {"[[log]]\nlevel = 'tRaCe'", LevelFilter::Trace, std::nullopt},
      {"log = [['debug', 'C:\\Logs\\z.log']]", LevelFilter::Debug, "C:\\Logs\\z.log"},
  };
  for (const auto& c : cases) {
    Config cfg = parse_config(c.text);
    ASSERT_EQ(cfg.log.size(), 1u) << c.text;
    EXPECT_EQ(cfg.log[0].level, c.level) << c.text;
    EXPECT_EQ(cfg.log[0].file, c.file) << c.text;
  }
  Config two = parse_config("[[log]]\nlevel = 'error'\n[[log]]\nfile = 'b'\n");
  ASSERT_EQ(two.log.size(), 2u);
  EXPECT_EQ(zundar::debug_string(two.log),
            "[LogConfig { level: Error, file: None }, LogConfig { level: Info, file: "
            "Some(\"b\") }]");
}

TEST(ConfigParse, PluginSectionsKeepTheirOrder) {
  Config c = parse_config(
      "[[debugger]]\nid = 'one'\n[[prometheus]]\n[[debugger]]\nid = 'two'\n"
      "[[agentx]]\n[[promoter]]\n");
  ASSERT_EQ(c.plugins.debugger.size(), 2u);
  EXPECT_EQ(c.plugins.debugger[0].id, "one");
  EXPECT_EQ(c.plugins.debugger[1].id, "two");
  EXPECT_EQ(c.plugins.prometheus.size(), 1u);
  EXPECT_EQ(c.plugins.agentx.size(), 1u);
  EXPECT_EQ(c.plugins.promoter.size(), 1u);
}

TEST(ConfigParse, TextBeyondAscii) {
  // Latin, Cyrillic, kana and Arabic letters are no whitespace; the parser must
  // not trip over them where it looks for whitespace (keys, after values).
  auto c = parse_config(
      "\"\xc3\xa4\" = 1\n[[promoter]]\n[promoter.resources.\"r\xc3\xa9s-\xd0\xb4\"]\n"
      "[promoter.resources.\"\xe3\x81\x82\xef\xb9\xb0\"]\n");
  ASSERT_EQ(c.plugins.promoter.size(), 1u);
  EXPECT_EQ(c.plugins.promoter[0].resources.count("r\xc3\xa9s-\xd0\xb4"), 1u);
  EXPECT_EQ(c.plugins.promoter[0].resources.count("\xe3\x81\x82\xef\xb9\xb0"), 1u);
  for (const char* text : {"a = 1\xcb\x87", "\xc3\xa4 = 1", "a = [1\xc3\xa4]", "a = 1\xc2\xa0",
                           "a = 1\xe3\x80\x80", "a = 1\xef\xb9\xb0"}) {
    EXPECT_TRUE(parse_failure(text).starts_with("TOML parse error at line 1")) << text;
  }
}

TEST(ConfigParse, SyntaxErrorsNameThePosition) {
  std::string e = parse_failure("a = 1\nb = \n");
  EXPECT_TRUE(e.starts_with("TOML parse error at line 2, column ")) << e;
  // A byte-order mark is skipped at the start only.
  EXPECT_EQ(parse_failure("\xEF\xBB\xBFstatistics-poll-interval = 3\r\n"), "");
  EXPECT_NE(parse_failure("a = 1\n\xEF\xBB\xBF"), "");
}

// A table header whose key cannot start a key used to trip the parser's
// own assertion (aborting a debug build) instead of reporting the fault.
TEST(ConfigParse, HeaderWithoutAKeyIsASyntaxError) {
  const std::pair<const char*, const char*> cases[] = {
      {"[>]", "TOML parse error at line 1, column 2"},
      {"[[>]]", "TOML parse error at line 1, column 3"},
      {"a = 1\n[ >]\n", "TOML parse error at line 2, column 3"},
  };
  for (const auto& [text, at] : cases) {
    EXPECT_EQ(parse_failure(text),
              std::string(at) +
                  " | Error while parsing key: expected bare key starting character or string "
                  "delimiter, saw '>'")
        << text;
  }
}

// An array element starting with a closing brace used to trip the parser's
// own assertion in the same way; it is a syntax error at that brace.
TEST(ConfigParse, ArrayElementStartingWithABraceIsASyntaxError) {
  const std::pair<const char*, const char*> cases[] = {
      {"1=[[\n}", "TOML parse error at line 2, column 1"},
      {"a = [}]", "TOML parse error at line 1, column 6"},
      {"a = [1, }]", "TOML parse error at line 1, column 9"},
      {"a = [ # note\n  }\n]", "TOML parse error at line 2, column 3"},
  };
  for (const auto& [text, at] : cases) {
    EXPECT_EQ(parse_failure(text),
              std::string(at) + " | Error while parsing value: could not determine value type")
        << text;
  }
}

// So did a date and time whose time starts with something else than a digit.
TEST(ConfigParse, TimeWithoutItsHourIsASyntaxError) {
  const std::pair<const char*, const char*> cases[] = {
      {"a = 1979-05-27T:00",
       "column 16 | Error while parsing time: expected 2-digit hour, saw ':'"},
      {"a = 1979-05-27T-1:00",
       "column 16 | Error while parsing time: expected 2-digit hour, saw '-'"},
      {"a = 1979-05-27t.1:2\n",
       "column 16 | Error while parsing time: expected 2-digit hour, saw '.'"},
      {"0j=1979-05-27T\x01"
       "07:[0=0Z32:",
       "column 15 | Error while parsing time: expected 2-digit hour, saw '\\u0001'"},
  };
  for (const auto& [text, at] : cases) {
    EXPECT_EQ(parse_failure(text), "TOML parse error at line 1, " + std::string(at)) << text;
  }
}

// A date, a space and one digit right before a character that ends values
// trips the same assertion in the scan that guesses the value's type; the
// scan reads on, and the value is refused all the same.
TEST(ConfigParse, DateSpaceAndOneDigitIsASyntaxError) {
  const std::pair<const char*, const char*> cases[] = {
      {"a = 1979-05-27 1\n",
       "line 1, column 5 | Error while parsing value: could not determine value type"},
      {"a = [1979-05-27 1]",
       "line 1, column 6 | Error while parsing value: could not determine value type"},
      {"a = {b = 1979-05-27 1}",
       "line 1, column 10 | Error while parsing value: could not determine value type"},
      {"a = [1979-05-27 1,2]",
       "line 1, column 6 | Error while parsing value: could not determine value type"},
      {"a = 1979-05-27 1 # x",
       "line 1, column 5 | Error while parsing value: could not determine value type"},
      // What follows the line gives the scan a colon: the date and time
      // parser takes the value and stops at the one-digit hour.
      {"a = 1979-05-27 1\n2:00:00",
       "line 1, column 17 | Error while parsing time: expected 2-digit hour, saw '\\n'"},
  };
  for (const auto& [text, at] : cases) {
    EXPECT_EQ(parse_failure(text), "TOML parse error at " + std::string(at)) << text;
  }
}

namespace {

std::string repeat(const std::string& s, size_t n, const std::string& sep = "") {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? sep : "") + s;
  return out;
}

// Texts nesting `n` levels deep, each way the language allows.
std::vector<std::pair<std::string, std::string>> nested(size_t n) {
  return {
      {"dotted key", repeat("a", n, ".") + " = 1\n"},
      {"quoted dotted key", repeat("\"a.b\"", n, " . ") + " = 1\n"},
      {"table header", "[" + repeat("a", n, ".") + "]\n"},
      {"array of tables", "[[" + repeat("a", n - 1, ".") + "]]\n"},
      {"header and key",
       "[" + repeat("t", n / 2, ".") + "]\n" + repeat("k", n - n / 2, ".") + " = 1\n"},
      {"inline tables", "x = " + repeat("{ a = ", n - 1) + "1" + repeat(" }", n - 1) + "\n"},
      {"arrays", "x = " + repeat("[", n) + repeat("]", n) + "\n"},
      {"arrays over lines",
       "x = [\n  'y',\n" + repeat("[", n - 1) + "\n" + repeat("]", n - 1) + "]\n"},
      {"inline table in array",
       "x = [1, " + repeat("{b.c = ", (n - 1) / 2) + "1" + repeat("}", (n - 1) / 2) + "]\n"},
  };
}

}  // namespace

// Deep nesting is refused before any parser recursion can exhaust the stack;
// 100 levels still read, on a thread of their own as in the service.
TEST(ConfigParse, NestingDepthIsLimited) {
  std::thread([] {
    for (const auto& [what, text] : nested(100)) {
      EXPECT_NO_THROW(zundar::config::parse_toml(text)) << what;
    }
    for (const auto& [what, text] : nested(101)) {
      const std::string e = parse_failure(text);
      EXPECT_TRUE(e.starts_with("TOML parse error at line ")) << what << ": " << e;
      EXPECT_TRUE(e.ends_with(" | nesting deeper than 100 levels")) << what << ": " << e;
    }
    // A 100 KB line of 50,000 segments, and strings that only look nested.
    for (const std::string& text :
         {repeat("a", 50000, ".") + " = 1\n", "[" + repeat("a", 50000, ".") + "]\n",
          "x = " + repeat("[", 50000) + "\n"}) {
      EXPECT_TRUE(parse_failure(text).ends_with(" | nesting deeper than 100 levels"));
    }
    const std::string looks_deep = "s = '" + repeat("[", 500) + "'\nt = \"\"\"\n" +
                                   repeat("{", 500) + "\\\n\"\"\"\n# " + repeat("[", 500) + "\n\"" +
                                   repeat("a.", 500) + "\" = 1\n";
    EXPECT_NO_THROW(zundar::config::parse_toml(looks_deep));
  }).join();
}

// ---- files and snippets ----

namespace {

struct Tree {
  TempDir dir;
  std::string main() const { return dir.file("zundar.toml"); }
  std::string snip() const { return dir.file("snippets"); }
  // Paths in UTF-8, as the reader gives them.
  std::string snip(const std::string& name) const {
    return zundar::utf8::from_u8string(
        (dir.path() / "snippets" / zundar::utf8::to_u8string(name)).u8string());
  }
  std::string main_with_snippets(const std::string& rest = "") const {
    // A TOML literal string takes the path as it stands (backslashes included).
    return "snippets = '" + snip() + "'\n" + rest;
  }
  Tree() { std::filesystem::create_directory(dir.path() / "snippets"); }
};

std::vector<std::string> names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    out.push_back(zundar::utf8::from_u8string(
        std::filesystem::path(zundar::utf8::to_u8string(p)).filename().u8string()));
  }
  return out;
}

}  // namespace

TEST(ConfigFiles, SnippetListing) {
  Tree t;
  // Names differ in more than letter case: Windows would take them as one.
  for (const char* n : {"c.toml", "B.toml", "a.toml", "10.toml", "9.toml", ".toml", "x.TOML",
                        "y.toml.disabled", "z.tom", "\xc3\xa4.toml"}) {
    write_file(std::filesystem::path(zundar::utf8::to_u8string(t.snip(n))), "");
  }
  std::filesystem::create_directory(t.dir.path() / "snippets" / "dir.toml");
  EXPECT_EQ(names(zundar::config::files_with_extension_in(t.snip(), "toml")),
            (std::vector<std::string>{".toml", "10.toml", "9.toml", "B.toml", "a.toml", "c.toml",
                                      "\xc3\xa4.toml"}));
  EXPECT_EQ(names(zundar::config::files_with_extension_in(t.snip(), "toml.disabled")),
            (std::vector<std::string>{"y.toml.disabled"}));
  auto full = zundar::config::files_with_extension_in(t.snip(), "toml");
  EXPECT_EQ(full[0], t.snip(".toml"));
}

namespace {

// The log check of a configuration with these destinations and files.
std::string log_failure(const std::vector<zundar::config::LogConfig>& logs,
                        std::vector<std::string> files = {},
                        std::optional<std::string> snippets = std::nullopt) {
  Config cfg = parse_config("");
  cfg.log = logs;
  cfg.files = std::move(files);
  cfg.snippets = std::move(snippets);
  return failure(
      [&] { zundar::config::check_log_destinations(cfg, zundar::config::Judge::Daemon); });
}

}  // namespace

// A log destination the daemon could not open at its start is refused with
// the table and the file; one it can open is taken, and the check changes
// nothing on disk: a missing file is not made, an existing one not touched.
TEST(ConfigFiles, LogDestinationsTheDaemonCouldNotOpen) {
  TempDir d;
  std::filesystem::create_directory(d.path() / "logs");
  std::filesystem::create_directory(d.path() / "logs" / "folder.log");
  write_file(d.path() / "logs" / "there.log", "kept\n");
  const auto there_time = std::filesystem::last_write_time(d.path() / "logs" / "there.log");
  struct Case {
    std::string file;
    std::string error;  // "" for none
  };
  const std::string dir = d.file("logs");
  const Case cases[] = {
      {d.file("logs/new.log"), ""},
      {d.file("logs/there.log"), ""},
      {d.file("missing/new.log"), "The log file '" + d.file("missing/new.log") +
                                      "' of [[log]] table 2 cannot be opened | The folder '" +
                                      d.file("missing") + "' does not exist"},
      {d.file("logs/there.log/x.log"), "The log file '" + d.file("logs/there.log/x.log") +
                                           "' of [[log]] table 2 cannot be opened | The folder '" +
                                           d.file("logs/there.log") + "' does not exist"},
      {d.file("logs/folder.log"), "The log file '" + d.file("logs/folder.log") +
                                      "' of [[log]] table 2 cannot be opened | It is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(log_failure({{LevelFilter::Info, std::nullopt}, {LevelFilter::Debug, c.file}}),
              c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(d.path() / "logs" / "new.log"));
  EXPECT_EQ(zundar::testing::read_file(d.path() / "logs" / "there.log"), "kept\n");
  EXPECT_EQ(std::filesystem::last_write_time(d.path() / "logs" / "there.log"), there_time);

  // Names that only the system refuses, in a folder that is there: the
  // system's own error, below the table and the file.
  std::vector<std::string> refused = {"", d.file("logs/" + std::string(300, 'l') + ".log")};
#ifndef _WIN32
  // A link into a folder that is not there; the daemon would open the file
  // it leads to. A socket, which no open takes.
  std::filesystem::create_symlink(d.path() / "missing" / "x.log", d.path() / "logs" / "astray.log");
  refused.push_back(d.file("logs/astray.log"));
#endif
  for (const auto& file : refused) {
    SCOPED_TRACE(file);
    const std::string error =
        log_failure({{LevelFilter::Info, std::nullopt}, {LevelFilter::Debug, file}});
    const std::string head = "The log file '" + file + "' of [[log]] table 2 cannot be opened | ";
    EXPECT_TRUE(error.starts_with(head) && error.size() > head.size()) << error;
  }
#ifndef _WIN32
  // A link to a file not made yet is taken, and nothing is made; the link
  // stays.
  std::filesystem::create_symlink(d.path() / "logs" / "target.log", d.path() / "logs" / "link.log");
  EXPECT_EQ(log_failure({{LevelFilter::Info, d.file("logs/link.log")}}), "");
  EXPECT_FALSE(std::filesystem::exists(d.path() / "logs" / "target.log"));
  EXPECT_TRUE(std::filesystem::is_symlink(d.path() / "logs" / "link.log"));
#endif
}

#ifndef _WIN32
// A FIFO is judged without being opened: one without a reader does not hold
// the check (an open for writing would wait for a reader for ever).
// /dev/null is taken; a socket, which no open takes, is refused.
TEST(ConfigFiles, SpecialLogFilesAreLookedAtWithoutAnOpen) {
  TempDir d;
  const std::string fifo = d.file("log.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::thread check([&] {
    EXPECT_EQ(log_failure({{LevelFilter::Info, fifo}, {LevelFilter::Info, "/dev/null"}}), "");
    done = true;
  });
  for (int i = 0; i < 400 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!done) {
    // Let the stuck check go before the test fails.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    check.join();
    ::close(fd);
    FAIL() << "the check waited for a reader of the FIFO";
  }
  check.join();

  const std::string sock = d.file("log.sock");
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_NE(log_failure({{LevelFilter::Info, sock}}), "");
  ::close(s);
}
#endif

#ifndef _WIN32
namespace {
std::atomic<int> lease_breaks{0};
extern "C" void count_lease_break(int) { ++lease_breaks; }
}  // namespace

// An existing log file is judged without being opened for writing: a reader
// holding a lease on it (a log shipper, a file server) would be told to let
// it go, and the open would fail at once rather than wait for it, refusing a
// file the daemon's own open would get once the lease is given up.
TEST(ConfigFiles, AnExistingLogFileIsNotOpenedForWriting) {
  TempDir d;
  write_file(d.path() / "leased.log", "kept\n");
  const std::string file = d.file("leased.log");
  struct sigaction act {
  }, old{};
  act.sa_handler = count_lease_break;
  sigemptyset(&act.sa_mask);
  ASSERT_EQ(sigaction(SIGIO, &act, &old), 0);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    ::close(fd);
    sigaction(SIGIO, &old, nullptr);
    GTEST_SKIP() << "no leases here";
  }
  lease_breaks = 0;
  EXPECT_EQ(log_failure({{LevelFilter::Info, file}}), "");
  EXPECT_EQ(::fcntl(fd, F_GETLEASE), F_RDLCK);
  EXPECT_EQ(lease_breaks.load(), 0);
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
  sigaction(SIGIO, &old, nullptr);
}
#endif

// A log file that is a file of the configuration would write the log into
// it, and the next start would fail on its parse: refused by the file's
// identity, however it is named, and so is a name that the snippet listing
// would take once the log makes it. Nothing is written anywhere.
TEST(ConfigFiles, ALogFileThatIsAConfigurationFileIsRefused) {
  TempDir d;
  std::filesystem::create_directory(d.path() / "snippets");
  const std::string main_text = "snippets = '" + d.file("snippets") + "'\n";
  write_file(d.path() / "zundar.toml", main_text);
  write_file(d.path() / "snippets" / "a.toml", "");
  write_file(d.path() / "snippets" / "b.toml.disabled", "");
  // Disabled, and not read now: the control program may enable it.
  write_file(d.path() / "snippets" / "q.toml.disabled", "kept\n");
  const std::vector<std::string> files = {d.file("zundar.toml"), d.file("snippets/a.toml"),
                                          d.file("snippets/b.toml.disabled")};
  const std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
  const std::string q_entry = d.file("snippets") + sep + "q.toml.disabled";
  const std::string into_q =
      "It is the snippet folder's file '" + q_entry + "': the log would be written into a snippet";
  const std::string snippet_name = "It is a snippet's name in the snippet folder '" +
                                   d.file("snippets") + "': the log would be read as configuration";
  struct Case {
    std::string log;
    std::string error;  // after the table and the file; "" for none
  };
  std::vector<Case> cases = {
      {d.file("zundar.toml"), "It is the configuration file '" + files[0] +
                                  "': the log would be written into the configuration"},
      {d.file("snippets/../zundar.toml"), "It is the configuration file '" + files[0] +
                                              "': the log would be written into the configuration"},
      {d.file("snippets/a.toml"), "It is the configuration's file '" + files[1] +
                                      "': the log would be written into the configuration"},
      // A file a change renames into a snippet's place.
      {d.file("snippets/b.toml.disabled"),
       "It is the configuration's file '" + files[2] +
           "': the log would be written into the configuration"},
      // Not made yet, but the listing would read it.
      {d.file("snippets/new.toml"), "It is a snippet's name in the snippet folder '" +
                                        d.file("snippets") +
                                        "': the log would be read as configuration"},
      {d.file("snippets/new.toml.log"), ""},
      {d.file("zundar.toml.log"), ""},
      {d.file("snippets/q.toml.disabled"), into_q},
      {d.file("snippets/../snippets/q.toml.disabled"), into_q},
      // Not made yet, but the control program would enable it.
      {d.file("snippets/new.toml.disabled"), snippet_name},
      // The listing takes a name that is the extension alone.
      {d.file("snippets/.toml"), snippet_name},
  };
#ifdef _WIN32
  // Names in other case lead to the same file; the listing takes only the
  // lower-case extension.
  cases.push_back({d.file("ZUNDAR.TOML"), "It is the configuration file '" + files[0] +
                                              "': the log would be written into the "
                                              "configuration"});
  // A stream of a file not made yet makes the file.
  cases.push_back({d.file("snippets/new.toml::$DATA"),
                   "It is a snippet's name in the snippet folder '" + d.file("snippets") +
                       "': the log would be read as configuration"});
  cases.push_back({d.file("SNIPPETS/A.TOML"), "It is the configuration's file '" + files[1] +
                                                  "': the log would be written into the "
                                                  "configuration"});
  // A file's streams are the file: its data stream is its content, and a
  // named one is kept with it.
  for (const char* stream : {"::$DATA", ":name", ":name:$DATA"}) {
    cases.push_back(
        {d.file("zundar.toml") + stream, "It is the configuration file '" + files[0] +
                                             "': the log would be written into the configuration"});
    cases.push_back({d.file("snippets\\q.toml.disabled") + stream, into_q});
  }
  cases.push_back({d.file("snippets\\Q.TOML.DISABLED"), into_q});
  cases.push_back({d.file("snippets\\new.TOML.disabled"), snippet_name});
#else
  std::filesystem::create_symlink(d.path() / "zundar.toml", d.path() / "link.log");
  std::filesystem::create_hard_link(d.path() / "snippets" / "a.toml", d.path() / "hard.log");
  // A link to a name that the listing would take once the log makes it.
  std::filesystem::create_symlink(d.path() / "snippets" / "later.toml", d.path() / "later.log");
  cases.push_back({d.file("link.log"), "It is the configuration file '" + files[0] +
                                           "': the log would be written into the configuration"});
  cases.push_back({d.file("hard.log"), "It is the configuration's file '" + files[1] +
                                           "': the log would be written into the configuration"});
  cases.push_back({d.file("later.log"), "It is a snippet's name in the snippet folder '" +
                                            d.file("snippets") +
                                            "': the log would be read as configuration"});
  std::filesystem::create_hard_link(d.path() / "snippets" / "q.toml.disabled",
                                    d.path() / "q-hard.log");
  cases.push_back({d.file("q-hard.log"), into_q});
  // Links of the snippet folder that lead nowhere yet: the log would make
  // the file they lead to, which is then read (or enabled) as a snippet.
  for (const char* link : {"dangling.toml", "dangling.toml.disabled"}) {
    std::filesystem::create_symlink(d.path() / (std::string(link) + ".log"),
                                    d.path() / "snippets" / link);
    cases.push_back({d.file(std::string(link) + ".log"),
                     "It is the snippet folder's file '" + d.file("snippets") + sep + link +
                         "': the log would be written into a snippet"});
  }
  // Named otherwise, a link is no snippet.
  std::filesystem::create_symlink(d.path() / "other.log", d.path() / "snippets" / "other.txt");
  cases.push_back({d.file("other.log"), ""});
  // Another case is another file here, and the listing does not take it.
  cases.push_back({d.file("ZUNDAR.TOML"), ""});
  cases.push_back({d.file("snippets/c.TOML"), ""});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(log_failure({{LevelFilter::Info, c.log}}, files, d.file("snippets")),
              c.error.empty() ? ""
                              : "The log file '" + c.log +
                                    "' of [[log]] table 1 cannot be opened | " + c.error);
  }
  EXPECT_EQ(zundar::testing::read_file(d.path() / "zundar.toml"), main_text);
  EXPECT_FALSE(std::filesystem::exists(d.path() / "snippets" / "new.toml"));
  EXPECT_FALSE(std::filesystem::exists(d.path() / "snippets" / "later.toml"));
  EXPECT_FALSE(std::filesystem::exists(d.path() / "snippets" / "new.toml.disabled"));
  EXPECT_EQ(zundar::testing::read_file(d.path() / "snippets" / "q.toml.disabled"), "kept\n");

  // read_config names the files it read, and a change the file that its
  // rename brings.
  EXPECT_EQ(read_config(files[0]).files,
            (std::vector<std::string>{files[0], d.file("snippets") + sep + "a.toml"}));
  EXPECT_EQ(
      read_config(files[0], {{d.file("snippets") + sep + "b.toml", "", false, files[2]}}).files,
      (std::vector<std::string>{files[0], d.file("snippets") + sep + "a.toml",
                                d.file("snippets") + sep + "b.toml", files[2]}));
}

#ifndef _WIN32
// A name that is not UTF-8 cannot be a snippet's: it is passed over, even
// one that ends in the extension, and the rest is listed.
TEST(ConfigFiles, NameThatIsNotUnicodeIsPassedOver) {
  Tree t;
  write_file(t.snip("ok.toml"), "");
  write_file(t.snip("bad\xff.txt"), "");
  write_file(t.snip("bad\xff.toml"), "");
  EXPECT_EQ(names(zundar::config::files_with_extension_in(t.snip(), "toml")),
            (std::vector<std::string>{"ok.toml"}));
  EXPECT_NE(failure([&] { zundar::config::check_snippet_name(t.snip("bad\xff.toml")); }), "");
  EXPECT_EQ(failure([&] { zundar::config::check_snippet_name(t.snip("ok.toml")); }), "");
}

TEST(ConfigFiles, LinksAreFollowed) {
  Tree t;
  write_file(t.dir.file("real"), "");
  std::filesystem::create_symlink(t.dir.file("real"), t.snip("link.toml"));
  std::filesystem::create_symlink(t.dir.file("missing"), t.snip("broken.toml"));
  EXPECT_EQ(names(zundar::config::files_with_extension_in(t.snip(), "toml")),
            (std::vector<std::string>{"link.toml"}));
}
#endif

TEST(ConfigFiles, SnippetsAreJoinedInOrder) {
  Tree t;
  write_file(t.main(), t.main_with_snippets("[[debugger]]\nid = 'main'"));  // no final line end
  write_file(t.snip("b.toml"), "[[debugger]]\r\nid = 'b'");
  write_file(t.snip("a.toml"), "[[debugger]]\nid = 'a'\n");
  write_file(t.snip("c.toml.disabled"), "[[debugger]]\nid = 'c'\n");
  Config c = read_config(t.main());
  ASSERT_EQ(c.plugins.debugger.size(), 3u);
  EXPECT_EQ(c.plugins.debugger[0].id, "main");
  EXPECT_EQ(c.plugins.debugger[1].id, "a");
  EXPECT_EQ(c.plugins.debugger[2].id, "b");
  EXPECT_EQ(zundar::config::read_snippets({t.snip("a.toml"), t.snip("b.toml")}),
            "\n[[debugger]]\nid = 'a'\n\n[[debugger]]\r\nid = 'b'\n");
}

// The configuration as it would be read after a change: a changed snippet
// is read with its new text, a new enabled name in the directory joins the
// others in its place, and names the reader would not take change nothing.
TEST(ConfigFiles, ReadWithChangesInPlace) {
  Tree t;
  write_file(t.main(), t.main_with_snippets("[[debugger]]\nid = 'main'\n"));
  write_file(t.snip("a.toml"), "[[debugger]]\nid = 'a'\n");
  write_file(t.snip("c.toml"), "[[debugger]]\nid = 'c'\n");
  write_file(t.snip("d.toml.disabled"), "[[debugger]]\nid = 'd'\n");
  auto ids = [&](const std::vector<zundar::config::SnippetText>& changed) {
    std::string out;
    for (const auto& d : read_config(t.main(), changed).plugins.debugger) out += d.id.value_or("-");
    return out;
  };
  // The same file under another spelling of its path is still that file.
  const std::string a_other = t.snip() + "/./a.toml";
  struct Case {
    std::vector<zundar::config::SnippetText> changed;
    std::string ids;
    bool read;  // whether any change is read
  } cases[] = {
      {{}, "mainac", false},
      {{{a_other, "[[debugger]]\nid = 'A'\n"}}, "mainAc", true},
      {{{t.snip("b.toml"), "[[debugger]]\nid = 'b'\n"}}, "mainabc", true},
      {{{t.snip("b.toml"), "[[debugger]]\nid = 'x'\n"},
        {t.snip("b.toml"), "[[debugger]]\nid = 'b'\n"}},
       "mainabc",
       true},
      // Not read by the daemon: a disabled name, a file elsewhere.
      {{{t.snip("d.toml.disabled"), "[[debugger]]\nid = 'D'\n"},
        {t.snip("e.toml.disabled"), "[[debugger]]\n"},
        {t.dir.file("elsewhere.toml"), "[[debugger]]\n"}},
       "mainac",
       false},
      // The main file itself, named by another spelling of its path.
      {{{t.dir.file("./zundar.toml"), t.main_with_snippets("[[debugger]]\nid = 'M'\n")}},
       "Mac",
       true},
#ifdef _WIN32
      // Windows drops dots and blanks at the end of a name: the file made
      // under this name is b.toml.
      {{{t.snip("b.toml. "), "[[debugger]]\nid = 'b'\n"}}, "mainabc", true},
#endif
      // One read among others that are not.
      {{{t.snip("d.toml.disabled"), "[[debugger]]\nid = 'D'\n"},
        {t.snip("b.toml"), "[[debugger]]\nid = 'b'\n"}},
       "mainabc",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(c.changed), c.ids);
    EXPECT_EQ(zundar::config::reads_any(t.main(), c.changed), c.read) << c.ids;
  }
  // A main file that cannot be read: whether a change is read cannot be
  // told, so it counts as read (and the caller's check reports the fault).
  EXPECT_TRUE(zundar::config::reads_any(t.dir.file("missing.toml"),
                                        {{t.snip("d.toml.disabled"), "[[debugger]]\n"}}));
  // The files themselves are not touched.
  EXPECT_FALSE(std::filesystem::exists(t.snip("b.toml")));
  EXPECT_EQ(zundar::testing::read_file(t.snip("a.toml")), "[[debugger]]\nid = 'a'\n");
  // A new text that is not UTF-8 fails as a file would.
  EXPECT_THROW(read_config(t.main(), {{t.snip("b.toml"), "\xff"}}), Error);
}

TEST(ConfigFiles, SnippetKeysLandInTheOpenTable) {
  Tree t;
  write_file(t.main(), t.main_with_snippets("[[log]]\nlevel = 'debug'\n"));
  write_file(t.snip("s.toml"), "statistics-poll-interval = 5\n");
  Config c = read_config(t.main());
  EXPECT_EQ(c.statistics_poll_interval, 60u);
  EXPECT_EQ(c.log[0].level, LevelFilter::Debug);
}

// The control program enables and disables snippets by renaming them, which
// may fall between the listing of the folder and the reading of its files:
// a snippet gone by then is left out, as if the listing had not seen it,
// and the read never fails for it.
TEST(ConfigFiles, SnippetRenamedWhileTheFolderIsReadIsLeftOut) {
  Tree t;
  write_file(t.main(), t.main_with_snippets());
  // Many files before the one that comes and goes widen the window between
  // listing it and reading it.
  for (int i = 0; i < 60; ++i) {
    write_file(t.snip(fmt::format("a{:02}.toml", i)), "[[debugger]]\nid = 'a'\n");
  }
  const auto on = std::filesystem::path(zundar::utf8::to_u8string(t.snip("z.toml")));
  const auto off = std::filesystem::path(zundar::utf8::to_u8string(t.snip("z.toml.disabled")));
  write_file(t.snip("z.toml"), "[[debugger]]\nid = 'z'\n");
  std::atomic<bool> done{false};
  std::thread renamer([&] {
    for (bool enabled = true; !done; enabled = !enabled) {
      std::error_code ec;
      std::filesystem::rename(enabled ? on : off, enabled ? off : on, ec);
    }
  });
  size_t with_z = 0, without_z = 0;
  std::string failed;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until && failed.empty()) {
    try {
      const size_t n = read_config(t.main()).plugins.debugger.size();
      (n == 61 ? with_z : without_z) += 1;
      if (n != 61 && n != 60) failed = fmt::format("{} debuggers", n);
    } catch (const Error& e) {
      failed = e.joined();
    }
  }
  done = true;
  renamer.join();
  EXPECT_EQ(failed, "");
  EXPECT_GT(with_z + without_z, 0u);
}

TEST(ConfigFiles, ErrorContexts) {
  Tree t;
  const std::string main_text = t.main_with_snippets("statistics-poll-interval = 5\n");
  auto with_main = [&](const std::string& text) { write_file(t.main(), text); };

  // Main file missing.
  std::string e = failure([&] { read_config(t.main()); });
  EXPECT_TRUE(e.starts_with("Could not read config file: " + t.main() + " | ")) << e;

  // Main file not UTF-8.
  with_main("a = 1\n\xff\n");
  EXPECT_EQ(failure([&] { read_config(t.main()); }),
            "Could not read config file: " + t.main() +
                " | invalid utf-8 sequence of 1 bytes from index 6");

  // Main file invalid on its own, although a snippet would be fine.
  with_main("statistics-poll-interval = -1\n");
  EXPECT_EQ(failure([&] { read_config(t.main()); }),
            "Could not parse main config file; content: statistics-poll-interval = -1\n | TOML "
            "parse error at line 1, column 28 | invalid value: integer `-1`, expected u64");

  // Snippet repeats a key of the main file; positions count combined lines.
  with_main(main_text);
  write_file(t.snip("a.toml"), "statistics-poll-interval = 6\n");
  const std::string combined =
      main_text + "\n# Content from snippets:\n\nstatistics-poll-interval = 6\n\n";
  EXPECT_EQ(failure([&] { read_config(t.main()); }),
            "Could not parse config files including snippets; content: " + combined +
                " | TOML parse error at line 6, column 28 | duplicate field "
                "`statistics-poll-interval`");

  // A byte-order mark inside the combined text.
  write_file(t.snip("a.toml"), "\xEF\xBB\xBF[[debugger]]\n");
  e = failure([&] { read_config(t.main()); });
  EXPECT_TRUE(e.starts_with("Could not parse config files including snippets; content: ")) << e;

  // Snippet not UTF-8.
  write_file(t.snip("a.toml"), "\xfe");
  EXPECT_EQ(failure([&] { read_config(t.main()); }),
            "Could not read config snippets | Could not read '" + t.snip("a.toml") +
                "' | invalid utf-8 sequence of 1 bytes from index 0");

  // Snippets directory missing: the system's error alone.
  std::filesystem::remove_all(t.snip());
  e = failure([&] { read_config(t.main()); });
  EXPECT_EQ(e.find('|'), std::string::npos) << e;
  EXPECT_NE(e.find("(os error"), std::string::npos) << e;
}

TEST(ConfigFiles, EmptySnippetsDirectoryChangesNothing) {
  Tree t;
  write_file(t.main(), "\xEF\xBB\xBF" + t.main_with_snippets("statistics-poll-interval = 9\r\n"
                                                             "[[debugger]]\r\n"));
  write_file(t.snip("a.toml.disabled"), "this is not TOML");
  Config c = read_config(t.main());
  EXPECT_EQ(c.statistics_poll_interval, 9u);
  EXPECT_EQ(c.plugins.debugger.size(), 1u);

  // Without the snippets key nothing of the directory is read.
  write_file(t.main(), "[[debugger]]\n");
  write_file(t.snip("a.toml"), "this is not TOML");
  EXPECT_EQ(read_config(t.main()).plugins.debugger.size(), 1u);
}
