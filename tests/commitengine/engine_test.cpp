/*
 * Runs the commit engine against a real file-system store in a temporary directory. RepoWriter
 * puts commits, blobs and branches straight into that store, and the engine reads the same objects
 * through a counting wrapper, so a test can damage stored bytes or check how many reads an answer
 * cost. Most tests start from the three-commit history that the fixture builds; the delta rules
 * are tested on plain trees without storage. The later tests hand the engine fakes for the read
 * cache, the path index and the live mirror, which record calls and, in part, fail on demand.
 */
#include "commitengine/engine.h"

#include <gtest/gtest.h>

#include "commitengine/canonical.h"
#include "commitengine/errors.h"
#include "commitengine/names.h"
#include "platform/fs.h"
#include "repowriter/repo_writer.h"
#include "storage/fs_store.h"
#include "support/metered_store.h"

namespace ozt::commitengine {
namespace {

using CountingStore = support::MeteredStore;

// An in-memory read cache that records its calls and can be told to fail.
class MemoryCache final : public ReadCache {
 public:
  // The call is recorded before failGet is looked at, so getTreeCalls lists failed lookups as well
  // as hits and misses.
  Result<TreeLookup> GetTree(Context&, std::string_view, std::string_view commitID) override {
    getTreeCalls.emplace_back(commitID);
    if (failGet) return Fail(NewError("cache down"));
    auto it = trees.find(std::string(commitID));
    // A miss is a successful, default-made lookup. Only failGet gives an error, which keeps "not
    // cached" apart from "cache broken".
    if (it == trees.end()) return TreeLookup{};
    return TreeLookup{it->second, true};
  }
  Status SetTree(Context&, std::string_view, std::string_view commitID, const Tree& tree) override {
    if (failSet) return Fail(NewError("cache full"));
    trees[std::string(commitID)] = tree;
    return {};
  }
  Result<FileHashLookup> GetFileHash(Context&, std::string_view, std::string_view commitID,
                                     std::string_view path) override {
    if (failGet) return Fail(NewError("cache down"));
    // Tests read and plant entries under this same "commitID|path" key, so its format must not
    // change on its own.
    auto it = files.find(std::string(commitID) + "|" + std::string(path));
    if (it == files.end()) return FileHashLookup{};
    return it->second;
  }
  Status SetFileHash(Context&, std::string_view, std::string_view commitID, std::string_view path,
                     std::string_view hash, bool exists) override {
    if (failSet) return Fail(NewError("cache full"));
    // The last member says that the cache has an answer, while exists says what the answer is. A
    // file known to be absent is therefore {"", false, true}-like, unlike the default lookup of a
    // miss.
    files[std::string(commitID) + "|" + std::string(path)] = FileHashLookup{std::string(hash), exists, true};
    return {};
  }

  // Both maps leave the repo ID out of their keys, so one MemoryCache can stand for one repository
  // only.
  std::map<std::string, Tree> trees;
  std::map<std::string, FileHashLookup> files;
  std::vector<std::string> getTreeCalls;
  // failGet and failSet are separate because the engine treats them differently: a failed lookup
  // fails the read, a failed store does not.
  bool failGet = false;
  bool failSet = false;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::TempDir::Create("ozt-engine-");
    ASSERT_TRUE(dir);
    tmp_.emplace(std::move(*dir));
    fs_ = storage::NewFSStore(tmp_->path().string());
    // Only the engine's side goes through the counter. The writer below uses fs_ directly, so
    // building history never adds to counting_->reads.
    counting_ = std::make_shared<CountingStore>(NewS3ObjectStore(fs_));
    git_ = NewGitObjectStore(counting_, "site-1");
    // With a null cache the engine has to answer from the object store, which makes the read
    // counts below predictable.
    engine_ = NewEngine(git_, nullptr);
    w_ = std::make_unique<repowriter::RepoWriter>(fs_, "site-1");

