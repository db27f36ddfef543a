// libFuzzer target of the fast-import stream check. For every stream the check accepts, a
// second reading modelled on git fast-import's own parser (C-string command lines,
// strtoumax lengths and marks, 16-bit octal modes, C-style unquoting that falls back to the
// raw text) lists the file changes git would make, and each must keep the check's promise:
// a relative path inside the workspace, nothing in a ".git" folder or the top ".ozt" folder,
// and no mode but a regular file's. Any change that breaks it aborts.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "content/fast_import_check.h"

namespace {

struct Change {
  std::string line;  // the command, for the report
  std::string path;
  bool hasMode = false;
  uint16_t mode = 0;
};

// git's unquote_c_style: false when `p` does not start a well-formed quoted string.
bool unquote(std::string_view p, std::string& out, size_t& end) {
  if (p.empty() || p[0] != '"') return false;
  out.clear();
  size_t i = 1;
  while (true) {
    while (i < p.size() && p[i] != '"' && p[i] != '\\' && p[i] != '\0') out.push_back(p[i++]);
    if (i >= p.size() || p[i] == '\0') return false;
    if (p[i++] == '"') {
      end = i;
      return true;
    }
    if (i >= p.size()) return false;
    char ch = p[i++];
    switch (ch) {
      case 'a': ch = '\a'; break;
      case 'b': ch = '\b'; break;
      case 'f': ch = '\f'; break;
      case 'n': ch = '\n'; break;
      case 'r': ch = '\r'; break;
      case 't': ch = '\t'; break;
      case 'v': ch = '\v'; break;
      case '\\': case '"': break;
      case '0': case '1': case '2': case '3': {
        int ac = (ch - '0') << 6;
        if (i >= p.size() || p[i] < '0' || p[i] > '7') return false;
        ac |= (p[i++] - '0') << 3;
        if (i >= p.size() || p[i] < '0' || p[i] > '7') return false;
        ac |= p[i++] - '0';
        ch = static_cast<char>(ac);
        break;
      }
      default: return false;
    }
    out.push_back(ch);
  }
}

// A C string: git reads what it stores up to the first NUL.
std::string cString(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

// A path to the end of the line; false when git would stop the import.
bool pathToEnd(std::string_view p, std::string& path) {
  std::string uq;
  size_t end = 0;
  if (unquote(p, uq, end)) {
    if (end != p.size()) return false;  // "Garbage after path"
    path = cString(uq);
    return true;
  }
  path = std::string(p);
  return true;
}

// strtoumax's reading of decimal text: spaces, a sign, digits. Returns the characters used
// (0 when no digits).
size_t strtoumaxLike(std::string_view s, uintmax_t& value) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t digits = i;
  value = 0;
  bool overflow = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    uintmax_t next = value * 10 + static_cast<uintmax_t>(s[i] - '0');
    if (next / 10 != value) overflow = true;
    value = next;
    ++i;
  }
  if (i == digits) return 0;
  if (overflow) value = UINTMAX_MAX;
  else if (negative) value = static_cast<uintmax_t>(0) - value;
  return i;
}

