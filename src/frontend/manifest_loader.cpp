/*
 * Picks the directory where the manifest search starts, the given one or the working directory,
 * and hands it to the manifest library to find or load the file.
 */
#include "frontend/manifest_loader.h"

#include <filesystem>
#include <system_error>

namespace ozt::frontend {

namespace {

Result<std::string> startDir(const std::string& siteDir) {
  if (!siteDir.empty()) return siteDir;
  // The error_code overload reports a removed working directory as an error instead of throwing.
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Errorf("get cwd: {}", NewError("getwd: " + ec.message())));
  return cwd.string();
}

}  // namespace

Result<manifest::FoundConfig> findFrontendConfig(const std::string& siteDir) {
  auto start = startDir(siteDir);
  if (!start) return Fail(start.error());
  return manifest::FindConfigFile(*start);
}

Result<manifest::KeelstoneConfig> loadFrontendConfig(const std::string& siteDir) {
  auto start = startDir(siteDir);
  if (!start) return Fail(start.error());
  return manifest::LoadConfig(*start);
}

}  // namespace ozt::frontend
