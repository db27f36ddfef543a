// The single-pass canonical writers: JSON text (behind CanonicalJSONBytes) and commit
// records (behind CommitHash).
//
// Hashing stored files is on the hot path of every pull, so JSON text is turned into its
// canonical form directly, without building a value tree: strings without escapes are
// copied in runs (checked eight bytes at a time), integers are copied as written, and each
// object's members are written in text order while their decoded keys are kept on a small
// stack; when an object closes with its keys out of UTF-16 order, its members are moved into
// order in one copy. Anything unusual (bad syntax, a duplicate key, a fractional or huge
// number, very deep nesting) gives up, and the caller takes the reference path through the
// JSON core (parse, then WriteCanonical), which also supplies the exact error text. The two
// paths are checked against each other by the tests.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "commitengine/canonical.h"
#include "platform/utf8.h"

namespace ozt::commitengine {

namespace {

constexpr int kMaxDepth = 256;
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t hasZeroByte(uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// Whether any of the eight bytes is '"', '\\', below 0x20 or above 0x7F.
inline bool needsAttention(uint64_t v) {
  return (hasZeroByte(v ^ (kOnes * '"')) | hasZeroByte(v ^ (kOnes * '\\')) |
          ((v - kOnes * 0x20) & ~v & kHighs) | (v & kHighs)) != 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The canonical form of text, quotes included; bytes that are not valid UTF-8 are written
// as U+FFFD, one for each byte, as the JSON core does.
void emitString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      uint32_t cp;
      size_t n = utf8::DecodeRune(reinterpret_cast<const unsigned char*>(text.data()) + i,
                            reinterpret_cast<const unsigned char*>(text.data()) + text.size(), cp);
      if (n > 0) {
        i += n;
        continue;
      }
      out.append(text.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      run = ++i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    run = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// UTF-16 code unit order of two valid UTF-8 texts.
bool utf16Less(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size();
  auto byte = [](std::string_view s, size_t k) { return static_cast<unsigned char>(s[k]); };
  if (byte(a, i) < 0x80 && byte(b, i) < 0x80) return byte(a, i) < byte(b, i);
  while (i > 0 && (byte(a, i) & 0xC0) == 0x80) --i;  // back to the character's first byte
  uint32_t ca = byte(a, i), cb = byte(b, i);
  if (ca >= 0x80) utf8::DecodeRune(reinterpret_cast<const unsigned char*>(a.data()) + i,
                             reinterpret_cast<const unsigned char*>(a.data()) + a.size(), ca);
  if (cb >= 0x80) utf8::DecodeRune(reinterpret_cast<const unsigned char*>(b.data()) + i,
                             reinterpret_cast<const unsigned char*>(b.data()) + b.size(), cb);
  uint32_t ua = ca >= 0x10000 ? 0xD800 + ((ca - 0x10000) >> 10) : ca;
  uint32_t ub = cb >= 0x10000 ? 0xD800 + ((cb - 0x10000) >> 10) : cb;
  if (ua != ub) return ua < ub;
  return ca < cb;
}

struct Entry {
  uint32_t keyOffset, keyLength;  // in the key stack
  size_t start, end;              // the member's bytes in the output
};

class FastCanonicalizer {
 public:
  FastCanonicalizer(std::string_view text, std::string& out)
      : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  // False when the text needs the reference path; `trailing` tells the one failure that
  // is reported here directly.
  bool run(bool& trailing) {
    trailing = false;
    skipSpace();
    if (!value(0)) return false;
    skipSpace();
    if (p_ != end_) {
      trailing = true;
      return false;
    }
    return true;
  }

 private:
  void skipSpace() {
    for (;;) {
      while (end_ - p_ >= 8 && load8(p_) == kOnes * ' ') p_ += 8;
      if (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
        ++p_;
        continue;
      }
      return;
    }
  }

  bool value(int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true", 4);
      case 'f': return literal("false", 5);
      case 'n': return literal("null", 4);
      default: return number();
    }
  }

  bool literal(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    out_.append(word, n);
    p_ += n;
    return true;
  }

  bool number() {
    const char* start = p_;
    auto isDigit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (isDigit()) ++p_;
    } else {
      return false;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (!isDigit()) return false;
      while (isDigit()) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!isDigit()) return false;
      while (isDigit()) ++p_;
    }
    std::string_view literal(start, static_cast<size_t>(p_ - start));
    size_t digits = literal.size() - (literal.front() == '-' ? 1 : 0);
    if (integer && digits <= 15) {
      // Exact as a double and already in canonical form, but for negative zero.
      if (literal == "-0") {
        out_ += '0';
      } else {
        out_.append(literal);
      }
      return true;
    }
    auto canonical = json::WriteCanonical(json::Value::NumberLiteral(std::string(literal)));
    if (!canonical) return false;
    out_ += *canonical;
    return true;
  }

  // Decodes the string at p_ (on its opening quote) into `out`, as the JSON core's reader
  // does: invalid UTF-8 bytes and unpaired surrogate escapes become U+FFFD.
  bool decodeString(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      p_ = scanPlain(p_);
      out.append(run, p_);
      if (p_ >= end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        out += "\xEF\xBF\xBD";
        ++p_;
        continue;
      }
      // A backslash.
      ++p_;
      if (p_ >= end_) return false;
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!unicodeEscape(cp)) return false;
          utf8::AppendRune(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool hex4(const char* at, uint32_t& v) {
    if (end_ - at < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hexValue(at[k]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    return true;
  }

  // Reads the four hex digits after "\\u" (and a second escape completing a surrogate
  // pair); an unpaired surrogate becomes U+FFFD.
  bool unicodeEscape(uint32_t& cp) {
    if (!hex4(p_, cp)) return false;
    p_ += 4;
    if (cp >= 0xD800 && cp < 0xDC00) {
      uint32_t low;
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && hex4(p_ + 2, low) && low >= 0xDC00 &&
          low < 0xE000) {
        p_ += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    return true;
  }

  // Advances q over bytes that stay as they are in both the decoded and the canonical
  // form: printable ASCII other than '"' and '\\', and valid UTF-8 sequences.
  const char* scanPlain(const char* q) const {
    for (;;) {
      while (end_ - q >= 8 && !needsAttention(load8(q))) q += 8;
      while (q < end_ && static_cast<unsigned char>(*q) >= 0x20 && *q != '"' && *q != '\\' &&
             static_cast<unsigned char>(*q) < 0x80) {
        ++q;
      }
      if (q < end_ && static_cast<unsigned char>(*q) >= 0x80) {
        uint32_t cp;
        size_t n = utf8::DecodeRune(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end_), cp);
        if (n == 0) return q;
        q += n;
        continue;
      }
      return q;
    }
  }

  // A string value, from its text straight to its canonical form: plain runs are copied,
  // escapes are rewritten the way the canonical writer spells the character they stand for.
  bool string() {
    static constexpr char kHex[] = "0123456789abcdef";
    ++p_;
    out_ += '"';
    for (;;) {
      const char* run = p_;
      p_ = scanPlain(p_);
      out_.append(run, p_);
      if (p_ >= end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        out_ += '"';
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        out_ += "\xEF\xBF\xBD";
        ++p_;
        continue;
      }
      ++p_;  // the backslash
      if (p_ >= end_) return false;
      switch (*p_++) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '/': out_ += '/'; break;
        case 'b': out_ += "\\b"; break;
        case 'f': out_ += "\\f"; break;
        case 'n': out_ += "\\n"; break;
        case 'r': out_ += "\\r"; break;
        case 't': out_ += "\\t"; break;
        case 'u': {
          uint32_t cp;
          if (!unicodeEscape(cp)) return false;
          switch (cp) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
              if (cp < 0x20) {
                out_ += "\\u00";
                out_ += kHex[cp >> 4];
                out_ += kHex[cp & 0xF];
              } else {
                utf8::AppendRune(out_, cp);
              }
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  // An object key: its decoded text goes on the key stack, its canonical form to the
  // output. Keys are nearly always plain, and then both are the text itself.
  bool objectKey() {
    const char* start = p_ + 1;
    const char* q = scanPlain(start);
    if (q < end_ && *q == '"') {
      keys_.append(start, q);
      out_.append(p_, static_cast<size_t>(q + 1 - p_));
      p_ = q + 1;
      return true;
    }
    size_t offset = keys_.size();
    if (!decodeString(keys_)) return false;
    emitString(out_, std::string_view(keys_).substr(offset));
    return true;
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out_ += '[';
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out_ += ']';
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      skipSpace();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        out_ += ',';
        skipSpace();
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      out_ += ']';
      return true;
    }
  }

  std::string_view key(const Entry& e) const { return std::string_view(keys_).substr(e.keyOffset, e.keyLength); }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    size_t objectStart = out_.size();
    out_ += '{';
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out_ += '}';
      return true;
    }
    size_t firstEntry = entries_.size();
    size_t keysMark = keys_.size();
    bool inOrder = true;
    for (;;) {
      if (p_ >= end_ || *p_ != '"') return false;
      size_t memberStart = out_.size();
      size_t keyOffset = keys_.size();
      if (!objectKey()) return false;
      skipSpace();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      out_ += ':';
      skipSpace();
      if (!value(depth)) return false;
      Entry entry{static_cast<uint32_t>(keyOffset), static_cast<uint32_t>(keys_.size() - keyOffset), memberStart,
                  out_.size()};
      // A nested object's keys were pushed after this one and are gone again.
      if (inOrder && entries_.size() > firstEntry && !utf16Less(key(entries_.back()), key(entry))) inOrder = false;
      entries_.push_back(entry);
      skipSpace();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        out_ += ',';
        skipSpace();
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      break;
    }
    if (!inOrder && !reorder(objectStart, firstEntry)) return false;
    out_ += '}';
    entries_.resize(firstEntry);
    keys_.resize(keysMark);
    return true;
  }

  // Rewrites the members of the object opened at `objectStart` in key order; false on a
  // repeated key.
  bool reorder(size_t objectStart, size_t firstEntry) {
    size_t n = entries_.size() - firstEntry;
    order_.resize(n);
    for (size_t i = 0; i < n; ++i) order_[i] = static_cast<uint32_t>(firstEntry + i);
    auto less = [this](uint32_t a, uint32_t b) { return utf16Less(key(entries_[a]), key(entries_[b])); };
    if (n <= 32) {
      // Insertion sort: stable, no allocation, and objects are short.
      for (size_t i = 1; i < n; ++i) {
        uint32_t v = order_[i];
        size_t j = i;
        while (j > 0 && less(v, order_[j - 1])) {
          order_[j] = order_[j - 1];
          --j;
        }
        order_[j] = v;
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), less);
    }
    for (size_t i = 1; i < n; ++i) {
      if (key(entries_[order_[i - 1]]) == key(entries_[order_[i]])) return false;
    }
    size_t bodyStart = objectStart + 1;
    moved_.assign(out_, bodyStart, std::string::npos);
    out_.resize(bodyStart);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out_ += ',';
      const Entry& e = entries_[order_[i]];
      out_.append(moved_, e.start - bodyStart, e.end - e.start);
    }
    return true;
  }

  const char* p_;
  const char* end_;
  std::string& out_;
  std::string keys_;
  std::string moved_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> order_;
};

}  // namespace

// ---- Commits ----
//
// A commit's canonical form written straight from the record: its keys are fixed ASCII
// names, so their order is known here, and only the audit metadata (a generic value)
// goes through the JSON core. CommitValue plus WriteCanonical is the reference.

namespace {

class CommitWriter {
 public:
  explicit CommitWriter(std::string& out) : out_(out) {}

