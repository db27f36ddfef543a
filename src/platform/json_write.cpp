// The compact and indented JSON writers, and the record Writer.
//
// Output matches Go's encoding/json byte for byte, because other tools of the platform
// produce and compare the same files: MarshalIndent's layout ("key": value, two spaces
// per level, "{}" and "[]" for empty containers), its string escaping (\b \f \n \r \t,
// other control characters as \u00xx, "<" ">" "&" as \u003c \u003e \u0026 when HTML
// escaping is on, U+2028 and U+2029 always escaped, invalid UTF-8 as \ufffd) and its
// float64 format (shortest round-trip digits; plain notation from 1e-6 up to below 1e21,
// exponent notation otherwise with at least one exponent digit and an explicit sign).
#include <charconv>
#include <cmath>

#include "platform/json.h"
#include "platform/json_internal.h"

namespace ozt::json {

namespace {

using detail::kEscapes;
using detail::kHex;
using detail::Sink;
using detail::SinkLease;

inline void appendString(Sink& sink, std::string_view text, bool escapeHTML) {
  if (escapeHTML) {
    detail::appendQuoted<true, false>(sink, text);
  } else {
    detail::appendQuoted<false, false>(sink, text);
  }
}

// Plain notation of a shortest decimal: digits with the point placed by the exponent.
void appendPlain(Sink& out, const detail::ShortestDecimal& s) {
  int e = s.exponent;
  if (e >= 0) {
    if (s.count <= e + 1) {
      out.write(s.digits, static_cast<size_t>(s.count));
      out.fill('0', static_cast<size_t>(e + 1 - s.count));
    } else {
      out.write(s.digits, static_cast<size_t>(e + 1));
      out.put('.');
      out.write(s.digits + e + 1, static_cast<size_t>(s.count - e - 1));
    }
  } else {
    out.write("0.", 2);
    out.fill('0', static_cast<size_t>(-e - 1));
    out.write(s.digits, static_cast<size_t>(s.count));
  }
}

void appendDouble(Sink& out, double d) {
  if (!std::isfinite(d)) {
    out.write("null", 4);
    return;
  }
  if (d == 0) {
    out.write(std::signbit(d) ? std::string_view("-0") : std::string_view("0"));
    return;
  }
  double magnitude = std::fabs(d);
  if (d < 0) out.put('-');
  detail::ShortestDecimal s = detail::shortestDecimal(magnitude);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out.put(s.digits[0]);
    if (s.count > 1) {
      out.put('.');
      out.write(s.digits + 1, static_cast<size_t>(s.count - 1));
    }
    out.put('e');
    out.put(s.exponent < 0 ? '-' : '+');
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::abs(s.exponent));
    (void)ec;
    out.write(buf, static_cast<size_t>(end - buf));
  } else {
    appendPlain(out, s);
  }
}

// Whether the shortest double text of `d` denotes exactly the decimal value of `literal`
// (a valid JSON number): both reduced to sign, significant digits and the exponent of the
// first digit, then compared.
bool doubleKeepsLiteral(std::string_view literal, double d) {
  bool negative = !literal.empty() && literal[0] == '-';
  std::string digits;
  long long firstExp = 0;  // exponent of the first significant digit
  long long pointPos = 0;  // digits before the decimal point, counted from the first digit
  bool seenPoint = false, seenNonZero = false;
  size_t i = negative ? 1 : 0;
  for (; i < literal.size(); ++i) {
    char c = literal[i];
    if (c == '.') {
      seenPoint = true;
    } else if (c >= '0' && c <= '9') {
      if (!seenNonZero && c == '0') {
        if (seenPoint) --pointPos;  // a zero after the point shifts the first digit down
        continue;
      }
      seenNonZero = true;
      digits.push_back(c);
      if (!seenPoint) ++pointPos;
    } else {
      break;  // 'e' or 'E'
    }
  }
  long long exp = 0;
  if (i < literal.size()) {
    ++i;
    bool expNegative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) expNegative = literal[i++] == '-';
    for (; i < literal.size(); ++i) {
      if (exp < 100000000) exp = exp * 10 + (literal[i] - '0');
    }
    if (expNegative) exp = -exp;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (digits.empty()) return d == 0;  // every zero literal is written as 0 or -0
  if (d == 0 || std::signbit(d) != negative) return false;
  firstExp = pointPos - 1 + exp;
  detail::ShortestDecimal s = detail::shortestDecimal(std::fabs(d));
  return s.exponent == firstExp && std::string_view(s.digits, static_cast<size_t>(s.count)) == digits;
}

