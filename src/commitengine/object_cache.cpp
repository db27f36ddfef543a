#include "commitengine/object_cache.h"

#include "storage/fs_store.h"

namespace ozt::commitengine {

namespace {

class FSObjectCache final : public ObjectCache {
 public:
  explicit FSObjectCache(std::string root) : files_(std::move(root)) {}

  std::optional<std::string> Load(Context& ctx, std::string_view key) override {
    auto data = files_.Get(ctx, key);
    if (!data) return std::nullopt;
    return std::move(*data);
  }
  bool Contains(Context& ctx, std::string_view key) override {
    auto there = files_.Exists(ctx, key);
    return there && *there;
  }
  void Store(Context& ctx, std::string_view key, std::string_view data) override {
    (void)files_.Put(ctx, key, data);
  }
  void Discard(Context& ctx, std::string_view key) override { (void)files_.Delete(ctx, key); }

 private:
  storage::FSStore files_;
};

}  // namespace

std::shared_ptr<ObjectCache> NewFSObjectCache(std::string root) {
  return std::make_shared<FSObjectCache>(std::move(root));
}

bool CacheableHash(std::string_view hash) {
  constexpr std::string_view kPrefix = "sha256:";
  if (!hash.starts_with(kPrefix) || hash.size() != kPrefix.size() + 64) return false;
  for (char c : hash.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace ozt::commitengine
