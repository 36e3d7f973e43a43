// The Hyper-V agent in-process: its state file (format, bad content,
// locking steps) and its actions against a simulated Hyper-V that answers
// state queries and changes state when a script runs, with the pauses
// recorded instead of slept.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include "agents/hyper_v.hpp"
#include "agents/hyper_v_state.hpp"
#include "platform/system.hpp"
#include "test_support.hpp"

using namespace kolvar;
namespace fs = std::filesystem;
using zundar::testing::read_file;
using zundar::testing::write_file;

namespace {

// The GUID that the simulated machine reports unless a test changes it, and the one in most
// records here. A successful start or monitor therefore leaves a record holding this value, which
// StartPaths checks.
constexpr const char* kGuid = "5c2f1a0e-3b4d-4e6f-8a9b-0c1d2e3f4a5b";
// Must differ from kGuid so that a test can tell whose record it sees.
// RegisterFailuresWriteNothing records it for vm1 while the simulation would report kGuid, so a
// registration that wrote by mistake would change the file.
constexpr const char* kOtherGuid = "0f9e8d7c-6b5a-4c3d-9e2f-1a0b9c8d7e6f";

// ---- timestamps ----

TEST(HyperVState, TimestampText) {
  // Each row is checked in both directions. The fraction is written with no digits or with 3, 6 or
  // 9, the shortest group that loses nothing: 123'456'700 ns needs all nine and gives
  // ".123456700". Nanoseconds count forward from the second even before 1970, so {-1, 500'000'000}
  // is half a second before the epoch. The last row is the final second of the year 9999.
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
  } cases[] = {
      {1767323045, 0, "2026-01-02T03:04:05Z"},
      {1767323045, 123'000'000, "2026-01-02T03:04:05.123Z"},
      {1767323045, 123'456'000, "2026-01-02T03:04:05.123456Z"},
      {1767323045, 123'456'700, "2026-01-02T03:04:05.123456700Z"},
      {1767323045, 1, "2026-01-02T03:04:05.000000001Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 500'000'000, "1969-12-31T23:59:59.500Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(UtcTime{c.seconds, c.nanos}), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), (UtcTime{c.seconds, c.nanos})) << c.text;
  }
}

TEST(HyperVState, TimestampsReadWithOffsets) {
  const UtcTime t{1767323045, 0};  // 2026-01-02T03:04:05Z
  // An offset is taken off to get UTC: 22:34:05-04:30 on 1 January is 03:04:05Z on 2 January.
  // Lower-case "t" and "z" are read, a tenth digit of the fraction is dropped, and second 60
  // becomes the first second of the next minute. The last two rows are well formed, but in UTC
  // they fall just before the year 0000 and just after 9999, so they are refused.
  struct Case {
    const char* text;
    std::optional<UtcTime> time;
  } cases[] = {
      {"2026-01-02T04:04:05+01:00", t},
      {"2026-01-01T22:34:05-04:30", t},
      {"2026-01-02t03:04:05z", t},
      {"2026-01-02T03:04:05.1234567891Z", UtcTime{1767323045, 123'456'789}},
      {"2026-01-02T03:04:04.5-00:00", UtcTime{1767323044, 500'000'000}},
      {"2016-12-31T23:59:60Z", parse_rfc3339("2017-01-01T00:00:00Z")},  // leap second
      // Not RFC 3339 date-times.
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-01-02 03:04:05Z", std::nullopt},
      {"2026-1-02T03:04:05Z", std::nullopt},
      {"2026-02-30T03:04:05Z", std::nullopt},
      {"2026-01-02T24:00:00Z", std::nullopt},
      {"2026-01-02T03:04:05.Z", std::nullopt},
      {"2026-01-02T03:04:05+0100", std::nullopt},
      {"2026-01-02T03:04:05Z ", std::nullopt},
      {"", std::nullopt},
      // Outside the years that can be written back.
      {"0000-01-01T00:00:00+00:01", std::nullopt},
      {"9999-12-31T23:59:59-00:01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.time) << c.text;
}

// A GUID read from the state file becomes part of the path of the file to import (see
// ScriptTexts), so the check has to accept the bare hyphenated form alone, in either case, and
// nothing that could lead to another folder.
TEST(HyperVState, GuidForm) {
  for (const char* good : {kGuid, "5C2F1A0E-3B4D-4E6F-8A9B-0C1D2E3F4A5B"}) {
    EXPECT_TRUE(is_guid(good)) << good;
  }
  // The near misses matter most: one digit that is not hexadecimal, a whole GUID followed by a
  // path, and a blank in front with the last digit cut off, which keeps the length at 36. A check
  // of the length or of the beginning alone would let some of them through.
  for (const char* bad :
       {"", "5c2f1a0e3b4d4e6f8a9b0c1d2e3f4a5b", "{5c2f1a0e-3b4d-4e6f-8a9b-0c1d2e3f4a5b}",
        "5c2f1a0e-3b4d-4e6f-8a9b-0c1d2e3f4a5g", "..\\..\\Windows\\x",
        "5c2f1a0e-3b4d-4e6f-8a9b-0c1d2e3f4a5b\\..", " 5c2f1a0e-3b4d-4e6f-8a9b-0c1d2e3f4a5"}) {
    EXPECT_FALSE(is_guid(bad)) << bad;
  }
}

// ---- the file's JSON ----

TEST(HyperVState, WrittenCompactWithFieldsInOrder) {
  AllVMs v;
  EXPECT_EQ(render_vm_state(v), R"({"vms":{}})");
  // Added before "db" but expected after it in the text: the machines are written in the order of
  // their names, not of insertion. The quotes in the name must come out escaped in the JSON key,
  // and the node's capitals are kept.
  v.vms["web \"1\""] = VMState{kGuid, "NODE-A", true, UtcTime{1767323045, 123'000'000}};
  v.vms["db"] = VMState{kOtherGuid, "node-b", false, UtcTime{1767323045, 0}};
  const std::string text = render_vm_state(v);
  EXPECT_EQ(text, std::string(R"({"vms":{"db":{"guid":")") + kOtherGuid +
                      R"(","node":"node-b","lost":false,"timestamp":"2026-01-02T03:04:05Z"},)" +
                      R"("web \"1\"":{"guid":")" + kGuid +
                      R"(","node":"NODE-A","lost":true,"timestamp":"2026-01-02T03:04:05.123Z"}}})");
  std::string error;
  // Reading the text back has to give an equal state, names with quotes and fractions of a second
  // included, since what one node writes is what another one acts on.
  EXPECT_EQ(parse_vm_state(text, error), v) << error;
}

TEST(HyperVState, AcceptedForms) {
  // What all rows with a machine must produce. They differ only in how the record is spelled, so a
  // difference in the result comes from the reading.
  const VMState rec{kGuid, "n1", false, UtcTime{1767323045, 0}};
  const std::string g = kGuid;
  // An array gives the fields by position: guid, node, lost, timestamp for a record, and the map
  // of machines as the one element for the whole file. The "vms" nested inside the unknown key "x"
  // must not be taken for a second `vms` field. In the offset row, 05:04:05+02:00 is the 03:04:05Z
  // of the expected record.
  struct Case {
    const char* what;
    std::string text;
    std::map<std::string, VMState> vms;
  } cases[] = {
      {"empty state", R"({"vms":{}})", {}},
      {"white space and unknown keys",
       " { \"x\": [1, {\"vms\": 2}], \"vms\" : { \"a\" : { \"extra\": {\"guid\": 1}, \"guid\": \"" +
           g +
           "\", \"node\": \"n1\", \"lost\": false, \"timestamp\": \"2026-01-02T03:04:05Z\" } } }\n",
       {{"a", rec}}},
      {"record as an array",
       R"({"vms":{"a":[")" + g + R"(","n1",false,"2026-01-02T03:04:05Z"]}})",
       {{"a", rec}}},
      {"whole file as an array",
       R"([{"a":[")" + g + R"(","n1",false,"2026-01-02T03:04:05Z"]}])",
       {{"a", rec}}},
      {"a name twice keeps its last record",
       R"({"vms":{"a":[")" + g + R"(","old",true,"2020-01-01T00:00:00Z"],"a":[")" + g +
           R"(","n1",false,"2026-01-02T03:04:05Z"]}})",
       {{"a", rec}}},
      {"an offset is converted",
       R"({"vms":{"a":{"guid":")" + g +
           R"(","node":"n1","lost":false,"timestamp":"2026-01-02T05:04:05+02:00"}}})",
       {{"a", rec}}},
      // Unknown keys may repeat; only the records' own keys may not.
      {"unknown key twice", R"({"vms":{},"x":1,"x":2})", {}},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto v = parse_vm_state(c.text, error);
    // ASSERT, not EXPECT: the next check dereferences the result, which holds nothing when the
    // text was refused.
    ASSERT_TRUE(v) << c.what << ": " << error;
    EXPECT_EQ(v->vms, c.vms) << c.what;
  }
}

