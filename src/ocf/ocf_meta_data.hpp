// The meta-data document a resource agent prints for its "meta-data" action,
// read into plain records. The runner only asks which actions the agent
// lists and how often its monitor runs; the rest is read and validated so a
// broken document is refused as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zundar::ocf {

struct Longdesc {
  std::string lang;
  std::string content;
};

struct Shortdesc {
  std::string lang;
  std::string content;
};

struct Content {
  std::string the_type;
  std::optional<std::string> default_;  // the attribute "default"
};

struct Parameter {
  std::string name;
  bool unique = false;
  bool required = false;
  std::vector<Longdesc> longdesc;
  std::vector<Shortdesc> shortdesc;
  Content content;
};

struct Parameters {
  std::vector<Parameter> parameter;
};

struct Action {
  std::string name;
  uint32_t timeout = 0;
  std::optional<uint32_t> interval;
  std::optional<uint32_t> depth;
};

struct Actions {
  std::vector<Action> action;
};

struct ResourceAgent {
  std::string version;
  std::vector<Longdesc> longdesc;
  std::vector<Shortdesc> shortdesc;
  Parameters parameters;
  Actions actions;

  // Whether an action of exactly this name (case included) is listed.
  bool supports_action(std::string_view name) const;
  // The interval of the first action named "monitor"; 0 without one or
  // without an interval.
  uint32_t monitor_interval() const;
};

// Reads a whole document. Fails (kind InvalidData) on malformed XML, a
// missing item, an item given twice where one is allowed, or a value of the
// wrong form. The external DTD a document names is never fetched and no
// entity is expanded.
ResourceAgent read_resource_agent(std::string_view xml);

}  // namespace zundar::ocf
