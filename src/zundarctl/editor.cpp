#include "editor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <utility>

#include "base/utf8.hpp"
#include "config/config.hpp"
#include "console.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "plugin/command_status.hpp"
#include "snippets.hpp"
#include "toml/reader.hpp"

namespace zundarctl {

namespace platform = zundar::platform;
using zundar::Error;

namespace {

constexpr const char* kMountWarning =
    "Mount unit should not be the topmost unit, consider using an OCF file system RA";

std::string trimmed(const std::string& s) { return std::string(zundar::utf8::trim(s)); }

// The absolute path of `path`, which the operator can find from wherever the
// command was started (relative paths here are relative to the installation
// directory).
std::string absolute_path(const std::string& path) {
  std::error_code ec;
  const auto abs = std::filesystem::absolute(zundar::utf8::to_u8string(path), ec);
  return ec ? path : zundar::utf8::from_u8string(abs.u8string());
}

// Removes the temporary file unless it has been moved into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(zundar::utf8::to_u8string(path_)), ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  // Keeps the file; gives its absolute path (absolute_path).
  std::string release() { return absolute_path(std::exchange(path_, {})); }

 private:
  std::string path_;
};

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(zundar::utf8::to_u8string(a), zundar::utf8::to_u8string(b),
                                     ec) &&
         !ec;
}

// The file at `path` (links followed), as read, when it still holds `text`.
std::optional<platform::FileRead> still_holds(const std::string& path, const std::string& text) {
  try {
    platform::FileRead now = platform::FileRead::read(path);
    if (now.content() == text) return now;
  } catch (const Error&) {
  }
  return std::nullopt;
}

}  // namespace

std::string template_for(const std::string& type) {
  if (type == "promoter") {
    // The cluster IP agent is installed as "ipaddr2".
    return "[[promoter]]\n"
           "[promoter.resources.velk-resource-goes-here]\n"
           "start = [\n"
           "    \"ocf:ostrel:ipaddr2 ip=192.0.2.10 nic=\\\"Ethernet Instance 0\\\"\",\n"
           "    \"ocf:ostrel:windows-service service_name=mssqlserver loglevel=debug\"\n"
           "]\n"
           "preferred-nodes = [\"node-a\", \"node-b\", \"node-c\"]\n";
  }
  if (type == "prometheus") {
    return "[[prometheus]]\n"
           "enums = true\n"
           "# address = \":9942\"";
  }
  if (type == "agentx") {
    return "[[agentx]]\n"
           "## adress of the main SNMP daemon AgentX TCP socket\n"
           "# address = \"localhost:705\"\n"
           "# cache-max = 60 # seconds\n"
           "# agent-timeout = 60 # seconds snmpd waits for an answer\n"
           "# peer-states = true # include peer connection and disk states";
  }
  if (type == "umh") {
    return "[[umh]]\n"
           "[[umh.resource]]\n"
           "command = \"slack.sh $VELK_RES_NAME on $(uname -n) from $VELK_OLD_ROLE to "
           "$VELK_NEW_ROLE\"\n"
           "event-type = \"Change\"\n"
           "old.role = { operator = \"NotEquals\", value = \"Primary\" }\n"
           "new.role = \"Primary\"\n"
           "# This is a trivial resource rule example, please see zundar.umh(5) for more "
           "examples";
  }
  if (type == "debugger") {
    return "[[debugger]]\n"
           "# NOTE: make sure the log level in your [[log]] section is at least on level "
           "'debug'";
  }
  throw Error(fmt::format("Unknown type ('{}') to edit", type));
}