TEST(HyperVState, RefusedForms) {
  const std::string g = kGuid;
  // A valid record that several rows put after a broken one of the same name. As the last record
  // of a name is the one kept, a refusal there can only come from the earlier one.
  const std::string rec =
      R"({"guid":")" + g + R"(","node":"n","lost":false,"timestamp":"2026-01-02T03:04:05Z"})";
  // Missing fields are reported before wrong types: {"guid":1} fails for the missing `node`, while
  // a complete record with the number 7 as its guid fails for the type. The row of 10000 nested
  // arrays must end in an ordinary error and not exhaust the stack; its outer array counts as the
  // whole-file form, whose one element should have been a map.
  struct Case {
    std::string text;
    const char* error;  // found in the reason
  } cases[] = {
      {"", "unexpected end of input"},
      {R"({"vms":{"a":)", "unexpected end of input"},
      {"not json", "syntax error"},
      {"{}", "missing field `vms`"},
      {R"({"vms":{},"vms":{}})", "duplicate field `vms`"},
      {R"({"vms":{"a":{"guid":")" + g + R"(","guid":")" + g +
           R"(","node":"n","lost":false,"timestamp":"2026-01-02T03:04:05Z"}}})",
       "duplicate field `guid`"},
      {R"({"vms":{"a":{"node":"n","lost":false,"timestamp":"2026-01-02T03:04:05Z"}}})",
       "missing field `guid`"},
      {R"({"vms":{"a":{"guid":")" + g + R"(","node":"n","lost":false}}})",
       "missing field `timestamp`"},
      {R"({"vms":{"a":{"guid":")" + g +
           R"(","node":"n","lost":"false","timestamp":"2026-01-02T03:04:05Z"}}})",
       "expected a boolean for field `lost`"},
      {R"({"vms":{"a":{"guid":7,"node":"n","lost":false,"timestamp":"2026-01-02T03:04:05Z"}}})",
       "expected a string for field `guid`"},
      {R"({"vms":{"a":{"guid":")" + g + R"(","node":"n","lost":false,"timestamp":"yesterday"}}})",
       "invalid RFC 3339 date-time \"yesterday\""},
      {R"({"vms":{"a":[")" + g + R"(","n",false]}})", "invalid length 3"},
      {R"({"vms":{"a":1}})", "expected struct VMState"},
      {R"({"vms":[]})", "expected a map for field `vms`"},
      // A machine name given twice keeps its last record, but every record
      // must be valid: the broken one would be dropped silently otherwise.
      {R"({"vms":{"vm1":{"guid":1},"vm1":)" + rec + "}}", "missing field `node`"},
      {R"({"vms":{"vm1":1,"vm1":)" + rec + "}}", "invalid type: number, expected struct VMState"},
      {R"({"vms":{"vm1":[1],"vm1":)" + rec + "}}", "invalid length 1"},
      {R"({"vms":{"vm1":{"guid":")" + g +
           R"(","node":"n","lost":0,"timestamp":"2026-01-02T03:04:05Z"},"vm1":)" + rec + "}}",
       "expected a boolean for field `lost` of VM \"vm1\""},
      {R"({"vms":{"vm1":)" + rec + R"(,"vm2":null,"vm1":)" + rec + "}}",
       "invalid type: null, expected struct VMState for VM \"vm2\""},
      {R"([{"vm1":{},"vm1":)" + rec + "}]", "missing field `guid`"},
      {"[]", "invalid length 0, expected struct AllVMs"},
      {"[{},{}]", "invalid length 2"},
      {"null", "invalid type: null"},
      {R"({"vms":{"a":)" + rec + "}}trailing", "syntax error"},
      // A NUL byte is no end of the text: what follows it is not JSON.
      {R"({"vms":{}})" + std::string(1, '\0') + R"({"vms":{"a":)" + rec + "}}", "syntax error"},
      {std::string(1, '\0'), "syntax error"},
      {std::string(10000, '[') + std::string(10000, ']'), "expected a map for field `vms`"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_vm_state(c.text, error)) << c.text.substr(0, 80);
    // The expected text may stand anywhere in the reason, since a position or a machine's name can
    // surround it. The input is cut to 80 characters in the output because one row is 20000 long.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text.substr(0, 80) << ": " << error;
  }
}

// ---- the file on disk ----

class HyperVStateFile : public ::testing::Test {
 protected:
  std::string meta() const { return dir_.str(); }
  std::string path() const { return vm_state_path(meta()); }

  // Google Test builds a new fixture for each test, so each starts with an empty directory and the
  // first open is the one that creates the state file.
  zundar::testing::TempDir dir_;
};

TEST_F(HyperVStateFile, CreatedHoldingTheEmptyState) {
  {
    // The inner braces end the life of the handle, and with it the lock, before the file is looked
    // at. The tests that open the state twice depend on the same thing: a handle still alive would
    // keep the next open waiting.
    VmStateFile f = open_and_lock_vm_state(meta());
    EXPECT_EQ(read_vm_state(f), AllVMs{});
  }
  // Nothing was written here by write_vm_state, yet the file holds a whole empty state. A file
  // created with no content would not do, because a later read refuses it (see the "empty" row in
  // BadContent).
  EXPECT_EQ(read_file(path()), R"({"vms":{}})");
  // Nothing else is left beside it but the lock file.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"vm-state.json", "vm-state.json.lock"}));

  // A missing directory is not created.
  try {
    open_and_lock_vm_state(dir_.file("nonesuch"));
    FAIL();
  } catch (const OcfError& e) {
    EXPECT_EQ(e.code, OcfStatus::OcfErrArgs);
    // rfind with position 0 looks at the beginning only, so the comparison with 0 means "starts
    // with". The message ends with the system's own words, which differ between platforms and are
    // left out. The same test is used wherever the end of a message is not fixed.
    EXPECT_EQ(e.msg.rfind("Could not open file " + vm_state_path(dir_.file("nonesuch")) +
                              " for writing, error is ",
                          0),
              0u)
        << e.msg;
  }
}

TEST_F(HyperVStateFile, ExistingContentIsNeverTruncatedOnOpen) {
  // "{}" is not a valid state, as it lacks `vms`. Opening must neither throw on it nor replace it
  // by the empty state: judging the content is left to read_vm_state.
  write_file(path(), "{}");
  { VmStateFile f = open_and_lock_vm_state(meta()); }
  EXPECT_EQ(read_file(path()), "{}");
}

TEST_F(HyperVStateFile, ShorterStateLeavesNothingBehind) {
  AllVMs big;
  // Twenty records make the first state far longer than the second one. If the shorter text were
  // laid over the longer without cutting it off, the old tail would remain and the comparison of
  // the whole file below would fail.
  for (int i = 0; i < 20; ++i) big.vms["vm" + std::to_string(i)] = VMState{kGuid, "n", false, {}};
  {
    VmStateFile f = open_and_lock_vm_state(meta());
    write_vm_state(f, big);
  }
  AllVMs small;
  small.vms["x"] = VMState{kGuid, "n", false, {}};
  {
    VmStateFile f = open_and_lock_vm_state(meta());
    write_vm_state(f, small);
  }
  EXPECT_EQ(read_file(path()), render_vm_state(small));
}

