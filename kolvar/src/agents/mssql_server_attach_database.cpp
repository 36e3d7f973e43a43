#include "mssql_server_attach_database.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "../agent_log.hpp"
#include "../platform/files.hpp"
#include "../text.hpp"
#include "../tool.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"

namespace kolvar {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kolvar::mssql_server_attach_database";

const Tool kSqlcmd{"sqlcmd.exe", "sqlcmd.exe"};

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = zundar::utf8::decode(s, i, cp);
    out += n == 0 ? U'\uFFFD' : cp;
    i += n == 0 ? 1 : n;
  }
  return out;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

std::string n_literal(std::string_view s) {
  std::string out = "N'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string bracketed(std::string_view s) {
  std::string out = "[";
  for (char c : s) {
    if (c == ']') out += ']';
    out += c;
  }
  return out + "]";
}

std::string path_text(const fs::path& p) { return zundar::utf8::from_u8string(p.u8string()); }

OcfError walk_error(const std::string& folder, const zundar::Error& e) {
  return OcfError::make(
      OcfStatus::OcfErrGeneric,
      fmt::format("Couldn't read directory {}, error is {}", folder, e.message()));
}

}  // namespace

// ---- glob ----

std::optional<GlobPattern> GlobPattern::parse(std::string_view pattern) {
  GlobPattern g;
  std::u32string p = code_points(zundar::utf8::to_lower(pattern));
  // A trailing slash (not an escaped one) asks for directories.
  if (!p.empty() && p.back() == U'/' && !(p.size() >= 2 && p[p.size() - 2] == U'\\')) {
    g.dir_only_ = true;
    p.pop_back();
  }
  if (p.empty()) return std::nullopt;
  g.anchored_ = p.find(U'/') != std::u32string::npos;
  if (p.front() == U'/') p.erase(0, 1);
  for (size_t i = 0; i < p.size(); ++i) {
    const char32_t c = p[i];
    Token t;
    t.kind = Token::Lit;
    if (c == U'\\') {
      if (i + 1 == p.size()) return std::nullopt;
      t.c = p[++i];
    } else if (c == U'?') {
      t.kind = Token::One;
    } else if (c == U'*') {
      size_t j = i;
      while (j < p.size() && p[j] == U'*') ++j;
      const bool whole_component =
          j - i == 2 && (i == 0 || p[i - 1] == U'/') && (j == p.size() || p[j] == U'/');
      if (whole_component && j == p.size()) {
        t.kind = Token::AnyRest;  // "/**" or "**": everything below
      } else if (whole_component) {
        t.kind = Token::AnyDirs;  // "**/": any number of directories
        ++j;                      // the slash belongs to it
      } else {
        t.kind = Token::Star;
      }
      i = j - 1;
    } else if (c == U'[') {
      t.kind = Token::Class;
      size_t j = i + 1;
      if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) {
        t.negated = true;
        ++j;
      }
      bool first = true;
      for (;; first = false) {
        if (j >= p.size()) return std::nullopt;
        if (p[j] == U']' && !first) break;
        char32_t lo = p[j];
        if (lo == U'\\') {
          if (++j >= p.size()) return std::nullopt;
          lo = p[j];
        }
        char32_t hi = lo;
        if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
          hi = p[j + 2];
          j += 2;
          if (hi < lo) return std::nullopt;
        }
        t.ranges.emplace_back(lo, hi);
        ++j;
      }
      i = j;
    } else {
      t.c = c;
    }
    g.tokens_.push_back(std::move(t));
  }
  return g;
}

bool GlobPattern::match_from(const std::vector<Token>& t, size_t ti, const std::u32string& s,
                             size_t si, std::vector<bool>& failed) {
  const size_t key = ti * (s.size() + 1) + si;
  if (failed[key]) return false;
  const bool m = match_here(t, ti, s, si, failed);
  if (!m) failed[key] = true;
  return m;
}

bool GlobPattern::match_here(const std::vector<Token>& t, size_t ti, const std::u32string& s,
                             size_t si, std::vector<bool>& failed) {
  for (; ti < t.size(); ++ti) {
    const Token& k = t[ti];
    switch (k.kind) {
      case Token::Lit:
        if (si >= s.size() || s[si] != k.c) return false;
        ++si;
        break;
      case Token::One:
        if (si >= s.size() || s[si] == U'/') return false;
        ++si;
        break;
      case Token::Class: {
        if (si >= s.size() || s[si] == U'/') return false;
        bool in = false;
        for (const auto& [lo, hi] : k.ranges) in = in || (s[si] >= lo && s[si] <= hi);
        if (in == k.negated) return false;
        ++si;
        break;
      }
      case Token::Star:
        for (size_t end = si;; ++end) {
          if (match_from(t, ti + 1, s, end, failed)) return true;
          if (end >= s.size() || s[end] == U'/') return false;
        }
      case Token::AnyDirs:
        // Zero directories, or up to and including any later slash.
        if (match_from(t, ti + 1, s, si, failed)) return true;
        for (size_t end = si; end < s.size(); ++end) {
          if (s[end] == U'/' && match_from(t, ti + 1, s, end + 1, failed)) return true;
        }
        return false;
      case Token::AnyRest:
        return true;
    }
  }
  return si == s.size();
}

