/*
 * Renders a filled-in Status as either one compact JSON line or text for the terminal. The two
 * renderers only read the struct and share no other state, so they can be called in any order and
 * repeatedly. Both walk the plugin lists in the same order, promoters first and AgentX last. The
 * JSON side can throw on a bad path, while the terminal side can open TCP connections when asked
 * to be verbose.
 */
#include "status.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "console.hpp"
#include "platform/tcp.hpp"

namespace zundarctl {

using ordered_json = nlohmann::ordered_json;

namespace {

// Refuses a bad path here because the replacing dump at the end of json() would otherwise alter it
// silently, and the reader would get the name of a different file. The result refers to the
// argument, so that string must outlive its use.
const std::string& checked_path(const std::string& path) {
  if (!zundar::utf8::is_valid(path)) throw zundar::Error("path contains invalid UTF-8 characters");
  return path;
}

std::string state_text(UnitActiveState s) { return std::string(zundar::systemd::display(s)); }

}  // namespace

// A plugin kind without entries still gets its key: an empty Status gives
// {"promoter":[],"prometheus":[],"debugger":[],"umh":[],"agentx":[]}.
std::string Status::json() const {
  ordered_json out = ordered_json::object();
  ordered_json list = ordered_json::array();
  for (const auto& p : promoter) {
    ordered_json states = ordered_json::array();
    for (const auto& s : p.ocf_state) {
      ordered_json o = ordered_json::object();
      // ordered_json keeps insertion order, so the order of these assignments is the order of the
      // keys in the output.
      o["ocf_state"] = s.ocf_state;
      o["description_text"] = s.description_text;
      o["status_dot"] = s.status_dot;
      states.push_back(std::move(o));
    }
    ordered_json o = ordered_json::object();
    o["velk_resource"] = p.velk_resource;
    o["path"] = checked_path(p.path);
    o["primary_on"] = p.primary_on.display();
    o["ocf_state"] = std::move(states);
    list.push_back(std::move(o));
  }
  out["promoter"] = std::move(list);
  // The list was moved from just above; it needs a fresh array before it is filled again.
  list = ordered_json::array();
  for (const auto& p : prometheus) {
    ordered_json o = ordered_json::object();
    o["path"] = checked_path(p.path);
    o["address"] = p.address.to_string();
    o["status"] = state_text(p.status);
    list.push_back(std::move(o));
  }
  out["prometheus"] = std::move(list);
  list = ordered_json::array();
  for (const auto& d : debugger) {
    ordered_json o = ordered_json::object();
    o["path"] = checked_path(d.path);
    o["status"] = state_text(d.status);
    list.push_back(std::move(o));
  }
  out["debugger"] = std::move(list);
  list = ordered_json::array();
  for (const auto& u : umh) {
    ordered_json o = ordered_json::object();
    o["path"] = checked_path(u.path);
    o["status"] = state_text(u.status);
    list.push_back(std::move(o));
  }
  out["umh"] = std::move(list);
  list = ordered_json::array();
  for (const auto& a : agentx) {
    ordered_json o = ordered_json::object();
    o["path"] = checked_path(a.path);
    o["address"] = a.address;
    o["status"] = state_text(a.status);
    list.push_back(std::move(o));
  }
  out["agentx"] = std::move(list);
  // Descriptions come from agents and may hold anything: bad bytes become
  // U+FFFD instead of failing the whole report.
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Without any plugin the result is an empty string.
std::string Status::terminal(bool verbose) const {
  std::string out;
  for (const auto& p : promoter) {
    out += p.path + ":\n";
    out += fmt::format("Promoter: Resource {} currently active on {}\n", p.velk_resource,
                       p.primary_on.terminal(false));
    for (const auto& s : p.ocf_state) {
      out += "   " + s.status_dot + " " + s.description_text + "\n";
    }
    out += "\n";
  }
  for (const auto& p : prometheus) {
    out += fmt::format("Prometheus: listening on {}\n", bold_green(p.address.to_string()));
    // Without verbose no connection is attempted, so the report does not wait on the network.
    if (!verbose) continue;
    for (const auto& addr : p.address.to_socket_addrs()) {
      // An empty result means the connection succeeded; otherwise it holds the reason. Addresses
      // are tried one after another, so waits add up: three that never answer can take about six
      // seconds.
      const auto failure = zundar::platform::tcp_connect_test(addr, std::chrono::seconds(2));
      out +=
          fmt::format("TCP Connect ({}): {}\n", zundar::net::to_string(addr),
                      failure ? bold_red("failed") + " (" + *failure + ")" : bold_green("success"));
    }
  }
  for (size_t i = 0; i < debugger.size(); ++i) {
    out += fmt::format("Debugger: {}\n", bold_green("started"));
  }
  for (size_t i = 0; i < umh.size(); ++i) out += fmt::format("UMH: {}\n", bold_green("started"));
  for (const auto& a : agentx) {
    out += fmt::format("AgentX: connecting to main agent at {}\n", bold_green(a.address));
  }
  return out;
}

// The verbose flag has no effect on JSON.
std::string Status::format(Format f, bool verbose) const {
  return f == Format::Json ? json() : terminal(verbose);
}

}  // namespace zundarctl
