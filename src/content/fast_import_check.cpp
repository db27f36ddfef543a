// The stream is line oriented. Every command is one line, except "data", whose payload is
// either "data <count>\n" followed by exactly <count> bytes, or "data <<DELIM\n" followed by
// lines up to one that is exactly DELIM. Payloads (blobs, messages) may contain anything, so
// they are skipped as a whole; every other line is looked at by its first word. Paths are
// the rest of the line, or C-style quoted when they begin with a double quote.
#include "content/fast_import_check.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "content/server_path.h"

namespace ozt::content {

namespace {

Error refuse(std::string_view why) { return Errorf("fast-import stream refused: {}", why); }

// Reads one path at the start of `rest`: quoted or up to `stopAtSpace ? " " : end`.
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
          if (e >= '0' && e <= '3' && i + 2 < rest.size()) {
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

Status checkPath(const std::string& path) {
  if (path.starts_with('/')) return Fail(refuse("absolute path " + Quote(path)));
  auto relative = CheckServerPath(path);
  if (!relative) return Fail(Errorf("fast-import stream refused: {}", relative.error()));
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string element = path.substr(i, j - i);
    std::transform(element.begin(), element.end(), element.begin(), [](unsigned char c) { return std::tolower(c); });
    if (element == ".git") return Fail(refuse("path inside .git: " + Quote(path)));
    i = j + 1;
  }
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
        if (ec != std::errc() || p != arg.data() + arg.size()) return Fail(refuse("bad data length"));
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
      std::string_view mode = rest.substr(0, sp);
      if (mode == "120000" || mode == "160000") {
        return Fail(refuse(mode == "120000" ? "symbolic link entry" : "submodule entry"));
      }
      rest.remove_prefix(sp + 1);
      sp = rest.find(' ');
      if (sp == std::string_view::npos) return Fail(refuse("bad filemodify line"));
      rest.remove_prefix(sp + 1);
      auto path = readPath(rest, false);
      if (!path) return Fail(path.error());
      if (auto st = checkPath(*path); !st) return st;
      continue;
    }
    if (line.starts_with("D ")) {
      std::string_view rest = line.substr(2);
      auto path = readPath(rest, false);
      if (!path) return Fail(path.error());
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
      if (auto st = checkPath(*from); !st) return st;
      if (auto st = checkPath(*to); !st) return st;
      continue;
    }
    if (line.starts_with("option ")) return Fail(refuse("option command " + Quote(line)));
    if (line.starts_with("feature ")) {
      std::string_view feature = line.substr(8);
      for (std::string_view unsafe : {"import-marks", "export-marks", "relative-marks", "no-relative-marks"}) {
        if (feature.starts_with(unsafe)) return Fail(refuse("feature " + Quote(feature)));
      }
    }
  }
  return {};
}

}  // namespace ozt::content