void appendNumber(Sink& out, const Value& v, NumberStyle style) {
  const std::string& literal = v.numberLiteral();
  if (literal.empty()) {
    appendDouble(out, v.asDouble());
    return;
  }
  int intDigits, leadingZeros;
  if (style == NumberStyle::Literal ||
      (detail::isPlainShortDecimal(literal, intDigits, leadingZeros) && leadingZeros < 6)) {
    // Plain decimals of at least 1e-6 are already in shortest form.
    out.write(literal);
    return;
  }
  bool overflow;
  double d = detail::literalToDouble(literal, overflow);
  if (overflow || (style == NumberStyle::Exact && !doubleKeepsLiteral(literal, d))) {
    // No double holds it; its own text is still valid JSON and loses nothing.
    out.write(literal);
    return;
  }
  appendDouble(out, d);
}

inline void newline(Sink& out, int indent, size_t depth) {
  size_t n = static_cast<size_t>(indent) * depth;
  char* q = out.reserve(n + 1);
  *q++ = '\n';
  std::memset(q, ' ', n);
  out.advance(q + n);
}

void appendValueAt(Sink& out, const Value& v, const WriteOptions& o, size_t depth) {
  switch (v.type()) {
    case Type::Null: out.write("null", 4); return;
    case Type::Bool:
      if (v.asBool()) {
        out.write("true", 4);
      } else {
        out.write("false", 5);
      }
      return;
    case Type::Number: appendNumber(out, v, o.numbers); return;
    case Type::String: appendString(out, v.asString(), o.escapeHTML); return;
    case Type::Array: {
      const Array& a = v.asArray();
      if (a.empty()) {
        out.write("[]", 2);
        return;
      }
      out.put('[');
      bool first = true;
      for (const Value& e : a) {
        if (!first) out.put(',');
        first = false;
        if (o.indent > 0) newline(out, o.indent, depth + 1);
        appendValueAt(out, e, o, depth + 1);
      }
      if (o.indent > 0) newline(out, o.indent, depth);
      out.put(']');
      return;
    }
    case Type::Object: {
      const Object& obj = v.asObject();
      if (obj.empty()) {
        out.write("{}", 2);
        return;
      }
      out.put('{');
      bool first = true;
      for (const Member& m : obj) {
        if (!first) out.put(',');
        first = false;
        if (o.indent > 0) newline(out, o.indent, depth + 1);
        appendString(out, m.name, o.escapeHTML);
        if (o.indent > 0) {
          out.write(": ", 2);
        } else {
          out.put(':');
        }
        appendValueAt(out, m.value, o, depth + 1);
      }
      if (o.indent > 0) newline(out, o.indent, depth);
      out.put('}');
      return;
    }
  }
}

// Copies one string token of valid JSON text (p at its opening quote) with the writer's
// escaping of "<", ">", "&", U+2028, U+2029 and invalid UTF-8 applied; returns the
// position after the closing quote.
size_t copyStringToken(Sink& out, std::string_view json, size_t p, bool escapeHTML) {
  out.put('"');
  ++p;
  while (p < json.size()) {
    unsigned char c = static_cast<unsigned char>(json[p]);
    if (c == '"') {
      out.put('"');
      return p + 1;
    }
    if (c == '\\') {
      out.put(json[p]);
      if (p + 1 < json.size()) out.put(json[p + 1]);
      p += 2;
      continue;
    }
    if (escapeHTML && (c == '<' || c == '>' || c == '&')) {
      out.write(kEscapes.seq[c], kEscapes.len[c]);
      ++p;
      continue;
    }
    if (c < 0x80) {
      out.put(static_cast<char>(c));
      ++p;
      continue;
    }
    uint32_t cp = 0;
    auto* bytes = reinterpret_cast<const unsigned char*>(json.data());
    size_t n = detail::DecodeRune(bytes + p, bytes + json.size(), cp);
    if (n == 0) {
      out.write("\\ufffd", 6);
      ++p;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out.write("\\u202", 5);
      out.put(kHex[cp & 0xF]);
      p += n;
    } else {
      out.write(json.data() + p, n);
      p += n;
    }
  }
  return p;
}