#ifndef _WIN32
// A state file that is a link (to a share every node reads, say) stays a
// link: the file it leads to is the one that gets the new state.
TEST_F(HyperVStateFile, ALinkedStateFileStaysALink) {
  zundar::testing::TempDir shared;
  const std::string target = shared.file("state.json");
  write_file(target, R"({"vms":{}})");
  fs::create_symlink(target, path());
  AllVMs v;
  v.vms["x"] = VMState{kGuid, "n", false, {}};
  // Two rounds, because the second starts from what the first left behind: the link has to be
  // intact and the lock file already present, and the write must still reach the target.
  for (int round = 0; round < 2; ++round) {
    VmStateFile f = open_and_lock_vm_state(meta());
    write_vm_state(f, v);
  }
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_EQ(read_file(target), render_vm_state(v));
  // The lock is beside the file written, where every link's writer finds it;
  // nothing is left beside the link.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(shared.path()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"state.json", "state.json.lock"}));
  // The link is the single entry in its own directory. A lock file, a temporary file or a state
  // file made there instead of beside the target would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}
#endif

// The state file is renamed away while an operation holds the lock, after it
// was read (someone moving the shared file aside and back, taking no lock):
// the write fails and makes no new file in its place, which the old one, put
// back, would replace unseen with the write reported done. Through a link
// (where one can be made) and on a plain file alike.
TEST_F(HyperVStateFile, GoneAfterTheReadIsNotMadeAgain) {
  zundar::testing::TempDir shared;
  const std::string target = shared.file("state.json");
  const std::string away = shared.file("away.json");
  std::error_code ec;
  fs::create_symlink(target, path(), ec);
  // Holds one path, the file that will be moved away: the link's target where a link could be
  // made, otherwise the state file itself. The checks that concern the link are skipped in the
  // second case.
  const std::string files[] = {ec ? path() : target};
  for (const std::string& file : files) {
    SCOPED_TRACE(ec ? "plain file" : "through a link");
    AllVMs before;
    before.vms["x"] = VMState{kGuid, "n", false, {}};
    // The link was made before its target existed. Writing the target now makes the link lead
    // somewhere, which it must do before the state can be opened through it.
    write_file(file, render_vm_state(before));
    VmStateFile f = open_and_lock_vm_state(meta());
    AllVMs v = read_vm_state(f);
    v.vms["y"] = VMState{kGuid, "m", false, {}};
    // The lock does not prevent this rename, as whoever moves the file takes no lock. It comes
    // after the read on purpose: the write has to notice that the file it read is no longer at its
    // path.
    fs::rename(file, away);
    try {
      write_vm_state(f, v);
      ADD_FAILURE() << "no error";
    } catch (const OcfError& e) {
      EXPECT_EQ(e.code, OcfStatus::OcfErrArgs);
      // Only the file name is compared, so that the form of the path before it does not matter.
      // Through a link it is the target's name, state.json, and not the link's.
      EXPECT_NE(e.msg.find(fs::path(file).filename().string() + " is gone: "), std::string::npos)
          << e.msg;
    }
    EXPECT_FALSE(fs::exists(file));
    // The file moved aside still holds the state from before the failed write, without "y", so
    // putting it back loses nothing that was reported as written.
    EXPECT_EQ(read_file(away), render_vm_state(before));
    if (!ec) {
      EXPECT_TRUE(fs::is_symlink(path()));
    }
  }
}

TEST_F(HyperVStateFile, BadContent) {
  const std::string g = kGuid;
  // A valid record but for a node name in another encoding (é as 0xE9).
  const std::string latin1 = R"({"vms":{"vm1":{"guid":")" + g +
                             "\",\"node\":\"n\xe9ud\",\"lost\":false,\"timestamp\":\"2026-01-"
                             "02T03:04:05Z\"}}}";
  // The empty state saved as UTF-16 with a byte-order mark.
  std::string utf16 = "\xff\xfe";
  // Puts a zero byte after each character, which is how UTF-16 in little-endian order stores
  // ASCII. The braces build a string of two characters; a plain literal would end at the zero.
  for (char c : std::string(R"({"vms":{}})")) utf16 += std::string{c, '\0'};
  // The message shows the content with the invalid bytes replaced by U+FFFD (EF BF BD) and gives
  // the byte index of the first one. In the first row {"vms":{"a takes bytes 0 to 9, so 0xFF is at
  // index 10; in the second the complete {"vms":{}} is ten bytes long and the lone 0xC3 follows at
  // 10. Zero bytes are valid UTF-8 and stay in the message.
  struct Case {
    const char* what;
    std::string content;
    std::string error;  // how the message begins
  } cases[] = {
      // Not text at all: failed like any other content that is not the
      // state, never reset (the records of every machine are in there).
      {"not UTF-8", "{\"vms\":{\"a\xff\":{}}}",
       "Could not parse {\"vms\":{\"a\xEF\xBF\xBD\":{}}} as JSON, error is invalid utf-8 "
       "sequence of 1 bytes from index 10"},
      {"truncated UTF-8", "{\"vms\":{}}\xc3",
       "Could not parse {\"vms\":{}}\xEF\xBF\xBD as JSON, error is incomplete utf-8 byte "
       "sequence from index 10"},
      {"a node name in Latin-1", latin1,
       "Could not parse " + latin1.substr(0, latin1.find('\xe9')) + "\xEF\xBF\xBD" +
           latin1.substr(latin1.find('\xe9') + 1) +
           " as JSON, error is invalid utf-8 sequence of 1 bytes from index " +
           std::to_string(latin1.find('\xe9'))},
      {"UTF-16 with a byte-order mark", utf16,
       "Could not parse \xEF\xBF\xBD\xEF\xBF\xBD{" + std::string(1, '\0') + "\"" +
           std::string(1, '\0') + "v"},
      {"empty", "", "Could not parse  as JSON, error is "},
      {"no vms", "{}", "Could not parse {} as JSON, error is missing field `vms`"},
      {"truncated", "{\"vms\":{\"a\":{\"gu", "Could not parse {\"vms\":{\"a\":{\"gu as JSON"},
  };
  for (const auto& c : cases) {
    write_file(path(), c.content);
    // Stands outside the try block: opening succeeds on each of these contents, and the error has
    // to come from the read.
    VmStateFile f = open_and_lock_vm_state(meta());
    try {
      read_vm_state(f);
      ADD_FAILURE() << c.what;
    } catch (const OcfError& e) {
      EXPECT_EQ(e.code, OcfStatus::OcfErrArgs);
      EXPECT_EQ(e.msg.rfind(c.error, 0), 0u) << c.what << ": " << e.msg;
    }
    EXPECT_EQ(read_file(path()), c.content) << c.what << " must stay as it was";
  }
}

// ---- the agent against a simulated Hyper-V ----

struct ScriptCall {
  std::string verb;  // see verb_of
  // The complete text, so that ScriptTexts can compare it character by character, while most tests
  // look at the verb alone.
  std::string script;
  // The variables handed to the child process. The recorded GUID and the import path travel here
  // and not in the script, so a value from the state file is never parsed as PowerShell.
  ChildEnv env;
};

// What a script does, by its text.
std::string verb_of(const std::string& script) {
  auto has = [&](const char* s) { return script.find(s) != std::string::npos; };
  // Has to come before the test for "move-vm", which is also found inside "remove-vm": the other
  // way round, a removal would be logged as a move.
  if (has("remove-vm")) return "remove";
  if (has("foreach")) return "guid";
  if (has("import-vm")) return "import";
  // "stop-vm" alone does not decide, because the same cmdlet saves or powers off depending on its
  // switch. The two must stay apart: a stop that powered off would otherwise look like a save in
  // the expected lists.
  if (has("stop-vm") && has("-save")) return "save";
  if (has("stop-vm") && has("-force")) return "power-off";
  if (has("resume-vm")) return "resume";
  if (has("start-vm")) return "start";
  if (has("suspend-vm")) return "suspend";
  if (has("move-vm")) return "move";
  // A script that matches nothing is still logged by SimHyperV::run, and succeeds there, so an
  // unexpected one shows up as "?" when a test compares the verbs.
  return "?";
}

// One machine in a simulated Hyper-V. A state query sees the queued states
// first, then the current one; a script moves the machine through the
// states its verb lists (all but the last are queued).
struct SimHyperV {
  std::string state = "NotFound";
  // States that the coming queries will see, the oldest first, one per query. A script with an
  // entry in `after` replaces what is left of them.
  std::deque<std::string> queued;
  // For example, {"Saving", "Saving", "Saving", "Saved"} for "save" sets the state to Saved at
  // once and queues three times Saving: three queries still see the save under way and the fourth
  // finds it done. With one entry nothing is queued and the state holds until another script
  // changes it.
  std::map<std::string, std::vector<std::string>> after = {
      {"import", {"Off"}},    {"save", {"Saved"}},     {"resume", {"Running"}},
      {"start", {"Running"}}, {"suspend", {"Paused"}}, {"move", {"NotFound"}},
      {"power-off", {"Off"}},
  };
  // Verbs whose script ends with exit code 1. It is logged all the same but moves the machine
  // nowhere. The setting is by verb, so a retry of the same script fails too.
  std::set<std::string> failing;
  std::string guid = kGuid;
  // Blanks in front and a line end behind, although the tests expect "node-b" in the record: the
  // agent has to trim what hostname prints.
  ToolOutput hostname_answer{0, "  node-b\r\n", ""};
  // A state query's output when set, whatever the state.
  std::optional<std::string> query_output;

