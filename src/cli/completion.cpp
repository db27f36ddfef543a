// Shell completion scripts for bash, zsh and fish, generated from the command tree.
//
// Each script carries the tree as small lookup functions (the sub-command words of a command
// path, its flags, and those of its flags that take a value) and walks the words typed so far
// the way the parser does: flags are skipped together with the value of a flag that takes
// one, each word that names a sub-command of the current path descends into it, and the first
// word that does not is a positional argument, after which no sub-command word is offered.
// "--" ends the flags. The word under the cursor then gets the flags of the path when it
// starts with "-", the sub-command words otherwise, and file names where the command takes a
// value or a positional argument.
#include <fmt/format.h>

#include "cli/command.h"

namespace ozt::cmd {

struct Command::CompletionNode {
  std::string path;  // command words after the root, space-separated ("" for the root)
  std::vector<const Command*> subcommands;
  std::vector<const Flag*> flags;  // local ones, then those inherited from ancestors
};

void Command::collectCompletion(const std::string& path, std::vector<CompletionNode>& out) const {
  CompletionNode node{path, visibleChildren(), {}};
  for (const Flag* f : localFlags()) {
    if (!f->hidden) node.flags.push_back(f);
  }
  for (const Flag* f : inheritedFlags()) {
    if (!f->hidden) node.flags.push_back(f);
  }
  out.push_back(std::move(node));
  for (const Command* child : visibleChildren()) {
    child->collectCompletion(path.empty() ? child->name() : path + " " + child->name(), out);
  }
}

namespace {

// A single-quoted word for bash and zsh.
std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A single-quoted word for fish, where a backslash escapes a quote or a backslash.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::vector<std::string> subcommandWords(const std::vector<const Command*>& subcommands) {
  std::vector<std::string> words;
  for (const Command* c : subcommands) words.push_back(c->name());
  return words;
}

// Every spelling of the flags: "--name" and "-n".
std::vector<std::string> flagWords(const std::vector<const Flag*>& flags, bool valueOnly) {
  std::vector<std::string> words;
  for (const Flag* f : flags) {
    if (valueOnly && f->kind == FlagKind::Bool) continue;
    words.push_back("--" + f->name);
    if (f->shorthand != 0) words.push_back(std::string("-") + f->shorthand);
  }
  return words;
}

// A shell function mapping a command path ($1) to a list of words; `emit` is how the list is
// handed back ("echo" for bash, "reply=(" for zsh).
template <typename Nodes, typename WordsOf>
std::string lookupFunction(const std::string& name, const Nodes& nodes, WordsOf wordsOf,
                           bool zsh) {
  std::string s = name + "() {\n  case \"$1\" in\n";
  for (const auto& node : nodes) {
    std::vector<std::string> words = wordsOf(node);
    std::string quoted;
    for (const auto& w : words) quoted += (quoted.empty() ? "" : " ") + shQuote(w);
    s += "    " + shQuote(node.path) + ") ";
    s += zsh ? "reply=(" + quoted + ")" : "echo " + quoted;
    s += " ;;\n";
  }
  s += zsh ? "    *) reply=() ;;\n" : "";
  s += "  esac\n}\n";
  return s;
}

}  // namespace

std::string Command::bashCompletion() const {
  std::vector<CompletionNode> nodes;
  collectCompletion("", nodes);
  const std::string p = "__" + name();
  std::string s = "# bash completion for " + name() + "\n";
  s += lookupFunction(p + "_subcommands", nodes,
                      [](const CompletionNode& n) { return subcommandWords(n.subcommands); }, false);
  s += lookupFunction(p + "_flags", nodes,
                      [](const CompletionNode& n) { return flagWords(n.flags, false); }, false);
  s += lookupFunction(p + "_value_flags", nodes,
                      [](const CompletionNode& n) { return flagWords(n.flags, true); }, false);
  s += fmt::format(R"SH({0}_complete() {{
  local cur="${{COMP_WORDS[COMP_CWORD]}}" cmdpath="" w i skip=0 stopped=0 dashdash=0
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    w="${{COMP_WORDS[i]}}"
    if ((skip > 0)); then
      skip=$((skip - 1))
      continue
    fi
    if ((!dashdash)) && [[ $w == -- ]]; then
      dashdash=1 stopped=1
      continue
    fi
    if ((!dashdash)) && [[ $w == -?* ]]; then
      if [[ $w != *=* && " $({0}_value_flags "$cmdpath") " == *" $w "* ]]; then
        # bash splits "--flag=value" at the "=" into three words.
        skip=1
        [[ ${{COMP_WORDS[i + 1]}} == = ]] && skip=2
      fi
      continue
    fi
    ((stopped)) && continue
    if [[ " $({0}_subcommands "$cmdpath") " == *" $w "* ]]; then
      cmdpath="${{cmdpath:+$cmdpath }}$w"
    else
      stopped=1
    fi
  done
  # A flag's value or a positional argument: file names (-o default).
  ((skip > 0 || dashdash)) && return 0
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$({0}_flags "$cmdpath")" -- "$cur"))
  elif ((!stopped)); then
    COMPREPLY=($(compgen -W "$({0}_subcommands "$cmdpath")" -- "$cur"))
  fi
  return 0
}}
complete -o default -F {0}_complete {1}
)SH",
                   p, name());
  return s;
}

