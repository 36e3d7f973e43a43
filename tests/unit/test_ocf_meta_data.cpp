/*
 * Feeds agent meta-data XML to read_resource_agent and checks either the parsed ResourceAgent or
 * the InvalidData error that a bad document raises. Documents come from the ocf-meta-data
 * directory beside the test executable or are derived from kBase, a small valid document in which
 * replaced() edits a piece, so that such a case differs from an accepted document just in the
 * point it tests. The table tests run through all their cases even when one fails, and name the
 * failing case in the output.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "ocf/ocf_meta_data.hpp"
#include "test_support.hpp"

using zundar::ocf::read_resource_agent;
using zundar::ocf::ResourceAgent;

namespace {

// Finds the file relative to the executable, not the working directory, so the tests can be
// started from anywhere. The name is given without its extension.
std::string document(const std::string& name) {
  return zundar::testing::read_file(std::filesystem::path(zundar::testing::exe_dir()) /
                                    "ocf-meta-data" / (name + ".xml"));
}

// A small document; the cases below change one piece of it.
const std::string kBase = R"(<?xml version="1.0"?>
<!DOCTYPE resource-agent SYSTEM "ra-api-1.dtd">
<resource-agent name="t" version="1.0">
  <version>1.0</version>
  <longdesc lang="en">Long.</longdesc>
  <shortdesc lang="en">Short.</shortdesc>
  <parameters>
    <parameter name="p" unique="0" required="1">
      <longdesc lang="en">Long p.</longdesc>
      <shortdesc lang="en">Short p.</shortdesc>
      <content type="string" default="x"/>
    </parameter>
  </parameters>
  <actions>
    <action name="start" timeout="20"/>
    <action name="monitor" timeout="20" interval="10"/>
  </actions>
</resource-agent>
)";

// Replaces the first occurrence and no other. Several cases rely on this being unambiguous:
// timeout="20"/> matches the start action alone, because in the monitor action the timeout is
// followed by an interval.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  // If the piece is not found, the case would test the unedited document and could pass or fail
  // for the wrong reason, so this is reported as a failure. EXPECT is needed here, since ASSERT
  // cannot be used in a function that returns a value.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

TEST(OcfMetaData, AgentDocumentsGiveTheirActionsAndMonitorInterval) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    std::vector<std::string> absent;
    uint32_t monitor_interval;
  };
  // An interval of 0 stands for a monitor action that states none, as in "once". "Promote" is
  // expected to be absent from velk although "promote" is listed, because names compare with their
  // case.
  const Case cases[] = {
      {"velk",
       {"start", "stop", "promote", "demote", "monitor", "describe", "meta-data"},
       {"mask", "Promote", "migrate_to"},
       10},
      {"guard", {"mask", "unmask", "monitor"}, {"promote", "node-lost"}, 0},
      {"vm", {"migrate_to", "node-lost"}, {"mask", "demote"}, 10},
      {"once", {"monitor"}, {"mask"}, 0},  // a monitor without an interval
  };
  for (const auto& c : cases) {
    const ResourceAgent ra = read_resource_agent(document(c.name));
    for (const auto& a : c.listed) EXPECT_TRUE(ra.supports_action(a)) << c.name << " " << a;
    for (const auto& a : c.absent) EXPECT_FALSE(ra.supports_action(a)) << c.name << " " << a;
    EXPECT_EQ(ra.monitor_interval(), c.monitor_interval) << c.name;
  }
}

TEST(OcfMetaData, ReadsEveryField) {
  const ResourceAgent ra = read_resource_agent(document("service"));
  EXPECT_EQ(ra.version, "1.0");
  ASSERT_EQ(ra.longdesc.size(), 1u);
  EXPECT_EQ(ra.longdesc[0].lang, "en");
  EXPECT_EQ(ra.shortdesc[0].content, "Runs one service of a resource.");
  ASSERT_EQ(ra.parameters.parameter.size(), 2u);
  const auto& p = ra.parameters.parameter[0];
  EXPECT_EQ(p.name, "name");
  EXPECT_TRUE(p.unique);
  EXPECT_TRUE(p.required);
  EXPECT_EQ(p.content.the_type, "string");
  // An absent default stays unset, which keeps it apart from a default that was given: this
  // parameter has none, while the next one has "error".
  EXPECT_FALSE(p.content.default_);
  EXPECT_EQ(ra.parameters.parameter[1].content.default_, "error");
  EXPECT_FALSE(ra.parameters.parameter[1].unique);
  ASSERT_EQ(ra.actions.action.size(), 5u);
  EXPECT_EQ(ra.actions.action[2].name, "monitor");
  // The actions keep the order of the document, so index 2 is the third action element. Its
  // numeric attributes arrive as numbers, not as text.
  EXPECT_EQ(ra.actions.action[2].timeout, 20u);
  EXPECT_EQ(ra.actions.action[2].interval, 10u);
  EXPECT_EQ(ra.actions.action[2].depth, 0u);
  EXPECT_FALSE(ra.actions.action[0].interval);
}

TEST(OcfMetaData, AcceptedVariations) {
  struct Case {
    const char* what;
    std::string doc;
    std::function<void(const ResourceAgent&)> check;
  };
  // A case pairs an edited document with a check of what the edit should lead to. With two monitor
  // actions, at intervals 0 and 10, the first decides and the result is 0. Flags may be written as
  // 0 and 1 or as false and true. Text pieces around a comment and a CDATA section are joined
  // before the outer blanks are trimmed: "1." and "0-<b>" give "1.0-<b>". An entity declared in
  // the document stays as the literal text "&big;", while the predefined &amp; becomes "&".
  const Case cases[] = {
      {"monitor without interval",
       replaced(kBase, R"(timeout="20" interval="10")", R"(timeout="20")"),
       [](const ResourceAgent& ra) { EXPECT_EQ(ra.monitor_interval(), 0u); }},
      {"first monitor counts",
       replaced(kBase, R"(<action name="monitor" timeout="20" interval="10"/>)",
                R"(<action name="monitor" timeout="20" interval="0"/>
                   <action name="monitor" timeout="20" interval="10"/>)"),
       [](const ResourceAgent& ra) { EXPECT_EQ(ra.monitor_interval(), 0u); }},
      {"flags true and 1", replaced(kBase, R"(unique="0")", R"(unique="true")"),
       [](const ResourceAgent& ra) { EXPECT_TRUE(ra.parameters.parameter[0].unique); }},
      {"flag false", replaced(kBase, R"(required="1")", R"(required="false")"),
       [](const ResourceAgent& ra) { EXPECT_FALSE(ra.parameters.parameter[0].required); }},
      {"largest number", replaced(kBase, R"(timeout="20"/>)", R"(timeout="4294967295"/>)"),
       [](const ResourceAgent& ra) { EXPECT_EQ(ra.actions.action[0].timeout, 4294967295u); }},
      {"leading zeros, however many",
       replaced(replaced(kBase, R"(timeout="20"/>)", R"(timeout="00000000020"/>)"),
                R"(interval="10")", R"(interval="0000000000000000000004294967295")"),
       [](const ResourceAgent& ra) {
         EXPECT_EQ(ra.actions.action[0].timeout, 20u);
         // The range limit applies to the value and not to the number of digits: the largest
         // 32-bit number is still accepted behind a long run of zeros.
         EXPECT_EQ(ra.monitor_interval(), 4294967295u);
       }},
      {"unknown attributes and children ignored",
       replaced(replaced(kBase, R"(<action name="start" timeout="20"/>)",
                         R"(<action name="start" timeout="20" role="Master"/>)"),
                "<version>", "<special><x/></special><version>"),
       [](const ResourceAgent& ra) { EXPECT_TRUE(ra.supports_action("start")); }},
      {"text trimmed, CDATA joined, comments dropped",
       replaced(kBase, "<version>1.0</version>",
                "<version>\n  1.<!-- minor --><![CDATA[0-<b>]]>  </version>"),
       [](const ResourceAgent& ra) { EXPECT_EQ(ra.version, "1.0-<b>"); }},
      {"entities of an internal subset are not expanded",
       replaced(replaced(kBase, R"(SYSTEM "ra-api-1.dtd">)",
                         R"(SYSTEM "ra-api-1.dtd" [<!ENTITY big "expanded">]>)"),
                "<version>1.0</version>", "<version>&big;&amp;</version>"),
       [](const ResourceAgent& ra) { EXPECT_EQ(ra.version, "&big;&"); }},
      {"action names compare exactly", replaced(kBase, R"(name="start")", R"(name="Start")"),
       [](const ResourceAgent& ra) {
         // The renamed action is found under its new spelling and no longer under the lower-case
         // one, so no case folding takes place on either side.
         EXPECT_TRUE(ra.supports_action("Start"));
         EXPECT_FALSE(ra.supports_action("start"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An unexpected rejection is recorded with the parser's message and the loop goes on, so one
    // bad case does not hide the ones after it.
    try {
      c.check(read_resource_agent(c.doc));
    } catch (const zundar::Error& e) {
      ADD_FAILURE() << e.message();
    }
  }
}

TEST(OcfMetaData, RejectedDocuments) {
  struct Case {
    const char* what;
    std::string doc;
  };
  // Some cases break XML itself, such as two roots or a repeated attribute; others are well-formed
  // but break the rules for agents. Numbers must be plain digits up to 4294967295: one more is
  // refused, also behind zeros, and so is a value too long for 64 bits. Version, actions and
  // content may occur once, and at least one parameter and one action are required. The edit for
  // "no action" spans two lines and therefore depends on the exact indentation of kBase.
  const Case cases[] = {
      {"empty output", ""},
      {"not XML", "Error parsing OCF_RESKEY_xxx environment variables: missing field"},
      {"unclosed element", replaced(kBase, "</resource-agent>", "")},
      {"two roots", kBase + "<resource-agent/>"},
      {"timeout with a unit", replaced(kBase, R"(timeout="20"/>)", R"(timeout="20s"/>)")},
      {"negative interval", replaced(kBase, R"(interval="10")", R"(interval="-1")")},
      {"number above u32", replaced(kBase, R"(interval="10")", R"(interval="4294967296")")},
      {"number above u32 after zeros",
       replaced(kBase, R"(interval="10")", R"(interval="000000000004294967296")")},
      {"number far above u32",
       replaced(kBase, R"(interval="10")", R"(interval="99999999999999999999999")")},
      {"empty number", replaced(kBase, R"(interval="10")", R"(interval="")")},
      {"missing timeout",
       replaced(kBase, R"(<action name="start" timeout="20"/>)", R"(<action name="start"/>)")},
      {"flag yes", replaced(kBase, R"(unique="0")", R"(unique="yes")")},
      {"missing flag", replaced(kBase, R"(required="1")", "")},
      {"no action", replaced(kBase, R"(<action name="start" timeout="20"/>
    <action name="monitor" timeout="20" interval="10"/>)",
                             "")},
      {"empty parameters",
       "<resource-agent><version>1</version><longdesc lang=\"en\">l</longdesc>"
       "<shortdesc lang=\"en\">s</shortdesc><parameters/><actions>"
       "<action name=\"start\" timeout=\"1\"/></actions></resource-agent>"},
      {"blank shortdesc", replaced(kBase, R"(<shortdesc lang="en">Short.</shortdesc>)",
                                   "<shortdesc lang=\"en\"> \n\t </shortdesc>")},
      {"shortdesc without lang",
       replaced(kBase, R"(<shortdesc lang="en">Short.</shortdesc>)", "<shortdesc>S</shortdesc>")},
      {"no longdesc", replaced(kBase, R"(<longdesc lang="en">Long.</longdesc>)", "")},
      {"second version",
       replaced(kBase, "<version>1.0</version>", "<version>1.0</version><version>2</version>")},
      {"second actions",
       replaced(kBase, "</actions>",
                "</actions><actions><action name=\"x\" timeout=\"1\"/></actions>")},
      {"second content", replaced(kBase, R"(<content type="string" default="x"/>)",
                                  R"(<content type="string"/><content type="string"/>)")},
      {"content without type",
       replaced(kBase, R"(<content type="string" default="x"/>)", R"(<content default="x"/>)")},
      {"no parameters element",
       "<resource-agent><version>1</version><longdesc lang=\"en\">l</longdesc>"
       "<shortdesc lang=\"en\">s</shortdesc><actions>"
       "<action name=\"start\" timeout=\"1\"/></actions></resource-agent>"},
      {"repeated attribute",
       replaced(kBase, R"(timeout="20"/>)", R"(timeout="20" timeout="30"/>)")},
  };
  for (const auto& c : cases) {
    try {
      // The result is dropped on purpose. Returning at all is the failure, and the next line then
      // records which document was accepted.
      read_resource_agent(c.doc);
      ADD_FAILURE() << "accepted: " << c.what;
    } catch (const zundar::Error& e) {
      // All rejections share one error kind, whether the XML or its content is wrong, so callers
      // can treat them alike. The wording is left free as long as there is some message.
      EXPECT_EQ(e.kind(), zundar::ErrorKind::InvalidData) << c.what;
      EXPECT_FALSE(e.message().empty()) << c.what;
    }
  }
}
