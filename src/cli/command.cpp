/*
 * Parses a command line against a tree of commands and runs the command it names. Command::execute
 * first completes the tree with help, completion and version; Parser::find then walks the words
 * down to a command, and parseFlags writes values through the raw pointers held in the flags.
 * Help, version, argument checks, required flags and exclusive groups are handled in that order
 * before the command's own callback. Each flag's `changed` mark carries what was given from the
 * parse to the later checks. Help and suggestions are made from the same tree, with the wording of
 * the Go flag libraries.
 */
#include "cli/command.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/ascii_text.h"
#include "platform/json.h"

namespace ozt::cmd {

namespace {

// "get NAME" gives "get". Without a space find returns npos, and substr then takes the whole text.
std::string firstWord(std::string_view use) {
  auto end = use.find(' ');
  return std::string(use.substr(0, end));
}

std::string rpad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Lets the callers decide on the blank lines between sections, whatever a help text or flag table
// ends with.
std::string trimTrailing(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (prefix.size() > s.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(s[i]) != std::tolower(prefix[i])) return false;
  }
  return true;
}

// A bool shows no type because it needs no value. Both integer kinds show as "int", so the help
// does not tell their ranges apart.
std::string typeName(FlagKind kind) {
  switch (kind) {
    case FlagKind::String: return "string";
    case FlagKind::Bool: return "";
    case FlagKind::Int: return "int";
    case FlagKind::Int64: return "int";
    case FlagKind::StringArray: return "stringArray";
  }
  return "";
}

// The form used in error messages: "-h, --help", or only "--out" for a flag without a shorthand.
std::string flagDisplay(const Flag& f) {
  if (f.shorthand) return fmt::format("-{}, --{}", f.shorthand, f.name);
  return "--" + f.name;
}

// "[a b]" as Go prints a slice of strings.
std::string goSlice(const std::vector<std::string>& items) {
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

// Writes `out` only on success. The whole text must be a number: "12x" and the empty string are
// syntax errors.
Status parseInt64(const Flag& flag, const std::string& text, int64_t& out) {
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Fail(NewError(fmt::format("invalid argument {} for {} flag: strconv.ParseInt: parsing {}: value out of range",
                                     Quote(text), Quote(flagDisplay(flag)), Quote(text))));
  }
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer has to be compared too.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return Fail(NewError(fmt::format("invalid argument {} for {} flag: strconv.ParseInt: parsing {}: invalid syntax",
                                     Quote(text), Quote(flagDisplay(flag)), Quote(text))));
  }
  out = value;
  return {};
}

// Both long and short flags are stored through here. The target is an untyped pointer, so each
// cast relies on the kind having been paired with the right type by stringFlag, boolFlag and the
// others.
Status setFlag(Flag& flag, const std::string& text) {
  switch (flag.kind) {
    case FlagKind::String:
      *static_cast<std::string*>(flag.target) = text;
      break;
    case FlagKind::Bool: {
      // The spellings of Go's ParseBool; any other text, "yes" included, is an error and leaves
      // the target alone.
      static const std::set<std::string> truthy{"1", "t", "T", "true", "TRUE", "True"};
      static const std::set<std::string> falsy{"0", "f", "F", "false", "FALSE", "False"};
      if (truthy.count(text)) {
        *static_cast<bool*>(flag.target) = true;
      } else if (falsy.count(text)) {
        *static_cast<bool*>(flag.target) = false;
      } else {
        return Fail(NewError(fmt::format("invalid argument {} for {} flag: strconv.ParseBool: parsing {}: invalid syntax",
                                         Quote(text), Quote(flagDisplay(flag)), Quote(text))));
      }
      break;
    }
    case FlagKind::Int: {
      int64_t v = 0;
      if (auto st = parseInt64(flag, text, v); !st) return st;
      // 3000000000 fits the 64-bit parse but not an int, so it is refused here instead of being
      // cut down by the cast.
      if (v < INT32_MIN || v > INT32_MAX) {
        return Fail(NewError(fmt::format("invalid argument {} for {} flag: strconv.ParseInt: parsing {}: value out of range",
                                         Quote(text), Quote(flagDisplay(flag)), Quote(text))));
      }
      *static_cast<int*>(flag.target) = static_cast<int>(v);
      break;
    }
    case FlagKind::Int64: {
      int64_t v = 0;
      if (auto st = parseInt64(flag, text, v); !st) return st;
      *static_cast<int64_t*>(flag.target) = v;
      break;
    }
    case FlagKind::StringArray: {
      // Repeated use collects: `--x a --x b` leaves a and b, in that order.
      auto* values = static_cast<std::vector<std::string>*>(flag.target);
      if (!flag.changed) values->clear();  // the first use replaces the default
      values->push_back(text);
      break;
    }
  }
  // Reached only when the value was stored. The required and exclusive checks go by this mark and
  // not by the value, so giving a flag its default value still counts as giving it.
  flag.changed = true;
  return {};
}

}  // namespace