// Re-lays out valid JSON text: compact, or indented starting at `depth`.
void appendReformatted(Sink& out, std::string_view json, const WriteOptions& o, size_t depth) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t p = 0;
  while (p < json.size()) {
    char c = json[p];
    if (isSpace(c)) {
      ++p;
    } else if (c == '"') {
      p = copyStringToken(out, json, p, o.escapeHTML);
    } else if (c == '{' || c == '[') {
      size_t q = p + 1;
      while (q < json.size() && isSpace(json[q])) ++q;
      out.put(c);
      if (q < json.size() && json[q] == (c == '{' ? '}' : ']')) {
        out.put(json[q]);
        p = q + 1;
      } else {
        ++depth;
        if (o.indent > 0) newline(out, o.indent, depth);
        p = q;
      }
    } else if (c == '}' || c == ']') {
      --depth;
      if (o.indent > 0) newline(out, o.indent, depth);
      out.put(c);
      ++p;
    } else if (c == ',') {
      out.put(',');
      if (o.indent > 0) newline(out, o.indent, depth);
      ++p;
    } else if (c == ':') {
      if (o.indent > 0) {
        out.write(": ", 2);
      } else {
        out.put(':');
      }
      ++p;
    } else {
      out.put(c);
      ++p;
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view text, bool escapeHTML) {
  // Most texts (member names, identifiers, paths) need no escape: copied straight in.
  const char* end = text.data() + text.size();
  bool plain = escapeHTML ? detail::findSpecial<true>(text.data(), end) == end
                          : detail::findSpecial<false>(text.data(), end) == end;
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  SinkLease lease;
  appendString(lease.sink(), text, escapeHTML);
  out += lease.sink().view();
}

std::string FormatDouble(double d) {
  SinkLease lease;
  appendDouble(lease.sink(), d);
  return std::string(lease.sink().view());
}

void AppendValue(std::string& out, const Value& value, const WriteOptions& options) {
  SinkLease lease;
  appendValueAt(lease.sink(), value, options, 0);
  out += lease.sink().view();
}

std::string Write(const Value& value, const WriteOptions& options) {
  SinkLease lease;
  appendValueAt(lease.sink(), value, options, 0);
  return std::string(lease.sink().view());
}

// ---- Writer ----

void Writer::newline() {
  if (options_.indent > 0) {
    out_ += '\n';
    out_.append(static_cast<size_t>(options_.indent) * hasMembers_.size(), ' ');
  }
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasMembers_.empty()) return;
  if (hasMembers_.back()) out_ += ',';
  hasMembers_.back() = true;
  newline();
}

Writer& Writer::beginObject() {
  beforeValue();
  out_ += '{';
  hasMembers_.push_back(false);
  return *this;
}

Writer& Writer::endObject() {
  bool any = hasMembers_.back();
  hasMembers_.pop_back();
  if (any) newline();
  out_ += '}';
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_ += '[';
  hasMembers_.push_back(false);
  return *this;
}

Writer& Writer::endArray() {
  bool any = hasMembers_.back();
  hasMembers_.pop_back();
  if (any) newline();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view name) {
  beforeValue();
  AppendString(out_, name, options_.escapeHTML);
  out_ += options_.indent > 0 ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  beforeValue();
  AppendString(out_, text, options_.escapeHTML);
  return *this;
}

Writer& Writer::number(double d) {
  beforeValue();
  SinkLease lease;
  appendDouble(lease.sink(), d);
  out_ += lease.sink().view();
  return *this;
}

Writer& Writer::integer(int64_t i) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  (void)ec;
  out_.append(buf, end);
  return *this;
}

Writer& Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::value(const Value& v) {
  beforeValue();
  SinkLease lease;
  appendValueAt(lease.sink(), v, options_, hasMembers_.size());
  out_ += lease.sink().view();
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  beforeValue();
  // The text is laid out token by token, which is only sound for valid JSON; anything
  // else is written as null rather than as broken output.
  if (!Parse(json)) {
    out_ += "null";
    return *this;
  }
  SinkLease lease;
  appendReformatted(lease.sink(), json, options_, hasMembers_.size());
  out_ += lease.sink().view();
  return *this;
}

Writer& Writer::written(std::string_view json) {
  if (options_.indent > 0) return raw(json);
  beforeValue();
  out_ += json;
  return *this;
}

}  // namespace ozt::json
