// The stream is line oriented. Every command is one line, except "data", whose payload is
// either "data <count>\n" followed by exactly <count> bytes, or "data <<DELIM\n" followed by
// lines up to one that is exactly DELIM. Payloads (blobs, messages) may contain anything, so
// they are skipped as a whole; every other line is looked at by its first word.
//
// git reads command lines as C strings and is lenient in places (numbers through strtoumax,
// modes as octal digits in a 16-bit value, a quoted path that fails to unquote taken as
// written). Wherever git's reading could differ from a plain reading of the bytes, the
// check refuses instead of guessing: a NUL in a command line, a data length or mark that is
// not plain digits, a quoted path git would not unquote, text after a quoted path.
#include "content/fast_import_check.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>

#include "content/server_path.h"
#include "platform/safe_dir.h"

namespace ozt::content {

namespace {

Error refuse(std::string_view why) { return Errorf("fast-import stream refused: {}", why); }

bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Reads one path at the start of `rest`: C-style quoted (as git unquotes it), or up to the
// first space (`stopAtSpace`) or the end of the line.
Result<std::string> readPath(std::string_view& rest, bool stopAtSpace) {
  std::string out;
  if (rest.starts_with('"')) {
    size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      char c = rest[i];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (++i >= rest.size()) break;
      char e = rest[i];
      switch (e) {
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'v': out.push_back('\v'); break;
        case '"': case '\\': out.push_back(e); break;
        default:
          // git takes a path it cannot unquote as written, quotes and all: refuse instead.
          if (e >= '0' && e <= '3' && i + 2 < rest.size() && isOctal(rest[i + 1]) && isOctal(rest[i + 2])) {
            out.push_back(static_cast<char>((e - '0') * 64 + (rest[i + 1] - '0') * 8 + (rest[i + 2] - '0')));
            i += 2;
          } else {
            return Fail(refuse("bad escape in quoted path"));
          }
      }
    }
    if (i >= rest.size()) return Fail(refuse("unterminated quoted path"));
    rest.remove_prefix(i + 1);
    return out;
  }
  size_t end = stopAtSpace ? rest.find(' ') : std::string_view::npos;
  if (end == std::string_view::npos) end = rest.size();
  out = std::string(rest.substr(0, end));
  rest.remove_prefix(end);
  return out;
}

// A path git would write: inside the workspace, not in git's own folder (at any depth) nor
// in the tool's metadata folder, and no element named as one of the tool's marks. Names are
// compared ignoring case, as a case-insensitive file system would.
Status checkPath(const std::string& path) {
  if (path.starts_with('/')) return Fail(refuse("absolute path " + Quote(path)));
  auto relative = CheckServerPath(path);
  if (!relative) return Fail(Errorf("fast-import stream refused: {}", relative.error()));
  size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string element = path.substr(i, j - i);
    std::transform(element.begin(), element.end(), element.begin(), [](unsigned char c) { return std::tolower(c); });
    if (element == ".git") return Fail(refuse("path inside .git: " + Quote(path)));
    if (first && element == ".ozt") return Fail(refuse("path inside .ozt: " + Quote(path)));
    if (fs::IsToolMarkName(element))
      return Fail(refuse("a name ozt keeps for its own marks: " + Quote(path)));
    first = false;
    i = j + 1;
  }
  return {};
}

// The mode as git reads it (octal digits up to the space, kept in 16 bits, so "0120000"
// and "2120000" are both a symbolic link); only a regular file's modes pass.
Status checkMode(std::string_view mode) {
  uint16_t value = 0;
  for (char c : mode) {
    if (!isOctal(c)) return Fail(refuse("bad file mode " + Quote(mode)));
    value = static_cast<uint16_t>((value << 3) + (c - '0'));
  }
  switch (value) {
    case 0644: case 0755: case 0100644: case 0100755: return {};
    case 0120000: return Fail(refuse("symbolic link entry"));
    case 0160000: return Fail(refuse("submodule entry"));
    case 0040000: return Fail(refuse("directory entry"));
    default: return Fail(refuse("file mode " + Quote(mode) + " is not a regular file's"));
  }
}

