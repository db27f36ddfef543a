// `ozt content pull` in S3 direct mode, run as a user would against a real S3-compatible
// server (moto) holding repositories written by the test repository writer. A scripted
// proxy in front of moto injects 500/503 answers and dropped connections. Every pull runs
// with the local object cache on and again with it off; the cache lives in a scratch
// directory of the test, never in the user's own.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "commitengine/canonical.h"
#include "commitengine/names.h"
#include "content/object_cache_dir.h"
#include "content/s3_direct.h"
#include "fakes/fake_api.h"
#include "fakes/moto_server.h"
#include "integration/run_ozt.h"
#include "platform/fs.h"
#include "repowriter/repo_writer.h"
#include "storage/client.h"
#include "storage/s3_errors.h"

namespace ozt::content {
namespace {

using ::testing::HasSubstr;

namespace stdfs = std::filesystem;
using testing::OztOptions;
using testing::RunOzt;

// Opens in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string, not an error, so callers that need the file to exist check that separately.
std::string readText(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every pulled file below `dir` (the pull's own record left out), relative path to bytes.
std::map<std::string, std::string> filesUnder(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  // The directory iterator throws on a missing directory, so a target that is absent gives an
  // empty map instead. A test that must tell "absent" from "empty" has to ask stdfs::exists as
  // well.
  if (!stdfs::exists(dir)) return out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    std::string relative = stdfs::relative(e.path(), dir).string();
    // The name is compared as a whole relative path, so only a ".ozt-pull" directly in `dir` is
    // left out; one in a subfolder would be listed. Directories are not recorded, so an empty one
    // does not show in the result.
    if (e.is_regular_file() && relative != ".ozt-pull") out[relative] = readText(e.path());
  }
  return out;
}

// Shared ground for the pull tests: one moto server per suite, and for each test a cache home, a
// bucket, a writer and a scratch directory. A test seeds the bucket through `writer_`, runs the
// tool with `pullArgs` and `credentials`, and compares `filesUnder` the target. Damage is done
// straight through `store_`, behind the writer's back.
class S3PullBase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { moto_.start(); }
  static void TearDownTestSuite() { moto_.stop(); }

  // A fatal assertion in `newBucket` returns only from that helper, but gtest still skips the test
  // body once SetUp has recorded a fatal failure, so no test runs on a half-built fixture.
  void SetUp() override {
    ASSERT_TRUE(moto_.running()) << moto_.error();
    auto cache = fs::TempDir::Create("ozt-s3pull-cache-");
    ASSERT_TRUE(cache);
    cacheHome_.emplace(std::move(*cache));
    newBucket();
  }

  // A new bucket with its own writer and scratch directory.
  void newBucket() {
    // The server outlives single tests, and some tests call this once per case, so names must not
    // repeat. The process ID and a counter that lives as long as the process see to that: process
    // 4711 makes ozt-pull-4711-0, then ozt-pull-4711-1.
    static int counter = 0;
    bucket_ = fmt::format("ozt-pull-{}-{}", getpid(), counter++);
    ASSERT_EQ(moto_->createBucket(bucket_), "");
    storage::ClientConfig config{.Backend = "minio", .Endpoint = moto_->endpoint(), .Region = "us-east-1",
                                 .Bucket = bucket_, .AccessKeyID = "AKIDTEST", .SecretAccessKey = "test-secret"};
    auto client = storage::NewClient(ctx_, config);
    ASSERT_TRUE(client) << client.error().text();
    store_ = std::shared_ptr<storage::ObjectStore>(std::move(*client));
    // The repository ID has to be the "site-1" that `pullArgs` passes and that the tests use to
    // build object keys; with another one the pull would look under keys that were never written.
    writer_ = std::make_unique<repowriter::RepoWriter>(store_, "site-1");
    // `tmp_` names a different directory after this call, so a path taken from it earlier belongs
    // to the previous case. Call `newBucket` before `previousTarget`, as the table tests do.
    tmp_.reset();
    auto dir = fs::TempDir::Create("ozt-s3pull-");
    ASSERT_TRUE(dir);
    tmp_.emplace(std::move(*dir));
  }

  // main: A creates three files, B updates one and adds one, C deletes one.
  void seedMain() {
    // The keys are out of order and a value holds "<" and ">" on purpose, so that the pulled file
    // shows whether sorting and escaping took place.
    auto a = writer_->CommitFiles(ctx_, "", {{"/config/site.json", R"({"b":1,"a":"<p>"})"},
                                             {"/pages/home/_index.json", R"({"title":"Home"})"},
                                             {"/pages/old.json", R"([1,2])"}});
    ASSERT_TRUE(a) << a.error().text();
    auto b = writer_->CommitFiles(ctx_, a->ID, {{"/pages/home/_index.json", R"({"title":"Welcome"})"},
                                                {"/data/nav.json", R"({"items":[]})"}});
    ASSERT_TRUE(b);
    // Kept as a whole commit, not just its ID, because the damage cases change its message or
    // store its encoding under a foreign key.
    middle_ = *b;
    // A change without content deletes the path. The head therefore holds config/site.json,
    // data/nav.json and pages/home/_index.json, while the first commit holds pages/old.json in
    // place of data/nav.json.
    auto c = writer_->CommitFiles(ctx_, b->ID, {{"/pages/old.json", std::nullopt}});
    ASSERT_TRUE(c);
    ASSERT_TRUE(writer_->SetBranch(ctx_, "main", c->ID, ""));
    first_ = a->ID;
    head_ = c->ID;
  }

  std::vector<std::string> pullArgs(const std::string& endpoint, const stdfs::path& out,
                                    std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"content", "pull", "--s3-bucket", bucket_, "--s3-endpoint", endpoint,
                                     "--repo-id", "site-1", "--out", out.string()};
    // Extra arguments go last so that they can override the ones above: {"--repo-id", "bad/id"}
    // follows "--repo-id site-1", and the test that passes it expects the complaint about the
    // later value.
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // The credentials, and the object cache in the test's scratch directory (or turned off).
  OztOptions credentials() const {
    OztOptions options{.env = {{"AWS_ACCESS_KEY_ID", "AKIDTEST"}, {"AWS_SECRET_ACCESS_KEY", "test-secret"},
                               {"XDG_CACHE_HOME", cacheHome_->path().string()}}};
    // The cache home is set in both modes, so even with the cache off a pull is pointed at the
    // scratch directory and not at the user's own.
    if (!cacheOn_) options.env["OZT_NO_CACHE"] = "1";
    return options;
  }

  // A new, empty cache for the pulls that follow.
  void newCacheHome() {
    auto cache = fs::TempDir::Create("ozt-s3pull-cache-");
    ASSERT_TRUE(cache);
    // The bucket stays as it is; only runs whose options come from `credentials` after this call
    // see the new directory.
    cacheHome_.emplace(std::move(*cache));
  }

  // A target holding one file of an earlier pull, to show that failures keep it.
  stdfs::path previousTarget() {
    // Besides the pull record, the target holds two files, config/site.json and keep.json, which
    // is why failure tests expect a map of exactly these two or a size of 2. Calling it again in
    // the same scratch directory rewrites the same contents.
    stdfs::path out = tmp_->path() / "previous";
    stdfs::create_directories(out);
    // The streams are temporaries, so each file is flushed and closed at the end of its statement,
    // before the tool under test is started and looks at the directory.
    std::ofstream(out / ".ozt-pull")
        << R"({"writtenBy":"ozt content pull","pullId":"0123456789abcdef0123456789abcdef","ref":"main"})"
           "\n";
    std::ofstream(out / "keep.json") << "{\"kept\":true}\n";
    stdfs::create_directories(out / "config");
    std::ofstream(out / "config" / "site.json") << "{}\n";
    return out;
  }

  // One object serves each suite built on this class; the suites start and stop it in turn, so it
  // has to bear being started again after a stop.
  static inline fakes::SuiteMoto moto_;
  // Read by `credentials` at each run. S3PullTest sets it from its parameter, while
  // S3PullCacheTest leaves it true.
  bool cacheOn_ = true;
  std::optional<fs::TempDir> cacheHome_;  // XDG_CACHE_HOME of the pulls
  Context ctx_ = Context::Background();
  std::string bucket_;
  std::shared_ptr<storage::ObjectStore> store_;
  std::unique_ptr<repowriter::RepoWriter> writer_;
  std::optional<fs::TempDir> tmp_;
  // Filled by `seedMain` and empty before it: the first and last commit of main. After `newBucket`
  // they still name commits of the previous bucket until `seedMain` runs again.
  std::string first_, head_;
  commitengine::Commit middle_;
};

// The pull's results must not depend on the cache: these run with it on and off.
class S3PullTest : public S3PullBase, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    cacheOn_ = GetParam();
    S3PullBase::SetUp();
  }
};