// The checks run after flag parsing, so the number covers positional arguments only, without flags
// or their values.
ArgsCheck ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) != n) {
      return Fail(NewError(fmt::format("accepts {} arg(s), received {}", n, args.size())));
    }
    return {};
  };
}

ArgsCheck MaximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) > n) {
      return Fail(NewError(fmt::format("accepts at most {} arg(s), received {}", n, args.size())));
    }
    return {};
  };
}

ArgsCheck ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> Status { return {}; };
}

Command::Command(std::string use, std::string shortHelp, std::string longHelp)
    : use_(std::move(use)), short_(std::move(shortHelp)), long_(std::move(longHelp)) {}

std::string Command::name() const { return firstWord(use_); }

// The child keeps a raw pointer to this command, so a command must stay at its address once it has
// children. The returned reference stays valid as more are added, since the list holds pointers.
Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Exact and case-sensitive. Hidden commands are found too; hiding affects listings and suggestions
// only.
Command* Command::findChild(std::string_view word) const {
  for (const auto& child : children_) {
    if (child->name() == word) return child.get();
  }
  return nullptr;
}

// Flags are held by pointer so that a Flag* handed out earlier survives growth of the list.
Flag& Command::addFlag(Flag flag, bool persistent) {
  auto& list = persistent ? persistentFlags_ : flags_;
  list.push_back(std::make_unique<Flag>(std::move(flag)));
  return *list.back();
}

// Registering stores the default in the target at once, so the target is usable when the flag is
// never given, and whatever it held before is lost. The target must outlive the command. An empty
// default is not shown in the help.
void Command::stringFlag(std::string* target, std::string name, char shorthand, std::string def,
                         std::string usage, bool persistent) {
  *target = def;
  addFlag(Flag{std::move(name), shorthand, std::move(usage), FlagKind::String, target,
               def.empty() ? "" : Quote(def)},
          persistent);
}

void Command::boolFlag(bool* target, std::string name, char shorthand, bool def,
                       std::string usage, bool persistent) {
  *target = def;
  addFlag(Flag{std::move(name), shorthand, std::move(usage), FlagKind::Bool, target,
               def ? "true" : ""},
          persistent);
}

// A default of 0 gets no "(default ...)" text in the help, just as false gets none for a bool.
void Command::intFlag(int* target, std::string name, char shorthand, int def, std::string usage,
                      bool persistent) {
  *target = def;
  addFlag(Flag{std::move(name), shorthand, std::move(usage), FlagKind::Int, target,
               def == 0 ? "" : std::to_string(def)},
          persistent);
}

void Command::int64Flag(int64_t* target, std::string name, char shorthand, int64_t def,
                        std::string usage, bool persistent) {
  *target = def;
  addFlag(Flag{std::move(name), shorthand, std::move(usage), FlagKind::Int64, target,
               def == 0 ? "" : std::to_string(def)},
          persistent);
}

