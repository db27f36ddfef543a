// The adapter over storage::ObjectStore and the integrity checks of GitObjectStore, over a
// real FSStore holding objects written by the test repository writer.
#include <gtest/gtest.h>

#include "commitengine/canonical.h"
#include "commitengine/errors.h"
#include "commitengine/git_store.h"
#include "commitengine/names.h"
#include "commitengine/object_store.h"
#include "platform/fs.h"
#include "repowriter/repo_writer.h"
#include "storage/errors.h"
#include "storage/fs_store.h"

namespace ozt::commitengine {
namespace {

// Passes calls to an FSStore, remembers the listing options and can fail on demand.
class RecordingStore final : public storage::ObjectStore {
 public:
  explicit RecordingStore(std::shared_ptr<storage::FSStore> inner) : inner_(std::move(inner)) {}
  Status CopyObject(Context& ctx, std::string_view a, std::string_view b) override { return inner_->CopyObject(ctx, a, b); }
  Status DeleteObject(Context& ctx, std::string_view k) override { return inner_->DeleteObject(ctx, k); }
  Result<storage::GetResult> GetObject(Context& ctx, std::string_view k, const storage::GetOptions& o) override {
    ++gets;
    if (failWith) return Fail(*failWith);
    return inner_->GetObject(ctx, k, o);
  }
  Result<storage::ObjectInfo> HeadObject(Context& ctx, std::string_view k) override { return inner_->HeadObject(ctx, k); }
  Status HealthCheck(Context& ctx) override { return inner_->HealthCheck(ctx); }
  Result<storage::ListResult> ListObjects(Context& ctx, const storage::ListOptions& o) override {
    // Recorded before the page size is cut, so tests see the MaxKeys the adapter asked for and not
    // the 2 used here.
    lists.push_back(o);
    if (failWith) return Fail(*failWith);
    // Pages of two, to see the adapter follow the tokens.
    storage::ListOptions small = o;
    small.MaxKeys = 2;
    return inner_->ListObjects(ctx, small);
  }
  Result<storage::PutResult> PutObject(Context& ctx, std::string_view k, storage::Reader* body,
                                       const storage::PutOptions& o) override {
    // Options are kept for refused and failing writes too, so puts.back() is the latest attempt,
    // not the latest success.
    puts.push_back(o);
    if (failWith) return Fail(*failWith);
    return inner_->PutObject(ctx, k, body, o);
  }

  std::shared_ptr<storage::FSStore> inner_;
  // Applies to gets, lists and puts; copies, deletes, head calls and health checks still reach the
  // inner store. Nothing clears it, so once set it holds for the rest of the test, which is why
  // tests set it last.
  std::optional<Error> failWith;
  int gets = 0;
  std::vector<storage::ListOptions> lists;
  std::vector<storage::PutOptions> puts;
};

// Reads under test go from git_ through adapter_ and recording_ down to fs_. The writer and
// overwrite use fs_ directly, so preparing or damaging objects is neither recorded nor stopped by
// failWith.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::TempDir::Create("ozt-engine-store-");
    ASSERT_TRUE(dir);
    tmp_.emplace(std::move(*dir));
    fs_ = storage::NewFSStore(tmp_->path().string());
    recording_ = std::make_shared<RecordingStore>(fs_);
    adapter_ = NewS3ObjectStore(recording_);
    git_ = NewGitObjectStore(adapter_, "site-1");
    writer_ = std::make_unique<repowriter::RepoWriter>(fs_, "site-1");
  }

  // Replaces an object's bytes behind the store's back.
  void overwrite(const std::string& key, const std::string& data) { ASSERT_TRUE(fs_->Put(ctx_, key, data)); }

  std::string text(const Error& e) { return e.text(); }

  // Declared first and so destroyed last, after the stores that work inside its directory.
  std::optional<fs::TempDir> tmp_;
  std::shared_ptr<storage::FSStore> fs_;
  std::shared_ptr<RecordingStore> recording_;
  std::shared_ptr<S3ObjectStore> adapter_;
  std::shared_ptr<GitObjectStore> git_;
  std::unique_ptr<repowriter::RepoWriter> writer_;
  Context ctx_ = Context::Background();
};

