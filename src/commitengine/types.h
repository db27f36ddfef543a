// The repository's records and their JSON forms. Optional members are std::optional so the
// JSON form keeps "absent" (null) apart from "present and empty" ([] or {}); reading a text
// that lacks a member gives the member's empty value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commitengine/errors.h"
#include "commitengine/time.h"
#include "platform/error.h"
#include "platform/json.h"

namespace ozt::commitengine {

using RefStatus = std::string;
using CommitKind = std::string;
using DeltaOp = std::string;

inline constexpr std::string_view DeltaCreate = "create";
inline constexpr std::string_view DeltaUpdate = "update";
inline constexpr std::string_view DeltaDelete = "delete";

inline constexpr std::string_view kRefHeadsPrefix = "refs/heads/";
inline constexpr std::string_view kMainRefName = "refs/heads/main";

struct Delta {
  DeltaOp Op;
  std::string Path;
  std::optional<std::string> ExpectedHash;
  std::optional<std::string> AfterHash;
  bool operator==(const Delta&) const = default;
};

// Where a commit came from; every member is left out of the JSON form when empty.
struct Source {
  std::string Branch;
  std::string BaseCommitID;
  std::string HeadCommitID;
  std::vector<std::string> CommitIDs;
  std::string RevertedCommitID;
  std::string OldBaseCommitID;
  std::string NewBaseCommitID;
  std::string OldHeadCommitID;
  std::string RewrittenFromCommitID;
  bool operator==(const Source&) const = default;
};

struct commitAudit {
  std::string ActorID;
  std::string UserID;
  std::string OperationID;
  std::string CommandID;
  std::string CorrelationID;
  std::optional<json::Object> Metadata;
  bool operator==(const commitAudit&) const = default;
};

struct CommitSummary {
  std::string ID;
  CommitKind Kind;
  std::optional<std::vector<std::string>> ParentCommitIDs;
  std::string Branch;
  std::string Message;
  Time AuthoredAt;
};

struct Commit {
  int64_t SchemaVersion = 0;
  std::string ObjectType;
  std::string ID;  // left out of the JSON form when empty
  std::string RepoID;
  CommitKind Kind;
  std::optional<std::vector<std::string>> ParentCommitIDs;  // first parent first
  std::optional<std::string> BaseCommitID;
  Time AuthoredAt;
  std::string Branch;
  std::string Message;
  commitAudit Audit;
  std::optional<std::vector<Delta>> Deltas;
  std::optional<commitengine::Source> Source;
  std::optional<std::string> TreeHashAfter;

  CommitSummary Summary() const;
  // The first parent, or empty for a root commit.
  std::string FirstParent() const;
  bool operator==(const Commit&) const = default;
};

struct BranchRef {
  int64_t SchemaVersion = 0;
  std::string ObjectType;
  std::string RepoID;
  std::string Name;  // "refs/heads/<branch>"
  std::string HeadCommitID;
  std::string BaseCommitID;
  std::optional<std::string> SourceBranch;
  RefStatus Status;
  std::optional<std::string> LandingID;
  int64_t Version = 0;
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const BranchRef&) const = default;
};

// JSON text of the records, members in declared order (as the repository stores them).
Result<std::string> EncodeCommit(const Commit& commit);
Result<std::string> EncodeBranchRef(const BranchRef& ref);
std::string EncodeConflict(const Conflict& conflict);

// The commit as a generic JSON value, for hashing; without "id" when `withID` is false.
Result<json::Value> CommitValue(const Commit& commit, bool withID = true);

// Reads stored JSON text. Members the record lacks are ignored; members of the wrong type
// fail ("decode commit: \"repo_id\": expected string, got number").
Result<Commit> DecodeCommit(std::string_view text);
Result<BranchRef> DecodeBranchRef(std::string_view text);

}  // namespace ozt::commitengine