void Command::stringArrayFlag(std::vector<std::string>* target, std::string name, char shorthand,
                              std::string usage, bool persistent) {
  target->clear();
  addFlag(Flag{std::move(name), shorthand, std::move(usage), FlagKind::StringArray, target, ""},
          persistent);
}

// The flag must be registered first: an unknown name is passed over without an error.
void Command::markRequired(const std::string& name) {
  if (Flag* f = findFlag(name)) f->required = true;
}

// Names are only stored here and looked up in execute; one that matches no flag counts there as
// not given.
void Command::markMutuallyExclusive(std::vector<std::string> names) {
  exclusiveGroups_.push_back(std::move(names));
}

// The first match wins, so a command's own flag hides a persistent one of the same name further
// up.
Flag* Command::findFlag(std::string_view name) {
  for (Flag* f : allFlags()) {
    if (f->name == name) return f;
  }
  return nullptr;
}

Flag* Command::findShorthand(char c) {
  for (Flag* f : allFlags()) {
    if (f->shorthand == c) return f;
  }
  return nullptr;
}

// The order matters to the lookups: own flags, own persistent flags, then persistent flags from
// the nearest ancestor up to the root. An ancestor's plain flags are not included.
std::vector<Flag*> Command::allFlags() {
  std::vector<Flag*> out;
  for (auto& f : flags_) out.push_back(f.get());
  for (auto& f : persistentFlags_) out.push_back(f.get());
  for (Command* p = parent_; p != nullptr; p = p->parent_) {
    for (auto& f : p->persistentFlags_) out.push_back(f.get());
  }
  return out;
}

// Follows the same order of precedence as findFlag, but on a const command. The test `c == this`
// keeps out the plain flags of ancestors.
bool Command::flagChanged(std::string_view name) const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    for (const auto& f : c->flags_) {
      if (c == this && f->name == name) return f->changed;
    }
    for (const auto& f : c->persistentFlags_) {
      if (f->name == name) return f->changed;
    }
  }
  return false;
}

std::vector<const Flag*> Command::localFlags() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  for (const auto& f : persistentFlags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->name < b->name; });
  return out;
}

// These become "Global Flags" in the help. Only persistent flags of the ancestors count; this
// command's own are in localFlags.
std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const auto& f : p->persistentFlags_) out.push_back(f.get());
  }
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->name < b->name; });
  return out;
}

// Sorted by name, so listings do not depend on the order in which commands were added.
std::vector<const Command*> Command::visibleChildren() const {
  std::vector<const Command*> out;
  for (const auto& c : children_) {
    if (!c->hidden_) out.push_back(c.get());
  }
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
  return out;
}

std::string Command::commandPath() const {
  if (parent_ == nullptr) return name();
  return parent_->commandPath() + " " + name();
}

// For a child the parent's path is joined to the full use text, so argument names stay: "ozt
// branch get NAME [flags]". A use text that already has the marker does not get it twice.
std::string Command::useLine() const {
  std::string line = parent_ ? parent_->commandPath() + " " + use_ : use_;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

namespace {

// The flag table as the Go flag libraries print it: names, type, aligned usage, default.
std::string flagUsages(const std::vector<const Flag*>& flags) {
  // Takes two passes, since the width of the left column is known only once all the visible flags
  // were measured.
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    // The six spaces take the room of "  -h, ", so long names line up with or without a shorthand.
    std::string left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                    : fmt::format("      --{}", f->name);
    std::string type = typeName(f->kind);
    if (!type.empty()) left += " " + type;
    std::string right = f->usage;
    if (!f->defaultText.empty()) right += fmt::format(" (default {})", f->defaultText);
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : lines) out += rpad(left, width) + "   " + right + "\n";
  return out;
}

}  // namespace

