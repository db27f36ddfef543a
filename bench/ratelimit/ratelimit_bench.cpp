// Real servers, measured.
//
// Part 1: `ozt content pull` of N files (default 2,000) from the hosted-API stand-in behind a
// token bucket of R requests a second (default 100, a second's worth of burst), 429 with
// Retry-After over it. Targets: wall time at most 1.3x the limit's floor (N / R seconds), at
// most 5% of the requests refused, and the same files as a pull from the same stand-in
// without a limit.
//
// Part 2: the shared derivative cache against s3rver, a store fast enough not to be the
// bottleneck (installed by npm from bench/ratelimit/s3rver/package-lock.json on first use),
// behind tests/fakes/latency_proxy.py holding every request 20 ms. A cold build without
// cache, a cold build that fills the cache, then fresh output folders (second machines)
// that take everything from it, with 8, 16, 32 and 64 downloads in flight. Target: the warm
// fresh-folder build at most 10% of the cold build.
//
//   ozt_ratelimit_bench [--part pull|cache|all] [--files N] [--rate R]
//                       [--pages P] [--images M] [--latency-ms L]
//
// The machine is shared: the load average is printed before and after.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "build/site_generator.h"
#include "derivative/local_transformer.h"
#include "fakes/fake_api.h"
#include "frontend/content_build.h"
#include "manifest/config.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"

// POSIX leaves it to the program to declare this. It is handed to posix_spawnp so that helpers
// inherit the environment, PATH included.
extern char** environ;

namespace {

using namespace ozt;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

// Being noreturn, it lets callers use a result straight after a failed check has led here, with no
// else branch. The exit status is 1, the same as for a missed target.
[[noreturn]] void die(const std::string& why) {
  std::cerr << "FAIL: " << why << "\n";
  std::exit(1);
}

// The first three fields of /proc/loadavg are the averages over 1, 5 and 15 minutes. Where the
// file cannot be read, the fields stay empty and the line shows only blanks.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Based on the steady clock, so a change of the system time during a long run does not distort the
// result.
double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A helper process that writes the port it listens on to a file; stopped when dropped.
class PortFileService {
 public:
  // Returns only once the port is known, so url() can be used right after construction. The
  // program must write its port to the very path given as portFile, and args needs at least two
  // entries because the error messages print args[1].
  PortFileService(std::vector<std::string> args, const stdfs::path& portFile,
                  const std::string& dir = "") {
    // The spawn call wants mutable, null-terminated pointers. They point into args, which was
    // taken by value and outlives the call.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Silences the helper's standard output only. Its standard error is still inherited, so its
    // complaints appear on the terminal.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // Searches PATH for the program. Failure is reported through the return value rather than
    // errno.
    int rc = posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) die("cannot start " + args[0]);
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      // Opened afresh on each turn, because the file may not exist yet or may still be empty. A
      // failed read or a port of 0 means another 50 ms of waiting, up to 60 seconds in all.
      std::ifstream in(portFile);
      if (in >> port_ && port_ > 0) return;
      // With WNOHANG the call returns 0 while the helper is running and its pid once it has ended,
      // so an early exit is noticed at once. The child has then been reaped, and its pid must not
      // be signalled any more.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        die(args[0] + " " + args[1] + " exited before listening");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    die(args[0] + " " + args[1] + " did not start in time");
  }
  // Asks the helper to stop and waits, without a time limit, until it has, so no zombie remains.
  // The guard matters: kill with a pid of -1 would signal every process the user is allowed to
  // signal.
  ~PortFileService() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Runs a program to its end, with a limit of 30 minutes. Callers have to check two things: the
// result itself, and then the exit code, since a program that ran and failed still comes back as a
// result.
Result<process::RunResult> run(const std::string& program, std::vector<std::string> args,
                               const std::string& dir = "") {
  Context ctx = Context::Background().WithTimeout(std::chrono::minutes(30));
  process::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.dir = dir;
  return process::Run(ctx, cmd);
}

// Maps each file's path relative to root to its content, so two trees in different places can be
// compared with ==. Empty folders leave no trace. A root that does not exist makes the directory
// iterator throw.
std::map<std::string, std::string> filesUnder(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      auto bytes = fs::ReadFile(e.path());
      out[stdfs::relative(e.path(), root).string()] = bytes ? *bytes : "<unreadable>";
    }
  }
  return out;
}

