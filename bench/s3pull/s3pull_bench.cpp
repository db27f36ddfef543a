// `ozt content pull` in S3 direct mode against moto, beside `aws s3 cp --recursive` of the
// same repository objects in the same run (the transfer floor), with request counts.
//
// A repository of --files files over --commits commits (defaults 2000 and 2000) is written
// with the test repository writer. Then:
//   - objects read by the engine, counted on a filesystem copy of the same history: the
//     pull as it reads now (tree once with the read cache, blobs by the pinned commit) and
//     the uncached way (a ReadFile per file on the branch, each walking back the history);
//   - requests of `ozt content pull` counted through a recording proxy in front of moto;
//   - wall time of `ozt content pull` straight against moto (object cache off), and of
//     `aws s3 cp --recursive` of the repository prefix, best of --runs runs each;
//   - at bucket latency: a proxy in front of moto holds every request --latency-ms (default
//     20) and counts them. Through it, in this run: the first pull (empty object cache)
//     beside `aws s3 cp --recursive`; a second pull after 10 new commits touching 20 files
//     (requests and wall time, cache warm); the same second pull with the cache off, whose
//     files must be the same;
//   - API mode: the branch's files behind a stand-in that holds every answer --latency-ms,
//     pulled by `ozt content pull` (parallel reads) and by the same source reading one file
//     after the other, whose files must be the same.
//
//   build/bench/s3pull/ozt_s3pull_bench [--files N] [--commits N] [--runs N] [--latency-ms N]
//
// With --scale N,M,...: only the cost per file as repositories grow. For each size, a
// repository of that many files over 100 commits, pulled by `ozt content pull` straight from
// moto (object cache off, then on: a first pull that fills it and a second that finds every
// object in it) and in API mode from the stand-in with every answer held
// --latency-ms; time per file at each size against the smallest (target: at most 1.25).
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commitengine/engine.h"
#include "commitengine/memory_cache.h"
#include "commitengine/parallel_reads.h"
#include "content/api_direct.h"
#include "content/pull_record.h"
#include "content/target_rules.h"
#include "fakes/fake_api.h"
#include "fakes/moto_server.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"
#include "repowriter/repo_writer.h"
#include "storage/client.h"
#include "storage/fs_store.h"
#include "support/metered_store.h"

namespace {

using namespace ozt;

using CountingStore = support::MeteredStore;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "s3pull bench: %s\n", what.c_str());
  std::exit(1);
}

// Each commit creates the next files/commits files (rounded up) and, after the first, updates two
// older ones; the first also writes the site file.
void seed(repowriter::RepoWriter& w, Context& ctx, int files, int commits) {
  int perCommit = std::max(1, (files + commits - 1) / commits);
  std::string parent;
  int created = 0;
  for (int k = 0; k < commits; ++k) {
    std::vector<repowriter::FileChange> changes;
    // A site's tree: the site file marks the folder as a pull's, so pulls may replace it.
    if (k == 0) changes.push_back({"/config/site.json", R"({"domain":"bench.test","defaultLocale":"en"})"});
    for (int j = 0; j < perCommit && created < files; ++j, ++created) {
      changes.push_back({fmt::format("/pages/s{:02}/p{:05}.json", created % 40, created),
                         fmt::format(R"({{"title":"Page {}","blocks":[{{"type":"text","body":"{}"}}]}})", created,
                                     std::string(1500, 'a' + created % 26))});
    }
    for (int u = 0; u < 2 && k > 0 && created > 2; ++u) {
      int old = (k * 7 + u * 13) % (created - perCommit);
      changes.push_back({fmt::format("/pages/s{:02}/p{:05}.json", old % 40, old),
                         fmt::format(R"({{"title":"Page {} rev {}","blocks":[]}})", old, k)});
    }
    auto c = w.CommitFiles(ctx, parent, changes);
    if (!c) die("seed: " + c.error().text());
    parent = c->ID;
  }
  if (auto ok = w.SetBranch(ctx, "main", parent, ""); !ok) die("seed ref: " + ok.error().text());
}