// A command that both runs and has children gets two usage lines, one for each way of calling it.
std::string Command::usageText() const {
  std::string s = "Usage:";
  bool hasSubs = !visibleChildren().empty();
  if (runnable()) s += "\n  " + useLine();
  if (hasSubs) s += "\n  " + commandPath() + " [command]";
  if (hasSubs) {
    s += "\n\nAvailable Commands:";
    // 11 is the least width of the name column; a longer name widens it for all rows.
    size_t pad = 11;
    for (auto* c : visibleChildren()) pad = std::max(pad, c->name().size());
    for (auto* c : visibleChildren()) s += "\n  " + rpad(c->name(), pad) + " " + c->shortHelp();
  }
  auto local = localFlags();
  if (!local.empty()) s += "\n\nFlags:\n" + trimTrailing(flagUsages(local));
  auto inherited = inheritedFlags();
  if (!inherited.empty()) s += "\n\nGlobal Flags:\n" + trimTrailing(flagUsages(inherited));
  if (hasSubs) {
    s += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
  }
  return s + "\n";
}

std::string Command::helpText() const {
  std::string text = long_.empty() ? short_ : long_;
  std::string out;
  if (!text.empty()) out = trimTrailing(text) + "\n\n";
  return out + usageText();
}

// The prefix test catches what the distance misses: "bra" is three edits from "branch", above the
// limit of 2, yet begins it.
std::vector<std::string> Command::suggestionsFor(std::string_view word) const {
  std::vector<std::string> out;
  for (auto* c : visibleChildren()) {
    if (EditDistanceFold(word, c->name()) <= 2 || startsWithFold(c->name(), word)) {
      out.push_back(c->name());
    }
  }
  return out;
}

// ---- Parsing ----

class Parser {
 public:
  Parser(Command& root, const std::vector<std::string>& args) : root_(root), args_(args) {}

  // Walks the command words, skipping flags (and the values of flags that take one).
  Command& find(std::vector<std::string>& rest) {
    // Goes one level down per round. Command words are taken out of `rest` while flags stay in
    // order: `branch --token x get a` ends at `get` with `--token x a` left for parseFlags.
    Command* current = &root_;
    rest = args_;
    while (true) {
      std::optional<size_t> wordAt;
      for (size_t i = 0; i < rest.size(); ++i) {
        const std::string& s = rest[i];
        // Words after "--" are arguments, so none of them may name a command.
        if (s == "--") break;
        // A lone "-" is treated as a word, not a flag.
        if (s.size() > 1 && s[0] == '-') {
          // The value has to be stepped over or it would be taken for a command name. With "=" the
          // value is in the same word and nothing more is skipped.
          if (s.find('=') == std::string::npos && takesValue(*current, s) && i + 1 < rest.size()) ++i;
          continue;
        }
        wordAt = i;
        break;
      }
      if (!wordAt) return *current;
      Command* next = current->findChild(rest[*wordAt]);
      // The first word that names no child ends the walk. It stays in `rest`, as an argument or as
      // the unknown word that execute reports.
      if (next == nullptr) return *current;
      // The scan starts again from the front after this, so the remaining flags are then looked up
      // on the child, which also sees the persistent flags of its ancestors.
      rest.erase(rest.begin() + static_cast<long>(*wordAt));
      current = next;
    }
  }

