// `ozt build --skip-code` on a generated site (default 1,000 pages, 20 fragments, 100 images
// of 1600x1067), cold (no asset cache) and warm (cache kept).
//
// Part 1 runs the ozt binary as a user would, each run its own process: wall time, CPU time
// (user + system, children included: node compiles the registry) and peak RSS of ozt itself.
// Part 2 runs the same content build in this process to split the time between content
// (compile, validate, write) and images (the derivative transformer, with its decodes,
// resizes and encodes), and counts image sources read and objects written: a warm build
// must read and write none. Part 3 runs the two parts alone on the same site (the content
// build without images, then the images of its payloads, cold) against the whole cold build.
//
//   ozt_build_bench [pages] [images] [repetitions]
//
// Part 4 counts source decodes and CPU time of a cold build (images of the whole build made
// together) against the same build with each payload's images made alone, as builds did
// before, and against the floor: one decode of each master and one crop, scale and encode
// of each derivative, nothing else. Part 5 puts a shared derivative cache on moto behind a
// proxy that holds every request 20 ms: a cold build that fills it, then a fresh output
// folder (a second machine) that takes everything from it.
//
// The machine is shared: the load average is printed before and after.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <iostream>

#include "derivative/local_transformer.h"
#include "derivative/render_batch.h"
#include "fakes/fake_api.h"
#include "fakes/moto_server.h"
#include "frontend/build_progress.h"
#include "frontend/content_build.h"
#include "manifest/config.h"
#include "platform/fs.h"
#include "platform/imaging/image.h"
#include "site_generator.h"

