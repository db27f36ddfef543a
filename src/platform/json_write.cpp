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

template <bool kHTML>
void appendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (;;) {
    p = detail::findSpecial<kHTML>(p, end);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      out.append(run, static_cast<size_t>(p - run));
      out.append(kEscapes.seq[c], kEscapes.len[c]);
      run = ++p;
      continue;
    }
    // A run of non-ASCII text: copied, except for bad bytes and U+2028, U+2029.
    do {
      uint32_t cp = 0;
      size_t n = detail::decodeUtf8(reinterpret_cast<const unsigned char*>(p),
                                    reinterpret_cast<const unsigned char*>(end), cp);
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        p += n;
        continue;
      }
      out.append(run, static_cast<size_t>(p - run));
      if (n == 0) {
        out.append("\\ufffd", 6);
        ++p;
      } else {
        const char escaped[6] = {'\\', 'u', '2', '0', '2', kHex[cp & 0xF]};
        out.append(escaped, 6);
        p += n;
      }
      run = p;
    } while (p < end && static_cast<unsigned char>(*p) >= 0x80);
  }
  out.append(run, static_cast<size_t>(p - run));
  out.push_back('"');
}

void appendDigits(std::string& out, const detail::ShortestDecimal& s, int from, int to) {
  out.append(s.digits + from, static_cast<size_t>(to - from));
}

// Plain notation of a shortest decimal: digits with the point placed by the exponent.
void appendPlain(std::string& out, const detail::ShortestDecimal& s) {
  int e = s.exponent;
  if (e >= 0) {
    if (s.count <= e + 1) {
      appendDigits(out, s, 0, s.count);
      out.append(static_cast<size_t>(e + 1 - s.count), '0');
    } else {
      appendDigits(out, s, 0, e + 1);
      out += '.';
      appendDigits(out, s, e + 1, s.count);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-e - 1), '0');
    appendDigits(out, s, 0, s.count);
  }
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  double magnitude = std::fabs(d);
  if (d < 0) out += '-';
  detail::ShortestDecimal s = detail::shortestDecimal(magnitude);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out += s.digits[0];
    if (s.count > 1) {
      out += '.';
      appendDigits(out, s, 1, s.count);
    }
    out += 'e';
    out += s.exponent < 0 ? '-' : '+';
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::abs(s.exponent));
    (void)ec;
    out.append(buf, end);
  } else {
    appendPlain(out, s);
  }
}

void appendNumber(std::string& out, const Value& v, NumberStyle style) {
  const std::string& literal = v.numberLiteral();
  if (literal.empty()) {
    appendDouble(out, v.asDouble());
    return;
  }
  int intDigits, leadingZeros;
  if (style == NumberStyle::Literal ||
      (detail::isPlainShortDecimal(literal, intDigits, leadingZeros) && leadingZeros < 6)) {
    // Plain decimals of at least 1e-6 are already in shortest form.
    out += literal;
    return;
  }
  bool overflow;
  double d = detail::literalToDouble(literal, overflow);
  if (overflow) {
    // No double holds it; its own text is still valid JSON and loses nothing.
    out += literal;
    return;
  }
  appendDouble(out, d);
}

void newline(std::string& out, int indent, size_t depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * depth, ' ');
}

void appendValueAt(std::string& out, const Value& v, const WriteOptions& o, size_t depth) {
  switch (v.type()) {
    case Type::Null: out += "null"; return;
    case Type::Bool: out += v.asBool() ? "true" : "false"; return;
    case Type::Number: appendNumber(out, v, o.numbers); return;
    case Type::String: AppendString(out, v.asString(), o.escapeHTML); return;
    case Type::Array: {
      const Array& a = v.asArray();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Value& e : a) {
        if (!first) out += ',';
        first = false;
        if (o.indent > 0) newline(out, o.indent, depth + 1);
        appendValueAt(out, e, o, depth + 1);
      }
      if (o.indent > 0) newline(out, o.indent, depth);
      out += ']';
      return;
    }
    case Type::Object: {
      const Object& obj = v.asObject();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const Member& m : obj) {
        if (!first) out += ',';
        first = false;
        if (o.indent > 0) newline(out, o.indent, depth + 1);
        AppendString(out, m.name, o.escapeHTML);
        out += o.indent > 0 ? ": " : ":";
        appendValueAt(out, m.value, o, depth + 1);
      }
      if (o.indent > 0) newline(out, o.indent, depth);
      out += '}';
      return;
    }
  }
}

// Copies one string token of valid JSON text (p at its opening quote) with the writer's
// escaping of "<", ">", "&", U+2028, U+2029 and invalid UTF-8 applied; returns the
// position after the closing quote.
size_t copyStringToken(std::string& out, std::string_view json, size_t p, bool escapeHTML) {
  out += '"';
  ++p;
  while (p < json.size()) {
    unsigned char c = static_cast<unsigned char>(json[p]);
    if (c == '"') {
      out += '"';
      return p + 1;
    }
    if (c == '\\') {
      out += json[p];
      if (p + 1 < json.size()) out += json[p + 1];
      p += 2;
      continue;
    }
    if (escapeHTML && (c == '<' || c == '>' || c == '&')) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++p;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++p;
      continue;
    }
    uint32_t cp;
    auto* bytes = reinterpret_cast<const unsigned char*>(json.data());
    size_t n = detail::decodeUtf8(bytes + p, bytes + json.size(), cp);
    if (n == 0) {
      out += "\\ufffd";
      ++p;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += "\\u202";
      out += kHex[cp & 0xF];
      p += n;
    } else {
      out.append(json.data() + p, n);
      p += n;
    }
  }
  return p;
}

// Re-lays out valid JSON text: compact, or indented starting at `depth`.
void appendReformatted(std::string& out, std::string_view json, const WriteOptions& o,
                       size_t depth) {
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
      if (q < json.size() && json[q] == (c == '{' ? '}' : ']')) {
        out += c;
        out += json[q];
        p = q + 1;
      } else {
        out += c;
        ++depth;
        if (o.indent > 0) newline(out, o.indent, depth);
        p = q;
      }
    } else if (c == '}' || c == ']') {
      --depth;
      if (o.indent > 0) newline(out, o.indent, depth);
      out += c;
      ++p;
    } else if (c == ',') {
      out += ',';
      if (o.indent > 0) newline(out, o.indent, depth);
      ++p;
    } else if (c == ':') {
      out += o.indent > 0 ? ": " : ":";
      ++p;
    } else {
      out += c;
      ++p;
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view text, bool escapeHTML) {
  if (escapeHTML) {
    appendString<true>(out, text);
  } else {
    appendString<false>(out, text);
  }
}

std::string FormatDouble(double d) {
  std::string out;
  appendDouble(out, d);
  return out;
}

void AppendValue(std::string& out, const Value& value, const WriteOptions& options) {
  appendValueAt(out, value, options, 0);
}

std::string Write(const Value& value, const WriteOptions& options) {
  detail::BufferLease lease;
  appendValueAt(lease.buffer(), value, options, 0);
  return std::string(lease.buffer());
}

// ---- Writer ----

void Writer::newline() {
  if (options_.indent > 0) json::newline(out_, options_.indent, hasMembers_.size());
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
  appendDouble(out_, d);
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
  appendValueAt(out_, v, options_, hasMembers_.size());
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
  appendReformatted(out_, json, options_, hasMembers_.size());
  return *this;
}

}  // namespace ozt::json