TEST_F(StoreTest, MapStorageError) {
  // A missing object gets one fixed message, whatever the storage layer said about it.
  Error nf = mapStorageError(errors::NotFoundErr("storage.FSStore.GetObject", "object storage resource not found"));
  EXPECT_EQ(nf.text(), "NOT_FOUND: object not found");
  EXPECT_FALSE(Is(nf, errors::ErrNotFound()));  // the storage error is not kept
  // The conflict is recognised beneath the wrapper, and neither "put" nor "op" shows in the mapped
  // text.
  Error cf = mapStorageError(Wrap(errors::ConflictErr("op", "object storage conflict"), "put"));
  EXPECT_EQ(cf.text(), "REF_CAS_CONFLICT: object storage conflict");
  EXPECT_TRUE(As<EngineError>(cf)->Retryable);
  Error other = errors::ValidationErr("op", "key is required");
  // An error that is neither kind is handed back as it came, without an engine code.
  EXPECT_TRUE(mapStorageError(other).same(other));
}

TEST_F(StoreTest, AdapterReadsAndLists) {
  // q/x lies outside the prefix and must not show up in the listing.
  for (std::string k : {"p/a", "p/b", "p/c", "p/d", "p/e", "q/x"}) ASSERT_TRUE(fs_->Put(ctx_, k, "v" + k));
  auto keys = adapter_->ListByPrefix(ctx_, "p/");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"p/a", "p/b", "p/c", "p/d", "p/e"}));
  // Five keys in pages of two take three calls: a and b, c and d, then e.
  ASSERT_EQ(recording_->lists.size(), 3u);
  EXPECT_EQ(recording_->lists[0].MaxKeys, 1000);
  EXPECT_EQ(recording_->lists[0].Delimiter, "");
  EXPECT_EQ(recording_->lists[0].ContinuationToken, "");
  // Each token names the first key not yet returned: after p/a and p/b it is p/c.
  EXPECT_EQ(recording_->lists[1].ContinuationToken, "p/c");
  EXPECT_EQ(recording_->lists[2].ContinuationToken, "p/e");

  auto withTag = adapter_->GetWithETag(ctx_, "p/a");
  ASSERT_TRUE(withTag);
  EXPECT_EQ(withTag->Data, "vp/a");
  // The tag is computed from the data alone, so tests can work out the expected value without
  // asking the store.
  EXPECT_EQ(withTag->ETag, storage::etagForData("vp/a"));

  auto batch = adapter_->GetBatch(ctx_, {"q/x", "p/a"});
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->at("q/x"), "vq/x");
  EXPECT_EQ(batch->size(), 2u);
  // One missing key fails the whole batch; the two objects that do exist are not returned.
  auto partial = adapter_->GetBatch(ctx_, {"p/a", "missing", "p/b"});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().text(), "NOT_FOUND: object not found");

  recording_->failWith = NewError("network down");
  // An unknown storage failure keeps its own text through the adapter, with no engine code in
  // front.
  EXPECT_EQ(adapter_->Get(ctx_, "p/a").error().text(), "network down");
  EXPECT_EQ(adapter_->ListByPrefix(ctx_, "p/").error().text(), "network down");
}

