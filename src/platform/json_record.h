// Typed records read from decoded JSON values, with one wording for every mismatch:
//
//   json: cannot unmarshal <got> into field <Record>.<key> of type <want>
//   json: cannot unmarshal <got> into <Record>          (a value read as a whole record)
//
// <got> is the JSON type's name, followed by its literal for a number read from text
// ("number 1.5"). Absent and null members leave a field as it is; a null item of a text list
// is the empty text. The first mismatch is kept and ends the decoding: every later read does
// nothing, so a decoder reads a whole record and is asked once, at the end, how it went.
//
//   json::RecordDecoder d;
//   json::RecordReader block = d.record(value, "BlockNode");
//   block.text("id", b.ID);
//   if (json::RecordReader hints = block.record("renderHints", "BlockRenderHints")) {
//     hints.boolean("canStatic", b.RenderHints.CanStatic);
//   }
//   if (!d.ok()) return Fail(d.error());
#pragma once

#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace ozt::json {

class RecordDecoder;

// The members of one object read as the record `type`. A reader of an absent or null member,
// or of a value that did not match, reads nothing and converts to false.
class RecordReader {
 public:
  explicit operator bool() const { return object_ != nullptr; }
  const Object* object() const { return object_; }
  std::string_view type() const { return type_; }

  void text(std::string_view key, std::string& out);
  void text(std::string_view key, std::optional<std::string>& out);
  void boolean(std::string_view key, bool& out);
  // A number written as an integer (no fraction, no exponent) that fits `Int`.
  template <std::integral Int>
  void integer(std::string_view key, Int& out) {
    if (const Value* v = member(key)) readInteger(*v, key, out);
  }
  void textList(std::string_view key, std::vector<std::string>& out);
  void textList(std::string_view key, std::optional<std::vector<std::string>>& out);
  // A list of integers; a null item is 0.
  template <std::integral Int>
  void integerList(std::string_view key, std::vector<Int>& out) {
    const Array* items = list(key, integerListName<Int>());
    if (items == nullptr) return;
    for (const Value& item : *items) {
      Int n{};
      if (!item.isNull() && !readInteger(item, key, n)) return;
      out.push_back(n);
    }
  }

  // The member as it stands when present and not null (any type), else nullptr.
  const Value* any(std::string_view key) const;
  // A member that must be an object, read as the record `type`.
  RecordReader record(std::string_view key, std::string_view type);
  // One item of the list member `key`, read as the record `type`; a null item reads nothing.
  RecordReader item(std::string_view key, const Value& item, std::string_view type);
  // A member that must be a list or an object; nullptr when absent, null or mismatched.
  // `want` names the field's type in the message ("[]RegionNode", "map[string]string").
  const Array* list(std::string_view key, std::string_view want);
  const Object* map(std::string_view key, std::string_view want);
  // Records the mismatch of a value found under `key` (an item of a list or map member).
  void mismatch(std::string_view key, const Value& got, std::string_view want);

 private:
  friend class RecordDecoder;
  RecordReader(RecordDecoder* decoder, const Object* object, std::string_view type)
      : decoder_(decoder), object_(object), type_(type) {}

  // The member when it should be read: present, not null, and the decoding still going.
  const Value* member(std::string_view key) const;

  template <std::integral Int>
  bool readInteger(const Value& v, std::string_view key, Int& out) {
    std::optional<int64_t> n = v.isNumber() ? v.asInt64() : std::nullopt;
    bool fits = false;
    if (n) {
      if constexpr (std::is_signed_v<Int>) {
        fits = *n >= std::numeric_limits<Int>::min() && *n <= std::numeric_limits<Int>::max();
      } else {
        fits = *n >= 0 && static_cast<uint64_t>(*n) <= std::numeric_limits<Int>::max();
      }
    }
    if (!fits) {
      mismatch(key, v, integerName<Int>());
      return false;
    }
    out = static_cast<Int>(*n);
    return true;
  }
  template <std::integral Int>
  static std::string_view integerName() {
    if constexpr (sizeof(Int) == 8) return std::is_signed_v<Int> ? "int64" : "uint64";
    else return std::is_signed_v<Int> ? "int" : "uint";
  }
  template <std::integral Int>
  static std::string_view integerListName() {
    if constexpr (sizeof(Int) == 8) return std::is_signed_v<Int> ? "[]int64" : "[]uint64";
    else return std::is_signed_v<Int> ? "[]int" : "[]uint";
  }

  RecordDecoder* decoder_ = nullptr;
  const Object* object_ = nullptr;
  std::string_view type_;
};

// Holds the outcome of one decoding: the first mismatch, if any.
class RecordDecoder {
 public:
  // `value` read as the record `type`: null reads nothing, any other non-object fails with
  // "json: cannot unmarshal <got> into <type>".
  RecordReader record(const Value& value, std::string_view type);
  RecordReader record(const Object& object, std::string_view type);

  bool ok() const { return !error_; }
  const Error& error() const { return *error_; }
  Status status() const;
  // Keeps `err` unless a mismatch came first (for checks of a field's content).
  void fail(Error err);

 private:
  friend class RecordReader;
  std::optional<Error> error_;
};

// A whole value read as one record by `decode(RecordReader&) -> Record`; null gives the
// empty record.
template <typename Record, typename Decode>
Result<Record> DecodeWhole(const Value& value, std::string_view type, Decode decode) {
  RecordDecoder d;
  RecordReader r = d.record(value, type);
  Record out = r ? decode(r) : Record{};
  if (!d.ok()) return Fail(d.error());
  return out;
}

// "<type name>" or "number <literal>": how a mismatch names the value it found.
std::string DescribeForMismatch(const Value& got);

}  // namespace ozt::json
