// The workspace record that the hosted API hands out with a content workspace and takes
// back with every push.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commitengine/time.h"
#include "platform/error.h"
#include "platform/json.h"

namespace ozt::commitengine {

struct WorkspaceMetadata {
  int64_t SchemaVersion = 0;
  std::string ObjectType;
  std::string RepoID;
  std::string EngineBranch;
  std::string ExpectedEngineHead;
  std::string TargetBranch;
  std::string TargetHeadAtStart;
  std::string ProjectionType;
  std::string BaselineRef;
  std::string WorkRef;
  std::optional<std::vector<std::string>> IncludedPaths;  // nullopt: written as null
  Time CreatedAt;
  Time UpdatedAt;
};

// The record as a JSON object, fields in declared order.
Result<std::string> WriteWorkspaceMetadataJSON(const WorkspaceMetadata& record, int indent = 0);
void WriteWorkspaceMetadataTo(json::Writer& writer, const WorkspaceMetadata& record, Status& status);

// The record from a decoded JSON value; unknown members are ignored.
Result<WorkspaceMetadata> ReadWorkspaceMetadataJSON(const json::Value& value);

}  // namespace ozt::commitengine
