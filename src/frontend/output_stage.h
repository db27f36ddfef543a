// Where `ozt build` writes its compiled content, so that a build that fails or is
// interrupted (a signal, a kill) never loses the previous output: the folder holds the
// previous complete build or the new one, never a mix.
//
// The build writes its payloads and manifest into a staging folder beside the output
// (".NAME.build-XXXXXX"); the derivatives it makes go into the asset cache (.corvane-dam) of
// the output in use, where they only add to what the previous build's pages already find.
// Once the build is complete, the asset cache and the output's .git move into the staging
// folder, which then takes the output's place in one exchange (fs::SwapInStaged); the
// previous output is removed through the folder that was checked. Only between the move of
// the cache and the exchange (two system calls) is the previous output without its cache; a
// kill there leaves the cache in the staging folder, and the next build puts it back.
//
// Where that is not possible (the output's parent is not writable, or the output is a mount
// point), the staging folder is made inside the output, and once the build is complete its
// entries are exchanged with the output's one by one, manifest.json last, so the previous
// manifest stays until the new one is in; the folder itself, its asset cache and its .git
// stay where they are.
//
// Every write of the build goes through paths pinned to the folders that were checked or
// made (fs::PinnedPath), so renaming them or putting a link in their place meanwhile
// redirects nothing. Staging folders a killed build left are removed by the next build.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/safe_dir.h"
#include "platform/staged_swap.h"

namespace ozt::frontend {

// What `ozt build` may replace as its output (fs::ClearRule): never the content directory,
// anything inside it or holding it, nor the site directory or a folder holding it; only a
// folder that is empty or holds the full mark of a build output (output_mark.h).
fs::ClearRule buildOutputRule(const std::string& contentDir, const std::string& siteDir);

class OutputStage {
 public:
  // Checks `outputDir` against buildOutputRule and prepares the staging folder, removing what
  // killed builds left (until `ctx` ends).
  static Result<std::unique_ptr<OutputStage>> Open(const Context& ctx, const std::string& outputDir,
                                                   const std::string& contentDir,
                                                   const std::string& siteDir);
  // Removes the staging folder unless it was published.
  ~OutputStage();
  OutputStage(const OutputStage&) = delete;
  OutputStage& operator=(const OutputStage&) = delete;

  // The folder the build writes its payloads and manifest into.
  const std::string& Dir() const { return dir_; }
  // The folder whose .corvane-dam the build reads and adds to: the output in use, or the
  // staging folder when there is none yet.
  const std::string& CacheDir() const { return cacheDir_; }
  // Whether the staging folder is inside the output (see above).
  bool InPlace() const { return inPlace_; }
  // Marks the staged build with its digest and makes it the output. The previous output's
  // removal stops when `ctx` ends (the new one is in place then; the next build removes the
  // rest).
  Status Publish(const Context& ctx, const std::string& buildDigest);

 private:
  OutputStage() = default;
  Status publishInPlace(const std::string& buildDigest);

  fs::CheckedDir output_;
  fs::StagingDir staging_;
  std::string dir_;
  std::string cacheDir_;
  bool inPlace_ = false;
};

}  // namespace ozt::frontend
