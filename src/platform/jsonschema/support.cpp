// Helpers of the schema validator: URL resolution (RFC 3986 section 5), JSON pointers,
// exact decimal arithmetic on number literals, JSON equality and the translation of ECMA-262
// patterns into RE2 syntax.
#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>
#include <climits>
#include <cstring>
#include <re2/re2.h>

#include "platform/json_internal.h"
#include "platform/jsonschema/internal.h"

namespace ozt::jsonschema::detail {

// ---- URLs ----

namespace {

// The has flags tell an absent part from an empty one, so "a?" keeps its question mark through
// Recompose while "a" gains none.
struct URLParts {
  std::string scheme;
  bool hasAuthority = false;
  std::string authority;
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;
};

// Parsing never fails: whatever fits no other part ends up in the path. Nothing is percent-decoded
// here.
URLParts ParseURL(std::string_view s) {
  URLParts u;
  // scheme
  size_t i = 0;
  // A colon ends a scheme only when a letter followed by letters, digits, "+", "-" or "." precedes
  // it. In "a/b:c" the scan stops at the slash, so the whole text stays a path.
  if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[0]))) {
    size_t j = 1;
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '+' ||
                            s[j] == '-' || s[j] == '.')) {
      ++j;
    }
    if (j < s.size() && s[j] == ':') {
      u.scheme.assign(s.substr(0, j));
      // Schemes are case-insensitive, so URLs that differ only there come out as the same string.
      // The other parts keep their case.
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      i = j + 1;
    }
  }
  std::string_view rest = s.substr(i);
  // The fragment is cut first because it may itself contain "?" and "/", then the query because it
  // may contain "/". In the other order "a#b?c" would wrongly get the query "c".
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment.assign(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    u.hasAuthority = true;
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    u.authority.assign(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  u.path.assign(rest);
  return u;
}

// Keeps a stack of segments: "." is dropped and ".." pops one, or does nothing on an empty stack,
// so a path cannot climb above its root. "/a/b/../c" leaves a and c and gives "/a/c". Empty
// segments are pushed like others, which preserves double slashes and a final slash.
std::string RemoveDotSegments(std::string_view input) {
  std::string in(input);
  std::vector<std::string> out;
  bool absolute = !in.empty() && in[0] == '/';
  size_t pos = absolute ? 1 : 0;
  // Remembers a dot segment at the very end, which names a directory: "/a/b/.." must give "/a/",
  // because a later relative reference replaces everything after the last slash.
  bool trailing = false;
  // The bound includes in.size() so that the empty segment after a final slash is seen too: for
  // "/a/" the second pass starts at position 3, the size of the text.
  while (pos <= in.size()) {
    size_t next = in.find('/', pos);
    std::string seg = in.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    bool last = next == std::string::npos;
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    if (last) break;
    pos = next + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  if (trailing && (result.empty() || result.back() != '/')) result += '/';
  return result;
}

std::string Recompose(const URLParts& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (u.hasAuthority) out += "//" + u.authority;
  out += u.path;
  if (u.hasQuery) out += "?" + u.query;
  if (u.hasFragment) out += "#" + u.fragment;
  return out;
}

}  // namespace

// The leftmost part that the reference has decides how much of the base survives, and the fragment
// of the base is never inherited. With the base "/a/b?x", "c" gives "/a/c", "?y" gives "/a/b?y"
// and "#f" gives "/a/b?x#f".
std::string ResolveURL(std::string_view base, std::string_view ref) {
  URLParts r = ParseURL(ref);
  URLParts b = ParseURL(base);
  URLParts t;
  if (!r.scheme.empty()) {
    t = r;
    t.path = RemoveDotSegments(r.path);
  } else {
    t.scheme = b.scheme;
    if (r.hasAuthority) {
      t.hasAuthority = true;
      t.authority = r.authority;
      t.path = RemoveDotSegments(r.path);
      t.hasQuery = r.hasQuery;
      t.query = r.query;
    } else {
      t.hasAuthority = b.hasAuthority;
      t.authority = b.authority;
      if (r.path.empty()) {
        t.path = b.path;
        t.hasQuery = r.hasQuery || b.hasQuery;
        t.query = r.hasQuery ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = RemoveDotSegments(r.path);
        } else {
          std::string merged;
          // With an authority and no path there is no slash to keep, and without adding one the
          // reference would run into the host name.
          if (b.hasAuthority && b.path.empty()) {
            merged = "/" + r.path;
          } else {
            // Everything after the last slash of the base gives way to the reference. A base path
            // without a slash, as in "urn:x:y", is dropped whole.
            size_t slash = b.path.rfind('/');
            merged = (slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) +
                     r.path;
          }
          t.path = RemoveDotSegments(merged);
        }
        t.hasQuery = r.hasQuery;
        t.query = r.query;
      }
    }
    t.hasFragment = r.hasFragment;
    t.fragment = r.fragment;
  }
  // An empty fragment names the same document.
  if (t.hasFragment && t.fragment.empty()) t.hasFragment = false;
  return Recompose(t);
}

