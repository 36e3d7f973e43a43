/*
 * Asks `velksetup` for the status of one resource and reduces its JSON answer to a PrimaryOn. The
 * output is read into StatusResource records, each holding its StatusConnection entries, by way of
 * the Record field tables and the role reader. get_primary then looks at the local role first and
 * at the peers after it; display and terminal put the result into words.
 */
#include "model/primary.hpp"

#include "base/error.hpp"
#include "model/velk.hpp"
#include "platform/process.hpp"
#include "util/json_reader.hpp"
#include "util/utils.hpp"
#include "util/wait_timeout_interruptible.hpp"

namespace zundar::velk {

namespace {

struct StatusConnection {
  std::string name;
  Role peer_role;
};

struct StatusResource {
  Role role;
  std::vector<StatusConnection> connections;
};

}  // namespace

}  // namespace zundar::velk

namespace zundar::json_reader {

// A role as the tool writes it, compared exactly.
void read_value(const Document&, const Json& v, velk::Role& out) {
  if (!v.is_string()) throw invalid_type(v, "a role");
  const auto& text = v.get_ref<const std::string&>();
  const auto role = velk::Role::try_parse(text);
  if (!role) {
    // Any other text throws here instead of being read as `Unknown`.
    throw Error(
        fmt::format("unknown variant `{}`, expected one of `Unknown`, `Primary`, `Secondary`",
                    text),
        ErrorKind::InvalidData);
  }
  out = *role;
}

template <>
struct Record<velk::StatusConnection> {
  static constexpr std::string_view name = "Connection";
  // Pairs each JSON key with its member; `peer-role` could not be a C++ identifier.
  static constexpr auto fields =
      std::make_tuple(field("name", &velk::StatusConnection::name),
                      field("peer-role", &velk::StatusConnection::peer_role));
};

template <>
struct Record<velk::StatusResource> {
  static constexpr std::string_view name = "Resource";
  static constexpr auto fields =
      std::make_tuple(field("role", &velk::StatusResource::role),
                      field("connections", &velk::StatusResource::connections));
};

}  // namespace zundar::json_reader

namespace zundar::velk {

std::string PrimaryOn::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Local>) return v.node;
        if constexpr (std::is_same_v<T, Remote>) return v.connection;
        return "unknown";
      },
      value_);
}

std::string PrimaryOn::terminal(bool) const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Local>) return "this node";
        // A connection `alpha` gives "node 'alpha'" here, but plain "alpha" from display.
        if constexpr (std::is_same_v<T, Remote>) return fmt::format("node '{}'", v.connection);
        return "<unknown>";
      },
      value_);
}

PrimaryOn get_primary(const std::string& res) {
  platform::Command cmd;
  cmd.program = "velksetup";
  cmd.args = {"status", "--json", res};
  cmd.std_in = platform::Stdio::Null;
  // The control program's question, without a limit as before; but a
  // process the tool leaves running does not hold the answer.
  wait_timeout_interruptible::ToolRun run;
  run.limit = wait_timeout_interruptible::kNoLimit;
  const auto output = wait_timeout_interruptible::run_tool(std::move(cmd), run);
  // Checked before the parse, so that output of a failed run is not taken for a status.
  if (!output.status.success()) throw Error("'velksetup status' not executed successfully");
  const auto resources = json_reader::read<std::vector<StatusResource>>(output.out);
  // An empty list must stop here, since front() needs an element.
  if (resources.size() != 1) throw Error("resources length from velksetup status not exactly 1");
  const StatusResource& r = resources.front();
  // The local role wins, even if a peer is listed as Primary too.
  if (r.role == Role::Primary) return PrimaryOn::Local{utils::uname_n()};
  // The first match decides: peers a Secondary, b Primary and c Primary give Remote{"b"}.
  for (const auto& c : r.connections) {
    if (c.peer_role == Role::Primary) return PrimaryOn::Remote{c.name};
  }
  // Also reached without connections or with peers in role Unknown: None says that no Primary was
  // seen, not that there is none.
  return PrimaryOn::None{};
}

}  // namespace zundar::velk
