// The canonical JSON writer behind content hashes.
//
// Every byte is fixed by rule, because stored hashes must be reproduced exactly: no white
// space; object keys in UTF-16 code unit order (byte order of UTF-8 except that characters
// above U+FFFF sort by their surrogates, i.e. before U+E000..U+FFFF); strings escaped only
// where JSON requires it (quote, backslash, control characters; \b \t \n \f \r by name,
// the rest as \u00xx) with every other character raw and invalid UTF-8 as raw U+FFFD;
// numbers normalised from their double value: zero is 0, integers below 1e20 in full,
// others from their shortest round-trip digits in plain notation for decimal exponents
// -4..5 and as d.ddde[-]x otherwise.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/json.h"
#include "platform/json_internal.h"

namespace ozt::json {

namespace {

// The code points of a key as the canonical writer sees them (bad bytes as U+FFFD),
// compared as UTF-16 code units.
bool utf16Less(std::string_view a, std::string_view b) {
  auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  auto* ea = pa + a.size();
  auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  auto* eb = pb + b.size();
  while (pa < ea && pb < eb) {
    uint32_t ca = 0, cb = 0;
    size_t na = detail::DecodeRune(pa, ea, ca);
    size_t nb = detail::DecodeRune(pb, eb, cb);
    if (na == 0) {
      ca = 0xFFFD;
      na = 1;
    }
    if (nb == 0) {
      cb = 0xFFFD;
      nb = 1;
    }
    if (ca != cb) {
      // The first UTF-16 unit decides: a supplementary character starts with a high
      // surrogate (0xD800..0xDBFF).
      uint32_t ua = ca >= 0x10000 ? 0xD800 + ((ca - 0x10000) >> 10) : ca;
      uint32_t ub = cb >= 0x10000 ? 0xD800 + ((cb - 0x10000) >> 10) : cb;
      if (ua != ub) return ua < ub;
      return ca < cb;  // same high surrogate: the low surrogates order as the code points
    }
    pa += na;
    pb += nb;
  }
  return pa == ea && pb != eb;
}

// Whether byte order and UTF-16 order can differ for this key: it has a byte that starts
// U+E000..U+FFFF or a supplementary character, or that is not valid UTF-8 on its own.
bool mayReorder(std::string_view key) {
  for (char ch : key) {
    if (static_cast<unsigned char>(ch) >= 0x80) return true;
  }
  return false;
}

Status numberError(std::string_view literal) {
  return Fail(NewError("strconv.ParseFloat: parsing " + Quote(literal) + ": value out of range"));
}

void appendCanonicalDouble(detail::Sink& out, double d) {
  if (d == 0) {
    out += '0';
    return;
  }
  double magnitude = std::fabs(d);
  if (d < 0) out += '-';
  char buf[32];
  if (magnitude < 1e20 && std::trunc(magnitude) == magnitude) {
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::fixed, 0);
    (void)ec;
    out.append(buf, static_cast<size_t>(end - buf));
    return;
  }
  detail::ShortestDecimal s = detail::shortestDecimal(magnitude);
  int e = s.exponent;
  if (e >= -4 && e <= 5) {
    if (e >= 0) {
      int intDigits = std::min(s.count, e + 1);
      out.append(s.digits, static_cast<size_t>(intDigits));
      if (s.count <= e + 1) {
        out.append(static_cast<size_t>(e + 1 - s.count), '0');
      } else {
        out += '.';
        out.append(s.digits + e + 1, static_cast<size_t>(s.count - e - 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-e - 1), '0');
      out.append(s.digits, static_cast<size_t>(s.count));
    }
    return;
  }
  out += s.digits[0];
  if (s.count > 1) {
    out += '.';
    out.append(s.digits + 1, static_cast<size_t>(s.count - 1));
  }
  out += 'e';
  if (e < 0) out += '-';
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::abs(e));
  (void)ec;
  out.append(buf, static_cast<size_t>(end - buf));
}

Status appendCanonical(detail::Sink& out, const Value& v) {
  switch (v.type()) {
    case Type::Null: out += "null"; return {};
    case Type::Bool: out += v.asBool() ? "true" : "false"; return {};
    case Type::Number: {
      const std::string& literal = v.numberLiteral();
      double d;
      if (literal.empty()) {
        d = v.asDouble();
        if (!std::isfinite(d)) return Fail(NewError("invalid JSON number"));
      } else {
        int intDigits, leadingZeros;
        if (detail::isPlainShortDecimal(literal, intDigits, leadingZeros)) {
          bool integer = literal.find('.') == std::string::npos;
          if (literal == "-0") {
            out += '0';
            return {};
          }
          // Integers, and fractions whose first digit has an exponent from -4 to 5, are
          // already in normal form.
          if (integer || (intDigits > 0 && intDigits <= 6) || (intDigits == 0 && leadingZeros <= 3)) {
            out += literal;
            return {};
          }
        }
        bool overflow;
        d = detail::literalToDouble(literal, overflow);
        if (overflow) return numberError(literal);
      }
      appendCanonicalDouble(out, d);
      return {};
    }
    case Type::String: detail::appendQuoted<false, true>(out, v.asString()); return {};
    case Type::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.asArray()) {
        if (!first) out += ',';
        first = false;
        if (Status s = appendCanonical(out, e); !s) return s;
      }
      out += ']';
      return {};
    }
    case Type::Object: {
      const Object& obj = v.asObject();
      out += '{';
      bool reorder = false;
      for (const Member& m : obj) {
        if (mayReorder(m.name)) {
          reorder = true;
          break;
        }
      }
      auto writeMember = [&out](const Member& m) -> Status {
        detail::appendQuoted<false, true>(out, m.name);
        out += ':';
        return appendCanonical(out, m.value);
      };
      bool first = true;
      if (!reorder) {
        for (const Member& m : obj) {
          if (!first) out += ',';
          first = false;
          if (Status s = writeMember(m); !s) return s;
        }
      } else {
        std::vector<const Member*> order;
        order.reserve(obj.size());
        for (const Member& m : obj) order.push_back(&m);
        std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) {
          return utf16Less(a->name, b->name);
        });
        for (const Member* m : order) {
          if (!first) out += ',';
          first = false;
          if (Status s = writeMember(*m); !s) return s;
        }
      }
      out += '}';
      return {};
    }
  }
  return {};
}

}  // namespace

Result<std::string> WriteCanonical(const Value& value) {
  detail::SinkLease lease;
  if (Status s = appendCanonical(lease.sink(), value); !s) return Fail(s.error());
  return std::string(lease.sink().view());
}

}  // namespace ozt::json
