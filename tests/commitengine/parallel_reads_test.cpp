#include "commitengine/parallel_reads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "commitengine/canonical.h"
#include "commitengine/memory_cache.h"
#include "commitengine/names.h"
#include "platform/fs.h"
#include "repowriter/repo_writer.h"
#include "storage/fs_store.h"
#include "support/metered_store.h"

namespace ozt::commitengine {
namespace {

using support::MeteredStore;

// A history of kCommits commits over kFiles files: the first commit creates them all, the
// others each update a few, so files have their newest delta at many depths.
constexpr int kFiles = 40;
constexpr int kCommits = 25;

std::string pathOf(int i) { return fmt::format("/pages/p{:03}.json", i); }

class ParallelReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::TempDir::Create("ozt-parallel-");
    ASSERT_TRUE(dir);
    tmp_.emplace(std::move(*dir));
    fs_ = storage::NewFSStore(tmp_->path().string());
    metered_ = std::make_shared<MeteredStore>(NewS3ObjectStore(fs_));
    git_ = NewGitObjectStore(metered_, "site-1");
    repowriter::RepoWriter w(fs_, "site-1");
    std::vector<repowriter::FileChange> all;
    for (int i = 0; i < kFiles; ++i) all.push_back({pathOf(i), fmt::format(R"({{"n":{},"rev":0}})", i)});
    auto c = w.CommitFiles(ctx_, "", all);
    ASSERT_TRUE(c);
    for (int rev = 1; rev < kCommits; ++rev) {
      std::vector<repowriter::FileChange> some;
      for (int i = rev % 7; i < kFiles; i += 9) some.push_back({pathOf(i), fmt::format(R"({{"n":{},"rev":{}}})", i, rev)});
      c = w.CommitFiles(ctx_, c->ID, some);
      ASSERT_TRUE(c);
    }
    head_ = c->ID;
    tree_ = w.TreeAt(head_);
    ASSERT_TRUE(w.SetBranch(ctx_, "main", head_, ""));
    for (const auto& [path, hash] : tree_) paths_.push_back(path);
    std::sort(paths_.begin(), paths_.end());
  }

  // What a pull does: the branch once, its tree at the head, then every file at the head.
  Result<std::map<std::string, std::string>> pull(const Engine& engine, ParallelReadOptions options,
                                                  std::vector<std::string>* order = nullptr) {
    auto ref = engine.ReadBranch(ctx_, "site-1", "main");
    if (!ref) return Fail(ref.error());
    auto tree = engine.ReadTree(ctx_, "site-1", ref->HeadCommitID, "/");
    if (!tree) return Fail(tree.error());
    std::vector<std::string> paths;
    for (const auto& [path, hash] : *tree) paths.push_back(path);
    std::sort(paths.begin(), paths.end());
    std::map<std::string, std::string> files;
    auto ok = ReadFilesInOrder(
        ctx_, engine, "site-1", ref->HeadCommitID, paths,
        [&](const std::string& path, Result<std::string> bytes) -> Status {
          if (order) order->push_back(path);
          if (!bytes) return Fail(Errorf("read {}: {}", path, bytes.error()));
          files[path] = std::move(*bytes);
          return {};
        },
        options);
    if (!ok) return Fail(ok.error());
    return files;
  }

  std::optional<fs::TempDir> tmp_;
  std::shared_ptr<storage::FSStore> fs_;
  std::shared_ptr<MeteredStore> metered_;
  std::shared_ptr<GitObjectStore> git_;
  Context ctx_ = Context::Background();
  std::string head_;
  Tree tree_;
  std::vector<std::string> paths_;
};

TEST_F(ParallelReadsTest, CachedPullReadsEachCommitAndBlobOnce) {
  auto engine = NewEngine(git_, NewMemoryReadCache());
  auto files = pull(*engine, {.Parallelism = 4});
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), static_cast<size_t>(kFiles));
  for (const auto& [path, bytes] : *files) EXPECT_EQ(*BlobHashBytes(bytes), tree_.at(path)) << path;
  // The ref, every commit once, every blob once.
  EXPECT_EQ(metered_->reads.load(), 1 + kCommits + kFiles);

  // Without the cache each file costs a walk back to its newest delta.
  metered_->reads = 0;
  auto bare = NewEngine(git_, nullptr);
  auto again = pull(*bare, {.Parallelism = 1});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *files);
  EXPECT_GT(metered_->reads.load(), 1 + kCommits + 2 * kFiles);
}

