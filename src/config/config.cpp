// The reader is layered: for every key it knows, a non-empty OZT_ environment variable
// wins over the file, which wins over the built-in default. It knows the keys that have a
// default and the keys present in the file, so OZT_DOMAIN only counts when the file names
// `domain`. Key names in the file are matched without regard to case.
#include "config/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/ascii_text.h"
#include "platform/fs.h"
#include "platform/yaml_expansion.h"

namespace ozt::config {

namespace {

namespace stdfs = std::filesystem;

// Key (lower case, dotted) -> default. The keys with defaults, in the file's terms.
const std::map<std::string, std::string>& defaults() {
  // Load consults this table last, when neither the environment nor the file has the key. The same
  // values stand again in NormalizePaths, which fills what is still empty after that, for example
  // when the file has `locale:` with no value. A default that changes has to change in both
  // places.
  static const std::map<std::string, std::string> table{
      {"locale", "en-us"},
      {"framework", "astro"},
      {"content.source", "manual"},
      {"content.referencedir", "./reference-content"},
      {"content.runtimedir", "./.content"},
      {"renderer.outputdir", "./.ozt/rendered"},
      {"renderer.bundlecommand", "npm run build"},
  };
  return table;
}

// Every text key of the record, lower case and dotted.
constexpr const char* kTextKeys[] = {
    "domain",           "locale",           "framework",          "content.source",
    "content.referencedir", "content.runtimedir", "renderer.entry", "renderer.outputdir",
    "renderer.bundlecommand"};

// content.referencedir becomes OZT_CONTENT_REFERENCEDIR. The cast to unsigned char is needed
// because toupper is undefined for negative values, which a plain char may hold.
std::string envName(const std::string& key) {
  std::string name = "OZT_";
  for (char c : key) name += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Flattens the file's mapping into lower-case dotted keys. A value is the scalar's text, or
// nullopt for a key present with a value that is not text (the decoder refuses it later
// when the record has a text field there).
struct FileValue {
  // Also true for a null value, which then has empty text; when false, shape says what was found.
  bool isScalar = false;
  std::string text;
  std::string shape;  // for errors
};

// False when the aliases of the file expand beyond its budget (or nest without end).
bool flatten(const YAML::Node& node, const std::string& prefix, std::map<std::string, FileValue>& out,
             yaml::ExpansionBudget& budget, int depth = 0) {
  // The depth limit ends the recursion for an alias that leads back into itself, before the call
  // stack runs out.
  if (depth > yaml::kMaxExpansionDepth) return false;
  // Copies, not references: a mapping iterator hands out a temporary pair.
  for (const auto& pair : node) {
    // One budget is shared by the whole recursion, so a mapping reached through several aliases is
    // paid for each time it is walked.
    if (!budget.spend()) return false;
    YAML::Node keyNode = pair.first;
    YAML::Node value = pair.second;
    // A key that is itself a map or list reads as the empty string instead of throwing. Keys that
    // differ only in case share one entry, and the later one in the file wins.
    std::string key = LowerASCII(keyNode.as<std::string>(""));
    std::string full = prefix.empty() ? key : prefix + "." + key;
    if (value.IsMap()) {
      // The group gets an entry of its own beside its children: Load needs it to accept `content`
      // as a map, and to refuse a map where a text such as `locale` belongs.
      out[full] = FileValue{false, "", "map"};
      if (!flatten(value, full, out, budget, depth + 1)) return false;
    } else if (value.IsSequence()) {
      out[full] = FileValue{false, "", "list"};
    } else if (value.IsNull()) {
      // Null counts as empty text, so a bare `content:` passes the group check in Load and a bare
      // `locale:` ends up with its default.
      out[full] = FileValue{true, "", ""};
    } else {
      out[full] = FileValue{true, value.Scalar(), ""};
    }
  }
  return true;
}

// A variable that is set but empty counts as unset, so it cannot blank out a value from the file.
std::optional<std::string> envValue(const std::string& key) {
  const char* v = std::getenv(envName(key).c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// filepath.Rel for two cleaned paths; nullopt when one is absolute and the other is not.
std::optional<std::string> relPath(const std::string& base, const std::string& target) {
  if ((base.starts_with("/")) != (target.starts_with("/"))) return std::nullopt;
  auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      // Empty and "." segments are dropped, so "/" splits into no parts and "a//b" into two.
      if (j > i && p.substr(i, j - i) != ".") parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  auto b = split(base), t = split(target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  for (size_t k = common; k < b.size(); ++k) {
    if (b[k] == "..") return std::nullopt;  // cannot climb back out of an unknown directory
  }
  // One ".." for each part of the base beyond the common start, then the rest of the target. From
  // /a/b/c to /a/d one part is common, which gives "../../d"; equal paths leave no parts and give
  // ".".
  std::vector<std::string> parts(b.size() - common, "..");
  parts.insert(parts.end(), t.begin() + static_cast<long>(common), t.end());
  if (parts.empty()) return ".";
  return fmt::format("{}", fmt::join(parts, "/"));
}

// Containment is tested both ways, since either directory may be the outer one: /s/ref with
// /s/ref/run is refused, and so is the reverse.
Status validateSeparateDirs(const std::string& reference, const std::string& runtime) {
  std::string ref = fs::CleanSlashPath(reference), run = fs::CleanSlashPath(runtime);
  if (ref == run) {
    return Fail(NewError(fmt::format("content.referenceDir and content.runtimeDir must be different: {}", ref)));
  }
  if (pathContains(ref, run) || pathContains(run, ref)) {
    return Fail(NewError(fmt::format(
        "content.referenceDir and content.runtimeDir must not overlap: reference={} runtime={}", ref, run)));
  }
  return {};
}

// The site directory itself passes, because its relative path is "."; pathContains, by contrast,
// wants a strict descendant.
Status validateInsideSite(const std::string& siteDir, const std::string& target) {
  std::string site = fs::CleanSlashPath(siteDir), dir = fs::CleanSlashPath(target);
  auto rel = relPath(site, dir);
  if (!rel || rel->starts_with("..")) {
    return Fail(NewError(fmt::format("target directory must be inside site directory: {}", dir)));
  }
  return {};
}

}  // namespace

// An empty path means the site directory itself. With site /srv/site, "./.content" is joined as
// /srv/site/./.content and then cleaned. With no site directory a relative path stays relative.
std::string absFromSite(const std::string& siteDir, const std::string& path) {
  if (path.starts_with("/")) return fs::CleanSlashPath(path);
  if (siteDir.empty()) return fs::CleanSlashPath(path);
  if (path.empty()) return fs::CleanSlashPath(siteDir);
  return fs::CleanSlashPath(siteDir + "/" + path);
}

// Works on whole segments, not on text prefixes: /s/ab is not inside /s/a, since the relative path
// is "../ab". The test for "../" includes the slash so that a child named "..data" still counts as
// inside.
bool pathContains(const std::string& parent, const std::string& child) {
  auto rel = relPath(fs::CleanSlashPath(parent), fs::CleanSlashPath(child));
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) return false;
  return true;
}

// These getters use the record's own copy of SiteDir, so NormalizePaths has to run before relative
// paths resolve against the site.
std::string ContentConfig::ReferenceDirAbs() const { return absFromSite(SiteDir, ReferenceDir); }
std::string ContentConfig::RuntimeDirAbs() const { return absFromSite(SiteDir, RuntimeDir); }
std::string ContentConfig::CompiledRuntimeDirAbs() const {
  // Load never sets CompiledRuntimeDir; until a caller does, the runtime directory stands in for
  // it.
  return CompiledRuntimeDir.empty() ? RuntimeDirAbs() : absFromSite(SiteDir, CompiledRuntimeDir);
}
std::string RendererConfig::OutputDirAbs() const { return absFromSite(SiteDir, OutputDir); }

// SiteDir must be set before this call, and a later change to it does not reach the sub-records
// until the call is repeated. Domain, Renderer.Entry and Content.CompiledRuntimeDir have no
// default and stay empty.
void Config::NormalizePaths() {
  auto fill = [](std::string& field, const char* def) {
    if (field.empty()) field = def;
  };
  fill(Content.ReferenceDir, "./reference-content");
  fill(Content.RuntimeDir, "./.content");
  fill(Content.Source, "manual");
  fill(Locale, "en-us");
  fill(Framework, "astro");
  fill(Renderer.OutputDir, "./.ozt/rendered");
  fill(Renderer.BundleCommand, "npm run build");
  Content.SiteDir = SiteDir;
  Renderer.SiteDir = SiteDir;
}

// Expects NormalizePaths to have run: an empty Content.Source is refused as unsupported, and the
// directory checks depend on the copied SiteDir.
Status Config::Validate() const {
  if (SiteDir.empty()) return Fail(NewError("site directory is required"));
  if (Domain.empty()) return Fail(NewError("domain is required in .ozt.yaml"));
  const std::string& source = Content.Source;
  if (source != "manual" && source != "local" && source != "api") {
    return Fail(NewError(fmt::format("unsupported content.source {}", Quote(source))));
  }
  // The directories are checked for the local source alone; with "manual" or "api" they may
  // overlap or lie outside the site.
  if (source == "local") {
    std::string reference = Content.ReferenceDirAbs(), runtime = Content.RuntimeDirAbs();
    if (auto st = validateSeparateDirs(reference, runtime); !st) return st;
    if (auto st = validateInsideSite(SiteDir, reference); !st) return st;
    if (auto st = validateInsideSite(SiteDir, runtime); !st) return st;
  }
  return {};
}

Result<FoundFile> FindFile(const std::string& startDir, const std::string& name) {
  std::string given = startDir.empty() ? "." : startDir;
  std::error_code ec;
  stdfs::path dir = stdfs::absolute(given, ec);
  if (ec) return Fail(Errorf("resolve start dir: {}", NewError(ec.message())));
  // parent_path only cuts the last element off the text: for /a/b/.. it would give /a/b. The path
  // is therefore cleaned before the climb.
  dir = fs::CleanSlashPath(dir.string());
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    return Fail(Errorf("stat start dir: {}",
                       NewError(fmt::format("stat {}: {}", dir.string(), std::strerror(errno)))));
  }
  if (!S_ISDIR(st.st_mode)) dir = dir.parent_path();
  while (true) {
    stdfs::path candidate = dir / name;
    struct stat cst{};
    // A failed stat, whatever its cause, counts as not found here and the search moves on to the
    // parent. stat follows links, so a link to a file is accepted.
    if (::stat(candidate.c_str(), &cst) == 0 && !S_ISDIR(cst.st_mode)) {
      return FoundFile{candidate.string(), dir.string()};
    }
    stdfs::path parent = dir.parent_path();
    // The root is its own parent, which ends the climb: from /a/b the search tries /a/b, /a and
    // then /.
    if (parent == dir) break;
    dir = parent;
  }
  return Fail(NewError(fmt::format("not an OZT site: {} not found in {} or any parent", name, given)));
}

Result<Config> Load(const std::string& startDir) {
  auto found = FindFile(startDir, std::string(kFileName));
  if (!found) return Fail(found.error());

  std::map<std::string, FileValue> file;
  auto text = fs::ReadFile(found->path);
  if (!text) return Fail(Errorf("read {}: {}", found->path, text.error()));
  try {
    YAML::Node root = YAML::Load(*text);
    yaml::ExpansionBudget budget(text->size());
    // An empty file parses as null and yields no keys. Load then still fails in Validate, because
    // domain has no default.
    if (root.IsMap()) {
      if (!flatten(root, "", file, budget)) {
        return Fail(Errorf("read {}: {}", found->path,
                           NewError("yaml: " + std::string(yaml::kExcessiveAliasing))));
      }
    } else if (!root.IsNull()) {
      return Fail(Errorf("read {}: {}", found->path,
                         NewError("yaml: the top level of the file is not a mapping")));
    }
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("read {}: {}", found->path, NewError(std::string("yaml: ") + e.what())));
  }

  // The value of each text key: environment, file, default.
  auto lookup = [&](const std::string& key) -> Result<std::string> {
    auto inFile = file.find(key);
    bool known = defaults().count(key) || inFile != file.end();
    if (known) {
      // The environment is asked before the shape of the file's value is checked, so a variable
      // also overrides a map or list standing where text is expected.
      if (auto env = envValue(key)) return *env;
    }
    if (inFile != file.end()) {
      if (!inFile->second.isScalar) {
        return Fail(NewError(fmt::format("'{}' expected a text value, got a {}", key, inFile->second.shape)));
      }
      return inFile->second.text;
    }
    auto def = defaults().find(key);
    // A key with neither a file entry nor a default, such as an absent renderer.entry, gives empty
    // text and no error.
    return def != defaults().end() ? def->second : std::string();
  };
  for (const char* group : {"content", "renderer"}) {
    auto it = file.find(group);
    // Without this check `content: x` would pass unnoticed, since lookup asks only for the dotted
    // keys below the group and would find none.
    if (it != file.end() && it->second.shape != "map" && !(it->second.isScalar && it->second.text.empty())) {
      return Fail(Errorf("parse {}: {}", found->path,
                         NewError(fmt::format("'{}' expected a map, got '{}'", group, it->second.text))));
    }
  }

  Config cfg;
  // Must hold an entry for each key in kTextKeys: the at() below throws for one that is absent.
  std::map<std::string, std::string*> fields{
      {"domain", &cfg.Domain},
      {"locale", &cfg.Locale},
      {"framework", &cfg.Framework},
      {"content.source", &cfg.Content.Source},
      {"content.referencedir", &cfg.Content.ReferenceDir},
      {"content.runtimedir", &cfg.Content.RuntimeDir},
      {"renderer.entry", &cfg.Renderer.Entry},
      {"renderer.outputdir", &cfg.Renderer.OutputDir},
      {"renderer.bundlecommand", &cfg.Renderer.BundleCommand},
  };
  for (const char* key : kTextKeys) {
    auto value = lookup(key);
    if (!value) return Fail(Errorf("parse {}: {}", found->path, value.error()));
    *fields.at(key) = *value;
  }
  // The order matters: NormalizePaths copies SiteDir into the sub-records, and Validate resolves
  // the content directories through those copies.
  cfg.SiteDir = found->dir;
  cfg.ConfigPath = found->path;
  cfg.NormalizePaths();
  if (auto st = cfg.Validate(); !st) return Fail(st.error());
  return cfg;
}

}  // namespace ozt::config