// The fragment comes back without its "#" and still percent-encoded. A URL without "#" and one
// that ends in it both give an empty fragment.
std::pair<std::string, std::string> SplitFragment(std::string_view url) {
  size_t h = url.find('#');
  if (h == std::string_view::npos) return {std::string(url), {}};
  return {std::string(url.substr(0, h)), std::string(url.substr(h + 1))};
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A "%" without two hex digits
// behind it is copied as it stands, and "+" does not become a space.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}


// The result points into root and must not outlive it. A malformed pointer, a missing member, a
// bad index and a step into a scalar all give nullptr.
const json::Value* ResolvePointer(const json::Value& root, std::string_view pointer) {
  auto tokens = ParsePointer(pointer);
  if (!tokens) return nullptr;
  const json::Value* cur = &root;
  for (const std::string& tok : *tokens) {
    if (cur->isObject()) {
      cur = cur->asObject().find(tok);
      if (cur == nullptr) return nullptr;
    } else if (cur->isArray()) {
      // Only plain decimal indexes are accepted: "01" fails here for its leading zero and "-"
      // fails the digit check below. The cap of 18 digits keeps idx from overflowing 64 bits.
      if (tok.empty() || tok.size() > 18 || (tok.size() > 1 && tok[0] == '0')) return nullptr;
      size_t idx = 0;
      for (char c : tok) {
        if (c < '0' || c > '9') return nullptr;
        idx = idx * 10 + static_cast<size_t>(c - '0');
      }
      if (idx >= cur->asArray().size()) return nullptr;
      cur = &cur->asArray()[idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// ---- Decimals ----

namespace {
// Exponents are held within this bound so that adding digit counts to them, or subtracting one
// from another, stays far inside int64_t.
constexpr int64_t kExpLimit = int64_t{1} << 50;
}

// Normalizes to a sign, digits without leading or trailing zeros, and a power of ten. "-12.50e3"
// collects 1250 with two fraction digits; stripping one zero makes the exponent 3 - 2 + 1 = 2, so
// the result is -125e2. Missing digits, an "e" without digits or trailing text give nullopt.
std::optional<Decimal> ParseDecimal(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.neg = true;
    ++i;
  } else if (i < s.size() && s[i] == '+') {
    ++i;
  }
  std::string digits;
  int64_t fracDigits = 0;
  bool any = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    digits += s[i++];
    any = true;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      digits += s[i++];
      ++fracDigits;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) eneg = s[i++] == '-';
    bool edigit = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Past the limit, further digits are consumed but no longer counted, so a literal with an
      // endless exponent cannot overflow exp before the clamp.
      if (exp < kExpLimit) exp = exp * 10 + (s[i] - '0');
      ++i;
      edigit = true;
    }
    if (!edigit) return std::nullopt;
    if (eneg) exp = -exp;
  }
  if (i != s.size()) return std::nullopt;
  size_t first = digits.find_first_not_of('0');
  // A zero keeps its digits empty and loses its sign, which makes "-0", "0.00" and "0e5" the same
  // value.
  if (first == std::string::npos) {
    d.neg = false;
    return d;
  }
  size_t last = digits.find_last_not_of('0');
  exp -= fracDigits;
  exp += static_cast<int64_t>(digits.size() - 1 - last);
  d.digits = digits.substr(first, last - first + 1);
  d.exp = std::clamp<int64_t>(exp, -kExpLimit, kExpLimit);
  return d;
}

// The literal is preferred because a double may already have rounded it. Without one the double is
// formatted and parsed again, and infinities and NaN have no decimal.
std::optional<Decimal> DecimalOf(const json::Value& number) {
  const std::string& lit = number.numberLiteral();
  if (!lit.empty()) return ParseDecimal(lit);
  double v = number.asDouble();
  if (!std::isfinite(v)) return std::nullopt;
  return ParseDecimal(json::FormatDouble(v));
}

int CompareDecimal(const Decimal& a, const Decimal& b) {
  int sa = a.isZero() ? 0 : (a.neg ? -1 : 1);
  int sb = b.isZero() ? 0 : (b.neg ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Compare magnitudes: first by the position of the leading digit.
  int64_t ma = static_cast<int64_t>(a.digits.size()) + a.exp;
  // The digit count plus the exponent is the number of places before the decimal point. 125e2 and
  // 13e3 both have 5, so the digits decide: 2 is below 3, hence 12500 < 13000. This needs digit
  // strings without leading zeros.
  int64_t mb = static_cast<int64_t>(b.digits.size()) + b.exp;
  int mag = 0;
  if (ma != mb) {
    mag = ma < mb ? -1 : 1;
  } else {
    size_t n = std::max(a.digits.size(), b.digits.size());
    for (size_t i = 0; i < n && mag == 0; ++i) {
      // The shorter string is read as if padded with zeros, so neither number has to be scaled up
      // to a common exponent.
      char ca = i < a.digits.size() ? a.digits[i] : '0';
      char cb = i < b.digits.size() ? b.digits[i] : '0';
      if (ca != cb) mag = ca < cb ? -1 : 1;
    }
  }
  return sa > 0 ? mag : -mag;
}

bool IsMultipleOf(const Decimal& value, const Decimal& divisor) {
  using boost::multiprecision::cpp_int;
  // Zero is accepted as a multiple of every divisor, even of zero, so this test must stay ahead of
  // the next one.
  if (value.isZero()) return true;
  if (divisor.isZero()) return false;
  // Both digit strings lack trailing zeros, so when the value's power of ten is below the
  // divisor's the quotient cannot be an integer.
  if (value.exp < divisor.exp) return false;
  // cpp_int takes a leading 0 in a string as an octal prefix; these digits have none because
  // ParseDecimal strips them.
  cpp_int a(value.digits);
  cpp_int b(divisor.digits);
  if (b == 1) return true;
  // powm reduces modulo b at every step, so a huge exponent difference costs a few dozen
  // multiplications instead of a number too large to store. For 1000 and 8, that is 1e3 and 8e0,
  // scale is 1000 mod 8 = 0 and the answer is true.
  cpp_int scale = boost::multiprecision::powm(cpp_int(10), cpp_int(value.exp - divisor.exp), b);
  return (a % b) * scale % b == 0;
}

// The position of the decimal point picks the layout: 125e2 prints as 12500, 125e-1 as 12.5, 5e-3
// as 0.005 and 125e30 as 1.25e32. The length caps keep a literal such as 1e1000000 from filling a
// message with zeros.
std::string FormatDecimal(const Decimal& d) {
  if (d.isZero()) return "0";
  std::string out = d.neg ? "-" : "";
  int64_t n = static_cast<int64_t>(d.digits.size());
  if (d.exp >= 0 && d.exp + n <= 21) {
    out += d.digits;
    out.append(static_cast<size_t>(d.exp), '0');
  } else if (d.exp < 0 && -d.exp < n) {
    out += d.digits.substr(0, static_cast<size_t>(n + d.exp));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(n + d.exp));
  } else if (d.exp < 0 && n - d.exp <= 22) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp - n), '0');
    out += d.digits;
  } else {
    out += d.digits.substr(0, 1);
    if (n > 1) out += "." + d.digits.substr(1);
    out += "e" + std::to_string(d.exp + n - 1);
  }
  return out;
}