    // A creates /a.json (H1) and /b.json (H2); B updates /a.json to H3; C deletes /b.json.
    a_ = *w_->CommitFiles(ctx_, "", {{"/a.json", R"({"v":1})"}, {"/b.json", R"({"v":"b"})"}});
    // Each commit takes the ID of the one before as its parent, so the three must be written in
    // this order. The empty parent above makes A the root.
    b_ = *w_->CommitFiles(ctx_, a_.ID, {{"/a.json", R"({"v":3})"}});
    c_ = *w_->CommitFiles(ctx_, b_.ID, {{"/b.json", std::nullopt}});
    // The hashes are taken over the exact bytes, so these literals must match the ones committed
    // above, spacing included.
    h1_ = *BlobHashBytes(R"({"v":1})");
    h2_ = *BlobHashBytes(R"({"v":"b"})");
    h3_ = *BlobHashBytes(R"({"v":3})");
    // main gets head C and base A, so reads of main start from a branch whose head and base
    // differ.
    ASSERT_TRUE(w_->SetBranch(ctx_, "main", c_.ID, a_.ID));
  }

  // Members are destroyed in reverse order, so the directory, declared first, goes after the
  // stores and the writer that work in it.
  std::optional<fs::TempDir> tmp_;
  std::shared_ptr<storage::FSStore> fs_;
  std::shared_ptr<CountingStore> counting_;
  std::shared_ptr<GitObjectStore> git_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<repowriter::RepoWriter> w_;
  Context ctx_ = Context::Background();
  Commit a_, b_, c_;
  std::string h1_, h2_, h3_;
};

// Reads the tree at each commit and through each form of ref: commit ID, short branch name and
// full ref name. The prefixes "/" and "" both mean the whole tree. At C only /a.json is left, with
// the hash B gave it, since C removed /b.json.
TEST_F(EngineTest, TreesAlongTheHistory) {
  EXPECT_EQ(*engine_->ReadTree(ctx_, "site-1", c_.ID, "/"), (Tree{{"/a.json", h3_}}));
  EXPECT_EQ(*engine_->ReadTree(ctx_, "site-1", b_.ID, ""), (Tree{{"/a.json", h3_}, {"/b.json", h2_}}));
  EXPECT_EQ(*engine_->ReadTree(ctx_, "site-1", a_.ID, "/"), (Tree{{"/a.json", h1_}, {"/b.json", h2_}}));
  EXPECT_EQ(*engine_->ReadTree(ctx_, "site-1", "main", "/"), (Tree{{"/a.json", h3_}}));
  EXPECT_EQ(*engine_->ReadTree(ctx_, "site-1", "refs/heads/main", ""), (Tree{{"/a.json", h3_}}));

  auto missing = engine_->ReadTree(ctx_, "site-1", "sha256:" + std::string(64, '0'), "/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "NOT_FOUND: object not found");
  // An unknown branch name gives the same error as a well-formed commit ID that has no object, so
  // callers can't tell the two apart by text.
  EXPECT_EQ(engine_->ReadTree(ctx_, "site-1", "nope", "/").error().text(), "NOT_FOUND: object not found");
  EXPECT_EQ(engine_->ReadTree(ctx_, "site-1", "main", "/pages").error().text(),
            "INVALID_PATH: tree prefix must end with /");
}

TEST_F(EngineTest, TreePrefix) {
  // /pagesx.json shares the letters of /pages but not the slash, so it shows that the prefix
  // matches whole directories. /pages/sub/x.json shows that the match goes down into
  // subdirectories.
  auto d = w_->CommitFiles(ctx_, c_.ID, {{"/pages/home.json", "{}"}, {"/pages/sub/x.json", "[]"}, {"/pagesx.json", "1"}});
  ASSERT_TRUE(d);
  auto pages = engine_->ReadTree(ctx_, "site-1", d->ID, "/pages/");
  ASSERT_TRUE(pages);
  EXPECT_EQ(*pages, (Tree{{"/pages/home.json", *BlobHashBytes("{}")}, {"/pages/sub/x.json", *BlobHashBytes("[]")}}));
  // The four files are /a.json, inherited through C, and the three new ones; /b.json is already
  // deleted at C.
  EXPECT_EQ(engine_->ReadTree(ctx_, "site-1", d->ID, "/")->size(), 4u);
}

TEST_F(EngineTest, ReadFiles) {
  // /b.json is deleted in C but readable at its parent B, so the answer depends on the commit
  // asked for and not on whether the blob is still stored.
  auto atC = engine_->ReadFile(ctx_, "site-1", c_.ID, "/b.json");
  ASSERT_FALSE(atC);
  EXPECT_EQ(atC.error().text(), "NOT_FOUND: file not found");
  EXPECT_EQ(*engine_->ReadFile(ctx_, "site-1", b_.ID, "/b.json"), R"({"v":"b"})");
  EXPECT_EQ(*engine_->ReadFile(ctx_, "site-1", "main", "/a.json"), R"({"v":3})");
  EXPECT_EQ(engine_->ReadFile(ctx_, "site-1", "main", "/b.json").error().text(), "NOT_FOUND: file not found");
  // A path that no commit ever touched gives the same error as a deleted one.
  EXPECT_EQ(engine_->ReadFile(ctx_, "site-1", "main", "/never.json").error().text(), "NOT_FOUND: file not found");
  EXPECT_EQ(engine_->ReadFile(ctx_, "site-1", "main", "a.json").error().text(), "INVALID_PATH: path must start with /");
  // When the ref itself is unknown the error speaks of the object, not of the file.
  EXPECT_EQ(engine_->ReadFile(ctx_, "site-1", "nope", "/a.json").error().text(), "NOT_FOUND: object not found");

  // A blob changed in storage is refused, not returned.
  ASSERT_TRUE(fs_->Put(ctx_, blobKey("site-1", h3_), R"({"v":4})"));
  // The blob key still carries H3 while the bytes under it now hash to something else, which the
  // read notices by hashing what it got.
  EXPECT_EQ(engine_->ReadFile(ctx_, "site-1", "main", "/a.json").error().text(), "INTEGRITY_ERROR: blob hash mismatch");
  // So is a commit on the way.
  ASSERT_TRUE(fs_->Put(ctx_, commitKey("site-1", b_.ID), *EncodeCommit(a_)));
  // A's encoding is a valid commit, but it sits under B's key, so its ID does not match the one C
  // names as parent. The walk from main's head has to pass B and fails there.
  EXPECT_EQ(engine_->ReadTree(ctx_, "site-1", "main", "/").error().text(), "INTEGRITY_ERROR: commit ID mismatch");
}

TEST_F(EngineTest, BranchesFindTheirOwnDeltasThenTheBase) {
  // feature starts at B and changes /b.json; its head differs from its base.
  auto f1 = w_->CommitFiles(ctx_, b_.ID, {{"/b.json", R"({"v":"f"})"}}, "feature");
  ASSERT_TRUE(f1);
  ASSERT_TRUE(w_->SetBranch(ctx_, "feature", f1->ID, b_.ID));
  // The branch's own commit holds a delta for /b.json, and that wins over the H2 of its base.
  EXPECT_EQ(*engine_->ReadFile(ctx_, "site-1", "feature", "/b.json"), R"({"v":"f"})");
  EXPECT_EQ(*engine_->ReadFile(ctx_, "site-1", "feature", "/a.json"), R"({"v":3})");  // from the base
  EXPECT_EQ(*engine_->ReadTree(ctx_, "site-1", "feature", "/"),
            (Tree{{"/a.json", h3_}, {"/b.json", *BlobHashBytes(R"({"v":"f"})")}}));

  // A branch whose head is its base reads at the head.
  ASSERT_TRUE(w_->SetBranch(ctx_, "fresh", a_.ID, a_.ID));
  // There are no commits between head and base here, so both files have to come from the tree at
  // A: H1 and H2, not the later H3.
  EXPECT_EQ(*engine_->ReadFile(ctx_, "site-1", "fresh", "/a.json"), R"({"v":1})");
  EXPECT_EQ(*engine_->ReadFile(ctx_, "site-1", "fresh", "/b.json"), R"({"v":"b"})");

  // A branch that deleted a file of its base does not fall back to the base for it.
  auto f2 = w_->CommitFiles(ctx_, b_.ID, {{"/a.json", std::nullopt}}, "gone");
  ASSERT_TRUE(w_->SetBranch(ctx_, "gone", f2->ID, b_.ID));
  // The base B still has /a.json as H3. If the delete were taken for "no delta found", this read
  // would return {"v":3} instead of failing.
  EXPECT_EQ(engine_->ReadFile(ctx_, "site-1", "gone", "/a.json").error().text(), "NOT_FOUND: file not found");

  // ReadBranch hands back both IDs of the ref as they were set, without replacing the base by the
  // head.
  auto ref = engine_->ReadBranch(ctx_, "site-1", "feature");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->HeadCommitID, f1->ID);
  EXPECT_EQ(ref->BaseCommitID, b_.ID);
}

TEST_F(EngineTest, ReadFileTakesTheLastDeltaOfACommitForAPath) {
  // One commit on C touching paths twice: update after update, create then update, delete
  // then create. Every path ReadTree lists reads back through ReadFile exactly.
  std::string a4 = *w_->PutBlob(ctx_, R"({"v":4})");
  std::string a5 = *w_->PutBlob(ctx_, R"({"v":5})");
  std::string n1 = *w_->PutBlob(ctx_, R"({"n":1})");
  std::string n2 = *w_->PutBlob(ctx_, R"({"n":2})");
  std::string b2 = *w_->PutBlob(ctx_, R"({"v":"b2"})");
  std::string d1 = *w_->PutBlob(ctx_, R"({"d":1})");
  Commit twice;
  twice.ParentCommitIDs = std::vector<std::string>{c_.ID};
  // The order is the point of the list: each expected hash is the one left by the delta before it.
  // /a.json goes H3, a4, a5; /n.json goes n1, n2; /b.json, absent at C, goes H2, gone, b2; /d.json
  // is created and removed again. Taking the first delta for a path would give a4, n1 and H2, and
  // would find /d.json.
  twice.Deltas = std::vector<Delta>{
      {"update", "/a.json", h3_, a4},       {"create", "/n.json", std::nullopt, n1},
      {"create", "/b.json", std::nullopt, h2_}, {"update", "/a.json", a4, a5},
      {"update", "/n.json", n1, n2},        {"delete", "/b.json", h2_, std::nullopt},
      {"create", "/b.json", std::nullopt, b2},  {"create", "/d.json", std::nullopt, d1},
      {"delete", "/d.json", d1, std::nullopt},
  };
  auto stored = w_->PutCommit(ctx_, twice);
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_TRUE(w_->SetBranch(ctx_, "twice", stored->ID, c_.ID));

  const Tree want{{"/a.json", a5}, {"/b.json", b2}, {"/n.json", n2}};
  // The same commit is read once by its ID and once as the head of a branch based on C, and both
  // must agree.
  for (const std::string& ref : {stored->ID, std::string("twice")}) {
    SCOPED_TRACE(ref);
    auto tree = engine_->ReadTree(ctx_, "site-1", ref, "/");
    ASSERT_TRUE(tree) << tree.error().text();
    EXPECT_EQ(*tree, want);
    for (const auto& [path, hash] : *tree) {
      auto data = engine_->ReadFile(ctx_, "site-1", ref, path);
      ASSERT_TRUE(data) << path << ": " << data.error().text();
      // Hashing the returned bytes ties the two reads together: ReadFile must deliver the very
      // blob that ReadTree lists for the path.
      EXPECT_EQ(*BlobHashBytes(*data), hash) << path;
    }
    EXPECT_EQ(engine_->ReadFile(ctx_, "site-1", ref, "/d.json").error().text(), "NOT_FOUND: file not found");
  }
}

// The chain comes newest first. An empty stop ID walks to the root, and a given stop commit is
// left out of the result, so stopping at A yields C and B.
TEST_F(EngineTest, WalkFirstParent) {
  auto all = engine_->WalkFirstParent(ctx_, "site-1", c_.ID, "");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, c_.ID);
  EXPECT_EQ((*all)[2].ID, a_.ID);
  counting_->reads = 0;
  auto part = engine_->WalkFirstParent(ctx_, "site-1", c_.ID, a_.ID);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size(), 2u);
  EXPECT_EQ(counting_->reads, 2);  // the stop commit is not read
  // An empty start ID is a valid request for an empty chain, not an error.
  EXPECT_TRUE(engine_->WalkFirstParent(ctx_, "site-1", "", "")->empty());
  EXPECT_EQ(engine_->ReadCommit(ctx_, "site-1", b_.ID)->Message, b_.Message);
}

