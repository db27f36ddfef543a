// Where `ozt content clone` builds a workspace and how it puts it in place, so that an
// interrupted or failed clone never loses what the folder held:
//
// - a missing folder: the workspace is built in a staging folder beside it
//   (".NAME.clone-XXXXXX") and renamed into place;
// - an empty folder: built beside it the same way, then its entries move in (the folder
//   itself stays: it may be the working directory of a shell); where its parent is not
//   writable, built in the folder itself;
// - with --force, an earlier workspace (WorkspaceRule): built beside it, starting from a copy
//   of its .git (git's objects hard-linked), so its history, branches and settings carry
//   over; the new workspace then takes its place in one exchange (fs::SwapInStaged) and the
//   earlier one is removed through the folder that was checked.
//
// On failure or cancellation only the staging folder goes; staging folders a killed clone
// left beside the folder are removed by the next clone into it.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/safe_dir.h"
#include "platform/staged_swap.h"

namespace ozt::content {

class WorkspacePlace {
 public:
  // Looks at `dir`: "workspace directory already exists: DIR" when it holds anything and
  // `force` is off, "read workspace directory: open DIR: not a directory" for a file, the
  // rule's refusal for a folder --force may not replace. Touches nothing.
  static Result<std::unique_ptr<WorkspacePlace>> Open(const std::string& dir, bool force);
  ~WorkspacePlace();
  WorkspacePlace(const WorkspacePlace&) = delete;
  WorkspacePlace& operator=(const WorkspacePlace&) = delete;

  // Makes the folder git builds the workspace in, with the earlier workspace's .git copied
  // into it; removes what killed clones left beside the folder first.
  // Stops removing those when `ctx` ends.
  Status Prepare(const Context& ctx);
  // The folder to build in (valid after Prepare).
  const std::string& BuildDir() const { return buildDir_; }
  // Whether BuildDir starts with an earlier workspace's repository.
  bool ReusesRepository() const { return reuses_; }
  // Puts the built workspace at `dir`; the earlier one's removal stops when `ctx` ends.
  Status Publish(const Context& ctx);

 private:
  enum class Mode { Create, Fill, FillInPlace, Replace };
  WorkspacePlace() = default;
  Status fill();

  Mode mode_ = Mode::Create;
  fs::CheckedDir target_;
  fs::StagingDir staging_;
  std::string buildDir_;
  bool reuses_ = false;
};

}  // namespace ozt::content
