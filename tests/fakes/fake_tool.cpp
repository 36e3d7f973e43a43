// A stand-in for any outside program. Installed under the program's name, it
// records each call and answers from a scenario file.
//
// Where: FAKE_DIR if set, else the directory of this executable. It appends
// to "<dir>/calls.log" one line per call:
//     <name> "<arg1>" "<arg2>" ...
// followed by "  env NAME=value" (or "  env NAME unset") for every name in
// FAKE_LOG_ENV (comma-separated; "PREFIX*" logs every variable whose name
// begins with PREFIX, sorted by name) and "  stdin: <line>" for every line
// read.
//
// Installed as "ocf/<vendor>/<agent>" it stands in for a resource agent: the
// name is the agent's, the action is the argument, and the scenario picks the
// meta-data document ("cat"), the exit code per action, delays.
//
// Installed as "powershell.exe", "mountvol.exe", "netsh" and "ipconfig" it
// stands in for Windows' own tools; copy it beside the program under test,
// which Windows searches before its system folder (Wine keeps an ipconfig
// and a netsh there). The scenario name drops ".exe" ("powershell"); the
// whole script PowerShell gets is its second argument in the log; "cat" of
// a file with CRLF line ends gives a listing as Windows prints it; "[ #N]"
// picks the Nth call of a tool run without arguments.
//
// The scenario is "<dir>/<name>.scenario". Sections start with a line
// "[pattern]" matched against the arguments joined by blanks ("*" matches
// any run of characters, "?" one), optionally followed by " #N" to match
// only the Nth call of this program, or " #N+" for the Nth and every later
// one. The first matching section runs; lines before the first section run
// when no section matches. Steps, one a line:
//     out TEXT | outn TEXT     TEXT to stdout, with or without a line feed
//     err TEXT | errn TEXT     the same to stderr
//     cat FILE | errcat FILE   a file's bytes to stdout / stderr (relative to dir)
//     sleep MS                 wait
//     readline | readall       read one line / every line of stdin, logged
//     exit N                   end with status N (the default is 0)
//     spawn-bound NAME         start the fake NAME (beside this one) bound to
//                              this process's life, sharing its streams
//     spawn NAME               the same, not bound: it runs on by itself
//     spawn-away NAME          as spawn, but on POSIX in a session of its own:
//                              it leaves this process's group (and so is not
//                              ended with it) and still holds its streams;
//                              on Windows the same as spawn
//     leave STEP ; STEP ...    on POSIX, a copy of this process in a session
//                              of its own runs the steps (separated by " ; ")
//                              and ends, holding this one's streams: a
//                              cheaper spawn-away; nothing on Windows
//     await-parent-gone        as a process of spawn-away: wait until the
//                              process that started it has been reaped, the
//                              moment its starter (the daemon) has taken its
//                              output; on Windows, where such a process stays
//                              in its starter's job and ends with it, for ever
//     drip MS TEXT             TEXT and a line feed to stdout, again every
//                              MS ms (0: as fast as the pipe takes them),
//                              without end; a write that fails ends the
//                              program with 141
//     pidfile FILE             write this process's id to FILE (in dir), which
//                              appears whole
//     await FILE               wait until FILE (in dir) exists (a name
//                              without "=": see "await NAME=VALUE" below)
//     fill N | errfill N       N bytes ("x", 64 KiB a write) to stdout /
//                              stderr; a write that fails (a reader that
//                              closed its end) ends the program with 141
//     log TEXT                 append "  log TEXT" to the call log
//     signal                   end by SIGKILL (POSIX; exit 137 on Windows)
//     set NAME VALUE           make VALUE the state NAME (below)
//     if NAME=VALUE STEP       run STEP only while the state NAME is VALUE
//     await NAME=VALUE         wait until the state NAME is VALUE
// A state is the file "NAME.state" in the working directory, which is the
// installation directory for the daemon's tools and agents alike, so one
// fake (velkadm primary) can change what another answers (velksetup status)
// and a scenario can wait for what the agents did; a missing file is the
// empty state. A call reads a state once, at its first "if" on it, and
// answers every later "if" from that value (or from what its own "set" or
// "await" made it), so two steps under one condition both run or neither
// does, whatever another process writes meanwhile.
// TEXT understands \n \r \t \0 \\ and \xHH. Lines starting with "#" are
// comments. Without a scenario file the program exits 0 at once.
//
// As an editor (started with the file to edit as its first argument):
//     keep NAME                copy the file as it was handed over to <dir>/NAME
//     write TEXT               make TEXT the file's whole content
//     replace FROM TO          replace the first FROM by TO (both without blanks)
//     beside NAME TEXT         make TEXT the whole content of the file NAME in
//                              the edited file's directory
//     beside-dir NAME          replace the file NAME in the edited file's
//                              directory by an empty directory, so that
//                              nothing can be moved over it
//     perms NAME               write the edited file's permission bits (octal;
//                              "-" on Windows) to <dir>/NAME
//     interrupt-group          send the terminal's interrupt and quit signals
//                              to this process's group (Windows: Ctrl-C to
//                              the console), ignoring them itself
//
// Installed as "sh" (the shell where the system has none), it logs nothing
// and runs "-c SCRIPT" in a tiny language whose meaning agrees with a real
// shell's, so one command serves tests on both platforms. Statements end at
// ";", a line feed or "&" (which runs the statement as a new sh in the
// background, sharing the output streams):
//     echo WORDS [>&2]         the words joined by blanks, a line feed
//     printf 'TEXT' [>&2]      TEXT with \n, \t, \\ and octal \NNN escapes
//     env > FILE               every variable as a NAME=value line
//     sleep SECONDS            wait (fractions allowed)
//     exit N                   end with status N
// Words may stand in single or double quotes; $NAME and ${NAME} expand
// outside single quotes.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/system.hpp"