TEST_F(StoreTest, AdapterWrites) {
  ASSERT_TRUE(adapter_->PutIfAbsent(ctx_, "o/1.json", "{}"));
  // The star makes the store refuse the write if any object already has this key.
  EXPECT_EQ(recording_->puts.back().IfNoneMatch, "*");
  EXPECT_EQ(recording_->puts.back().ContentType, "application/json");
  EXPECT_EQ(recording_->puts.back().ContentLength, 2);
  // A refused write has two outcomes. The same bytes give ALREADY_EXISTS, which a caller can treat
  // as already stored; different bytes under the same key mean that a content-addressed name
  // stands for two contents, and that is an integrity error.
  EXPECT_EQ(adapter_->PutIfAbsent(ctx_, "o/1.json", "{}").error().text(), "ALREADY_EXISTS: object already exists");
  EXPECT_EQ(adapter_->PutIfAbsent(ctx_, "o/1.json", "[]").error().text(),
            "INTEGRITY_ERROR: content-addressed object collision");
  // Neither refused write touched the first object.
  EXPECT_EQ(*fs_->Get(ctx_, "o/1.json"), "{}");

  // An empty expected tag means the object must not exist yet, so this call creates it and the
  // same call below conflicts.
  auto first = adapter_->PutConditional(ctx_, "ref.json", "1", "");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, storage::etagForData("1"));
  auto again = adapter_->PutConditional(ctx_, "ref.json", "2", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "REF_CAS_CONFLICT: etag mismatch");
  EXPECT_TRUE(As<EngineError>(again.error())->Retryable);
  // A tag that belongs to other data is refused just like a missing one.
  EXPECT_EQ(adapter_->PutConditional(ctx_, "ref.json", "2", storage::etagForData("0")).error().text(),
            "REF_CAS_CONFLICT: etag mismatch");
  // The tag returned by one write is the condition for the next; it goes to the store as IfMatch.
  auto second = adapter_->PutConditional(ctx_, "ref.json", "2", *first);
  ASSERT_TRUE(second);
  EXPECT_EQ(recording_->puts.back().IfMatch, *first);
  EXPECT_EQ(*fs_->Get(ctx_, "ref.json"), "2");

  // Write failures pass through the same mapping as reads, so the words "bucket missing" are
  // replaced by the fixed text.
  recording_->failWith = errors::NotFoundErr("op", "bucket missing");
  EXPECT_EQ(adapter_->PutIfAbsent(ctx_, "o/2.json", "{}").error().text(), "NOT_FOUND: object not found");
}

TEST_F(StoreTest, BlobIntegrity) {
  // Irregular spacing, unsorted keys and 1.0 make the stored text differ from its canonical form,
  // which is what the hash covers.
  std::string stored = " { \"b\" : [1.0, 2], \"a\" : \"x\" }\n";
  auto hash = writer_->PutBlob(ctx_, stored);
  ASSERT_TRUE(hash) << hash.error().text();
  auto read = git_->ReadBlob(ctx_, *hash);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, stored);  // the stored bytes, not the canonical form

  std::string key = blobKey("site-1", *hash);
  // Other white space and key order hold the same data: still reads, as now stored.
  overwrite(key, R"({"a":"x","b":[1,2.0]})");
  EXPECT_EQ(*git_->ReadBlob(ctx_, *hash), R"({"a":"x","b":[1,2.0]})");

  // A valid blob in its own right, whose bytes are placed under the first blob's key in the table
  // below.
  auto other = writer_->PutBlob(ctx_, R"({"other":true})");
  ASSERT_TRUE(other);
  // The first three rows are well-formed JSON and fail only when the hash is compared. The last
  // two are stopped while parsing, so their messages carry no INTEGRITY_ERROR code.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"flipped value", R"({"a":"y","b":[1,2]})", "INTEGRITY_ERROR: blob hash mismatch"},
      {"flipped number", R"({"a":"x","b":[1,3]})", "INTEGRITY_ERROR: blob hash mismatch"},
      {"swapped object", R"({"other":true})", "INTEGRITY_ERROR: blob hash mismatch"},
      {"duplicate key", R"({"a":"x","a":"x","b":[1,2]})", "duplicate object key \"a\""},
      {"trailing data", R"({"a":"x","b":[1,2]} {})", "trailing JSON data"},
  };
  for (const auto& c : cases) {
    overwrite(key, c.bytes);
    auto bad = git_->ReadBlob(ctx_, *hash);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().text(), c.error) << c.name;
  }
  // The closing brace is cut off. Only the failure is checked, not its wording.
  overwrite(key, "{\"a\":\"x\",\"b\":[1,2]");
  EXPECT_FALSE(git_->ReadBlob(ctx_, *hash));

  EXPECT_EQ(git_->ReadBlob(ctx_, "sha256:" + std::string(64, 'e')).error().text(), "NOT_FOUND: object not found");
  // Two digits are too few for a content hash, so this is reported as a bad argument and not as a
  // missing object.
  EXPECT_EQ(git_->ReadBlob(ctx_, "sha256:ab").error().text(), "DELTA_PRECONDITION_FAILED: invalid content hash");
  // The constructor accepts a bad repository ID, and below a null store; the error comes with the
  // first read.
  auto badRepo = NewGitObjectStore(adapter_, "a/b");
  EXPECT_EQ(badRepo->ReadBlob(ctx_, *hash).error().text(), "INVALID_REF: invalid repo ID");
  auto noStore = NewGitObjectStore(nullptr, "site-1");
  EXPECT_EQ(noStore->ReadBlob(ctx_, *hash).error().text(), "DELTA_PRECONDITION_FAILED: git object store is required");
}