bool GlobPattern::matches(std::string_view relative_path, bool is_dir) const {
  if (dir_only_ && !is_dir) return false;
  std::u32string s = code_points(zundar::utf8::to_lower(relative_path));
  if (!anchored_) {
    const size_t slash = s.rfind(U'/');
    if (slash != std::u32string::npos) s.erase(0, slash + 1);
  }
  std::vector<bool> failed((tokens_.size() + 1) * (s.size() + 1));
  return match_from(tokens_, 0, s, 0, failed);
}

// ---- batch ----

std::string attach_statement(std::string_view db_name, std::string_view file,
                             std::string_view log_file) {
  return fmt::format(
      "\nIF DB_ID({}) IS NULL CREATE DATABASE {} ON (FILENAME = {}), (FILENAME = {}) FOR "
      "ATTACH;\n",
      n_literal(db_name), bracketed(db_name), n_literal(file), n_literal(log_file));
}

std::vector<std::string> MSSQLServerAttachDatabase::build_batches(
    const std::vector<DatabaseFile>& files, size_t limit) {
  // The whole batch goes to sqlcmd.exe as one argument, and a directory of
  // a few hundred databases with long names makes a command line longer
  // than Windows starts (on Linux, longer than one argument may be). The
  // statements are therefore spread over as many runs as needed, in order.
  // A part begins and ends with a line break, so no run of backslashes
  // spans two parts and each part adds its own quoted length.
  const std::string go = "GO\n";
  const size_t base = command_line_units(kSqlcmd, {"-b", "-x", "-Q", go});
  const size_t go_units = command_line_units(go);
  std::vector<std::string> batches;
  std::string batch;
  size_t units = base;
  for (const auto& f : files) {
    const std::string part =
        attach_statement(f.db_name, f.path, f.parent + kSep + f.db_name + "_log.ldf");
    const size_t cost = command_line_units(part + go) - go_units;
    if (base + cost > limit) {
      throw OcfError::make(
          OcfStatus::OcfErrGeneric,
          fmt::format("the statement that attaches database file {} makes a command line of {} "
                      "characters for sqlcmd.exe, more than the {} a command line can hold",
                      f.path, base + cost, limit));
    }
    if (units + cost > limit) {
      batches.push_back(batch + go);
      batch.clear();
      units = base;
    }
    batch += part;
    units += cost;
  }
  batches.push_back(batch + go);
  return batches;
}

// ---- agent ----

const std::string_view MSSQLServerAttachDatabase::kMetaData = R"(<?xml version="1.0"?>
<!DOCTYPE resource-agent SYSTEM "ra-api-1.dtd">
<resource-agent name="mssql_server_attach_database" version="1.0">
  <version>1.0</version>
  <longdesc lang="en">
  This resource agent attaches the database files found in a directory
  to the local database server with sqlcmd. A database the server already
  knows is left alone; stop detaches nothing.
  </longdesc>
  <shortdesc lang="en">Resource agent for VELK</shortdesc>
  <parameters>
    <parameter name="directory" unique="0" required="1">
      <longdesc lang="en">
      The directory to search for database files, subdirectories included.
      </longdesc>
      <shortdesc lang="en">Directory of the database files</shortdesc>
      <content type="string"/>
    </parameter>
    <parameter name="pattern" unique="0" required="0">
      <longdesc lang="en">
      Glob pattern of the database files, matched without regard to case.
      The log file of each is looked for beside it, named after the data
      file with _log.ldf. Default is *.mdf.
      </longdesc>
      <shortdesc lang="en">Database file pattern</shortdesc>
      <content type="string"/>
    </parameter>
  </parameters>
  <actions>
    <action name="start"        timeout="20" />
    <action name="stop"         timeout="20" />
    <action name="monitor"      timeout="20"
                                interval="0" depth="0" />
    <action name="describe"     timeout="5" />
    <action name="meta-data"    timeout="5" />
  </actions>
</resource-agent>

)";

std::string MSSQLServerAttachDatabase::search_path() const {
  std::string p = config_.directory;
  if (p.empty() || p.back() != kSep) p += kSep;
  return p;
}