// ---- Part 1: the API pull under a rate limit ----

struct PullRun {
  // Seconds for the whole command, process start included.
  double wall = 0;
  // Refused requests are counted in requests as well.
  size_t requests = 0, refused = 0;
};

PullRun pullFrom(const std::string& scriptText, const stdfs::path& out) {
  fakes::FakeAPI api(scriptText);
  auto start = Clock::now();
  auto done = run(OZT_BINARY, {"content", "pull", "--api-url", api.baseURL(), "--out", out.string(),
                               "--force"});
  PullRun r;
  // Taken before the error checks and the walk through the request log, so neither counts towards
  // the pull.
  r.wall = since(start);
  if (!done) die("ozt content pull: " + done.error().text());
  if (done->exitCode != 0) die("ozt content pull: " + done->stderrData);
  for (const auto& req : api.requests()) {
    ++r.requests;
    if (req.limited) ++r.refused;
  }
  return r;
}

// Writes one script with a tree route and a route per file, pulls it first without and then with a
// rate limit, and judges the second run against the targets. The same routes serve both runs, so
// any difference in the files comes from the pull.
bool pullPart(int files, int rate) {
  std::string routes, paths;
  for (int i = 0; i < files; ++i) {
    // Spreads the files over 40 folders: file 85 becomes /pages/section-05/page-00085.json. The
    // path starts with a slash because it is appended directly to the route prefix below.
    std::string path = fmt::format("/pages/section-{:02}/page-{:05}.json", i % 40, i);
    paths += fmt::format("{}\"{}\":\"\"", i ? "," : "", path);
    // The filler is 120 to 319 characters long, so file sizes vary, and the number in the title
    // makes each body different.
    std::string body =
        fmt::format(R"({{"title":"Page {}","blocks":[{{"type":"text","body":"{}"}}]}})", i,
                    std::string(120 + i % 200, 'x'));
    // The page is itself JSON but goes into the script as a string, so json::Write is used to
    // quote and escape it. Each route begins with a comma because the tree route always comes
    // before it.
    routes += fmt::format(R"(,{{"method":"GET","path":"/v1/content/refs/main/file{}","body":{}}})",
                          path, json::Write(json::Value(body)));
  }
  std::string tree = fmt::format(
      R"({{"method":"GET","path":"/v1/content/refs/main/tree","json":{{"paths":{{{}}}}}}})", paths);
  auto tmp = fs::TempDir::Create("ozt-ratelimit-pull-");
  if (!tmp) die(tmp.error().text());

  PullRun free = pullFrom(R"({"routes":[)" + tree + routes + "]}", tmp->path() / "unlimited");
  // A burst equal to the rate lets the first second's worth of requests through at once.
  PullRun limited =
      pullFrom(fmt::format(R"({{"rateLimit":{{"perSecond":{},"burst":{}}},"routes":[{}{}]}})", rate,
                           rate, tree, routes),
               tmp->path() / "limited");
  // With the defaults this is 2,000 / 100 = 20 seconds, so the pull may take up to 26. The cast
  // prevents integer division.
  const double floor = static_cast<double>(files) / rate;
  // A share of all requests, not of files. With 2,001 answered requests and 50 refused ones it is
  // 50 / 2,051, about 2.4%.
  const double refusedShare = 100.0 * limited.refused / limited.requests;
  const bool same = filesUnder(tmp->path() / "unlimited") == filesUnder(tmp->path() / "limited");
  fmt::print("\nAPI pull of {} files:\n", files);
  fmt::print("  no limit:              wall {:.2f}s  requests {}\n", free.wall, free.requests);
  fmt::print(
      "  {} requests a second: wall {:.2f}s  ({:.2f}x the floor of {:.0f}s)  requests {}  refused "
      "{} ({:.1f}%)  files {}\n",
      rate, limited.wall, limited.wall / floor, floor, limited.requests, limited.refused,
      refusedShare, same ? "identical" : "DIFFERENT");
  bool ok = same && limited.wall <= 1.3 * floor && refusedShare <= 5.0;
  fmt::print("  {}: wall <= 1.3x the floor, <= 5% refused, the same files\n", ok ? "PASS" : "FAIL");
  return ok;
}

// ---- Part 2: the shared derivative cache against s3rver ----

struct ImageRun {
  double wall = 0;
  frontend::localImageReport report;
};