#ifdef _WIN32
#include <process.h>
#include <stdlib.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#define FAKE_ENVIRON _environ
#define FAKE_GETPID _getpid
#else
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>
extern char** environ;
#define FAKE_ENVIRON environ
#define FAKE_GETPID getpid
#endif

namespace {

std::string getenv_str(const char* name) { return zundar::platform::get_env(name).value_or(""); }

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case 'x':
        if (i + 2 < s.size()) {
          out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
          i += 2;
        }
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

bool glob(const char* p, const char* s) {
  if (*p == '\0') return *s == '\0';
  if (*p == '*') return glob(p + 1, s) || (*s && glob(p, s + 1));
  if (*s && (*p == '?' || *p == *s)) return glob(p + 1, s + 1);
  return false;
}

std::string dir_of(const std::string& path) {
  size_t k = path.find_last_of("/\\");
  return k == std::string::npos ? "." : path.substr(0, k);
}

std::string name_of(const std::string& path) {
  size_t k = path.find_last_of("/\\");
  std::string n = k == std::string::npos ? path : path.substr(k + 1);
  if (n.size() > 4) {
    std::string ext = n.substr(n.size() - 4);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".exe") n.resize(n.size() - 4);
  }
  return n;
}

// A state shared by the fakes of one installation (see the steps above).
std::string read_state(const std::string& name) {
  std::ifstream in(name + ".state", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Written beside and renamed over the old file, so a fake reading it at the
// same moment sees the old value or the new one, never an empty file.
void write_state(const std::string& name, const std::string& value) {
  const std::string tmp =
      name + ".state." +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << value;
  std::error_code ec;
  std::filesystem::rename(tmp, name + ".state", ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    std::ofstream(name + ".state", std::ios::binary | std::ios::trunc) << value;
  }
}

// Number of earlier calls of `name` in the log.
int earlier_calls(const std::string& log, const std::string& name) {
  std::ifstream in(log, std::ios::binary);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line == name || line.rfind(name + " ", 0) == 0) ++n;
  }
  return n;
}

// ---- sh ----

struct ShWord {
  std::string text;
  bool quoted = false;  // an operator such as ">" counts only unquoted
};