// Bool() yields false and true, so each TEST_P runs twice, and the lambda gives the runs readable
// names: CacheOnAndOff/S3PullTest.<name>/CacheOff and .../CacheOn.
INSTANTIATE_TEST_SUITE_P(CacheOnAndOff, S3PullTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& cache) { return cache.param ? "CacheOn" : "CacheOff"; });

TEST_P(S3PullTest, PullsTheBranchInTheNormalisedLayout) {
  seedMain();
  stdfs::path out = tmp_->path() / "content";
  auto r = RunOzt(pullArgs(moto_->endpoint(), out), credentials());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("pulled 3 files from s3://{} (repo: site-1, branch: main)\ncontent written to {}\n",
                               bucket_, out.string()));
  EXPECT_EQ(filesUnder(out), (std::map<std::string, std::string>{
                                 {"config/site.json", "{\n  \"a\": \"\\u003cp\\u003e\",\n  \"b\": 1\n}\n"},
                                 {"data/nav.json", "{\n  \"items\": []\n}\n"},
                                 {"pages/home/_index.json", "{\n  \"title\": \"Welcome\"\n}\n"},
                             }));

  // A commit ID reads that commit's tree; the flags may come from the environment.
  stdfs::path atFirst = tmp_->path() / "first";
  OztOptions env = credentials();
  env.env["OZT_S3_BUCKET"] = bucket_;
  env.env["OZT_S3_ENDPOINT"] = moto_->endpoint();
  env.env["OZT_REPO_ID"] = "site-1";
  // `--branch` also takes a commit ID, and the summary line still labels it "branch". No S3 flags
  // are given here, so the run works only if bucket, endpoint and repository ID are read from the
  // environment.
  r = RunOzt({"content", "pull", "--branch", first_, "--out", atFirst.string()}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("pulled 3 files from s3://{} (repo: site-1, branch: {})\ncontent written to {}\n",
                               bucket_, first_, atFirst.string()));
  EXPECT_EQ(filesUnder(atFirst).at("pages/old.json"), "[\n  1,\n  2\n]\n");
  // "Home" is the title before the second commit changed it to "Welcome", so this fails if the ID
  // were ignored and main's head read instead.
  EXPECT_EQ(filesUnder(atFirst).at("pages/home/_index.json"), "{\n  \"title\": \"Home\"\n}\n");
}

