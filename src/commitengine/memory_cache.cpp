/*
 * Keeps trees and single-file answers in two maps keyed by repository ID and commit ID, both
 * guarded by mu_. A file lookup tries the stored file answers first, then derives an answer from
 * the commit's tree if one is held. Each get and set checks the context before taking the lock. An
 * entry stays until it is overwritten or the cache is destroyed.
 */
#include "commitengine/memory_cache.h"

namespace ozt::commitengine {

namespace {

std::pair<std::string, std::string> keyOf(std::string_view repoID, std::string_view commitID) {
  return {std::string(repoID), std::string(commitID)};
}

}  // namespace

Result<TreeLookup> MemoryReadCache::GetTree(Context& ctx, std::string_view repoID, std::string_view commitID) {
  if (auto live = ctx.Check(); !live) return Fail(live.error());
  std::shared_ptr<const Tree> tree;
  {
    std::lock_guard lock(mu_);
    auto it = trees_.find(keyOf(repoID, commitID));
    if (it == trees_.end()) return TreeLookup{};
    tree = it->second;
  }
  // The copy is made after the lock is released; the shared pointer keeps this tree alive even if
  // SetTree replaces the entry meanwhile.
  return TreeLookup{*tree, true};
}

Status MemoryReadCache::SetTree(Context& ctx, std::string_view repoID, std::string_view commitID, const Tree& tree) {
  if (auto live = ctx.Check(); !live) return live;
  // Copied before locking, so other threads do not wait while a large tree is duplicated.
  auto stored = std::make_shared<const Tree>(tree);
  std::lock_guard lock(mu_);
  trees_[keyOf(repoID, commitID)] = std::move(stored);
  return {};
}

Result<FileHashLookup> MemoryReadCache::GetFileHash(Context& ctx, std::string_view repoID,
                                                    std::string_view commitID, std::string_view path) {
  if (auto live = ctx.Check(); !live) return Fail(live.error());
  std::lock_guard lock(mu_);
  auto key = keyOf(repoID, commitID);
  if (auto files = files_.find(key); files != files_.end()) {
    if (auto it = files->second.find(path); it != files->second.end()) return it->second;
  }
  auto tree = trees_.find(key);
  // Without a tree the result is a default lookup. With one, hit is set even for a missing path,
  // which makes the absence a real answer.
  if (tree == trees_.end()) return FileHashLookup{};
  FileHashLookup answer;
  answer.hit = true;
  if (auto it = tree->second->find(std::string(path)); it != tree->second->end()) {
    answer.hash = it->second;
    answer.exists = true;
  }
  return answer;
}

Status MemoryReadCache::SetFileHash(Context& ctx, std::string_view repoID, std::string_view commitID,
                                    std::string_view path, std::string_view hash, bool exists) {
  if (auto live = ctx.Check(); !live) return live;
  std::lock_guard lock(mu_);
  files_[keyOf(repoID, commitID)][std::string(path)] = FileHashLookup{std::string(hash), exists, true};
  return {};
}

std::shared_ptr<MemoryReadCache> NewMemoryReadCache() { return std::make_shared<MemoryReadCache>(); }

}  // namespace ozt::commitengine
