// The Hyper-V agent's state file "vm-state.json": for every machine the agent
// manages, the instance (GUID) that last ran under its control, the node that
// ran it, whether that node was since reported lost, and when the record was
// last refreshed. Agents on every node that shares the metadata directory
// read and rewrite it, each read-modify-write under an exclusive lock on the
// whole file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"

namespace kolvar {

// A point in time in UTC, to the nanosecond.
struct UtcTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // below 1'000'000'000

  static UtcTime now();
  bool operator==(const UtcTime&) const = default;
};

// RFC 3339 in UTC with "Z"; the fraction only when it is not zero, with 3, 6
// or 9 digits, the fewest that hold it exactly.
std::string format_rfc3339(UtcTime t);
// Any RFC 3339 date-time with "Z" or an offset, converted to UTC. Empty for
// anything else, and for a time outside the years 0000 to 9999 in UTC (which
// could not be written back in the same form).
std::optional<UtcTime> parse_rfc3339(std::string_view s);

struct VMState {
  std::string guid;
  std::string node;
  bool lost = false;
  UtcTime timestamp;
  bool operator==(const VMState&) const = default;
};

struct AllVMs {
  // Keyed by the configured machine name.
  std::map<std::string, VMState> vms;
  bool operator==(const AllVMs&) const = default;
};

// The compact JSON text the file holds.
std::string render_vm_state(const AllVMs& v);
// Reads the file's JSON text. On failure gives the reason in `error`: bytes
// that are not UTF-8, a missing field, a field given twice, a wrong type or
// length in any record (an earlier record of a machine name given twice
// included), or the JSON reader's own message.
std::optional<AllVMs> parse_vm_state(std::string_view text, std::string& error);

// Whether `s` is a GUID in its usual text form (8-4-4-4-12 hexadecimal
// digits). The recorded GUID comes from a file other nodes write; it is
// checked before it goes into a path.
bool is_guid(std::string_view s);

// `metadata_path`, the system's path separator and "vm-state.json".
std::string vm_state_path(const std::string& metadata_path);

// The open state file while this process holds its lock. Closing it (or
// dropping it) releases the lock.
struct VmStateFile {
  zundar::platform::SharedFile file;
  std::string path;
};

// Opens the state file, creating it holding the empty state when it does not
// exist yet, and locks it, waiting as long as another process holds it.
// OcfErrArgs "Could not open file {} for writing, error is {}" or "Could not
// lock file {}, error is {}".
VmStateFile open_and_lock_vm_state(const std::string& metadata_path);
// The whole state. Content that does not parse, bytes that are not UTF-8
// included: OcfErrArgs "Could not parse {} as JSON, error is {}". A file
// that cannot be read: OcfErrArgs "Could not read file {}, error is {}".
// Either way the file is left as it is.
AllVMs read_vm_state(VmStateFile& f);
// Replaces the content: the text is written from the beginning, then the
// file is cut at its end and flushed, so it is never left empty on the way.
void write_vm_state(VmStateFile& f, const AllVMs& v);

}  // namespace kolvar