TEST_P(S3PullTest, ForceReplacesTheWholeTargetAndAnEmptyBranchRemovesIt) {
  seedMain();
  stdfs::path out = previousTarget();
  // First without `--force`: an existing target makes the command fail with exit code 1, even
  // though this one carries the record of an earlier pull.
  auto refused = RunOzt(pullArgs(moto_->endpoint(), out), credentials());
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("target " + out.string() + " already exists; use --force to overwrite"),
            std::string::npos) << refused.err;

  auto r = RunOzt(pullArgs(moto_->endpoint(), out, {"--force"}), credentials());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto files = filesUnder(out);
  // Three files and no keep.json mean that the target was replaced as a whole. A pull that merged
  // into the old folder would leave keep.json behind and give four.
  EXPECT_EQ(files.size(), 3u);
  EXPECT_FALSE(files.contains("keep.json"));

  // A branch whose head commit deleted every file.
  auto empty = writer_->CommitFiles(ctx_, head_, {{"/config/site.json", std::nullopt}, {"/data/nav.json", std::nullopt},
                                                 {"/pages/home/_index.json", std::nullopt}}, "empty");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(writer_->SetBranch(ctx_, "empty", empty->ID, head_));
  r = RunOzt(pullArgs(moto_->endpoint(), out, {"--force", "--branch", "empty"}), credentials());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("pulled 0 files"), std::string::npos) << r.out;
  // A tree without files leaves no target at all, not an empty folder, so this checks the path
  // itself; `filesUnder` would give an empty map either way.
  EXPECT_FALSE(stdfs::exists(out));
}

