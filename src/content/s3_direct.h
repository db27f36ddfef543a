// Pulling a branch straight from the content repository in an S3-compatible bucket, without
// the hosted API: the repository engine over our own S3 client materialises the branch's
// tree and reads every file, each object proved untouched by its hash.
//
// The ref is resolved to one commit before anything else is read, so every file comes from
// the same snapshot even while the branch moves. The commit's history is fetched so that
// its length does not multiply the bucket's latency (FetchFirstParentHistory) and replayed
// in memory; the tree goes into the engine's in-memory read cache, so each commit and each
// blob is read once, and the blobs are fetched several at a time (delivered in path order,
// so the outcome is a sequential pull's).
//
// With a cache directory, commits and blobs are kept below it (object_cache_dir.h) and read
// from there first, each copy passing the same integrity tests as a fetched object; the ref
// is always read from the bucket. Reads then run far ahead of the ordered
// writing, so that the few blobs the cache lacks are fetched together.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commitengine/engine.h"
#include "content/pull_source.h"
#include "platform/safe_dir.h"
#include "storage/s3_types.h"

namespace ozt::content {

class S3DirectSource : public PullSource {
 public:
  std::string Bucket;
  std::string Region;
  std::string Endpoint;   // empty: the public service
  std::string AccessKey;  // empty with SecretKey: the default credential sources
  std::string SecretKey;
  std::string RepoID;
  std::string Branch;  // empty: "main"; "sha256:..." names a commit
  // The user's cache directory (UserCacheDir); empty: no object cache.
  std::filesystem::path CacheDir;
  // Called after each file is written (count so far, total).
  std::function<void(size_t, size_t)> Progress;
  // Called while the history is fetched (commits fetched from the bucket, commits known).
  std::function<void(size_t, size_t)> HistoryProgress;
  // Blob reads in flight at most.
  int Parallelism = 16;
  // What the pull passed over and went on without (a cache folder it would not use).
  std::vector<std::string> Warnings;

  struct PullResult {
    size_t files = 0;
    std::string ref;
    std::string repoID;
  };
  // Replaces the checked `target` with the ref's files in the normalised layout (WriteTree); a
  // failure leaves the previous target as it was.
  Result<PullResult> PullTo(Context& ctx, fs::CheckedDir& target);

  // The S3 client's settings: backend "minio" with path-style addressing when an endpoint is
  // given, else "aws".
  storage::ClientConfig clientConfig() const;
  // The S3 client, the object store chain (with the object cache when there is a cache
  // directory) and an engine with an in-memory read cache.
  Result<std::unique_ptr<commitengine::Engine>> buildEngine(Context& ctx);

  // The tree at the ref (path to blob hash); pins the ref's commit for the reads after it.
  Result<std::map<std::string, std::string>> listTree(Context& ctx, const std::string& ref) override;
  // One file of the pinned commit (or of the ref, before listTree ran).
  Result<std::string> readFile(Context& ctx, const std::string& ref, const std::string& path) override;
  Status readFiles(Context& ctx, const std::string& ref, const std::vector<std::string>& paths,
                   const FileReceiver& receive) override;

 private:
  const std::string& readRef(const std::string& ref) const { return pinned_ ? *pinned_ : ref; }

  std::unique_ptr<commitengine::Engine> engine_;
  std::shared_ptr<commitengine::GitObjectStore> objects_;
  std::shared_ptr<commitengine::ReadCache> readCache_;
  std::optional<std::string> pinned_;  // the commit ID the ref named when its tree was read
};

}  // namespace ozt::content