// Negative numbers and fractions give nullopt, while 3.0 counts as 3. Beyond 19 digits the result
// saturates at SIZE_MAX instead of wrapping around to a small count.
std::optional<size_t> DecimalToCount(const Decimal& d) {
  if (d.isZero()) return 0;
  if (d.neg || d.exp < 0) return std::nullopt;
  if (static_cast<int64_t>(d.digits.size()) + d.exp > 19) return SIZE_MAX;
  // At most 19 digits: fits in 64 bits.
  uint64_t v = 0;
  for (char c : d.digits) v = v * 10 + static_cast<uint64_t>(c - '0');
  for (int64_t i = 0; i < d.exp; ++i) v *= 10;
  return static_cast<size_t>(v);
}

// ---- Values ----

bool JSONEqual(const json::Value& a, const json::Value& b) {
  // Numbers are compared by exact value: 1, 1.0 and 10e-1 are equal, while large integers that
  // round to the same double stay distinct. Doubles decide only when a side has no decimal form.
  return json::Equal(a, b, [](const json::Value& x, const json::Value& y) {
    if (x.numberLiteral() == y.numberLiteral() && !x.numberLiteral().empty()) return true;
    auto dx = DecimalOf(x);
    auto dy = DecimalOf(y);
    if (!dx || !dy) return x.asDouble() == y.asDouble();
    return CompareDecimal(*dx, *dy) == 0;
  });
}

