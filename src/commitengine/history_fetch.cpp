#include "commitengine/history_fetch.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/parallel_for.h"

namespace ozt::commitengine {

namespace {

// Fetches `ids` with up to `parallelism` reads in flight; the commits that read and passed
// their tests, by ID. Failures are left for the walk to meet again.
std::unordered_map<std::string, Commit> prefetch(Context& ctx, const GitObjectStore& objects,
                                                 const std::vector<std::string>& ids, int parallelism,
                                                 const std::function<void()>& fetchedOne) {
  std::unordered_map<std::string, Commit> out;
  std::mutex mu;
  ForEachParallel(ids.size(), parallelism, [&](size_t i) {
    if (ctx.Done()) return;
    auto commit = objects.ReadCommit(ctx, ids[i]);
    std::lock_guard lock(mu);
    if (commit) out.emplace(ids[i], std::move(*commit));
    if (fetchedOne) fetchedOne();
  });
  return out;
}

// The repository's commit IDs, listed on a thread of its own while the walk goes on. The
// walk takes the answer once it has come; leaving early cancels the listing and waits for it.
class BackgroundListing {
 public:
  BackgroundListing(Context& ctx, const GitObjectStore& objects)
      : ctx_(ctx.WithCancel()),
        answer_(std::async(std::launch::async, [this, &objects] { return objects.ListCommitIDs(ctx_); })) {}
  ~BackgroundListing() {
    ctx_.Cancel();
    if (answer_.valid()) answer_.wait();
  }
  BackgroundListing(const BackgroundListing&) = delete;
  BackgroundListing& operator=(const BackgroundListing&) = delete;

  // The answer once it has come, taken at most once.
  std::optional<Result<std::vector<std::string>>> TakeIfReady() {
    if (!answer_.valid() || answer_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      return std::nullopt;
    }
    return answer_.get();
  }

 private:
  Context ctx_;
  std::future<Result<std::vector<std::string>>> answer_;
};

}  // namespace

Result<std::vector<Commit>> FetchFirstParentHistory(Context& ctx, const GitObjectStore& objects,
                                                    std::string_view head, const HistoryFetchOptions& options) {
  std::vector<Commit> chain;
  std::unordered_map<std::string, Commit> prefetched;
  std::unordered_set<std::string> walked;
  size_t fetched = 0;
  size_t pending = 0;  // listed commits not fetched yet
  int serialFetches = 0;
  bool listed = false;
  std::optional<BackgroundListing> listing;  // while it runs
  auto report = [&] {
    if (options.Progress) options.Progress(fetched, chain.size() + pending + 1);
  };

  std::string current(head);
  while (!current.empty()) {
    if (auto live = ctx.Check(); !live) return Fail(live.error());
    if (auto it = prefetched.find(current); it != prefetched.end()) {
      current = it->second.FirstParent();
      chain.push_back(std::move(it->second));
      prefetched.erase(it);
      continue;
    }
    if (listing) {
      if (objects.CommitCached(ctx, current)) {
        listing.reset();  // past the new commits: the rest of the chain is cached
      } else if (auto ids = listing->TakeIfReady()) {
        listing.reset();
        if (*ids) {
          std::vector<std::string> missing;
          for (auto& id : **ids) {
            if (!walked.contains(id) && !objects.CommitCached(ctx, id)) missing.push_back(std::move(id));
          }
          pending = missing.size();
          report();
          prefetched = prefetch(ctx, objects, missing, options.Parallelism, [&] {
            ++fetched;
            if (pending > 0) --pending;
            report();
          });
          pending = 0;
          continue;
        }
      }
    } else if (!listed && serialFetches >= options.SerialLimit && !objects.CommitCached(ctx, current)) {
      listed = true;
      listing.emplace(ctx, objects);
    }
    bool fromStore = false;
    auto commit = objects.ReadCommit(ctx, current, &fromStore);
    if (!commit) return Fail(commit.error());
    if (fromStore) {
      ++serialFetches;
      ++fetched;
    }
    walked.insert(current);
    current = commit->FirstParent();
    chain.push_back(std::move(*commit));
    report();
  }
  return chain;
}

}  // namespace ozt::commitengine