TEST_P(S3PullTest, FailuresKeepThePreviousTarget) {
  // `damage` runs after the bucket is seeded and captures the fixture by reference, so it sees the
  // `writer_`, `head_` and `middle_` of the current case. `flags` are added to the usual
  // arguments, and `error` is the full text after "Error: ".
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {"tampered blob",
       [&] {
         // The new content is still good JSON and goes under the key of the old content, so
         // nothing but comparing its hash with the one the tree names can reveal the change.
         storage::ViewReader bytes(R"({"title":"Hacked"})");
         auto key = commitengine::blobKey("site-1", writer_->TreeAt(head_).at("/pages/home/_index.json"));
         ASSERT_TRUE(store_->PutObject(ctx_, key, &bytes, {}));
       },
       {}, "s3 direct: read /pages/home/_index.json: INTEGRITY_ERROR: blob hash mismatch"},
      {"tampered commit",
       [&] {
         // The copy keeps the original ID while its message changes, so the stored bytes no longer
         // hash to the ID they carry.
         commitengine::Commit altered = middle_;
         altered.Message = "rewritten history";
         auto bytes = commitengine::EncodeCommit(altered);
         ASSERT_TRUE(bytes);
         storage::ViewReader body(*bytes);
         ASSERT_TRUE(store_->PutObject(ctx_, commitengine::commitKey("site-1", middle_.ID), &body, {}));
       },
       {}, "s3 direct: read tree at main: INTEGRITY_ERROR: commit hash mismatch"},
      {"commit stored under another ID",
       [&] {
         // The opposite of the case above: the commit is sound in itself and hashes to its own ID,
         // but it is not the commit that was asked for. It needs a check of its own, hence the
         // different message.
         auto bytes = commitengine::EncodeCommit(middle_);
         storage::ViewReader body(*bytes);
         ASSERT_TRUE(store_->PutObject(ctx_, commitengine::commitKey("site-1", head_), &body, {}));
       },
       {}, "s3 direct: read tree at main: INTEGRITY_ERROR: commit ID mismatch"},
      {"missing blob",
       [&] {
         auto key = commitengine::blobKey("site-1", writer_->TreeAt(head_).at("/data/nav.json"));
         ASSERT_TRUE(store_->DeleteObject(ctx_, key));
       },
       {}, "s3 direct: read /data/nav.json: NOT_FOUND: object not found"},
      {"malformed repository ID", [] {}, {"--repo-id", "bad/id"},
       "s3 direct: read tree at main: INVALID_REF: invalid repo ID"},
      {"empty repository ID", [] {}, {"--repo-id", ""}, "s3 direct: read tree at main: INVALID_REF: invalid repo ID"},
      {"unknown branch", [] {}, {"--branch", "nope"}, "s3 direct: read tree at nope: NOT_FOUND: object not found"},
      {"unknown commit", [] {}, {"--branch", "sha256:" + std::string(64, '0')},
       "s3 direct: read tree at sha256:" + std::string(64, '0') + ": NOT_FOUND: object not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an undamaged bucket. The cache home is shared between the cases, but
    // the cache root is derived from the bucket name too, so a sound copy cached in one case
    // cannot hide the damage of the next.
    newBucket();
    seedMain();
    c.damage();
    stdfs::path out = previousTarget();
    std::vector<std::string> flags = c.flags;
    // Without `--force` the pull would be refused because the target exists, and the damage would
    // not be what the test reports.
    flags.push_back("--force");
    auto r = RunOzt(pullArgs(moto_->endpoint(), out, flags), credentials());
    EXPECT_EQ(r.exitCode, 1);
    // The newline at the end pins the whole message, so words added after the expected text would
    // fail the test.
    EXPECT_NE(r.err.find("Error: " + c.error + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(filesUnder(out), (std::map<std::string, std::string>{{"config/site.json", "{}\n"},
                                                                   {"keep.json", "{\"kept\":true}\n"}}));
    // Counts the direct entries of the scratch directory, where the target is the one expected. A
    // half-written folder left next to it by a failed pull would make two.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(tmp_->path())) ++entries;
    EXPECT_EQ(entries, 1u) << "nothing but the previous target beside it";
  }
}

// A bucket that answers a ref with megabytes (a real one is a few hundred bytes) and an
// error whose message holds terminal escapes: the pull stops at the ref's limit and shows
// the service's words escaped.
TEST_P(S3PullTest, AnOversizedRefIsRefusedAndServiceTextIsEscaped) {
  newBucket();
  seedMain();
  auto key = commitengine::RefKey("site-1", "main");
  ASSERT_TRUE(key);
  // 2 << 20 is 2,097,152 bytes, twice the 1 MiB limit for a ref. The limit has to be what stops
  // the pull: the expected message speaks of the size, not of a ref that cannot be parsed.
  std::string huge(2 << 20, ' ');
  storage::ViewReader body(huge);
  ASSERT_TRUE(store_->PutObject(ctx_, *key, &body, {}));
  stdfs::path out = previousTarget();
  auto r = RunOzt(pullArgs(moto_->endpoint(), out, {"--force"}), credentials());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("answer larger than 1 MiB, the limit for a ref\n")) << r.err;
  EXPECT_EQ(filesUnder(out), (std::map<std::string, std::string>{
                                {"config/site.json", "{}\n"}, {"keep.json", "{\"kept\":true}\n"}}));

  // The service's own message reaches the terminal escaped.
  Error err = storage::NewServiceError("GetObject", 500, "Slow\x1b[5m", "\x1b[2Jcleared\r", "id\x07");
  // Built directly, without a server. The escape, bell and carriage return characters in the
  // request ID, code and message must come out as the visible text \x1b, \x07 and \r, so that a
  // service cannot clear or recolour the user's terminal.
  EXPECT_EQ(err.text(),
            "s3 GetObject: status 500 Internal Server Error, request id id\\x07, api error "
            "Slow\\x1b[5m: \\x1b[2Jcleared\\r");
}

// A history of kCommits commits over kFiles files, most files last touched deep in it.
void seedHistory(repowriter::RepoWriter& w, Context& ctx, int commits, int files, std::string* head) {
  // `commits` counts the first commit, which creates all files; the rest change one file each. The
  // assertions return only from this function, so on a failure the caller goes on with `*head`
  // unset.
  std::vector<repowriter::FileChange> all;
  // Doubled braces are literal ones for fmt, so page 7 is /pages/p007.json with {"n":7}. Contents
  // differ from page to page and from revision to revision, so no two files share a blob and blob
  // reads can be counted by file.
  for (int i = 0; i < files; ++i) all.push_back({fmt::format("/pages/p{:03}.json", i), fmt::format(R"({{"n":{}}})", i)});
  auto c = w.CommitFiles(ctx, "", all);
  ASSERT_TRUE(c) << c.error().text();
  for (int rev = 1; rev < commits; ++rev) {
    // Revision `rev` rewrites page rev % files. With 12 commits and 30 files, revisions 1 to 11
    // touch p001 to p011, and the other 19 pages are found only in the first commit, so a reader
    // has to walk the whole chain.
    c = w.CommitFiles(ctx, c->ID, {{fmt::format("/pages/p{:03}.json", rev % files), fmt::format(R"({{"rev":{}}})", rev)}});
    ASSERT_TRUE(c);
  }
  ASSERT_TRUE(w.SetBranch(ctx, "main", c->ID, ""));
  *head = c->ID;
}

std::string proxyTo(const std::string& upstream) {
  // A route that matches any request, so it goes last in the list: the fault routes placed before
  // it must get their chance first, and what they let through reaches moto.
  return fmt::format(R"({{"method":"*","path":"*","proxy":"{}"}})", upstream);
}

TEST_P(S3PullTest, ReadsTheRefEachCommitAndEachBlobOnce) {
  constexpr int kCommits = 12, kFiles = 30;
  std::string head;
  seedHistory(*writer_, ctx_, kCommits, kFiles, &head);
  fakes::FakeAPI proxy(R"({"routes":[)" + proxyTo(moto_->endpoint()) + "]}");
  stdfs::path out = tmp_->path() / "content";
  auto r = RunOzt(pullArgs(proxy.baseURL(), out), credentials());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(filesUnder(out).size(), static_cast<size_t>(kFiles));
  std::set<std::string> paths;
  for (const auto& req : proxy.requests()) {
    // A request with another method would mean that a pull writes to the bucket or probes for
    // objects before it reads them.
    EXPECT_EQ(req.method, "GET") << req.path;
    // `insert` reports false for a path that is already in the set, which is how a second read of
    // the same object shows up.
    EXPECT_TRUE(paths.insert(req.path).second) << "read twice: " << req.path;
  }
  // One ref, 12 commits and 30 blobs make 43 paths. The exact count also shows that a history this
  // short is walked without a bucket listing, which would be a 44th path.
  EXPECT_EQ(paths.size(), static_cast<size_t>(1 + kCommits + kFiles));
}

TEST_P(S3PullTest, ServerFaultsAreRetriedThenReportedClearly) {
  seedMain();
  // The proxy sees path-style requests, with the bucket as the first part of the path, so fault
  // routes and recorded requests are matched in that form.
  auto path = [&](const std::string& key) { return "/" + bucket_ + "/" + key; };
  const std::string refPath = path(*commitengine::RefKey("site-1", "main"));
  const std::string commitPath = path(commitengine::commitKey("site-1", middle_.ID));
  const std::string blobPath = path(commitengine::blobKey("site-1", writer_->TreeAt(head_).at("/data/nav.json")));
  // `what` is a piece of JSON put into the route as it stands. With "times" the fault wears off
  // after that many requests; without it the fault lasts.
  auto fault = [](const std::string& p, const std::string& what) {
    return fmt::format(R"({{"method":"GET","path":"{}",{}}})", p, what);
  };
  {
    // Each object fails twice at most: the third attempt gets through.
    fakes::FakeAPI proxy(R"({"routes":[)" + fault(refPath, R"("status":503,"times":2)") + "," +
                         fault(commitPath, R"("status":500,"times":1)") + "," +
                         fault(blobPath, R"("drop":true,"times":2)") + "," + proxyTo(moto_->endpoint()) + "]}");
    stdfs::path out = tmp_->path() / "content";
    auto r = RunOzt(pullArgs(proxy.baseURL(), out), credentials());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filesUnder(out).at("data/nav.json"), "{\n  \"items\": []\n}\n");
    size_t blobAttempts = 0;
    for (const auto& req : proxy.requests()) blobAttempts += req.path == blobPath;
    // The route drops exactly two requests and lets the next one through, so the count is three
    // whether a repeat comes from the tool or from libcurl.
    EXPECT_EQ(blobAttempts, 3u);
  }
  struct Case {
    std::string name;
    std::string faulted;  // the path that always fails
    std::string route;
    std::string error;  // the start of the reported error
  } cases[] = {
      {"503 on every attempt", refPath, fault(refPath, R"("status":503)"),
       "Error: s3 direct: read tree at main: storage.GetObject: internal error: s3 GetObject: status 503 Service Unavailable"},
      {"500 on every attempt", commitPath, fault(commitPath, R"("status":500)"),
       "Error: s3 direct: read tree at main: storage.GetObject: internal error: s3 GetObject: status 500 Internal Server Error"},
      {"connection dropped on every attempt", blobPath, fault(blobPath, R"("drop":true)"),
       "Error: s3 direct: read /data/nav.json: storage.GetObject: internal error: s3 GetObject: GET "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new proxy for each case starts with an empty request record, so the attempts counted below
    // belong to this case alone.
    fakes::FakeAPI proxy(R"({"routes":[)" + c.route + "," + proxyTo(moto_->endpoint()) + "]}");
    stdfs::path out = previousTarget();
    auto r = RunOzt(pullArgs(proxy.baseURL(), out, {"--force"}), credentials());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(filesUnder(out).size(), 2u);
    size_t attempts = 0;
    // Adds a bool, so this counts the requests for the object under fault and ignores the ones
    // that were answered normally.
    for (const auto& req : proxy.requests()) attempts += req.path == c.faulted;
    // Three attempts; libcurl itself tries a request once more when a reused connection
    // turns out to be dead, so a drop may count twice per attempt.
    EXPECT_GE(attempts, 3u);
    // Status answers allow exactly three requests. A dropped connection allows up to six, twice
    // for each of the three attempts.
    EXPECT_LE(attempts, c.faulted == blobPath ? 6u : 3u);
  }
}

// Requests whose path asks for a listing of the bucket.
size_t listings(const std::vector<fakes::RecordedRequest>& requests) {
  size_t n = 0;
  for (const auto& req : requests) n += req.path.find("list-type=2") != std::string::npos;
  return n;
}

TEST_P(S3PullTest, LongHistoriesAreListedAndFetchedManyAtATime) {
  // 60 commits on main; a side branch of 4 commits off the 20th, one of them stored
  // tampered: listed, fetched, never on main's chain, so harmless.
  constexpr int kCommits = 60, kFiles = 25;
  std::string head;
  seedHistory(*writer_, ctx_, kCommits, kFiles, &head);
  std::vector<std::string> mainChain;
  // Walks from the head to the first commit, whose parent ID is empty, reading the bucket
  // directly. Index 0 is the head and index 59 the root, the reverse of the order in which the
  // commits were made.
  for (std::string id = head; !id.empty();) {
    mainChain.push_back(id);
    auto read = commitengine::NewGitObjectStore(commitengine::NewS3ObjectStore(store_), "site-1")->ReadCommit(ctx_, id);
    ASSERT_TRUE(read) << read.error().text();
    id = read->FirstParent();
  }
  ASSERT_EQ(mainChain.size(), static_cast<size_t>(kCommits));
  // Index 60 - 20 = 40 counts from the head; counted from the root, where index 59 is the first
  // commit, it is the 20th.
  std::string side = mainChain[kCommits - 20];
  commitengine::Commit sideCommit;
  for (int i = 0; i < 4; ++i) {
    auto c = writer_->CommitFiles(ctx_, side, {{"/side.json", fmt::format(R"({{"side":{}}})", i)}}, "side");
    ASSERT_TRUE(c);
    side = c->ID;
    // The second of the four side commits is the one to be tampered with, so it has sound commits
    // on both sides of it.
    if (i == 1) sideCommit = *c;
  }
  sideCommit.Message = "rewritten";
  auto tampered = commitengine::EncodeCommit(sideCommit);
  ASSERT_TRUE(tampered);
  storage::ViewReader body(*tampered);
  // The altered bytes replace the commit under its original key, so its hash check must fail. The
  // pull still has to succeed, since a bad commit may only matter when main's chain passes through
  // it.
  ASSERT_TRUE(store_->PutObject(ctx_, commitengine::commitKey("site-1", sideCommit.ID), &body, {}));

  fakes::FakeAPI proxy(R"({"routes":[)" + proxyTo(moto_->endpoint()) + "]}");
  stdfs::path out = tmp_->path() / "content";
  auto r = RunOzt(pullArgs(proxy.baseURL(), out), credentials());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto files = filesUnder(out);
  ASSERT_EQ(files.size(), static_cast<size_t>(kFiles));
  // The last revision is 59 and 59 % 25 = 9, so pages/p009.json must hold {"rev":59}. Revisions 9
  // and 34 wrote the same page earlier, so this also shows that the newest one wins.
  EXPECT_EQ(files.at(fmt::format("pages/p{:03}.json", (kCommits - 1) % kFiles)),
            fmt::format("{{\n  \"rev\": {}\n}}\n", kCommits - 1));

  auto requests = proxy.requests();
  EXPECT_EQ(listings(requests), 1u);
  std::set<std::string> paths, ports;
  size_t commitReads = 0;
  for (const auto& req : requests) {
    EXPECT_TRUE(paths.insert(req.path).second) << "read twice: " << req.path;
    commitReads += req.path.find("/commits/") != std::string::npos;
    // The peer port tells connections apart; more than one distinct port means the requests did
    // not all queue on a single connection.
    ports.insert(std::to_string(req.peerPort));
  }
  // Every stored commit once: main's chain and the side branch.
  EXPECT_EQ(commitReads, static_cast<size_t>(kCommits + 4));
  EXPECT_GT(ports.size(), 1u) << "fetches overlap on several connections";

  // A tampered commit deep on main's own chain is still reported as a plain walk reports it.
  commitengine::Commit deep;
  {
    auto read = commitengine::NewGitObjectStore(commitengine::NewS3ObjectStore(store_), "site-1")
                    ->ReadCommit(ctx_, mainChain[40]);
    ASSERT_TRUE(read);
    deep = *read;
  }
  deep.Message = "rewritten history";
  auto bytes = commitengine::EncodeCommit(deep);
  storage::ViewReader deepBody(*bytes);
  ASSERT_TRUE(store_->PutObject(ctx_, commitengine::commitKey("site-1", deep.ID), &deepBody, {}));
  // Starts from an empty cache, so that no sound copy of the commit from the earlier pull can
  // stand in for the tampered one.
  newCacheHome();
  stdfs::path kept = previousTarget();
  r = RunOzt(pullArgs(moto_->endpoint(), kept, {"--force"}), credentials());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: s3 direct: read tree at main: INTEGRITY_ERROR: commit hash mismatch\n"),
            std::string::npos) << r.err;
  EXPECT_EQ(filesUnder(kept).size(), 2u);  // the previous tree, untouched
}