// The object store is bound to site-1. A request for another repo must be refused before storage
// is touched, which the read counter proves after all four calls. A malformed repo ID gets an
// error of its own.
TEST_F(EngineTest, RepositoryTestComesFirst) {
  counting_->reads = 0;
  EXPECT_EQ(engine_->ReadTree(ctx_, "site-2", "main", "/").error().text(), "DELTA_PRECONDITION_FAILED: repoID mismatch");
  EXPECT_EQ(engine_->ReadFile(ctx_, "site-2", "main", "/a.json").error().text(), "DELTA_PRECONDITION_FAILED: repoID mismatch");
  EXPECT_EQ(engine_->ReadBranch(ctx_, "site-2", "main").error().text(), "DELTA_PRECONDITION_FAILED: repoID mismatch");
  EXPECT_EQ(engine_->ReadCommit(ctx_, "bad/id", a_.ID).error().text(), "INVALID_REF: invalid repo ID");
  EXPECT_EQ(counting_->reads, 0);
  // NewEngine accepts a missing object store; the complaint comes from the first read, so
  // construction alone proves nothing about the setup.
  auto bare = NewEngine(nullptr, nullptr);
  EXPECT_EQ(bare->ReadTree(ctx_, "site-1", "main", "/").error().text(),
            "DELTA_PRECONDITION_FAILED: git object store is required");
}

