/*
 * Turns an agent's XML into a ResourceAgent by parsing it into a tree and then copying out the
 * expected items by name. The small readers at the top each enforce one rule (present, single,
 * boolean, number, non-empty text) and report a breach through fail(), which throws, so no partly
 * filled record reaches the caller. Elements and attributes that are not asked for are ignored.
 * The nodes passed between the helpers are handles into the parsed document and are valid only
 * while it lives.
 */
#include "ocf/ocf_meta_data.hpp"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace zundar::ocf {

namespace {

// Being noreturn, it lets parse_flag() end in a call to it without a return statement.
[[noreturn]] void fail(std::string message) {
  throw Error(std::move(message), ErrorKind::InvalidData);
}

std::string where(const pugi::xml_node& node) { return fmt::format("<{}>", node.name()); }

// The attribute `name` of `node`, which may appear at most once.
std::optional<std::string> attribute(const pugi::xml_node& node, const char* name) {
  // An absent attribute gives nullopt, an empty one gives "". The loop runs on after a match
  // because the parser keeps repeated attributes, and a lookup by name would silently take the
  // first.
  std::optional<std::string> value;
  for (const auto& a : node.attributes()) {
    if (std::string_view(a.name()) != name) continue;
    if (value) fail(fmt::format("duplicate attribute `{}` in {}", name, where(node)));
    value = a.value();
  }
  return value;
}

std::string required_attribute(const pugi::xml_node& node, const char* name) {
  auto v = attribute(node, name);
  if (!v) fail(fmt::format("missing attribute `{}` in {}", name, where(node)));
  return *v;
}

// Exact match, with no trimming or case folding: "True" and "yes" are refused.
bool parse_flag(const pugi::xml_node& node, const char* name) {
  const std::string v = required_attribute(node, name);
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  fail(fmt::format("invalid value `{}` of `{}` in {}, expected a boolean", v, name, where(node)));
}

uint32_t parse_u32(const pugi::xml_node& node, const char* name, const std::string& v) {
  // Leading zeros are allowed in any number ("00000000020" is 20), so the
  // range is checked on the value as it grows, not on the length.
  uint64_t n = 0;
  // An empty value would otherwise pass the loop untouched and count as 0.
  bool ok = !v.empty();
  for (char c : v) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    // Cannot overflow: n is at most 4294967295 before this step, so the result stays far below the
    // 64-bit limit. "4294967296" reaches 429496729, then 4294967296 with its last digit, and is
    // refused. A unit is refused as well: "20s" stops at the 's'.
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    fail(fmt::format("invalid value `{}` of `{}` in {}, expected u32", v, name, where(node)));
  }
  return static_cast<uint32_t>(n);
}

// Only absence gives nullopt; an attribute that is present but malformed fails.
std::optional<uint32_t> optional_u32(const pugi::xml_node& node, const char* name) {
  auto v = attribute(node, name);
  if (!v) return std::nullopt;
  return parse_u32(node, name, *v);
}

// The element's own character data (CDATA sections joined in, comments and
// child elements left out), trimmed; an element with none fails.
std::string required_text(const pugi::xml_node& node) {
  // Text can be split over several nodes: "ab<b/>cd" is read as "abcd".
  std::string text;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  std::string trimmed(utf8::trim(text));
  if (trimmed.empty()) fail(fmt::format("missing text in {}", where(node)));
  return trimmed;
}

// Direct children only, in document order; the name must match exactly, case included.
std::vector<pugi::xml_node> children(const pugi::xml_node& node, const char* name) {
  std::vector<pugi::xml_node> out;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_element && std::string_view(child.name()) == name) {
      out.push_back(child);
    }
  }
  return out;
}

pugi::xml_node exactly_one(const pugi::xml_node& node, const char* name) {
  auto list = children(node, name);
  if (list.empty()) fail(fmt::format("missing field `{}` in {}", name, where(node)));
  if (list.size() > 1) fail(fmt::format("duplicate field `{}` in {}", name, where(node)));
  return list.front();
}

std::vector<pugi::xml_node> at_least_one(const pugi::xml_node& node, const char* name) {
  auto list = children(node, name);
  if (list.empty()) fail(fmt::format("missing field `{}` in {}", name, where(node)));
  return list;
}

// Desc is any record with lang and content. At least one element is required, and each needs its
// own lang attribute and text.
template <class Desc>
std::vector<Desc> descs(const pugi::xml_node& node, const char* name) {
  std::vector<Desc> out;
  for (const auto& d : at_least_one(node, name)) {
    Desc desc;
    desc.lang = required_attribute(d, "lang");
    desc.content = required_text(d);
    out.push_back(std::move(desc));
  }
  return out;
}

Parameter read_parameter(const pugi::xml_node& node) {
  Parameter p;
  p.name = required_attribute(node, "name");
  p.unique = parse_flag(node, "unique");
  p.required = parse_flag(node, "required");
  p.longdesc = descs<Longdesc>(node, "longdesc");
  p.shortdesc = descs<Shortdesc>(node, "shortdesc");
  const auto content = exactly_one(node, "content");
  p.content.the_type = required_attribute(content, "type");
  // Optional: a missing default stays nullopt, distinct from an empty one.
  p.content.default_ = attribute(content, "default");
  return p;
}

Action read_action(const pugi::xml_node& node) {
  Action a;
  a.name = required_attribute(node, "name");
  a.timeout = parse_u32(node, "timeout", required_attribute(node, "timeout"));
  a.interval = optional_u32(node, "interval");
  a.depth = optional_u32(node, "depth");
  return a;
}

}  // namespace

// A linear search; a name listed twice does no harm here.
bool ResourceAgent::supports_action(std::string_view name) const {
  for (const auto& a : actions.action) {
    if (a.name == name) return true;
  }
  return false;
}

uint32_t ResourceAgent::monitor_interval() const {
  for (const auto& a : actions.action) {
    // The first monitor decides, even when it has no interval and a later one does.
    if (a.name == "monitor") return a.interval.value_or(0);
  }
  return 0;
}

ResourceAgent read_resource_agent(std::string_view xml) {
  pugi::xml_document doc;
  // Default parsing: character references and the predefined entities only;
  // a document type declaration is skipped, never fetched or expanded.
  const auto result =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result) {
    fail(fmt::format("{} at offset {}", result.description(), result.offset));
  }
  pugi::xml_node root;
  for (const auto& child : doc.children()) {
    if (child.type() == pugi::node_element) {
      // The parser itself accepts several top-level elements, so a second one is caught here.
      if (root) fail("more than one root element");
      root = child;
    } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      fail("text outside the root element");
    }
  }
  if (!root) fail("no root element");

  ResourceAgent ra;
  ra.version = required_text(exactly_one(root, "version"));
  ra.longdesc = descs<Longdesc>(root, "longdesc");
  ra.shortdesc = descs<Shortdesc>(root, "shortdesc");
  // Both levels are required: an empty list element is refused just like a missing one. The same
  // holds for the actions below.
  for (const auto& p : at_least_one(exactly_one(root, "parameters"), "parameter")) {
    ra.parameters.parameter.push_back(read_parameter(p));
  }
  for (const auto& a : at_least_one(exactly_one(root, "actions"), "action")) {
    ra.actions.action.push_back(read_action(a));
  }
  return ra;
}

}  // namespace zundar::ocf
