// The JSON value model: objects as sorted member vectors, numbers as literal or double.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "platform/json.h"
#include "platform/json_internal.h"

namespace ozt::json {

namespace detail {

// Converts a number literal that must already be well formed and not empty, since the range
// handling reads literal[0] and trusts the digits. Too large a magnitude gives a signed infinity
// with overflow set; too small a one gives a signed zero with overflow left false.
double literalToDouble(std::string_view literal, bool& overflow) {
  overflow = false;
  double d = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  (void)ptr;
  // When the value is out of range from_chars leaves d untouched, so the result has to be worked
  // out from the text below.
  if (ec != std::errc::result_out_of_range) return d;
  // from_chars reports both overflow and underflow; tell them apart by the decimal
  // exponent of the first significant digit.
  bool negative = literal[0] == '-';
  size_t i = negative ? 1 : 0;
  int64_t leading = 0;  // exponent of the first significant digit, before the 'e' part
  bool seenSignificant = false;
  int64_t intDigits = 0;
  int64_t fracZeros = 0;
  // Leading zeros are skipped, so intDigits counts from the first significant digit: "120.5" gives
  // 3.
  for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
    if (literal[i] != '0') seenSignificant = true;
    if (seenSignificant) ++intDigits;
  }
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
      if (!seenSignificant) {
        if (literal[i] == '0') {
          ++fracZeros;
        } else {
          seenSignificant = true;
        }
      }
    }
  }
  // "123e400" has three integer digits, so leading is 2 and the sum with the exponent is 402:
  // overflow. "0.001e-400" has two fraction zeros, so leading is -3 and the sum is -403:
  // underflow.
  leading = intDigits > 0 ? intDigits - 1 : -(fracZeros + 1);
  int64_t exponent = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool negExp = false;
    if (literal[i] == '+' || literal[i] == '-') negExp = literal[i++] == '-';
    for (; i < literal.size(); ++i) {
      // Accumulation stops once the exponent reaches a billion, which keeps a very long digit
      // string from overflowing int64_t.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[i] - '0');
    }
    if (negExp) exponent = -exponent;
  }
  // The sign of the sum is enough, because doubles run out near 1e308 and 1e-308, far from zero on
  // either side. A literal made of zeros has no significant digit and cannot become infinity.
  if (seenSignificant && leading + exponent > 0) {
    overflow = true;
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  return negative ? -0.0 : 0.0;
}

}  // namespace detail

// ---- Object ----

namespace {
// Compares a member with a bare name, so the binary searches need not build a Member for the key.
struct NameLess {
  bool operator()(const Member& m, std::string_view name) const { return m.name < name; }
};
}  // namespace

// Binary search that relies on members_ being sorted by name. The pointer goes stale once a member
// is inserted or erased, since members live in a vector.
const Value* Object::find(std::string_view name) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  return it != members_.end() && it->name == name ? &it->value : nullptr;
}

Value* Object::find(std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  return it != members_.end() && it->name == name ? &it->value : nullptr;
}

// Overwrites the value of an existing name, otherwise inserts at the lower bound so the order that
// find depends on is kept.
void Object::set(std::string name, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  if (it != members_.end() && it->name == name) {
    it->value = std::move(value);
  } else {
    members_.insert(it, Member{std::move(name), std::move(value)});
  }
}

// A missing name is inserted with a default Value, so even a lookup meant as a read can change the
// object. A later insertion can invalidate the returned reference.
Value& Object::operator[](std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  if (it != members_.end() && it->name == name) return it->value;
  return members_.insert(it, Member{std::string(name), Value()})->value;
}

bool Object::erase(std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  if (it == members_.end() || it->name != name) return false;
  members_.erase(it);
  return true;
}

