/*
 * Checks that fetching a first-parent history gives the same commits, and the same errors, as the
 * engine's plain walk. The fixture writes a main chain and a side branch to a file-system store,
 * then reads through a metered store that counts reads and lists and can delay or refuse them.
 * Those counts reveal which way a fetch took: one commit after another, or a listing followed by
 * parallel reads. The last test adds an on-disk object cache and checks what still comes from the
 * store.
 */
#include "commitengine/history_fetch.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commitengine/canonical.h"
#include "commitengine/engine.h"
#include "commitengine/names.h"
#include "platform/fs.h"
#include "repowriter/repo_writer.h"
#include "storage/fs_store.h"
#include "support/metered_store.h"

namespace ozt::commitengine {
namespace {

using support::MeteredStore;

constexpr int kMain = 50;  // commits on main
// These commits appear in a listing but not in a walk, so 55 reads mean that the listing was used
// and 50 that it was not.
constexpr int kSide = 5;   // commits of a side branch, none of them on main's chain

class HistoryFetchTest : public ::testing::Test {
 protected:
  // One test calls this again to get an undamaged repository, so it must replace all state left by
  // an earlier run.
  void SetUp() override {
    auto dir = fs::TempDir::Create("ozt-history-");
    ASSERT_TRUE(dir);
    tmp_.emplace(std::move(*dir));
    fs_ = storage::NewFSStore((tmp_->path() / "bucket").string());
    writer_ = std::make_unique<repowriter::RepoWriter>(fs_, "site-1");
    // Without clearing, a second run would mix commit IDs of the old directory into the new chain.
    chain_.clear();
    sideCommits_.clear();
    std::string parent;
    for (int i = 0; i < kMain; ++i) {
      // The commits take turns on seven paths with new content each time: i = 9 writes {"rev":9}
      // to /p02.json, which i = 2 created.
      auto c = writer_->CommitFiles(ctx_, parent, {{fmt::format("/p{:02}.json", i % 7), fmt::format(R"({{"rev":{}}})", i)}});
      ASSERT_TRUE(c);
      // Inserting at the front keeps the newest commit at index 0, so chain_[d] is the commit d
      // steps below the head.
      chain_.insert(chain_.begin(), c->ID);
      parent = c->ID;
    }
    // The side branch forks 30 commits below the head, from the commit made with i = 19.
    std::string side = chain_[30];
    for (int i = 0; i < kSide; ++i) {
      auto c = writer_->CommitFiles(ctx_, side, {{"/side.json", fmt::format(R"({{"side":{}}})", i)}}, "side");
      ASSERT_TRUE(c);
      side = c->ID;
      sideCommits_.push_back(*c);
    }
    // The meter is created after the history is written and the writer bypasses it, so it counts
    // only what the tests read.
    metered_ = std::make_shared<MeteredStore>(NewS3ObjectStore(fs_));
  }

  // Each call builds a new object store over the same meter. Counts therefore add up across stores
  // until a test resets them.
  std::shared_ptr<GitObjectStore> objects(std::shared_ptr<ObjectCache> cache = nullptr) {
    return NewGitObjectStore(metered_, "site-1", std::move(cache));
  }

  static std::vector<std::string> ids(const std::vector<Commit>& commits) {
    std::vector<std::string> out;
    for (const auto& c : commits) out.push_back(c.ID);
    return out;
  }

  // Stores `bytes` under the commit key of `id`.
  void overwriteCommit(const std::string& id, const std::string& bytes) {
    ASSERT_TRUE(fs_->Put(ctx_, commitKey("site-1", id), bytes));
  }
  Commit commitAt(int depth) {
    // Reads through a store without the meter, so looking up a commit does not disturb the counts.
    auto c = NewGitObjectStore(NewS3ObjectStore(fs_), "site-1")->ReadCommit(ctx_, chain_[depth]);
    EXPECT_TRUE(c);
    return *c;
  }