TEST_F(EngineTest, ReplayFailuresFailTheRead) {
  // PutCommit stores these commits although their deltas do not fit the parent's tree. The
  // mismatch only shows when ReadTree replays the history.
  Commit bad;
  bad.ParentCommitIDs = std::vector<std::string>{c_.ID};
  bad.Deltas = std::vector<Delta>{{"update", "/a.json", h1_, h2_}};  // /a.json is H3 by now
  auto stored = w_->PutCommit(ctx_, bad);
  ASSERT_TRUE(stored);
  EXPECT_EQ(engine_->ReadTree(ctx_, "site-1", stored->ID, "/").error().text(),
            "DELTA_PRECONDITION_FAILED: /a.json update precondition failed");

  // Only the deltas are replaced, so the parent is still C, where /a.json exists and can't be
  // created again.
  bad.Deltas = std::vector<Delta>{{"create", "/a.json", std::nullopt, h1_}};
  stored = w_->PutCommit(ctx_, bad);
  EXPECT_EQ(engine_->ReadTree(ctx_, "site-1", stored->ID, "/").error().text(),
            "DELTA_PRECONDITION_FAILED: /a.json already exists");
}

// Each delta lists op, path, expected hash and after hash. Create needs no expected hash and a
// free path, update needs both hashes, delete needs only the expected one, and an expected hash
// must equal the tree's current one. Hashes are compared as text here, so short made-up values
// will do.
TEST(ApplyDeltas, RulesAndInputUnchanged) {
  const Tree base{{"/a.json", "sha256:aaaa"}, {"/b.json", "sha256:bbbb"}};
  using O = std::optional<std::string>;
  struct Case {
    Delta delta;
    std::string error;  // empty: applies
  } cases[] = {
      {{"create", "/c.json", O{}, "sha256:cccc"}, ""},
      {{"create", "/c.json", "sha256:x", "sha256:cccc"}, "create expected hash must be null"},
      {{"create", "/a.json", O{}, "sha256:cccc"}, "/a.json already exists"},
      {{"create", "/c.json", O{}, O{}}, "create after hash is required"},
      {{"update", "/a.json", "sha256:aaaa", "sha256:a2a2"}, ""},
      {{"update", "/a.json", O{}, "sha256:a2a2"}, "update requires expected and after hashes"},
      {{"update", "/a.json", "sha256:aaaa", O{}}, "update requires expected and after hashes"},
      {{"update", "/a.json", "sha256:bbbb", "sha256:a2a2"}, "/a.json update precondition failed"},
      {{"update", "/z.json", "sha256:aaaa", "sha256:a2a2"}, "/z.json update precondition failed"},
      {{"delete", "/b.json", "sha256:bbbb", O{}}, ""},
      {{"delete", "/b.json", O{}, O{}}, "delete requires expected hash"},
      {{"delete", "/b.json", "sha256:bbbb", "sha256:x"}, "delete after hash must be null"},
      {{"delete", "/b.json", "sha256:aaaa", O{}}, "/b.json delete precondition failed"},
      {{"delete", "/z.json", "sha256:aaaa", O{}}, "/z.json delete precondition failed"},
      {{"rename", "/a.json", "sha256:aaaa", "sha256:x"}, "unknown delta op"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delta.Op + " " + c.delta.Path);
    // A good delta first, so a failure must also drop its effect.
    auto out = ApplyDeltas(base, {{"create", "/new.json", O{}, "sha256:nnnn"}, c.delta});
    // This holds for successes and failures alike: ApplyDeltas returns a new tree and leaves its
    // argument alone.
    EXPECT_EQ(base, (Tree{{"/a.json", "sha256:aaaa"}, {"/b.json", "sha256:bbbb"}}));
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(out->at("/new.json"), "sha256:nnnn");
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), "DELTA_PRECONDITION_FAILED: " + c.error);
    }
  }
  auto updated = ApplyDeltas(base, {{"update", "/a.json", "sha256:aaaa", "sha256:a2a2"},
                                    {"delete", "/b.json", "sha256:bbbb", O{}}});
  EXPECT_EQ(*updated, (Tree{{"/a.json", "sha256:a2a2"}}));

  Commit one, two;
  one.Deltas = std::vector<Delta>{{"create", "/a.json", O{}, "sha256:1111"}};
  two.Deltas = std::vector<Delta>{{"update", "/a.json", "sha256:1111", "sha256:2222"}};
  // ReplayCommits starts from an empty tree and wants the oldest commit first. Reversed, the
  // update meets a tree without /a.json and fails.
  EXPECT_EQ(*ReplayCommits({one, two}), (Tree{{"/a.json", "sha256:2222"}}));
  EXPECT_EQ(ReplayCommits({two, one}).error().text(), "DELTA_PRECONDITION_FAILED: /a.json update precondition failed");
  EXPECT_TRUE(ReplayCommits({})->empty());
}

