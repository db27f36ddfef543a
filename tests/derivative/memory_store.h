// An in-memory store for planner tests that counts every call, so tests can see that a
// rebuild reads and writes nothing, and can be told to fail a head or a put.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "derivative/object_store.h"
#include "storage/errors.h"

namespace ozt::testing {

// The mutex protects the map and the counters during store calls, but tests read and set the
// public fields without it, so they should do so while no call is running.
class MemoryStore final : public derivative::ObjectStore {
 public:
  struct Object {
    std::string data;
    storage::PutOptions options;
  };

  Result<storage::GetResult> GetObject(Context&, std::string_view key,
                                       const storage::GetOptions&) override {
    std::lock_guard lock(mu_);
    // Counted before the lookup, so a miss counts as a read too.
    ++gets;
    auto it = objects.find(std::string(key));
    if (it == objects.end()) return Fail(errors::NotFoundErr("memory.GetObject", "not found"));
    storage::GetResult result;
    result.Key = std::string(key);
    result.Size = static_cast<int64_t>(it->second.data.size());
    result.Body = storage::NewBytesReader(it->second.data);
    return result;
  }

  Result<storage::ObjectInfo> HeadObject(Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    ++heads;
    // Matches one exact key, and an empty failHead turns it off. The error is not of the not-found
    // kind, so callers can be tested for telling a broken store from a missing object.
    if (!failHead.empty() && key == failHead) return Fail(NewError("disk on fire"));
    auto it = objects.find(std::string(key));
    if (it == objects.end()) return Fail(errors::NotFoundErr("memory.HeadObject", "not found"));
    storage::ObjectInfo info;
    info.Key = std::string(key);
    info.Size = static_cast<int64_t>(it->second.data.size());
    info.ContentType = it->second.options.ContentType;
    info.Metadata = it->second.options.Metadata;
    return info;
  }

  Result<storage::PutResult> PutObject(Context&, std::string_view key, storage::Reader* body,
                                       const storage::PutOptions& options) override {
    // The body is read before the lock is taken; if reading fails, no put is counted.
    auto data = storage::ReadAll(*body);
    if (!data) return Fail(data.error());
    std::lock_guard lock(mu_);
    ++puts;
    // A refused put is still counted, but the stored objects stay unchanged.
    if (failPuts) return Fail(NewError("quota exceeded"));
    objects[std::string(key)] = Object{std::move(*data), options};
    return storage::PutResult{};
  }

  // Places an object without counting a put, with default options and so no metadata, replacing
  // what the key held.
  void Seed(const std::string& key, std::string data) {
    std::lock_guard lock(mu_);
    objects[key] = Object{std::move(data), {}};
  }

  // Clears the counters while objects and failure switches stay, so a rebuild can be measured on
  // its own.
  void ResetCounts() { gets = heads = puts = 0; }

  std::map<std::string, Object> objects;
  int gets = 0;
  int heads = 0;
  int puts = 0;
  std::string failHead;
  bool failPuts = false;

 private:
  std::mutex mu_;
};

}  // namespace ozt::testing
