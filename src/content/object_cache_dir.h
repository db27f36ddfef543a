// Where S3 pulls keep their verified copies of repository objects: below the user's cache
// directory ($XDG_CACHE_HOME/ozt, else ~/.cache/ozt), one directory per endpoint and bucket
// ("s3/" and a digest of the two), inside which objects keep their bucket keys
// ("repos/<repository>/commits/..."), so each repository has its own part.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error.h"

namespace ozt::content {

// $XDG_CACHE_HOME/ozt when that variable holds an absolute path, else $HOME/.cache/ozt;
// nothing when neither is usable.
std::optional<std::filesystem::path> UserCacheDir();

// The cache root for one endpoint ("" for the public service) and bucket, below `cacheDir`.
std::filesystem::path S3ObjectCacheRoot(const std::filesystem::path& cacheDir, std::string_view endpoint,
                                        std::string_view bucket);

// S3ObjectCacheRoot, made where missing (owner only), once `cacheDir`, its "s3" folder and
// the root itself each proved to be a real folder (not a link) of the user running the
// command that no other user can write to. Another user's cache could hand the pull any
// bytes or files it likes; the error says which folder failed and why, and the pull goes on
// without a cache.
Result<std::filesystem::path> OpenS3ObjectCacheRoot(const std::filesystem::path& cacheDir,
                                                    std::string_view endpoint,
                                                    std::string_view bucket);

}  // namespace ozt::content