std::string Command::zshCompletion() const {
  std::vector<CompletionNode> nodes;
  collectCompletion("", nodes);
  const std::string p = "_" + name();
  std::string s = "#compdef " + name() + "\n# zsh completion for " + name() + "\n";
  s += lookupFunction(p + "_subcommands", nodes,
                      [](const CompletionNode& n) { return subcommandWords(n.subcommands); }, true);
  s += lookupFunction(p + "_flags", nodes,
                      [](const CompletionNode& n) { return flagWords(n.flags, false); }, true);
  s += lookupFunction(p + "_value_flags", nodes,
                      [](const CompletionNode& n) { return flagWords(n.flags, true); }, true);
  // `words`, `CURRENT` and `PREFIX` are the completion system's; nothing here may shadow them
  // (nor `path`, which is tied to PATH).
  s += fmt::format(R"SH({0}() {{
  local cmdpath="" w i skip=0 stopped=0 dashdash=0
  local -a reply
  for ((i = 2; i < CURRENT; i++)); do
    w=${{words[i]}}
    if ((skip)); then
      skip=0
      continue
    fi
    if ((!dashdash)) && [[ $w == -- ]]; then
      dashdash=1 stopped=1
      continue
    fi
    if ((!dashdash)) && [[ $w == -?* ]]; then
      if [[ $w != *=* ]]; then
        {0}_value_flags "$cmdpath"
        ((${{reply[(Ie)$w]}})) && skip=1
      fi
      continue
    fi
    ((stopped)) && continue
    {0}_subcommands "$cmdpath"
    if ((${{reply[(Ie)$w]}})); then
      cmdpath=${{cmdpath:+$cmdpath }}$w
    else
      stopped=1
    fi
  done
  if ((!skip && !dashdash)) && [[ $PREFIX == --*=* ]]; then
    {0}_value_flags "$cmdpath"
    if ((${{reply[(Ie)${{PREFIX%%=*}}]}})); then
      compset -P '*='
      _files
    fi
    return
  fi
  if ((!skip && !dashdash)) && [[ $PREFIX == -* ]]; then
    {0}_flags "$cmdpath"
    compadd -- $reply
    return
  fi
  reply=()
  ((!skip && !dashdash && !stopped)) && {0}_subcommands "$cmdpath"
  if (($#reply)); then
    compadd -- $reply
  else
    _files
  fi
}}
# Sourced, the script registers itself; autoloaded from fpath, it is the function's body.
if [[ ${{funcstack[1]}} == {0} ]]; then
  {0} "$@"
else
  compdef {0} {1}
fi
)SH",
                   p, name());
  return s;
}

std::string Command::fishCompletion() const {
  std::vector<CompletionNode> nodes;
  collectCompletion("", nodes);
  const std::string p = "__" + name();
  const std::string c = "complete -c " + name();
  std::string s = "# fish completion for " + name() + "\n";
  auto lookup = [&](const std::string& fn, auto wordsOf) {
    s += "function " + fn + "\n    switch $argv[1]\n";
    for (const auto& node : nodes) {
      std::vector<std::string> words = wordsOf(node);
      if (words.empty()) continue;
      s += "        case " + fishQuote(node.path) + "\n            printf '%s\\n'";
      for (const auto& w : words) s += " " + fishQuote(w);
      s += "\n";
    }
    s += "    end\nend\n";
  };
  lookup(p + "_subcommands", [](const CompletionNode& n) { return subcommandWords(n.subcommands); });
  lookup(p + "_value_flags", [](const CompletionNode& n) { return flagWords(n.flags, true); });
  // Prints the command path typed before the cursor, then "open" while a sub-command word
  // may follow, "positional" after a positional argument or "--", or "value" when the
  // word under the cursor is the value of a flag.
  s += fmt::format(R"SH(function {0}_state
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l cmdpath
    set -l state open
    set -l skip 0
    set -l dashdash 0
    for w in $tokens
        if test $skip -eq 1
            set skip 0
            continue
        end
        if test $dashdash -eq 0; and test "$w" = --
            set dashdash 1
            set state positional
            continue
        end
        if test $dashdash -eq 0; and string match -q -- '-?*' $w
            if not string match -q -- '*=*' $w; and contains -- $w ({0}_value_flags "$cmdpath")
                set skip 1
            end
            continue
        end
        test $state = positional; and continue
        if contains -- $w ({0}_subcommands "$cmdpath")
            set -a cmdpath $w
            set cmdpath "$cmdpath"
        else
            set state positional
        end
    end
    test $skip -eq 1; and set state value
    echo "path:$cmdpath"
    echo $state
    echo $dashdash
end
# Sub-command words: at exactly this path, while one may follow.
function {0}_at
    set -l st ({0}_state)
    test "$st[1]" = "path:$argv[1]"; and test "$st[2]" = open
end
# Flags: anywhere on this path before "--".
function {0}_in
    set -l st ({0}_state)
    test "$st[1]" = "path:$argv[1]"; and test "$st[3]" = 0
end
)SH",
                   p);
  for (const auto& node : nodes) {
    std::string at = fishQuote(p + "_at " + fishQuote(node.path));
    for (const Command* sub : node.subcommands) {
      s += c + " -f -n " + at + " -a " + fishQuote(sub->name()) + " -d " +
           fishQuote(sub->shortHelp()) + "\n";
    }
    std::string in = fishQuote(p + "_in " + fishQuote(node.path));
    for (const Flag* f : node.flags) {
      s += c + " -n " + in + " -l " + fishQuote(f->name);
      if (f->shorthand != 0) s += " -s " + fishQuote(std::string(1, f->shorthand));
      if (f->kind != FlagKind::Bool) s += " -r";
      s += " -d " + fishQuote(f->usage) + "\n";
    }
  }
  return s;
}

}  // namespace ozt::cmd