std::string expand_var(const std::string& s, size_t& i) {
  // s[i] is '$'.
  std::string name;
  if (i + 1 < s.size() && s[i + 1] == '{') {
    size_t close = s.find('}', i + 2);
    if (close == std::string::npos) close = s.size();
    name = s.substr(i + 2, close - i - 2);
    i = close;
  } else {
    size_t j = i + 1;
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
    if (j == i + 1) return "$";
    name = s.substr(i + 1, j - i - 1);
    i = j - 1;
  }
  return zundar::platform::get_env(name).value_or("");
}

std::vector<ShWord> sh_words(const std::string& stmt) {
  std::vector<ShWord> words;
  ShWord cur;
  bool in_word = false;
  for (size_t i = 0; i < stmt.size(); ++i) {
    char c = stmt[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(cur);
      cur = {};
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      cur.quoted = true;
      size_t close = stmt.find('\'', i + 1);
      if (close == std::string::npos) close = stmt.size();
      cur.text += stmt.substr(i + 1, close - i - 1);
      i = close;
    } else if (c == '"') {
      cur.quoted = true;
      for (++i; i < stmt.size() && stmt[i] != '"'; ++i) {
        if (stmt[i] == '$') {
          cur.text += expand_var(stmt, i);
        } else {
          cur.text += stmt[i];
        }
      }
    } else if (c == '$') {
      cur.text += expand_var(stmt, i);
    } else {
      cur.text += c;
    }
  }
  if (in_word) words.push_back(cur);
  return words;
}

std::string printf_text(const std::string& f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '\\' || i + 1 == f.size()) {
      out += f[i];
      continue;
    }
    char c = f[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c >= '0' && c <= '7') {
      int v = 0;
      for (int k = 0; k < 3 && i < f.size() && f[i] >= '0' && f[i] <= '7'; ++k, ++i) {
        v = v * 8 + (f[i] - '0');
      }
      --i;
      out += static_cast<char>(v);
    } else {
      out += c;
    }
  }
  return out;
}

// Runs one statement; gives the exit status it asks for, if any.
std::optional<int> sh_statement(const std::string& stmt, int& status) {
  std::vector<ShWord> w = sh_words(stmt);
  if (w.empty()) return std::nullopt;
  FILE* to = stdout;
  if (!w.back().quoted && w.back().text == ">&2") {
    to = stderr;
    w.pop_back();
  }
  const std::string& cmd = w[0].text;
  status = 0;
  if (cmd == "echo" || cmd == "printf") {
    std::string text;
    if (cmd == "echo") {
      for (size_t k = 1; k < w.size(); ++k) text += (k > 1 ? " " : "") + w[k].text;
      text += "\n";
    } else if (w.size() > 1) {
      text = printf_text(w[1].text);
    }
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
  } else if (cmd == "env" && w.size() == 3 && w[1].text == ">") {
    std::ofstream f(w[2].text, std::ios::binary);
    for (char** e = FAKE_ENVIRON; e && *e; ++e) f << *e << "\n";
  } else if (cmd == "sleep" && w.size() == 2) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(w[1].text.c_str())));
  } else if (cmd == "exit") {
    return w.size() > 1 ? std::atoi(w[1].text.c_str()) : 0;
  } else {
    std::string msg = "sh: " + cmd + ": not found\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    status = 127;
  }
  return std::nullopt;
}

