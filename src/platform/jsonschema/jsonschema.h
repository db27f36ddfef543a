// JSON Schema validator: drafts 2020-12 (the default), 2019-09, draft-07, draft-06 and
// draft-04, chosen per schema by "$schema".
//
// A Compiler loads schema documents by URL through a loader (file:// by default; the official
// meta-schemas are built in and never loaded), indexes their "$id"s and anchors, checks each
// document against its meta-schema and turns the schema into a graph of compiled nodes with
// every reference resolved. A compiled Schema is immutable: it may validate from several
// threads at once. Numbers are compared exactly as decimal text (the literal a number was
// parsed from), "format" is an annotation only, and "pattern" uses RE2 after translating the
// ECMA-262 syntax it understands.
//
//   jsonschema::Compiler compiler;
//   auto schema = compiler.Compile("file:///site/schemas/hero.json");
//   if (!schema) return Fail(schema.error());
//   if (auto st = schema->Validate(props); !st) { ... st.error() is a ValidationFailure ... }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace ozt::jsonschema {

enum class Draft { Draft4, Draft6, Draft7, Draft2019_09, Draft2020_12 };

// "draft-04" ... "2020-12".
std::string_view DraftName(Draft draft);

// Fetches the JSON document at an absolute URL (never with a fragment).
using Loader = std::function<Result<json::Value>(const std::string& url)>;

// The default loader: reads "file://" URLs (percent-decoded path) from disk, numbers kept as
// their literal text; any other scheme fails.
Result<json::Value> LoadFileURL(const std::string& url);

// "file://" followed by the absolute, percent-encoded form of a local path.
std::string FileURL(std::string_view path);

// One reason why an instance does not match a schema.
struct Detail {
  // JSON pointer into the instance ("" is the instance itself, "/items/0/title").
  std::string instanceLocation;
  // JSON pointer of the keyword along the path of evaluation, through references
  // ("/properties/items/$ref/items/type").
  std::string keywordLocation;
  // The keyword's absolute location: schema URL and pointer ("file:///s/hero.json#/$defs/x/type").
  std::string absoluteKeywordLocation;
  std::string message;
  // For anyOf, oneOf and the like: what failed in each branch.
  std::vector<Detail> causes;
};

// The error of a failed validation. text() is one line per detail:
//   at "/count": /properties/count/type: got number, want integer
class ValidationFailure : public ErrorNode {
 public:
  ValidationFailure(std::string schemaURL, std::vector<Detail> details)
      : schemaURL_(std::move(schemaURL)), details_(std::move(details)) {}
  std::string text() const override;
  const std::string& schemaURL() const { return schemaURL_; }
  const std::vector<Detail>& details() const { return details_; }

 private:
  std::string schemaURL_;
  std::vector<Detail> details_;
};

namespace detail {
struct Node;
struct Arena;
}  // namespace detail

// A compiled schema; cheap to copy (it shares the compiler's nodes). A default-constructed
// Schema matches nothing.
class Schema {
 public:
  // Fails with a ValidationFailure that lists where and why.
  Status Validate(const json::Value& instance) const;
  // Only whether the instance matches (stops at the first failure).
  bool IsValid(const json::Value& instance) const;
  // The URL the schema was compiled from.
  const std::string& url() const { return url_; }
  Draft draft() const;

 private:
  friend class Compiler;
  std::shared_ptr<const detail::Arena> arena_;
  const detail::Node* root_ = nullptr;
  std::string url_;
};

class Compiler {
 public:
  Compiler();
  ~Compiler();
  Compiler(Compiler&&) noexcept;
  Compiler& operator=(Compiler&&) noexcept;

  // Replaces the loader used for URLs that are neither added resources nor meta-schemas.
  void SetLoader(Loader loader);
  // The draft of documents without "$schema" (2020-12 unless set).
  void SetDefaultDraft(Draft draft);
  // Serves `document` for `url` without the loader.
  Status AddResource(std::string url, json::Value document);

  // Compiles the schema at `url` (with an optional fragment: "#/$defs/x" or "#anchor").
  // Each document is loaded, checked against its meta-schema and compiled once per
  // compiler, so schemas compiled by one compiler may refer to each other. Errors name the
  // URL and say what is wrong (unreadable document, meta-schema violations, unresolved
  // reference, unsupported regular expression, unknown required vocabulary).
  // Not thread-safe; the schemas it returns are.
  Result<Schema> Compile(std::string_view url);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ozt::jsonschema
