/*
 * Keeps object copies as files under one root and looks them up by storage key. Load and Contains
 * open the file beneath the root themselves, while Store and Discard go through the FSStore over
 * that same root and ignore its result. A failed open, size check or read therefore reaches the
 * caller as a miss, and a failed write shows only as a later miss.
 */
#include "commitengine/object_cache.h"

#include "platform/fs.h"
#include "platform/open_beneath.h"
#include "storage/fs_store.h"

namespace ozt::commitengine {

namespace {

class FSObjectCache final : public ObjectCache {
 public:
  FSObjectCache(std::string root, ObjectLimits limits) : files_(std::move(root)), limits_(limits) {}

  std::optional<std::string> Load(Context&, std::string_view key) override {
    auto opened = fs::OpenRegularBeneath(files_.Root(), key);
    if (!opened) return std::nullopt;
    int64_t limit = ObjectLimitFor(limits_, key);
    if (limit > 0 && opened->st.st_size > limit) return std::nullopt;
    // An empty object is a hit with no bytes, which differs from the nullopt of a miss.
    if (opened->st.st_size == 0) return std::string();
    auto data = fs::ReadAllFrom(opened->fd.get(), std::string(key),
                                static_cast<size_t>(opened->st.st_size));
    // A file that grew while it was read is no copy of the object either.
    if (!data || (limit > 0 && static_cast<int64_t>(data->size()) > limit)) return std::nullopt;
    return std::move(*data);
  }
  bool Contains(Context&, std::string_view key) override {
    return static_cast<bool>(fs::OpenRegularBeneath(files_.Root(), key));
  }
  void Store(Context& ctx, std::string_view key, std::string_view data) override {
    (void)files_.Put(ctx, key, data);
  }
  void Discard(Context& ctx, std::string_view key) override { (void)files_.Delete(ctx, key); }

 private:
  storage::FSStore files_;
  ObjectLimits limits_;
};

}  // namespace

std::shared_ptr<ObjectCache> NewFSObjectCache(std::string root, ObjectLimits limits) {
  return std::make_shared<FSObjectCache>(std::move(root), limits);
}

bool CacheableHash(std::string_view hash) {
  constexpr std::string_view kPrefix = "sha256:";
  // The length test (7 + 64 = 71) comes first, so the loop below sees exactly 64 characters.
  if (!hash.starts_with(kPrefix) || hash.size() != kPrefix.size() + 64) return false;
  for (char c : hash.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace ozt::commitengine
