// Media types by file extension: a built-in table of the common web formats, completed by
// the system's mime.types files. The built-in entries win, so the types the tool sends for
// web formats are the same on every machine.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ozt::mime {

class MediaTypes {
 public:
  // The built-in table plus /etc/mime.types and the other usual system files, loaded once.
  static const MediaTypes& System();

  // The built-in table plus the given files in mime.types format (a type, then its
  // extensions without dots; "#" starts a comment). Missing files are skipped.
  static MediaTypes FromFiles(const std::vector<std::string>& files);

  // The type for an extension with its leading dot (".png"), matched without regard to
  // case; empty when unknown.
  std::string byExtension(std::string_view ext) const;

 private:
  void loadFile(const std::string& path);
  std::map<std::string, std::string, std::less<>> types_;  // lower-case ".ext" -> type
};

// The extension of the last element of a slash path: from the last "." after the last
// "/", dot included; empty when there is none ("a/b.c/file" has none).
std::string_view Extension(std::string_view path);

// The media type of a file path, "application/octet-stream" when unknown.
std::string TypeOfPath(std::string_view path);

}  // namespace ozt::mime