// Objects read by the pull's engine calls, with and without the read cache.
void countEngineReads(int files, int commits) {
  Context ctx = Context::Background();
  auto dir = fs::TempDir::Create("ozt-s3pull-bench-");
  if (!dir) die(dir.error().text());
  std::shared_ptr<storage::ObjectStore> fsStore = storage::NewFSStore(dir->path().string());
  repowriter::RepoWriter w(fsStore, "site-1");
  seed(w, ctx, files, commits);
  auto counting = std::make_shared<CountingStore>(commitengine::NewS3ObjectStore(fsStore));
  auto git = commitengine::NewGitObjectStore(counting, "site-1");

  auto cached = commitengine::NewEngine(git, commitengine::NewMemoryReadCache());
  auto ref = cached->ReadBranch(ctx, "site-1", "main");
  auto tree = cached->ReadTree(ctx, "site-1", ref->HeadCommitID, "/");
  std::vector<std::string> paths;
  for (const auto& [p, _] : *tree) paths.push_back(p);
  std::sort(paths.begin(), paths.end());
  auto ok = commitengine::ReadFilesInOrder(ctx, *cached, "site-1", ref->HeadCommitID, paths,
                                           [](const std::string&, Result<std::string> b) -> Status {
                                             return b ? Status{} : Fail(b.error());
                                           });
  if (!ok) die(ok.error().text());
  long now = counting->reads.exchange(0);

  if (static_cast<long>(files) * commits > 200000) {
    std::printf("engine reads for %d files over %d commits: %ld with the read cache (files + commits + %ld); "
                "the uncached count is skipped at this size (run with smaller --files/--commits)\n",
                files, commits, now, now - files - commits);
    return;
  }
  auto bare = commitengine::NewEngine(git, nullptr);
  auto bareTree = bare->ReadTree(ctx, "site-1", "main", "/");
  for (const auto& p : paths) {
    if (auto data = bare->ReadFile(ctx, "site-1", "main", p); !data) die(data.error().text());
  }
  long before = counting->reads.load();
  std::printf("engine reads for %d files over %d commits: %ld with the read cache (files + commits + %ld), "
              "%ld without (one history walk per file)\n",
              files, commits, now, now - files - commits, before);
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Every file below `dir`, relative path to bytes.
// The pulled content files, without the pull's own record (each pull has its own id).
std::map<std::string, std::string> filesUnder(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path() == dir / content::kPullRecordName) continue;
    auto data = fs::ReadFile(e.path());
    if (!data) die(data.error().text());
    out[std::filesystem::relative(e.path(), dir).string()] = std::move(*data);
  }
  return out;
}