// Cases where the cache is on by design.
class S3PullCacheTest : public S3PullBase {
 protected:
  // The cached copy of an object for pulls through `endpoint`.
  stdfs::path cachedFile(const std::string& endpoint, const std::string& key) const {
    // The path depends on the endpoint as well as the bucket, so `endpoint` must be the one the
    // pull was given: the proxy's URL for a pull through the proxy, not moto's.
    return S3ObjectCacheRoot(cacheHome_->path() / "ozt", endpoint, bucket_) / key;
  }
  // Requests of `proxy` after the first `from`.
  static std::vector<std::string> pathsSince(const fakes::FakeAPI& proxy, size_t from) {
    std::vector<std::string> out;
    auto all = proxy.requests();
    for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].path);
    // Sorted because objects may be fetched in parallel and arrive in any order; expected lists
    // must be sorted before they are compared. Duplicates are kept, so a second read still shows.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string objectPath(const std::string& key) const { return "/" + bucket_ + "/" + key; }
};

TEST_F(S3PullCacheTest, ARepullFetchesOnlyTheRefAndTheNewObjects) {
  std::string head;
  seedHistory(*writer_, ctx_, 12, 30, &head);
  // A real branch holds its site file.
  auto site = writer_->CommitFiles(ctx_, head, {{"/config/site.json", "{}"}});
  ASSERT_TRUE(site);
  ASSERT_TRUE(writer_->SetBranch(ctx_, "main", site->ID, ""));
  head = site->ID;
  fakes::FakeAPI proxy(R"({"routes":[)" + proxyTo(moto_->endpoint()) + "]}");
  stdfs::path out = tmp_->path() / "content";
  auto r = RunOzt(pullArgs(proxy.baseURL(), out), credentials());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Marks where the first pull ends in the proxy's record; whatever comes after this index belongs
  // to the second pull.
  size_t first = proxy.requests().size();

  // p001 changes here and again in the third commit, so its {"v":1} blob is in no tree the pull
  // needs. The list below therefore names one blob for p001, the one at the head.
  auto c1 = writer_->CommitFiles(ctx_, head, {{"/pages/p001.json", R"({"v":1})"}, {"/pages/p002.json", R"({"v":2})"}});
  ASSERT_TRUE(c1);
  auto c2 = writer_->CommitFiles(ctx_, c1->ID, {{"/pages/new.json", R"({"new":true})"}});
  ASSERT_TRUE(c2);
  auto c3 = writer_->CommitFiles(ctx_, c2->ID, {{"/pages/p003.json", std::nullopt}, {"/pages/p001.json", R"({"v":3})"}});
  ASSERT_TRUE(c3);
  ASSERT_TRUE(writer_->SetBranch(ctx_, "main", c3->ID, ""));

  r = RunOzt(pullArgs(proxy.baseURL(), out, {"--force"}), credentials());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto& tree = writer_->TreeAt(c3->ID);
  std::vector<std::string> expected = {
      objectPath(*commitengine::RefKey("site-1", "main")),
      objectPath(commitengine::commitKey("site-1", c1->ID)),
      objectPath(commitengine::commitKey("site-1", c2->ID)),
      objectPath(commitengine::commitKey("site-1", c3->ID)),
      objectPath(commitengine::blobKey("site-1", tree.at("/pages/p001.json"))),
      objectPath(commitengine::blobKey("site-1", tree.at("/pages/p002.json"))),
      objectPath(commitengine::blobKey("site-1", tree.at("/pages/new.json"))),
  };
  std::sort(expected.begin(), expected.end());
  // Seven requests: the ref, three new commits and three new blobs. The comparison is exact, so a
  // request for an old object, a listing or a superseded blob would fail it.
  EXPECT_EQ(pathsSince(proxy, first), expected);

  // The same files as a pull that reads everything from the bucket.
  stdfs::path uncached = tmp_->path() / "uncached";
  r = RunOzt(pullArgs(proxy.baseURL(), uncached, {"--no-cache"}), credentials());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(filesUnder(out), filesUnder(uncached));
  EXPECT_EQ(filesUnder(out).size(), 31u);  // 30 pages, one new, one deleted, and the site file
  EXPECT_EQ(filesUnder(out).at("pages/p001.json"), "{\n  \"v\": 3\n}\n");
}

