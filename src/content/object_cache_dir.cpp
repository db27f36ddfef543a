#include "content/object_cache_dir.h"

#include <cstdlib>
#include <string>

#include "storage/fs_store.h"

namespace ozt::content {

std::optional<std::filesystem::path> UserCacheDir() {
  // The base directory specification ignores relative values.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "ozt";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".cache" / "ozt";
  }
  return std::nullopt;
}

std::filesystem::path S3ObjectCacheRoot(const std::filesystem::path& cacheDir, std::string_view endpoint,
                                        std::string_view bucket) {
  // A digest rather than the names themselves: endpoints hold characters that paths do not
  // take well, and the newline keeps ("ab", "c") apart from ("a", "bc").
  std::string digest = storage::sha256Hex(std::string(endpoint) + "\n" + std::string(bucket));
  return cacheDir / "s3" / digest.substr(0, 32);
}

}  // namespace ozt::content
