/*
 * Turns the arguments of one run into a CommandLine, or into an exit code when help, the version
 * or an error was printed instead. parse_command_line owns the CommandLine, and get_app binds the
 * options to its fields, so parsing writes straight into that object. Subcommands share fields
 * such as `configs` and `force`, which works because one run takes at most one subcommand. The
 * `help` subcommand is answered here from a second definition and never reaches the caller.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

namespace zundarctl {

// The loop settles whether the text is a number at all; size and zero are judged after it. "+20"
// passes, "-5" and a lone "+" are invalid digits, and "0" is refused as not positive.
std::string has_positive_u32(const std::string& text) {
  // The messages of the standard unsigned number reader.
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return "invalid digit found in string";
  uint64_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Past 4294967295 the value is pinned to 2^32, so the next step reaches at most 42949672969
    // and cannot overflow however many digits follow. The loop runs on because a later bad
    // character outranks the size: "99999999999x" reports an invalid digit.
    if (value > 0xffffffffu) too_large = true, value = 0xffffffffu + 1ull;
  }
  if (too_large) return "number too large to fit in target type";
  if (value == 0) return "Value has to be a positive integer";
  return {};
}

namespace {

// --context and --nodes are accepted before and after the subcommand.
void add_cluster_options(CLI::App& app, CommandLine& cl) {
  app.add_option_function<std::string>(
         "--context", [&cl](const std::string& v) { cl.context = v; },
         "Uses the given (cluster) context")
      ->default_str("default");
  // One value word per `--nodes`, so that in `--nodes a status` the word `status` stays a
  // subcommand; more nodes come by comma or by repeating the option.
  app.add_option_function<std::vector<std::string>>(
         "--nodes",
         [&cl](const std::vector<std::string>& v) {
           // Appends, because the program's own `--nodes` and the subcommand's are two options
           // filling one list: `--nodes a status --nodes b,c` ends with a, b and c, where an
           // assignment would keep one side only.
           cl.nodes.insert(cl.nodes.end(), v.begin(), v.end());
         },
         "Uses only the given nodes from the context")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

CLI::App* add_command(CLI::App& app, CommandLine& cl, const std::string& name,
                      const std::string& about) {
  CLI::App* sub = app.add_subcommand(name, about);
  add_cluster_options(*sub, cl);
  return sub;
}

void add_configs(CLI::App* sub, CommandLine& cl, const std::string& help) {
  sub->add_option("configs", cl.configs, help);
}

}  // namespace

// The app keeps references into `cl`, so `cl` must stay in place until the last use of the app. It
// must also hold its defaults on entry, because capture_default_str copies the current values into
// the help text.
std::unique_ptr<CLI::App> get_app(CommandLine& cl) {
  auto app = std::make_unique<CLI::App>(
      "Controls a local zundar daemon\nMaintained by the zundar developers", kProgramName);
  app->set_help_flag("-h,--help", "Print help information");
  app->set_version_flag("-V,--version", std::string(kProgramName) + " " + kProgramVersion,
                        "Print version information");
  // With a maximum of one, a second word that spells a subcommand is left to the first one's
  // positionals, as in `help status` or `cat ls`.
  app->require_subcommand(0, 1);
  // The type name is more than help text: model_of in completion.cpp offers file names only for
  // options whose type is exactly "FILE".
  app->add_option("-c,--config", cl.config, "Sets a custom config file")
      ->type_name("FILE")
      ->capture_default_str();
  add_cluster_options(*app, cl);
  // The empty group keeps the flag out of the help, and model_of skips it by the same mark.
  app->add_flag("--local", cl.local)->group("");

  CLI::App* sub = add_command(*app, cl, "disable", "Disable plugin");
  sub->add_flag("--now", cl.now, "In case of promoter plugin stop the velk-services target");
  add_configs(sub, cl, "Configs to disable");

  sub = add_command(*app, cl, "enable", "enable plugin");
  add_configs(sub, cl, "Configs to enable");

  sub = add_command(*app, cl, "status", "Status informatin for a plugin");
  sub->add_flag("-v,--verbose", cl.verbose, "Verbose output");
  sub->add_flag("--json", cl.json, "Json output");
  sub->add_option("-r,--resource", cl.resources,
                  "In case of a promoter plugin limit to these VELK resources");
  add_configs(sub, cl, "Configs to enable");

  sub = add_command(*app, cl, "restart", "Restart a plugin");
  sub->add_flag("--with-targets", cl.with_targets,
                "also stop the velk-service@.target for promoter plugins, might get started on "
                "different node.");
  add_configs(sub, cl, "Configs to restart");

  sub = add_command(*app, cl, "edit", "Edit/Add a plugin configuration");
  sub->add_option("-t,--type", cl.type, "Plugin type")
      ->check(CLI::IsMember(kPluginTypes))
      ->capture_default_str();
  sub->add_flag("-f,--force", cl.force, "Force dangerous edits");
  sub->add_flag("--disabled", cl.disabled, "Edit a disabled file");
  add_configs(sub, cl, "Configs to edit/add");

  sub = add_command(*app, cl, "rm", "Remove plugin configuration");
  sub->add_flag("--disabled", cl.disabled, "Remove a disabled file");
  sub->add_flag("-f,--force", cl.force, "Force");
  // Required here, unlike in add_configs, so a bare `rm` is a usage error.
  sub->add_option("configs", cl.configs, "Configs to remove")->required();

  sub = add_command(*app, cl, "evict", "Evict a promoter plugin controlled resource");
  sub->add_option("-d,--delay", cl.delay, "Positive number of seconds to wait for peer takeover")
      ->check(CLI::Validator([](std::string& v) { return has_positive_u32(v); }, "POSITIVE",
                             "has_positive_u32"))
      ->capture_default_str();
  sub->add_flag("-f,--force", cl.force,
                "Override checks (multiple plugins per snippet/multiple resources per promoter)");
  sub->add_flag("-k,--keep-masked", cl.keep_masked,
                "If set the target unit will stay masked (i.e., 'systemctl mask --runtime')");
  sub->add_flag("-u,--unmask", cl.unmask,
                "If set unmask targets (i.e. the equivalent of 'systemctl unmask').\n"
                "This does not run any evictions.\n"
                "It is used to clear previous '--keep-masked' operations");
  add_configs(sub, cl, "Configs to remove");

  sub = add_command(*app, cl, "cat", "(Pretty) print config files");
  add_configs(sub, cl, "Configs to cat");

  sub = add_command(*app, cl, "ls", "list absolute path of plugins");
  sub->add_flag("--disabled", cl.disabled, "show disabled plugins");
  add_configs(sub, cl, "Configs to list");

  sub = add_command(*app, cl, "start-until",
                    "Start zundar target until specified service in start list");
  // Positionals fill in the order they are added: `start-until 3 web` puts "3" in `until` and
  // "web" in `configs`, which expected(1) holds to a single name.
  sub->add_option("until", cl.until,
                  "Positive number or service name until which service in the start list the "
                  "target should be started")
      ->required();
  sub->add_option("configs", cl.configs, "Config to start")->required()->expected(1);

  sub = add_command(*app, cl, "generate-completion", "Generate tab-complition for shell");
  sub->add_option("shell", cl.shell, "Shell")->check(CLI::IsMember(kShells))->capture_default_str();

  // The reader's own help subcommand; not listed.
  sub = app->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  sub->group("");
  sub->add_option("subcommand", cl.configs, "The subcommand whose help to print");
  return app;
}

ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err) {
  CommandLine cl;
  auto app = get_app(cl);
  // The reader takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app->parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Help and version go to `out`, errors to `err`. The library has different codes for different
    // errors; here they all become 2.
    const int code = app->exit(e, out, err);
    return {std::nullopt, code == 0 ? 0 : 2};
  }
  if (!app->get_subcommands().empty()) cl.subcommand = app->get_subcommands().front()->get_name();
  if (cl.subcommand == "help") {
    // A definition that has parsed nothing: the parsed one would print the
    // help of its chosen subcommand, "help" itself. The path of names goes
    // in front of the usage line, as for "--help".
    CommandLine scratch;
    auto fresh = get_app(scratch);
    CLI::App* target = fresh.get();
    std::string prefix;
    // Walks down one name at a time, adding the parent's name to the prefix before each step: for
    // `help status` the prefix is "zundarctl" and the target is the status command, whose own name
    // help() adds. With no names the program's help is printed.
    for (const auto& name : cl.configs) {
      try {
        prefix += (prefix.empty() ? "" : " ") + target->get_name();
        target = target->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
        err << "error: unrecognized subcommand '" << name << "'\n";
        return {std::nullopt, 2};
      }
    }
    out << target->help(prefix);
    return {std::nullopt, 0};
  }
  std::erase_if(cl.nodes, [](const std::string& n) { return n.empty(); });
  // `app` still refers to `cl`, but nothing uses it after the move.
  return {std::move(cl), 0};
}

}  // namespace zundarctl
