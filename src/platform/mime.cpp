/*
 * Finds the media type of a path by its extension, in a map filled first from the built-in table
 * and then from mime.types files. TypeOfPath cuts out the extension and looks it up in the shared
 * system table, which is built on first use and constant afterwards.
 */
#include "platform/mime.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/ascii_text.h"

namespace ozt::mime {

namespace {

// Web formats whose type must not depend on what the machine's files say.
constexpr std::pair<const char*, const char*> kBuiltin[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp4", "video/mp4"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

const std::vector<std::string>& systemFiles() {
  static const std::vector<std::string> files = {
      "/etc/mime.types",
      "/etc/apache2/mime.types",
      "/etc/apache/mime.types",
      "/etc/httpd/conf/mime.types",
  };
  return files;
}

}  // namespace

MediaTypes MediaTypes::FromFiles(const std::vector<std::string>& files) {
  MediaTypes table;
  // Built-ins must go in before the files are read, because the first entry for an extension is
  // the one that stays.
  for (const auto& [ext, type] : kBuiltin) table.types_.emplace(ext, type);
  for (const auto& file : files) table.loadFile(file);
  return table;
}

const MediaTypes& MediaTypes::System() {
  // The files are read on the first call, and later changes to them go unseen until the process
  // restarts.
  static const MediaTypes table = FromFiles(systemFiles());
  return table;
}

void MediaTypes::loadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    // Cutting at "#" before splitting keeps the words of a trailing comment from being taken as
    // extensions. A line left blank by this has no type and is skipped below.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type)) continue;
    // Text without a declared charset is taken as UTF-8, as the built-in entries say.
    if (type.starts_with("text/") && type.find(';') == std::string::npos) type += "; charset=utf-8";
    // A line "text/x-foo foo FOO" stores ".foo" once, with the charset added; a type without
    // extensions adds nothing.
    for (std::string ext; fields >> ext;) {
      // emplace keeps an existing entry: built-in types and earlier files win.
      types_.emplace("." + LowerASCII(ext), type);
    }
  }
}

std::string MediaTypes::byExtension(std::string_view ext) const {
  auto it = types_.find(LowerASCII(ext));
  return it == types_.end() ? std::string() : it->second;
}

std::string_view Extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  // "a/b.tar.gz" gives ".gz", and ".profile" gives the whole name. The result is a view into path,
  // so it must not outlive the text path refers to.
  return dot == std::string_view::npos ? std::string_view{} : base.substr(dot);
}

std::string TypeOfPath(std::string_view path) {
  std::string_view ext = Extension(path);
  std::string type = ext.empty() ? std::string() : MediaTypes::System().byExtension(ext);
  return type.empty() ? "application/octet-stream" : type;
}

}  // namespace ozt::mime
