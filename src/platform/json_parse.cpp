// The JSON reader.
//
// A recursive-descent grammar run as a loop: instead of recursing per container it keeps
// an explicit stack of open containers, so nesting costs heap, not call stack, and the
// depth limit is a plain counter. Elements and members of open containers wait on two
// scratch stacks (reused across calls on the same thread); a container reserves its slot
// in its parent when it opens, and when it closes its range is moved out into a vector of
// exactly the right size and stored in that slot. Objects are sorted on closing (a
// permutation by insertion sort; most are short), which is also where repeated names
// are found. Strings are scanned sixteen bytes at a time for the few bytes that need
// attention (quote, backslash, control characters, non-ASCII); a string without escapes
// or bad UTF-8 is copied in one piece.
// Messages follow the wording of Go's encoding/json so that errors read the same as the
// other tools of the platform.
#include <algorithm>
#include <numeric>

#include "platform/json.h"
#include "platform/json_internal.h"

namespace ozt::json {

namespace {

using detail::DecodeRune;

std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  detail::AppendRune(utf8, c);  // a byte shows as the character with that code
  std::string quoted = Quote(utf8);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

struct Frame {
  bool object;
  size_t start;  // first element or member of this container on the scratch stack
};

struct Scratch {
  std::vector<Frame> frames;
  std::vector<Member> members;
  std::vector<Value> values;
  std::vector<uint32_t> order;
  bool inUse = false;
};

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options, Scratch& scratch)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        options_(options),
        s_(scratch) {}

  bool parse(Value& result);
  size_t position() const { return static_cast<size_t>(p_ - begin_); }
  void skipSpace() {
    for (;;) {
      // Indentation comes in long runs of spaces.
      while (end_ - p_ >= 8 && detail::loadWord(p_) == 0x2020202020202020ULL) p_ += 8;
      if (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
        ++p_;
        continue;
      }
      return;
    }
  }
  bool fail(std::string message, size_t offset) {
    message_ = std::move(message);
    offset_ = offset;
    return false;
  }
  bool failHere(const char* context) {
    if (p_ >= end_) return failEnd();
    return fail("invalid character " + quoteChar(static_cast<unsigned char>(*p_)) + " " + context,
                position());
  }
  bool failEnd() { return fail("unexpected end of JSON input", static_cast<size_t>(end_ - begin_)); }
  Error error() const { return Error(std::make_shared<SyntaxError>(message_, offset_)); }

 private:
  bool parseString(std::string& out);
  bool parseEscapes(std::string& out, const char* start);
  bool parseNumber();
  bool parseLiteral(const char* word, size_t length);
  bool readKey();
  bool closeObject(Value& out, size_t offset);
  void closeArray(Value& out);
  Value& slot(Value& result);
  template <typename T>
  void deliver(Value& result, T&& value);

  const char* begin_;
  const char* p_;
  const char* end_;
  const ParseOptions& options_;
  Scratch& s_;
  std::string message_;
  size_t offset_ = 0;
};

