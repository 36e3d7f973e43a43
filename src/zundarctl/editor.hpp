// The `edit` subcommand: a snippet (or a template for a new one) is edited in
// a temporary file with an instruction header, checked, and moved into place
// in one step once it holds exactly one plugin section of the chosen type.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cluster.hpp"

namespace zundarctl {

// The text a new snippet of `type` starts from; fails with "Unknown type
// ('{}') to edit".
std::string template_for(const std::string& type);

// How one editor pass ended.
struct EditOutcome {
  enum class Run { Ok, NotStarted, FailedStatus };
  Run run = Run::Ok;
  // The error the next header shows; empty when the snippet is good.
  std::optional<zundar::Error> error;
};

// Where an edit goes: the snippet's path and the main file whose
// configuration the daemon reads with it.
struct EditTarget {
  std::string path;
  std::string main_file;
};

// Runs `editor` on `tmp_path` and checks what it left there, without the
// header lines: the text that is saved. `starting`, when given, is called
// just before the editor starts; `ended` once it has ended (or could not
// start), before the check.
EditOutcome edit_editor(const std::string& tmp_path, const std::string& editor,
                        const std::string& type, bool force, const EditTarget& target,
                        const std::function<void()>& starting = {},
                        const std::function<void()>& ended = {});

// The check of a snippet's text alone (no editor): the error, or nothing.
std::optional<zundar::Error> check_snippet(const std::string& text, const std::string& type,
                                           bool force);

// check_snippet, then the check of the configuration the daemon would read
// with `text` saved at the target's path.
std::optional<zundar::Error> check_edit(const std::string& text, const std::string& type,
                                        bool force, const EditTarget& target);

// Puts the instruction header (with the last pass's error, if any) in front
// of the file's content; removes every line beginning with "#|".
void add_header(const std::string& tmp_path, const std::optional<zundar::Error>& last);
void rm_header(const std::string& tmp_path);

// A text without its lines that begin with "#|", each line ending in a line
// feed (a carriage return before it dropped): what rm_header leaves.
std::string without_header(std::string_view text);

void edit(const std::vector<std::string>& paths, const std::string& snippet_dir,
          const std::string& main_file, const std::string& type, bool force,
          const ClusterConf& cluster);

}  // namespace zundarctl