namespace {

using namespace ozt;
using Clock = std::chrono::steady_clock;

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct ProcessRun {
  double wall = 0, cpu = 0, childCpu = 0;
  long maxRSSKiB = 0;
  int status = -1;
};

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

// One `ozt build --skip-code` with its output discarded.
ProcessRun runOzt(const std::string& site) {
  ProcessRun r;
  std::fflush(stdout);  // or the child would print our buffered lines again
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    execl(OZT_BINARY, "ozt", "build", "--skip-code", "--site-dir", site.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  r.maxRSSKiB = usage.ru_maxrss;
  return r;
}

// Times the transformer's share of the build.
class timedTransformer final : public contentbuild::PayloadTransformer {
 public:
  explicit timedTransformer(contentbuild::PayloadTransformer* inner) : inner_(inner) {}
  Result<std::string> TransformCompiledPayload(Context& ctx, std::string_view owner,
                                               std::string_view payload) override {
    auto start = Clock::now();
    auto out = inner_->TransformCompiledPayload(ctx, owner, payload);
    nanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return out;
  }
  std::optional<contentbuild::DeferredFailure> CompleteDeferred(Context& ctx, size_t payloads) override {
    auto start = Clock::now();
    auto out = inner_->CompleteDeferred(ctx, payloads);
    nanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return out;
  }
  double seconds() const { return nanos_ / 1e9; }

 private:
  contentbuild::PayloadTransformer* inner_;
  std::atomic<int64_t> nanos_{0};
};

struct InProcessRun {
  double wall = 0, images = 0;
  int64_t reads = 0, writes = 0, payloads = 0;
  bool ok = false;
};

InProcessRun runInProcess(const manifest::KeelstoneConfig& config, const std::string& content,
                          const std::string& out) {
  InProcessRun r;
  Context ctx = Context::Background();
  frontend::buildProgress progress(nullptr);
  auto start = Clock::now();
  auto options =
      frontend::localContentBuildOptions(ctx, config, content, out, "local-build", &progress);
  if (!options) {
    std::cerr << "options: " << options.error().text() << "\n";
    return r;
  }
  timedTransformer timed(options->Transformer.get());
  auto built = frontend::runContentBuild(
      ctx, content, out, options->Locale, options->Resolver.get(), options->Components,
      options->DefaultImageSlot, &timed, options->Validator.get());
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!built) {
    std::cerr << "build: " << built.error().text() << "\n";
    return r;
  }
  r.ok = true;
  r.images = timed.seconds();
  r.reads = progress.sourcesDecoded();
  r.writes = progress.derivativesMade();
  r.payloads = progress.pages() + progress.fragments();
  return r;
}

// The two parts of a cold build, each alone: the content build with no transformer (payloads
// keep their asset demands), then the transformer over every payload it wrote, with an
// empty asset cache. Their sum against the whole cold build shows what running them
// together costs or saves.
struct PartsRun {
  double content = 0, images = 0;
  bool ok = false;
};

PartsRun runPartsAlone(const manifest::KeelstoneConfig& config, const std::string& content,
                       const std::string& out) {
  PartsRun r;
  Context ctx = Context::Background();
  auto options =
      frontend::localContentBuildOptions(ctx, config, content, out, "local-build", nullptr);
  if (!options) {
    std::cerr << "options: " << options.error().text() << "\n";
    return r;
  }
  // Each payload's images made when it is transformed.
  static_cast<derivative::LocalDerivativeTransformer*>(options->Transformer.get())->Defer = false;
  auto start = Clock::now();
  auto built =
      frontend::runContentBuild(ctx, content, out, options->Locale, options->Resolver.get(),
                                options->Components, options->DefaultImageSlot, nullptr, nullptr);
  r.content = std::chrono::duration<double>(Clock::now() - start).count();
  if (!built) {
    std::cerr << "content alone: " << built.error().text() << "\n";
    return r;
  }
  std::vector<std::pair<std::string, std::string>> payloads;  // owner, payload key
  for (const auto& [slug, route] : built->Manifest.Routes) payloads.emplace_back(slug, route.PayloadRef);
  for (const auto& [id, fragment] : built->Manifest.Fragments) {
    payloads.emplace_back("fragment:" + id, fragment.PayloadRef);
  }
  start = Clock::now();
  for (const auto& [owner, key] : payloads) {
    auto payload = fs::ReadFile(out + "/" + key);
    if (!payload) {
      std::cerr << "images alone: " << payload.error().text() << "\n";
      return r;
    }
    auto transformed = options->Transformer->TransformCompiledPayload(ctx, owner, *payload);
    if (!transformed) {
      std::cerr << "images alone: " << transformed.error().text() << "\n";
      return r;
    }
  }
  r.images = std::chrono::duration<double>(Clock::now() - start).count();
  r.ok = true;
  return r;
}


double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// A cold content build in this process: wall and CPU time, and what the image work did.
struct ImageRun {
  double wall = 0, cpu = 0;
  frontend::localImageReport report;
  std::vector<derivative::AssetPin> pins;
  bool ok = false;
};

ImageRun runImages(const manifest::KeelstoneConfig& config, const std::string& content,
                   const std::string& out, bool together, frontend::localImageOptions images = {}) {
  ImageRun r;
  Context ctx = Context::Background();
  double cpu0 = cpuSeconds();
  auto start = Clock::now();
  auto options = frontend::localContentBuildOptions(ctx, config, content, out, "local-build",
                                                    nullptr, images);
  if (!options) {
    std::cerr << "options: " << options.error().text() << "\n";
    return r;
  }
  static_cast<derivative::LocalDerivativeTransformer*>(options->Transformer.get())->Defer = together;
  auto built = frontend::runContentBuild(ctx, content, out, options->Locale, options->Resolver.get(),
                                         options->Components, options->DefaultImageSlot,
                                         options->Transformer.get(), options->Validator.get());
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = cpuSeconds() - cpu0;
  if (!built) {
    std::cerr << "build: " << built.error().text() << "\n";
    return r;
  }
  r.report = frontend::imageReport(*options);
  r.pins = options->Collector->Manifest().Pins;
  r.ok = true;
  return r;
}

// The floor of a cold build's image work: each master read and decoded once, each WebP
// derivative cropped, scaled and encoded once, serially; CPU seconds.
double floorCPU(const std::string& content, const std::vector<derivative::AssetPin>& pins) {
  std::map<std::string, std::vector<derivative::DerivativeJob>> jobs;
  for (const auto& pin : pins) {
    for (const auto& d : pin.Derivatives) {
      if (d.Strategy == "passthrough") continue;
      auto& list = jobs[pin.Source.Key];
      bool seen = false;
      for (const auto& j : list) seen = seen || (j.Width == d.Width && j.Height == d.Height);
      if (!seen) list.push_back(derivative::DerivativeJob{d.Width, d.Height, 0});
    }
  }
  double cpu0 = cpuSeconds();
  for (const auto& [key, list] : jobs) {
    auto bytes = fs::ReadFile(content + "/" + key);
    if (!bytes) return -1;
    auto info = imaging::Probe(*bytes);
    imaging::DecodeOptions opts;
    if (info) opts.maxShrink = derivative::maxShrinkFor(info->width, info->height, list);
    auto image = imaging::Decode(*bytes, opts);
    if (!image) return -1;
    imaging::Premultiply(*image);
    for (const auto& j : list) {
      auto webp = imaging::EncodeWebP(imaging::CenterCropResize(*image, j.Width, j.Height), 82);
      if (!webp) return -1;
    }
  }
  return cpuSeconds() - cpu0;
}
}  // namespace