TEST_F(StoreTest, CommitIntegrity) {
  auto a = writer_->CommitFiles(ctx_, "", {{"/a.json", R"({"v":1})"}});
  ASSERT_TRUE(a) << a.error().text();
  auto b = writer_->CommitFiles(ctx_, a->ID, {{"/a.json", R"({"v":2})"}});
  ASSERT_TRUE(b);
  auto read = git_->ReadCommit(ctx_, b->ID);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, *b);

  std::string key = commitKey("site-1", b->ID);
  // The same commit written with other white space and key order still reads.
  auto pretty = json::Parse(*EncodeCommit(*b));
  ASSERT_TRUE(pretty);
  overwrite(key, json::Write(*pretty, {.indent = 2}));
  ASSERT_TRUE(git_->ReadCommit(ctx_, b->ID));

  // Changes a copy of b but leaves its ID alone, so the record still claims the name it is stored
  // under, and the change must be found by hashing the content again.
  auto tampered = [&](auto mutate) {
    Commit c = *b;
    mutate(c);
    return *EncodeCommit(c);
  };
  // The "another commit" row holds an intact record whose own hash is right; it is caught only
  // because its ID is not the one asked for. In the time row a different zone offset alone is
  // enough to break the hash.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"altered message", tampered([](Commit& c) { c.Message = "rewritten"; }),
       "INTEGRITY_ERROR: commit hash mismatch"},
      {"altered delta", tampered([](Commit& c) { (*c.Deltas)[0].AfterHash = "sha256:" + std::string(64, 'f'); }),
       "INTEGRITY_ERROR: commit hash mismatch"},
      {"altered time", tampered([](Commit& c) { c.AuthoredAt.offsetSeconds = -3600; }),
       "INTEGRITY_ERROR: commit hash mismatch"},
      {"another commit", *EncodeCommit(*a), "INTEGRITY_ERROR: commit ID mismatch"},
      {"other repository", tampered([](Commit& c) { c.RepoID = "site-2"; }),
       "INTEGRITY_ERROR: commit repoID mismatch"},
  };
  for (const auto& c : cases) {
    overwrite(key, c.bytes);
    auto bad = git_->ReadCommit(ctx_, b->ID);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().text(), c.error) << c.name;
  }
  // A field of the wrong type fails in decoding, before any ID, repository or hash comparison, and
  // the message names the field.
  overwrite(key, R"({"id":1})");
  auto undecodable = git_->ReadCommit(ctx_, b->ID);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().text(), "decode commit: json: cannot unmarshal number 1 into field Commit.id of type string");
}