// Runs one content build into an emptied output folder and returns its time and image counts. The
// time covers setting up the options as well as the build itself. Any failure ends the program, so
// a returned run is a completed one.
ImageRun buildImages(const manifest::KeelstoneConfig& config, const std::string& content,
                     const std::string& out, frontend::localImageOptions images = {}) {
  // The warm runs all share one folder, and clearing it is what makes each of them a fresh
  // machine.
  if (!fs::RemoveAll(out)) die("cannot clear " + out);
  Context ctx = Context::Background();
  auto start = Clock::now();
  auto options =
      frontend::localContentBuildOptions(ctx, config, content, out, "local-build", nullptr, images);
  if (!options) die("options: " + options.error().text());
  // The cast is unchecked and relies on localContentBuildOptions having installed this type of
  // transformer. The flag has to be set before the build starts.
  static_cast<derivative::LocalDerivativeTransformer*>(options->Transformer.get())->Defer = true;
  auto built = frontend::runContentBuild(
      ctx, content, out, options->Locale, options->Resolver.get(), options->Components,
      options->DefaultImageSlot, options->Transformer.get(), options->Validator.get());
  ImageRun r;
  r.wall = since(start);
  if (!built) die("build: " + built.error().text());
  // Read after the build, from the same options object the build worked with.
  r.report = frontend::imageReport(*options);
  for (const auto& w : r.report.Warnings) fmt::print("  warning: {}\n", w);
  return r;
}

// s3rver from the committed lock file, installed on first use.
std::string s3rverDir() {
  // The presence of the s3rver folder is the only test, so a changed lock file takes effect only
  // after node_modules has been removed.
  std::string dir = std::string(OZT_SOURCE_DIR) + "/bench/ratelimit/s3rver";
  if (!stdfs::exists(dir + "/node_modules/s3rver")) {
    fmt::print("installing s3rver from {}/package-lock.json\n", dir);
    auto installed = run("npm", {"ci", "--no-audit", "--no-fund"}, dir);
    if (!installed || installed->exitCode != 0) {
      die("npm ci in " + dir + ": " +
          (installed ? installed->stderrData : installed.error().text()));
    }
  }
  return dir;
}