// Equal values must give equal keys, in step with JSONEqual: both ["a", 1] and ["a", 1.0] give
// "[s1:ad+1e0;]".
void AppendCanonicalKey(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null:
      out += 'n';
      break;
    case json::Type::Bool:
      out += v.asBool() ? 't' : 'f';
      break;
    case json::Type::Number: {
      auto d = DecimalOf(v);
      out += 'd';
      if (d) {
        out += d->neg ? '-' : '+';
        out += d->digits;
        out += 'e';
        out += std::to_string(d->exp);
      } else {
        out += json::FormatDouble(v.asDouble());
      }
      out += ';';
      break;
    }
    case json::Type::String:
      out += 's';
      // The length keeps string content from posing as key syntax. Without it ["a", "b"] and
      // ["asb"] would both read "[sasb]".
      out += std::to_string(v.asString().size());
      out += ':';
      out += v.asString();
      break;
    case json::Type::Array:
      out += '[';
      for (const auto& item : v.asArray()) AppendCanonicalKey(out, item);
      out += ']';
      break;
    case json::Type::Object:
      out += '{';
      // Members are written in iteration order, so equal objects share a key only because their
      // members are kept sorted by name.
      for (const auto& m : v.asObject()) {
        out += std::to_string(m.name.size());
        out += ':';
        out += m.name;
        AppendCanonicalKey(out, m.value);
      }
      out += '}';
      break;
  }
}

