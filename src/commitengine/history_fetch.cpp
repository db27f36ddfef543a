#include "commitengine/history_fetch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace ozt::commitengine {

namespace {

// Fetches `ids` with up to `parallelism` reads in flight; the commits that read and passed
// their tests, by ID. Failures are left for the walk to meet again.
std::unordered_map<std::string, Commit> prefetch(Context& ctx, const GitObjectStore& objects,
                                                 const std::vector<std::string>& ids, int parallelism,
                                                 const std::function<void()>& fetchedOne) {
  std::unordered_map<std::string, Commit> out;
  std::mutex mu;
  std::atomic<size_t> next{0};
  auto work = [&] {
    while (!ctx.Done()) {
      size_t i = next.fetch_add(1);
      if (i >= ids.size()) return;
      auto commit = objects.ReadCommit(ctx, ids[i]);
      std::lock_guard lock(mu);
      if (commit) out.emplace(ids[i], std::move(*commit));
      if (fetchedOne) fetchedOne();
    }
  };
  size_t threads = std::min(ids.size(), static_cast<size_t>(std::max(parallelism, 1)));
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (size_t t = 0; t < threads; ++t) workers.emplace_back(work);
  for (auto& w : workers) w.join();
  return out;
}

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
    if (!listed && serialFetches >= options.SerialLimit && !objects.CommitCached(ctx, current)) {
      listed = true;
      auto ids = objects.ListCommitIDs(ctx);
      if (ids) {
        std::vector<std::string> missing;
        for (auto& id : *ids) {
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