// Generates a site, compiles its registry, starts the store and the proxy, and then compares
// builds. The order of the builds is fixed: the cold one gives the time the others are measured
// against, and the filling one uploads what the warm ones download.
bool cachePart(size_t pages, size_t images, int latencyMs) {
  auto tmp = fs::TempDir::Create("ozt-ratelimit-cache-");
  if (!tmp) die(tmp.error().text());
  const std::string site = (tmp->path() / "site").string();
  auto stats = bench::GenerateBuildSite(site, pages, images);
  if (!stats) die(stats.error().text());
  // The registry, compiled once by the SDK stand-in as `ozt build` does.
  auto registry = run(OZT_BINARY, {"build", "--skip-code", "--site-dir", site});
  if (!registry || registry->exitCode != 0)
    die("ozt build: " + (registry ? registry->stderrData : registry.error().text()));
  auto config = manifest::LoadConfig(site);
  if (!config) die(config.error().text());
  const std::string content = site + "/.content";

  const std::string dir = s3rverDir();
  const stdfs::path data = tmp->path() / "s3rver-data";
  stdfs::create_directories(data);
  // The port file appears twice, once as an argument for the script to write and once as the path
  // to watch; both must be the same. The last argument matches the bucket name used below.
  PortFileService s3rver({"node", "--openssl-legacy-provider", dir + "/start.js", data.string(),
                          (tmp->path() / "s3rver.port").string(), "derivatives"},
                         tmp->path() / "s3rver.port");
  // Needs the store's address, so it must be constructed second. Being declared later, it is also
  // stopped first.
  PortFileService proxy({"python3", std::string(OZT_SOURCE_DIR) + "/tests/fakes/latency_proxy.py",
                         "--upstream", s3rver.url(), "--delay-ms", std::to_string(latencyMs),
                         "--port-file", (tmp->path() / "proxy.port").string()},
                        tmp->path() / "proxy.port");

  frontend::localImageOptions cached;
  derivative::RemoteCacheSettings remote;
  remote.Bucket = "derivatives";
  remote.Prefix = "bench";
  // Requests go through the proxy, so each one pays the configured delay.
  remote.Endpoint = proxy.url();
  remote.Region = "us-east-1";
  remote.AccessKey = "S3RVER";
  remote.SecretKey = "S3RVER";
  cached.Remote = remote;

  fmt::print(
      "\nshared derivative cache: {} pages, {} images; s3rver behind a proxy holding every request "
      "{} ms:\n",
      stats->pages, stats->images, latencyMs);
  ImageRun cold = buildImages(*config, content, site + "/.ozt/cold");
  ImageRun filling = buildImages(*config, content, site + "/.ozt/filling", cached);
  fmt::print("  cold, no cache:                  wall {:.2f}s  decodes {}  encodes {}\n", cold.wall,
             cold.report.Decoded, cold.report.Made);
  fmt::print("  cold, filling the cache:         wall {:.2f}s  encodes {}  uploaded {}\n",
             filling.wall, filling.report.Made, filling.report.Uploaded);
  // Everything encoded must have been uploaded, and there must have been something to encode;
  // otherwise an empty cache would make the warm runs look perfect.
  bool ok = filling.report.Uploaded == filling.report.Made && filling.report.Made > 0;
  double best = 0;
  // Builds with a filled cache, prints the figures and returns the time as a percentage of the
  // cold build. It also clears ok when the work done was not purely downloading.
  auto warm = [&](const char* what, frontend::localImageOptions options) {
    ImageRun r = buildImages(*config, content, site + "/.ozt/second-machine", options);
    const double share = 100 * r.wall / cold.wall;
    fmt::print(
        "  {} wall {:.2f}s  decodes {}  encodes {}  downloaded {}  ({:.1f}% of the cold build)\n",
        what, r.wall, r.report.Decoded, r.report.Made, r.report.Downloaded, share);
    // If the filling build uploaded 400 files, a warm one must download exactly 400 and decode and
    // encode none.
    if (r.report.Decoded != 0 || r.report.Made != 0 ||
        r.report.Downloaded != filling.report.Uploaded) {
      fmt::print("  FAIL: the fresh folder made or missed what the cold build uploaded\n");
      ok = false;
    }
    return share;
  };
  // Only this run, with the default settings, is held to the 10% target. The runs below are
  // printed for comparison, though wrong counts in them still fail the part.
  best = warm("fresh folder, default in flight: ", cached);
  for (int parallelism : {8, 16, 32, 64}) {
    // A copy for each setting, so the parallelism does not leak into the next run.
    frontend::localImageOptions other = cached;
    other.Remote->Parallelism = parallelism;
    warm(fmt::format("  ... {:2} downloads in flight:    ", parallelism).c_str(), other);
  }
  {
    frontend::localImageOptions direct = cached;
    // Leaves the proxy out, which shows how much of the warm time is due to the delay.
    direct.Remote->Endpoint = s3rver.url();
    warm("  ... straight to s3rver, no delay:", direct);
  }
  ok = ok && best <= 10.0;
  fmt::print("  {}: the warm fresh-folder build (default settings) <= 10% of the cold build\n",
             ok ? "PASS" : "FAIL");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string part = "all";
  int files = 2000, rate = 100, latencyMs = 20;
  size_t pages = 100, images = 100;
  // Arguments are read in pairs of flag and value. The condition keeps argv[i + 1] in range, so a
  // last word without a partner is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--part")
      part = value;
    else if (flag == "--files")
      files = std::atoi(value.c_str());
    else if (flag == "--rate")
      rate = std::atoi(value.c_str());
    else if (flag == "--pages")
      pages = std::strtoul(value.c_str(), nullptr, 10);
    else if (flag == "--images")
      images = std::strtoul(value.c_str(), nullptr, 10);
    else if (flag == "--latency-ms")
      latencyMs = std::atoi(value.c_str());
    else
      die("unknown flag " + flag);
  }
  fmt::print("load average before: {}\n", loadAverage());
  bool ok = true;
  if (part == "pull" || part == "all") ok = pullPart(files, rate) && ok;
  // The call stands to the left of &&, so this part runs even when the pull has already missed its
  // target.
  if (part == "cache" || part == "all") ok = cachePart(pages, images, latencyMs) && ok;
  fmt::print("\nload average after: {}\n", loadAverage());
  // The status is 0 only if each part that ran met its targets, so a script can rely on it.
  return ok ? 0 : 1;
}
