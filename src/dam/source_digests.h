// The SHA-256 of the DAM's stored files as they are on disk now. A derivative's key hashes
// its source's SHA-256, so a version record without one, or a stored file replaced after
// its record was written, would otherwise leave an old derivative in place under a key that
// lies about its source. Each stored file is hashed at most once per build; the digests are
// remembered between builds in the asset cache, by the file's size, modification time,
// device and inode, so a warm build reads no unchanged master. A file changed within the
// last seconds is not remembered (its time stamp could repeat for a second change).
#pragma once

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ozt::dam {

class SourceDigests {
 public:
  // `contentRoot`: where blob keys point; `cacheFile`: where digests are remembered between
  // builds (empty: only for this build).
  SourceDigests(std::string contentRoot, std::string cacheFile);

  // The lower-case hexadecimal SHA-256 of the stored file at `key`, opened below the content
  // root without following links. A missing file: "stored file KEY is missing from the
  // content root ROOT"; a refused one (a key outside the DAM's files, see blob_key.h, a
  // link, not a regular file): "stored file KEY: ...".
  Result<std::string> Digest(std::string_view key);

  // What Digest established for `key` during this build (none before the first call).
  std::optional<std::string> Known(std::string_view key) const;

  // Remembers the digests of this build in the cache file (written whole, atomically).
  Status Save();

  const std::string& ContentRoot() const { return root_; }

 private:
  struct entry {
    int64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string sha256;
    bool fresh = false;  // changed too recently to remember
  };
  void loadLocked();
  std::string pathOf(std::string_view key) const;

  std::string root_;
  std::string cacheFile_;
  mutable std::mutex mu_;
  bool loaded_ = false;
  std::map<std::string, entry> remembered_;  // by absolute path, from earlier builds
  std::map<std::string, entry> current_;     // by key, this build
};

// The SHA-256 text of a record without its optional "sha256:" prefix, trimmed and in lower
// case ("" when none was recorded).
std::string RecordedSHA256(std::string_view recorded);

}  // namespace ozt::dam
