// RFC 6902 patches between two JSON documents.
//
// The diff is structural on objects and coarse on everything else: objects are compared key
// by key and recursively, while arrays, strings, numbers, booleans and null are replaced
// whole when they differ. Numbers are compared by value (1, 1.0 and 1e0 are equal), using
// their literal text at 256-bit binary precision, so two literals that differ only beyond
// double precision still count as different.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace ozt::jsonpatch {

// One RFC 6902 operation. `Value` holds raw JSON text; `From` and `Value` are left out of
// the serialised form when empty.
struct Operation {
  std::string Op;
  std::string Path;
  std::string From;
  std::string Value;

  bool operator==(const Operation&) const = default;
};

// The operation as a JSON object with keys in the order op, path, from, value.
std::string WriteOperation(const Operation& op);
// A JSON array of operations.
std::string WriteOperations(const std::vector<Operation>& ops);
void AppendOperations(std::string& out, const std::vector<Operation>& ops);

// Decodes a JSON array of operation objects. Unknown keys are ignored; "value" keeps the raw
// JSON text of the member (a JSON null stays "null").
Result<std::vector<Operation>> ParseOperations(std::string_view json);

// Compact JSON of a value (no white space, key order kept), with number literals kept and
// every JSON string written as is except that "<", ">", "&", U+2028 and U+2029 become \u
// escapes. Used for user-given JSON values that go out unchanged apart from white space.
std::string CompactJSON(std::string_view validJSON);

// Compact JSON of a decoded value: keys in ascending byte order, numbers with their literal
// text, HTML characters escaped.
std::string serialise(const json::Value& value);

// The patch that turns `before` into `after` (both JSON text).
Result<std::vector<Operation>> DiffRaw(std::string_view before, std::string_view after);

// The patch between two decoded documents.
Result<std::vector<Operation>> DiffValues(const json::Value& before, const json::Value& after);

// RFC 6901: "~" becomes "~0", then "/" becomes "~1".
std::string escapeToken(std::string_view token);
// parent + "/" + escapeToken(key).
std::string joinPointer(std::string_view parent, std::string_view key);

// Whether two JSON number texts denote the same value at 256-bit binary precision; texts
// that do not parse as numbers are equal only when identical.
bool jsonNumbersEqual(std::string_view x, std::string_view y);

// Structural equality with numbers compared by jsonNumbersEqual.
bool jsonEqual(const json::Value& a, const json::Value& b);

// Reads exactly one JSON value, keeping number literals; anything after it but white space
// fails with "unexpected trailing JSON".
Result<json::Value> decodeValue(std::string_view data);

}  // namespace ozt::jsonpatch