  int queries = 0;
  std::vector<ScriptCall> scripts;
  // The length in seconds of each pause asked for. Nothing sleeps, so a wait of 59 rounds costs no
  // time and its number of rounds can be checked exactly.
  std::vector<int> pauses;

  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const auto& s : scripts) out.push_back(s.verb);
    return out;
  }

  // The three functions keep a pointer to this object, so it must outlive the host and any agent
  // built on it. Assigning a fresh SimHyperV to the same variable is fine, as the address stays
  // the same.
  HyperVHost host() {
    return HyperVHost{
        [this](const std::string& script, const ChildEnv& env) { return run(script, env); },
        [this] { return hostname_answer; },
        [this](std::chrono::seconds s) { pauses.push_back(static_cast<int>(s.count())); },
    };
  }

  ToolOutput run(const std::string& script, const ChildEnv& env) {
    // Tells a state query from the other scripts by its form: it begins directly with "$name",
    // where the scripts that act begin with a line break. Queries are counted but not put in
    // `scripts`, which is why the expected lists of verbs do not mention them.
    if (script.rfind("$name = \"", 0) == 0 && script.ends_with("; $vm | format-list state")) {
      ++queries;
      // A queued state goes before the current one and is used up by this query. That happens even
      // when query_output then decides the answer.
      std::string s = state;
      if (!queued.empty()) {
        s = queued.front();
        queued.pop_front();
      }
      if (query_output) return ToolOutput{0, *query_output, ""};
      // A machine that is not here is a failed command and not a state line. The agent has to read
      // that failure as NotFound, since most of its actions begin by asking.
      if (s == "NotFound") return ToolOutput{1, "", "get-vm : Hyper-V was unable to find it"};
      return ToolOutput{0, "\r\nState : " + s + "\r\n\r\n\r\n", ""};
    }
    const std::string verb = verb_of(script);
    // Logged before the check for failure, so a script that fails is part of the expected order
    // too: a migration whose move keeps failing shows as move, power-off, move.
    scripts.push_back(ScriptCall{verb, script, env});
    if (failing.count(verb)) return ToolOutput{1, "", verb + " failed"};
    // Names the machine's current state after its GUID. The agent accepts only a line ending in
    // "Running", so registration fails here in any other state.
    if (verb == "guid") return ToolOutput{0, guid + " " + state + "\r\n", ""};
    if (auto it = after.find(verb); it != after.end()) {
      // Takes all but the last state, so the list must hold at least one: with an empty one, end()
      // - 1 would be out of range. A verb without an entry, such as "remove", does not get here
      // and changes nothing.
      queued.assign(it->second.begin(), it->second.end() - 1);
      state = it->second.back();
    }
    return ToolOutput{0, "", ""};
  }
};

class HyperVAgent : public ::testing::Test {
 public:
  HyperVConfig config() const {
    // The metadata directory is dir_, so record() and state() work on the very file the agent
    // uses. The last two fields, the node to move to and the lost node, are empty until a test
    // sets them.
    return HyperVConfig{"vm1", dir_.str(), "D:\\disks", std::nullopt, std::nullopt};
  }
  // Builds a new agent for each call, all on the same sim_: the machine's state, the logged
  // scripts and the pauses carry over from one action to the next until a test resets sim_.
  HyperV agent(HyperVConfig c) { return HyperV(std::move(c), sim_.host()); }
  HyperV agent() { return agent(config()); }

  // Reads, changes and writes under one lock, so the records of other machines in the file are
  // kept. The lock ends with the function; the agent, which opens the file itself, could not get
  // it otherwise.
  void record(VMState rec, const std::string& name = "vm1") {
    VmStateFile f = open_and_lock_vm_state(dir_.str());
    AllVMs v = read_vm_state(f);
    v.vms[name] = std::move(rec);
    write_vm_state(f, v);
  }
  // Opens the file the way the agent does, so it also creates an empty state where there is none.
  // It must not be called while a handle from open_and_lock_vm_state is still alive.
  AllVMs state() {
    VmStateFile f = open_and_lock_vm_state(dir_.str());
    return read_vm_state(f);
  }

  zundar::testing::TempDir dir_;
  SimHyperV sim_;
};

// Turns the result of an action into a value that can be compared. Only OcfError is caught;
// another exception reaches Google Test and fails the test. When nothing is thrown the code is
// OcfSuccess, which MigrateTo uses to check success and failure in one loop.
OcfError error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const OcfError& e) {
    return e;
  }
  return OcfError{OcfStatus::OcfSuccess, "no error"};
}

