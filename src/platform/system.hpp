// Operating-system services of the process itself: error texts, the
// executable's path, the working directory, standard streams and terminals,
// appended files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zundar {
class Error;
}

namespace zundar::platform {

// The calling thread's last system error code (errno or GetLastError).
int last_error_code();
// "<system text> (os error N)".
std::string error_text(int code);
// An Error of kind Os (or NotFound) for `code`.
Error os_error(int code);
Error last_os_error();
bool is_not_found_error(int code);

// Full path of the running executable; fails with "cannot get module file name".
std::string executable_path();
void set_current_dir(const std::string& dir);
std::string current_dir();

enum class StdStream { In, Out, Err };
bool is_terminal(StdStream s);
// Lets the console interpret ANSI colour sequences (nothing to do on POSIX).
void enable_console_colors();

// Writes straight to the process's standard error, bypassing any buffering
// C or C++ stream. Errors are ignored.
void write_stderr(std::string_view text);
// Reopens standard error on `path`, appending and creating it when missing.
// Both the system handle and the C runtime's descriptor 2 follow. On
// Windows the standard error the process had before stays open for
// write_original_stderr (not inherited by children).
void redirect_stderr_to_file(const std::string& path);
// Writes to the standard error the process had before the first
// redirect_stderr_to_file (the console, for a program started from one).
// False when it had none or the write failed. POSIX keeps nothing and
// returns false: its service frame cannot fail to start, and a kept
// descriptor would hold a caller's pipe open for the daemon's whole life.
bool write_original_stderr(std::string_view text);

// The whole content of the file at `path`; fails with the system's error.
std::string read_file(const std::string& path);

// A file opened for appending (created when missing). Every write goes to the
// system at once, so a line written whole is never split or held back.
class AppendFile {
 public:
  // Fails with the system's error.
  explicit AppendFile(const std::string& path);
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();
  void write_all(std::string_view text);

 private:
  intptr_t h_;
};

// Whether AppendFile(path) would open, found without making, changing or
// waiting for anything: a missing file is not made (its folder is looked
// at). On Windows an existing file is opened for appending without creating
// it; on POSIX nothing is opened, as an open for writing disturbs others (a
// reader's lease on a plain file, a FIFO's reader, a device) and the access
// rights tell what it needs. A named pipe's server is judged by the name.
// Throws why the open would fail: "It is a folder", "The folder '{}' does
// not exist", or the system's error (its code tells a refusal of rights:
// is_access_denied_error).
void check_append_file(const std::string& path);

// While it lives, a signal or console event that ends this process (an
// interrupt, a termination request, a hang-up, a quit; on Windows Ctrl-C,
// Ctrl-Break and the console's closing) first writes `text` to standard
// error; the process then ends as it would have. Signals this process
// ignores stay ignored. One at a time, on the main thread.
class ExitNote {
 public:
  explicit ExitNote(std::string text);
  ~ExitNote();
  ExitNote(const ExitNote&) = delete;
  ExitNote& operator=(const ExitNote&) = delete;

 private:
  struct Saved;
  Saved* saved_ = nullptr;
  std::string text_;
};

// Whether the system error `code` refuses the caller access that another
// account may be granted (EACCES; ERROR_ACCESS_DENIED). EPERM (an immutable
// file) refuses every account alike.
bool is_access_denied_error(int code);

// Whether this process has the rights the daemon runs with: root on POSIX,
// the LocalSystem account (the service's) on Windows. What such a process
// may not open, the daemon may not either.
bool has_service_rights();

}  // namespace zundar::platform

namespace zundar::platform {
// Process-wide set-up every program makes first: on POSIX a write to a closed
// pipe must fail with EPIPE instead of ending the process.
void init_process();

// A write past the process's file-size limit fails with the system's error
// ("File too large") instead of ending the process (SIGXFSZ on POSIX;
// nothing to do on Windows), so that a program can say what was not saved.
// Children start with the default all the same.
void fail_writes_over_file_size_limit();
}  // namespace zundar::platform

namespace zundar::platform {
// Standard streams without newline translation (Windows' C runtime turns
// "\n" into "\r\n" on text-mode streams).
void set_binary_stdio();
}  // namespace zundar::platform

namespace zundar::platform {
// Sets (or with an empty optional removes) a variable of the process's
// environment, as children started later see it.
void set_env(const std::string& name, const std::optional<std::string>& value);
std::optional<std::string> get_env(const std::string& name);
}  // namespace zundar::platform

namespace zundar::platform {
// The program's arguments as UTF-8 (Windows hands `main` the ANSI code page's
// form; the wide command line is read instead). The first entry is the
// program as started.
std::vector<std::string> utf8_args(int argc, char** argv);
}  // namespace zundar::platform

namespace zundar::platform {
// Every variable of the process's environment, as name and value, in the
// order the system keeps them.
std::vector<std::pair<std::string, std::string>> environment();

// A text from the operating system (an argument, a variable's name or value)
// as UTF-8. `valid` is false when it was not valid text (bytes that are not
// UTF-8 on POSIX, unpaired surrogates on Windows); `text` then holds the
// lossy form with U+FFFD.
struct OsText {
  std::string text;
  bool valid = true;
};
std::vector<OsText> os_args(int argc, char** argv);

struct OsEnvVar {
  OsText name;
  OsText value;
};
// The process's environment, in the order the system lists it.
std::vector<OsEnvVar> os_environment();
}  // namespace zundar::platform