TEST_F(EngineTest, CacheShortCuts) {
  auto cache = std::make_shared<MemoryCache>();
  auto cached = NewEngine(git_, cache);
  // This read fills the cache with B's tree, on which the next step depends.
  ASSERT_TRUE(cached->ReadTree(ctx_, "site-1", b_.ID, "/"));
  EXPECT_TRUE(cache->trees.contains(b_.ID));

  // C's parent B is cached: C's tree is B's plus C's deltas, without walking to the root.
  counting_->reads = 0;
  EXPECT_EQ(*cached->ReadTree(ctx_, "site-1", c_.ID, "/"), (Tree{{"/a.json", h3_}}));
  EXPECT_EQ(counting_->reads, 1);  // C once, when resolving the ref; not B, not A
  // A hit needs no read of the commit itself.
  counting_->reads = 0;
  EXPECT_EQ(*cached->ReadTree(ctx_, "site-1", c_.ID, "/"), (Tree{{"/a.json", h3_}}));
  EXPECT_EQ(counting_->reads, 1);  // only resolving the ref by ID reads the commit

  // File answers are recorded, absences included, and served from the cache.
  EXPECT_EQ(cached->ReadFile(ctx_, "site-1", "main", "/b.json").error().text(), "NOT_FOUND: file not found");
  // The entry is kept under the commit ID that main resolved to, not under the branch name, so
  // moving the branch can't make it stale.
  EXPECT_EQ(cache->files.at(c_.ID + "|/b.json").exists, false);
  // The planted entry contradicts the history on purpose: reading H2's content back proves that
  // the answer came from the cache.
  cache->files[c_.ID + "|/b.json"] = FileHashLookup{h2_, true, true};
  EXPECT_EQ(*cached->ReadFile(ctx_, "site-1", "main", "/b.json"), R"({"v":"b"})");

  // Storing into the cache may fail without failing the read; looking up may not.
  cache->trees.clear();
  // The trees were just cleared, so the read has to work out C's tree again and try to store it,
  // which now fails.
  cache->failSet = true;
  EXPECT_TRUE(cached->ReadTree(ctx_, "site-1", c_.ID, "/"));
  cache->failGet = true;
  // The lookup error reaches the caller with its text unchanged.
  EXPECT_EQ(cached->ReadTree(ctx_, "site-1", c_.ID, "/").error().text(), "cache down");
}