std::vector<DatabaseFile> MSSQLServerAttachDatabase::database_files() const {
  const std::string root = search_path();
  const auto glob = GlobPattern::parse(config_.pattern);
  if (!glob) {
    throw OcfError::make(OcfStatus::OcfErrArgs,
                         fmt::format("Couldn't read directory {}, does it exist?", root));
  }
  std::vector<DatabaseFile> found;
  auto take = [&](const fs::path& p) {
    if (!p.has_filename() || !p.has_parent_path()) return;
    std::string path, stem, parent;
    try {
      path = path_text(p);
      stem = path_text(p.stem());
      parent = path_text(p.parent_path());
    } catch (const std::exception&) {
      log::warn(kTarget, "skipping a database file in {}: its name is not valid text", root);
      return;
    }
    if (!zundar::utf8::is_valid(path)) {
      log::warn(kTarget, "skipping database file {}: its path is not valid text",
                debug_quoted(zundar::utf8::lossy(path)));
      return;
    }
    // A line break would end the statement's line and let the rest of the
    // name stand at the start of a line of the batch.
    const std::u32string cps = code_points(path);
    if (std::find_if(cps.begin(), cps.end(), is_control) != cps.end()) {
      log::warn(kTarget, "skipping database file {}: its path holds a control character",
                debug_quoted(path));
      return;
    }
    found.push_back(DatabaseFile{path, stem, parent});
  };
  // Depth first, a directory's contents right after the directory, in the
  // order the file system lists them; links are not followed. A folder that
  // cannot be read fails the start, naming it: its databases would be
  // missing after a failover while the start reported success. Folders are
  // opened from their parents (long-path names on Windows), so depth alone
  // is never such a failure.
  std::function<void(const platform::Directory&, const std::string&, const std::string&)> walk =
      [&](const platform::Directory& dir, const std::string& dir_path, const std::string& rel) {
        std::vector<platform::DirEntry> entries;
        try {
          entries = dir.entries();
        } catch (const zundar::Error& e) {
          throw walk_error(dir_path, e);
        }
        for (const auto& entry : entries) {
          const std::string p =
              dir_path.ends_with(kSep) ? dir_path + entry.name : dir_path + kSep + entry.name;
          const std::string child = rel.empty() ? entry.name : rel + "/" + entry.name;
          if (glob->matches(child, entry.is_dir)) take(fs::path(zundar::utf8::to_u8string(p)));
          if (!entry.is_dir) continue;
          std::optional<platform::Directory> sub;
          try {
            sub.emplace(dir.child(entry.name));
          } catch (const zundar::Error& e) {
            throw walk_error(p, e);
          }
          walk(*sub, p, child);
        }
      };
  std::optional<platform::Directory> top;
  try {
    top.emplace(platform::Directory::open(root));
  } catch (const zundar::Error& e) {
    // A folder that is not there holds no databases: the batch is only its
    // closing line, as on a node where nothing was ever put there. Anything
    // else that keeps the folder from being read still fails the start.
    if (e.kind() == zundar::ErrorKind::NotFound) return found;
    throw walk_error(root, e);
  }
  walk(*top, root, "");
  return found;
}

bool MSSQLServerAttachDatabase::run_queries(const std::string& q, bool may_fail) const {
  // "-x": names in the batch are never read as $(variables).
  const ToolOutput o = run_tool(kSqlcmd, {"-b", "-x", "-Q", q});
  if (o.success()) return true;
  if (!may_fail) {
    log::info(kTarget,
              "when running sqlcmd.exe -b -x -Q {}: exit code of sqlcmd.exe is {} stdout is {} "
              "stderr is {}",
              debug_quoted(q),
              o.code ? fmt::format("ExitStatus(ExitStatus({}))", *o.code)
                     : std::string("ExitStatus(no exit code)"),
              o.out, o.err);
  }
  return false;
}

OcfStatus MSSQLServerAttachDatabase::for_each_database_file() const {
  // A run that fails does not stop the later ones: within one batch the
  // server goes on after a statement that fails, and the databases of the
  // other runs are no less attachable. The failure is reported once all
  // have run, with the text of the runs that failed.
  std::string failed;
  for (const std::string& q : build_batches(database_files())) {
    log::debug(kTarget, "queries are {}", q);
    if (!run_queries(q, false)) failed += q;
  }
  if (!failed.empty()) {
    throw OcfError::make(OcfStatus::OcfErrGeneric,
                         fmt::format("queries {} were not running successfully", failed));
  }
  return OcfStatus::OcfSuccess;
}

OcfStatus MSSQLServerAttachDatabase::start() const { return for_each_database_file(); }
OcfStatus MSSQLServerAttachDatabase::stop() const { return OcfStatus::OcfSuccess; }
OcfStatus MSSQLServerAttachDatabase::monitor() const { return OcfStatus::OcfSuccess; }

OcfStatus MSSQLServerAttachDatabase::meta_data() const {
  write_stdout(kMetaData);
  return OcfStatus::OcfSuccess;
}

OcfStatus MSSQLServerAttachDatabase::describe() const {
  const bool c = describe_colour_on();
  write_stdout(fmt::format("Database attacher for {} (glob pattern {}) is configured",
                           paint(config_.directory, Colour::Blue, c),
                           paint(config_.pattern, Colour::Blue, c)));
  return OcfStatus::OcfSuccess;
}

}  // namespace kolvar
