// Where the S3 client's credentials come from when none are given: the environment
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), then the profile named by
// AWS_PROFILE (default "default") in the shared credentials file (AWS_SHARED_CREDENTIALS_FILE
// or ~/.aws/credentials) and then in the shared config file (AWS_CONFIG_FILE or
// ~/.aws/config, where it is "[profile NAME]" except for "default"). No credentials at all
// means anonymous, unsigned requests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "storage/sigv4.h"

namespace ozt::storage {

using Getenv = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// Static keys when both are given; otherwise the default sources above. A shared file that
// exists but cannot be read is an error; a missing one is not.
Result<sigv4::Credentials> ResolveCredentials(std::string_view accessKeyID, std::string_view secretAccessKey,
                                              const Getenv& getenv = ProcessEnv);

// The key = value pairs of section `section` of an INI-style AWS file ("" when absent).
std::optional<sigv4::Credentials> CredentialsFromINI(std::string_view text, std::string_view section);

}  // namespace ozt::storage
