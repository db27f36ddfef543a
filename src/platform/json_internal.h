// Helpers shared by the JSON reader and writers (not part of the public API).
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/utf8.h"

namespace ozt::json::detail {

using utf8::AppendRune;
using utf8::DecodeRune;


inline uint64_t loadWord(const void* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Bytes that string scanning must look at: '"', '\\', control characters and non-ASCII
// bytes; with kHTML also '<', '>' and '&'.
template <bool kHTML>
struct SpecialTable {
  bool special[256];
  constexpr SpecialTable() : special() {
    for (int c = 0; c < 256; ++c) {
      special[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' ||
                   (kHTML && (c == '<' || c == '>' || c == '&'));
    }
  }
};
template <bool kHTML>
inline constexpr SpecialTable<kHTML> kSpecial{};

// The first special byte in [p, end), or end. Sixteen bytes at a time where SSE2 is
// available (every x86-64), eight at a time otherwise.
template <bool kHTML>
inline const char* findSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative, so one test catches them and controls.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)),
                               _mm_cmplt_epi8(x, space));
    if constexpr (kHTML) {
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                           _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')),
                                                        _mm_cmpeq_epi8(x, _mm_set1_epi8('&')))));
    }
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  // Eight at a time (the whole scan without SSE2, the tail of short strings with it).
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  auto has = [](uint64_t w, unsigned char c) {
    uint64_t x = w ^ (ones * c);
    return (x - ones) & ~x;
  };
  while (end - p >= 8) {
    uint64_t w = loadWord(p);
    uint64_t hit = has(w, '"') | has(w, '\\') | ((w - ones * 0x20) & ~w) | w;
    if constexpr (kHTML) hit |= has(w, '<') | has(w, '>') | has(w, '&');
    if ((hit & highs) != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        // The lowest flagged lane is exact (borrows only run upwards from a true hit).
        return p + (__builtin_ctzll(hit & highs) >> 3);
      }
      break;
    }
    p += 8;
  }
  while (p < end && !kSpecial<kHTML>.special[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

constexpr char kHex[] = "0123456789abcdef";

// How each ASCII byte that needs it is escaped in a JSON string: quote, backslash and
// \b \f \n \r \t by name, every other byte as \u00xx.
struct EscapeTable {
  char seq[128][6] = {};
  unsigned char len[128] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 128; ++c) {
      char named = c == '"' ? '"' : c == '\\' ? '\\' : c == '\b' ? 'b' : c == '\f' ? 'f'
                 : c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : 0;
      seq[c][0] = '\\';
      if (named != 0) {
        seq[c][1] = named;
        len[c] = 2;
      } else {
        seq[c][1] = 'u';
        seq[c][2] = '0';
        seq[c][3] = '0';
        seq[c][4] = kHex[c >> 4];
        seq[c][5] = kHex[c & 0xF];
        len[c] = 6;
      }
    }
  }
};
inline constexpr EscapeTable kEscapes{};

// The shortest decimal digits that read back to a finite, non-zero |d|, and the decimal
// exponent of the first digit: |d| = 0.d1d2...dn × 10^(exp+1), i.e. d1.d2...dn × 10^exp.
struct ShortestDecimal {
  char digits[24];
  int count = 0;
  int exponent = 0;
};

inline ShortestDecimal shortestDecimal(double magnitude) {
  // Scientific notation gives exactly the digits and the exponent: d[.ddd]e[+-]XX.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  (void)ec;
  ShortestDecimal out;
  const char* p = buf;
  while (p < end && *p != 'e') {
    if (*p != '.') out.digits[out.count++] = *p;
    ++p;
  }
  ++p;  // 'e'
  bool negative = *p == '-';
  ++p;
  int e = 0;
  while (p < end) e = e * 10 + (*p++ - '0');
  out.exponent = negative ? -e : e;
  return out;
}

// Converts a valid JSON number literal to the nearest double. A literal too large for a
// double sets `overflow` (and gives ±inf); one too small gives ±0 as usual.
double literalToDouble(std::string_view literal, bool& overflow);

// Whether a valid JSON number literal is plain decimal notation -?(0|[1-9]d*)(.d*[1-9])?
// with at most 15 significant digits. Such a literal is the shortest text of its double
// (any two decimals of at most 15 digits are different doubles), so writers can use its
// digits as they stand. `intDigits` gets the digits before the point ("0" counts as none)
// and `leadingZeros` the zeros right after the point when there are none.
inline bool isPlainShortDecimal(std::string_view literal, int& intDigits, int& leadingZeros) {
  size_t i = literal[0] == '-' ? 1 : 0;
  size_t n = literal.size();
  int significant = 0;
  intDigits = 0;
  leadingZeros = 0;
  if (literal[i] == '0') {
    ++i;
  } else {
    while (i < n && literal[i] >= '0' && literal[i] <= '9') {
      ++i;
      ++intDigits;
    }
    significant = intDigits;
  }
  if (i == n) return significant <= 15;
  if (literal[i] != '.') return false;
  ++i;
  if (intDigits == 0) {
    while (i < n && literal[i] == '0') {
      ++i;
      ++leadingZeros;
    }
  }
  size_t fracStart = i;
  while (i < n && literal[i] >= '0' && literal[i] <= '9') ++i;
  if (i != n || literal[n - 1] == '0') return false;  // an exponent, or trailing zeros
  significant += static_cast<int>(n - fracStart);
  return significant <= 15;
}