// Advances over bytes that are copied unchanged: printable ASCII other than '"' and '\\',
// and valid UTF-8 sequences. Stops at anything else (or the end).
inline const char* scanPlain(const char* p, const char* end) {
  for (;;) {
    p = detail::findSpecial<false>(p, end);
    // Runs of non-ASCII text are validated here without going back to the block scan.
    while (p < end && static_cast<unsigned char>(*p) >= 0x80) {
      uint32_t cp;
      size_t n = DecodeRune(reinterpret_cast<const unsigned char*>(p),
                            reinterpret_cast<const unsigned char*>(end), cp);
      if (n == 0) return p;
      p += n;
    }
    if (p == end) return p;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
}

bool Parser::parseString(std::string& out) {
  ++p_;  // opening quote
  const char* start = p_;
  p_ = scanPlain(p_, end_);
  if (p_ < end_ && *p_ == '"') {
    out.assign(start, p_);
    ++p_;
    return true;
  }
  return parseEscapes(out, start);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The slow path of a string: escapes, invalid UTF-8, or an error. p_ is at the first byte
// that scanPlain stopped at; [start, p_) is plain text.
bool Parser::parseEscapes(std::string& out, const char* start) {
  out.assign(start, p_);
  for (;;) {
    if (p_ >= end_) return failEnd();
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return failHere("in string literal");
    if (c >= 0x80) {
      // scanPlain stops at a non-ASCII byte only when it starts no valid sequence.
      out += "\xEF\xBF\xBD";
      ++p_;
    } else if (c == '\\') {
      ++p_;
      if (p_ >= end_) return failEnd();
      switch (*p_) {
        case '"': out += '"'; ++p_; break;
        case '\\': out += '\\'; ++p_; break;
        case '/': out += '/'; ++p_; break;
        case 'b': out += '\b'; ++p_; break;
        case 'f': out += '\f'; ++p_; break;
        case 'n': out += '\n'; ++p_; break;
        case 'r': out += '\r'; ++p_; break;
        case 't': out += '\t'; ++p_; break;
        case 'u': {
          ++p_;
          auto readHex4 = [this](uint32_t& v) {
            v = 0;
            for (int k = 0; k < 4; ++k) {
              if (p_ >= end_) return failEnd();
              int h = hexValue(*p_);
              if (h < 0) return failHere("in \\u hexadecimal character escape");
              v = (v << 4) | static_cast<uint32_t>(h);
              ++p_;
            }
            return true;
          };
          uint32_t cp;
          if (!readHex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate counts only with a low surrogate escape right after it.
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              uint32_t low = 0;
              bool hex = true;
              for (int k = 2; k < 6; ++k) {
                int h = hexValue(p_[k]);
                if (h < 0) {
                  hex = false;
                  break;
                }
                low = (low << 4) | static_cast<uint32_t>(h);
              }
              if (hex && low >= 0xDC00 && low < 0xE000) {
                p_ += 6;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              } else {
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          detail::AppendRune(out, cp);
          break;
        }
        default:
          return failHere("in string escape code");
      }
    }
    const char* run = p_;
    p_ = scanPlain(p_, end_);
    out.append(run, p_);
  }
}

bool Parser::parseNumber() {
  auto isDigit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
  if (*p_ == '-') {
    ++p_;
    if (p_ >= end_) return failEnd();
  }
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    ++p_;
    while (isDigit()) ++p_;
  } else {
    return failHere("in numeric literal");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (!isDigit()) return failHere("after decimal point in numeric literal");
    while (isDigit()) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!isDigit()) return failHere("in exponent of numeric literal");
    while (isDigit()) ++p_;
  }
  return true;
}

bool Parser::parseLiteral(const char* word, size_t length) {
  // The first letter already matched.
  for (size_t i = 1; i < length; ++i) {
    ++p_;
    if (p_ >= end_) return failEnd();
    if (*p_ != word[i]) {
      std::string context = std::string("in literal ") + word + " (expecting " +
                            quoteChar(static_cast<unsigned char>(word[i])) + ")";
      return failHere(context.c_str());
    }
  }
  ++p_;
  return true;
}

// Stable order of members[start, end) by name, as offsets from start.
void sortedOrder(const std::vector<Member>& members, size_t start, std::vector<uint32_t>& order) {
  size_t n = members.size() - start;
  order.resize(n);
  std::iota(order.begin(), order.end(), uint32_t{0});
  auto less = [&](uint32_t a, uint32_t b) {
    return members[start + a].name < members[start + b].name;
  };
  if (n <= 32) {
    // Insertion sort: stable, no allocation, fast on the short objects content is made of.
    for (size_t i = 1; i < n; ++i) {
      uint32_t v = order[i];
      size_t j = i;
      while (j > 0 && less(v, order[j - 1])) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = v;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), less);
  }
}

bool Parser::closeObject(Value& out, size_t offset) {
  auto& members = s_.members;
  size_t start = s_.frames.back().start;
  size_t n = members.size() - start;
  bool sortedUnique = true;
  for (size_t i = start + 1; i < members.size(); ++i) {
    if (!(members[i - 1].name < members[i].name)) {
      sortedUnique = false;
      break;
    }
  }
  std::vector<Member> result;
  if (sortedUnique) {
    result.assign(std::make_move_iterator(members.begin() + start),
                  std::make_move_iterator(members.end()));
  } else {
    std::vector<uint32_t>& order = s_.order;
    sortedOrder(members, start, order);
    auto nameAt = [&](size_t k) -> const std::string& { return members[start + order[k]].name; };
    if (options_.refuseDuplicateKeys) {
      // Report the first repetition in text order: the earliest second element of a run.
      size_t first = n;
      for (size_t k = 1; k < n; ++k) {
        if (nameAt(k) == nameAt(k - 1) && (k < 2 || nameAt(k - 2) != nameAt(k))) {
          first = std::min<size_t>(first, order[k]);
        }
      }
      if (first < n) return fail("duplicate object key " + Quote(members[start + first].name), offset);
    }
    result.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      // Of a run of equal names the last one, in text order, wins.
      if (k + 1 < n && nameAt(k + 1) == nameAt(k)) continue;
      result.push_back(std::move(members[start + order[k]]));
    }
  }
  members.erase(members.begin() + static_cast<ptrdiff_t>(start), members.end());
  s_.frames.pop_back();
  out = Value(Object::FromUnsorted(std::move(result)));
  return true;
}

void Parser::closeArray(Value& out) {
  auto& values = s_.values;
  size_t start = s_.frames.back().start;
  Array elements(std::make_move_iterator(values.begin() + static_cast<ptrdiff_t>(start)),
                 std::make_move_iterator(values.end()));
  values.erase(values.begin() + static_cast<ptrdiff_t>(start), values.end());
  s_.frames.pop_back();
  out = Value(std::move(elements));
}

// Where the value being read goes: the result, the open object's last member, or the
// open array's element that was reserved for it (a container's own slot is reserved when
// it opens, before its contents go on the scratch stacks).
Value& Parser::slot(Value& result) {
  if (s_.frames.empty()) return result;
  return s_.frames.back().object ? s_.members.back().value : s_.values.back();
}

