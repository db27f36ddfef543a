/*
 * Answers the doctor's questions by reading files: package.json, the content tree, Next.js sources
 * and installed packages. The package.json helpers work on one packageJSON value that
 * readPackageJSON fills, so the file is parsed once and then queried. The Next.js tests are plain
 * text searches over space-folded source, with no parsing of the language. Functions that can fail
 * as a whole return a Result, while the content tree check gathers its findings as lines and
 * carries on. No state is kept between calls.
 */
#include "frontend/doctor_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "frontend/sdk_runner.h"
#include "platform/ascii_text.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace ozt::frontend {

namespace {

// The characters are spelled out because std::isspace depends on the locale and is undefined for
// negative char values, which bytes of UTF-8 text can be.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Every run of white space as one space, none at the ends.
std::string foldSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A space is owed, not written, until the next visible character arrives. That is what drops
  // runs at both ends: "  a \n b " gives "a b", since the first run finds out empty and the last
  // one is never paid.
  bool gap = false;
  for (char c : text) {
    if (isSpace(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// A map of strings; null leaves it empty.
Status decodeStringMap(const json::Member& member, std::map<std::string, std::string>& out) {
  // Returns before the clear below, so a null member leaves whatever an earlier spelling of the
  // same member had filled in.
  if (member.value.isNull()) return {};
  if (!member.value.isObject()) {
    return Fail(Errorf("cannot decode {} into {} (map of strings)",
                       json::TypeName(member.value.type()), member.name));
  }
  // Member names are matched without regard to case, so "scripts" and "Scripts" may both reach
  // this map. The later one replaces the earlier instead of merging with it.
  out.clear();
  for (const json::Member& entry : member.value.asObject()) {
    if (entry.value.isNull()) {
      // The name is kept with a blank version: packageDependency treats it as missing, yet it
      // still shows up in the list of declared names.
      out[entry.name] = "";
    } else if (entry.value.isString()) {
      out[entry.name] = entry.value.asString();
    } else {
      return Fail(Errorf("cannot decode {} into {}.{} (string)", json::TypeName(entry.value.type()),
                         member.name, entry.name));
    }
  }
  return {};
}

// Gives "" both for an absent name and for a version of only white space, so callers need a single
// emptiness test.
std::string lookupTrimmed(const std::map<std::string, std::string>& deps, const std::string& name) {
  auto it = deps.find(name);
  return it == deps.end() ? std::string() : std::string(TrimASCIISpace(it->second));
}

}  // namespace

Result<packageJSON> readPackageJSON(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text) return Fail(Errorf("read {}: {}", path, text.error()));
  auto parsed = json::ParseDocument(*text);
  if (!parsed) return Fail(Errorf("parse {}: {}", path, parsed.error()));
  packageJSON pkg;
  // A document that is just null counts as an empty package.json, with three empty maps and no
  // error.
  if (parsed->isNull()) return pkg;
  if (!parsed->isObject()) {
    return Fail(Errorf("parse {}: {}", path,
                       NewError(fmt::format("cannot decode {} into package.json",
                                            json::TypeName(parsed->type())))));
  }
  for (const json::Member& m : parsed->asObject()) {
    // Starts out as success, so members other than the three below pass unread, whatever their
    // type.
    Status st;
    if (EqualFoldASCII(m.name, "scripts")) st = decodeStringMap(m, pkg.Scripts);
    if (EqualFoldASCII(m.name, "dependencies")) st = decodeStringMap(m, pkg.Dependencies);
    if (EqualFoldASCII(m.name, "devDependencies")) st = decodeStringMap(m, pkg.DevDependencies);
    if (!st) return Fail(Errorf("parse {}: {}", path, st.error()));
  }
  return pkg;
}

std::string packageDependency(const packageJSON& pkg, const std::string& name) {
  std::string version = lookupTrimmed(pkg.Dependencies, name);
  // A blank version in dependencies does not hide a real one in devDependencies.
  if (version.empty()) version = lookupTrimmed(pkg.DevDependencies, name);
  return version;
}

std::string packageDependencyDetail(const packageJSON& pkg, const std::string& name) {
  if (std::string v = lookupTrimmed(pkg.Dependencies, name); !v.empty()) {
    return name + "@" + v + " in dependencies";
  }
  if (std::string v = lookupTrimmed(pkg.DevDependencies, name); !v.empty()) {
    return name + "@" + v + " in devDependencies";
  }
  std::vector<std::string> names;
  for (const auto& [dep, version] : pkg.Dependencies) names.push_back(dep);
  // The two lists are joined without removing duplicates, so a name declared in both is printed
  // twice.
  for (const auto& [dep, version] : pkg.DevDependencies) names.push_back(dep);
  if (names.empty()) return "no dependencies declared";
  std::sort(names.begin(), names.end());
  return "missing; declared dependencies: " + fmt::format("{}", fmt::join(names, ", "));
}

firstExistingText readFirstExistingText(const std::string& dir,
                                        const std::vector<std::string>& candidates) {
  firstExistingText result;
  for (const std::string& candidate : candidates) {
    std::string path = (std::filesystem::path(dir) / candidate).string();
    // Opened only to learn from errno why a candidate cannot be used: ENOENT moves on to the next,
    // while anything else, such as EACCES, ends the search with that error. The contents are read
    // separately afterwards.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      result.path = path;
      result.error = NewError(fmt::format("open {}: {}", path, std::strerror(errno)));
      return result;
    }
    ::close(fd);
    auto text = fs::ReadFile(path);
    result.path = path;
    if (!text) {
      result.error = text.error();
      return result;
    }
    result.text = std::move(*text);
    result.found = true;
    return result;
  }
  // Reached when no candidate exists: found stays false and error stays unset, which tells this
  // case apart from a failed read. The path is there for messages, and is the directory itself
  // when the list is empty.
  result.path =
      candidates.empty() ? dir : (std::filesystem::path(dir) / candidates.front()).string();
  return result;
}

std::string nextAppRoot(const manifest::KeelstoneConfig& config) {
  std::string root = config.SourceRootAbs();
  // The order matters when both directories exist: /app wins over /src/app.
  for (const char* candidate : {"/app", "/src/app"}) {
    if (pathIsDir(root + candidate)) return root + candidate;
  }
  std::string clean = fs::CleanSlashPath(root);
  std::string_view last = clean;
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos)
    last.remove_prefix(slash + 1);
  // With neither directory present, a root of /site/src gives /site/src/app and a root of /site
  // gives the same path, so "src" is never doubled.
  return last == "src" ? root + "/app" : root + "/src/app";
}