TEST_F(S3PullCacheTest, DamagedCachedObjectsAreFetchedAgainNeverServed) {
  // `key` is a function because the IDs exist only once the case has seeded its bucket. The
  // flipped bit in "Welcome" turns "W" into "w", which is still good JSON, so only the hash can
  // give it away.
  struct Case {
    std::string name;
    std::function<std::string()> key;  // the damaged object's key
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"blob with one byte flipped",
       [&] { return commitengine::blobKey("site-1", writer_->TreeAt(head_).at("/pages/home/_index.json")); },
       [](std::string& b) { b[b.find("Welcome")] ^= 0x20; }},
      {"commit with one byte flipped", [&] { return commitengine::commitKey("site-1", middle_.ID); },
       [](std::string& b) { b[b.find("sha256:") + 10] ^= 0x01; }},
      {"commit replaced by another sound commit", [&] { return commitengine::commitKey("site-1", first_); },
       [&](std::string& b) {
         // The copy is a real commit with a matching hash, but not the one this key stands for, so
         // the cache has to compare the ID as well.
         auto other = commitengine::EncodeCommit(middle_);
         b = *other;
       }},
      {"empty copy, as a crash may leave", [&] { return commitengine::blobKey("site-1", writer_->TreeAt(head_).at("/data/nav.json")); },
       [](std::string& b) { b.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newBucket();
    seedMain();
    fakes::FakeAPI proxy(R"({"routes":[)" + proxyTo(moto_->endpoint()) + "]}");
    stdfs::path out = tmp_->path() / "content";
    auto r = RunOzt(pullArgs(proxy.baseURL(), out), credentials());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto before = filesUnder(out);
    size_t first = proxy.requests().size();

    std::string key = c.key();
    stdfs::path copy = cachedFile(proxy.baseURL(), key);
    // Proves that the first pull stored the object at this path. Otherwise the write below would
    // plant a new file and the case would prove nothing about a damaged copy.
    ASSERT_TRUE(stdfs::exists(copy)) << copy;
    std::string sound = readText(copy);
    std::string bytes = sound;
    c.damage(bytes);
    // Guards the test itself: damage that changed nothing would let the case pass without testing
    // anything.
    ASSERT_NE(bytes, sound);
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << bytes;

    r = RunOzt(pullArgs(proxy.baseURL(), out, {"--force"}), credentials());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filesUnder(out), before);
    // The ref is read on each pull, and the damaged object is the one thing fetched besides it;
    // the undamaged objects must still come from the cache.
    std::vector<std::string> expected = {objectPath(*commitengine::RefKey("site-1", "main")), objectPath(key)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pathsSince(proxy, first), expected);
    EXPECT_EQ(readText(copy), sound) << "the fetched copy replaces the damaged one";
  }
}

