// The database attach agent: attaches the database files found in one
// directory to the local database server with "sqlcmd.exe".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../env_config.hpp"
#include "../resource_agent.hpp"
#include "../tool.hpp"

namespace kolvar {

struct MSSQLServerAttachDatabaseConfig {
  std::string directory;
  std::string pattern;
  static std::string default_pattern() { return "*.mdf"; }
  template <class F>
  void fields(F& f) {
    f.required("directory", directory);
    f.with_default("pattern", pattern, default_pattern());
  }
};

// A gitignore-style glob matched without regard to letter case against a
// path relative to the walk's root, with "/" between its components. A
// pattern without a slash (other than a trailing one) matches an entry's
// name at any depth; one with a slash matches the whole relative path. "*"
// and "?" stay within one component, "**/", "/**/" and "/**" span any
// number of them, "[...]" is a class ("!" or "^" negates), a backslash
// takes the next character literally, and a trailing "/" matches
// directories only.
class GlobPattern {
 public:
  // None for a pattern that is not a valid glob (an unclosed class, a
  // backslash at the end, an empty pattern).
  static std::optional<GlobPattern> parse(std::string_view pattern);
  bool matches(std::string_view relative_path, bool is_dir) const;

 private:
  struct Token {
    enum Kind { Lit, One, Star, AnyDirs, AnyRest, Class } kind = Lit;
    char32_t c = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  // `failed` remembers the (token, position) pairs known not to match, so
  // that several "*" against a long name cost no more than their product
  // with the name's length instead of growing with its power.
  static bool match_from(const std::vector<Token>& t, size_t ti, const std::u32string& s, size_t si,
                         std::vector<bool>& failed);
  static bool match_here(const std::vector<Token>& t, size_t ti, const std::u32string& s, size_t si,
                         std::vector<bool>& failed);

  std::vector<Token> tokens_;
  bool anchored_ = false;
  bool dir_only_ = false;
};

// The statement for one database file: attach it under `db_name` with
// `log_file` unless the server knows a database of that name. Names and
// paths stand as N'...' literals with single quotes doubled, the database as
// a [bracketed] name with closing brackets doubled. Begins with a line break
// and ends with a semicolon and a line break; its one line begins with fixed
// text, so no name can start a line that sqlcmd would read as a command.
std::string attach_statement(std::string_view db_name, std::string_view file,
                             std::string_view log_file);

// A found file, its name and the directory that holds it.
struct DatabaseFile {
  std::string path;
  std::string db_name;
  std::string parent;
};

class MSSQLServerAttachDatabase : public ResourceAgent {
 public:
  static MSSQLServerAttachDatabase make(MSSQLServerAttachDatabaseConfig config) {
    return MSSQLServerAttachDatabase(std::move(config));
  }

  OcfStatus start() const override;
  OcfStatus stop() const override;
  OcfStatus monitor() const override;
  OcfStatus meta_data() const override;
  OcfStatus describe() const override;

  // `directory` with the path separator appended when it does not end in
  // one.
  std::string search_path() const;
  // The matching entries in the order the walk meets them; entries whose
  // path is not text or holds a control character are left out with a
  // warning (other nodes write that directory).
  std::vector<DatabaseFile> database_files() const;
  // The statements for `files`, in order, split over as few sqlcmd.exe runs
  // as keep each run's command line within `limit` UTF-16 code units; each
  // batch ends with "GO". No file: one batch of "GO" alone. A statement
  // that no command line can hold: OcfErrGeneric naming its file, before
  // anything runs.
  static std::vector<std::string> build_batches(const std::vector<DatabaseFile>& files,
                                                size_t limit = kCommandLineLimit);

  static const std::string_view kMetaData;

 private:
  explicit MSSQLServerAttachDatabase(MSSQLServerAttachDatabaseConfig config)
      : config_(std::move(config)) {}
  OcfStatus for_each_database_file() const;
  bool run_queries(const std::string& q, bool may_fail) const;

  MSSQLServerAttachDatabaseConfig config_;
};

}  // namespace kolvar