  // Parses the flags of `cmd` out of `rest`; the positional arguments remain.
  Result<std::vector<std::string>> parseFlags(Command& cmd, const std::vector<std::string>& rest) {
    std::vector<std::string> positional;
    for (size_t i = 0; i < rest.size(); ++i) {
      const std::string& s = rest[i];
      if (s == "--") {
        // "--" itself is dropped and all that follows is taken literally, even words that look
        // like flags.
        positional.insert(positional.end(), rest.begin() + static_cast<long>(i) + 1, rest.end());
        break;
      }
      if (s.size() < 2 || s[0] != '-') {
        positional.push_back(s);
        continue;
      }
      if (s[1] == '-') {
        std::string body = s.substr(2);
        // Refuses "---x" and "--=x". A bare "--" was handled above.
        if (body.empty() || body[0] == '-' || body[0] == '=') {
          return Fail(NewError("bad flag syntax: " + s));
        }
        // Only the first "=" splits, so `--value=a=b` gives the value "a=b". Without one, substr
        // takes the whole body as the name.
        auto eq = body.find('=');
        std::string name = body.substr(0, eq);
        Flag* flag = cmd.findFlag(name);
        if (flag == nullptr) return Fail(NewError("unknown flag: --" + name));
        if (eq != std::string::npos) {
          if (auto st = setFlag(*flag, body.substr(eq + 1)); !st) return Fail(st.error());
        } else if (flag->kind == FlagKind::Bool) {
          // A bool never takes the next word: `--strict false` turns strict on and leaves "false"
          // as an argument. Turning it off needs `--strict=false`.
          if (auto st = setFlag(*flag, "true"); !st) return Fail(st.error());
        } else if (i + 1 < rest.size()) {
          // The next word is taken whatever it looks like, so a value may start with a dash. ++i
          // keeps the loop from reading it again.
          if (auto st = setFlag(*flag, rest[++i]); !st) return Fail(st.error());
        } else {
          return Fail(NewError("flag needs an argument: --" + name));
        }
        continue;
      }
      // A cluster of shorthands: -abc, -sVALUE, -s=VALUE, -s VALUE.
      std::string cluster = s.substr(1);
      // Bools can be chained in one word. The first flag that takes a value uses up the rest of
      // the word, or else the next word, and ends the cluster.
      for (size_t k = 0; k < cluster.size(); ++k) {
        char c = cluster[k];
        if (c == '=') return Fail(NewError("bad flag syntax: " + s));
        Flag* flag = cmd.findShorthand(c);
        if (flag == nullptr) {
          return Fail(NewError(fmt::format("unknown shorthand flag: '{}' in -{}", c, cluster)));
        }
        std::string after = cluster.substr(k + 1);
        if (flag->kind == FlagKind::Bool) {
          // "-h=false" sets the value given after the "=", and nothing after it is read as more
          // shorthands.
          if (!after.empty() && after[0] == '=') {
            if (auto st = setFlag(*flag, after.substr(1)); !st) return Fail(st.error());
            break;
          }
          if (auto st = setFlag(*flag, "true"); !st) return Fail(st.error());
          continue;
        }
        std::string value;
        if (!after.empty()) {
          // One leading "=" is dropped, so -sVALUE and -s=VALUE mean the same.
          value = after[0] == '=' ? after.substr(1) : after;
        } else if (i + 1 < rest.size()) {
          value = rest[++i];
        } else {
          return Fail(NewError(fmt::format("flag needs an argument: '{}' in -{}", c, cluster)));
        }
        if (auto st = setFlag(*flag, value); !st) return Fail(st.error());
        break;
      }
    }
    return positional;
  }

 private:
  // Tells find whether the next word may be a value. An unknown flag answers no and is left for
  // parseFlags to report; in a longer shorthand word such as -sVALUE the value is already inside.
  static bool takesValue(Command& cmd, const std::string& s) {
    Flag* flag = nullptr;
    if (s.rfind("--", 0) == 0) {
      flag = cmd.findFlag(s.substr(2));
    } else if (s.size() == 2) {
      flag = cmd.findShorthand(s[1]);
    }
    return flag != nullptr && flag->kind != FlagKind::Bool;
  }

  // Both members are references, so the root and the argument list must outlive a find call.
  Command& root_;
  const std::vector<std::string>& args_;
};

