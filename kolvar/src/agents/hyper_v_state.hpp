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

// This process's hold on the state: the lock, taken on the lock file beside
// the file that is written (the state file, or the file that it leads to
// when it is a link: every node whose link leads to one shared file takes one
// lock), and the state file's path as configured. Dropping it releases the
// lock.
//
// The lock sits on a file of its own, which is never replaced: the state
// file is, by every write, and a process that waited for a lock on the old
// file would find it granted on a file no longer there and write over a
// newer one. Windows also refuses to replace a file that another process
// holds open, as waiters on its lock would.
struct VmStateFile {
  zundar::platform::FileLock lock;
  std::string path;
  // The file that read_vm_state read, kept until the write that replaces
  // it.
  std::optional<zundar::platform::FileRead> read = {};
  // The file read and replaced: `path` with its links followed.
  const std::string& target() const { return lock.target(); }
};

// Takes the lock, waiting as long as another process holds it, creating the
// lock file when it is missing; then creates the state file holding the
// empty state when it does not exist yet. A state file that is a link whose
// target cannot be reached (a share that is away) is never replaced by a
// file of its own: the operation fails, naming the link and its target, and
// nothing is made. OcfErrArgs "Could not open file {} for writing, error is
// {}" or "Could not lock file {}, error is {}".
VmStateFile open_and_lock_vm_state(const std::string& metadata_path);
// The whole state. Content that does not parse, bytes that are not UTF-8
// included: OcfErrArgs "Could not parse {} as JSON, error is {}". A file
// that cannot be read: OcfErrArgs "Could not read file {}, error is {}".
// Either way the file is left as it is.
AllVMs read_vm_state(VmStateFile& f);

// The steps of a write, in order, for the test seam below.
enum class WriteStep { TempCreated, HalfWritten, Written, Flushed, Closed, Replaced };
// Called after each step; it may end the process or throw zundar::Error to
// stand for a failure there. Tests alone set it.
using WriteStepHook = void (*)(WriteStep);

// Replaces the content in one step: the text is written to the lock's
// temporary file beside the file written, flushed to the disk and then moved
// over it. Only the file that read_vm_state read (or, without a read, the
// one there when the write begins) is replaced: when another file has taken
// its name meanwhile the write fails, naming the file, and leaves that file
// as it is. On any failure the old file stays whole and the temporary file
// is removed; a process killed on the way leaves the old file whole too (and
// a temporary file, which the next write replaces). OcfErrArgs
// "Could not write JSON {} to file {} error is {}" (the temporary file) or
// "Could not replace file {} with {} error is {}".
void write_vm_state(VmStateFile& f, const AllVMs& v, WriteStepHook after_step = nullptr);

}  // namespace kolvar
