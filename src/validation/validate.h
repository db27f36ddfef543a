// The content schema check: the site configuration and every page document of a content
// tree tested against the two schemas the tree carries in its schemas/ folder.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "platform/error.h"
#include "platform/json.h"

namespace ozt::validation {

struct Report {
  int SiteFiles = 0;
  int PageFiles = 0;
};

// Validates <runtime dir>/config/site.json and every pages/**/_index.json; every schema
// problem of every file comes back in one error.
Result<Report> ValidateContent(const config::Config& config);

// The same, for a content tree at `root`.
Result<Report> validateContentRoot(const std::string& root);

// Every file named exactly "_index.json" under `pagesDir`, sorted.
Result<std::vector<std::string>> listPageFiles(const std::string& pagesDir);

// One JSON value (numbers kept as their text) and nothing after it but white space.
Result<json::Value> readJSON(const std::string& path);

// The schema messages of one document, each prefixed with the file path.
std::vector<std::string> validateDocument(const std::string& path, const json::Value& document,
                                          const json::Value& schema);

}  // namespace ozt::validation