// The limit is in bytes and does not include the "..." that marks a cut.
std::string Preview(const json::Value& v, size_t limit) {
  json::WriteOptions options;
  options.escapeHTML = false;
  options.numbers = json::NumberStyle::Literal;
  std::string text = json::Write(v, options);
  if (text.size() > limit) {
    // text[cut] is the first byte left out. Stepping back while it is a UTF-8 continuation byte
    // keeps the cut from splitting a character.
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  return text;
}

// Counts the bytes that are not UTF-8 continuation bytes, so a two-byte "é" counts once. The
// encoding itself is not checked.
size_t CountCodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// ---- Regular expressions ----

namespace {

// ECMA-262 white space and line terminators, as the body of a character class.
constexpr std::string_view kSpaceClass =
    "\\t\\n\\x0B\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}\\x{FEFF}";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs exactly count digits, and on failure out may hold a partial value. A count of zero
// succeeds with 0, so callers must rule out empty input themselves.
bool ReadHex(std::string_view p, size_t pos, size_t count, uint32_t& out) {
  if (pos + count > p.size()) return false;
  out = 0;
  for (size_t i = 0; i < count; ++i) {
    int h = HexValue(p[pos + i]);
    if (h < 0) return false;
    out = out * 16 + static_cast<uint32_t>(h);
  }
  return true;
}

// Doubled braces are literal ones to fmt, so 0x41 gives "\x{41}".
std::string CodePoint(uint32_t cp) { return fmt::format("\\x{{{:X}}}", cp); }

// Unicode property names of ECMA-262 that RE2 spells differently.
std::string PropertyName(std::string name) {
  // RE2 takes bare names, so "Script=Greek" becomes "Greek". At most one prefix is removed.
  for (std::string_view prefix :
       {"General_Category=", "gc=", "Script=", "sc=", "Script_Extensions=", "scx="}) {
    if (name.starts_with(prefix)) {
      name = name.substr(prefix.size());
      break;
    }
  }
  static const std::vector<std::pair<std::string_view, std::string_view>> kLong = {
      {"Letter", "L"},
      {"Cased_Letter", "L"},
      {"Uppercase_Letter", "Lu"},
      {"Lowercase_Letter", "Ll"},
      {"Titlecase_Letter", "Lt"},
      {"Modifier_Letter", "Lm"},
      {"Other_Letter", "Lo"},
      {"Mark", "M"},
      {"Combining_Mark", "M"},
      {"Nonspacing_Mark", "Mn"},
      {"Spacing_Mark", "Mc"},
      {"Enclosing_Mark", "Me"},
      {"Number", "N"},
      {"Decimal_Number", "Nd"},
      {"digit", "Nd"},
      {"Letter_Number", "Nl"},
      {"Other_Number", "No"},
      {"Punctuation", "P"},
      {"punct", "P"},
      {"Connector_Punctuation", "Pc"},
      {"Dash_Punctuation", "Pd"},
      {"Open_Punctuation", "Ps"},
      {"Close_Punctuation", "Pe"},
      {"Initial_Punctuation", "Pi"},
      {"Final_Punctuation", "Pf"},
      {"Other_Punctuation", "Po"},
      {"Symbol", "S"},
      {"Math_Symbol", "Sm"},
      {"Currency_Symbol", "Sc"},
      {"Modifier_Symbol", "Sk"},
      {"Other_Symbol", "So"},
      {"Separator", "Z"},
      {"Space_Separator", "Zs"},
      {"Line_Separator", "Zl"},
      {"Paragraph_Separator", "Zp"},
      {"Other", "C"},
      {"Control", "Cc"},
      {"cntrl", "Cc"},
      {"Format", "Cf"},
      {"Surrogate", "Cs"},
      {"Private_Use", "Co"},
      {"Unassigned", "Cn"},
  };
  // A name that is not in the table passes unchanged, and RE2 accepts or rejects it when the
  // pattern is compiled.
  for (const auto& [from, to] : kLong) {
    if (name == from) return std::string(to);
  }
  return name;
}

}  // namespace

// One pass over the bytes. Each branch leaves i on the last character it consumed, because the
// loop then adds one. What RE2 cannot express is returned as an error, not approximated.
Result<std::string> TranslateRegex(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool inClass = false;
  auto unsupported = [&](std::string_view what) -> Result<std::string> {
    return Fail(NewError(fmt::format("unsupported regular expression feature {} in {}", what,
                                     Quote(p))));
  };
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return Fail(NewError("pattern ends with a lone backslash"));
      char e = p[++i];
      switch (e) {
        // RE2's own \s knows only ASCII white space, so the set is spelled out. Inside a class the
        // bare body is inserted, since brackets do not nest.
        case 's':
          if (inClass) {
            out += kSpaceClass;
          } else {
            out += "[";
            out += kSpaceClass;
            out += "]";
          }
          break;
        case 'S':
          if (inClass) {
            out += "\\S";
          } else {
            out += "[^";
            out += kSpaceClass;
            out += "]";
          }
          break;
        case 'u': {
          uint32_t cp = 0;
          if (i + 1 < p.size() && p[i + 1] == '{') {
            size_t close = p.find('}', i + 2);
            // The cap of six digits also keeps cp within 32 bits while it is being read.
            if (close == std::string_view::npos || close == i + 2 || close - i - 2 > 6 ||
                !ReadHex(p, i + 2, close - i - 2, cp) || cp > 0x10FFFF) {
              return unsupported("\\u{...} escape");
            }
            i = close;
          } else if (ReadHex(p, i + 1, 4, cp)) {
            i += 4;
            uint32_t low = 0;
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < p.size() && p[i + 1] == '\\' &&
                p[i + 2] == 'u' && ReadHex(p, i + 3, 4, low) && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) return unsupported("lone surrogate escape");
          } else {
            out += 'u';
            break;
          }
          out += CodePoint(cp);
          break;
        }
        case 'x': {
          uint32_t cp = 0;
          if (ReadHex(p, i + 1, 2, cp)) {
            out += CodePoint(cp);
            i += 2;
          } else {
            out += 'x';
          }
          break;
        }
        case 'c': {
          if (i + 1 < p.size() && std::isalpha(static_cast<unsigned char>(p[i + 1]))) {
            // Control letters map to 1 through 26 in either case: "J" is 74 and "j" is 106, and
            // both leave 10, the line feed.
            out += CodePoint(static_cast<uint32_t>(p[i + 1]) % 32);
            ++i;
          } else {
            out += "\\\\c";
          }
          break;
        }
        case '0':
          if (i + 1 < p.size() && std::isdigit(static_cast<unsigned char>(p[i + 1]))) {
            return unsupported("octal escape");
          }
          out += "\\x00";
          break;
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
          return unsupported("back reference");
        case 'k':
          return unsupported("named back reference");
        case 'p':
        case 'P': {
          if (i + 1 >= p.size() || p[i + 1] != '{') return unsupported("\\p without braces");
          size_t close = p.find('}', i + 2);
          if (close == std::string_view::npos) return unsupported("unterminated \\p{...}");
          std::string name = PropertyName(std::string(p.substr(i + 2, close - i - 2)));
          // Refuses an "=" left over from an unknown prefix, and a "^", which RE2 would read as a
          // negation.
          for (char nc : name) {
            if (!std::isalnum(static_cast<unsigned char>(nc)) && nc != '_') {
              return unsupported("unicode property " + Quote(name));
            }
          }
          out += '\\';
          out += e;
          out += '{' + name + '}';
          i = close;
          break;
        }
        case 'b':
          // Inside a class \b is the backspace character.
          out += inClass ? "\\x08" : "\\b";
          break;
        case 'd': case 'D': case 'w': case 'W': case 'B':
        case 'f': case 'n': case 'r': case 't': case 'v':
          out += '\\';
          out += e;
          break;
        default:
          // The backslash has to go because RE2 gives some of these letters a meaning of their
          // own, such as \A, \z and \Q.
          if (std::isalnum(static_cast<unsigned char>(e))) {
            // An identity escape of a letter means the letter itself.
            out += e;
          } else if (static_cast<unsigned char>(e) >= 0x80) {
            // An escaped non-ASCII character: copy the whole UTF-8 sequence.
            out += e;
          } else {
            out += '\\';
            out += e;
          }
      }
      continue;
    }
    if (inClass) {
      if (c == ']') {
        inClass = false;
        out += c;
      } else if (c == '[') {
        // Unescaped, RE2 would read "[:alpha:]" inside a class as a POSIX class name.
        out += "\\[";
      } else {
        out += c;
      }
      continue;
    }
    switch (c) {
      case '[':
        // "[^]" matches any character, line breaks included, and "[]" matches nothing. RE2 would
        // take the "]" as a member of the class, so both are replaced by equivalents.
        if (p.substr(i).starts_with("[^]")) {
          out += "(?s:.)";
          i += 2;
        } else if (p.substr(i).starts_with("[]")) {
          out += "[^\\x00-\\x{10FFFF}]";
          i += 1;
        } else {
          inClass = true;
          out += c;
          if (i + 1 < p.size() && p[i + 1] == '^') {
            out += '^';
            ++i;
          }
          // A "]" right after "[" or "[^" closes an empty class in ECMA-262.
        }
        break;
      case '.':
        // RE2's dot leaves out only the line feed, while ECMA-262 leaves out four line
        // terminators.
        out += "[^\\n\\r\\x{2028}\\x{2029}]";
        break;
      case '(':
        if (p.substr(i).starts_with("(?=") || p.substr(i).starts_with("(?!")) {
          return unsupported("lookahead");
        }
        if (p.substr(i).starts_with("(?<=") || p.substr(i).starts_with("(?<!")) {
          return unsupported("lookbehind");
        }
        // Lookbehinds begin with the same three characters, so they must be ruled out before this
        // test.
        if (p.substr(i).starts_with("(?<")) {
          out += "(?P<";
          i += 2;
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
  if (inClass) return Fail(NewError(fmt::format("unterminated character class in {}", Quote(p))));
  return out;
}

Result<std::shared_ptr<const re2::RE2>> CompileRegex(std::string_view pattern) {
  auto translated = TranslateRegex(pattern);
  if (!translated) return Fail(translated.error());
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  // Caps the memory of the compiled program and its matching caches at 32 MiB; a pattern that
  // needs more to compile ends up in the error below.
  options.set_max_mem(int64_t{32} << 20);
  auto re = std::make_shared<re2::RE2>(*translated, options);
  if (!re->ok()) {
    return Fail(NewError(
        fmt::format("invalid regular expression {}: {}", Quote(pattern), re->error())));
  }
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

// The match is unanchored, as JSON Schema requires: "b" is found in "abc" unless the pattern
// itself has anchors.
bool RegexSearch(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace ozt::jsonschema::detail
