/*
 * Builds the two fs::ClearRule values that tell a pull and a clone which existing folders they may
 * replace. Each pairs a recogniser callback, run on an open directory, with the texts that explain
 * a refusal.
 */
#include "content/target_rules.h"

#include <fcntl.h>
#include <unistd.h>

#include "commitengine/workspace_metadata.h"
#include "content/pull_record.h"
#include "platform/json.h"

namespace ozt::content {

// A missing folder, an unreadable file, invalid JSON and a record that does not decode all count
// as no record, so the caller gets no reason.
bool HoldsWorkspaceRecord(int dirFd) {
  // O_NOFOLLOW makes the open fail when .ozt is itself a symbolic link.
  fs::UniqueFd metadata(::openat(dirFd, ".ozt", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (metadata.get() < 0) return false;
  auto text = fs::ReadSmallFileAt(metadata.get(), "workspace.json", 16 << 20);
  if (!text) return false;
  auto value = json::Parse(*text);
  return value && commitengine::ReadWorkspaceMetadataJSON(*value);
}

fs::ClearRule PullTargetRule(const std::string& siteDir) {
  fs::ClearRule rule;
  rule.what = "pull target";
  rule.recognised = HoldsPullRecord;
  rule.markers = std::string("no ") + kPullRecordName +
                 " record of an earlier pull; a folder pulled by an ozt older than that record "
                 "has none: remove it yourself once";
  rule.protectedDirs = {{"site directory", siteDir}};
  rule.remedy = "pull into an empty or new folder (--out), or into the folder of an earlier pull";
  return rule;
}

fs::ClearRule WorkspaceRule() {
  fs::ClearRule rule;
  rule.what = "workspace directory";
  rule.recognised = HoldsWorkspaceRecord;
  rule.markers = "no .ozt/workspace.json of an earlier clone";
  rule.remedy = "clone into an empty or new folder, or into an earlier workspace";
  return rule;
}

}  // namespace ozt::content
