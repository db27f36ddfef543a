// A small command tree in the manner of the common Go CLI parsers: sub-commands, persistent
// flags inherited by every descendant and accepted after any command word, required and
// mutually exclusive flags, repeatable text flags, positional-count checks, generated help
// and usage, "help" and "completion" commands. The tool's help, usage and error texts are
// the ones users of such tools know, so they are produced here exactly.
//
// Folder cli/: the top layer. The command parser (this file, completion) and one file per
// command: a command parses its flags, calls an engine of a folder below, prints. It may use
// every other folder; nothing in src/ includes it but main.cpp.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace ozt::cmd {

// The streams a command reads and writes; the binary hands its own, tests hand buffers.
struct IO {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // Whether `err` is a terminal: long work shows its progress there only then.
  bool errIsTerminal = false;
};

enum class FlagKind { String, Bool, Int, Int64, StringArray };

struct Flag {
  std::string name;
  char shorthand = 0;
  std::string usage;
  FlagKind kind = FlagKind::String;
  void* target = nullptr;
  std::string defaultText;  // as shown in help
  bool required = false;
  bool hidden = false;
  bool changed = false;  // set during parsing
};

class Command;

// Checks the positional arguments; returns an error text on mismatch.
using ArgsCheck = std::function<Status(const Command&, const std::vector<std::string>&)>;
ArgsCheck ExactArgs(int n);
ArgsCheck MaximumNArgs(int n);
ArgsCheck ArbitraryArgs();

using RunFunc = std::function<Status(Context&, Command&, const std::vector<std::string>&, IO&)>;

class Command {
 public:
  // `use` is the use line without the parent path: "clone BRANCH DIR"; its first word is
  // the command word.
  Command(std::string use, std::string shortHelp, std::string longHelp = {});

  std::string name() const;
  const std::string& use() const { return use_; }
  const std::string& shortHelp() const { return short_; }
  const std::string& longHelp() const { return long_; }
  void setUse(std::string use) { use_ = std::move(use); }
  void setArgs(ArgsCheck check) { args_ = std::move(check); }
  void setRun(RunFunc run) { run_ = std::move(run); }
  bool runnable() const { return static_cast<bool>(run_); }
  void setVersion(std::string version) { version_ = std::move(version); }
  void setHidden(bool hidden) { hidden_ = hidden; }
  bool hidden() const { return hidden_; }

  Command& add(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* parent() const { return parent_; }
  Command* findChild(std::string_view word) const;

  // Flags local to this command, or persistent (inherited by every descendant).
  void stringFlag(std::string* target, std::string name, char shorthand, std::string def,
                  std::string usage, bool persistent = false);
  void boolFlag(bool* target, std::string name, char shorthand, bool def, std::string usage,
                bool persistent = false);
  void intFlag(int* target, std::string name, char shorthand, int def, std::string usage,
               bool persistent = false);
  void int64Flag(int64_t* target, std::string name, char shorthand, int64_t def,
                 std::string usage, bool persistent = false);
  void stringArrayFlag(std::vector<std::string>* target, std::string name, char shorthand,
                       std::string usage, bool persistent = false);
  void markRequired(const std::string& name);
  void markMutuallyExclusive(std::vector<std::string> names);

  // Whether the flag was given on the command line (this command's or an inherited one).
  bool flagChanged(std::string_view name) const;

  // "ozt content clone".
  std::string commandPath() const;
  // "ozt content clone BRANCH DIR [flags]".
  std::string useLine() const;
  std::string helpText() const;
  std::string usageText() const;

  // Parses `args` against this (root) command's tree and runs the chosen command. Errors
  // are reported on io.err the usual way ("Error: ..." then usage or the help hint) and
  // returned.
  Status execute(Context& ctx, const std::vector<std::string>& args, IO& io);

  // Adds what every tree has: the "help" and "completion" commands, -h/--help on every
  // command and --version on a root with a version. Execute does it first; call it before
  // generating files from the tree so that they describe what the binary offers.
  void prepare();

  // Man pages (roff), one per visible command of this (root) tree, named after the command
  // path ("ozt-content-pull.1"), in tree order.
  std::vector<std::pair<std::string, std::string>> manPages(const std::string& version) const;

  // Shell completion scripts generated from the tree.
  std::string bashCompletion() const;
  std::string zshCompletion() const;
  std::string fishCompletion() const;

 private:
  struct CompletionNode;
  void collectCompletion(const std::string& path, std::vector<CompletionNode>& out) const;
  friend class Parser;
  Flag& addFlag(Flag flag, bool persistent);
  Flag* findFlag(std::string_view name);
  Flag* findShorthand(char c);
  // Local and persistent flags of this command, then persistent ones of its ancestors.
  std::vector<Flag*> allFlags();
  std::vector<const Flag*> localFlags() const;
  std::vector<const Flag*> inheritedFlags() const;
  std::vector<const Command*> visibleChildren() const;
  std::vector<std::string> suggestionsFor(std::string_view word) const;
  void addDefaultCommands();

  std::string use_;
  std::string short_;
  std::string long_;
  std::string version_;
  bool hidden_ = false;
  ArgsCheck args_;
  RunFunc run_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::unique_ptr<Flag>> persistentFlags_;
  std::vector<std::vector<std::string>> exclusiveGroups_;
  bool helpFlag_ = false;
  bool versionFlag_ = false;
  // Targets of the help and version flags, on the root.
  bool showHelp_ = false;
  bool showVersion_ = false;
};

}  // namespace ozt::cmd