// The file changes git would apply, up to the point where it would stop.
std::vector<Change> gitReading(std::string_view stream) {
  std::vector<Change> changes;
  size_t pos = 0;
  auto nextLine = [&](std::string_view& line) {
    if (pos >= stream.size()) return false;
    size_t eol = stream.find('\n', pos);
    if (eol == std::string_view::npos) eol = stream.size();
    line = stream.substr(pos, eol - pos);
    pos = eol + 1;
    return true;
  };
  std::string_view raw;
  while (nextLine(raw)) {
    std::string line = cString(raw);
    std::string_view cmd = line;
    if (cmd.starts_with("data ")) {
      if (cmd.starts_with("data <<")) {
        std::string term = cString(raw.substr(7));
        size_t termLen = raw.size() - 7;
        std::string_view payload;
        while (true) {
          if (!nextLine(payload)) return changes;  // EOF in data
          if (payload.size() == termLen && cString(payload) == term) break;
        }
      } else {
        uintmax_t count = 0;
        strtoumaxLike(cmd.substr(5), count);
        if (count > stream.size() - std::min(pos, stream.size())) return changes;
        pos += static_cast<size_t>(count);
        if (pos < stream.size() && stream[pos] == '\n') ++pos;
      }
      continue;
    }
    if (cmd.starts_with("M ")) {
      std::string_view p = cmd.substr(2);
      uint16_t mode = 0;
      size_t i = 0;
      for (; i < p.size() && p[i] != ' '; ++i) {
        if (p[i] < '0' || p[i] > '7') return changes;  // "Corrupt mode"
        mode = static_cast<uint16_t>((mode << 3) + (p[i] - '0'));
      }
      if (i >= p.size()) return changes;
      p.remove_prefix(i + 1);
      switch (mode) {
        case 0644: case 0755: mode |= 0100000; break;
        case 0100644: case 0100755: case 0120000: case 0040000: case 0160000: break;
        default: return changes;
      }
      if (p.starts_with(':')) {
        uintmax_t mark = 0;
        size_t used = strtoumaxLike(p.substr(1), mark);
        if (used == 0 || 1 + used >= p.size() || p[1 + used] != ' ') return changes;
        p.remove_prefix(2 + used);
      } else if (p.starts_with("inline ")) {
        p.remove_prefix(7);
      } else {
        size_t n = 0;
        while (n < p.size() && std::isxdigit(static_cast<unsigned char>(p[n]))) ++n;
        if (n != 40 && n != 64) return changes;
        if (n >= p.size() || p[n] != ' ') return changes;
        p.remove_prefix(n + 1);
      }
      Change change{line, {}, true, mode};
      if (!pathToEnd(p, change.path)) return changes;
      changes.push_back(std::move(change));
      continue;
    }
    if (cmd.starts_with("D ")) {
      Change change{line, {}, false, 0};
      if (!pathToEnd(cmd.substr(2), change.path)) return changes;
      changes.push_back(std::move(change));
      continue;
    }
    if (cmd.starts_with("C ") || cmd.starts_with("R ")) {
      std::string_view p = cmd.substr(2);
      std::string source;
      size_t end = 0;
      if (unquote(p, source, end)) {
        source = cString(source);
      } else {
        end = p.find(' ');
        if (end == std::string_view::npos) return changes;
        source = std::string(p.substr(0, end));
      }
      if (end >= p.size() || p[end] != ' ') return changes;
      Change from{line, source, false, 0};
      Change to{line, {}, false, 0};
      if (!pathToEnd(p.substr(end + 1), to.path)) return changes;
      changes.push_back(std::move(from));
      changes.push_back(std::move(to));
      continue;
    }
  }
  return changes;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Why the change breaks the promise, or empty.
std::string broken(const Change& c) {
  if (c.hasMode && c.mode != 0100644 && c.mode != 0100755) return "mode is not a regular file's";
  if (c.path.empty()) return "empty path";
  if (c.path[0] == '/') return "absolute path";
  size_t i = 0;
  bool first = true;
  while (i <= c.path.size()) {
    size_t j = c.path.find('/', i);
    if (j == std::string::npos) j = c.path.size();
    std::string element = lower(std::string_view(c.path).substr(i, j - i));
    if (element.empty() || element == "." || element == "..") return "path leaves the workspace";
    if (element == ".git") return "path inside .git";
    if (first && element == ".ozt") return "path inside .ozt";
    first = false;
    i = j + 1;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  if (!ozt::content::CheckFastImportStream(stream)) return 0;
  for (const Change& change : gitReading(stream)) {
    if (std::string why = broken(change); !why.empty()) {
      std::fprintf(stderr, "accepted stream breaks the promise: %s: %s\n", why.c_str(), change.line.c_str());
      std::abort();
    }
  }
  return 0;
}
