#include "content/target_rules.h"

#include <sys/stat.h>

namespace ozt::content {

namespace {

bool isFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

fs::ClearRule PullTargetRule(const std::string& siteDir) {
  fs::ClearRule rule;
  rule.what = "pull target";
  rule.recognised = [](const std::string& dir) { return isFile(dir + "/config/site.json"); };
  rule.markers = "no config/site.json of an earlier pull";
  rule.protectedDirs = {{"site directory", siteDir}};
  rule.remedy = "pull into an empty or new folder (--out), or into the folder of an earlier pull";
  return rule;
}

fs::ClearRule WorkspaceRule() {
  fs::ClearRule rule;
  rule.what = "workspace directory";
  rule.recognised = [](const std::string& dir) { return isFile(dir + "/.ozt/workspace.json"); };
  rule.markers = "no .ozt/workspace.json of an earlier clone";
  rule.remedy = "clone into an empty or new folder, or into an earlier workspace";
  return rule;
}

}  // namespace ozt::content
