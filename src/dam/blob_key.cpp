/*
 * Checks a blob key as text alone, without touching the file system: it goes once through the
 * parts between slashes and words each refusal through one helper.
 */
#include "dam/blob_key.h"

namespace ozt::dam {

namespace {

Status refuse(std::string_view key, std::string_view reason) {
  return Fail(Errorf("stored file {}: {}", key, reason));
}

}  // namespace

Status CheckStoredFileKey(std::string_view key) {
  if (key.find('\0') != std::string_view::npos) return refuse(key, "the key holds a NUL byte");
  if (key.starts_with('/')) {
    return refuse(key,
                  "is an absolute path; a blob key names a file below dam/ of the content root");
  }
  bool first = true;
  bool belowDAM = false;
  size_t start = 0;
  // Runs for start equal to the size too, so a trailing slash yields a last empty part, which is
  // skipped like a doubled slash: "dam//a.jpg" passes, while "dam/" ends with belowDAM still false
  // and is refused.
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view part = key.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part.front() == '.') {
      return refuse(key,
                    "a part of the key begins with \".\" (hidden files and folders, \".\" and "
                    "\"..\" are never read)");
    }
    if (first) {
      if (part != kDAMFolder) break;
      first = false;
      continue;
    }
    belowDAM = true;
  }
  if (!belowDAM) return refuse(key, "is not below dam/, the DAM's folder of the content root");
  return {};
}

}  // namespace ozt::dam
