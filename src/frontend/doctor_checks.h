// The file checks behind `ozt doctor`: what it reads of package.json, how it finds the
// first of several candidate files, and the text tests of the Next.js wiring.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/config.h"
#include "platform/error.h"

namespace ozt::frontend {

// The parts of a site's package.json that the doctor reads.
struct packageJSON {
  std::map<std::string, std::string> Scripts;          // "scripts"
  std::map<std::string, std::string> Dependencies;     // "dependencies"
  std::map<std::string, std::string> DevDependencies;  // "devDependencies"
};

// "read %s: %w" or "parse %s: %w" on failure.
Result<packageJSON> readPackageJSON(const std::string& path);

// The trimmed version under `name` in dependencies, else in devDependencies, else "".
std::string packageDependency(const packageJSON& pkg, const std::string& name);

// Where the dependency is declared ("next@15.0.0 in dependencies"), or what is declared
// instead when it is missing.
std::string packageDependencyDetail(const packageJSON& pkg, const std::string& name);

struct firstExistingText {
  std::string path;  // the file read, or the first candidate when none exists
  std::string text;
  bool found = false;
  std::optional<Error> error;  // a read error other than "does not exist"
};

// The first of `candidates` (relative to `dir`) that exists, read whole. Missing candidates
// are skipped; any other read error stops the search.
firstExistingText readFirstExistingText(const std::string& dir,
                                        const std::vector<std::string>& candidates);

// The Next.js app directory: <root>/app or <root>/src/app, whichever is a directory;
// when neither is, the one that fits a source root named "src".
std::string nextAppRoot(const manifest::KeelstoneConfig& config);

// Text tests, with every run of white space read as one space.
bool containsNextStaticExport(std::string_view text);
bool containsForceDynamic(std::string_view text);

// `path` relative to `base`, or `path` itself when it lies outside `base` or the two cannot
// be related; "" stays "".
std::string relativeOrAbsolute(const std::string& base, const std::string& path);

// Whether the frontend SDK package is installed in the site.
bool sdkInstalled(const std::string& siteDir);

// The npm package of a framework ("astro", "next", "@sveltejs/kit"); "" for custom sites.
std::string frameworkPackage(std::string_view framework);

// Whether node would find the package from the site: node_modules/<name>/package.json in the
// site directory or one of its parents.
bool packageInstalled(const std::string& siteDir, const std::string& name);

// The JSON files of a content tree that the build would fail to read, one line each
// ("pages/home/_index.json: ..."): not JSON, or not an object. Files under dam/ other than
// the records are left alone (stored files may be anything).
std::vector<std::string> contentTreeProblems(const std::string& contentDir);

// The members of config/site.json that the build and the validation need and that are
// missing or blank ("domain", "defaultLocale"); an error when the file does not read or parse.
Result<std::vector<std::string>> siteConfigMissingKeys(const std::string& contentDir);

}  // namespace ozt::frontend
