/*
 * Looks for S3 credentials in a fixed order of sources and stops at the first that yields both an
 * access key ID and a secret. ResolveCredentials drives the search: arguments, environment, then
 * the two shared files, whose text readIfPresent loads and CredentialsFromINI parses. Key parts
 * from different sources are never combined. Environment lookups go through the caller's Getenv,
 * so the search can run against a substitute environment.
 */
#include "storage/credentials.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace ozt::storage {

namespace {

// Returns a view into the caller's text, which must outlive it. The casts matter because isspace
// is undefined for negative char values, which bytes above 0x7F can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Makes an unset variable and one set to nothing look the same, so callers test only for empty.
std::string envOr(const Getenv& getenv, std::string_view name) { return getenv(name).value_or(""); }

// The file's text; nothing when it does not exist.
Result<std::optional<std::string>> readIfPresent(const std::string& path) {
  // Passing an error_code selects the overload that reports failure through it instead of
  // throwing.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<std::string>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(NewError(fmt::format("read AWS shared file {}: cannot open", path)));
  std::ostringstream buf;
  buf << in.rdbuf();
  return std::optional<std::string>(buf.str());
}

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) {
  // A string_view need not end in NUL, which getenv requires, hence the temporary string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<sigv4::Credentials> CredentialsFromINI(std::string_view text, std::string_view section) {
  sigv4::Credentials out;
  bool inSection = false;
  bool found = false;
  std::istringstream lines{std::string(text)};
  for (std::string raw; std::getline(lines, raw);) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // For "[default]" the bracket closes at 8 and substr(1, 7) gives "default". A header without
      // "]" matches nothing but still ends the section before it.
      inSection = close != std::string_view::npos && trim(line.substr(1, close - 1)) == section;
      found = found || inSection;
      continue;
    }
    if (!inSection) continue;
    // Splitting at the first "=" keeps later ones in the value: "aws_session_token = ab==" gives
    // "ab==".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string value(trim(line.substr(eq + 1)));
    // A repeated key overwrites the earlier value, also when the section itself appears twice.
    if (key == "aws_access_key_id") out.AccessKeyID = value;
    if (key == "aws_secret_access_key") out.SecretAccessKey = value;
    if (key == "aws_session_token") out.SessionToken = value;
  }
  // Half a key pair counts as nothing found, so the caller moves on to its next source.
  if (!found || out.AccessKeyID.empty() || out.SecretAccessKey.empty()) return std::nullopt;
  return out;
}

Result<sigv4::Credentials> ResolveCredentials(std::string_view accessKeyID, std::string_view secretAccessKey,
                                              const Getenv& getenv) {
  if (!accessKeyID.empty() && !secretAccessKey.empty()) {
    return sigv4::Credentials{std::string(accessKeyID), std::string(secretAccessKey), ""};
  }
  sigv4::Credentials env{envOr(getenv, "AWS_ACCESS_KEY_ID"), envOr(getenv, "AWS_SECRET_ACCESS_KEY"),
                         envOr(getenv, "AWS_SESSION_TOKEN")};
  if (!env.AccessKeyID.empty() && !env.SecretAccessKey.empty()) return env;

  std::string profile = envOr(getenv, "AWS_PROFILE");
  if (profile.empty()) profile = "default";
  std::string home = envOr(getenv, "HOME");
  std::string credentialsFile = envOr(getenv, "AWS_SHARED_CREDENTIALS_FILE");
  if (credentialsFile.empty() && !home.empty()) credentialsFile = home + "/.aws/credentials";
  std::string configFile = envOr(getenv, "AWS_CONFIG_FILE");
  if (configFile.empty() && !home.empty()) configFile = home + "/.aws/config";

  if (!credentialsFile.empty()) {
    auto text = readIfPresent(credentialsFile);
    // An unreadable file ends the search here; the config file is not tried in its place.
    if (!text) return Fail(text.error());
    // The outer Result was checked above; this tests the inner optional, which is empty when the
    // file does not exist.
    if (*text) {
      if (auto found = CredentialsFromINI(**text, profile)) return *found;
    }
  }
  if (!configFile.empty()) {
    auto text = readIfPresent(configFile);
    if (!text) return Fail(text.error());
    if (*text) {
      std::string section = profile == "default" ? profile : "profile " + profile;
      if (auto found = CredentialsFromINI(**text, section)) return *found;
    }
  }
  // Finding nothing is a success with empty fields, so callers must look at the keys to recognise
  // it.
  return sigv4::Credentials{};
}

}  // namespace ozt::storage
