// The one rule for every command that clears or replaces a folder (build output, pulled
// content, content workspace), so that a typo in a flag, a hostile setting or another local
// user cannot make it delete someone's work:
//
// - never the root, the home directory, the working directory, or a folder that holds any of
//   them; never a folder the command names as protected (the site, the content tree) or one
//   that holds it; never anything inside a folder the command protects as a whole;
// - only a folder of the user running the command, that is empty or that this tool
//   recognisably wrote (the command says how it recognises its own: a mark it can check);
// - never a file, nor a link to a missing folder.
//
// The path is resolved once (links followed, "." and ".." applied: a link named as the
// target is written through, never replaced); then the folder is opened without following
// any link, and every check and every later step acts on that open folder, never on the path
// again, so swapping the folder for a link between the check and the clearing gains nothing.
// Folders are compared by device and inode, not by their path text, so another spelling of
// a protected folder (a bind mount, a second link) is refused too.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/open_beneath.h"

namespace ozt::fs {

// A folder a command protects, with the name a refusal gives it ("site directory").
struct ProtectedDir {
  std::string name;
  std::string path;  // empty: nothing to protect
};

struct ClearRule {
  // What the folder is, for messages: "build output", "pull target", "workspace directory".
  std::string what;
  // True when the folder, open at the descriptor, holds the full mark of what this tool
  // writes there.
  std::function<bool(int dirFd)> recognised;
  // How the folder is recognised, for the refusal: "no .ozt-compiled mark ...".
  std::string markers;
  // Folders that are never cleared, nor any folder that holds them (besides the root, the
  // home and the working directory, which always are).
  std::vector<ProtectedDir> protectedDirs;
  // Folders inside which nothing is cleared (nor the folder itself, nor any that holds it).
  std::vector<ProtectedDir> protectedTrees;
  // What the user can do instead, ending the refusal: "choose an empty or new folder".
  std::string remedy;
};

// A folder the rule lets a command clear or replace, held open: the command works through
// these descriptors from here on.
struct CheckedDir {
  std::string path;   // resolved and absolute, for messages and for writes beside it
  UniqueFd parent;    // the folder that holds it, opened without following links
  std::string name;   // its entry in `parent`
  UniqueFd dir;       // the folder itself; not open when it did not exist
  struct stat st {};  // of `dir`, when open

  bool exists() const { return dir.get() >= 0; }
};

// Checks `target` against the rule and opens it. A missing target always may be created
// (its missing parents are made, 0755, once it passed); its parent is then held. Errors name
// the folder, the reason and the remedy: "refusing to clear DIR: it holds the working
// directory; choose ...".
Result<CheckedDir> OpenClearable(const std::string& target, const ClearRule& rule);

// The folder's resolved absolute path (links followed; the missing tail kept as written,
// cleaned). Errors when the working directory cannot be read.
Result<std::string> ResolvePath(const std::string& path);

// Removes every entry of the folder open at `dirFd` except those named in `keep`, and keeps
// the folder itself. Links are removed, never followed; a folder that is the root of another
// mount is refused, not entered. Errors name entries below `shownAs`. A `stop` context that
// is done ends it before the next entry with the context's error.
Status EmptyDirectoryAt(int dirFd, const std::vector<std::string>& keep, const std::string& shownAs,
                        const Context* stop = nullptr);

// Removes the entry `name` of the folder open at `dirFd`: a file or a link itself, or a
// folder with everything in it (as EmptyDirectoryAt). A missing entry is no error.
Status RemoveEntryAt(int dirFd, const std::string& name, const std::string& shownAs,
                     const Context* stop = nullptr);

// The names in the folder open at `dirFd`, "." and ".." left out, sorted; none (and the
// error in `err`) when it cannot be read.
std::vector<std::string> NamesAt(int dirFd, int* err = nullptr);
// Whether `name` is an entry of the folder open at `dirFd` (a link counts as itself).
bool ExistsAt(int dirFd, const std::string& name);

// Whether the folder open at `dirFd` has no entries.
bool IsEmptyDirAt(int dirFd);

// The contents of the regular file `name` in the folder open at `dirFd`, opened without
// following a link or blocking, when it is no larger than `maxBytes`; nothing otherwise.
std::optional<std::string> ReadSmallFileAt(int dirFd, const std::string& name, size_t maxBytes);

// The names this tool gives the marks and caches it keeps in folders it writes
// (".ozt-compiled", ".corvane-dam", ".ozt-pull"), compared ignoring case as a case-insensitive
// file system would. Content that comes from elsewhere may not use them.
bool IsToolMarkName(std::string_view name);

}  // namespace ozt::fs