int main(int argc, char** argv) {
  size_t pages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  size_t images = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  int reps = argc > 3 ? std::atoi(argv[3]) : 2;
  auto dir = fs::TempDir::Create("ozt-build-bench-");
  if (!dir) return 1;
  const std::string site = dir->path().string() + "/site";
  const std::string out = site + "/.ozt/compiled";
  auto start = Clock::now();
  auto stats = bench::GenerateBuildSite(site, pages, images);
  if (!stats) {
    std::cerr << stats.error().text() << "\n";
    return 1;
  }
  fmt::print("site: {} pages, {} fragments, {} images ({:.1f} MB of WebP masters), generated in {:.1f}s\n",
             stats->pages, stats->fragments, stats->images, stats->imageBytes / 1e6,
             std::chrono::duration<double>(Clock::now() - start).count());
  fmt::print("load average before: {}\n", loadAverage());

  fmt::print("\nozt build --skip-code, one process per run:\n");
  for (int rep = 0; rep < reps; ++rep) {
    if (!fs::RemoveAll(site + "/.ozt")) return 1;
    ProcessRun cold = runOzt(site);
    ProcessRun warm = runOzt(site);
    for (auto [name, r] : {std::pair{"cold", cold}, std::pair{"warm", warm}}) {
      fmt::print("  {}: exit {}  wall {:.2f}s  cpu {:.2f}s  peak rss {:.1f} MB\n", name, r.status,
                 r.wall, r.cpu, r.maxRSSKiB / 1024.0);
    }
    if (cold.status != 0 || warm.status != 0) return 1;
  }

  auto config = manifest::LoadConfig(site);
  if (!config) {
    std::cerr << config.error().text() << "\n";
    return 1;
  }
  fmt::print("\ncontent build in process (registry already compiled):\n");
  for (int rep = 0; rep < reps; ++rep) {
    if (!fs::RemoveAll(out)) return 1;
    InProcessRun cold = runInProcess(*config, site + "/.content", out);
    InProcessRun warm = runInProcess(*config, site + "/.content", out);
    for (auto [name, r] : {std::pair{"cold", cold}, std::pair{"warm", warm}}) {
      fmt::print("  {}: wall {:.2f}s = content {:.2f}s + images {:.2f}s  payloads {}  sources read {}  objects written {}\n",
                 name, r.wall, r.wall - r.images, r.images, r.payloads, r.reads, r.writes);
    }
    if (!cold.ok || !warm.ok) return 1;
    if (warm.reads != 0 || warm.writes != 0) {
      fmt::print("FAIL: the warm build read or wrote images\n");
      return 1;
    }
  }
  fmt::print("\nthe parts alone, cold (content build without images, then the images of its payloads):\n");
  for (int rep = 0; rep < reps; ++rep) {
    if (!fs::RemoveAll(out)) return 1;
    PartsRun parts = runPartsAlone(*config, site + "/.content", out);
    if (!parts.ok) return 1;
    if (!fs::RemoveAll(out)) return 1;
    InProcessRun whole = runInProcess(*config, site + "/.content", out);
    if (!whole.ok) return 1;
    fmt::print("  content {:.2f}s + images {:.2f}s = {:.2f}s; the whole cold build {:.2f}s ({:.2f} of the sum)\n",
               parts.content, parts.images, parts.content + parts.images, whole.wall,
               whole.wall / (parts.content + parts.images));
  }

  fmt::print("\nimage work of a cold build (in process, registry compiled):\n");
  double floor = -1;
  for (int rep = 0; rep < reps; ++rep) {
    if (!fs::RemoveAll(out)) return 1;
    ImageRun alone = runImages(*config, site + "/.content", out, false);
    if (!fs::RemoveAll(out)) return 1;
    ImageRun together = runImages(*config, site + "/.content", out, true);
    if (!alone.ok || !together.ok) return 1;
    double f = floorCPU(site + "/.content", together.pins);
    if (f <= 0) {
      fmt::print("FAIL: the floor run failed\n");
      return 1;
    }
    floor = f;
    fmt::print("  floor (one decode per master, one crop+scale+encode per derivative): cpu {:.2f}s\n", f);
    fmt::print("  each payload alone:   decodes {}  encodes {}  wall {:.2f}s  cpu {:.2f}s  ({:.2f}x the floor)\n",
               alone.report.Decoded, alone.report.Made, alone.wall, alone.cpu, alone.cpu / f);
    fmt::print("  the build together:   decodes {}  encodes {}  wall {:.2f}s  cpu {:.2f}s  ({:.2f}x the floor)\n",
               together.report.Decoded, together.report.Made, together.wall, together.cpu,
               together.cpu / f);
  }

  fmt::print("\nshared derivative cache on moto, every request held 20 ms by a proxy:\n");
  {
    fakes::MotoServer moto;
    if (auto err = moto.createBucket("derivatives"); !err.empty()) {
      std::cerr << "bucket: " << err << "\n";
      return 1;
    }
    fakes::FakeAPI proxy(fmt::format(
        R"({{"routes":[{{"method":"*","path":"*","delayMs":20,"proxy":"{}"}}]}})", moto.endpoint()));
    frontend::localImageOptions cached;
    derivative::RemoteCacheSettings remote;
    remote.Bucket = "derivatives";
    remote.Prefix = "bench";
    remote.Endpoint = proxy.baseURL();
    remote.Region = "us-east-1";
    remote.AccessKey = "AKIAIOSFODNN7EXAMPLE";
    remote.SecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    cached.Remote = remote;
    if (!fs::RemoveAll(out)) return 1;
    ImageRun cold = runImages(*config, site + "/.content", out, true);
    if (!fs::RemoveAll(out)) return 1;
    ImageRun first = runImages(*config, site + "/.content", out, true, cached);
    const std::string out2 = site + "/.ozt/second-machine";
    if (!fs::RemoveAll(out2)) return 1;
    ImageRun second = runImages(*config, site + "/.content", out2, true, cached);
    if (!cold.ok || !first.ok || !second.ok) return 1;
    for (const auto& w : first.report.Warnings) fmt::print("  warning: {}\n", w);
    for (const auto& w : second.report.Warnings) fmt::print("  warning: {}\n", w);
    fmt::print("  cold, no cache:                 wall {:.2f}s  decodes {}  encodes {}\n", cold.wall,
               cold.report.Decoded, cold.report.Made);
    fmt::print("  cold, filling the cache:        wall {:.2f}s  decodes {}  encodes {}  uploaded {}\n",
               first.wall, first.report.Decoded, first.report.Made, first.report.Uploaded);
    fmt::print("  fresh output folder, warm cache: wall {:.2f}s  decodes {}  encodes {}  downloaded {}  ({:.1f}% of the cold build)\n",
               second.wall, second.report.Decoded, second.report.Made, second.report.Downloaded,
               100 * second.wall / cold.wall);
    if (second.report.Decoded != 0 || second.report.Made != 0 ||
        second.report.Downloaded != first.report.Uploaded) {
      fmt::print("FAIL: the second folder made or missed what the first uploaded\n");
      return 1;
    }
    // The stand-ins' own floor: straight to moto, no proxy and no latency.
    {
      frontend::localImageOptions direct = cached;
      direct.Remote->Endpoint = moto.endpoint();
      if (!fs::RemoveAll(out2)) return 1;
      ImageRun run = runImages(*config, site + "/.content", out2, true, direct);
      if (!run.ok) return 1;
      fmt::print("  ... straight to moto, no latency: wall {:.2f}s  downloaded {}  ({:.1f}% of the cold build)\n",
                 run.wall, run.report.Downloaded, 100 * run.wall / cold.wall);
    }
    // The same, with other numbers of requests in flight than the default.
    for (int parallelism : {8, 16, 32, 64}) {
      frontend::localImageOptions other = cached;
      other.Remote->Parallelism = parallelism;
      if (!fs::RemoveAll(out2)) return 1;
      ImageRun run = runImages(*config, site + "/.content", out2, true, other);
      if (!run.ok) return 1;
      fmt::print("  ... with {:2} requests in flight: wall {:.2f}s  downloaded {}  ({:.1f}% of the cold build)\n",
                 parallelism, run.wall, run.report.Downloaded, 100 * run.wall / cold.wall);
    }
  }
  (void)floor;
  fmt::print("\nload average after: {}\n", loadAverage());
  return 0;
}