TEST_F(S3PullCacheTest, TwoPullsAtOnceShareTheCache) {
  std::string head;
  seedHistory(*writer_, ctx_, 40, 50, &head);
  std::vector<std::string> args[2] = {pullArgs(moto_->endpoint(), tmp_->path() / "one"),
                                      pullArgs(moto_->endpoint(), tmp_->path() / "two")};
  testing::OztRun runs[2];
  {
    // The two runs write to different elements of `runs` and different targets and share only the
    // cache directory. `join` comes before the results are read.
    std::thread other([&] { runs[1] = RunOzt(args[1], credentials()); });
    runs[0] = RunOzt(args[0], credentials());
    other.join();
  }
  ASSERT_EQ(runs[0].exitCode, 0) << runs[0].err;
  ASSERT_EQ(runs[1].exitCode, 0) << runs[1].err;
  auto one = filesUnder(tmp_->path() / "one");
  EXPECT_EQ(one.size(), 50u);
  EXPECT_EQ(one, filesUnder(tmp_->path() / "two"));

  // Whole objects only, no temporary files left, and a later pull finds everything there.
  stdfs::path root = S3ObjectCacheRoot(cacheHome_->path() / "ozt", moto_->endpoint(), bucket_);
  size_t objects = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    ++objects;
  }
  // 40 commits and 50 blobs make 90. The ref is not among them, since it can move, and neither are
  // the blobs of the 39 pages' earlier contents, which the head no longer names.
  EXPECT_EQ(objects, 40u + 50u) << "every commit, and the blob of every file at the head";
  auto r = RunOzt(pullArgs(moto_->endpoint(), tmp_->path() / "three"), credentials());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(filesUnder(tmp_->path() / "three"), one);
}

