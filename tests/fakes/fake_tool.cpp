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
// The scenario is "<dir>/<name>.scenario". Sections start with a line
// "[pattern]" matched against the arguments joined by blanks ("*" matches
// any run of characters, "?" one), optionally followed by " #N" to match
// only the Nth call of this program. The first matching section runs; lines
// before the first section run when no section matches. Steps, one a line:
//     out TEXT | outn TEXT     TEXT to stdout, with or without a line feed
//     err TEXT | errn TEXT     the same to stderr
//     cat FILE | errcat FILE   a file's bytes to stdout / stderr (relative to dir)
//     sleep MS                 wait
//     readline | readall       read one line / every line of stdin, logged
//     exit N                   end with status N (the default is 0)
//     log TEXT                 append "  log TEXT" to the call log
//     signal                   end by SIGKILL (POSIX; exit 137 on Windows)
// TEXT understands \n \r \t \0 \\ and \xHH. Lines starting with "#" are
// comments. Without a scenario file the program exits 0 at once.
//
// As an editor (started with the file to edit as its first argument):
//     keep NAME                copy the file as it was handed over to <dir>/NAME
//     write TEXT               make TEXT the file's whole content
//     replace FROM TO          replace the first FROM by TO (both without blanks)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/system.hpp"

namespace {

std::string getenv_str(const char* name) {
  return zundar::platform::get_env(name).value_or("");
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case 'x':
        if (i + 2 < s.size()) {
          out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
          i += 2;
        }
        break;
      default: out += c;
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
      size_t hash = pat.rfind(" #");
      if (hash != std::string::npos) {
        want = std::atoi(pat.c_str() + hash + 2);
        pat.resize(hash);
      }
      if (glob(pat.c_str(), joined.c_str()) && (want == 0 || want == call_no)) {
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
  const auto& steps = found ? chosen : fallback;
  for (const auto& step : steps) {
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
    } else if (op == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(arg.c_str())));
    } else if (op == "readline" || op == "readall") {
      std::string line;
      do {
        if (!std::getline(std::cin, line)) break;
        append_log("  stdin: " + line + "\n");
      } while (op == "readall");
    } else if (op == "log") {
      append_log("  log " + arg + "\n");
    } else if (op == "signal") {
#ifdef _WIN32
      std::_Exit(137);
#else
      std::raise(SIGKILL);
#endif
    } else if (op == "exit") {
      return std::atoi(arg.c_str());
    }
  }
  return 0;
}