  void begin() { out_ += '{'; first_ = true; }
  void end() { out_ += '}'; first_ = false; }
  CommitWriter& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return *this;
  }
  void text(std::string_view v) { emitString(out_, v); }
  void optText(const std::optional<std::string>& v) {
    if (v) {
      text(*v);
    } else {
      out_ += "null";
    }
  }
  void texts(const std::vector<std::string>& list) {
    out_ += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ',';
      text(list[i]);
    }
    out_ += ']';
  }
  Status integer(int64_t v) {
    // Beyond 2^53 the value goes through a double, as the generic path does.
    if (v > -(int64_t{1} << 53) && v < (int64_t{1} << 53)) {
      out_ += std::to_string(v);
      return {};
    }
    auto c = json::WriteCanonical(json::Value(v));
    if (!c) return Fail(c.error());
    out_ += *c;
    return {};
  }
  Status value(const json::Value& v) {
    auto c = json::WriteCanonical(v);
    if (!c) return Fail(c.error());
    out_ += *c;
    return {};
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

void sourceMember(CommitWriter& w, std::string_view name, const std::string& v) {
  if (!v.empty()) w.key(name).text(v);
}

}  // namespace

Result<std::string> canonicalCommit(const Commit& c, bool withID) {
  auto authored = FormatTime(c.AuthoredAt);
  if (!authored) return Fail(authored.error());
  std::string out;
  out.reserve(512 + (c.Deltas ? c.Deltas->size() * 200 : 0));
  CommitWriter w(out);
  w.begin();
  w.key("audit").begin();
  w.key("actor_id").text(c.Audit.ActorID);
  w.key("command_id").text(c.Audit.CommandID);
  w.key("correlation_id").text(c.Audit.CorrelationID);
  w.key("metadata");
  if (c.Audit.Metadata) {
    if (auto ok = w.value(json::Value(*c.Audit.Metadata)); !ok) return Fail(ok.error());
  } else {
    out += "null";
  }
  w.key("operation_id").text(c.Audit.OperationID);
  w.key("user_id").text(c.Audit.UserID);
  w.end();
  w.key("authored_at").text(*authored);
  w.key("base_commit_id").optText(c.BaseCommitID);
  w.key("branch").text(c.Branch);
  w.key("deltas");
  if (c.Deltas) {
    out += '[';
    for (size_t i = 0; i < c.Deltas->size(); ++i) {
      const Delta& d = (*c.Deltas)[i];
      if (i > 0) out += ',';
      w.begin();
      w.key("after_hash").optText(d.AfterHash);
      w.key("expected_hash").optText(d.ExpectedHash);
      w.key("op").text(d.Op);
      w.key("path").text(d.Path);
      w.end();
    }
    out += ']';
  } else {
    out += "null";
  }
  if (withID && !c.ID.empty()) w.key("id").text(c.ID);
  w.key("kind").text(c.Kind);
  w.key("message").text(c.Message);
  w.key("object_type").text(c.ObjectType);
  w.key("parent_commit_ids");
  if (c.ParentCommitIDs) {
    w.texts(*c.ParentCommitIDs);
  } else {
    out += "null";
  }
  w.key("repo_id").text(c.RepoID);
  w.key("schema_version");
  if (auto ok = w.integer(c.SchemaVersion); !ok) return Fail(ok.error());
  w.key("source");
  if (c.Source) {
    const Source& s = *c.Source;
    w.begin();
    sourceMember(w, "base_commit_id", s.BaseCommitID);
    sourceMember(w, "branch", s.Branch);
    if (!s.CommitIDs.empty()) w.key("commit_ids").texts(s.CommitIDs);
    sourceMember(w, "head_commit_id", s.HeadCommitID);
    sourceMember(w, "new_base_commit_id", s.NewBaseCommitID);
    sourceMember(w, "old_base_commit_id", s.OldBaseCommitID);
    sourceMember(w, "old_head_commit_id", s.OldHeadCommitID);
    sourceMember(w, "reverted_commit_id", s.RevertedCommitID);
    sourceMember(w, "rewritten_from_commit_id", s.RewrittenFromCommitID);
    w.end();
  } else {
    out += "null";
  }
  w.key("tree_hash_after").optText(c.TreeHashAfter);
  w.end();
  return out;
}

Result<std::string> canonicalViaValue(std::string_view jsonText) {
  auto value = parseRawJSON(jsonText);
  if (!value) return Fail(value.error());
  return json::WriteCanonical(*value);
}

Result<std::string> CanonicalJSONBytes(std::string_view jsonText) {
  std::string out;
  out.reserve(jsonText.size());
  bool trailing = false;
  if (FastCanonicalizer(jsonText, out).run(trailing)) return out;
  if (trailing) return Fail(NewError("trailing JSON data"));
  return canonicalViaValue(jsonText);
}

}  // namespace ozt::commitengine
