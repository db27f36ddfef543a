#include "frontend/manifest_loader.h"

#include <filesystem>
#include <system_error>

namespace ozt::frontend {

Result<manifest::KeelstoneConfig> loadFrontendConfig(const std::string& siteDir) {
  std::string start = siteDir;
  if (start.empty()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return Fail(Errorf("get cwd: {}", NewError("getwd: " + ec.message())));
    start = cwd.string();
  }
  return manifest::LoadConfig(start);
}

}  // namespace ozt::frontend