TEST_F(StoreTest, Refs) {
  auto a = writer_->CommitFiles(ctx_, "", {{"/a.json", "{}"}});
  ASSERT_TRUE(a);
  auto etag = writer_->SetBranch(ctx_, "feature/x", a->ID, a->ID);
  ASSERT_TRUE(etag);
  // Written under the short name and read by the full one: both lead to the same key.
  auto read = git_->ReadRef(ctx_, "refs/heads/feature/x");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->ETag, *etag);
  EXPECT_EQ(read->Ref.Name, "refs/heads/feature/x");
  EXPECT_EQ(read->Ref.HeadCommitID, a->ID);
  EXPECT_EQ(read->Ref.Version, 1);

  // A valid name with no ref is NOT_FOUND, while a malformed one is refused as INVALID_REF.
  EXPECT_EQ(git_->ReadRef(ctx_, "nope").error().text(), "NOT_FOUND: object not found");
  EXPECT_EQ(git_->ReadRef(ctx_, "a//b").error().text(), "INVALID_REF: invalid branch segment");

  // Only the repository field changes. The record is still found under this repository's key, so
  // it is the check of its content that rejects it.
  BranchRef foreign = read->Ref;
  foreign.RepoID = "site-2";
  ASSERT_TRUE(writer_->PutRef(ctx_, foreign));
  EXPECT_EQ(git_->ReadRef(ctx_, "feature/x").error().text(), "INTEGRITY_ERROR: ref repoID mismatch");
}

TEST_F(StoreTest, RecordJSONForms) {
  // A default commit shows the empty forms: the ID is left out, unset lists, metadata and source
  // are null, other strings stay as empty text, and an unset time is the first day of year 1.
  Commit c;
  c.RepoID = "r";
  auto text = EncodeCommit(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"schema_version":0,"object_type":"","repo_id":"r","kind":"","parent_commit_ids":null,)"
            R"("base_commit_id":null,"authored_at":"0001-01-01T00:00:00Z","branch":"","message":"",)"
            R"("audit":{"actor_id":"","user_id":"","operation_id":"","command_id":"","correlation_id":"","metadata":null},)"
            R"("deltas":null,"source":null,"tree_hash_after":null})");
  c.ID = "sha256:x";
  // Set but empty is not the same as unset: these are written as [] and {} where the commit above
  // had null.
  c.ParentCommitIDs = std::vector<std::string>{};
  c.Deltas = std::vector<Delta>{{"delete", "/a.json", "sha256:1", std::nullopt}};
  c.Audit.Metadata = json::Object{};
  c.Source = Source{};
  c.Message = "<b>";
  text = EncodeCommit(c);
  EXPECT_NE(text->find(R"("id":"sha256:x","repo_id")"), std::string::npos);
  EXPECT_NE(text->find(R"("parent_commit_ids":[])"), std::string::npos);
  EXPECT_NE(text->find(R"("metadata":{})"), std::string::npos);
  EXPECT_NE(text->find(R"("deltas":[{"op":"delete","path":"/a.json","expected_hash":"sha256:1","after_hash":null}])"),
            std::string::npos);
  EXPECT_NE(text->find(R"("source":{})"), std::string::npos);
  // Angle brackets inside strings are written as unicode escapes, and DecodeCommit below turns
  // them back.
  EXPECT_NE(text->find(R"("message":"\u003cb\u003e")"), std::string::npos);
  auto back = DecodeCommit(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  // Empty fields of a conflict are left out altogether, so only two of the four remain.
  Conflict k{"/a.json", "", "sha256:s", ""};
  EXPECT_EQ(EncodeConflict(k), R"({"path":"/a.json","source_hash":"sha256:s"})");

  BranchRef r;
  r.Name = "refs/heads/main";
  r.SourceBranch = "dev";
  auto refText = EncodeBranchRef(r);
  ASSERT_TRUE(refText);
  // Here an empty base_commit_id is written as empty text, though the commit record uses null for
  // it; landing_id is null when unset.
  EXPECT_EQ(*refText,
            R"({"schema_version":0,"object_type":"","repo_id":"","name":"refs/heads/main","head_commit_id":"",)"
            R"("base_commit_id":"","source_branch":"dev","status":"","landing_id":null,"version":0,)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(*DecodeBranchRef(*refText), r);
  // A fractional version, a time that is not a timestamp and a top-level array are all refused
  // instead of being read as defaults.
  EXPECT_FALSE(DecodeBranchRef(R"({"version":1.5})"));
  EXPECT_FALSE(DecodeBranchRef(R"({"created_at":"yesterday"})"));
  EXPECT_FALSE(DecodeBranchRef("[]"));
}

}  // namespace
}  // namespace ozt::commitengine