// The writers' output buffer: raw pointer writes with explicit room checks, which cost far
// less than std::string's bookkeeping on every small append. reserve() guarantees room
// and hands out the write position; advance() takes it back.
class Sink {
 public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  char* reserve(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void advance(char* q) { p_ = q; }
  char* end() const { return end_; }

  void put(char c) {
    if (p_ == end_) grow(1);
    *p_++ = c;
  }
  void write(const char* s, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
    std::memcpy(p_, s, n);
    p_ += n;
  }
  void write(std::string_view s) { write(s.data(), s.size()); }
  Sink& operator+=(char c) {
    put(c);
    return *this;
  }
  Sink& operator+=(std::string_view s) {
    write(s);
    return *this;
  }
  void append(const char* s, size_t n) { write(s, n); }
  void append(size_t n, char c) { fill(c, n); }
  void fill(char c, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
    std::memset(p_, c, n);
    p_ += n;
  }

  std::string_view view() const { return {buf_.get(), static_cast<size_t>(p_ - buf_.get())}; }
  size_t capacity() const { return static_cast<size_t>(end_ - buf_.get()); }
  void clear() { p_ = buf_.get(); }
  void release() {
    buf_.reset();
    p_ = end_ = nullptr;
  }

 private:
  void grow(size_t n) {
    size_t used = static_cast<size_t>(p_ - buf_.get());
    size_t cap = std::max({capacity() * 2, used + n, size_t{4096}});
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (used > 0) std::memcpy(bigger.get(), buf_.get(), used);
    buf_ = std::move(bigger);
    p_ = buf_.get() + used;
    end_ = buf_.get() + cap;
  }

  std::unique_ptr<char[]> buf_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// A per-thread Sink that keeps its capacity between documents (a fresh buffer would cost
// reallocations and page faults every time); a nested use gets a Sink of its own.
class SinkLease {
 public:
  SinkLease() : owner_(!inUse()), sink_(owner_ ? shared() : own_) {
    if (owner_) inUse() = true;
    sink_.clear();
  }
  ~SinkLease() {
    if (owner_) {
      inUse() = false;
      // Keep what serves ordinary documents; give back what a huge one needed.
      if (sink_.capacity() > (size_t{4} << 20)) sink_.release();
    }
  }
  SinkLease(const SinkLease&) = delete;
  SinkLease& operator=(const SinkLease&) = delete;

  Sink& sink() { return sink_; }

 private:
  static Sink& shared() {
    thread_local Sink sink;
    return sink;
  }
  static bool& inUse() {
    thread_local bool used = false;
    return used;
  }
  bool owner_;
  Sink own_;
  Sink& sink_;
};

// Makes room for `n` more bytes at q.
inline char* ensure(Sink& sink, char* q, size_t n) {
  if (static_cast<size_t>(sink.end() - q) >= n) return q;
  sink.advance(q);
  return sink.reserve(n);
}

// Writes `text` as a JSON string with its quotes. ASCII needing an escape is escaped
// ("<", ">", "&" too when kHTML). Non-ASCII text is copied, except: the compact and indented
// writers escape U+2028 and U+2029 and write bad bytes as \ufffd; the canonical writer
// (kCanonical) keeps every character raw and writes bad bytes as the raw U+FFFD.
template <bool kHTML, bool kCanonical>
void appendQuoted(Sink& sink, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  // Room for the text copied as it is and both quotes; each escape makes more room.
  char* q = sink.reserve(text.size() + 2);
  *q++ = '"';
  auto flush = [&] {
    size_t len = static_cast<size_t>(p - run);
    std::memcpy(q, run, len);
    q += len;
  };
  for (;;) {
    p = findSpecial<kHTML>(p, end);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      flush();
      q = ensure(sink, q, 6 + static_cast<size_t>(end - p) + 1);
      std::memcpy(q, kEscapes.seq[c], 6);
      q += kEscapes.len[c];
      run = ++p;
      continue;
    }
    do {
      uint32_t cp = 0;
      size_t n = DecodeRune(reinterpret_cast<const unsigned char*>(p),
                            reinterpret_cast<const unsigned char*>(end), cp);
      if (n != 0 && (kCanonical || (cp != 0x2028 && cp != 0x2029))) {
        p += n;
        continue;
      }
      flush();
      q = ensure(sink, q, 6 + static_cast<size_t>(end - p) + 1);
      if (n == 0) {
        if constexpr (kCanonical) {
          std::memcpy(q, "\xEF\xBF\xBD", 3);
          q += 3;
        } else {
          std::memcpy(q, "\\ufffd", 6);
          q += 6;
        }
        ++p;
      } else {
        const char escaped[6] = {'\\', 'u', '2', '0', '2', kHex[cp & 0xF]};
        std::memcpy(q, escaped, 6);
        q += 6;
        p += n;
      }
      run = p;
    } while (p < end && static_cast<unsigned char>(*p) >= 0x80);
  }
  flush();
  *q++ = '"';
  sink.advance(q);
}

}  // namespace ozt::json::detail
