/*
 * Writes a completion script for one of five shells from the command-line definition itself, so
 * new options and subcommands show up without a second list. completion_script copies the
 * definition into a tree of Cmd and Opt, and one generator per shell turns that tree into text
 * without looking at the library's objects again. Fixed values come from the same lists that the
 * parser checks against. Each script has to work out which subcommand is being typed, and the
 * generators differ mainly in how they do that and in their quoting.
 */
#include "completion.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <map>

#include "cli.hpp"

namespace zundarctl {

namespace {

// What the generators need to know of one option. Those for bash, zsh and fish test `choices`
// first, then `is_file`, and treat the remaining options with a value as free input.
struct Opt {
  std::vector<std::string> shorts;  // without "-"
  std::vector<std::string> longs;   // without "--"
  // A flag (help included) takes no value: the word after it is not its
  // value, so it must not be skipped or completed as one.
  bool takes_value = false;
  // Read by the zsh generator alone, which keeps such an option on offer after its first use.
  bool repeatable = false;
  bool is_file = false;
  std::vector<std::string> choices;
  std::string help;  // first line only
};

// One command with its options and subcommands. The tree could be deeper, but the generators
// complete the root and its direct subcommands only.
struct Cmd {
  std::string name;  // "" for the program itself
  std::string about;
  std::vector<Opt> opts;
  std::vector<std::string> positional_choices;
  std::vector<Cmd> subs;
};

// Entries in the scripts take one line each, so a help text such as that of `evict --unmask` is
// cut at its first break. A text without a break passes whole, since find then gives npos.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// The fixed values of the options and positionals that have them.
std::vector<std::string> choices_of(const std::string& cmd, const std::string& opt) {
  // The names are those used in cli.cpp, the option's without dashes. After a renaming there no
  // pair matches, and the empty answer means free input, so the candidates would vanish without an
  // error.
  if (cmd == "edit" && opt == "type") return kPluginTypes;
  if (cmd == "generate-completion" && opt == "shell") return kShells;
  return {};
}

// Copies one command and, by recursion, those below it. The caller gives the name, so that the
// root can be "" instead of the program's name; fn_name and choices_of go by it.
Cmd model_of(const CLI::App& app, const std::string& name) {
  Cmd c;
  c.name = name;
  c.about = first_line(app.get_description());
  for (const CLI::Option* o : app.get_options()) {
    if (o->get_group().empty()) continue;  // hidden
    // A positional adds only its fixed values, here those of `shell`; `configs` has none and
    // leaves no trace in the model.
    if (o->get_positional()) {
      auto ch = choices_of(name, o->get_name());
      c.positional_choices.insert(c.positional_choices.end(), ch.begin(), ch.end());
      continue;
    }
    Opt opt;
    opt.shorts = o->get_snames();
    opt.longs = o->get_lnames();
    opt.takes_value = o->get_items_expected_max() != 0;
    // `--nodes` counts by its policy, `--resource` by being bound to a list, which lets it expect
    // more than one value.
    opt.repeatable = o->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll ||
                     o->get_expected_max() > 1;
    opt.is_file = o->get_type_name() == "FILE";
    opt.choices = choices_of(name, opt.longs.empty() ? "" : opt.longs.front());
    opt.help = first_line(o->get_description());
    c.opts.push_back(std::move(opt));
  }
  // The filter that accepts everything is needed: without an argument the call gives only the
  // subcommands that were parsed.
  for (const CLI::App* s : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (s->get_group().empty()) continue;
    c.subs.push_back(model_of(*s, s->get_name()));
  }
  return c;
}

std::vector<std::string> words_of(const Opt& o) {
  std::vector<std::string> w;
  for (const auto& s : o.shorts) w.push_back("-" + s);
  for (const auto& l : o.longs) w.push_back("--" + l);
  return w;
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// Gives the value that stands for a command in the bash script's `cmd` variable: "" becomes
// zundarctl, "generate-completion" becomes zundarctl__generate_completion. Names that differ only
// in "-" and "_" would fall together.
std::string fn_name(const std::string& cmd) {
  std::string n = "zundarctl";
  if (!cmd.empty()) n += "__" + cmd;
  for (auto& ch : n) {
    if (ch == '-') ch = '_';
  }
  return n;
}

// ---- bash ----

std::string bash(const Cmd& root) {
  // bash hands "--opt=value" over as the three words "--opt", "=" and
  // "value" while "=" is one of its COMP_WORDBREAKS (the default), and as
  // one word when it is not; the value is completed in both. Only long
  // options take a value that way: the command-line reader keeps the "=" of
  // "-t=x" as part of the value. After "--" every word is a positional.
  std::string s =
      "_zundarctl() {\n"
      "    local cur prev cmd i w opts eq=\"\" dashdash=0\n"
      "    COMPREPLY=()\n"
      "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      "    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "    if [[ ${cur} == = && ${prev} == --* ]]; then\n"
      "        cur=\"\"\n"
      "    elif [[ ${prev} == = && ${COMP_WORDS[COMP_CWORD-2]-} == --* ]]; then\n"
      "        prev=\"${COMP_WORDS[COMP_CWORD-2]}\"\n"
      "    elif [[ ${cur} == --*=* ]]; then\n"
      "        eq=\"${cur%%=*}=\"\n"
      "        prev=\"${cur%%=*}\"\n"
      "        cur=\"${cur#*=}\"\n"
      "    fi\n"
      "    cmd=\"zundarctl\"\n"
      "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "        w=\"${COMP_WORDS[i]}\"\n"
      "        if [[ ${w} == -- ]]; then\n"
      "            dashdash=1\n"
      "            break\n"
      "        fi\n"
      "        case \"${cmd},${w}\" in\n";
  // Root first, then its subcommands. The pointers stay good because `root` is not changed while
  // the text is built.
  std::vector<const Cmd*> all{&root};
  for (const auto& sub : root.subs) all.push_back(&sub);
  // The script's loop over the earlier words must step over option values, or `-c status ls` would
  // take `status` for the subcommand. Each command lists its own value options, as in
  // `zundarctl,-c|zundarctl,--config`.
  for (const Cmd* c : all) {
    std::vector<std::string> pats;
    for (const auto& o : c->opts) {
      if (!o.takes_value) continue;
      for (const auto& w : words_of(o)) pats.push_back(fn_name(c->name) + "," + w);
    }
    if (!pats.empty()) {
      // Split at "=", `--config = f` needs two steps and `--config f` one; the loop's own i++ then
      // moves past the value.
      s += "            " + join(pats, "|") +
           ")\n"
           "                if [[ ${COMP_WORDS[i+1]-} == = ]]; then ((i++)); fi\n"
           "                ((i++)) ;;\n";
    }
  }
  // These arms match only while `cmd` is still the root, so the first subcommand stands: in `cat
  // status` the pair zundarctl__cat,status matches nothing.
  for (const auto& sub : root.subs) {
    s += fmt::format("            zundarctl,{})\n                cmd=\"{}\" ;;\n", sub.name,
                     fn_name(sub.name));
  }
  s += "        esac\n"
       "    done\n"
       "    if ((dashdash)); then\n"
       "        case \"${cmd}\" in\n";
  // After "--" only positionals are offered. Commands without fixed values leave COMPREPLY empty,
  // and the `-o default` at the end of the script then brings bash's file names.
  for (const Cmd* c : all) {
    if (c->positional_choices.empty()) continue;
    s += fmt::format(
        "        {})\n            COMPREPLY=($(compgen -W \"{}\" -- \"${{cur}}\")) ;;\n",
        fn_name(c->name), join(c->positional_choices, " "));
  }
  s += "        esac\n"
       "        return 0\n"
       "    fi\n"
       "    case \"${cmd}\" in\n";
  for (const Cmd* c : all) {
    std::vector<std::string> words;
    for (const auto& o : c->opts) {
      for (const auto& w : words_of(o)) words.push_back(w);
    }
    for (const auto& p : c->positional_choices) words.push_back(p);
    for (const auto& sub : c->subs) words.push_back(sub.name);
    s += fmt::format("        {})\n            opts=\"{}\"\n", fn_name(c->name), join(words, " "));
    s += "            case \"${prev}\" in\n";
    // The word before the cursor decides first: after an option that takes a value only that value
    // is completed, and the function returns before it reaches the general word list.
    for (const auto& o : c->opts) {
      if (!o.takes_value) continue;
      std::string reply;
      if (!o.choices.empty()) {
        reply =
            fmt::format("COMPREPLY=($(compgen -W \"{}\" -- \"${{cur}}\"))", join(o.choices, " "));
      } else if (o.is_file) {
        // One name a line, so that names with blanks stay whole; bash
        // quotes them when it inserts one.
        reply =
            "local IFS=$'\\n'\n"
            "                    [[ -n ${eq} ]] || compopt -o filenames 2>/dev/null\n"
            "                    COMPREPLY=($(compgen -f -- \"${cur}\"))";
      } else {
        reply = "COMPREPLY=()";
      }
      // For `--type=pro` kept as one word, `eq` is `--type=` and `cur` is `pro`. The candidates
      // get `eq` put back in front, as in `--type=promoter`, because bash replaces the whole word.
      s += fmt::format(
          "                {})\n                    {}\n"
          "                    [[ -z ${{eq}} ]] || COMPREPLY=(\"${{COMPREPLY[@]/#/${{eq}}}}\")\n"
          "                    return 0 ;;\n",
          join(words_of(o), "|"), reply);
    }
    // Reached when `prev` takes no value. `eq` goes back before `cur`, so the comparison is with
    // the word as it was typed.
    s += "            esac\n"
         "            COMPREPLY=($(compgen -W \"${opts}\" -- \"${eq}${cur}\"))\n"
         "            return 0 ;;\n";
  }
  s += "    esac\n"
       "}\n"
       "complete -F _zundarctl -o bashdefault -o default zundarctl\n";
  return s;
}

// ---- zsh ----

// Text inside a single-quoted zsh word that _arguments reads: quotes closed
// and reopened, and the characters _arguments gives a meaning escaped.
std::string zsh_desc(const std::string& text) {
  // An apostrophe cannot be escaped inside single quotes, so the quotes are closed, an escaped one
  // is added, and they are opened again. Brackets enclose the help text and colons separate the
  // parts of a spec, hence the backslash before them.
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '[' || c == ']' || c == ':' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// Gives one argument line per spelling, each ending in a backslash, so the caller must follow with
// a further line of the same command.
std::string zsh_args(const Cmd& c, const std::string& indent) {
  std::string s;
  for (const auto& o : c.opts) {
    const auto words = words_of(o);
    // A repeatable option stays on offer after it was given; the others
    // exclude all their spellings.
    const std::string prefix = o.repeatable       ? "*"
                               : words.size() > 1 ? "(" + join(words, " ") + ")"
                                                  : "";
    // For `--config` this gives '(-c --config)-c+[...]:FILE:_files' and the same with `--config=`.
    // The "+" and "=" tell _arguments that the value may be joined to the option or be the next
    // word.
    for (const auto& w : words) {
      std::string spec = "'" + prefix + w;
      if (o.takes_value) spec += (w.rfind("--", 0) == 0 ? "=" : "+");
      spec += "[" + zsh_desc(o.help) + "]";
      if (o.takes_value) {
        if (!o.choices.empty()) {
          spec += ":VALUE:(" + join(o.choices, " ") + ")";
        } else if (o.is_file) {
          spec += ":FILE:_files";
        } else {
          // A single blank as the action offers no candidates but still shows the message.
          spec += ":VALUE: ";
        }
      }
      s += indent + spec + "' \\\n";
    }
  }
  return s;
}

std::string zsh(const Cmd& root) {
  // No -S at the top: it would drop a "--" after the subcommand from the
  // words handed on, and the subcommand would offer options after it.
  std::string s =
      "#compdef zundarctl\n\n"
      "_zundarctl() {\n"
      "    local curcontext=\"$curcontext\" state line ret=1\n"
      "    typeset -A opt_args\n"
      "    _arguments -s -C \\\n";
  s += zsh_args(root, "        ");
  // "*:::" hands the words from the subcommand on to the state below, with
  // the subcommand itself dropped; it goes back in front, in the place of
  // the command name, for the subcommand's own _arguments.
  s += "        ':: :_zundarctl_commands' \\\n"
       "        '*::: :->zundarctl' && ret=0\n"
       "    case $state in\n"
       "    (zundarctl)\n"
       "        words=($line[1] \"${words[@]}\")\n"
       "        (( CURRENT += 1 ))\n"
       "        curcontext=\"${curcontext%:*:*}:zundarctl-command-$line[1]:\"\n"
       "        case $line[1] in\n";
  for (const auto& sub : root.subs) {
    s += "        (" + sub.name + ")\n            _arguments -s -S -C \\\n";
    s += zsh_args(sub, "                ");
    // Two colons make the single `shell` word optional, and no file names are offered beside its
    // values.
    if (!sub.positional_choices.empty()) {
      s += "                '::shell:(" + join(sub.positional_choices, " ") + ")' \\\n";
    } else {
      // One colon: options are still completed after the first name.
      s += "                '*:configs:_files' \\\n";
    }
    // Ends the continued lines that zsh_args leaves open.
    s += "                && ret=0\n            ;;\n";
  }
  s += "        esac\n"
       "        ;;\n"
       "    esac\n"
       "    return ret\n"
       "}\n\n"
       "_zundarctl_commands() {\n"
       "    local commands; commands=(\n";
  // _describe splits each entry at a colon into name and text, which is why zsh_desc has to escape
  // those inside the text.
  for (const auto& sub : root.subs) {
    s += "        '" + sub.name + ":" + zsh_desc(sub.about) + "'\n";
  }
  // Loaded through fpath, the file's text is first run as the function _zundarctl and has to call
  // the one it just defined; sourced directly, it registers the function with compdef instead.
  s += "    )\n"
       "    _describe -t commands 'zundarctl commands' commands \"$@\"\n"
       "}\n\n"
       "if [ \"$funcstack[1]\" = \"_zundarctl\" ]; then\n"
       "    _zundarctl \"$@\"\n"
       "else\n"
       "    compdef _zundarctl zundarctl\n"
       "fi\n";
  return s;
}

// ---- fish ----

std::string fish_quote(const std::string& text) {
  // Within single quotes fish gives a meaning to the backslash and the quote alone, so these two
  // are escaped.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string fish(const Cmd& root) {
  // The subcommand is the first word that is neither an option nor the
  // value of one; fish's own __fish_use_subcommand would take the value of
  // "-c FILE" or "--context X" for it.
  std::vector<std::string> valued;
  // The root's options suffice: the scan ends at the subcommand, so a subcommand's own options are
  // never stepped over.
  for (const auto& o : root.opts) {
    if (o.takes_value) {
      for (const auto& w : words_of(o)) valued.push_back(w);
    }
  }
  std::string s =
      "# With no argument: true while no subcommand is given. With a name:\n"
      "# true when that is the subcommand.\n"
      "function __zundarctl_using\n"
      "    set -l words (commandline -opc)\n"
      "    set -e words[1]\n"
      "    while set -q words[1]\n"
      "        switch $words[1]\n";
  if (!valued.empty())
    s += "            case " + join(valued, " ") + "\n                set -e words[1]\n";
  // fish runs the first case that matches, so the value options must come before '-*'. In `-c f
  // status` the inner erase drops `-c`, the one at the loop's end drops `f`, and `status` is
  // compared with the argument. `--config=f` is one word and falls under '-*'.
  s += "            case '-*'\n"
       "            case '*'\n"
       "                test (count $argv) -gt 0; and test \"$argv[1]\" = \"$words[1]\"\n"
       "                return\n"
       "        end\n"
       "        set -e words[1]\n"
       "    end\n"
       "    test (count $argv) -eq 0\n"
       "end\n\n";
  // Writes one complete line for an option under the given condition. `-x` asks for a value and
  // shuts out file names, while `-r -F` asks for one and keeps them.
  auto opt_line = [&](const std::string& cond, const Opt& o) {
    std::string line = "complete -c zundarctl -n " + fish_quote(cond);
    for (const auto& sh : o.shorts) line += " -s " + sh;
    for (const auto& l : o.longs) line += " -l " + l;
    line += " -d " + fish_quote(o.help);
    if (o.takes_value) {
      if (!o.choices.empty()) {
        line += " -x -a " + fish_quote(join(o.choices, " "));
      } else if (o.is_file) {
        line += " -r -F";
      } else {
        line += " -x";
      }
    }
    return line + "\n";
  };
  const std::string top = "__zundarctl_using";
  for (const auto& o : root.opts) s += opt_line(top, o);
  // `-f` keeps file names out while a subcommand is being chosen.
  for (const auto& sub : root.subs) {
    s += "complete -c zundarctl -n " + fish_quote(top) + " -f -a " + fish_quote(sub.name) + " -d " +
         fish_quote(sub.about) + "\n";
  }
  for (const auto& sub : root.subs) {
    const std::string cond = "__zundarctl_using " + sub.name;
    for (const auto& o : sub.opts) s += opt_line(cond, o);
    // Without fixed values no line is written, and fish's own file names stay on offer.
    if (!sub.positional_choices.empty()) {
      s += "complete -c zundarctl -n " + fish_quote(cond) + " -f -a " +
           fish_quote(join(sub.positional_choices, " ")) + "\n";
    }
  }
  return s;
}

// ---- PowerShell ----

std::string ps_quote(const std::string& text) {
  // A quote is doubled inside single quotes; elvish has the same rule, so its generator uses this
  // too.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string powershell(const Cmd& root) {
  std::string s =
      "using namespace System.Management.Automation\n"
      "using namespace System.Management.Automation.Language\n\n"
      "Register-ArgumentCompleter -Native -CommandName 'zundarctl' -ScriptBlock {\n"
      "    param($wordToComplete, $commandAst, $cursorPosition)\n\n"
      "    $commandElements = $commandAst.CommandElements\n"
      "    $command = @(\n"
      "        'zundarctl'\n"
      "        for ($i = 1; $i -lt $commandElements.Count; $i++) {\n"
      "            $element = $commandElements[$i]\n"
      "            if ($element -isnot [StringConstantExpressionAst] -or\n"
      "                $element.StringConstantType -ne [StringConstantType]::BareWord -or\n"
      "                $element.Value.StartsWith('-') -or\n"
      "                $element.Value -eq $wordToComplete) {\n"
      "                break\n"
      "            }\n"
      "            $element.Value\n"
      "        }) -join ';'\n\n"
      "    $completions = @(switch ($command) {\n";
  // One switch arm. The key is the words so far joined with ";", as in 'zundarctl;edit'. The
  // script stops collecting at the first option or at the word being typed, so `edit --force`
  // still has the key of `edit`.
  auto block = [&](const Cmd& c, const std::string& key) {
    std::string b = "        " + ps_quote(key) + " {\n";
    for (const auto& o : c.opts) {
      for (const auto& w : words_of(o)) {
        // CompletionResult refuses an empty tooltip, so an option without help shows its own
        // spelling there.
        b += fmt::format(
            "            [CompletionResult]::new({}, {}, [CompletionResultType]::ParameterName, "
            "{})\n",
            ps_quote(w), ps_quote(w), ps_quote(o.help.empty() ? w : o.help));
      }
    }
    for (const auto& p : c.positional_choices) {
      b += fmt::format(
          "            [CompletionResult]::new({}, {}, [CompletionResultType]::ParameterValue, "
          "{})\n",
          ps_quote(p), ps_quote(p), ps_quote(p));
    }
    for (const auto& sub : c.subs) {
      b += fmt::format(
          "            [CompletionResult]::new({}, {}, [CompletionResultType]::ParameterValue, "
          "{})\n",
          ps_quote(sub.name), ps_quote(sub.name), ps_quote(sub.about));
    }
    b += "            break\n        }\n";
    return b;
  };
  s += block(root, "zundarctl");
  for (const auto& sub : root.subs) s += block(sub, "zundarctl;" + sub.name);
  // The arms list all their candidates; the prefix typed so far is applied here, in one place.
  s += "    })\n\n"
       "    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n"
       "        Sort-Object -Property ListItemText\n"
       "}\n";
  return s;
}

// ---- elvish ----

std::string elvish(const Cmd& root) {
  // The range `1..-1` leaves out the program and the word being completed, and the loop stops at
  // the first option.
  std::string s =
      "use builtin;\n"
      "use str;\n\n"
      "set edit:completion:arg-completer[zundarctl] = {|@words|\n"
      "    fn cand {|text desc|\n"
      "        edit:complex-candidate $text &display=$text' '$desc\n"
      "    }\n"
      "    var command = 'zundarctl'\n"
      "    for word $words[1..-1] {\n"
      "        if (str:has-prefix $word '-') {\n"
      "            break\n"
      "        }\n"
      "        set command = $command';'$word\n"
      "    }\n"
      "    var completions = [\n";
  // One map entry: the key is built as for PowerShell, and the value is a function that the
  // script's last lines pick and call. Option words and names are written bare, so they must not
  // hold blanks or characters that elvish gives a meaning.
  auto block = [&](const Cmd& c, const std::string& key) {
    std::string b = "        &" + ps_quote(key) + "= {\n";
    for (const auto& o : c.opts) {
      for (const auto& w : words_of(o)) {
        b += "            cand " + w + " " + ps_quote(o.help.empty() ? w : o.help) + "\n";
      }
    }
    for (const auto& p : c.positional_choices)
      b += "            cand " + p + " " + ps_quote(p) + "\n";
    for (const auto& sub : c.subs) {
      b += "            cand " + sub.name + " " + ps_quote(sub.about) + "\n";
    }
    b += "        }\n";
    return b;
  };
  s += block(root, "zundarctl");
  for (const auto& sub : root.subs) s += block(sub, "zundarctl;" + sub.name);
  s += "    ]\n"
       "    $completions[$command]\n"
       "}\n";
  return s;
}

}  // namespace

// Names are compared exactly, and whatever is none of the four tested gets the bash script. A
// wrong name has to be refused earlier, as the check on `shell` in get_app does.
std::string completion_script(const CLI::App& app, const std::string& shell) {
  const Cmd root = model_of(app, "");
  if (shell == "zsh") return zsh(root);
  if (shell == "fish") return fish(root);
  if (shell == "powershell") return powershell(root);
  if (shell == "elvish") return elvish(root);
  return bash(root);
}

}  // namespace zundarctl