TEST_F(ParallelReadsTest, ReadsOverlapWithinTheBound) {
  metered_->delay = std::chrono::milliseconds(15);
  auto engine = NewEngine(git_, NewMemoryReadCache());
  std::vector<std::string> order;
  auto files = pull(*engine, {.Parallelism = 3}, &order);
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(order, paths_);  // delivered in list order whatever finished first
  EXPECT_LE(metered_->maxInFlight.load(), 3);
  EXPECT_GE(metered_->maxInFlight.load(), 2);
}

TEST_F(ParallelReadsTest, FirstFailureInListOrderWins) {
  // Two tampered blobs: the later path's blob is also slow to fail, the earlier path's
  // is reached later by the workers. Whatever the timing, the earlier path's error is the
  // one reported, and nothing after it is delivered.
  auto tamper = [&](int i) {
    ASSERT_TRUE(fs_->Put(ctx_, blobKey("site-1", tree_.at(pathOf(i))), R"({"tampered":true})"));
  };
  tamper(7);
  tamper(23);
  struct Case {
    int parallelism;
    int window;
  } cases[] = {{1, 0}, {2, 0}, {8, 0}, {8, 2}, {16, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("parallelism {} window {}", c.parallelism, c.window));
    auto engine = NewEngine(git_, NewMemoryReadCache());
    std::vector<std::string> order;
    auto files = pull(*engine, {.Parallelism = c.parallelism, .Window = c.window}, &order);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().text(), "read " + pathOf(7) + ": INTEGRITY_ERROR: blob hash mismatch");
    EXPECT_TRUE(IsCode(files.error(), CodeIntegrityError));
    ASSERT_EQ(order.size(), 8u);
    EXPECT_EQ(order.back(), pathOf(7));
  }
}

TEST_F(ParallelReadsTest, ReceiverFailureAndCancellationStopTheReads) {
  auto engine = NewEngine(git_, NewMemoryReadCache());
  int seen = 0;
  auto stopped = ReadFilesInOrder(
      ctx_, *engine, "site-1", head_, paths_,
      [&](const std::string&, Result<std::string>) -> Status {
        if (++seen == 3) return Fail(NewError("disk full"));
        return {};
      },
      {.Parallelism = 4});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "disk full");
  EXPECT_EQ(seen, 3);

  Context canceled = ctx_.WithCancel();
  canceled.Cancel();
  seen = 0;
  auto cancelled = ReadFilesInOrder(
      canceled, *engine, "site-1", head_, paths_,
      [&](const std::string&, Result<std::string> bytes) -> Status {
        ++seen;
        return bytes ? Status{} : Fail(bytes.error());
      },
      {.Parallelism = 4});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled()));
  EXPECT_LE(seen, 1);
}

TEST_F(ParallelReadsTest, CachedAnswersNeedNoCommitReadButUnknownCommitsAreStillRead) {
  auto engine = NewEngine(git_, NewMemoryReadCache());
  // Before the tree is known, a read at a commit ID reads (and verifies) that commit.
  std::string missing = "sha256:" + std::string(64, 'e');
  EXPECT_EQ(engine->ReadFile(ctx_, "site-1", missing, pathOf(0)).error().text(), "NOT_FOUND: object not found");
  ASSERT_TRUE(engine->ReadTree(ctx_, "site-1", head_, "/"));
  metered_->reads = 0;
  EXPECT_EQ(engine->ReadFile(ctx_, "site-1", head_, "/pages/none.json").error().text(), "NOT_FOUND: file not found");
  EXPECT_EQ(*BlobHashBytes(*engine->ReadFile(ctx_, "site-1", head_, pathOf(5))), tree_.at(pathOf(5)));
  EXPECT_EQ(metered_->reads.load(), 1);  // the blob only
}

}  // namespace
}  // namespace ozt::commitengine
