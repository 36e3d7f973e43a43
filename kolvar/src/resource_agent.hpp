// The status, the error and the interface every agent offers, with the
// dispatch from action word to operation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kolvar {

enum class OcfStatus : std::uint8_t {
  OcfSuccess = 0,
  OcfErrGeneric = 1,
  OcfErrArgs = 2,
  OcfErrUnimplemented = 3,
  OcfErrPerm = 4,
  OcfErrInstalled = 5,
  OcfErrConfigured = 6,
  OcfNotRunning = 7,
  OcfRunningMaster = 8,
  OcfFailedMaster = 9,
};

// "OcfNotRunning" and so on.
std::string_view status_name(OcfStatus s);
inline int exit_code(OcfStatus s) { return static_cast<int>(s); }

// Travels unchanged from where it arises to the program's entry.
struct OcfError {
  OcfStatus code;
  std::string msg;

  static OcfError make(OcfStatus code, std::string msg) { return OcfError{code, std::move(msg)}; }
  // "OCF Result is <status> msg is <msg>".
  std::string text() const;
};

// Every operation returns a status or throws an OcfError. Operations an
// agent does not offer keep the default, which fails with
// OcfErrUnimplemented.
class ResourceAgent {
 public:
  virtual ~ResourceAgent() = default;

  virtual OcfStatus start() const = 0;
  virtual OcfStatus stop() const = 0;
  virtual OcfStatus promote() const;
  virtual OcfStatus demote() const;
  virtual OcfStatus monitor() const = 0;
  virtual OcfStatus meta_data() const = 0;
  virtual OcfStatus mask() const;
  virtual OcfStatus unmask() const;
  virtual OcfStatus describe() const = 0;
  virtual OcfStatus migrate_to() const;
  virtual OcfStatus node_lost() const;

  // Runs the operation the action word names; "No such OCF action: {}"
  // (OcfErrArgs) for any other word. The word is compared exactly.
  OcfStatus mux(std::string_view action) const;
  OcfStatus run(std::string_view action) const { return mux(action); }
};

// Writes to standard output and flushes. A failed write is an internal
// fault: a description goes to standard error and the process ends with
// exit code 101.
void write_stdout(std::string_view text);

// Colours of the describe texts (standard output).
enum class Colour { Red = 31, Green = 32, Blue = 34, Magenta = 35 };
// Whether describe texts are coloured: CLICOLOR_FORCE other than "0" turns
// it on, then NO_COLOR (any value) off, then CLICOLOR other than "0" (or
// unset) on a terminal on.
bool describe_colour_on();
// The text in the colour when `on`, else the bare text.
std::string paint(std::string_view text, Colour c, bool on);

}  // namespace kolvar