// What a cache folder holds in place of a copy is opened without following links or
// blocking, and read only when it is a regular file within its object's limit: a FIFO, a
// link to a device or an oversized file is a miss, and the object is fetched again.
TEST_F(S3PullCacheTest, WhatIsNoSoundCopyIsAMissNeverAHang) {
  struct Case {
    std::string name;
    std::function<std::string()> key;
    std::function<void(const stdfs::path&)> plant;
  } cases[] = {
      {"a FIFO",
       [&] { return commitengine::blobKey("site-1", writer_->TreeAt(head_).at("/data/nav.json")); },
       [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to an endless device", [&] { return commitengine::commitKey("site-1", middle_.ID); },
       [](const stdfs::path& p) { stdfs::create_symlink("/dev/zero", p); }},
      {"a blob larger than a blob may be",
       [&] {
         return commitengine::blobKey("site-1",
                                      writer_->TreeAt(head_).at("/pages/home/_index.json"));
       },
       [](const stdfs::path& p) {
         std::ofstream(p, std::ios::binary).put('x');
         // One byte more than 256 MiB, so this also pins the limit to the byte; the commit case
         // below does the same at 1 MiB.
         stdfs::resize_file(p, (256u << 20) + 1);  // sparse: no disk needed
       }},
      {"a commit larger than a commit may be",
       [&] { return commitengine::commitKey("site-1", first_); },
       [](const stdfs::path& p) {
         std::ofstream(p, std::ios::binary).put('x');
         stdfs::resize_file(p, (1u << 20) + 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newBucket();
    seedMain();
    fakes::FakeAPI proxy(R"({"routes":[)" + proxyTo(moto_->endpoint()) + "]}");
    stdfs::path out = tmp_->path() / "content";
    auto r = RunOzt(pullArgs(proxy.baseURL(), out), credentials());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto before = filesUnder(out);
    size_t first = proxy.requests().size();
    std::string key = c.key();
    stdfs::path copy = cachedFile(proxy.baseURL(), key);
    // The real copy has to go first, because neither a FIFO nor a link can be created over an
    // existing file.
    ASSERT_TRUE(stdfs::remove(copy)) << copy;
    c.plant(copy);

    r = RunOzt(pullArgs(proxy.baseURL(), out, {"--force"}), credentials());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filesUnder(out), before);
    std::vector<std::string> expected = {objectPath(*commitengine::RefKey("site-1", "main")),
                                         objectPath(key)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pathsSince(proxy, first), expected);
    // `symlink_status` looks at the entry itself. Plain `status` would follow a link that was
    // still there and describe its target instead.
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(copy))) << "a sound copy replaces it";
  }
}

// A cache folder another user could write to could hand the pull anything: the pull says so
// once and goes on without the cache, reading and writing nothing there.
TEST_F(S3PullCacheTest, ACacheFolderOthersCanWriteIsNotUsed) {
  // `plant` gets both the tool's cache folder and the deeper root for this endpoint and bucket,
  // because the flaw may sit at either level. `why` is the part of the warning that names the
  // reason.
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& cacheDir, const stdfs::path& root)> plant;
    std::string why;
  } cases[] = {
      {"writable by everyone",
       [](const stdfs::path&, const stdfs::path& root) {
         stdfs::create_directories(root);
         // Set explicitly, because the umask would take the write bits away from a folder that is
         // merely created.
         stdfs::permissions(root, stdfs::perms::all);
       },
       "is writable by other users (mode 0777)"},
      {"another user's",
       [](const stdfs::path& cacheDir, const stdfs::path&) {
         stdfs::create_directories(cacheDir);
         ASSERT_EQ(::chown(cacheDir.c_str(), 65534, 65534), 0);
       },
       "belongs to another user (uid 65534)"},
      {"a link to another folder",
       [&](const stdfs::path& cacheDir, const stdfs::path&) {
         stdfs::create_directories(cacheDir);
         stdfs::create_directories(tmp_->path() / "elsewhere");
         stdfs::create_directory_symlink(tmp_->path() / "elsewhere", cacheDir / "s3");
       },
       "is not a folder"},
  };
  // Only root can give a folder to another user. The check stands before the loop, so without root
  // the other two cases are skipped as well.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  seedMain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newCacheHome();
    const stdfs::path cacheDir = cacheHome_->path() / "ozt";
    const stdfs::path root = S3ObjectCacheRoot(cacheDir, moto_->endpoint(), bucket_);
    c.plant(cacheDir, root);
    // `&c - cases` is the index of the case, so the targets are content-0 to content-2 and none of
    // the pulls needs `--force`.
    stdfs::path out = tmp_->path() / ("content-" + std::to_string(&c - cases));
    auto r = RunOzt(pullArgs(moto_->endpoint(), out), credentials());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filesUnder(out).size(), 3u);
    const std::string warning = "warning: object cache not used: ";
    ASSERT_NE(r.err.find(warning), std::string::npos) << r.err;
    // Searches again from one character past the first hit, so a second warning anywhere later in
    // the output is found.
    EXPECT_EQ(r.err.find(warning, r.err.find(warning) + 1), std::string::npos)
        << "one warning: " << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    size_t cached = 0;
    for (const auto& e : stdfs::recursive_directory_iterator(cacheHome_->path()))
      cached += e.is_regular_file();
    // The iterator above does not follow links to directories, so files written through the
    // planted link would be missed there; the folder it leads to is counted separately.
    if (stdfs::exists(tmp_->path() / "elsewhere")) {
      for (const auto& e : stdfs::recursive_directory_iterator(tmp_->path() / "elsewhere"))
        cached += e.is_regular_file();
    }
    EXPECT_EQ(cached, 0u);
  }
}

TEST(S3DirectSourceConfig, EndpointChoosesTheBackendAndAddressing) {
  S3DirectSource aws;
  aws.Bucket = "b";
  aws.Region = "eu-west-1";
  // With no endpoint set, the config must choose AWS and leave path-style addressing off. Setting
  // an endpoint, as below, switches both.
  auto config = aws.clientConfig();
  EXPECT_EQ(config.Backend, "aws");
  EXPECT_FALSE(config.UsePathStyle);
  EXPECT_EQ(config.Region, "eu-west-1");

  S3DirectSource local;
  local.Bucket = "b";
  local.Region = "eu-west-1";
  local.Endpoint = "http://127.0.0.1:9000";
  local.AccessKey = "AK";
  local.SecretKey = "SK";
  config = local.clientConfig();
  EXPECT_EQ(config.Backend, "minio");
  EXPECT_TRUE(config.UsePathStyle);
  EXPECT_EQ(config.Endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(config.AccessKeyID, "AK");
  EXPECT_EQ(config.SecretAccessKey, "SK");
}

TEST(S3PullHelp, FlagsTakeTheirDefaultsFromTheEnvironmentButNeverShowTheSecret) {
  auto r = RunOzt({"content", "pull", "--help"},
                  OztOptions{.env = {{"OZT_S3_REGION", "eu-central-1"}, {"OZT_S3_BUCKET", "env-bucket"},
                                     {"AWS_SECRET_ACCESS_KEY", "very-secret-value"}}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The flag itself must be listed; only the value it would take from the environment has to stay
  // out of the text.
  EXPECT_NE(r.out.find("--s3-secret-key string"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("very-secret-value"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("eu-central-1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("env-bucket"), std::string::npos) << r.out;

  // An empty region variable counts as unset.
  r = RunOzt({"content", "pull", "--help"}, OztOptions{.env = {{"OZT_S3_REGION", ""}}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("S3 region (default \"us-east-1\")"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ozt::content
