/*
 * Queues image objects that are still to be made and makes them together. Add queues an object,
 * Find answers for queued ones not yet made, and Complete works through the queue: remote cache
 * first, then originals copied unchanged, then WebP rendering grouped by source. All three routes
 * store their bytes through writeMade, which records digest and size; FillManifest copies those
 * into the manifest, so it belongs after Complete. byKey_ holds positions in objects_, so dropped
 * entries are marked and stay in place instead of being erased.
 */
#include "derivative/deferred_images.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "derivative/remote_cache.h"
#include "derivative/render_batch.h"
#include "platform/parallel_for.h"
#include "storage/fs_store.h"

namespace ozt::derivative {

namespace {

// The largest size_t, so the test Payload < payloads in Complete leaves dropped objects out
// without a check of its own.
constexpr size_t kDropped = static_cast<size_t>(-1);

struct failure {
  size_t payload;
  size_t order;
  Error cause;
};

// The stored file's bytes, when they are still those its objects' keys were made from: the
// record's SHA-256 (or the file's own, as the build first hashed it) is part of every key,
// and the file may have been replaced since.
Result<std::string> readSource(Context& ctx, ObjectStore& store, const std::string& key,
                               const std::string& sha256) {
  auto got = store.GetObject(ctx, key, storage::GetOptions{});
  if (!got) return Fail(got.error());
  auto bytes = storage::ReadAll(*got->Body);
  // Closed before either result is checked, so a failed read still closes the body. The read error
  // is reported ahead of the close error.
  auto closed = got->Body->Close();
  if (!bytes) return Fail(bytes.error());
  if (!closed) return Fail(closed.error());
  // Without a recorded digest there is nothing to compare, and the bytes are taken as read.
  if (!sha256.empty()) {
    std::string actual = storage::sha256Hex(*bytes);
    if (actual != sha256) {
      return Fail(
          Errorf("stored file {}: its SHA-256 is {}, not the {} its derivatives are made from "
                 "(it changed after its record was written or during the build)",
                 key, actual, sha256));
    }
  }
  return std::move(*bytes);
}

}  // namespace

DeferredImages::DeferredImages(std::shared_ptr<ObjectStore> store, DeferredImagesSettings settings)
    : store_(std::move(store)), settings_(std::move(settings)) {}

const PendingObject* DeferredImages::Find(std::string_view key) const {
  auto it = byKey_.find(key);
  if (it == byKey_.end() || objects_[it->second].Done) return nullptr;
  return &objects_[it->second];
}

void DeferredImages::Add(PendingObject object) {
  auto it = byKey_.find(object.Info.Key);
  if (it != byKey_.end()) {
    // Made already, yet missing from the store again: make it again.
    if (objects_[it->second].Done) objects_[it->second] = std::move(object);
    // While the first object is pending, a second with the same key is ignored, so the object
    // keeps the payload that asked for it first.
    return;
  }
  byKey_.emplace(object.Info.Key, objects_.size());
  objects_.push_back(std::move(object));
}

const storage::ObjectInfo* DeferredImages::FoundInStore(std::string_view key) const {
  auto it = found_.find(key);
  return it == found_.end() ? nullptr : &it->second;
}

void DeferredImages::NoteFoundInStore(const storage::ObjectInfo& info) {
  found_.insert_or_assign(info.Key, info);
}

// Takes back the pending objects of this payload and all later ones: Drop(2) keeps those of
// payload 1 and drops those of 2 and 3. Objects already made stay.
void DeferredImages::Drop(size_t payload) {
  for (PendingObject& object : objects_) {
    // The kDropped test matters when a key was dropped and then added again: without it, a second
    // Drop would reach the old entry and erase the key that now belongs to the new one.
    if (object.Done || object.Payload < payload || object.Payload == kDropped) continue;
    byKey_.erase(object.Info.Key);
    object.Payload = kDropped;
  }
}

// Stores the bytes and marks the object made. Done is set only after the put succeeded, so a
// failed object stays pending for a later Complete.
Status DeferredImages::writeMade(Context& ctx, PendingObject& object, std::string bytes, bool upload) {
  std::string hex = storage::sha256Hex(bytes);
  storage::PutOptions options = object.Options;
  options.ContentLength = static_cast<int64_t>(bytes.size());
  options.Metadata["output-sha256"] = hex;
  storage::ViewReader body(bytes);
  auto put = store_->PutObject(ctx, object.Info.Key, &body, options);
  if (!put) return Fail(Errorf("put derivative {}: {}", object.Info.Key, put.error()));
  // The record carries the "sha256:" prefix, while the stored metadata above holds the bare hex.
  object.Info.SHA256 = "sha256:" + hex;
  object.Info.ByteSize = static_cast<int64_t>(bytes.size());
  object.Done = true;
  if (upload && settings_.Remote != nullptr) {
    // The bytes may be moved away only here, after the put, because body is a view into them.
    settings_.Remote->Upload(object.Info.Key, std::move(bytes), std::move(options));
  }
  return {};
}

// Makes the pending objects of payloads below the given bound, which is itself excluded. A failure
// doesn't stop the other steps; of all failures, one is returned.
std::optional<ImageWorkFailure> DeferredImages::Complete(Context& ctx, size_t payloads) {
  // Planning after this asks the store afresh: the output may change between builds.
  found_.clear();
  std::vector<size_t> todo;
  for (size_t i = 0; i < objects_.size(); ++i) {
    if (!objects_[i].Done && objects_[i].Payload < payloads) todo.push_back(i);
  }
  std::mutex mu;
  std::vector<failure> failures;
  auto fail = [&](size_t payload, size_t order, Error cause) {
    std::lock_guard lock(mu);
    failures.push_back(failure{payload, order, std::move(cause)});
  };

  // 1. The remote cache, before any source is read; derivatives only.
  if (settings_.Remote != nullptr && !todo.empty()) {
    ForEachParallel(todo.size(), settings_.Remote->Parallelism(), [&](size_t t) {
      PendingObject& object = objects_[todo[t]];
      if (object.Passthrough) return;
      auto bytes =
          settings_.Remote->Lookup(ctx, object.Info.Key, object.Info.Width, object.Info.Height);
      // A miss is no failure: the object stays undone and is rendered below.
      if (!bytes) return;
      if (auto st = writeMade(ctx, object, std::move(*bytes), false); !st) {
        fail(object.Payload, t, st.error());
        return;
      }
      ++downloaded_;
      if (settings_.OnDownloaded) settings_.OnDownloaded();
    });
  }

  // 2. Pass-through originals: the source's bytes, unchanged.
  std::vector<SourceBatch> batches;
  std::vector<std::vector<size_t>> jobs;  // per batch: object index of each job
  std::map<std::string, size_t, std::less<>> batchBySource;
  for (size_t t = 0; t < todo.size(); ++t) {
    PendingObject& object = objects_[todo[t]];
    if (object.Done) continue;
    if (object.Passthrough) {
      auto bytes = readSource(ctx, *store_, object.SourceKey, object.SourceSHA256);
      if (!bytes) {
        fail(object.Payload, t,
             Errorf("load source for asset {}: {}", object.AssetID, bytes.error()));
        continue;
      }
      if (auto st = writeMade(ctx, object, std::move(*bytes), false); !st) {
        fail(object.Payload, t, st.error());
        continue;
      }
      ++encoded_;
      if (settings_.OnMade) settings_.OnMade();
      continue;
    }
    // 3. WebP derivatives, gathered by source.
    std::string source = object.SourceKey + '\n' + object.SourceSHA256;
    auto it = batchBySource.find(source);
    if (it == batchBySource.end()) {
      SourceBatch batch;
      batch.Name = object.SourceKey;
      std::string key = object.SourceKey;
      std::string sha256 = object.SourceSHA256;
      ObjectStore* store = store_.get();
      // Key and digest are captured by value, since the load runs after this loop iteration has
      // ended.
      batch.Load = [store, key, sha256](Context& c) { return readSource(c, *store, key, sha256); };
      // A load error names the asset of the batch's first object, even when other assets share the
      // source.
      std::string assetID = object.AssetID;
      batch.WrapLoadError = [assetID](Error e) {
        return Errorf("load source for asset {}: {}", assetID, e);
      };
      it = batchBySource.emplace(std::move(source), batches.size()).first;
      batches.push_back(std::move(batch));
      jobs.emplace_back();
    }
    batches[it->second].Jobs.push_back(
        DerivativeJob{object.Info.Width, object.Info.Height, object.Payload});
    // Must stay in step with the batch's Jobs, as the sink gets only the two positions. If objects
    // 4 and 9 share a source and 7 has another, jobs is {{4, 9}, {7}}, and source 0, job 1 means
    // object 9.
    jobs[it->second].push_back(todo[t]);
  }

  if (!batches.empty()) {
    RenderOptions options;
    options.Quality = settings_.Quality;
    options.Threads = settings_.Threads;
    options.MaxSourceBytes = settings_.MaxSourceBytes;
    options.OnDecoded = [this] {
      ++decoded_;
      if (settings_.OnDecoded) settings_.OnDecoded();
    };
    size_t failedRank = 0;
    options.FailedRank = &failedRank;
    auto sink = [&](size_t source, size_t job, std::string&& webp) -> Status {
      if (auto st = writeMade(ctx, objects_[jobs[source][job]], std::move(webp), true); !st) return st;
      ++encoded_;
      if (settings_.OnMade) settings_.OnMade();
      return {};
    };
    auto stats = RenderDerivatives(ctx, batches, options, sink);
    if (!stats) fail(failedRank, todo.size(), stats.error());
  }

  if (settings_.Remote != nullptr) settings_.Remote->Finish();
  if (failures.empty()) return std::nullopt;
  // Picks the lowest payload, then the lowest order, so the answer doesn't depend on which thread
  // failed first: of (3, 0), (1, 5) and (1, 2) it is (1, 2).
  auto first = std::min_element(failures.begin(), failures.end(), [](const failure& a, const failure& b) {
    return a.payload != b.payload ? a.payload < b.payload : a.order < b.order;
  });
  return ImageWorkFailure{first->payload, first->cause};
}

void DeferredImages::FillManifest(AssetPinManifest& manifest) const {
  for (AssetPin& pin : manifest.Pins) {
    for (DerivativeInfo& info : pin.Derivatives) {
      // Only records planned as missing; one of an object found in the store stays as the
      // store described it.
      if (!info.SHA256.empty() || info.ByteSize != 0) continue;
      auto it = byKey_.find(info.Key);
      // Records of dropped or still pending objects keep their empty digest and zero size.
      if (it == byKey_.end() || !objects_[it->second].Done) continue;
      info.SHA256 = objects_[it->second].Info.SHA256;
      info.ByteSize = objects_[it->second].Info.ByteSize;
    }
  }
}

}  // namespace ozt::derivative
