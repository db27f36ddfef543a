// The framework manifest: the keys of .ozt.yaml that describe what a site is to the
// frontend tooling (framework, registries, renderer, routes, environment, outside services).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace ozt::manifest {

inline constexpr std::string_view kConfigFileName = ".ozt.yaml";

// Variable names and fromEnv values must match this.
inline constexpr std::string_view kEnvNamePattern = "^[A-Za-z_][A-Za-z0-9_]*$";
bool MatchesEnvNamePattern(std::string_view name);

// One of "astro", "next", "sveltekit", "custom".
class Framework {
 public:
  Framework() = default;
  Framework(std::string value) : value_(std::move(value)) {}
  Framework(const char* value) : value_(value) {}
  const std::string& str() const { return value_; }
  bool Valid() const;
  bool operator==(const Framework&) const = default;

 private:
  std::string value_;
};

struct SourceConfig {
  std::string Root;
  std::string OutDir;
};

struct RenderCapabilities {
  bool StaticRender = false;
  bool SSR = false;
  bool SSRIslands = false;
  bool ClientIslands = false;
  bool FragmentRender = false;
};

struct RouteConfig {
  std::string CMSManaged;
  std::vector<std::string> FrameworkOwned;
};

struct DAMConfig {
  std::optional<bool> AutoApproveUploads;
  // True unless the manifest says otherwise.
  bool AutoApproveUploadsEnabled() const { return AutoApproveUploads.value_or(true); }
};

struct EnvironmentVariable {
  std::optional<std::string> Value;
  std::string FromEnv;
  std::string FromGitHubVariable;
  std::string FromGitHubSecret;
  bool Optional = false;
  std::optional<std::string> Default;
  std::string Description;

  Status Validate() const;
  // The default and true when one is given.
  std::pair<std::string, bool> DefaultValue() const;
};

struct EnvironmentConfig {
  std::map<std::string, EnvironmentVariable> Build;
  std::map<std::string, EnvironmentVariable> Runtime;

  bool empty() const { return Build.empty() && Runtime.empty(); }
  Status Validate() const;
};

struct ExternalDependency {
  std::string Name;
  std::string Host;
  std::string Kind;
  std::string Description;
  int64_t CacheTTL = 0;
};

struct KeelstoneConfig {
  std::string SiteDir;
  std::string ConfigPath;
  std::string Version;
  std::string SiteID;
  ::ozt::manifest::Framework Framework;
  SourceConfig Source;
  std::string ComponentRegistry;
  std::string LayoutRegistry;
  std::string RendererEntry;
  RenderCapabilities Capabilities;
  RouteConfig Routes;
  DAMConfig DAM;
  EnvironmentConfig Environment;
  std::vector<ExternalDependency> ExternalDependencies;
  std::string RendererProtocol;

  // Fills defaults in place.
  void Normalize();
  // Every broken rule, one joined error; nothing when valid.
  Status Validate() const;

  std::string SourceRootAbs() const;
  const std::string& ComponentRegistryPath() const { return ComponentRegistry; }
  const std::string& LayoutRegistryPath() const { return LayoutRegistry; }
  const std::string& RendererEntryPath() const { return RendererEntry; }
  std::string ComponentRegistryAbs() const;
  std::string LayoutRegistryAbs() const;
  std::string RendererEntryAbs() const;
};

// An absolute path ("/...") cleaned, or `path` joined onto `base` and cleaned; an empty
// path gives the cleaned base.
std::string ResolvePath(std::string_view base, std::string_view path);

struct FoundConfig {
  std::string path;
  std::string dir;
};

// Searches `startDir` (or its parent when it names a file) and every ancestor for .ozt.yaml.
Result<FoundConfig> FindConfigFile(const std::string& startDir);

// Finds, reads, normalises and validates the manifest.
Result<KeelstoneConfig> LoadConfig(const std::string& startDir);

// Reads, strictly decodes, normalises and validates one file.
Result<KeelstoneConfig> LoadConfigFile(const std::string& path, const std::string& siteDir);

// Strict YAML decoding of the manifest's text (no normalisation, no validation). The error
// is the reader's own, without the file name.
Result<KeelstoneConfig> DecodeConfigYAML(std::string_view text);

// The record as JSON, fields in declared order, empty optional members left out.
std::string ToJSON(const KeelstoneConfig& config, int indent = 0);

}  // namespace ozt::manifest
