// Helpers shared by the test programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zundar::testing {

// Directory of the running test executable (the fakes are copied there).
std::string exe_dir();

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);

// The process id a fake wrote with its "pidfile" step, once the file is
// there and complete; empty if it does not come within `within`.
std::optional<uint32_t> read_pidfile(const std::filesystem::path& p,
                                     std::chrono::milliseconds within);
// Whether the process has ended (or was never there) within `within`. A
// process that has ended but is still waiting for its parent to reap it
// counts as ended.
bool process_ended(uint32_t pid, std::chrono::milliseconds within);
// Ends a process left behind by a failed test; best effort.
void kill_process(uint32_t pid);
// Processor time (user and system) the whole process has used so far, in
// seconds: for checks that a loop waits rather than spins.
double process_cpu_seconds();

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points the process's standard error at `path` for the lifetime of the
// object, for code that writes there directly.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path);
  ~StderrToFile();
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int saved_;
};

// The fake outside programs: points FAKE_DIR at a fresh directory where the
// test writes scenarios and reads the calls made.
class Fakes {
 public:
  Fakes();
  void scenario(const std::string& program, const std::string& text) const;
  // Path of the fake installed under `program` beside the test executable.
  static std::string program_path(const std::string& program);
  // The call log's lines.
  std::vector<std::string> calls() const;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Installs the fake outside program as the resource agent
// "<base>/ocf/<vendor>/<agent>" (with the platform's executable suffix). It
// answers from "<FAKE_DIR>/<agent>.scenario" and logs to FAKE_DIR's call log.
void install_fake_agent(const std::filesystem::path& base, const std::string& vendor,
                        const std::string& agent);

}  // namespace zundar::testing
