/*
 * Turns the JSON that `velksetup show` prints for one resource into a Resource. The Record
 * specialisations tie the tool's hyphenated keys to struct members, and json_reader follows them
 * down from Resource to its options and connections, and from each connection to its net. get()
 * runs the tool, then checks exit status, encoding, structure and resource name in that order, so
 * a caller receives a value only after all four hold.
 */
#include "model/velkstatus.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "util/json_reader.hpp"
#include "util/wait_timeout_interruptible.hpp"

namespace zundar::json_reader {

using namespace zundar::velkstatus;

// These specialisations must stand before get(), whose read call would otherwise instantiate the
// primary template for these types.
template <>
struct Record<Options> {
  static constexpr std::string_view name = "Options";
  static constexpr auto fields = std::make_tuple(
      field("auto-promote", &Options::auto_promote), field("quorum", &Options::quorum),
      field("on-no-quorum", &Options::on_no_quorum),
      field("on-suspended-primary-outdated", &Options::on_suspended_primary_outdated),
      field("on-no-data-accessible", &Options::on_no_data_accessible));
};

template <>
struct Record<Net> {
  static constexpr std::string_view name = "Net";
  static constexpr auto fields =
      std::make_tuple(field("rr-conflict", &Net::rr_conflict), field("fencing", &Net::fencing));
};

template <>
struct Record<Connection> {
  static constexpr std::string_view name = "Connection";
  static constexpr auto fields = std::make_tuple(field("net", &Connection::net));
};

template <>
struct Record<Resource> {
  static constexpr std::string_view name = "Resource";
  static constexpr auto fields =
      std::make_tuple(field("resource", &Resource::resource), field("options", &Resource::options),
                      field("connections", &Resource::connections));
};

}  // namespace zundar::json_reader

namespace zundar::velkstatus {

Resource get(const std::string& name) {
  platform::Command cmd;
  cmd.program = "velksetup";
  cmd.args = {"show", "--show-defaults", "--json", name};
  // The run has no time limit, so a tool waiting for input on an inherited stream could block the
  // caller for ever.
  cmd.std_in = platform::Stdio::Null;
  // The control program's question, without a limit as before; but a
  // process the tool leaves running does not hold the answer.
  wait_timeout_interruptible::ToolRun run;
  run.limit = wait_timeout_interruptible::kNoLimit;
  const auto output = wait_timeout_interruptible::run_tool(std::move(cmd), run);
  // Judged before the output is parsed, so a failed run is reported as such and not as a JSON
  // error.
  if (!output.status.success()) throw Error("'velksetup show' not executed successfully");
  utf8::check(output.out);
  // The tool prints a list, which holds just this one resource.
  auto resources = json_reader::read<std::array<Resource, 1>>(output.out);
  Resource& res = resources[0];
  if (res.resource != name) {
    throw Error(
        fmt::format("res name to check ('{}') and velksetup show output ('{}') did not match", name,
                    res.resource));
  }
  // `res` is a reference into the array, so without the move the strings and the connection list
  // would be copied.
  return std::move(res);
}

}  // namespace zundar::velkstatus
