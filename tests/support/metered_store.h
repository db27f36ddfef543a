// An object store wrapper for tests and benchmarks that counts the objects read, the
// listings, and how many reads were in flight at once; each read can be slowed down so that
// reads really overlap, listings can be slowed down or refused as a store without list
// rights does.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commitengine/object_store.h"

namespace ozt::support {

class MeteredStore final : public commitengine::ObjectStore {
 public:
  explicit MeteredStore(std::shared_ptr<commitengine::ObjectStore> inner) : inner_(std::move(inner)) {}
  Result<std::string> Get(Context& ctx, std::string_view key) override {
    Enter enter(*this);
    return inner_->Get(ctx, key);
  }
  Result<std::map<std::string, std::string>> GetBatch(Context& ctx, const std::vector<std::string>& keys) override {
    return inner_->GetBatch(ctx, keys);
  }
  Result<commitengine::ObjectWithETag> GetWithETag(Context& ctx, std::string_view key) override {
    Enter enter(*this);
    return inner_->GetWithETag(ctx, key);
  }
  Result<std::vector<std::string>> ListByPrefix(Context& ctx, std::string_view prefix) override {
    ++lists;
    if (refuseLists) return Fail(NewError("listing refused"));
    if (listDelay.count() > 0 && ctx.Wait(listDelay)) {
      ++listsCanceled;
      return Fail(*ctx.Err());
    }
    return inner_->ListByPrefix(ctx, prefix);
  }
  Result<std::string> PutConditional(Context& ctx, std::string_view k, std::string_view d, std::string_view e) override {
    return inner_->PutConditional(ctx, k, d, e);
  }
  Status PutIfAbsent(Context& ctx, std::string_view k, std::string_view d) override { return inner_->PutIfAbsent(ctx, k, d); }

  std::atomic<int> reads{0};
  std::atomic<int> lists{0};
  std::atomic<int> listsCanceled{0};  // listings given up by their caller while delayed
  std::atomic<bool> refuseLists{false};
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::chrono::milliseconds delay{0};      // each read
  std::chrono::milliseconds listDelay{0};  // each listing, cut short by cancellation

 private:
  struct Enter {
    explicit Enter(MeteredStore& s) : s_(s) {
      ++s_.reads;
      int now = ++s_.inFlight;
      int seen = s_.maxInFlight.load();
      while (now > seen && !s_.maxInFlight.compare_exchange_weak(seen, now)) {
      }
      if (s_.delay.count() > 0) std::this_thread::sleep_for(s_.delay);
    }
    ~Enter() { --s_.inFlight; }
    MeteredStore& s_;
  };
  std::shared_ptr<commitengine::ObjectStore> inner_;
};

}  // namespace ozt::support
