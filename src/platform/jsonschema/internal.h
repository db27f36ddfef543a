// Internals of the JSON Schema validator shared by its source files (not part of the API).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/json_pointer.h"
#include "platform/jsonschema/jsonschema.h"

namespace re2 {
class RE2;
}

namespace ozt::jsonschema::detail {

// ---- URLs and JSON pointers ----

// RFC 3986 reference resolution of `ref` against the absolute `base`.
std::string ResolveURL(std::string_view base, std::string_view ref);
// Splits at the first "#": the URL without fragment and the fragment (without "#").
std::pair<std::string, std::string> SplitFragment(std::string_view url);
std::string PercentDecode(std::string_view text);
using json::EscapePointerToken;
using json::ParsePointer;
// The value a pointer names inside `root`, or nullptr.
const json::Value* ResolvePointer(const json::Value& root, std::string_view pointer);

// ---- Exact decimal numbers ----

// A decimal number as sign, significant digits without leading or trailing zeros, and a
// power of ten: value = (neg ? -1 : 1) * digits * 10^exp. Zero has no digits.
struct Decimal {
  bool neg = false;
  std::string digits;
  int64_t exp = 0;

  bool isZero() const { return digits.empty(); }
  bool isInteger() const { return digits.empty() || exp >= 0; }
};

// Parses JSON number text; nullopt when it is not a number.
std::optional<Decimal> ParseDecimal(std::string_view text);
// The number of a JSON value: its literal, or the shortest text of its double; nullopt for
// non-finite doubles.
std::optional<Decimal> DecimalOf(const json::Value& number);
int CompareDecimal(const Decimal& a, const Decimal& b);
// Whether `value` is an integer multiple of the positive `divisor`.
bool IsMultipleOf(const Decimal& value, const Decimal& divisor);
// Digits as text again ("-1.5e3" style, exact).
std::string FormatDecimal(const Decimal& d);
// The value as a count: nullopt when negative or not integral; saturates at SIZE_MAX.
std::optional<size_t> DecimalToCount(const Decimal& d);

// ---- Values ----

// Equality with numbers compared as exact decimals (1 == 1.0).
bool JSONEqual(const json::Value& a, const json::Value& b);
// A text that is equal for exactly the JSON-equal values.
void AppendCanonicalKey(std::string& out, const json::Value& v);
// Short JSON text for messages (cut after `limit` bytes).
std::string Preview(const json::Value& v, size_t limit = 60);
size_t CountCodePoints(std::string_view s);

// ---- Regular expressions ----

// An ECMA-262 pattern in RE2 syntax, or an error naming the unsupported feature.
Result<std::string> TranslateRegex(std::string_view pattern);
// The compiled pattern, or an error for invalid and unsupported ones.
Result<std::shared_ptr<const re2::RE2>> CompileRegex(std::string_view pattern);
bool RegexSearch(const re2::RE2& re, std::string_view text);

// ---- Embedded meta-schemas ----

struct EmbeddedDocument {
  std::string_view url;
  std::string_view text;
};
// Every official meta-schema document, generated into the binary at build time.
const std::vector<EmbeddedDocument>& EmbeddedMetaSchemas();

// ---- Compiled schema graph ----

enum Vocab : uint32_t {
  kVocabCore = 1,
  kVocabApplicator = 2,
  kVocabUnevaluated = 4,
  kVocabValidation = 8,
  kVocabAll = 0xffffffff,
};

enum TypeBit : uint32_t {
  kTypeNull = 1,
  kTypeBoolean = 2,
  kTypeInteger = 4,
  kTypeNumber = 8,
  kTypeString = 16,
  kTypeArray = 32,
  kTypeObject = 64,
};

struct Node;
struct Resource;

// A child schema and the keyword path that leads to it ("properties/name", "allOf/1").
struct Edge {
  const Node* node = nullptr;
  std::string path;
};

struct PatternEdge {
  std::shared_ptr<const re2::RE2> re;
  std::string source;
  Edge edge;
};

struct Node {
  uint64_t serial = 0;
  // Absolute location of the schema: resource URL, "#", JSON pointer.
  std::string location;
  Draft draft = Draft::Draft2020_12;
  const Resource* resource = nullptr;

  bool isBool = false;
  bool boolValue = true;
  // Whether an unevaluated* keyword needs the annotations of this schema's in-place
  // applicators.
  bool needsAnnotations = false;

  Edge ref;
  Edge dynamicRef;
  // The anchor name when $dynamicRef resolves dynamically.
  std::string dynamicRefAnchor;
  Edge recursiveRef;
  bool recursiveRefDynamic = false;

  uint32_t types = 0;
  bool hasType = false;
  std::vector<json::Value> enumValues;
  bool hasEnum = false;
  json::Value constValue;
  bool hasConst = false;

  std::optional<Decimal> multipleOf, maximum, minimum, exclusiveMaximum, exclusiveMinimum;
  // Draft-04: "exclusiveMaximum": true turns "maximum" into a strict bound.
  bool maximumExclusive = false, minimumExclusive = false;
  std::optional<size_t> maxLength, minLength, maxItems, minItems, maxProperties, minProperties;
  std::optional<size_t> minContains, maxContains;
  std::shared_ptr<const re2::RE2> pattern;
  std::string patternSource;
  bool uniqueItems = false;
  std::vector<std::string> required;  // sorted, unique
  std::vector<std::pair<std::string, std::vector<std::string>>> dependentRequired;
  std::string dependentRequiredKeyword;

  std::vector<Edge> allOf, anyOf, oneOf;
  Edge notSchema, ifSchema, thenSchema, elseSchema;
  std::vector<std::pair<std::string, Edge>> dependentSchemas;

  // Sorted by name, like the members of an instance object.
  std::vector<std::pair<std::string, Edge>> properties;
  std::vector<PatternEdge> patternProperties;
  Edge additionalProperties;
  Edge propertyNames;
  Edge unevaluatedProperties;

  std::vector<Edge> prefixItems;
  // The schema of the items after prefixItems ("items", or "additionalItems" of older drafts).
  Edge items;
  Edge contains;
  Edge unevaluatedItems;
};

struct Document {
  std::string url;
  json::Value root;
  bool embedded = false;
  // Where each known subschema lies: pointer -> its resource and base URL.
  struct Info {
    std::string base;
    Resource* resource = nullptr;
  };
  std::unordered_map<std::string, Info> index;
};

struct Resource {
  std::string url;
  Document* doc = nullptr;
  std::string pointer;
  Draft draft = Draft::Draft2020_12;
  uint32_t vocab = kVocabAll;
  // Resolved when the resource is first compiled, read by $dynamicRef at validation time.
  std::map<std::string, std::string> dynamicAnchorPointers;
  std::map<std::string, const Node*> dynamicAnchors;
  bool recursiveAnchor = false;
  const Node* root = nullptr;
  bool anchorsQueued = false;
};

struct Arena {
  std::deque<std::unique_ptr<Document>> documents;
  std::deque<std::unique_ptr<Resource>> resources;
  std::deque<std::unique_ptr<Node>> nodes;
  uint64_t nextSerial = 1;
};

// Validation of one instance; implemented in validate.cpp.
bool Evaluate(const Node* root, const json::Value& instance, std::vector<Detail>* details);

}  // namespace ozt::jsonschema::detail