template <typename T>
void Parser::deliver(Value& result, T&& value) {
  if (s_.frames.empty()) {
    result = Value(std::forward<T>(value));
  } else if (s_.frames.back().object) {
    s_.members.back().value = Value(std::forward<T>(value));
  } else {
    s_.values.emplace_back(std::forward<T>(value));
  }
}

bool Parser::readKey() {
  if (p_ >= end_) return failEnd();
  if (*p_ != '"') return failHere("looking for beginning of object key string");
  s_.members.emplace_back();
  if (!parseString(s_.members.back().name)) return false;
  skipSpace();
  if (p_ >= end_ || *p_ != ':') return failHere("after object key");
  ++p_;
  return true;
}

bool Parser::parse(Value& result) {
  auto& frames = s_.frames;
  for (;;) {
    // Read one value, or open a container and go on with its first member or element.
    skipSpace();
    if (p_ >= end_) return failEnd();
    switch (*p_) {
      case '{':
      case '[': {
        bool object = *p_ == '{';
        size_t offset = position();
        if (frames.size() >= options_.maxDepth) return fail("exceeded max depth", offset);
        ++p_;
        skipSpace();
        if (p_ >= end_) return failEnd();
        if (*p_ == (object ? '}' : ']')) {
          ++p_;
          if (object) {
            deliver(result, Object());
          } else {
            deliver(result, Array());
          }
          break;
        }
        if (!frames.empty() && !frames.back().object) s_.values.emplace_back();
        frames.push_back(Frame{object, object ? s_.members.size() : s_.values.size()});
        if (object && !readKey()) return false;
        continue;
      }
      case '"': {
        std::string text;
        if (!parseString(text)) return false;
        deliver(result, std::move(text));
        break;
      }
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        const char* start = p_;
        if (!parseNumber()) return false;
        deliver(result, Value::NumberLiteral(std::string(start, p_)));
        break;
      }
      case 't':
        if (!parseLiteral("true", 4)) return false;
        deliver(result, true);
        break;
      case 'f':
        if (!parseLiteral("false", 5)) return false;
        deliver(result, false);
        break;
      case 'n':
        if (!parseLiteral("null", 4)) return false;
        deliver(result, nullptr);
        break;
      default:
        return failHere("looking for beginning of value");
    }

    // A value is complete: go on after it, closing containers as long as their closing
    // bracket follows.
    for (;;) {
      if (frames.empty()) return true;
      skipSpace();
      if (p_ >= end_) return failEnd();
      char c = *p_;
      if (frames.back().object) {
        if (c == ',') {
          ++p_;
          skipSpace();
          if (!readKey()) return false;
          break;
        }
        if (c != '}') return failHere("after object key:value pair");
        size_t offset = position();
        ++p_;
        // The object's slot is in its parent, below the members it owned.
        Value built;
        if (!closeObject(built, offset)) return false;
        slot(result) = std::move(built);
      } else {
        if (c == ',') {
          ++p_;
          break;
        }
        if (c != ']') return failHere("after array element");
        ++p_;
        Value built;
        closeArray(built);
        slot(result) = std::move(built);
      }
    }
  }
}

// Per-thread scratch stacks; a nested call on the same thread (none today) gets its own.
Scratch& threadScratch(Scratch& fallback) {
  thread_local Scratch scratch;
  if (scratch.inUse) return fallback;
  return scratch;
}

struct ScratchLease {
  explicit ScratchLease(Scratch& s) : s_(s) {
    s_.inUse = true;
    s_.frames.clear();
    s_.members.clear();
    s_.values.clear();
  }
  ~ScratchLease() {
    // Leftovers of a failed parse would otherwise hold memory until the next call, and
    // the room a huge document needed is given back.
    s_.members.clear();
    s_.values.clear();
    if (s_.members.capacity() > 65536) std::vector<Member>().swap(s_.members);
    if (s_.values.capacity() > 65536) std::vector<Value>().swap(s_.values);
    if (s_.order.capacity() > 65536) std::vector<uint32_t>().swap(s_.order);
    s_.inUse = false;
  }
  Scratch& s_;
};

}  // namespace

Result<Value> ParsePrefix(std::string_view text, size_t& end, const ParseOptions& options) {
  Scratch fallback;
  ScratchLease lease(threadScratch(fallback));
  Parser parser(text, options, lease.s_);
  Value result;
  if (!parser.parse(result)) return Fail(parser.error());
  end = parser.position();
  return result;
}

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  Scratch fallback;
  ScratchLease lease(threadScratch(fallback));
  Parser parser(text, options, lease.s_);
  Value result;
  if (!parser.parse(result)) return Fail(parser.error());
  parser.skipSpace();
  if (parser.position() < text.size()) {
    parser.failHere("after top-level value");
    return Fail(parser.error());
  }
  return result;
}

}  // namespace ozt::json
