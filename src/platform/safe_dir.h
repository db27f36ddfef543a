// The one rule for every command that clears or replaces a folder (build output, pulled
// content, content workspace), so that a typo in a flag or a hostile setting cannot delete a
// user's work:
//
// - never the root, the home directory, the working directory, or a folder that holds any of
//   them; never a folder the command names as protected (the site, the content tree) or one
//   that holds it; never anything inside a folder the command protects as a whole;
// - only a folder that is empty or that this tool recognisably wrote (the command says how
//   it recognises its own: a marker file, a manifest, a pulled site file);
// - never a file, nor a link to a missing folder.
//
// The checks run on the resolved path (links followed, "." and ".." applied), so "./x/..",
// a trailing slash or a link to an ancestor cannot slip through; the resolved path is what
// the command then writes, so a link named as the target is written through, never replaced.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace ozt::fs {

// A folder a command protects, with the name a refusal gives it ("site directory").
struct ProtectedDir {
  std::string name;
  std::string path;  // empty: nothing to protect
};

struct ClearRule {
  // What the folder is, for messages: "build output", "pull target", "workspace directory".
  std::string what;
  // True when the folder holds what this tool writes there.
  std::function<bool(const std::string& dir)> recognised;
  // How the folder is recognised, for the refusal: "no manifest.json or .ozt-compiled".
  std::string markers;
  // Folders that are never cleared, nor any folder that holds them (besides the root, the
  // home and the working directory, which always are).
  std::vector<ProtectedDir> protectedDirs;
  // Folders inside which nothing is cleared (nor the folder itself, nor any that holds it).
  std::vector<ProtectedDir> protectedTrees;
  // What the user can do instead, ending the refusal: "choose an empty or new folder".
  std::string remedy;
};

// The target's resolved absolute path when the rule lets the command clear or replace it
// (a missing target always may be created), or an error naming the folder, the reason and
// the remedy: "refusing to clear DIR: it holds the working directory; choose ...".
Result<std::string> CheckClearable(const std::string& target, const ClearRule& rule);

// The folder's resolved absolute path (links followed; the missing tail kept as written,
// cleaned). Errors when the working directory cannot be read.
Result<std::string> ResolvePath(const std::string& path);

// Removes every entry of `dir` except those named in `keep`, and keeps `dir` itself (its
// owner, mode and links to it survive). A missing `dir` is no error.
Status EmptyDirectory(const std::string& dir, const std::vector<std::string>& keep);

}  // namespace ozt::fs
