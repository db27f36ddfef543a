// A local copy of a repository's content-addressed objects (commits and blobs). Their keys
// name their hashes, so a kept copy is as good as the bucket's once it passes the same
// integrity test; GitObjectStore runs that test on every copy it takes from here, discards
// a copy that fails and fetches the object again. Refs move, so they are never kept.
//
// Nothing here may fail a read: a cache that cannot be read or written is a cache miss.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commitengine/object_store.h"
#include "platform/context.h"

namespace ozt::commitengine {

class ObjectCache {
 public:
  virtual ~ObjectCache() = default;
  // The bytes kept under the object's storage key, unverified; nothing when absent.
  virtual std::optional<std::string> Load(Context& ctx, std::string_view key) = 0;
  // Whether a copy is kept (not whether it is sound).
  virtual bool Contains(Context& ctx, std::string_view key) = 0;
  // Keeps verified bytes. Two writers of the same key write the same bytes, and a reader
  // sees a whole copy or none.
  virtual void Store(Context& ctx, std::string_view key, std::string_view data) = 0;
  // Drops a copy that failed its integrity test.
  virtual void Discard(Context& ctx, std::string_view key) = 0;
};

// Objects as files below `root` (created on first write), one file per storage key, written
// to a temporary file and renamed into place (owner read and write only), so several
// processes can share one root. A kept copy is opened without following any link below the
// root and without blocking, and read only when it is a regular file no larger than the
// limit for its kind of object: a link, a FIFO, a device or an oversized file is a miss.
std::shared_ptr<ObjectCache> NewFSObjectCache(std::string root, ObjectLimits limits = {});

// True for a commit ID or blob hash that may name a cached object: "sha256:" and 64
// lower-case hexadecimal digits. Anything else is read from the store only, so that no
// stored text can steer a cache path.
bool CacheableHash(std::string_view hash);

}  // namespace ozt::commitengine
