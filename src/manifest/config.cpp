/*
 * Finds a site's config file by walking up from a start directory, loads it into a validated
 * record, and writes a record out as JSON. Loading runs in a fixed order: read, decode, set the
 * directory and file path, fill defaults, then validate. Validation of the record gathers its
 * problems into one joined error, with the environment's own checks folded in, so a user sees them
 * together. The path getters resolve against the directory that loading recorded, so it has to be
 * set before they are called.
 */
#include "manifest/config.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/fs.h"
#include "platform/json.h"

namespace ozt::manifest {

namespace {

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

bool isNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Lexical parent, as Go's filepath.Dir does it for absolute, cleaned paths.
std::string parentDir(const std::string& dir) {
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return ".";
  // The parent of "/a" is "/", and so is the parent of "/" itself; that fixed point is what ends
  // the upward search.
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

// The first character may not be a digit: "_A1" matches, "1A" and the empty name do not. The ASCII
// ranges are spelled out, so the locale has no influence.
bool MatchesEnvNamePattern(std::string_view name) {
  if (name.empty() || !isNameStart(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!isNameStart(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool Framework::Valid() const {
  return value_ == "next" || value_ == "astro" || value_ == "custom" || value_ == "sveltekit";
}

// ---- Environment ----

Status EnvironmentVariable::Validate() const {
  int sources = 0;
  // A value set to the empty text still counts as a source, since it is present; the three
  // references count only when they hold something other than white space.
  if (Value.has_value()) ++sources;
  if (!isBlank(FromEnv)) ++sources;
  if (!isBlank(FromGitHubVariable)) ++sources;
  if (!isBlank(FromGitHubSecret)) ++sources;
  if (sources == 0) {
    return Fail(NewError("one of value, fromEnv, fromGitHubVariable, or fromGitHubSecret is required"));
  }
  if (sources > 1) {
    return Fail(
        NewError("only one of value, fromEnv, fromGitHubVariable, or fromGitHubSecret may be set"));
  }
  // Tests for empty, not blank: a fromEnv of spaces beside a set value was not counted above, yet
  // it is refused here.
  if (!FromEnv.empty() && !MatchesEnvNamePattern(FromEnv)) {
    return Fail(Errorf("fromEnv must match {}", kEnvNamePattern));
  }
  return {};
}

std::pair<std::string, bool> EnvironmentVariable::DefaultValue() const {
  // The flag tells a default that is an empty string from no default at all.
  if (Default.has_value()) return {*Default, true};
  return {"", false};
}

// Both checks run for each variable, so a bad name does not hide a bad source. Messages come build
// scope first, and by name within a scope because the map is sorted.
Status EnvironmentConfig::Validate() const {
  std::vector<Error> problems;
  auto visit = [&](std::string_view scope, const std::map<std::string, EnvironmentVariable>& vars) {
    for (const auto& [name, variable] : vars) {
      if (!MatchesEnvNamePattern(name)) {
        problems.push_back(
            Errorf("environment.{}.{} name must match {}", scope, name, kEnvNamePattern));
      }
      if (Status st = variable.Validate(); !st) {
        problems.push_back(Errorf("environment.{}.{}: {}", scope, name, st.error()));
      }
    }
  };
  visit("build", Build);
  visit("runtime", Runtime);
  if (problems.empty()) return {};
  return Fail(Join(std::move(problems)));
}

// ---- Record ----

void KeelstoneConfig::Normalize() {
  // Has to run before Validate, which refuses an empty protocol or dependency kind. Only empty
  // fields are filled, so a second run changes nothing.
  if (Source.Root.empty()) Source.Root = "./";
  if (RendererProtocol.empty()) RendererProtocol = "stdio-json";
  for (ExternalDependency& dep : ExternalDependencies) {
    if (dep.Kind.empty()) dep.Kind = "api";
  }
}

Status KeelstoneConfig::Validate() const {
  std::vector<Error> problems;
  // LoadConfigFile sets this after decoding, so a record put together by other code must set it
  // too.
  if (SiteDir.empty()) problems.push_back(NewError("site directory is required"));
  if (Version != "1") problems.push_back(Errorf("version must be {}", Quote("1")));
  if (isBlank(SiteID)) problems.push_back(NewError("siteId is required"));
  if (!Framework.Valid()) {
    problems.push_back(NewError("framework must be one of astro, next, sveltekit, custom"));
  }
  if (isBlank(ComponentRegistry)) problems.push_back(NewError("componentRegistry is required"));
  if (isBlank(LayoutRegistry)) problems.push_back(NewError("layoutRegistry is required"));
  if (isBlank(RendererEntry)) problems.push_back(NewError("rendererEntry is required"));
  if (RendererProtocol != "http" && RendererProtocol != "stdio-json") {
    problems.push_back(NewError("rendererProtocol must be http or stdio-json"));
  }
  if (Status st = Environment.Validate(); !st) problems.push_back(st.error());
  for (size_t i = 0; i < ExternalDependencies.size(); ++i) {
    const ExternalDependency& dep = ExternalDependencies[i];
    if (isBlank(dep.Name)) problems.push_back(Errorf("externalDependencies[{}].name is required", i));
    if (isBlank(dep.Host)) problems.push_back(Errorf("externalDependencies[{}].host is required", i));
    if (dep.Kind != "api" && dep.Kind != "client-script") {
      problems.push_back(Errorf("externalDependencies[{}].kind must be api or client-script", i));
    }
  }
  if (problems.empty()) return {};
  return Fail(Join(std::move(problems)));
}

// An absolute path ignores the base. With an empty base the path is cleaned alone, because joining
// would put a slash in front and turn "src" into "/src".
std::string ResolvePath(std::string_view base, std::string_view path) {
  if (!path.empty() && path.front() == '/') return fs::CleanSlashPath(path);
  if (path.empty()) return fs::CleanSlashPath(base);
  if (base.empty()) return fs::CleanSlashPath(path);
  return fs::CleanSlashPath(std::string(base) + "/" + std::string(path));
}

// The source root hangs off the site directory, and the three paths below hang off the source
// root: site "/s", root "app" and entry "r.js" resolve to "/s/app/r.js".
std::string KeelstoneConfig::SourceRootAbs() const { return ResolvePath(SiteDir, Source.Root); }
std::string KeelstoneConfig::ComponentRegistryAbs() const {
  return ResolvePath(SourceRootAbs(), ComponentRegistry);
}
std::string KeelstoneConfig::LayoutRegistryAbs() const {
  return ResolvePath(SourceRootAbs(), LayoutRegistry);
}
std::string KeelstoneConfig::RendererEntryAbs() const {
  return ResolvePath(SourceRootAbs(), RendererEntry);
}

// ---- Finding and loading ----

Result<FoundConfig> FindConfigFile(const std::string& startDir) {
  // Kept as the caller gave it for the final error; the search itself runs on an absolute path,
  // since the lexical parent of a relative one would run out at ".".
  const std::string shown = startDir.empty() ? "." : startDir;
  std::string dir;
  if (shown.front() == '/') {
    dir = fs::CleanSlashPath(shown);
  } else {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      return Fail(Errorf("resolve start dir: {}", NewError("getwd: " + ec.message())));
    }
    dir = fs::CleanSlashPath(cwd.string() + "/" + shown);
  }

  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(dir, ec);
  if (ec) {
    return Fail(Errorf("stat start dir: {}", NewError("stat " + dir + ": " + ec.message())));
  }
  // A start path may name a file; the search then begins in the directory holding it.
  if (!std::filesystem::is_directory(status)) dir = parentDir(dir);

  for (;;) {
    std::string candidate = joinPath(dir, kConfigFileName);
    std::error_code candidateErr;
    std::filesystem::file_status cs = std::filesystem::status(candidate, candidateErr);
    // A candidate that cannot be examined, or a directory with that name, is passed over and the
    // search goes on upward.
    if (!candidateErr && std::filesystem::exists(cs) && !std::filesystem::is_directory(cs)) {
      return FoundConfig{candidate, dir};
    }
    std::string parent = parentDir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return Fail(Errorf("not an OZT site: {} not found in {} or any parent", kConfigFileName, shown));
}

Result<KeelstoneConfig> LoadConfig(const std::string& startDir) {
  Result<FoundConfig> found = FindConfigFile(startDir);
  if (!found) return Fail(found.error());
  return LoadConfigFile(found->path, found->dir);
}

Result<KeelstoneConfig> LoadConfigFile(const std::string& path, const std::string& siteDir) {
  Result<std::string> data = fs::ReadFile(path);
  if (!data) return Fail(Errorf("read {}: {}", path, data.error()));
  Result<KeelstoneConfig> decoded = DecodeConfigYAML(*data);
  if (!decoded) return Fail(Errorf("parse {}: {}", path, decoded.error()));
  KeelstoneConfig config = std::move(*decoded);
  config.SiteDir = siteDir;
  config.ConfigPath = path;
  config.Normalize();
  if (Status st = config.Validate(); !st) return Fail(st.error());
  return config;
}

// ---- Writing ----

namespace {

void writeVariable(json::Writer& w, const EnvironmentVariable& v) {
  w.beginObject();
  // An empty value or default is written when it is present, so the JSON keeps the difference
  // between empty and unset; the plain text fields are dropped when empty.
  if (v.Value) w.key("value").string(*v.Value);
  if (!v.FromEnv.empty()) w.key("fromEnv").string(v.FromEnv);
  if (!v.FromGitHubVariable.empty()) w.key("fromGitHubVariable").string(v.FromGitHubVariable);
  if (!v.FromGitHubSecret.empty()) w.key("fromGitHubSecret").string(v.FromGitHubSecret);
  if (v.Optional) w.key("optional").boolean(true);
  if (v.Default) w.key("default").string(*v.Default);
  if (!v.Description.empty()) w.key("description").string(v.Description);
  w.endObject();
}

void writeScope(json::Writer& w, std::string_view key,
                const std::map<std::string, EnvironmentVariable>& vars) {
  if (vars.empty()) return;
  w.key(key).beginObject();
  for (const auto& [name, variable] : vars) {
    w.key(name);
    writeVariable(w, variable);
  }
  w.endObject();
}

}  // namespace

// Writes the record as it stands, without filling defaults or validating. Keys come in a fixed
// order. Some, such as siteId and the capabilities, appear even when empty or false, while
// optional parts are left out when they hold nothing.
std::string ToJSON(const KeelstoneConfig& c, int indent) {
  json::Writer w(json::WriteOptions{.indent = indent});
  w.beginObject();
  w.key("version").string(c.Version);
  w.key("siteId").string(c.SiteID);
  w.key("framework").string(c.Framework.str());
  w.key("source").beginObject().key("root").string(c.Source.Root);
  if (!c.Source.OutDir.empty()) w.key("outDir").string(c.Source.OutDir);
  w.endObject();
  if (!c.ComponentRegistry.empty()) w.key("componentRegistry").string(c.ComponentRegistry);
  if (!c.LayoutRegistry.empty()) w.key("layoutRegistry").string(c.LayoutRegistry);
  if (!c.RendererEntry.empty()) w.key("rendererEntry").string(c.RendererEntry);
  w.key("capabilities").beginObject();
  w.key("staticRender").boolean(c.Capabilities.StaticRender);
  w.key("ssr").boolean(c.Capabilities.SSR);
  w.key("ssrIslands").boolean(c.Capabilities.SSRIslands);
  w.key("clientIslands").boolean(c.Capabilities.ClientIslands);
  w.key("fragmentRender").boolean(c.Capabilities.FragmentRender);
  w.endObject();
  w.key("routes").beginObject().key("cmsManaged").string(c.Routes.CMSManaged);
  if (!c.Routes.FrameworkOwned.empty()) {
    w.key("frameworkOwned").beginArray();
    for (const std::string& r : c.Routes.FrameworkOwned) w.string(r);
    w.endArray();
  }
  w.endObject();
  // Tests whether the setting is present, not whether it is true: an explicit false is written,
  // and an unset one leaves out the whole dam object.
  if (c.DAM.AutoApproveUploads) {
    w.key("dam").beginObject().key("autoApproveUploads").boolean(*c.DAM.AutoApproveUploads);
    w.endObject();
  }
  if (!c.Environment.empty()) {
    w.key("environment").beginObject();
    writeScope(w, "build", c.Environment.Build);
    writeScope(w, "runtime", c.Environment.Runtime);
    w.endObject();
  }
  if (!c.ExternalDependencies.empty()) {
    w.key("externalDependencies").beginArray();
    for (const ExternalDependency& d : c.ExternalDependencies) {
      w.beginObject().key("name").string(d.Name).key("host").string(d.Host);
      if (!d.Kind.empty()) w.key("kind").string(d.Kind);
      if (!d.Description.empty()) w.key("description").string(d.Description);
      // Zero is left out, so the JSON does not tell a zero from an unset TTL.
      if (d.CacheTTL != 0) w.key("cacheTTL").integer(d.CacheTTL);
      w.endObject();
    }
    w.endArray();
  }
  w.key("rendererProtocol").string(c.RendererProtocol);
  w.endObject();
  return w.take();
}

}  // namespace ozt::manifest
