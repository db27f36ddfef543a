// The JSON core shared by every module.
//
// One value model: null, bool, number, string, array, object. A number read from text keeps
// its literal and converts to double on demand; a number made by code holds a double.
// Objects keep their members sorted by byte order of the names (set() replaces an existing
// member, so a repeated name in parsed text keeps the last value unless the parser is asked
// to refuse duplicates). Records are not Values: they are written field by field, in their
// declared order, through Writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace ozt::json {

enum class Type { Null, Bool, Number, String, Array, Object };

class Value;
struct Member;
using Array = std::vector<Value>;

// Members in ascending byte order of their names; names are unique.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  // Defined below, once Member is complete (clang instantiates vector members eagerly).
  Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Inserts or replaces.
  void set(std::string name, Value value);
  // The member's value; inserts null when absent.
  Value& operator[](std::string_view name);
  bool erase(std::string_view name);

  size_t size() const;
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  void reserve(size_t n);

  // For parsers: takes members in any order, sorts them (stably) and keeps the last of
  // each repeated name.
  static Object FromUnsorted(std::vector<Member> members);

  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(double d) : data_(Number{d, {}}) {}
  Value(int i) : data_(Number{static_cast<double>(i), {}}) {}
  Value(int64_t i) : data_(Number{static_cast<double>(i), {}}) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  // A number that keeps `literal` (valid JSON number text) as written.
  static Value NumberLiteral(std::string literal);

  Type type() const { return static_cast<Type>(data_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isNumber() const { return type() == Type::Number; }
  bool isString() const { return type() == Type::String; }
  bool isArray() const { return type() == Type::Array; }
  bool isObject() const { return type() == Type::Object; }

  // Accessors; calling one for another type is a programming error (asserted).
  bool asBool() const;
  // The number as the nearest double (literal converted on demand; out of range gives inf).
  double asDouble() const;
  // The number as an integer when it is one exactly (a literal without fraction or
  // exponent that fits, or an integral double).
  std::optional<int64_t> asInt64() const;
  // The literal text of a number read from JSON text; empty for numbers made by code.
  const std::string& numberLiteral() const;
  const std::string& asString() const;
  const Array& asArray() const;
  Array& asArray();
  const Object& asObject() const;
  Object& asObject();

  // Object member lookup on an object value; nullptr when this is not an object or has no
  // such member.
  const Value* find(std::string_view name) const;

  // Structural equality; numbers compare by their double value.
  bool operator==(const Value& other) const;

 private:
  struct Number {
    double value;
    std::string literal;
  };
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string name;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Object::Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;
inline size_t Object::size() const { return members_.size(); }
inline void Object::reserve(size_t n) { members_.reserve(n); }

// Structural equality under the caller's rule for numbers (a diff compares them at high
// precision, a schema as exact decimals, a checker by their text). Member order never
// matters: objects are sorted.
using NumberEqual = bool (*)(const Value& a, const Value& b);
bool Equal(const Value& a, const Value& b, NumberEqual numbersEqual);

// Whether every number in the value is finite as a double (1e400 is not): such values can
// go through double precision without turning a number into null.
bool NumbersFinite(const Value& value);

// The JSON type's name as error messages use it: "null", "boolean", "number", "string",
// "array", "object".
std::string_view TypeName(Type type);

// ---- Reading ----

struct ParseOptions {
  // Fail with "duplicate object key %q" when an object repeats a name.
  bool refuseDuplicateKeys = false;
  // Nesting deeper than this fails. The parser itself needs no stack, but values are
  // destroyed, compared and written recursively; 1000 levels keep that within a thread's
  // stack even in sanitizer builds, far beyond any real document.
  size_t maxDepth = 1000;
};

// Reads exactly one value with optional white space around it. Invalid UTF-8 and unpaired
// surrogate escapes in strings become U+FFFD. Errors say what was wrong and the byte offset.
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// Reads one value starting at `text` (after optional white space) and sets `end` to the
// offset just after it; what follows is the caller's business.
Result<Value> ParsePrefix(std::string_view text, size_t& end, const ParseOptions& options = {});

// A parse failure: the message and where.
class SyntaxError : public ErrorNode {
 public:
  SyntaxError(std::string message, size_t offset) : message_(std::move(message)), offset_(offset) {}
  std::string text() const override { return message_; }
  // The offset of the offending byte; the input's length when it ended too early.
  size_t offset() const { return offset_; }

 private:
  std::string message_;
  size_t offset_;
};

// A syntax error placed in the document it came from: "MESSAGE (line L, column C)". Lines
// and columns count from 1; a column counts characters (a tab is one). The parser's error
// stays reachable as the cause.
class LocatedSyntaxError : public ErrorNode {
 public:
  LocatedSyntaxError(Error cause, std::string message, size_t line, size_t column,
                     std::string lineText, size_t caretColumn);
  std::string text() const override;
  std::vector<Error> causes() const override { return {cause_}; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }
  // The offending line with a caret under the column, as compilers show it on a terminal:
  // "    3 |   \"b\": 2\n      |   ^\n". A long line is cut around the column, and
  // control characters show as "?" (the text came from a file, not from us).
  std::string Excerpt() const;

 private:
  Error cause_;
  std::string message_;
  size_t line_;
  size_t column_;
  std::string lineText_;  // the shown part of the line, already made printable
  size_t caretColumn_;    // characters of lineText_ before the caret
};

// `err` placed in `text` when it is the parser's SyntaxError, whose offset counts from
// `base` bytes into `text`; any other error comes back unchanged. Only failures pay for
// counting lines.
Error LocateSyntaxError(const Error& err, std::string_view text, size_t base = 0);

// Parse for documents that people write and fix by hand (content, records, configuration):
// a syntax error names its line and column.
Result<Value> ParseDocument(std::string_view text, const ParseOptions& options = {});

// ---- Writing ----

enum class NumberStyle {
  Double,   // the shortest text that reads back to the same double
  Literal,  // the literal text when the number has one, else as Double
  // As Double when that text has exactly the literal's decimal value, else the literal:
  // 1.50 and 1E2 come out as 1.5 and 100, while 12345678901234567890 or 0.1000000000000000001
  // keep every digit instead of being rounded through a double.
  Exact,
};

struct WriteOptions {
  // Spaces per level; 0 writes compact JSON.
  int indent = 0;
  // "<", ">", "&" as \u003c, \u003e, \u0026.
  bool escapeHTML = true;
  NumberStyle numbers = NumberStyle::Double;
};

// Compact or indented JSON of a generic value. Non-finite doubles are written as null.
std::string Write(const Value& value, const WriteOptions& options = {});
void AppendValue(std::string& out, const Value& value, const WriteOptions& options = {});

// A JSON string with quotes. U+2028 and U+2029 are always escaped; invalid UTF-8 becomes
// \ufffd.
void AppendString(std::string& out, std::string_view text, bool escapeHTML = true);

// The shortest text that reads back to `d`: plain notation for magnitudes from 1e-6 up to
// below 1e21, exponent notation outside that range (1e+21, 1e-7).
std::string FormatDouble(double d);

// The canonical form used for content hashes: no white space, keys in UTF-16 code unit
// order, strings escaped only where JSON requires it, numbers normalised (integers below
// 1e20 in full, shortest digits otherwise, exponent form outside 1e-4..1e6). Fails on
// numbers out of the double range and on values that are not finite.
Result<std::string> WriteCanonical(const Value& value);

// Builds JSON text of records field by field, in the order the caller writes them.
class Writer {
 public:
  explicit Writer(WriteOptions options = {}) : options_(options) {}
  // Writes one value after the text already in `buffer`, which take() hands back with it.
  explicit Writer(std::string buffer, WriteOptions options = {})
      : options_(options), out_(std::move(buffer)) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& number(double d);
  Writer& integer(int64_t i);
  Writer& boolean(bool b);
  Writer& null();
  Writer& value(const Value& v);
  // Inserts text that already is one JSON value (re-indented when writing indented).
  Writer& raw(std::string_view json);
  // The same for text that this writer's options wrote before (one value, compact, with
  // the same escapes), which needs no check: a compact writer copies it as it is.
  Writer& written(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();

  WriteOptions options_;
  std::string out_;
  // One entry per open container: whether it has members yet.
  std::vector<bool> hasMembers_;
  bool afterKey_ = false;
};

}  // namespace ozt::json
