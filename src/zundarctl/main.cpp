// The control program's entry: platform set-up, the command line, the
// snippet directory and the dispatch to the commands. Errors end the program
// with "Error: " and their causes on standard error and exit code 1.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "base/error.hpp"
#include "ocf/ocf.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "util/utils.hpp"
#include "zundarctl/cli.hpp"
#include "zundarctl/completion.hpp"
#include "zundarctl/editor.hpp"
#include "zundarctl/promoter_ops.hpp"
#include "zundarctl/snippets.hpp"
#include "zundarctl/status.hpp"

namespace zundarctl {

namespace platform = zundar::platform;

namespace {

void platform_init() {
  platform::init_process();
  // The agents run in groups of their own, out of reach of the terminal's
  // Ctrl-C: when it ends this program, it ends them too.
  platform::end_child_groups_on_interrupt();
  // A full disk or a file-size limit fails a write with its error, which the
  // editor reports with the file that keeps the operator's text.
  platform::fail_writes_over_file_size_limit();
  platform::set_binary_stdio();
  try {
    platform::enable_console_colors();
  } catch (const std::exception&) {
  }
  try {
    zundar::utils::cd_to_app_dir();
  } catch (const std::exception&) {
  }
}

// Standard output carries the program's results: when they could not all be
// written (a full disk, a closed pipe), the run has failed.
void finish_stdout() {
  std::cout.flush();
  if (std::cout && std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
  const int code = platform::last_error_code();
  zundar::Error e = code != 0 ? platform::os_error(code) : zundar::Error("write failed");
  throw std::move(e).context("Could not write to stdout");
}

void write_report(const std::string& text) {
  std::cout << text;
  finish_stdout();
}

int run(const CommandLine& cl) {
  if (cl.subcommand == "generate-completion") {
    CommandLine scratch;
    write_report(completion_script(*get_app(scratch), cl.shell));
    return 0;
  }
  const std::optional<std::string> dir = get_snippets_path(cl.config);
  const ClusterConf cluster{cl.context, cl.nodes, cl.local};
  const std::string& sub = cl.subcommand;
  // A listing and a report must not pass for complete when the directory
  // could not be listed (the reason is on standard error already).
  bool unlisted = false;
  auto paths = [&](SnippetKind kind) { return expand_snippets(*dir, cl.configs, kind, &unlisted); };
  const SnippetKind chosen = cl.disabled ? SnippetKind::Disabled : SnippetKind::Enabled;

  if (sub == "cat") {
    cat(paths(SnippetKind::Enabled), cluster);
  } else if (sub == "disable") {
    disable(paths(SnippetKind::Enabled), *dir, cl.config, cl.now, cluster);
  } else if (sub == "enable") {
    enable(paths(SnippetKind::Disabled), *dir, cl.config, cluster);
  } else if (sub == "edit") {
    edit(paths(chosen), *dir, cl.config, cl.type, cl.force, cluster);
  } else if (sub == "evict") {
    evict(paths(SnippetKind::Enabled), cl.force, cl.keep_masked, cl.unmask, cl.delay);
  } else if (sub == "ls") {
    ls(paths(chosen), cluster);
    if (unlisted) {
      finish_stdout();
      return 1;
    }
  } else if (sub == "restart") {
    restart(cl.configs.empty() ? std::vector<std::string>{} : paths(SnippetKind::Enabled),
            cl.with_targets, cluster);
  } else if (sub == "rm") {
    rm(paths(chosen), *dir, cl.config, cl.force, cluster);
  } else if (sub == "start-until") {
    start_until(paths(SnippetKind::Disabled), cl.until);
  } else {
    // The report without a subcommand is the plain status of every snippet.
    const bool named = sub == "status";
    std::vector<std::string> left_out;
    const Status st = status(paths(SnippetKind::Enabled),
                             named ? cl.resources : std::vector<std::string>{}, cluster, left_out);
    write_report(
        st.format(named && cl.json ? Format::Json : Format::Terminal, named && cl.verbose));
    if (unlisted) return 1;
    // What the report could not show is a failure of the run, after the
    // report of everything else.
    if (!left_out.empty()) {
      std::string names;
      for (const auto& n : left_out) names += (names.empty() ? "'" : ", '") + n + "'";
      throw zundar::Error(fmt::format(
          "The status leaves out the promoter resource{} {}: the agent list could not be built",
          left_out.size() == 1 ? "" : "s", names));
    }
  }
  // Listings and warnings are results too.
  finish_stdout();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform_init();
  std::vector<std::string> args = platform::utf8_args(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  ParseOutcome parsed = parse_command_line(args, std::cout, std::cerr);
  if (!parsed.command_line) {
    std::cout.flush();
    return parsed.exit_code;
  }
  const CommandLine& cl = *parsed.command_line;
  // Agents asked for the JSON report must not colour their descriptions.
  if (cl.subcommand == "status" && cl.json) zundar::ocf::disable_colors();
  try {
    return run(cl);
  } catch (const zundar::Error& e) {
    std::cout.flush();
    std::cerr << e.report();
    std::cerr.flush();
    return 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << zundar::Error(e.what()).report();
    std::cerr.flush();
    return 1;
  }
}

}  // namespace zundarctl

int main(int argc, char** argv) { return zundarctl::main(argc, argv); }