  std::optional<fs::TempDir> tmp_;
  std::shared_ptr<storage::FSStore> fs_;
  std::unique_ptr<repowriter::RepoWriter> writer_;
  std::shared_ptr<MeteredStore> metered_;
  std::vector<std::string> chain_;  // main's commits, newest first
  std::vector<Commit> sideCommits_;
  Context ctx_ = Context::Background();
};

TEST_F(HistoryFetchTest, GivesTheWalksChainReadingEachCommitOnce) {
  struct Case {
    std::string name;
    HistoryFetchOptions options;
    bool refuseLists;
    int reads;  // commits read from the store
    int lists;
    std::chrono::milliseconds listDelay{0};
  } cases[] = {
      {"short walk stays serial", {.Parallelism = 8, .SerialLimit = 100}, false, kMain, 0},
      {"long walk lists once and fetches every listed commit", {.Parallelism = 8, .SerialLimit = 4}, false,
       kMain + kSide, 1},
      {"a refused listing leaves the walk serial", {.Parallelism = 8, .SerialLimit = 4}, true, kMain, 1},
      {"one fetch at a time", {.Parallelism = 1, .SerialLimit = 0}, false, kMain + kSide, 1},
      {"the walk goes on while a slow listing runs, and nothing is read twice",
       {.Parallelism = 8, .SerialLimit = 1}, false, kMain + kSide, 1, std::chrono::milliseconds(30)},
  };
  // The engine's walk over the undamaged history is the reference that every case is compared
  // with.
  auto walk = NewEngine(objects(), nullptr)->WalkFirstParent(ctx_, "site-1", chain_.front(), "");
  ASSERT_TRUE(walk);
  ASSERT_EQ(ids(*walk), chain_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metered_->reads = 0;
    metered_->lists = 0;
    metered_->maxInFlight = 0;
    metered_->refuseLists = c.refuseLists;
    // The small delay keeps reads open long enough to overlap; otherwise maxInFlight might not
    // show that they run in parallel.
    metered_->delay = std::chrono::milliseconds(2);
    metered_->listDelay = c.listDelay;
    auto fetched = FetchFirstParentHistory(ctx_, *objects(), chain_.front(), c.options);
    ASSERT_TRUE(fetched) << fetched.error().text();
    EXPECT_EQ(ids(*fetched), chain_);
    // Compares whole commits and not just their IDs, so parents, deltas and messages must match
    // too.
    EXPECT_EQ(*fetched, *walk);
    EXPECT_EQ(metered_->reads.load(), c.reads);
    EXPECT_EQ(metered_->lists.load(), c.lists);
    // The parallelism bounds apply only where a listing succeeded. With one fetch at a time the
    // lower bound of 2 can't be reached, so it is checked for larger values only.
    if (c.lists == 1 && !c.refuseLists) {
      EXPECT_LE(metered_->maxInFlight.load(), c.options.Parallelism);
      if (c.options.Parallelism > 1) {
        EXPECT_GE(metered_->maxInFlight.load(), 2);
      }
    }
  }
  metered_->delay = std::chrono::milliseconds(0);
  metered_->listDelay = std::chrono::milliseconds(0);
  metered_->refuseLists = false;
  // An empty head gives an empty history and no error, as the walk does.
  auto none = FetchFirstParentHistory(ctx_, *objects(), "", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(HistoryFetchTest, DamageOnTheChainFailsAsTheWalkDoesAndOffItIsHarmless) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    bool fails;
  } cases[] = {
      {"tampered commit deep on the chain",
       [&] {
         // The message changes while c.ID keeps its old value, so the new bytes are stored under a
         // key they no longer hash to.
         Commit c = commitAt(40);
         c.Message = "rewritten";
         overwriteCommit(c.ID, *EncodeCommit(c));
       },
       true},
      {"another commit under a chain commit's key", [&] { overwriteCommit(chain_[35], *EncodeCommit(commitAt(36))); },
       true},
      {"missing commit on the chain", [&] { ASSERT_TRUE(fs_->Delete(ctx_, commitKey("site-1", chain_[45]))); }, true},
      {"tampered commit off the chain",
       [&] {
         Commit c = sideCommits_[2];
         c.Message = "rewritten";
         overwriteCommit(c.ID, *EncodeCommit(c));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the repository for each case so that earlier damage is gone. The damage functions
    // read chain_ and sideCommits_ when they run, so they see the new IDs.
    SetUp();
    c.damage();
    auto walk = NewEngine(objects(), nullptr)->WalkFirstParent(ctx_, "site-1", chain_.front(), "");
    // The damaged chain commits lie 35 or more below the head, far past the serial limit of 3.
    auto fetched = FetchFirstParentHistory(ctx_, *objects(), chain_.front(), {.Parallelism = 4, .SerialLimit = 3});
    ASSERT_EQ(static_cast<bool>(walk), !c.fails);
    ASSERT_EQ(static_cast<bool>(fetched), !c.fails);
    if (c.fails) {
      // The error text must be the walk's own, so a caller can't tell from a failure which way the
      // history was read.
      EXPECT_EQ(fetched.error().text(), walk.error().text());
    } else {
      EXPECT_EQ(ids(*fetched), chain_);
    }
  }
}

TEST_F(HistoryFetchTest, CachedCommitsAreNotFetchedAgain) {
  auto cacheDir = tmp_->path() / "cache";
  // Fills the cache directory with the chain. The later calls open new cache objects on the same
  // directory, so their hits come from disk.
  auto first = FetchFirstParentHistory(ctx_, *objects(NewFSObjectCache(cacheDir.string())), chain_.front(),
                                       {.SerialLimit = 4});
  ASSERT_TRUE(first);
  std::string head = chain_.front();
  int made = 0;
  auto commitThreeMore = [&] {
    // made runs on across calls, so the second batch writes n = 3 to 5 and each commit changes the
    // file. head moves along to the newest commit.
    for (int end = made + 3; made < end; ++made) {
      auto c = writer_->CommitFiles(ctx_, head, {{"/new.json", fmt::format(R"({{"n":{}}})", made)}});
      ASSERT_TRUE(c);
      head = c->ID;
    }
  };
  // Three new commits on main: only they come from the store, one by one, with no listing.
  commitThreeMore();
  metered_->reads = 0;
  metered_->lists = 0;
  auto second = FetchFirstParentHistory(ctx_, *objects(NewFSObjectCache(cacheDir.string())), head, {.SerialLimit = 4});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->size(), chain_.size() + 3);
  // Three missing commits stay below the serial limit of 4, so the walk reaches the cached part
  // before a listing would start.
  EXPECT_EQ(metered_->reads.load(), 3);
  EXPECT_EQ(metered_->lists.load(), 0);
  // Without a cache the same history is fetched again.
  metered_->reads = 0;
  auto uncached = FetchFirstParentHistory(ctx_, *objects(), head, {.SerialLimit = 4});
  ASSERT_TRUE(uncached);
  EXPECT_EQ(*uncached, *second);
  // The chain alone costs 53 reads. The count may be higher, since a listing also brings in the
  // commits of the side branch.
  EXPECT_GE(metered_->reads.load(), kMain + 3);

  // Three more, listed from the second fetch on, with a listing slower than the walk: the
  // walk reaches the cached commits first and gives the listing up.
  commitThreeMore();
  metered_->reads = 0;
  metered_->lists = 0;
  // The delay is far longer than a test should take, so finishing quickly depends on the fetch
  // canceling the listing instead of waiting for it.
  metered_->listDelay = std::chrono::minutes(10);
  auto third =
      FetchFirstParentHistory(ctx_, *objects(NewFSObjectCache(cacheDir.string())), head, {.SerialLimit = 1});
  metered_->listDelay = std::chrono::milliseconds(0);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(third->size(), chain_.size() + 6);
  EXPECT_EQ(metered_->reads.load(), 3);
  EXPECT_EQ(metered_->lists.load(), 1);
  EXPECT_EQ(metered_->listsCanceled.load(), 1);
}

}  // namespace
}  // namespace ozt::commitengine