// A data reference as git parses one before a space: a mark ":<digits>", "inline", or an
// object name in hexadecimal.
bool plainDataRef(std::string_view ref) {
  if (ref.starts_with(':')) return isDigits(ref.substr(1));
  if (ref == "inline") return true;
  return (ref.size() == 40 || ref.size() == 64) && isHex(ref);
}

// Nothing may follow a quoted path but the end of the line (or, for a copy or rename
// source, the space before the destination).
Status endOfLine(std::string_view rest) {
  if (!rest.empty()) return Fail(refuse("text after path"));
  return {};
}

}  // namespace

Status CheckFastImportStream(std::string_view stream) {
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t eol = stream.find('\n', pos);
    if (eol == std::string_view::npos) eol = stream.size();
    std::string_view line = stream.substr(pos, eol - pos);
    pos = eol + 1;
    // git reads a command line up to its first NUL; what follows would be read by us alone.
    if (line.find('\0') != std::string_view::npos) return Fail(refuse("NUL byte in command line"));

    if (line.starts_with("data ")) {
      std::string_view arg = line.substr(5);
      if (arg.starts_with("<<")) {
        std::string_view delim = arg.substr(2);
        while (true) {
          if (pos >= stream.size()) return Fail(refuse("data block runs past the end"));
          size_t e = stream.find('\n', pos);
          if (e == std::string_view::npos) e = stream.size();
          bool last = stream.substr(pos, e - pos) == delim;
          pos = e + 1;
          if (last) break;
        }
      } else {
        size_t count = 0;
        auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), count);
        if (!isDigits(arg) || ec != std::errc() || p != arg.data() + arg.size()) {
          return Fail(refuse("bad data length"));
        }
        if (count > stream.size() - std::min(pos, stream.size())) {
          return Fail(refuse("data block runs past the end"));
        }
        pos += count;
        if (pos < stream.size() && stream[pos] == '\n') ++pos;
      }
      continue;
    }
    if (line.starts_with("M ")) {
      std::string_view rest = line.substr(2);
      size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) return Fail(refuse("bad filemodify line"));
      if (auto st = checkMode(rest.substr(0, sp)); !st) return st;
      rest.remove_prefix(sp + 1);
      sp = rest.find(' ');
      if (sp == std::string_view::npos || !plainDataRef(rest.substr(0, sp))) {
        return Fail(refuse("bad filemodify line"));
      }
      rest.remove_prefix(sp + 1);
      auto path = readPath(rest, false);
      if (!path) return Fail(path.error());
      if (auto st = endOfLine(rest); !st) return st;
      if (auto st = checkPath(*path); !st) return st;
      continue;
    }
    if (line.starts_with("D ")) {
      std::string_view rest = line.substr(2);
      auto path = readPath(rest, false);
      if (!path) return Fail(path.error());
      if (auto st = endOfLine(rest); !st) return st;
      if (auto st = checkPath(*path); !st) return st;
      continue;
    }
    if (line.starts_with("C ") || line.starts_with("R ")) {
      std::string_view rest = line.substr(2);
      auto from = readPath(rest, true);
      if (!from) return Fail(from.error());
      if (!rest.starts_with(' ')) return Fail(refuse("bad copy or rename line"));
      rest.remove_prefix(1);
      auto to = readPath(rest, false);
      if (!to) return Fail(to.error());
      if (auto st = endOfLine(rest); !st) return st;
      if (auto st = checkPath(*from); !st) return st;
      if (auto st = checkPath(*to); !st) return st;
      continue;
    }
    if (line.starts_with("option ")) return Fail(refuse("option command " + Quote(line)));
    if (line.starts_with("feature ")) {
      // Only features that read or write nothing outside the repository.
      std::string_view feature = line.substr(8);
      std::string_view name = feature.substr(0, feature.find('='));
      static constexpr std::string_view kAllowed[] = {"date-format", "done", "force", "notes",
                                                      "ls", "get-mark", "cat-blob", "alias"};
      if (std::find(std::begin(kAllowed), std::end(kAllowed), name) == std::end(kAllowed)) {
        return Fail(refuse("feature " + Quote(feature)));
      }
    }
  }
  return {};
}

}  // namespace ozt::content