TEST_F(HyperVAgent, StartPaths) {
  // node-b is the name the simulated hostname gives, so this record says that the machine last ran
  // on this node. The next two name node-a, one of them marked as lost.
  const VMState here{kGuid, "node-b", false, UtcTime{1767323045, 0}};
  const VMState elsewhere{kGuid, "node-a", false, UtcTime{1767323045, 0}};
  const VMState lost{kGuid, "node-a", true, UtcTime{1767323045, 0}};
  using V = std::vector<std::string>;
  // The order of the scripts is the point. With a record, old machines of the same name are
  // removed first; without one there is no GUID to spare, so no removal runs. "guid" comes last,
  // as registration needs the machine running. A machine arriving by migration is resumed, one
  // paused here is saved and started. While it is not found, a start waits 59 rounds before
  // importing, in case it is still on its way, but 9 when its node is marked lost.
  struct Case {
    const char* what;
    std::optional<VMState> rec;
    std::string state;
    V queued;
    V scripts;  // besides the state queries
    size_t pauses;
    std::string final_state;
  } cases[] = {
      {"already running", here, "Running", {}, {"remove", "guid"}, 0, "Running"},
      {"arriving by live migration",
       elsewhere,
       "Running",
       {"NotFound", "NotFound", "Starting", "Starting", "Starting", "Paused", "Paused"},
       {"remove", "resume", "guid"},
       3,
       "Running"},
      {"failover: imported after 59 queries, then started",
       elsewhere,
       "NotFound",
       {},
       {"remove", "import", "start", "guid"},
       59,
       "Running"},
      {"failover after a lost node: 9 queries",
       lost,
       "NotFound",
       {},
       {"remove", "import", "start", "guid"},
       9,
       "Running"},
      {"paused here: saved, then started, never resumed",
       here,
       "Paused",
       {},
       {"remove", "save", "start", "guid"},
       0,
       "Running"},
      {"saved here: started", here, "Saved", {}, {"remove", "start", "guid"}, 0, "Running"},
      {"first start, running: registered", std::nullopt, "Running", {}, {"guid"}, 0, "Running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A directory for each case instead of the fixture's dir_: the record that one start writes
    // would otherwise turn the next case, and above all the first start without a record, into
    // another one.
    zundar::testing::TempDir dir;
    sim_ = SimHyperV{};
    sim_.state = c.state;
    sim_.queued.assign(c.queued.begin(), c.queued.end());
    HyperVConfig conf = config();
    conf.metadata_path = dir.str();
    // The block ends the handle's life before start() opens the same file. Without a record the
    // file is not made at all, so that case also covers its creation.
    if (c.rec) {
      VmStateFile f = open_and_lock_vm_state(dir.str());
      AllVMs v;
      v.vms["vm1"] = *c.rec;
      write_vm_state(f, v);
    }
    // Taken before the start, so that the record's time can be shown to come from this run. Only
    // whole seconds are compared, which leaves room for a clock that has barely moved.
    const UtcTime before = UtcTime::now();
    EXPECT_EQ(agent(conf).start(), OcfStatus::OcfSuccess);
    EXPECT_EQ(sim_.verbs(), c.scripts);
    EXPECT_EQ(sim_.pauses.size(), c.pauses);
    for (int p : sim_.pauses) EXPECT_EQ(p, 1);
    EXPECT_EQ(sim_.state, c.final_state);
    // Running at the end: the record names this node, not lost, just now.
    VmStateFile f = open_and_lock_vm_state(dir.str());
    const AllVMs v = read_vm_state(f);
    // ASSERT, because at() below would throw for a missing machine and hide what went wrong.
    ASSERT_EQ(v.vms.count("vm1"), 1u);
    const VMState& r = v.vms.at("vm1");
    EXPECT_EQ(r.guid, kGuid);
    EXPECT_EQ(r.node, "node-b");
    EXPECT_FALSE(r.lost);
    EXPECT_GE(r.timestamp.seconds, before.seconds);
  }
}

// A start succeeds only with the machine running at its end; any other
// state fails it, naming that state, and the record stays as it was.
TEST_F(HyperVAgent, StartWaitsForSaveAndFailsUnlessRunning) {
  record(VMState{kGuid, "node-b", false, {}});
  // Saving takes three more queries; then the start script leaves it off.
  sim_.state = "Paused";
  sim_.after["save"] = {"Saving", "Saving", "Saving", "Saved"};
  // The start script itself succeeds here, but the machine is off afterwards. The agent may not
  // take the exit code for success and has to ask for the state again.
  sim_.after["start"] = {"Off"};
  const AllVMs before = state();
  OcfError e = error_of([&] { agent().start(); });
  EXPECT_EQ(e.code, OcfStatus::OcfErrGeneric);
  EXPECT_EQ(e.msg, "VM vm1 did not start, its state is Off");
  EXPECT_EQ(sim_.verbs(), (std::vector<std::string>{"remove", "save", "start"}));
  EXPECT_EQ(sim_.pauses.size(), 3u);
  // No "guid" among the scripts and an unchanged record: registration is reached only once the
  // machine is running, so a failed start cannot claim it for this node.
  EXPECT_EQ(state(), before);

  // A save that never finishes: 59 queries, then the state found.
  sim_ = SimHyperV{};
  sim_.state = "Paused";
  // A single entry queues nothing, so each query after the save finds Saving. The agent gives up
  // after its 59 rounds and never runs the start script.
  sim_.after["save"] = {"Saving"};
  e = error_of([&] { agent().start(); });
  EXPECT_EQ(e.code, OcfStatus::OcfErrGeneric);
  EXPECT_EQ(e.msg, "VM vm1 did not start, its state is Saving");
  EXPECT_EQ(sim_.pauses.size(), 59u);
  EXPECT_EQ(sim_.verbs(), (std::vector<std::string>{"remove", "save"}));

  // Imported after a failover, but it never shows up.
  sim_ = SimHyperV{};
  // The import script reports success, but the machine stays NotFound, the state a fresh SimHyperV
  // begins with. No start script may follow, since there is nothing to start.
  sim_.after["import"] = {"NotFound"};
  e = error_of([&] { agent().start(); });
  EXPECT_EQ(e.code, OcfStatus::OcfErrGeneric);
  EXPECT_EQ(e.msg, "VM vm1 did not start, its state is NotFound");
  EXPECT_EQ(sim_.verbs(), (std::vector<std::string>{"remove", "import"}));
  EXPECT_EQ(state(), before);
}

TEST_F(HyperVAgent, StartFailures) {
  // The expected scripts show how far each start got. The faults in the record, in the file or in
  // the answer to the query stop it before the first script, so nothing is removed or imported on
  // the strength of bad data. The GUID in the message is quoted and escaped, hence its doubled
  // backslashes. "State : Running 2" is no state line because of the extra word.
  struct Case {
    const char* what;
    std::function<void(SimHyperV&, HyperVAgent&)> setup;
    OcfStatus code;
    std::string msg;  // the message begins with it
    std::vector<std::string> scripts;
  } cases[] = {
      {"nothing recorded and nothing here",
       [](SimHyperV&, HyperVAgent&) {},
       OcfStatus::OcfErrArgs,
       "VM vm1 not registered, did it already run somewhere (under the control of zundar)?",
       {}},
      {"a recorded GUID that is not one",
       [](SimHyperV&, HyperVAgent& t) {
         t.record(VMState{"..\\..\\..\\evil", "node-a", true, {}});
       },
       OcfStatus::OcfErrArgs,
       "Recorded GUID \"..\\\\..\\\\..\\\\evil\" of VM vm1 in ",
       {}},
      {"the import fails",
       [](SimHyperV& s, HyperVAgent& t) {
         t.record(VMState{kGuid, "node-a", true, {}});
         s.failing.insert("import");
       },
       OcfStatus::OcfErrArgs,
       "powershell cmd \nimport-vm -path $env:KOLVAR_IMPORT_PATH",
       {"remove", "import"}},
      // A record another node wrote in Latin-1: the start after a failover
      // cannot tell which instance to import, and says so.
      {"a state file that is not text",
       [](SimHyperV&, HyperVAgent& t) {
         write_file(vm_state_path(t.dir_.str()),
                    std::string(R"({"vms":{"vm1":{"guid":")") + kGuid +
                        "\",\"node\":\"n\xe9ud\",\"lost\":true,\"timestamp\":\"2026-01-02T03:04:"
                        "05Z\"}}}");
       },
       OcfStatus::OcfErrArgs,
       "Could not parse {\"vms\":{\"vm1\":",
       {}},
      {"the state query has no state line",
       [](SimHyperV& s, HyperVAgent&) { s.query_output = "Name : vm1\r\nState : Running 2\r\n"; },
       OcfStatus::OcfErrArgs,
       "Couldn't query state of VM (vm1)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(vm_state_path(dir_.str()));
    sim_ = SimHyperV{};
    c.setup(sim_, *this);
    // Empty stands for "no file": the comparison at the end is then skipped, as the start may
    // create the empty state. In the other cases a failed start must leave the file exactly as the
    // setup wrote it.
    const std::string file_before =
        fs::exists(vm_state_path(dir_.str())) ? read_file(vm_state_path(dir_.str())) : "";
    const OcfError e = error_of([&] { agent().start(); });
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.msg.rfind(c.msg, 0), 0u) << e.msg;
    EXPECT_EQ(sim_.verbs(), c.scripts);
    if (!file_before.empty()) {
      EXPECT_EQ(read_file(vm_state_path(dir_.str())), file_before);
    }
  }
}

// Stop never powers the machine off. It succeeds when the machine ends
// paused, saved, off or not here; still running, or in any other state, it
// fails naming that state.
TEST_F(HyperVAgent, StopSuspendsAndWaitsForPaused) {
  // With "Paused" added, the first 59 answers after the suspend script are Pausing and the
  // sixtieth is Paused. It tests the edge of the wait: the state found after the last pause still
  // counts.
  std::vector<std::string> late(59, "Pausing");
  late.push_back("Paused");
  // Off after a suspend counts as stopped, but the agent waits for Paused through all 59 rounds
  // before it settles for that. Starting and Saving fail at once, without a script or a pause.
  // Off, Saved, Paused and NotFound succeed at once.
  struct Case {
    std::string state;
    std::vector<std::string> after_suspend;
    std::vector<std::string> scripts;
    size_t pauses;
    std::string failed_in;  // the state named by the failure, if any
  } cases[] = {
      {"Running", {"Pausing", "Pausing", "Paused"}, {"suspend"}, 2, ""},
      {"Running", {"Pausing"}, {"suspend"}, 59, "Pausing"},
      {"Running", {"Running"}, {"suspend"}, 59, "Running"},
      // Paused only after the last of the 59 queries: the state then counts.
      {"Running", late, {"suspend"}, 59, ""},
      {"Running", {"Off"}, {"suspend"}, 59, ""},
      {"Pausing", {}, {}, 59, "Pausing"},  // waits without suspending again
      {"Starting", {}, {}, 0, "Starting"},
      {"Saving", {}, {}, 0, "Saving"},
      {"Off", {}, {}, 0, ""},
      {"Saved", {}, {}, 0, ""},
      {"Paused", {}, {}, 0, ""},
      {"NotFound", {}, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " then " + std::to_string(c.after_suspend.size()) + " answers");
    sim_ = SimHyperV{};
    sim_.state = c.state;
    // Rows with an empty list run no suspend script. Setting the list all the same would break the
    // rule that an entry in `after` has at least one state.
    if (!c.after_suspend.empty()) sim_.after["suspend"] = c.after_suspend;
    if (c.failed_in.empty()) {
      EXPECT_EQ(agent().stop(), OcfStatus::OcfSuccess);
    } else {
      const OcfError e = error_of([&] { agent().stop(); });
      EXPECT_EQ(e.code, OcfStatus::OcfErrGeneric);
      EXPECT_EQ(e.msg, "VM vm1 did not stop, its state is " + c.failed_in);
    }
    EXPECT_EQ(sim_.verbs(), c.scripts);
    EXPECT_EQ(sim_.pauses.size(), c.pauses);
  }
}

TEST_F(HyperVAgent, MonitorReportsAndRefreshesTheRecord) {
  struct Case {
    std::string state;
    OcfStatus status;
  } cases[] = {
      {"Running", OcfStatus::OcfSuccess},     {"Paused", OcfStatus::OcfNotRunning},
      {"Off", OcfStatus::OcfNotRunning},      {"NotFound", OcfStatus::OcfNotRunning},
      {"Starting", OcfStatus::OcfNotRunning},
  };
  // The cases share one state file. Running comes first and registers the machine; the later ones,
  // which are not running, must leave that record in place for the check after the loop.
  for (const auto& c : cases) {
    sim_ = SimHyperV{};
    sim_.state = c.state;
    EXPECT_EQ(agent().monitor(), c.status) << c.state;
  }
  EXPECT_EQ(state().vms.at("vm1").node, "node-b");

  // A running machine whose GUID is not in the query's output, or whose
  // registration fails otherwise, still counts as running.
  sim_ = SimHyperV{};
  sim_.state = "Running";
  // The query's line becomes "g1 extra Running", three fields instead of two, so no GUID is found
  // in it. Monitor has to report the running machine all the same, because a cluster told
  // otherwise might start it a second time.
  sim_.guid = "g1 extra";
  EXPECT_EQ(agent().monitor(), OcfStatus::OcfSuccess);
  sim_.hostname_answer = ToolOutput{1, "", ""};
  EXPECT_EQ(agent().monitor(), OcfStatus::OcfSuccess);
}

TEST_F(HyperVAgent, RegisterFailuresWriteNothing) {
  // Differs from what a registration would write in GUID, node and lost flag, so even a partial
  // update would show in the comparison with `before`.
  record(VMState{kOtherGuid, "node-a", true, {}});
  const AllVMs before = state();
  sim_.state = "Running";
  struct Case {
    const char* what;
    std::function<void(SimHyperV&)> setup;
    OcfStatus code;
    std::string msg;
  } cases[] = {
      {"GUID not in the output", [](SimHyperV& s) { s.state = "Off"; }, OcfStatus::OcfErrArgs,
       std::string("Didn't find VM vm1 in output ") + kGuid + " Off\r\n"},
      {"hostname fails",
       [](SimHyperV& s) {
         s.hostname_answer = ToolOutput{1, "x", ""};
       },
       OcfStatus::OcfErrInstalled, "Hostname returned non-zero exit status."},
      {"hostname ends without an exit code",
       [](SimHyperV& s) {
         s.hostname_answer = ToolOutput{std::nullopt, "", ""};
       },
       OcfStatus::OcfErrInstalled, "Hostname returned non-zero exit status."},
  };
  for (const auto& c : cases) {
    sim_ = SimHyperV{};
    // Running by default, so that the query for the GUID succeeds and the host name is what fails.
    // The setup comes after it because the first case replaces this state with Off.
    sim_.state = "Running";
    c.setup(sim_);
    const OcfError e = error_of([&] { agent().register_vm(); });
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_EQ(e.msg, c.msg) << c.what;
    EXPECT_EQ(state(), before) << c.what;
  }
  // An unreadable file: the read error wrapped whole.
  write_file(vm_state_path(dir_.str()), "{}");
  const OcfError e = error_of([&] { agent().register_vm(); });
  // register_vm puts the whole error, code included, into a message of its own. The same fault in
  // node_lost comes out unwrapped (see NodeLostMarksOnlyTheConfiguredMachineOnItsNode).
  EXPECT_EQ(e.msg,
            "error is OCF Result is OcfErrArgs msg is Could not parse {} as JSON, error is missing "
            "field `vms`");
}

TEST_F(HyperVAgent, GuidQueryOutput) {
  // A line counts if it is exactly a GUID, one blank and "Running", in that case. The first such
  // line wins: of g1 Off, g2 Running and g3 Running the answer is g2. Lines may end in CR LF, in
  // LF or with the text. Nothing checks here that the first field has the form of a GUID.
  struct Case {
    std::string out;
    std::optional<std::string> guid;
  } cases[] = {
      {"g1 Off\r\ng2 Running\r\ng3 Running\r\n", "g2"},
      {"g2 Running", "g2"},
      {"g2 Running\n", "g2"},
      {"g1  Running\r\n", std::nullopt},  // two blanks make three fields
      {"g1 Running extra\r\n", std::nullopt},
      {"g1 running\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    HyperVHost host = sim_.host();
    // Gives the same answer to any script, so what is tested is the reading of the output alone.
    host.powershell = [&](const std::string&, const ChildEnv&) { return ToolOutput{0, c.out, ""}; };
    HyperV a(config(), host);
    if (c.guid) {
      EXPECT_EQ(a.guid(), *c.guid) << c.out;
    } else {
      EXPECT_EQ(error_of([&] { a.guid(); }).msg, "Didn't find VM vm1 in output " + c.out);
    }
  }
}

TEST_F(HyperVAgent, StateQueryOutput) {
  // The first line of the right form decides, and its word is returned even if it is no known
  // state. A word after it, a trailing blank, a hyphen, a letter outside ASCII, a tab in front or
  // a lower-case "state" spoils the line, and the search goes on: "Saved   x" is passed over and
  // Paused on the next line is taken.
  struct Case {
    std::string out;
    std::optional<std::string> word;
  } cases[] = {
      {"\r\nState : Running\r\n\r\n", "Running"},
      {"State:Off", "Off"},
      {"   State    :    Saved   x\nState : Paused\n", "Paused"},
      {"Name : vm1\nState : Starting\nState : Off\n", "Starting"},
      {"State : SomethingNew\n", "SomethingNew"},
      {"State : Running \n", std::nullopt},
      {"State : Run-ning\n", std::nullopt},
      // Long lines are matched without running out of stack.
      {"State" + std::string(200000, ' ') + ":" + std::string(200000, ' ') + "Off\n", "Off"},
      {"State : " + std::string(200000, 'x') + "\n", std::string(200000, 'x')},
      {"State : " + std::string(200000, 'x') + "!\n", std::nullopt},
      {"State : Läuft\n", std::nullopt},
      {"\tState : Running\n", std::nullopt},
      {"state : Running\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    sim_.query_output = c.out;
    // Some outputs are 400000 characters long; a failure message shows the first 40.
    const std::string shown = c.out.substr(0, 40);
    if (c.word) {
      EXPECT_EQ(agent().vm_state(), *c.word) << shown;
    } else {
      const OcfError e = error_of([&] { agent().vm_state(); });
      EXPECT_EQ(e.code, OcfStatus::OcfErrArgs) << shown;
      EXPECT_EQ(e.msg, "Couldn't query state of VM (vm1)");
    }
  }
}

TEST_F(HyperVAgent, PowerShellFailures) {
  HyperVHost host = sim_.host();
  ToolOutput answer{1, "out \xef\xbf\xbd", "err"};
  // Captures `answer` by reference, so changing its code further down changes what the agent built
  // from this host gets next.
  host.powershell = [&](const std::string&, const ChildEnv&) { return answer; };
  HyperV a(config(), host);
  EXPECT_EQ(error_of([&] { a.powershell("\nresume-vm \"vm1\"\n"); }).msg,
            "powershell cmd \nresume-vm \"vm1\"\n returned status exit code: 1, stdout is out "
            "\xef\xbf\xbd stderr is err");
  // As an int this is negative. The message has to give such a code in hexadecimal, as Windows
  // writes its status values, while the 1 above appears in decimal.
  answer.code = static_cast<int>(0xc0000005u);
  EXPECT_EQ(error_of([&] { a.powershell("x"); }).msg,
            "powershell cmd x returned status exit code: 0xc0000005, stdout is out \xef\xbf\xbd "
            "stderr is err");
  // A failing state query is an answer, not an error.
  EXPECT_EQ(a.vm_state(), "NotFound");
  // PowerShell that cannot be started fails every action that asks.
  host.powershell = [](const std::string& s, const ChildEnv& env) {
    return run_tool(Tool{"/nonexistent/powershell.exe", "powershell"}, {"-command", s}, env);
  };
  HyperV missing(config(), host);
  // Monitor is in the list although it forgives a failed registration: not being able to ask for
  // the state at all is an error there as well, and must not be reported as "not running".
  for (auto action : {&HyperV::start, &HyperV::stop, &HyperV::monitor, &HyperV::migrate_to}) {
    const OcfError e = error_of([&] { (missing.*action)(); });
    EXPECT_EQ(e.code, OcfStatus::OcfErrInstalled);
    EXPECT_EQ(
        e.msg.rfind("Couldn't execute powershell, is it installed at all? (error message is ", 0),
        0u)
        << e.msg;
  }
}

TEST_F(HyperVAgent, MigrateTo) {
  HyperVConfig with_node = config();
  with_node.node = "node-c";

  // Not here: done at once, without the pause.
  EXPECT_EQ(agent(with_node).migrate_to(), OcfStatus::OcfSuccess);
  EXPECT_TRUE(sim_.pauses.empty());
  // No target node is needed to find that there is nothing to move: the answer to the state query
  // ends the action before any script.
  EXPECT_TRUE(sim_.scripts.empty());

  // Without a target: the pause, then the error.
  sim_.state = "Running";
  {
    // The machine's name is coloured depending on the environment the tests run in. Both variables
    // are set so that the plain message can be compared exactly; the next block forces the colour
    // and expects the escape codes.
    zundar::testing::ScopedEnv plain("CLICOLOR_FORCE", std::nullopt);
    zundar::testing::ScopedEnv no("NO_COLOR", "1");
    const OcfError e = error_of([&] { agent().migrate_to(); });
    EXPECT_EQ(e.code, OcfStatus::OcfErrArgs);
    EXPECT_EQ(e.msg, "would migrate machine vm1, no node given");
  }
  {
    zundar::testing::ScopedEnv force("CLICOLOR_FORCE", "1");
    EXPECT_EQ(error_of([&] { agent().migrate_to(); }).msg,
              "would migrate machine \x1b[34mvm1\x1b[0m, no node given");
  }
  // One pause of ten seconds from each of the two calls above, as sim_ was not reset between them.
  // The missing node is reported only after the wait.
  EXPECT_EQ(sim_.pauses, (std::vector<int>{10, 10}));

  // When the live move fails, the machine is powered off and the move tried again. If that fails
  // too, the error is that of the second move; if the power-off fails, its error is reported and
  // no second move is tried.
  struct Case {
    std::set<std::string> failing;
    std::vector<std::string> scripts;
    std::optional<std::string> error;  // the message begins with it
  } cases[] = {
      {{}, {"move"}, std::nullopt},
      {{"move"},
       {"move", "power-off", "move"},
       "powershell cmd \n$name = \"vm1\"; $vm = @(get-vm | where-object { $_.name -eq $name }); if "
       "($vm.count -eq 0) { throw \"no virtual machine is named $name\" }; $vm | move-vm "
       "-destinationhost \"node-c\"\n"},
      {{"power-off", "move"},
       {"move", "power-off"},
       "powershell cmd \n$name = \"vm1\"; $vm = @(get-vm | where-object { $_.name -eq $name }); if "
       "($vm.count -eq 0) { throw \"no virtual machine is named $name\" }; $vm | stop-vm -force\n"},
  };
  for (const auto& c : cases) {
    sim_ = SimHyperV{};
    sim_.state = "Running";
    sim_.failing = c.failing;
    const OcfError e = error_of([&] { agent(with_node).migrate_to(); });
    EXPECT_EQ(sim_.verbs(), c.scripts);
    if (c.error) {
      EXPECT_EQ(e.code, OcfStatus::OcfErrArgs);
      EXPECT_EQ(e.msg.rfind(*c.error, 0), 0u) << e.msg;
    } else {
      EXPECT_EQ(e.code, OcfStatus::OcfSuccess) << e.msg;
    }
  }
  // A failed live move that the retry mends is a success.
  sim_ = SimHyperV{};
  sim_.state = "Running";
  int moves = 0;
  HyperVHost host = sim_.host();
  host.powershell = [&](const std::string& s, const ChildEnv& env) {
    // Answers the first move itself, so that one never reaches sim_ and is missing from its log:
    // only the power-off and the second move are expected below. `failing` would not do here, as
    // it would fail both moves.
    if (verb_of(s) == "move" && ++moves == 1) return ToolOutput{1, "", "live move refused"};
    return sim_.run(s, env);
  };
  EXPECT_EQ(HyperV(with_node, host).migrate_to(), OcfStatus::OcfSuccess);
  EXPECT_EQ(sim_.verbs(), (std::vector<std::string>{"power-off", "move"}));
}

TEST_F(HyperVAgent, NodeLostMarksOnlyTheConfiguredMachineOnItsNode) {
  const UtcTime t{1767323045, 0};
  // Node names are compared without regard to case, as NODE-A and node-a both match the recorded
  // Node-A, but blanks are not trimmed. With no lost node given, or no record of the machine, the
  // action succeeds and changes nothing, and it adds no record.
  struct Case {
    std::optional<std::string> lost_node;
    bool record;
    bool lost;
  } cases[] = {
      {"NODE-A", true, true},  {"node-a", true, true},      {"node-a ", true, false},
      {"node-b", true, false}, {std::nullopt, true, false}, {"node-a", false, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(vm_state_path(dir_.str()));
    if (c.record) record(VMState{kGuid, "Node-A", false, t});
    // A second machine on the same lost node. It must keep its flag and its time, since the action
    // is for the configured machine alone.
    record(VMState{kOtherGuid, "node-a", false, t}, "other");
    HyperVConfig conf = config();
    conf.lost_node = c.lost_node;
    EXPECT_EQ(agent(conf).node_lost(), OcfStatus::OcfSuccess);
    const AllVMs v = state();
    EXPECT_EQ(v.vms.count("vm1"), c.record ? 1u : 0u);
    if (c.record) {
      EXPECT_EQ(v.vms.at("vm1").lost, c.lost) << c.lost_node.value_or("none");
    }
    EXPECT_FALSE(v.vms.at("other").lost);  // another machine on the lost node
    EXPECT_EQ(v.vms.at("other").timestamp, t);
  }
  // Marking does not refresh the record, and the lost flag shortens the wait.
  EXPECT_TRUE(sim_.scripts.empty());
  write_file(vm_state_path(dir_.str()), "{}");
  HyperVConfig conf = config();
  conf.lost_node = "node-a";
  const OcfError e = error_of([&] { agent(conf).node_lost(); });
  EXPECT_EQ(e.msg, "Could not parse {} as JSON, error is missing field `vms`");
  // The file still cannot be read at this point, and the answer is false instead of an error.
  EXPECT_FALSE(agent().node_was_lost());
}

// The exact scripts, with names that would break out of a double-quoted
// string, and values that other nodes wrote kept out of the script text.
TEST_F(HyperVAgent, ScriptTexts) {
  HyperVConfig conf = config();
  // Holds what PowerShell treats specially inside double quotes: a quote, a backtick, a dollar
  // sign and, as the bytes E2 80 9D, a curly closing quote, which it accepts as the end of a
  // string just like the straight one.
  conf.name = "vm\"1`$(x)\xe2\x80\x9d";
  conf.node = "n\"; stop-computer; \"";
  conf.vhd_path = "D:\\vhd $env:x";
  // The name as the scripts must write it: each of those four characters has a backtick in front,
  // while the parentheses stay as they are.
  const std::string n = "\"vm`\"1```$(x)`\xe2\x80\x9d\"";
  record(VMState{kGuid, "node-a", true, {}}, conf.name);
  sim_.state = "NotFound";
  agent(conf).start();
  sim_.state = "Running";
  agent(conf).stop();
  // Set again before each action because the one before moved the machine: the stop left it
  // paused, and a migration has to find it running.
  sim_.state = "Running";
  sim_.failing = {"move"};
  EXPECT_EQ(error_of([&] { agent(conf).migrate_to(); }).code, OcfStatus::OcfErrArgs);
  // Arriving by migration and paused: resumed.
  sim_.failing.clear();
  sim_.queued = {"Starting", "Starting", "Starting", "Paused", "Paused"};
  agent(conf).start();
  // Paused here: saved, then started.
  sim_.state = "Paused";
  sim_.queued.clear();
  agent(conf).start();

  const std::string guid_var = std::string("$env:") + kRecordedGuidVar;
  // Removes leftovers with the same name. It spares a machine that is running or starting, and the
  // one with the recorded GUID, which is the instance that may be started next. Dropping one of
  // these conditions would delete a machine still in use.
  const std::string remove = "\n$name = " + n +
                             "; get-vm -erroraction silentlycontinue | where-object { $_.name -eq "
                             "$name -and $_.state -ne \"Running\" -and $_.state -ne \"Starting\" "
                             "-and $_.id.guid -ne " +
                             guid_var + " } | remove-vm -force\n";
  const std::string import =
      "\nimport-vm -path $env:KOLVAR_IMPORT_PATH -copy -GenerateNewId -VhdDestinationPath "
      "\"D:\\vhd `$env:x\"\n";
  // The beginning shared by the scripts that act on the machine. Without the throw, an empty
  // selection piped into a cmdlet would do nothing and could pass for success.
  const std::string select = "$name = " + n +
                             "; $vm = @(get-vm | where-object { $_.name -eq $name }); if "
                             "($vm.count -eq 0) { throw \"no virtual machine is named $name\" }; ";
  auto on_vm = [&](const std::string& cmdlet) { return "\n" + select + "$vm | " + cmdlet + "\n"; };
  const std::string guid =
      "\n" + select + "foreach ($v in $vm) { \"{0} {1}\" -f $v.id.guid, $v.state }\n";
  const std::string move = on_vm("move-vm -destinationhost \"n`\"; stop-computer; `\"\"");
  const ChildEnv recorded = {{kRecordedGuidVar, kGuid}};
  // The scripts of the five actions above in one list: four for the start after a failover, one
  // for the stop, three for the migration that fails twice, three for the start of an arriving
  // machine and four for the start of a paused one.
  const std::vector<std::pair<std::string, ChildEnv>> expected = {
      {remove, recorded},
      {import, {{kImportPathVar, dir_.str() + "\\Virtual Machines\\" + kGuid + ".vmcx"}}},
      {on_vm("start-vm"), {}},
      {guid, {}},
      {on_vm("suspend-vm"), {}},
      {move, {}},
      {on_vm("stop-vm -force"), {}},
      {move, {}},
      {remove, recorded},
      {on_vm("resume-vm"), {}},
      {guid, {}},
      {remove, recorded},
      {on_vm("stop-vm -save"), {}},
      {on_vm("start-vm"), {}},
      {guid, {}},
  };
  // ASSERT, because the loop indexes both lists by the length of the expected one.
  ASSERT_EQ(sim_.scripts.size(), expected.size()) << testing::PrintToString(sim_.verbs());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sim_.scripts[i].script, expected[i].first) << i;
    EXPECT_EQ(sim_.scripts[i].env, expected[i].second) << i;
    // The GUID came from the state file, so it may appear in the environment but in none of the
    // script texts.
    EXPECT_EQ(sim_.scripts[i].script.find(kGuid), std::string::npos);
  }

  // The state query is the bare line.
  std::vector<std::string> queries;
  HyperVHost host = sim_.host();
  host.powershell = [&](const std::string& s, const ChildEnv&) {
    queries.push_back(s);
    // Paused already counts as stopped, so the stop ends after this one query and no other script
    // gets into the list.
    return ToolOutput{0, "State : Paused\n", ""};
  };
  HyperV(conf, host).stop();
  EXPECT_EQ(queries, std::vector<std::string>{select + "$vm | format-list state"});
}

// Names that a cmdlet would read as wildcard patterns: every script, the
// state query included, names the machine only as the literal $name and
// picks it by exact comparison, so "web*" touches no other web machine and
// "db[1]" finds itself.
TEST_F(HyperVAgent, WildcardNamesSelectOnlyThatMachine) {
  // Wildcard characters have no meaning inside a double-quoted string and are written as they are;
  // only the backtick is doubled. What keeps "web*" from matching web1 is the comparison with -eq,
  // not an escape.
  struct Case {
    std::string name;
    std::string literal;  // as the scripts write it
  } cases[] = {
      {"web*", R"("web*")"}, {"db[1]", R"("db[1]")"},    {"a?b", R"("a?b")"}, {"x`y", R"("x``y")"},
      {"]", R"("]")"},       {"[*?]`[", R"("[*?]``[")"}, {"`*", R"("``*")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HyperVConfig conf = config();
    conf.name = c.name;
    conf.node = "node-c";
    fs::remove_all(vm_state_path(dir_.str()));
    record(VMState{kGuid, "node-a", false, {}}, c.name);
    sim_ = SimHyperV{};
    std::vector<std::string> all;
    HyperVHost host = sim_.host();
    // Keeps the state queries as well, which sim_ only counts, so that their text can be checked
    // too.
    host.powershell = [&](const std::string& script, const ChildEnv& env) {
      all.push_back(script);
      return sim_.run(script, env);
    };
    // Stop a running machine, migrate it with a failing live move, start it
    // when it is paused here (save, start, register).
    sim_.state = "Running";
    HyperV(conf, host).stop();
    sim_.state = "Running";
    sim_.failing = {"move"};
    // The error is expected and dropped: both moves fail, and only the scripts they ran matter
    // here.
    error_of([&] { HyperV(conf, host).migrate_to(); });
    sim_.failing.clear();
    sim_.state = "Paused";
    HyperV(conf, host).start();

    const std::string select =
        "$name = " + c.literal +
        "; $vm = @(get-vm | where-object { $_.name -eq $name }); if "
        "($vm.count -eq 0) { throw \"no virtual machine is named $name\" }; ";
    const std::string query = select + "$vm | format-list state";
    auto on_vm = [&](const std::string& cmdlet) {
      return "\n" + select + "$vm | " + cmdlet + "\n";
    };
    const std::string remove =
        "\n$name = " + c.literal +
        "; get-vm -erroraction silentlycontinue | where-object { $_.name -eq $name -and $_.state "
        "-ne \"Running\" -and $_.state -ne \"Starting\" -and $_.id.guid -ne "
        "$env:KOLVAR_RECORDED_GUID } | remove-vm -force\n";
    const std::string move = on_vm("move-vm -destinationhost \"node-c\"");
    const std::string guid =
        "\n" + select + "foreach ($v in $vm) { \"{0} {1}\" -f $v.id.guid, $v.state }\n";
    std::vector<std::string> scripts;  // without the state queries
    for (const auto& s : all) {
      // Left out only if it is exactly the expected text. A state query that named the machine in
      // another way would stay in the list and fail the comparison below.
      if (s == query) continue;
      scripts.push_back(s);
    }
    EXPECT_EQ(scripts,
              (std::vector<std::string>{on_vm("suspend-vm"), move, on_vm("stop-vm -force"), move,
                                        remove, on_vm("stop-vm -save"), on_vm("start-vm"), guid}));
    EXPECT_GT(all.size(), scripts.size());  // the state queries, all alike
  }
}

TEST_F(HyperVAgent, RemovalNeedsAValidRecord) {
  EXPECT_EQ(error_of([&] { agent().remove_old_vms(); }).msg,
            "VM vm1 not registered, did it already run somewhere (under the control of zundar)?");
  record(VMState{"not-a-guid", "node-a", false, {}});
  EXPECT_EQ(error_of([&] { agent().remove_old_vms(); }).code, OcfStatus::OcfErrArgs);
  // Neither a missing record nor an invalid GUID may get as far as the script. It spares the
  // machine with the recorded GUID, and without a valid one it would have nothing to tell that
  // machine from the leftovers.
  EXPECT_TRUE(sim_.scripts.empty());
  record(VMState{kGuid, "node-a", false, {}});
  EXPECT_EQ(agent().remove_old_vms(), OcfStatus::OcfSuccess);
  sim_.failing.insert("remove");
  EXPECT_EQ(error_of([&] { agent().remove_old_vms(); }).code, OcfStatus::OcfErrArgs);
}

// The real runner against the fake powershell.exe and hostname: the import
// path and the recorded GUID arrive in the child's environment.
TEST_F(HyperVAgent, FakeToolsSeeTheRecordedValuesAsEnvironment) {
  zundar::testing::Fakes fakes;
#ifdef _WIN32
  const char sep = ';';
#else
  const char sep = ':';
#endif
  // Puts the directory of the test programs first in the search path, so that the fake tools are
  // found before real ones of the same name.
  zundar::testing::ScopedEnv path(
      "PATH", zundar::testing::exe_dir() + sep + zundar::platform::get_env("PATH").value_or(""));
  // Makes the fake tools log the variables whose names match, in lines beginning with "  env "
  // after the call. These lines are how the test sees what the child process received.
  zundar::testing::ScopedEnv log_env("FAKE_LOG_ENV", "KOLVAR_*");
  record(VMState{kGuid, "node-a", true, {}});
  // Call 1 removes, 2 to 11 find nothing, 12 imports; from 13 on the machine
  // is off until the start script (call 18), then running.
  fakes.scenario("powershell", R"([-command *format-list state #18+]
out \r\nState : Running\r
[-command *format-list state #13+]
out State : Off
[-command *format-list state]
err not found
exit 1
[-command *foreach*]
out 11111111-2222-3333-4444-555555555555 Running\r
)");
  fakes.scenario("hostname", "out node-b\n");
  HyperVHost host = HyperVHost::system();
  // Only the pause is replaced; starting the tools and passing the environment are the real code.
  // Otherwise the wait before the import would take real seconds.
  host.pause = [](std::chrono::seconds) {};
  EXPECT_EQ(HyperV(config(), host).start(), OcfStatus::OcfSuccess);

  const std::vector<std::string> calls = fakes.calls();
  std::vector<std::string> scripts;
  for (size_t i = 0; i < calls.size(); ++i) {
    // Leaves out the state queries and the call of hostname. The environment line that follows a
    // script is kept with it, so a value handed to the wrong script would show in the comparison.
    if (calls[i].rfind("powershell ", 0) == 0 &&
        calls[i].find("format-list") == std::string::npos) {
      scripts.push_back(calls[i]);
      if (i + 1 < calls.size() && calls[i + 1].rfind("  env ", 0) == 0) {
        scripts.push_back(calls[i + 1]);
      }
    }
  }
  const std::string meta = dir_.str();
  const std::string select =
      R"($name = \"vm1\"; $vm = @(get-vm | where-object { $_.name -eq $name }); if ($vm.count )"
      R"(-eq 0) { throw \"no virtual machine is named $name\" }; )";
  const std::vector<std::string> expected = {
      R"(powershell "-command" "\n$name = \"vm1\"; get-vm -erroraction silentlycontinue | )"
      R"(where-object { $_.name -eq $name -and $_.state -ne \"Running\" -and $_.state -ne )"
      R"(\"Starting\" -and $_.id.guid -ne $env:KOLVAR_RECORDED_GUID } | remove-vm -force\n")",
      std::string("  env KOLVAR_RECORDED_GUID=") + kGuid,
      R"(powershell "-command" "\nimport-vm -path $env:KOLVAR_IMPORT_PATH -copy -GenerateNewId )"
      R"(-VhdDestinationPath \"D:\\disks\"\n")",
      "  env KOLVAR_IMPORT_PATH=" + meta + "\\Virtual Machines\\" + kGuid + ".vmcx",
      R"(powershell "-command" "\n)" + select + R"($vm | start-vm\n")",
      R"(powershell "-command" "\n)" + select +
          R"(foreach ($v in $vm) { \"{0} {1}\" -f $v.id.guid, $v.state }\n")",
  };
  EXPECT_EQ(scripts, expected);
  // Registration asks for the running machine's GUID first and for the host name after it, and no
  // tool is called once the record has been written.
  EXPECT_EQ(calls.back(), "hostname");
  const VMState r = state().vms.at("vm1");
  // The GUID that the fake query printed, not the one recorded before. The import gives the copy a
  // new id, so the record has to follow it, or the next removal would spare the wrong machine.
  EXPECT_EQ(r.guid, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(r.node, "node-b");
  EXPECT_FALSE(r.lost);
}

}  // namespace