// A path projection that also answers path-state questions.
class Projection final : public CommitPathProjection, public RefPathStateIndex {
 public:
  // The ID is recorded before the failure, so a test can see that the step was reached even when
  // it fails.
  Status RecordCommit(Context&, std::string_view, const BranchRef&, const Commit& c) override {
    recorded.push_back(c.ID);
    if (fail) return Fail(NewError("projection failed"));
    return {};
  }
  // Only one path is known to the index. For others the default lookup means "no answer", and the
  // engine has to look elsewhere.
  Result<FileHashLookup> GetFileHashAtRefHead(Context&, std::string_view, const BranchRef&, std::string_view path) override {
    if (path == "/known.json") return FileHashLookup{answer, true, true};
    return FileHashLookup{};
  }
  std::vector<std::string> recorded;
  bool fail = false;
  std::string answer;
};

// Records the commits it is told to apply and always succeeds, so applied shows exactly when the
// projector calls the mirror.
class Mirror final : public LiveMirror {
 public:
  Status ApplyMainDeltas(Context&, std::string_view, const Commit& c) override {
    applied.push_back(c.ID);
    return {};
  }
  std::vector<std::string> applied;
};

TEST_F(EngineTest, PathStateIndexAnswersFirst) {
  auto projection = std::make_shared<Projection>();
  projection->answer = h1_;
  auto cache = std::make_shared<MemoryCache>();
  // The projection is passed through one option only, yet the engine also asks it for path state,
  // as the same object implements both interfaces.
  auto indexed = NewEngine(git_, cache, {WithCommitPathProjection(projection)});
  // The index says /known.json is H1 at main's head, though no commit has that path.
  EXPECT_EQ(*indexed->ReadFile(ctx_, "site-1", "main", "/known.json"), R"({"v":1})");
  // The index's answer is also written to the file cache, under the ID of main's head C.
  EXPECT_EQ(cache->files.at(c_.ID + "|/known.json").hash, h1_);
  // The index does not know /a.json, so the hash comes from the commits as usual.
  EXPECT_EQ(*indexed->ReadFile(ctx_, "site-1", "main", "/a.json"), R"({"v":3})");
}