bool containsNextStaticExport(std::string_view text) {
  // Folding lets a value on the next line match: "output:" followed by a line break and
  // indentation, then 'export', becomes the searched text with one space. Both quote styles are
  // tried.
  std::string folded = foldSpace(text);
  return folded.find("output: \"export\"") != std::string::npos ||
         folded.find("output: 'export'") != std::string::npos;
}

bool containsForceDynamic(std::string_view text) {
  std::string folded = foldSpace(text);
  return folded.find("dynamic = \"force-dynamic\"") != std::string::npos ||
         folded.find("dynamic = 'force-dynamic'") != std::string::npos;
}

std::string relativeOrAbsolute(const std::string& base, const std::string& path) {
  if (path.empty()) return "";
  std::filesystem::path from(fs::CleanSlashPath(base)), to(fs::CleanSlashPath(path));
  if (from.is_absolute() != to.is_absolute()) return path;
  // Purely textual, so neither path has to exist. From /a/site, /a/site/src/x gives src/x and
  // /a/site itself gives ".", while /a/other gives ../other and is therefore returned whole.
  std::string rel = to.lexically_relative(from).string();
  if (rel.empty() || rel.starts_with("..")) return path;
  return rel;
}

// Looks only in the site's own node_modules, unlike packageInstalled, which also climbs through
// the parents.
bool sdkInstalled(const std::string& siteDir) {
  return pathIsFile(siteDir + "/node_modules/@corvane/ozt/package.json");
}

std::string frameworkPackage(std::string_view framework) {
  if (framework == "astro") return "astro";
  if (framework == "next") return "next";
  if (framework == "sveltekit") return "@sveltejs/kit";
  return "";
}

bool packageInstalled(const std::string& siteDir, const std::string& name) {
  std::filesystem::path dir = fs::CleanSlashPath(siteDir);
  while (true) {
    if (pathIsFile((dir / "node_modules" / name / "package.json").string())) return true;
    // Ends the climb: the root directory is its own parent, and a relative path runs out of
    // parents. For /a/b the places tried are /a/b, /a and /, in that order.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
    dir = dir.parent_path();
  }
}

std::vector<std::string> contentTreeProblems(const std::string& contentDir) {
  std::vector<std::string> problems;
  // The callback records a bad file as a line and returns true just as for a good one, so one
  // unreadable file does not hide the problems of the others.
  auto walked = fs::Walk(contentDir, [&](const fs::WalkEntry& e) -> Result<bool> {
    if (e.isDir || !e.relative.ends_with(".json")) return true;
    // Stored DAM files live under dam/ too; only the folder records there are JSON documents.
    if (e.relative.starts_with("dam/") && !e.relative.starts_with("dam/folders/")) return true;
    auto text = fs::ReadFile(e.path);
    if (!text) {
      problems.push_back(fmt::format("{}: {}", e.relative, text.error()));
      return true;
    }
    auto parsed = json::ParseDocument(*text);
    if (!parsed) {
      problems.push_back(fmt::format("{}: {}", e.relative, parsed.error()));
    } else if (!parsed->isObject()) {
      problems.push_back(
          fmt::format("{}: not a JSON object ({})", e.relative, json::TypeName(parsed->type())));
    }
    return true;
  });
  // A failure of the walk itself becomes the last line, after the problems found up to then.
  if (!walked) problems.push_back(walked.error().text());
  return problems;
}

Result<std::vector<std::string>> siteConfigMissingKeys(const std::string& contentDir) {
  const std::string path = contentDir + "/config/site.json";
  auto text = fs::ReadFile(path);
  if (!text) return Fail(Errorf("read {}: {}", path, text.error()));
  auto parsed = json::ParseDocument(*text);
  if (!parsed) return Fail(Errorf("parse {}: {}", path, parsed.error()));
  if (!parsed->isObject()) {
    return Fail(Errorf("parse {}: {}", path,
                       NewError(fmt::format("not a JSON object ({})",
                                            json::TypeName(parsed->type())))));
  }
  std::vector<std::string> missing;
  for (const char* key : {"domain", "defaultLocale"}) {
    const json::Value* value = parsed->find(key);
    // The type is tested before asString is called, so a number or null under the key counts as
    // missing instead of being read as text.
    if (value == nullptr || !value->isString() || TrimASCIISpace(value->asString()).empty()) {
      missing.push_back(key);
    }
  }
  return missing;
}

}  // namespace ozt::frontend
