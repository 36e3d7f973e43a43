// The `edit` subcommand: a snippet (or a template for a new one) is edited in
// a temporary file with an instruction header, checked, and moved into place
// in one step once it holds exactly one plugin section of the chosen type.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cluster.hpp"
#include "error.hpp"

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

// Runs `editor` on `tmp_path` and checks what it left there.
EditOutcome edit_editor(const std::string& tmp_path, const std::string& editor,
                        const std::string& type, bool force);

// The check of a snippet's text alone (no editor): the error, or nothing.
std::optional<zundar::Error> check_snippet(const std::string& text, const std::string& type,
                                           bool force);

// Puts the instruction header (with the last pass's error, if any) in front
// of the file's content; removes every line beginning with "#|".
void add_header(const std::string& tmp_path, const std::optional<zundar::Error>& last);
void rm_header(const std::string& tmp_path);

void edit(const std::vector<std::string>& paths, const std::string& snippet_dir,
          const std::string& type, bool force, const ClusterConf& cluster);

}  // namespace zundarctl
