// File moves and temporary files with the guarantees the control program's
// snippet commands need: a rename that never replaces a file that appeared
// in the meantime, and one atomic move that does replace.
#pragma once

#include <string>
#include <string_view>

namespace zundar::platform {

// Gives `from` the name `to`, failing with the system's error (an "already
// exists" error included) when `to` exists, even when it was created an
// instant before.
void rename_noreplace(const std::string& from, const std::string& to);

// Moves `from` over `to` in one step, replacing a file that is there.
void rename_replace(const std::string& from, const std::string& to);

// Creates a new, empty file in `dir` whose name begins with `prefix` and ends
// in `suffix`, and returns its path. No handle on it stays open. Fails with
// the system's error.
std::string create_temp_file(const std::string& dir, const std::string& prefix,
                             const std::string& suffix);

// Writes `data` as the whole content of the file at `path`, creating it when
// missing. Fails with the system's error.
void write_file(const std::string& path, std::string_view data);

// Whether `path` (UTF-8) is a directory itself, not a link or junction to
// one: a walk that descends only into these never follows a link. False
// when it cannot be told.
bool is_plain_directory(const std::string& path);

}  // namespace zundar::platform