// CPU seconds of the children reaped so far (user and system): around one run, that run's.
double childrenCPU() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Wall seconds of one run of `cmd`; with `cpu`, also the CPU seconds it took itself (the
// servers it talks to are not reaped yet, so theirs are left out).
double timeRun(const process::Command& cmd, double* cpu = nullptr) {
  Context ctx = Context::Background();
  double cpuBefore = childrenCPU();
  auto start = std::chrono::steady_clock::now();
  auto r = process::Run(ctx, cmd);
  double took = seconds(std::chrono::steady_clock::now() - start);
  if (!r) die(r.error().text());
  if (r->exitCode != 0) die(cmd.program + " failed: " + r->stderrData);
  if (cpu) *cpu = childrenCPU() - cpuBefore;
  return took;
}

// The branch's head commit, from its ref.
std::string headOf(repowriter::RepoWriter& w, Context& ctx) {
  auto git = commitengine::NewGitObjectStore(
      commitengine::NewS3ObjectStore(std::shared_ptr<storage::ObjectStore>(&w.Store(), [](auto*) {})), w.RepoID());
  auto ref = git->ReadRef(ctx, "main");
  if (!ref) die("read ref: " + ref.error().text());
  return ref->Ref.HeadCommitID;
}

using PullCommand = std::function<process::Command(const std::string& endpoint, const std::string& out, bool cache)>;

void atLatency(Context& ctx, repowriter::RepoWriter& w, const std::string& motoEndpoint, const std::string& bucket,
               const fs::TempDir& tmp, const std::vector<std::string>& env, const PullCommand& pull, int latencyMs) {
  fakes::FakeAPI proxy(fmt::format(R"({{"routes":[{{"method":"*","path":"*","delayMs":{},"proxy":"{}"}}]}})",
                                   latencyMs, motoEndpoint));
  auto requestsSince = [&](size_t& mark) {
    size_t now = proxy.requests().size();
    size_t n = now - mark;
    mark = now;
    return n;
  };
  size_t mark = 0;
  std::printf("\nthrough a proxy holding every request %d ms:\n", latencyMs);

  double first = timeRun(pull(proxy.baseURL(), "latency-first", true));
  size_t firstRequests = requestsSince(mark);
  process::Command cp;
  cp.program = "aws";
  cp.args = {"s3", "cp", "--recursive", "--quiet", "--endpoint-url", proxy.baseURL(),
             "s3://" + bucket + "/repos/site-1/", (tmp.path() / "latency-copied").string()};
  cp.env = env;
  double copy = timeRun(cp);
  size_t copyRequests = requestsSince(mark);
  std::printf("first pull (empty cache): ozt content pull %.2f s, %zu requests; aws s3 cp --recursive %.2f s, "
              "%zu requests; ratio %.2f\n",
              first, firstRequests, copy, copyRequests, first / copy);

  // 10 new commits, each touching 2 files: 20 changed blobs.
  std::string head = headOf(w, ctx);
  auto tree = filesUnder(tmp.path() / "latency-first");
  std::vector<std::string> paths;
  for (const auto& [p, _] : tree) paths.push_back("/" + p);
  for (int k = 0; k < 10; ++k) {
    std::vector<repowriter::FileChange> changes;
    for (int j = 0; j < 2; ++j) {
      changes.push_back({paths[(k * 97 + j * 31) % paths.size()], fmt::format(R"({{"title":"edit {} {}"}})", k, j)});
    }
    auto c = w.CommitFiles(ctx, head, changes);
    if (!c) die("new commit: " + c.error().text());
    head = c->ID;
  }
  if (auto ok = w.SetBranch(ctx, "main", head, ""); !ok) die("new ref: " + ok.error().text());
  requestsSince(mark);

  double second = timeRun(pull(proxy.baseURL(), "latency-first", true));
  size_t secondRequests = requestsSince(mark);
  std::printf("second pull after 10 commits touching 20 files (cache warm): %.2f s, %zu requests "
              "(1 ref + 10 commits + 20 blobs = 31)\n",
              second, secondRequests);
  double again = timeRun(pull(proxy.baseURL(), "latency-first", true));
  size_t againRequests = requestsSince(mark);
  std::printf("the same pull once more, nothing new (cache warm): %.2f s, %zu requests\n", again, againRequests);
  double uncached = timeRun(pull(proxy.baseURL(), "latency-uncached", false));
  size_t uncachedRequests = requestsSince(mark);
  bool same = filesUnder(tmp.path() / "latency-first") == filesUnder(tmp.path() / "latency-uncached");
  std::printf("the same pull with the cache off: %.2f s, %zu requests; files %s\n", uncached, uncachedRequests,
              same ? "identical" : "DIFFERENT");
  if (!same) die("the cached and uncached pulls differ");
}

// API mode: `files` files behind the stand-in, each answer held `latencyMs`.
// The API stand-in serving the tree under `dir` as a branch, every answer held `latencyMs`.
std::string apiRoutes(const std::map<std::string, std::string>& tree, int latencyMs) {
  std::string routes = R"({"routes":[{"method":"GET","path":"/v1/content/refs/main/tree","status":200,"json":{"paths":{)";
  bool firstPath = true;
  for (const auto& [p, _] : tree) {
    routes += fmt::format(R"({}"/{}":"x")", firstPath ? "" : ",", p);
    firstPath = false;
  }
  routes += "}}}";
  for (const auto& [p, bytes] : tree) {
    routes += fmt::format(R"(,{{"method":"GET","path":"/v1/content/refs/main/file/{}","status":200,"delayMs":{},"body":{}}})",
                          p, latencyMs, json::Write(json::Value(bytes)));
  }
  return routes + "]}";
}

void apiAtLatency(const fs::TempDir& tmp, int latencyMs) {
  auto tree = filesUnder(tmp.path() / "latency-first");
  std::string routes = apiRoutes(tree, latencyMs);
  fakes::FakeAPI api(routes);

  process::Command cmd;
  cmd.program = OZT_BINARY;
  cmd.args = {"content", "pull", "--api-url", api.baseURL(), "--out", (tmp.path() / "api-parallel").string(), "--force"};
  double parallel = timeRun(cmd);

  Context ctx = Context::Background();
  content::APIDirectSource serial;
  serial.BaseURL = api.baseURL();
  serial.Parallelism = 1;
  auto target =
      fs::OpenClearable((tmp.path() / "api-serial").string(), content::PullTargetRule(""));
  if (!target) die("serial API pull: " + target.error().text());
  auto start = std::chrono::steady_clock::now();
  auto done = serial.PullTo(ctx, *target);
  double one = seconds(std::chrono::steady_clock::now() - start);
  if (!done) die("serial API pull: " + done.error().text());
  bool same = filesUnder(tmp.path() / "api-parallel") == filesUnder(tmp.path() / "api-serial");
  std::printf("\nAPI mode, %zu files, every answer held %d ms: ozt content pull %.2f s; one file at a time %.2f s; "
              "files %s\n",
              tree.size(), latencyMs, parallel, one, same ? "identical" : "DIFFERENT");
  if (!same) die("the parallel and serial API pulls differ");
}

// A writer of the repository "site-1" in a new bucket of `moto`.
repowriter::RepoWriter repositoryIn(fakes::MotoServer& moto, const std::string& bucket, Context& ctx) {
  if (auto e = moto.createBucket(bucket); !e.empty()) die(e);
  storage::ClientConfig config{.Backend = "minio", .Endpoint = moto.endpoint(), .Region = "us-east-1",
                               .Bucket = bucket, .AccessKeyID = "AKIDBENCH", .SecretAccessKey = "bench-secret"};
  auto client = storage::NewClient(ctx, config);
  if (!client) die(client.error().text());
  return repowriter::RepoWriter(std::shared_ptr<storage::ObjectStore>(std::move(*client)), "site-1");
}

void scale(const std::vector<int>& sizes, int latencyMs) {
  // Seconds of the four pulls: S3 with the object cache off, with it filled on the way, with
  // every object in it, and API mode.
  using Pulls = std::array<double, 4>;
  struct row {
    int files;
    Pulls wall, cpu;  // cpu: ozt's own, without the servers'
  };
  std::vector<row> rows;
  for (int files : sizes) {
    fakes::MotoServer moto;
    const std::string bucket = "ozt-bench";
    Context ctx = Context::Background();
    repowriter::RepoWriter w = repositoryIn(moto, bucket, ctx);
    seed(w, ctx, files, 100);
    auto tmp = fs::TempDir::Create("ozt-s3pull-scale-");
    if (!tmp) die(tmp.error().text());
    process::Command pull;
    pull.program = OZT_BINARY;
    pull.args = {"content", "pull", "--s3-bucket", bucket, "--s3-endpoint", moto.endpoint(), "--repo-id", "site-1",
                 "--out", (tmp->path() / "s3").string(), "--force", "--no-cache"};
    pull.env = process::Environ({{"AWS_ACCESS_KEY_ID", "AKIDBENCH"}, {"AWS_SECRET_ACCESS_KEY", "bench-secret"},
                                 {"XDG_CACHE_HOME", (tmp->path() / "cache").string()}});
    double s3CPU = 0;
    double s3 = timeRun(pull, &s3CPU);
    // With the object cache: a first pull fills it, a second finds every object in it.
    process::Command cached = pull;
    cached.args.pop_back();
    cached.args[cached.args.size() - 2] = (tmp->path() / "s3-cached").string();
    double cacheColdCPU = 0, cacheWarmCPU = 0;
    double cacheCold = timeRun(cached, &cacheColdCPU), cacheWarm = timeRun(cached, &cacheWarmCPU);
    auto tree = filesUnder(tmp->path() / "s3");
    if (filesUnder(tmp->path() / "s3-cached") != tree) die("the cached and uncached S3 pulls differ");
    fakes::FakeAPI api(apiRoutes(tree, latencyMs));
    process::Command viaAPI;
    viaAPI.program = OZT_BINARY;
    viaAPI.args = {"content", "pull", "--api-url", api.baseURL(), "--out", (tmp->path() / "api").string(), "--force"};
    double apiCPU = 0;
    double apiTime = timeRun(viaAPI, &apiCPU);
    if (filesUnder(tmp->path() / "api") != tree) die("the API pull and the S3 pull differ");
    rows.push_back({static_cast<int>(tree.size()), {s3, cacheCold, cacheWarm, apiTime},
                    {s3CPU, cacheColdCPU, cacheWarmCPU, apiCPU}});
    std::printf("%zu files: S3 %.2f s (object cache: first %.2f s, again %.2f s), API %.2f s\n",
                tree.size(), s3, cacheCold, cacheWarm, apiTime);
  }
  // Each figure as seconds, ms per file and the ratio of that to the smallest size's.
  auto table = [&](const char* title, Pulls row::*pulls) {
    std::printf("\n%s\n%8s | %-23s | %-23s | %-23s | %-23s\n", title, "files", "S3 s, ms/file, ratio",
                "cache first", "cache again", "API");
    const row& base = rows[0];
    for (const row& r : rows) {
      std::printf("%8d", r.files);
      for (size_t i = 0; i < 4; ++i) {
        double ms = 1e3 * (r.*pulls)[i] / r.files, first = 1e3 * (base.*pulls)[i] / base.files;
        std::printf(" | %8.2f %8.3f %5.2f", (r.*pulls)[i], ms, ms / first);
      }
      std::printf("\n");
    }
  };
  table("wall time:", &row::wall);
  // Wall time includes moto's and the stand-in's work, which may grow with what they hold;
  // ozt's own CPU time per file shows whether ozt's share grows.
  table("ozt's own CPU time (user + system):", &row::cpu);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 2000, commits = 2000, runs = 3, latencyMs = 20;
  std::vector<int> scaleSizes;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--files") files = value;
    else if (flag == "--commits") commits = value;
    else if (flag == "--runs") runs = value;
    else if (flag == "--latency-ms") latencyMs = value;
    else if (flag == "--scale") {
      for (std::string_view list = argv[i + 1]; !list.empty();) {
        size_t comma = std::min(list.find(','), list.size());
        scaleSizes.push_back(std::atoi(std::string(list.substr(0, comma)).c_str()));
        list.remove_prefix(std::min(comma + 1, list.size()));
      }
    } else die("unknown flag " + flag);
  }
  if (!scaleSizes.empty()) {
    scale(scaleSizes, latencyMs);
    return 0;
  }
  countEngineReads(files, commits);

  fakes::MotoServer moto;
  const std::string bucket = "ozt-bench";
  Context ctx = Context::Background();
  repowriter::RepoWriter w = repositoryIn(moto, bucket, ctx);
  auto seedStart = std::chrono::steady_clock::now();
  seed(w, ctx, files, commits);
  std::printf("seeded moto in %.1f s\n", seconds(std::chrono::steady_clock::now() - seedStart));

  auto tmp = fs::TempDir::Create("ozt-s3pull-out-");
  if (!tmp) die(tmp.error().text());
  // The object cache lives in the scratch directory, never in the user's own.
  std::vector<std::string> env = process::Environ(
      {{"AWS_ACCESS_KEY_ID", "AKIDBENCH"}, {"AWS_SECRET_ACCESS_KEY", "bench-secret"}, {"AWS_DEFAULT_REGION", "us-east-1"},
       {"XDG_CACHE_HOME", (tmp->path() / "cache").string()}});
  auto pull = [&](const std::string& endpoint, const std::string& out = "pulled", bool cache = false) {
    process::Command cmd;
    cmd.program = OZT_BINARY;
    cmd.args = {"content", "pull", "--s3-bucket", bucket, "--s3-endpoint", endpoint, "--repo-id", "site-1",
                "--out", (tmp->path() / out).string(), "--force"};
    if (!cache) cmd.args.push_back("--no-cache");
    cmd.env = env;
    return cmd;
  };

  {
    fakes::FakeAPI proxy(fmt::format(R"({{"routes":[{{"method":"*","path":"*","proxy":"{}"}}]}})", moto.endpoint()));
    timeRun(pull(proxy.baseURL()));
    std::printf("ozt content pull: %zu requests (files + site file + commits + ref = %d)\n",
                proxy.requests().size(), files + commits + 2);
  }

  double best = 1e9, floor = 1e9;
  for (int r = 0; r < runs; ++r) best = std::min(best, timeRun(pull(moto.endpoint())));
  // The pulls below read through the cache in the scratch directory.
  process::Command cp;
  cp.program = "aws";
  cp.args = {"s3", "cp", "--recursive", "--quiet", "--endpoint-url", moto.endpoint(),
             "s3://" + bucket + "/repos/site-1/", (tmp->path() / "copied").string()};
  cp.env = env;
  for (int r = 0; r < runs; ++r) {
    (void)fs::RemoveAll(tmp->path() / "copied");
    floor = std::min(floor, timeRun(cp));
  }
  size_t objects = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp->path() / "copied")) objects += e.is_regular_file();
  std::printf("wall time, best of %d: ozt content pull %.2f s; aws s3 cp --recursive %.2f s "
              "(%zu objects: every blob revision, commit and ref); ratio %.2f\n",
              runs, best, floor, objects, best / floor);

  atLatency(ctx, w, moto.endpoint(), bucket, *tmp, env, pull, latencyMs);
  apiAtLatency(*tmp, latencyMs);
  return 0;
}
