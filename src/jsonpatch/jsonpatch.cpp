/*
 * Compares two JSON documents, writes the difference as patch operations, and reads such
 * operations back from text. Raw text is decoded first, then a recursive walk descends where both
 * sides are objects and replaces other differing values whole. Equality decides where the walk
 * stops, and it takes numbers by value through a 256-bit float, so 1 and 1.0 produce no operation.
 * An operation carries its value as raw JSON text from the walk or the parser to the writer, which
 * keeps number literals from being rounded through a double.
 */
#include "jsonpatch/jsonpatch.h"

#include "platform/json_pointer.h"

#include <algorithm>
#include <cctype>

#include <boost/multiprecision/cpp_bin_float.hpp>

namespace ozt::jsonpatch {

namespace {

using BigFloat = boost::multiprecision::number<
    boost::multiprecision::cpp_bin_float<256, boost::multiprecision::digit_base_2>>;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// The decimal text of a number value: its literal, or the shortest form of a double made by
// code.
std::string numberText(const json::Value& v) {
  if (!v.numberLiteral().empty()) return v.numberLiteral();
  return json::FormatDouble(v.asDouble());
}

// Whether the mantissa digits of a number text contain anything but zeros, so an underflow to
// zero can be told from a real zero.
bool hasNonZeroDigit(std::string_view text) {
  for (char c : text) {
    // The exponent's digits do not count: "0e5" is a real zero although it holds a 5.
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') return true;
  }
  return false;
}

bool isDecimalNumber(std::string_view s) {
  // JSON number grammar; Boost would also take "inf" or "nan", which are not numbers here.
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // The count spans both sides of the point, so "5." and ".5" pass while "-" and "." do not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

std::optional<BigFloat> parseBig(std::string_view text) {
  if (!isDecimalNumber(text)) return std::nullopt;
  try {
    BigFloat f{std::string(text)};
    // Exponents beyond the type's range come back as infinity or zero; such a value says
    // nothing about the literal, so the caller falls back to comparing the texts.
    if (boost::multiprecision::isinf(f) || boost::multiprecision::isnan(f)) return std::nullopt;
    // A zero result from a text with a non-zero digit is an underflow; accepting it would make two
    // different tiny numbers compare equal.
    if (f == 0 && hasNonZeroDigit(text)) return std::nullopt;
    return f;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void diffAt(std::vector<Operation>& ops, const std::string& pointer, const json::Value& a,
            const json::Value& b) {
  // Equal subtrees stop here, so a pair of objects goes on only when something in it differs. Two
  // values of different kinds, or two arrays, fall through to the replace at the end.
  if (jsonEqual(a, b)) return;
  if (a.isObject() && b.isObject()) {
    const json::Object& ao = a.asObject();
    const json::Object& bo = b.asObject();
    // Objects iterate in ascending byte order of their names.
    for (const auto& m : ao) {
      // Removals come first, then changes inside shared names, then additions. From {"a":1,"b":2}
      // to {"b":3,"c":4} the result is remove /a, replace /b with 3, add /c with 4.
      if (!bo.contains(m.name)) ops.push_back({"remove", joinPointer(pointer, m.name), "", ""});
    }
    for (const auto& m : ao) {
      if (const json::Value* other = bo.find(m.name)) {
        diffAt(ops, joinPointer(pointer, m.name), m.value, *other);
      }
    }
    for (const auto& m : bo) {
      if (!ao.contains(m.name)) {
        ops.push_back({"add", joinPointer(pointer, m.name), "", serialise(m.value)});
      }
    }
    return;
  }
  // At the top level the pointer is still empty, which names the whole document, so [1] against
  // [2] gives one replace with an empty path.
  ops.push_back({"replace", pointer, "", serialise(b)});
}

}  // namespace

std::string serialise(const json::Value& v) {
  json::WriteOptions options;
  options.numbers = json::NumberStyle::Literal;
  options.escapeHTML = true;
  return json::Write(v, options);
}

std::string escapeToken(std::string_view token) { return json::EscapePointerToken(token); }

std::string joinPointer(std::string_view parent, std::string_view key) {
  // The parent is taken as already escaped and only the new key is escaped: "/a" and "b/c" give
  // "/a/b~1c". Escaping the parent again would turn its separators into "~1".
  std::string out(parent);
  out += '/';
  out += escapeToken(key);
  return out;
}

bool jsonNumbersEqual(std::string_view x, std::string_view y) {
  auto a = parseBig(x);
  auto b = parseBig(y);
  // One unreadable side is enough to fall back, so an out-of-range literal equals nothing but its
  // own spelling.
  if (!a || !b) return x == y;
  return *a == *b;
}

bool jsonEqual(const json::Value& a, const json::Value& b) {
  return json::Equal(a, b, [](const json::Value& x, const json::Value& y) {
    return jsonNumbersEqual(numberText(x), numberText(y));
  });
}

Result<json::Value> decodeValue(std::string_view data) {
  size_t end = 0;
  auto value = json::ParsePrefix(data, end);
  if (!value) return Fail(value.error());
  if (skipSpace(data, end) != data.size()) return Fail(NewError("unexpected trailing JSON"));
  return std::move(*value);
}

// Has no failing path of its own; equal documents give an empty list.
Result<std::vector<Operation>> DiffValues(const json::Value& before, const json::Value& after) {
  std::vector<Operation> ops;
  diffAt(ops, "", before, after);
  return ops;
}

Result<std::vector<Operation>> DiffRaw(std::string_view before, std::string_view after) {
  auto a = decodeValue(before);
  if (!a) return Fail(Errorf("decode before: {}", a.error()));
  auto b = decodeValue(after);
  if (!b) return Fail(Errorf("decode after: {}", b.error()));
  return DiffValues(*a, *b);
}

// ---- Operation records ----

std::string CompactJSON(std::string_view valid) {
  std::string out;
  out.reserve(valid.size());
  bool inString = false;
  for (size_t i = 0; i < valid.size(); ++i) {
    char c = valid[i];
    if (!inString) {
      if (isSpace(c)) continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      out += c;
      if (i + 1 < valid.size()) out += valid[++i];
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < valid.size() && valid[i + 1] == '\x80' &&
               (valid[i + 2] == '\xA8' || valid[i + 2] == '\xA9')) {
      out += valid[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The loop's own step covers the first byte, so two more skip the rest of the three-byte
      // character.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void AppendOperations(std::string& out, const std::vector<Operation>& ops) {
  out += '[';
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) out += ',';
    out += WriteOperation(ops[i]);
  }
  out += ']';
}

std::string WriteOperation(const Operation& op) {
  std::string out = "{\"op\":";
  json::AppendString(out, op.Op);
  out += ",\"path\":";
  json::AppendString(out, op.Path);
  if (!op.From.empty()) {
    out += ",\"from\":";
    json::AppendString(out, op.From);
  }
  // An empty Value means the member is absent. A JSON empty string is stored as its two quotation
  // marks, so it is still written.
  if (!op.Value.empty()) {
    out += ",\"value\":";
    out += CompactJSON(op.Value);
  }
  out += '}';
  return out;
}

std::string WriteOperations(const std::vector<Operation>& ops) {
  std::string out;
  AppendOperations(out, ops);
  return out;
}

namespace {

Error cannotDecode(std::string_view what, std::string_view into) {
  return Errorf("cannot decode {} into {}", what, into);
}

std::string_view kindOf(char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: return "number";
  }
}

}  // namespace

Result<std::vector<Operation>> ParseOperations(std::string_view text) {
  // Validate the whole text first so syntax errors read like any other JSON error; the
  // scan below can then rely on well-formed input and keep each "value" as its raw text.
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  std::vector<Operation> ops;
  size_t i = skipSpace(text, 0);
  // A null document counts as an empty list. Indexing without a bounds check relies on the parse
  // above having refused empty text.
  if (text[i] == 'n') return ops;
  if (text[i] != '[') return Fail(cannotDecode(kindOf(text[i]), "a list of operations"));
  i = skipSpace(text, i + 1);
  if (text[i] == ']') return ops;
  while (true) {
    i = skipSpace(text, i);
    Operation op;
    if (text[i] == 'n') {
      // Steps over the four letters of null; the entry stays in the list as an operation with four
      // empty fields.
      i += 4;
    } else if (text[i] != '{') {
      return Fail(cannotDecode(kindOf(text[i]), "an operation"));
    } else {
      i = skipSpace(text, i + 1);
      while (text[i] != '}') {
        size_t end = 0;
        // The prefix parser sees a slice, so the end it reports is relative to i and is added back
        // to reach a position in the whole text.
        auto key = json::ParsePrefix(text.substr(i), end);
        if (!key) return Fail(key.error());
        i = skipSpace(text, i + end);
        i = skipSpace(text, i + 1);  // ':'
        size_t start = i;
        auto value = json::ParsePrefix(text.substr(i), end);
        if (!value) return Fail(value.error());
        std::string_view raw = text.substr(start, end);
        while (!raw.empty() && isSpace(raw.back())) raw.remove_suffix(1);
        i = skipSpace(text, start + end);
        // Field names match without regard to ASCII case, as generic JSON decoders do.
        std::string name = key->asString();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (name == "op" || name == "path" || name == "from") {
          std::string* field = name == "op" ? &op.Op : name == "path" ? &op.Path : &op.From;
          // A null leaves the field as it was, and a value of another kind than string fails. A
          // repeated string member overwrites the earlier one.
          if (value->isString()) {
            *field = value->asString();
          } else if (!value->isNull()) {
            return Fail(Errorf("cannot decode {} into operation field {} of type string",
                               kindOf(raw.front()), Quote(name)));
          }
        } else if (name == "value") {
          op.Value = std::string(raw);
        }
        if (text[i] == ',') i = skipSpace(text, i + 1);
      }
      ++i;  // '}'
    }
    ops.push_back(std::move(op));
    i = skipSpace(text, i);
    if (text[i] == ',') {
      ++i;
      continue;
    }
    break;  // ']'
  }
  return ops;
}

}  // namespace ozt::jsonpatch