TEST_F(EngineTest, AfterCommitProjections) {
  auto projection = std::make_shared<Projection>();
  auto mirror = std::make_shared<Mirror>();
  auto cache = std::make_shared<MemoryCache>();
  auto engine = NewEngine(git_, cache, {WithLiveMirror(mirror), WithCommitPathProjection(projection)});
  ASSERT_NE(engine->Projector(), nullptr);

  BranchRef feature;
  // Only the name is set on the ref, so it alone decides whether the commit counts as one on main.
  // For feature the mirror stays untouched while projection and cache are still updated.
  feature.Name = "refs/heads/feature";
  ASSERT_TRUE(engine->Projector()->AfterCommit(ctx_, "site-1", feature, c_));
  EXPECT_TRUE(mirror->applied.empty());
  EXPECT_EQ(projection->recorded, std::vector<std::string>{c_.ID});
  // C's delete of /b.json is cached as a known absence rather than skipped.
  EXPECT_EQ(cache->files.at(c_.ID + "|/b.json").exists, false);

  BranchRef main;
  main.Name = "refs/heads/main";
  ASSERT_TRUE(engine->Projector()->AfterCommit(ctx_, "site-1", main, b_));
  EXPECT_EQ(mirror->applied, std::vector<std::string>{b_.ID});
  EXPECT_EQ(cache->files.at(b_.ID + "|/a.json").hash, h3_);

  projection->fail = true;
  cache->failSet = true;
  auto failed = engine->Projector()->AfterCommit(ctx_, "site-1", main, c_);
  ASSERT_FALSE(failed);
  // Errors are joined by a newline in the order of the steps. Both texts appear, so a failing
  // projection does not keep the cache step from running.
  EXPECT_EQ(failed.error().text(), "projection failed\ncache full");
  EXPECT_EQ(mirror->applied.size(), 2u);  // the later step still ran

  // Every collaborator may be null; its step is then left out and the call succeeds.
  auto alone = NewInlineCommitProjector(nullptr, nullptr, nullptr);
  EXPECT_TRUE(alone->AfterCommit(ctx_, "site-1", main, c_));
}

}  // namespace
}  // namespace ozt::commitengine
