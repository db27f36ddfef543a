// The first-parent history of a commit, fetched so that its length does not multiply the
// store's latency. Each commit names its parent, so a plain walk is one round trip after
// another. This one walks one commit at a time while that stays cheap (cached commits, or a
// few new ones on top of them); once it has fetched `SerialLimit` commits from the store, it
// lists the repository's commit keys (a thousand a request), fetches every listed commit
// that is not cached yet, `Parallelism` at a time, and walks the rest in memory.
//
// Every commit passes GitObjectStore's integrity tests, as in a plain walk. A listed commit
// that is not on the chain costs a fetch and nothing else: the chain only ever follows
// first-parent IDs from the head. A commit that failed to prefetch, or that the listing
// missed, is read again on the walk, so errors are those of a plain walk. A listing that
// fails (a store that does not allow it, say) leaves the walk serial.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "commitengine/git_store.h"
#include "commitengine/types.h"

namespace ozt::commitengine {

struct HistoryFetchOptions {
  int Parallelism = 16;  // commit fetches in flight at most
  int SerialLimit = 16;  // commits fetched one after the other before the listing
  // Called as commits arrive: fetched from the store so far, and known so far (the chain
  // walked plus the commits still to fetch).
  std::function<void(size_t fetched, size_t known)> Progress;
};

// The same list as Engine::WalkFirstParent(head, ""): the head and its first-parent
// ancestors, newest first. An empty head gives an empty list.
Result<std::vector<Commit>> FetchFirstParentHistory(Context& ctx, const GitObjectStore& objects,
                                                    std::string_view head, const HistoryFetchOptions& options = {});

}  // namespace ozt::commitengine