// Adds each command only when no child has that name, so running execute again adds nothing twice
// and a program's own `help` is kept.
void Command::addDefaultCommands() {
  if (findChild("help") == nullptr) {
    auto help = std::make_unique<Command>(
        "help [command]", "Help about any command",
        "Help provides help for any command in the application.\n"
        "Simply type " + name() + " help [path to command] for full details.");
    // The callback needs the command whose tree is searched, which is this one, and not the `help`
    // command passed to it as self.
    Command* root = this;
    help->setRun([root](Context&, Command& self, const std::vector<std::string>& args, IO& io) -> Status {
      Command* target = root;
      for (const auto& word : args) {
        Command* next = target->findChild(word);
        if (next == nullptr) {
          std::vector<std::string> quoted;
          for (const auto& a : args) quoted.push_back("`" + a + "`");
          // An unknown topic prints the root's usage and still succeeds. All the words are quoted,
          // not just the one that failed.
          io.out << "Unknown help topic " << goSlice(quoted) << "\n" << root->usageText();
          return {};
        }
        target = next;
      }
      (void)self;
      io.out << target->helpText();
      return {};
    });
    add(std::move(help));
  }
  if (findChild("completion") == nullptr) {
    auto completion = std::make_unique<Command>(
        "completion", "Generate the autocompletion script for the specified shell",
        "Generate the autocompletion script for " + name() + " for the specified shell.\n"
        "See each sub-command's help for details on how to use the generated script.");
    Command* root = this;
    // Pairs a shell with the member function that writes its script, so one loop builds the three
    // subcommands.
    struct Shell {
      const char* name;
      const char* help;
      std::string (Command::*generate)() const;
    };
    static const Shell shells[] = {
        {"bash", "Generate the autocompletion script for bash", &Command::bashCompletion},
        {"zsh", "Generate the autocompletion script for zsh", &Command::zshCompletion},
        {"fish", "Generate the autocompletion script for fish", &Command::fishCompletion},
    };
    for (const Shell& shell : shells) {
      auto sub = std::make_unique<Command>(shell.name, shell.help,
                                           std::string(shell.help) + ".\n\nTo load completions in your current shell session:\n\n"
                                           "\tsource <(" + name() + " completion " + shell.name + ")\n");
      auto generate = shell.generate;
      sub->setArgs(ExactArgs(0));
      sub->setRun([root, generate](Context&, Command&, const std::vector<std::string>&, IO& io) -> Status {
        // Generated when the command runs and not while the tree is built, so commands added in
        // between are there to be seen.
        io.out << (root->*generate)();
        return {};
      });
      completion->add(std::move(sub));
    }
    add(std::move(completion));
  }
}

// Can be called again: the two marks keep the help and version flags from being registered twice.
// Default commands are added first so that the walk below gives them a help flag too.
void Command::prepare() {
  addDefaultCommands();
  // Every command gets -h/--help; the root also --version (no short form: -v is taken).
  std::vector<Command*> stack{this};
  while (!stack.empty()) {
    Command* c = stack.back();
    stack.pop_back();
    if (!c->helpFlag_) {
      // The help flags of the whole tree write to this one bool of the root, so execute has a
      // single place to look, whichever command was named.
      c->boolFlag(&showHelp_, "help", 'h', false, "help for " + c->name());
      c->helpFlag_ = true;
    }
    for (auto& child : c->children_) stack.push_back(child.get());
  }
  // A root without a version text gets no --version at all.
  if (!version_.empty() && !versionFlag_) {
    boolFlag(&showVersion_, "version", 0, false, "version for " + name());
    versionFlag_ = true;
  }
}