int run_sh(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "-c") {
    std::fputs("sh: only -c SCRIPT is understood\n", stderr);
    return 2;
  }
  const std::string& script = args[1];
  int status = 0;
  std::string stmt;
  char quote = 0;
  for (size_t i = 0; i <= script.size(); ++i) {
    const char c = i < script.size() ? script[i] : '\n';
    if (quote) {
      if (c == quote) quote = 0;
      stmt += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      stmt += c;
    } else if (c == '&' && !(i > 0 && script[i - 1] == '>')) {
      zundar::platform::Command bg;
      bg.program = zundar::platform::executable_path();
      bg.args = {"-c", stmt};
      zundar::platform::Child::spawn(bg);  // runs on; only our handles close
      stmt.clear();
    } else if (c == ';' || c == '\n') {
      if (auto code = sh_statement(stmt, status)) return *code;
      stmt.clear();
    } else {
      stmt += c;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  namespace platform = zundar::platform;
  platform::init_process();
  platform::set_binary_stdio();
  const std::string exe = platform::executable_path();
  const std::string name = name_of(exe);
  std::string dir = getenv_str("FAKE_DIR");
  if (dir.empty()) dir = dir_of(exe);
  const std::string log_path = dir + "/calls.log";

  std::vector<std::string> args = platform::utf8_args(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  if (name == "sh") return run_sh(args);
  const int call_no = earlier_calls(log_path, name) + 1;
  std::string record = name;
  std::string joined;
  for (const auto& a : args) {
    record += " " + quote(a);
    joined += (joined.empty() ? "" : " ") + a;
  }
  record += "\n";
  std::stringstream envs(getenv_str("FAKE_LOG_ENV"));
  for (std::string var; std::getline(envs, var, ',');) {
    if (var.empty()) continue;
    if (var.back() == '*') {
      const std::string prefix = var.substr(0, var.size() - 1);
      auto all = platform::environment();
      std::sort(all.begin(), all.end());
      for (const auto& [k, v] : all) {
        if (k.rfind(prefix, 0) == 0) record += "  env " + k + "=" + v + "\n";
      }
      continue;
    }
    const auto v = platform::get_env(var);
    record += v ? "  env " + var + "=" + *v + "\n" : "  env " + var + " unset\n";
  }
  auto append_log = [&](const std::string& text) {
    try {
      platform::AppendFile(log_path).write_all(text);
    } catch (...) {
    }
  };
  append_log(record);

  std::ifstream sc(dir + "/" + name + ".scenario", std::ios::binary);
  if (!sc) return 0;
  std::vector<std::string> fallback, chosen;
  bool any_section = false, found = false, in_chosen = false;
  for (std::string line; std::getline(sc, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[' && line.back() == ']') {
      any_section = true;
      in_chosen = false;
      if (found) continue;
      std::string pat = line.substr(1, line.size() - 2);
      int want = 0;
      bool and_later = false;
      size_t hash = pat.rfind(" #");
      if (hash != std::string::npos) {
        want = std::atoi(pat.c_str() + hash + 2);
        and_later = pat.back() == '+';
        pat.resize(hash);
      }
      const bool call_fits = want == 0 || want == call_no || (and_later && call_no > want);
      if (glob(pat.c_str(), joined.c_str()) && call_fits) {
        found = in_chosen = true;
      }
      continue;
    }
    if (in_chosen) {
      chosen.push_back(line);
    } else if (!any_section) {
      fallback.push_back(line);
    }
  }
  // The states this call has read, set or waited for (see "if" above).
  std::map<std::string, std::string> states;
  auto state_of = [&](const std::string& state) -> const std::string& {
    auto it = states.find(state);
    if (it == states.end()) it = states.emplace(state, read_state(state)).first;
    return it->second;
  };
  // One step; gives the exit status when the step ends the program.
  std::function<std::optional<int>(const std::string&)> run_step;
  run_step = [&](const std::string& step) -> std::optional<int> {
    size_t sp = step.find(' ');
    std::string op = step.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : step.substr(sp + 1);
    if (op == "out" || op == "outn") {
      std::string t = unescape(arg) + (op == "out" ? "\n" : "");
      std::fwrite(t.data(), 1, t.size(), stdout);
      std::fflush(stdout);
    } else if (op == "err" || op == "errn") {
      std::string t = unescape(arg) + (op == "err" ? "\n" : "");
      std::fwrite(t.data(), 1, t.size(), stderr);
      std::fflush(stderr);
    } else if (op == "cat") {
      std::ifstream f(dir + "/" + arg, std::ios::binary);
      std::ostringstream data;
      data << f.rdbuf();
      const std::string bytes = data.str();
      std::fwrite(bytes.data(), 1, bytes.size(), stdout);
      std::fflush(stdout);
    } else if (op == "errcat") {
      std::ifstream f(dir + "/" + arg, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      std::fwrite(data.data(), 1, data.size(), stderr);
      std::fflush(stderr);
    } else if (op == "keep" || op == "write" || op == "replace") {
      if (args.empty()) return 99;
      std::ifstream in(args[0], std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      std::string target = args[0];
      if (op == "keep") {
        target = dir + "/" + arg;
      } else if (op == "write") {
        text = unescape(arg);
      } else {
        const size_t blank = arg.find(' ');
        const std::string from = unescape(arg.substr(0, blank));
        const std::string to = blank == std::string::npos ? "" : unescape(arg.substr(blank + 1));
        const size_t at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
      }
      std::ofstream(target, std::ios::binary | std::ios::trunc) << text;
    } else if (op == "beside") {
      if (args.empty()) return 99;
      const size_t blank = arg.find(' ');
      const std::string name = arg.substr(0, blank);
      const std::string text = blank == std::string::npos ? "" : unescape(arg.substr(blank + 1));
      std::ofstream(dir_of(args[0]) + "/" + name, std::ios::binary | std::ios::trunc) << text;
    } else if (op == "beside-dir") {
      if (args.empty()) return 99;
      namespace fs = std::filesystem;
      const fs::path target = fs::path(dir_of(args[0])) / arg;
      std::error_code ec;
      fs::remove(target, ec);
      if (!fs::create_directory(target, ec)) return 98;
    } else if (op == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(arg.c_str())));
    } else if (op == "readline" || op == "readall") {
      std::string line;
      do {
        if (!std::getline(std::cin, line)) break;
        append_log("  stdin: " + line + "\n");
      } while (op == "readall");
    } else if (op == "spawn-bound") {
      platform::Command cmd;
      cmd.program = dir_of(exe) + "/" + arg;
      cmd.end_with_parent = true;
      platform::Child::spawn(cmd);
    } else if (op == "spawn") {
      platform::Command cmd;
      cmd.program = dir_of(exe) + "/" + arg;
      platform::Child::spawn(cmd);  // runs on; only our handles close
    } else if (op == "spawn-away") {
      const std::string path = dir_of(exe) + "/" + arg;
      // What was written so far comes before anything the new process writes.
      std::fflush(nullptr);
      std::cout.flush();
#ifdef _WIN32
      platform::Command cmd;
      cmd.program = path;
      cmd.env = {{"FAKE_PARENT_PID", std::to_string(FAKE_GETPID())}};
      platform::Child::spawn(cmd);
#else
      ::setenv("FAKE_PARENT_PID", std::to_string(FAKE_GETPID()).c_str(), 1);
      const pid_t pid = ::fork();
      if (pid < 0) return 97;
      if (pid == 0) {
        ::setsid();
        ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
#endif
    } else if (op == "pidfile") {
      // Written aside and renamed, so whoever sees the file (an "await", a
      // test) sees it whole: a process ended right after it appeared may
      // otherwise leave it empty.
      const std::string to = dir + "/" + arg;
      std::ofstream(to + ".part", std::ios::binary | std::ios::trunc) << FAKE_GETPID() << "\n";
      std::filesystem::rename(to + ".part", to);
    } else if (op == "await" && arg.find('=') == std::string::npos) {
      while (!std::ifstream(dir + "/" + arg)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (op == "fill" || op == "errfill") {
      FILE* to = op == "fill" ? stdout : stderr;
      const std::string chunk(65536, 'x');
      for (unsigned long long left = std::strtoull(arg.c_str(), nullptr, 10); left > 0;) {
        const size_t n = static_cast<size_t>(std::min<unsigned long long>(left, chunk.size()));
        if (std::fwrite(chunk.data(), 1, n, to) != n || std::fflush(to) != 0) return 141;
        left -= n;
      }
    } else if (op == "leave") {
#ifndef _WIN32
      std::fflush(nullptr);
      std::cout.flush();
      ::setenv("FAKE_PARENT_PID", std::to_string(FAKE_GETPID()).c_str(), 1);
      const pid_t pid = ::fork();
      if (pid < 0) return 97;
      if (pid == 0) {
        ::setsid();
        int code = 0;
        for (size_t from = 0; from <= arg.size();) {
          size_t to = arg.find(" ; ", from);
          if (to == std::string::npos) to = arg.size();
          if (auto ended = run_step(arg.substr(from, to - from))) {
            code = *ended;
            break;
          }
          from = to + 3;
        }
        std::fflush(nullptr);
        std::_Exit(code);
      }
#endif
    } else if (op == "await-parent-gone") {
      const unsigned long parent = std::strtoul(getenv_str("FAKE_PARENT_PID").c_str(), nullptr, 10);
      if (parent == 0) return 98;
#ifdef _WIN32
      // Such a process stays in its starter's job, which ends it with the
      // starter: the moment never comes.
      Sleep(INFINITE);
#else
      // A process that has ended but is not reaped yet still takes signals.
      while (::kill(static_cast<pid_t>(parent), 0) == 0 || errno != ESRCH) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
#endif
    } else if (op == "drip") {
      const size_t blank = arg.find(' ');
      const auto pause = std::chrono::milliseconds(std::atoll(arg.substr(0, blank).c_str()));
      const std::string line =
          (blank == std::string::npos ? "" : unescape(arg.substr(blank + 1))) + "\n";
      for (;;) {
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
            std::fflush(stdout) != 0) {
          return 141;
        }
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    } else if (op == "log") {
      append_log("  log " + arg + "\n");
    } else if (op == "perms") {
      // The edited file's permission bits in octal, as the editor found
      // them ("-" where there are none to tell, on Windows).
      if (args.empty()) return 99;
      std::string text = "-";
#ifndef _WIN32
      struct stat st {};
      if (::stat(args[0].c_str(), &st) != 0) return 98;
      char buf[16];
      std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(st.st_mode & 07777));
      text = buf;
#endif
      std::ofstream(dir + "/" + arg, std::ios::binary | std::ios::trunc) << text;
    } else if (op == "interrupt-group") {
      // The terminal's interrupt and quit keys as they reach a foreground
      // process group: every process of this one's group gets them, while
      // this one (an editor that keeps them) runs on.
#ifdef _WIN32
      SetConsoleCtrlHandler(nullptr, TRUE);
      GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
#else
      std::signal(SIGINT, SIG_IGN);
      std::signal(SIGQUIT, SIG_IGN);
      ::kill(0, SIGINT);
      ::kill(0, SIGQUIT);
#endif
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else if (op == "signal") {
#ifdef _WIN32
      std::_Exit(137);
#else
      std::raise(SIGKILL);
#endif
    } else if (op == "exit") {
      return std::atoi(arg.c_str());
    } else if (op == "set") {
      const size_t blank = arg.find(' ');
      const std::string value = blank == std::string::npos ? "" : unescape(arg.substr(blank + 1));
      write_state(arg.substr(0, blank), value);
      states[arg.substr(0, blank)] = value;
    } else if (op == "if" || op == "await") {
      const size_t eq = arg.find('=');
      if (eq == std::string::npos) return 98;
      const size_t blank = arg.find(' ', eq);
      const std::string state = arg.substr(0, eq);
      const std::string want =
          unescape(arg.substr(eq + 1, blank == std::string::npos ? blank : blank - eq - 1));
      if (op == "await") {
        while (read_state(state) != want)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        states[state] = want;
      } else if (state_of(state) == want && blank != std::string::npos) {
        return run_step(arg.substr(blank + 1));
      }
    }
    return std::nullopt;
  };
  for (const auto& step : found ? chosen : fallback) {
    if (auto code = run_step(step)) return *code;
  }
  return 0;
}