// Builds the sorted, duplicate-free vector in one go rather than by repeated insertion. For
// duplicate names the last one given wins, the same result as calling set in order.
Object Object::FromUnsorted(std::vector<Member> members) {
  Object out;
  bool sortedUnique = true;
  for (size_t i = 1; i < members.size(); ++i) {
    // The comparison is strict, so equal neighbours also fail it and go through the duplicate
    // removal.
    if (!(members[i - 1].name < members[i].name)) {
      sortedUnique = false;
      break;
    }
  }
  if (!sortedUnique) {
    // The sort must be stable: equal names keep their input order, so the end of a run is the
    // member given last.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.name < b.name; });
    // Keep the last of each run of equal names.
    size_t w = 0;
    // For names a, a, b the first a is skipped, the second moves to slot 0 and b to slot 1,
    // leaving w at 2. Since w never passes r, the names still to be compared have not been moved
    // from.
    for (size_t r = 0; r < members.size(); ++r) {
      if (r + 1 < members.size() && members[r + 1].name == members[r].name) continue;
      if (w != r) members[w] = std::move(members[r]);
      ++w;
    }
    members.resize(w);
  }
  out.members_ = std::move(members);
  return out;
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

// ---- Value ----

Value Value::NumberLiteral(std::string literal) {
  Value v;
  // The text is kept as given and not checked here. The 0 is only a placeholder, because asDouble
  // and asInt64 look at a non-empty literal first.
  v.data_.emplace<Number>(Number{0, std::move(literal)});
  return v;
}

bool Value::asBool() const {
  assert(isBool());
  return std::get<bool>(data_);
}

double Value::asDouble() const {
  assert(isNumber());
  const Number& n = std::get<Number>(data_);
  if (n.literal.empty()) return n.value;
  // The flag is dropped, so a literal such as 1e999 comes back as infinity; NumbersFinite detects
  // that case.
  bool overflow;
  return detail::literalToDouble(n.literal, overflow);
}

std::optional<int64_t> Value::asInt64() const {
  assert(isNumber());
  const Number& n = std::get<Number>(data_);
  // Parsing the text directly keeps integers above 2^53 exact. The whole literal must be consumed,
  // so "100" gives 100 while "1e2" and "1.0" give nullopt, as does an integer outside the int64_t
  // range.
  if (!n.literal.empty()) {
    int64_t i = 0;
    const char* first = n.literal.data();
    const char* last = first + n.literal.size();
    auto [ptr, ec] = std::from_chars(first, last, i);
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return i;
  }
  // The range test is written as a negation so that NaN fails it too, and it must precede the
  // cast, which is undefined for values that do not fit.
  double d = n.value;
  // 2^63 is exactly representable; every double below it in magnitude fits.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  if (std::trunc(d) != d) return std::nullopt;
  return static_cast<int64_t>(d);
}

const std::string& Value::numberLiteral() const {
  assert(isNumber());
  return std::get<Number>(data_).literal;
}

const std::string& Value::asString() const {
  assert(isString());
  return std::get<std::string>(data_);
}

const Array& Value::asArray() const {
  assert(isArray());
  return std::get<Array>(data_);
}

Array& Value::asArray() {
  assert(isArray());
  return std::get<Array>(data_);
}

const Object& Value::asObject() const {
  assert(isObject());
  return std::get<Object>(data_);
}

Object& Value::asObject() {
  assert(isObject());
  return std::get<Object>(data_);
}

// Returns null both for a missing name and for a value that is not an object, so callers need no
// type check first, unlike with asObject.
const Value* Value::find(std::string_view name) const {
  if (!isObject()) return nullptr;
  return std::get<Object>(data_).find(name);
}

bool Value::operator==(const Value& other) const {
  if (type() != other.type()) return false;
  switch (type()) {
    case Type::Null: return true;
    case Type::Bool: return asBool() == other.asBool();
    // Numbers compare as doubles, so the literals "1" and "1.0" are equal, and so are two large
    // integers that round to the same double.
    case Type::Number: return asDouble() == other.asDouble();
    case Type::String: return asString() == other.asString();
    case Type::Array: return asArray() == other.asArray();
    case Type::Object: return asObject() == other.asObject();
  }
  return false;
}

// Walks both values like operator== but leaves the number rule to the caller at every depth.
// numbersEqual is called only when both sides are numbers.
bool Equal(const Value& a, const Value& b, NumberEqual numbersEqual) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::Null: return true;
    case Type::Bool: return a.asBool() == b.asBool();
    case Type::Number: return numbersEqual(a, b);
    case Type::String: return a.asString() == b.asString();
    case Type::Array: {
      const Array& x = a.asArray();
      const Array& y = b.asArray();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!Equal(x[i], y[i], numbersEqual)) return false;
      }
      return true;
    }
    case Type::Object: {
      const Object& x = a.asObject();
      const Object& y = b.asObject();
      if (x.size() != y.size()) return false;
      // Members are sorted and unique, so equal objects match position by position. The size check
      // above lets j go without an end test.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->name != j->name || !Equal(i->value, j->value, numbersEqual)) return false;
      }
      return true;
    }
  }
  return false;
}

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return "boolean";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "unknown";
}

// Searches arrays and objects recursively and stops at the first number that is infinite or NaN,
// including a literal too large for a double.
bool NumbersFinite(const Value& v) {
  switch (v.type()) {
    case Type::Number: return std::isfinite(v.asDouble());
    case Type::Array:
      for (const auto& item : v.asArray()) {
        if (!NumbersFinite(item)) return false;
      }
      return true;
    case Type::Object:
      for (const auto& m : v.asObject()) {
        if (!NumbersFinite(m.value)) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace ozt::json
