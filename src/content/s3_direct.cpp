#include "content/s3_direct.h"

#include <fmt/format.h>

#include <algorithm>

#include "commitengine/history_fetch.h"
#include "commitengine/memory_cache.h"
#include "commitengine/object_store.h"
#include "commitengine/parallel_reads.h"
#include "content/object_cache_dir.h"
#include "content/tree_writer.h"
#include "storage/client.h"

namespace ozt::content {

storage::ClientConfig S3DirectSource::clientConfig() const {
  storage::ClientConfig config;
  config.Backend = Endpoint.empty() ? "aws" : "minio";
  config.Endpoint = Endpoint;
  config.Region = Region;
  config.Bucket = Bucket;
  config.AccessKeyID = AccessKey;
  config.SecretAccessKey = SecretKey;
  config.UsePathStyle = !Endpoint.empty();
  return config;
}

Result<std::unique_ptr<commitengine::Engine>> S3DirectSource::buildEngine(Context& ctx) {
  auto client = storage::NewClient(ctx, clientConfig());
  if (!client) return Fail(Errorf("create S3 client: {}", client.error()));
  std::shared_ptr<storage::ObjectStore> store(std::move(*client));
  std::shared_ptr<commitengine::ObjectCache> cache;
  // A ref or commit is a small JSON record; a blob is one content file.
  commitengine::ObjectLimits limits{
      .refs = 1 << 20, .commits = 1 << 20, .blobs = 256 << 20, .other = 64 << 20};
  // A cache folder that cannot be made, or that others could write to, leaves the pull
  // without a cache, not failed.
  if (!CacheDir.empty()) {
    if (auto root = OpenS3ObjectCacheRoot(CacheDir, Endpoint, Bucket)) {
      cache = commitengine::NewFSObjectCache(root->string(), limits);
    } else {
      Warnings.push_back(fmt::format("object cache not used: {}", root.error()));
    }
  }
  objects_ = commitengine::NewGitObjectStore(
      commitengine::NewS3ObjectStore(std::move(store), limits), RepoID, std::move(cache));
  readCache_ = commitengine::NewMemoryReadCache();
  return commitengine::NewEngine(objects_, readCache_);
}

Result<std::map<std::string, std::string>> S3DirectSource::listTree(Context& ctx, const std::string& ref) {
  // One commit for the whole pull: a branch name is read once, here.
  std::string commitID = ref;
  if (!ref.starts_with("sha256:")) {
    auto branch = engine_->ReadBranch(ctx, RepoID, ref);
    if (!branch) return Fail(branch.error());
    commitID = branch->HeadCommitID;
  }
  commitengine::Tree tree;
  if (!commitID.empty()) {  // a branch without commits holds no files
    // What the engine's ReadTree does, with the history fetched many commits at a time.
    commitengine::HistoryFetchOptions options;
    options.Progress = HistoryProgress;
    auto history = commitengine::FetchFirstParentHistory(ctx, *objects_, commitID, options);
    if (!history) return Fail(history.error());
    std::reverse(history->begin(), history->end());
    auto replayed = commitengine::ReplayCommits(*history);
    if (!replayed) return Fail(replayed.error());
    tree = std::move(*replayed);
    // The file reads of this commit answer from the tree, without walking again.
    (void)readCache_->SetTree(ctx, RepoID, commitID, tree);
  }
  pinned_ = commitID;
  return std::map<std::string, std::string>(tree.begin(), tree.end());
}

Result<std::string> S3DirectSource::readFile(Context& ctx, const std::string& ref, const std::string& path) {
  return engine_->ReadFile(ctx, RepoID, readRef(ref), path);
}

Status S3DirectSource::readFiles(Context& ctx, const std::string& ref, const std::vector<std::string>& paths,
                                 const FileReceiver& receive) {
  // With the object cache, most reads answer at once from disk: a wide window lets the few
  // blobs that must come from the bucket, far apart in path order, be fetched together.
  return commitengine::ReadFilesInOrder(ctx, *engine_, RepoID, readRef(ref), paths, receive,
                                        {.Parallelism = Parallelism, .Window = objects_->HasCache() ? 1024 : 0});
}

Result<S3DirectSource::PullResult> S3DirectSource::PullTo(Context& ctx, fs::CheckedDir& target) {
  auto engine = buildEngine(ctx);
  if (!engine) return Fail(Errorf("s3 direct: create engine: {}", engine.error()));
  engine_ = std::move(*engine);
  pinned_.reset();
  std::string ref = Branch.empty() ? "main" : Branch;
  auto tree = listTree(ctx, ref);
  if (!tree) return Fail(Errorf("s3 direct: read tree at {}: {}", ref, tree.error()));
  std::vector<std::string> paths;
  paths.reserve(tree->size());
  for (const auto& [path, _] : *tree) paths.push_back(path);
  TreeWriteOptions options{"s3 direct", Progress};
  auto written = WriteTree(ctx, *this, ref, std::move(paths), target, options);
  if (!written) return Fail(written.error());
  return PullResult{*written, ref, RepoID};
}

}  // namespace ozt::content