namespace {

// The first line that is not blank or a comment must be a table header: the
// daemon reads the snippets appended to the main file as one document, where
// a key line above a snippet's first table belongs to whatever table the text
// before it left open (the main file's, another snippet's), not to this one.
// Only called on text that reads as TOML, where a line is blank (blanks and
// tabs), a comment, a header (it begins with "[") or a key line.
std::optional<Error> check_no_keys_before_first_table(std::string_view text) {
  // A byte order mark is not part of the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    if (line[first] == '[') return std::nullopt;
    std::string shown(zundar::utf8::trim(line));
    return Error(fmt::format(
        "'{}' stands before the first table header: the daemon would read it as part of the "
        "table that the main file or another snippet leaves open; put it below a table header",
        shown));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> check_snippet(const std::string& text, const std::string& type, bool force) {
  zundar::config::Config cfg;
  try {
    cfg = zundar::config::parse_config(text);
  } catch (const Error& e) {
    return e;
  }
  if (nr_plugins(cfg) != 1) return Error("Expected exactly 1 plugin configuration");
  const auto& p = cfg.plugins;
  size_t count = 0;
  if (type == "promoter") {
    count = p.promoter.size();
  } else if (type == "prometheus") {
    count = p.prometheus.size();
  } else if (type == "agentx") {
    count = p.agentx.size();
  } else if (type == "umh") {
    count = p.umh.size();
  } else if (type == "debugger") {
    count = p.debugger.size();
  } else {
    return Error(fmt::format("Unknown type ('{}') to edit", type));
  }
  if (count != 1) return Error(fmt::format("Expected excactly one {} plugin", type));
  if (type == "promoter") {
    for (const auto& [name, res] : p.promoter.front().resources) {
      if (res.start.empty() || !res.start.back().ends_with(".mount")) continue;
      if (!force) return Error(kMountWarning);
      warn(kMountWarning);
    }
  }
  return std::nullopt;
}

namespace {

std::optional<Error> check_live(const std::string& text, const EditTarget& target) {
  try {
    check_live_config(target.main_file, {{target.path, text}});
  } catch (Error& e) {
    return std::move(e).context("The daemon would refuse its configuration with this snippet");
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> check_edit(const std::string& text, const std::string& type, bool force,
                                const EditTarget& target) {
  // The main file, edited like a snippet by its path, begins the document:
  // its key lines are its own.
  if (!same_file(target.path, target.main_file)) {
    // Text that does not read is refused with the reader's own error (line
    // and column): a line of odd white space is no key line.
    try {
      zundar::config::parse_toml(text);
    } catch (const Error& e) {
      return e;
    }
    if (auto e = check_no_keys_before_first_table(text)) return e;
  }
  if (auto e = check_snippet(text, type, force)) return e;
  return check_live(text, target);
}

EditOutcome edit_editor(const std::string& tmp_path, const std::string& editor,
                        const std::string& type, bool force, const EditTarget& target,
                        const std::function<void()>& starting, const std::function<void()>& ended) {
  std::cout.flush();
  std::cerr.flush();
  if (starting) starting();
  zundar::plugin::CommandOutcome outcome = platform::ExitStatus{};
  try {
    platform::Command cmd;
    cmd.program = editor;
    cmd.args = {tmp_path};
    // Ctrl-C reaches the editor too, which decides what it means (many keep
    // running on it); ending this program under it would take the editor's
    // terminal away and leave the saved text in a file nobody names.
    platform::TerminalInterruptsIgnored while_editing;
    outcome = platform::Child::spawn(cmd).wait();
  } catch (const Error& e) {
    outcome = e;
  }
  // The terminal's interrupts are this program's again.
  if (ended) ended();
  try {
    zundar::plugin::map_status(outcome);
  } catch (const Error& e) {
    const bool not_started = std::holds_alternative<Error>(outcome);
    return {not_started ? EditOutcome::Run::NotStarted : EditOutcome::Run::FailedStatus, e};
  }
  std::string text;
  try {
    // The header's lines go before the file is saved; so do the operator's
    // own "#|" lines, which can change what the rest means.
    text = without_header(platform::read_file(tmp_path));
    zundar::utf8::check(text);
  } catch (const Error& e) {
    return {EditOutcome::Run::Ok, e};
  }
  return {EditOutcome::Run::Ok, check_edit(text, type, force, target)};
}

namespace {

std::string header_for(const std::optional<Error>& last) {
  std::string header =
      "#| Please edit the snippet below. Lines beginning with a '#|' will be ignored,\n"
      "#| and an empty file will abort the edit. If an error occurs while saving this file will "
      "be\n"
      "#| reopened with the relevant failures.\n"
      "#|\n";
  if (last) {
    // Every line of the message behind "#|", so none of it can reach the
    // saved snippet.
    std::string lines;
    for (const auto& m : last->chain()) lines += (lines.empty() ? "" : "\n") + m;
    std::istringstream in(lines);
    bool first = true;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      header += (first ? "#| Error: " : "#| ") + line + "\n";
      first = false;
    }
    if (first) header += "#| Error: \n";
  } else {
    header += "#| Happy editing:\n";
  }
  return header;
}

}  // namespace

// Both rewrite the file through a new one that replaces it whole: the file
// is the only copy of the operator's text, which a write that fails halfway
// (a full disk) must not cut short.
void add_header(const std::string& tmp_path, const std::optional<Error>& last) {
  platform::replace_file(tmp_path, header_for(last) + platform::read_file(tmp_path));
}

std::string without_header(std::string_view content) {
  std::string out;
  size_t at = 0;
  while (at < content.size()) {
    const size_t end = content.find('\n', at);
    std::string line(
        content.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string::npos ? content.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("#|")) continue;
    out += line + "\n";
  }
  return out;
}

void rm_header(const std::string& tmp_path) {
  platform::replace_file(tmp_path, without_header(platform::read_file(tmp_path)));
}

namespace {

// The editor's program and where it was taken from, as a message names it:
// EDITOR when it is set (and valid text), else "vi".
struct EditorChoice {
  std::string program;
  std::string origin;
};

EditorChoice editor_choice() {
  const auto value = platform::get_env("EDITOR");
  if (!value) return {"vi", "the default, as EDITOR is not set"};
  if (!zundar::utf8::is_valid(*value)) return {"vi", "the default, as EDITOR is not valid text"};
  return {*value, "from EDITOR"};
}

// The message of an edit whose editor could not be started: the program,
// where it came from and how to choose another.
std::string not_started_message(const EditorChoice& chosen) {
  // The example is the usual way to set a variable in the shell of the
  // platform: an operator on Windows has no "vi", and nothing else tells
  // which variable picks the editor.
#ifdef _WIN32
  constexpr const char* example = "set EDITOR=notepad";
#else
  constexpr const char* example = "export EDITOR=nano";
#endif
  return fmt::format(
      "Could not start the editor '{}' ({}); name the editor's program in EDITOR, for example: "
      "{}",
      chosen.program, chosen.origin, example);
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "'" : ", '") + n + "'";
  return out;
}

// After an edit of several snippets ended early: which were saved, the
// reload of those (asked for here), and which were not.
std::string partly_saved(const std::vector<std::string>& paths,
                         const std::vector<std::string>& saved) {
  std::vector<std::string> not_saved;
  for (const auto& p : paths) {
    if (std::find(saved.begin(), saved.end(), p) == saved.end()) not_saved.push_back(p);
  }
  if (saved.empty()) return fmt::format("Nothing was saved ({})", quoted_list(not_saved));
  std::string reload = "the daemon was asked to reload";
  try {
    reload_if_changed(saved.size());
  } catch (const Error& e) {
    reload = fmt::format("the daemon could not be asked to reload: {}", e.joined());
  }
  return fmt::format("Saved {} ({}); not saved: {}", quoted_list(saved), reload,
                     quoted_list(not_saved));
}

}  // namespace

void edit(const std::vector<std::string>& paths, const std::string& snippet_dir,
          const std::string& main_file, const std::string& type, bool force, const ClusterConf&) {
  // A name the daemon cannot read stops it at its next reload or start;
  // refused before any editor opens, so no work is lost on it.
  for (const auto& path : paths) check_snippet_name(path);
  const EditorChoice chosen = editor_choice();
  const std::string& editor = chosen.program;
  std::vector<std::string> saved;
  // Edits one snippet; true when it was saved.
  auto edit_one = [&](const std::string& path) -> bool {
    TempFile tmp(zundar::with_context(fmt::format("Could not edit {}", path), [&] {
      return platform::create_temp_file(snippet_dir, ".zundarctl-edit-", ".tmp");
    }));
    const bool from_template = !path_exists(path);
    const std::string original = from_template ? template_for(type) : platform::read_file(path);
    // What the operator began with (the template, for a new snippet), read
    // the way a result is: without "#|" lines or carriage returns, so that a
    // snippet handed back as it was counts as unchanged whatever its line
    // ends. Taken once: a change saved in a pass that failed is still a
    // change when a later pass keeps it. A template handed back untouched
    // (an editor closed without saving) creates nothing.
    const std::string before = trimmed(without_header(original));
    // The text of the last pass, without the header: what is saved.
    std::string text = original;

    // An error that ends the command names the snippet, and, while the file
    // holds a change, the file that keeps it, or says that none does.
    auto keep_edit = [&](Error e) -> Error {
      std::optional<std::string> now;
      try {
        now = platform::read_file(tmp.path());
      } catch (const Error&) {
      }
      const std::string what = fmt::format("Could not edit {}", path);
      if (!now) {
        // The editor took the file away (or it cannot be read): whatever it
        // held is out of reach.
        return std::move(e).context(what + "; the edit could not be kept");
      }
      const std::string edited = without_header(*now);
      const std::string shown = trimmed(edited);
      if (shown.empty() || shown == before) {
        // Nothing of the operator's to keep; a system error (a full disk
        // before the editor opened) still names the snippet it was about.
        if (e.os_code() != 0) return std::move(e).context(what);
        return e;
      }
      // The header goes if it can; a failure (the disk still full) keeps it,
      // in front of all of the operator's text.
      try {
        if (edited != *now) platform::replace_file(tmp.path(), edited);
      } catch (const Error&) {
      }
      const std::string kept = tmp.release();
      return std::move(e).context(fmt::format("{}, the edit is kept in {}", what, kept));
    };

    std::optional<Error> last;
    bool aborted = false;
    // Held from the last check to the move: another command that changes
    // the snippets meanwhile (another edit saving the same plugin) could
    // otherwise pass its check too, and together they would go live.
    std::optional<platform::DirectoryLock> lock;
    // From the editor's end to the save, the text is only in the temporary
    // file: an interrupt or a stop meanwhile (the check, which may wait for
    // the tools' versions, a wait for the lock, or the rewrite that hands a
    // refused text back to the editor) says where it is.
    std::optional<platform::ExitNote> note;
    const std::string note_text = fmt::format("\nInterrupted: the edit of {} is kept in {}\n", path,
                                              absolute_path(tmp.path()));
    try {
      for (;;) {
        // A new file with the header in front replaces the last one whole:
        // a write that fails leaves the operator's text as it was.
        const std::string given = header_for(last) + text;
        platform::replace_file(tmp.path(), given);
        EditOutcome outcome = edit_editor(
            tmp.path(), editor, type, force, EditTarget{path, main_file}, [&] { note.reset(); },
            [&] { note.emplace(note_text); });
        const std::string content = platform::read_file(tmp.path());
        // An editor that cannot run, or that fails without touching the file,
        // would otherwise reopen the same text for ever.
        if (outcome.run == EditOutcome::Run::NotStarted) {
          throw std::move(*outcome.error).context(not_started_message(chosen));
        }
        if (outcome.run == EditOutcome::Run::FailedStatus && content == given) {
          throw std::move(*outcome.error);
        }
        last = std::move(outcome.error);
        text = without_header(content);
        const std::string after = trimmed(text);
        if (after.empty()) {
          note.reset();
          warn("Edit aborted, empty file saved");
          aborted = true;
          break;
        }
        // Unchanged: the snippet and its modification time stay as they are.
        if (after == before) {
          note.reset();
          warn("Edit aborted, no new changes have been made");
          aborted = true;
          break;
        }
        if (!last) {
          // Checked again now that no other command changes the snippets;
          // a refusal goes back to the editor like any other.
          lock.emplace(platform::DirectoryLock::take(snippet_dir));
          zundar::utf8::check(text);
          last = check_live(text, EditTarget{path, main_file});
          if (!last) break;
          lock.reset();
        }
      }
    } catch (Error& e) {
      // A system error (a full disk) that comes after a refusal must not
      // hide it: the operator mends both before the text can go live.
      if (last && e.os_code() != 0) {
        e.context(fmt::format("The text is refused ({}), and could not go back to the editor",
                              last->joined()));
      }
      throw keep_edit(std::move(e));
    }
    if (aborted) return false;
    try {
      if (from_template) {
        // A new snippet must not replace a file of that name that someone
        // else created while the editor ran. It is made like any new file,
        // with the directory's default permissions.
        if (!platform::create_new_file(path, text)) {
          throw Error(fmt::format(
              "'{}' already exists (made while it was edited, or a link that leads nowhere), and "
              "a new snippet replaces nothing",
              path));
        }
      } else {
        // Another edit (or a disable, an rm) that changed the snippet while
        // the editor ran would be lost unseen under this one.
        std::optional<platform::FileRead> now = still_holds(path, original);
        if (!now) throw Error(fmt::format("'{}' was changed while it was edited", path));
        // Through links to the file they lead to, which keeps its
        // permissions; the links stay. Only the file just checked is
        // replaced: one that another program put there since is kept, and
        // the save fails saying so.
        platform::replace_file(std::move(*now), text);
      }
    } catch (Error& e) {
      // The operator's edit stays where it is, and the message says where.
      try {
        if (platform::read_file(tmp.path()) != text) platform::replace_file(tmp.path(), text);
      } catch (const Error&) {
        // Still behind the header, all of it.
      }
      const std::string kept = tmp.release();
      throw std::move(e).context(
          fmt::format("Could not save the {}snippet {}, the edit is kept in {}",
                      from_template ? "new " : "", path, kept));
    }
    note.reset();
    return true;
  };
  for (size_t i = 0; i < paths.size(); ++i) {
    try {
      if (edit_one(paths[i])) saved.push_back(paths[i]);
    } catch (Error& e) {
      if (paths.size() == 1) throw;
      // The snippets saved before are live on disk: the daemon is asked to
      // take them, and the operator is told which are and which are not.
      throw std::move(e).context(partly_saved(paths, saved));
    }
  }
  reload_if_changed(saved.size(), main_file);
}

}  // namespace zundarctl