// Returns the failure as well as printing it, so the caller should not print it again. The one
// kind not printed is a command's failure after an interrupt.
Status Command::execute(Context& ctx, const std::vector<std::string>& args, IO& io) {
  prepare();
  // boolFlag set these only when the flags were first registered, so a second run would otherwise
  // still see an earlier --help.
  showHelp_ = false;
  showVersion_ = false;
  const bool& showHelp = showHelp_;
  const bool& showVersion = showVersion_;

  Parser parser(*this, args);
  std::vector<std::string> rest;
  // The command must be known before flags are parsed, since it decides which flags exist.
  Command& cmd = parser.find(rest);

  // Prints the message with the usage of the command that was found, then hands the same error
  // back as the result.
  auto reportError = [&](const Error& err) -> Status {
    io.err << "Error: " << err.text() << "\n";
    // A person at a terminal also sees the line a JSON file broke on.
    if (io.errIsTerminal) {
      if (const auto* located = As<json::LocatedSyntaxError>(err)) io.err << located->Excerpt();
    }
    io.err << cmd.usageText() << "\n";
    return Fail(err);
  };

  // A root with sub-commands refuses a word that names none of them.
  if (&cmd == this && !children_.empty() && !runnable()) {
    // A trial parse, only to separate stray words from flags. If it fails nothing is said here,
    // because the parse below meets the same error and reports it.
    auto positional = Parser(*this, {}).parseFlags(*this, rest);
    if (positional && !positional->empty()) {
      const std::string& word = positional->front();
      std::string text = fmt::format("unknown command {} for {}", Quote(word), Quote(commandPath()));
      auto suggestions = suggestionsFor(word);
      if (!suggestions.empty()) {
        text += "\n\nDid you mean this?\n";
        for (const auto& s : suggestions) text += "\t" + s + "\n";
      }
      Error err = NewError(text);
      io.err << "Error: " << err.text() << "\n";
      // A mistyped command gets this short pointer in place of the whole usage text, which would
      // push the suggestions out of sight.
      io.err << "Run '" << commandPath() << " --help' for usage.\n";
      return Fail(err);
    }
    // Flags were already applied above; reset them so the real parse below starts clean.
    for (Flag* f : allFlags()) f->changed = false;
  }

  auto positional = parser.parseFlags(cmd, rest);
  if (!positional) return reportError(positional.error());
  // Comes before the argument and required-flag checks, so `branch get --help` works without a
  // NAME.
  if (showHelp) {
    io.out << cmd.helpText();
    return {};
  }
  if (showVersion && &cmd == this) {
    io.out << name() << " version " << version_ << "\n";
    return {};
  }
  // A command without a callback, such as the `branch` group, shows its help and counts as a
  // success.
  if (!cmd.runnable()) {
    io.out << cmd.helpText();
    return {};
  }
  // A command that set no check takes any arguments.
  if (cmd.args_) {
    if (auto st = cmd.args_(cmd, *positional); !st) return reportError(st.error());
  }
  // Collects all the missing names, sorted, so one message covers them: required flag(s) "a", "b"
  // not set.
  std::vector<std::string> missing;
  for (const Flag* f : cmd.allFlags()) {
    if (f->required && !f->changed) missing.push_back(f->name);
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    return reportError(NewError(
        fmt::format("required flag(s) \"{}\" not set", fmt::join(missing, "\", \""))));
  }
  for (const auto& group : cmd.exclusiveGroups_) {
    std::vector<std::string> set;
    for (const auto& n : group) {
      if (cmd.flagChanged(n)) set.push_back(n);
    }
    // At most one flag of a group may be given; none at all is fine. Only the names that were
    // given are sorted, while the group is printed as it was declared.
    if (set.size() > 1) {
      std::sort(set.begin(), set.end());
      return reportError(NewError(fmt::format(
          "if any flags in the group [{}] are set none of the others can be; {} were all set",
          fmt::join(group, " "), goSlice(set))));
    }
  }
  if (auto st = cmd.run_(ctx, cmd, *positional, io); !st) {
    // The user interrupted the command: what failed on the way out is no news to them.
    if (Context::InterruptSignal() != 0) return st;
    return reportError(st.error());
  }
  return {};
}

}  // namespace ozt::cmd
