// The first-parent history of a commit, fetched so that its length does not multiply the
// store's latency. Each commit names its parent, so a plain walk is one round trip after
// another. This one walks one commit at a time, which is all a pull needs when the commits
// are cached or only a few are new. Once it has fetched `SerialLimit` commits from the
// store, it starts listing the repository's commit keys (a thousand a request) in the
// background and goes on walking while the listing runs. When the listing answers, every
// listed commit not walked or cached yet is fetched, `Parallelism` at a time, and the rest
// walked in memory; a walk that reaches cached commits first cancels the listing.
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
  // Commits fetched one after the other before the listing starts: a listing costs a
  // request per thousand commits, more than a few new commits on a cached history do.
  int SerialLimit = 16;
  // Called as commits arrive: fetched from the store so far, and known so far (the chain
  // walked plus the commits still to fetch).
  std::function<void(size_t fetched, size_t known)> Progress;
};

// The same list as Engine::WalkFirstParent(head, ""): the head and its first-parent
// ancestors, newest first. An empty head gives an empty list.
Result<std::vector<Commit>> FetchFirstParentHistory(Context& ctx, const GitObjectStore& objects,
                                                    std::string_view head, const HistoryFetchOptions& options = {});

}  // namespace ozt::commitengine
