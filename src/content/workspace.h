// Content workspaces: a path-scoped copy of a content branch as a local git repository.
// Clone asks the hosted API for the workspace and builds the repository from its
// fast-import stream; push turns the edits into change records (upsert, delete, or an RFC
// 6902 patch when that is shorter), submits them, and commits them locally so that the
// next push sends only newer edits. git is the only record of what the API already has.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commitengine/workspace_metadata.h"
#include "jsonpatch/jsonpatch.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ozt::content {

using commitengine::WorkspaceMetadata;

// One change record of a push. `Value` is raw JSON; `Value` and `Patch` are left out of the
// serialised form when empty.
struct WorkspaceChange {
  std::string Op;  // "upsert", "delete", "patch"
  std::string Path;
  std::string Value;
  std::vector<jsonpatch::Operation> Patch;
};

// The change record as compact JSON.
std::string WriteWorkspaceChange(const WorkspaceChange& change);

struct WorkspacePushResult {
  std::string CommitID;
  std::string Branch;
  std::string Head;
};

// Called with the count of files handled so far and the total, for progress display.
using WorkspaceProgress = std::function<void(size_t, size_t)>;

Result<WorkspaceMetadata> CloneWorkspace(Context& ctx, const std::string& apiURL,
                                         const std::string& token, const std::string& branch,
                                         const std::string& targetRef,
                                         const std::string& expectedHead,
                                         const std::vector<std::string>& paths,
                                         const std::string& dir, bool force);

Result<WorkspacePushResult> PushWorkspace(Context& ctx, const std::string& apiURL,
                                          const std::string& token, const std::string& dir,
                                          const WorkspaceProgress& progress = {});

// .ozt/workspace.json inside the workspace.
Result<WorkspaceMetadata> ReadWorkspaceMetadata(const std::string& dir);
Status WriteWorkspaceMetadata(const std::string& dir, const WorkspaceMetadata& record);

Result<std::vector<WorkspaceChange>> CompileWorkspaceChanges(Context& ctx, const std::string& dir,
                                                             const WorkspaceMetadata& record,
                                                             const WorkspaceProgress& progress = {});

// The change for one edited file; nullopt when nothing is to be sent for it (it changed
// only in form).
Result<std::optional<WorkspaceChange>> compileWorkspaceContentChange(
    Context& ctx, const std::string& dir, const std::string& baselineRef,
    const std::string& gitStatus, const std::string& path, const std::string& newBytes);

Status markWorkspaceClean(Context& ctx, const std::string& dir,
                          const std::vector<WorkspaceChange>& changes,
                          const WorkspaceMetadata& record);

// git in `dir`, bound to the context; standard output captured.
Result<std::string> runGit(Context& ctx, const std::string& dir,
                           const std::optional<std::string>& stdinData,
                           const std::vector<std::string>& args);
Result<std::string> gitOutput(Context& ctx, const std::string& dir, const std::vector<std::string>& args);
// `git show <ref>:<path>`; nullopt for any failure.
std::optional<std::string> gitShowFile(Context& ctx, const std::string& dir, const std::string& ref,
                                       const std::string& path);

// POSTs `requestJSON` to apiURL (trailing "/" removed) + path with the bearer token; the
// 2xx answer's body is returned for the caller to decode.
Result<std::string> postJSON(Context& ctx, const std::string& apiURL, const std::string& token,
                             const std::string& path, const std::string& requestJSON);

}  // namespace ozt::content
