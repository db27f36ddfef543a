// The command-line tool's own keys of .ozt.yaml: domain, locale, framework, where content
// lives and the renderer's output settings, layered as environment over file over defaults.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace ozt::config {

inline constexpr std::string_view kFileName = ".ozt.yaml";

struct ContentConfig {
  std::string SiteDir;
  std::string Source;
  std::string ReferenceDir;
  std::string RuntimeDir;
  std::string CompiledRuntimeDir;

  std::string ReferenceDirAbs() const;
  std::string RuntimeDirAbs() const;
  std::string CompiledRuntimeDirAbs() const;
};

struct RendererConfig {
  std::string SiteDir;
  std::string Entry;
  std::string OutputDir;
  std::string BundleCommand;

  std::string OutputDirAbs() const;
};

struct Config {
  std::string SiteDir;
  std::string ConfigPath;
  std::string Domain;
  std::string Locale;
  std::string Framework;
  ContentConfig Content;
  RendererConfig Renderer;

  // Fills empty fields with their defaults and copies SiteDir into the sub-records.
  void NormalizePaths();
  // The first failed rule, in a fixed order.
  Status Validate() const;
};

struct FoundFile {
  std::string path;  // the file
  std::string dir;   // the directory that holds it
};

// Looks for `name` in the start directory (or the directory of a start file) and its
// ancestors; a directory of that name does not count.
Result<FoundFile> FindFile(const std::string& startDir, const std::string& name);

// Finds .ozt.yaml from `startDir`, reads it with environment overrides and defaults,
// normalises and validates it.
Result<Config> Load(const std::string& startDir);

// A path that begins with "/" is only cleaned; any other is joined to the site directory.
std::string absFromSite(const std::string& siteDir, const std::string& path);

// Whether `child` lies strictly inside `parent` (both cleaned absolute paths).
bool pathContains(const std::string& parent, const std::string& child);

}  // namespace ozt::config
