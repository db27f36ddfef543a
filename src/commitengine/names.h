// Names in the repository: repository IDs, branch names, file paths, tree prefixes, content
// hashes given as input, and the storage keys of blobs, commits and refs.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace ozt::commitengine {

// 1 to 120 of [A-Za-z0-9._-]; else INVALID_REF "invalid repo ID".
Status ValidateRepoID(std::string_view repoID);

// "refs/heads/<name>" from a short or full branch name; INVALID_REF otherwise.
Result<std::string> NormalizeBranchName(std::string_view branch);

// "repos/<repo>/refs/heads/by-name/<base64url(short name)>.json".
Result<std::string> RefKey(std::string_view repoID, std::string_view branch);

// A file path as commits and trees hold it ("/pages/home/_index.json"), returned unchanged
// when valid; INVALID_PATH otherwise.
Result<std::string> NormalizePath(std::string_view path);

// "" and "/" (the whole tree) or "/dir/.../"; INVALID_PATH otherwise.
Result<std::string> normalizeTreePrefix(std::string_view prefix);

// "sha256:" and at least four more characters; else DELTA_PRECONDITION_FAILED.
Status requireContentHash(std::string_view hash);

// Storage keys; the hash must have passed requireContentHash.
std::string blobKey(std::string_view repoID, std::string_view hash);
std::string commitKey(std::string_view repoID, std::string_view hash);

}  // namespace ozt::commitengine
