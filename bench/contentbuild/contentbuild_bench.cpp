// Content build benchmark: Build of a generated tree into an FSStore, for N pages.
//
//   BM_Build/N/J  the whole build with J compiling threads; counters: pages per second, peak
//                 RSS, manifest size, and "doubling_cost": the fastest pass over the fastest
//                 of N/2 pages with as many threads
//   BM_PageLinks/N/J  the page link check on its own, as `ozt build --strict` and the doctor
//                 run it before anything else, with J threads (a plain build checks the
//                 documents it reads anyway); "of_build" is its time over BM_Build/N/J's
//   BM_IOFloor/N  only reading every source file and writing every output file (same keys
//                 and sizes, through the same store); its "build_over_floor_jJ" counter is
//                 the ratio of the fastest build pass with J threads to the fastest floor
//                 pass in wall time, "build_over_floor_cpu_jJ" the same in process CPU time
//                 (all threads)
//   BM_BuildOverFloor/N  floor and build passes (one thread) in turns; "build_over_floor" and
//                 "build_over_floor_cpu" are the medians of the ratios of each pair, the
//                 figure to trust on a machine whose speed wanders
//
// Every timed pass writes into an empty output folder, as `ozt build` does after clearing its
// compiled content; emptying it is not timed. Replacing thousands of files instead would
// time the file system's inode eviction (and, on a disk mounted with discard, its block
// discards), which swamps the difference between the build and its floor. Figures are of
// single passes, the fastest being the least disturbed by other work on the machine.
//
// The build reads each source file once (the site file and the data documents are shared by
// all pages), opens every overlay candidate (three per page for a locale and an audience)
// where the floor opens only the files that exist, and parses, resolves, encodes and digests
// every payload, so it stays above the floor; on one thread it should cost at most twice the
// floor, and with two it should take less wall time than with one.
//
// Peak RSS is per process, so measure one N per run for memory:
//   ozt_contentbuild_bench --benchmark_filter='BM_Build/2000/1'
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>

#include "compiler/page_links.h"
#include "compiler/source/local_fs.h"
#include "contentbuild/build.h"
#include "generator.h"
#include "platform/fs.h"
#include "storage/fs_store.h"

namespace {

using namespace ozt;

class BenchResolver final : public compiler::AssetResolver {
 public:
  Result<compiler::ResolvedAssetDemand> Resolve(Context&, const compiler::AssetRef& ref,
                                                const compiler::ImageSlotContract& slot) override {
    compiler::ResolvedAssetDemand d;
    d.Type = "corvane.assetDemand";
    d.AssetID = ref.AssetID;
    d.VersionID = ref.Version.empty() ? "v1" : ref.Version;
    d.Alt = ref.Alt.value_or("");
    d.Source = {"dam/originals/" + ref.AssetID + ".jpg", "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
                123456, "image/jpeg", ref.AssetID + ".jpg", 2400, 1600};
    d.Slot = slot;
    return d;
  }
};

compiler::ImageSlotContract contract(std::string sizes, std::vector<int> widths) {
  return {{{"16:9", std::move(widths), std::nullopt}, {"1:1", {320}, "(max-width: 600px)"}},
          {"webp"},
          std::move(sizes)};
}

struct Corpus {
  fs::TempDir dir;
  bench::TreeStats stats;
};

Corpus& corpus(size_t pages) {
  static std::map<size_t, std::unique_ptr<Corpus>> cache;
  auto& slot = cache[pages];
  if (!slot) {
    auto dir = fs::TempDir::Create("ozt-bench-content-");
    if (!dir) throw std::runtime_error(dir.error().text());
    auto stats = bench::GenerateContentTree(dir->path().string(), pages);
    slot = std::make_unique<Corpus>(Corpus{std::move(*dir), stats});
  }
  return *slot;
}

double rssMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Process CPU time (user and kernel), which other work on a shared machine disturbs less
// than wall time.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The build of every benchmark: a locale and an audience, three components with image slots.
contentbuild::BuildOptions buildOptions(compiler::Source& source, storage::ObjectStore& store,
                                        compiler::AssetResolver& resolver, int jobs) {
  contentbuild::BuildOptions options;
  options.Source = &source;
  options.Store = &store;
  options.RenderContext = {"fr-fr", "members"};
  options.Jobs = jobs;
  options.ResolveOptions.AssetResolver = &resolver;
  options.ResolveOptions.DefaultImageSlot = contract("100vw", {640, 1280});
  options.ResolveOptions.Components = {
      {"Hero", {{"image", contract("100vw", {640, 1280, 1920})}}},
      {"Cards", {{"items.image", contract("(min-width: 800px) 33vw, 100vw", {320, 640})}}},
      {"Banner", {{"image", contract("50vw", {480, 960})}}},
  };
  return options;
}

// What the floor reads and writes: every source file, and a file of the key and size of
// every output of one build.
struct FloorWork {
  std::vector<std::string> sourceFiles;
  std::vector<std::pair<std::string, size_t>> outputs;
};

Result<FloorWork> floorWork(const Corpus& c) {
  auto ctx = Context::Background();
  auto first = fs::TempDir::Create("ozt-bench-out-");
  if (!first) return Fail(first.error());
  auto source = source::NewLocalFS(c.dir.path().string());
  auto store = storage::NewFSStore(first->path().string());
  BenchResolver resolver;
  auto built = contentbuild::Build(ctx, buildOptions(*source, *store, resolver, 1));
  if (!built) return Fail(built.error());
  FloorWork work;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(first->path())) {
    if (!entry.is_regular_file()) continue;
    work.outputs.emplace_back(std::filesystem::relative(entry.path(), first->path()).string(),
                              static_cast<size_t>(entry.file_size()));
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(c.dir.path())) {
    if (entry.is_regular_file()) work.sourceFiles.push_back(entry.path().string());
  }
  return work;
}

// One pass of the floor; false (and the benchmark skipped) on an error.
bool floorPass(benchmark::State& state, const FloorWork& work, storage::ObjectStore& store) {
  auto ctx = Context::Background();
  size_t read = 0;
  for (const auto& path : work.sourceFiles) {
    auto bytes = fs::ReadFile(path);
    if (!bytes) {
      state.SkipWithError(bytes.error().text().c_str());
      return false;
    }
    read += bytes->size();
  }
  std::string buffer;
  for (const auto& [key, size] : work.outputs) {
    buffer.assign(size, 'x');
    if (auto st = contentbuild::putJSON(ctx, store, key, buffer); !st) {
      state.SkipWithError(st.error().text().c_str());
      return false;
    }
  }
  benchmark::DoNotOptimize(read);
  return true;
}

// Empties the output folder (untimed) before each pass; times one pass.
class PassTimer {
 public:
  PassTimer(benchmark::State& state, const std::filesystem::path& out) : state_(state), out_(out) {}
  template <typename Pass>
  bool run(Pass&& pass) {
    state_.PauseTiming();
    for (const auto& entry : std::filesystem::directory_iterator(out_)) {
      std::filesystem::remove_all(entry.path());
    }
    state_.ResumeTiming();
    double cpu = cpuSeconds();
    auto start = std::chrono::steady_clock::now();
    bool ok = pass();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = cpuSeconds() - cpu;
    state_.SetIterationTime(wall);
    bestWall = std::min(bestWall, wall);
    bestCPU = std::min(bestCPU, cpu);
    lastWall = wall;
    lastCPU = cpu;
    return ok;
  }
  double bestWall = 1e9, bestCPU = 1e9;
  double lastWall = 0, lastCPU = 0;

 private:
  benchmark::State& state_;
  std::filesystem::path out_;
};

// Best (wall, cpu) seconds per build of each (size, threads).
using BestSeconds = std::map<std::pair<size_t, int>, std::pair<double, double>>;
BestSeconds& buildSeconds() {
  static BestSeconds seconds;
  return seconds;
}

void keepBest(BestSeconds& best, std::pair<size_t, int> key, double wall, double cpu) {
  auto [it, inserted] = best.emplace(key, std::make_pair(wall, cpu));
  if (!inserted) {
    it->second.first = std::min(it->second.first, wall);
    it->second.second = std::min(it->second.second, cpu);
  }
}

void BM_Build(benchmark::State& state) {
  const size_t pages = static_cast<size_t>(state.range(0));
  const int jobs = static_cast<int>(state.range(1));
  Corpus& c = corpus(pages);
  auto out = fs::TempDir::Create("ozt-bench-out-");
  if (!out) {
    state.SkipWithError(out.error().text().c_str());
    return;
  }
  auto source = source::NewLocalFS(c.dir.path().string());
  auto store = storage::NewFSStore(out->path().string());
  BenchResolver resolver;
  contentbuild::BuildOptions options = buildOptions(*source, *store, resolver, jobs);
  auto ctx = Context::Background();

  PassTimer timer(state, out->path());
  for (auto _ : state) {
    bool ok = timer.run([&] {
      auto built = contentbuild::Build(ctx, options);
      if (!built) state.SkipWithError(built.error().text().c_str());
      return built.has_value();
    });
    if (!ok) return;
  }
  size_t manifestBytes = std::filesystem::file_size(out->path() / "manifest.json");
  keepBest(buildSeconds(), {pages, jobs}, timer.bestWall, timer.bestCPU);
  state.counters["pages_per_s"] =
      benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["source_files"] = static_cast<double>(c.stats.files);
  state.counters["manifest_KB"] = static_cast<double>(manifestBytes) / 1024.0;
  state.counters["max_rss_MB"] = rssMB();
  if (auto half = buildSeconds().find({pages / 2, jobs}); half != buildSeconds().end()) {
    state.counters["doubling_cost"] = buildSeconds()[{pages, jobs}].first / half->second.first;
  }
}

// Reads every source file of the tree and writes a file of the same key and size as every
// output of a build, through the same store.
void BM_IOFloor(benchmark::State& state) {
  const size_t pages = static_cast<size_t>(state.range(0));
  auto work = floorWork(corpus(pages));
  if (!work) {
    state.SkipWithError(work.error().text().c_str());
    return;
  }
  auto out = fs::TempDir::Create("ozt-bench-floor-");
  auto store = storage::NewFSStore(out->path().string());
  PassTimer timer(state, out->path());
  for (auto _ : state) {
    if (!timer.run([&] { return floorPass(state, *work, *store); })) return;
  }
  state.counters["files_read"] = static_cast<double>(work->sourceFiles.size());
  state.counters["files_written"] = static_cast<double>(work->outputs.size());
  size_t written = 0;
  for (const auto& output : work->outputs) written += output.second;
  state.counters["written_MB"] = static_cast<double>(written) / (1024.0 * 1024.0);
  static BestSeconds bestFloor;
  keepBest(bestFloor, {pages, 0}, timer.bestWall, timer.bestCPU);
  const auto& floor = bestFloor[{pages, 0}];
  for (const auto& [key, seconds] : buildSeconds()) {
    if (key.first != pages) continue;
    state.counters[fmt::format("build_over_floor_j{}", key.second)] = seconds.first / floor.first;
    state.counters[fmt::format("build_over_floor_cpu_j{}", key.second)] =
        seconds.second / floor.second;
  }
}

// The page link check on its own: list the pages, read every document once and look each
// page link up; "of_build" is its best wall time over the best build's with as many threads
// (BM_Build of the same size must have run first).
void BM_PageLinks(benchmark::State& state) {
  const size_t pages = static_cast<size_t>(state.range(0));
  const int jobs = static_cast<int>(state.range(1));
  Corpus& c = corpus(pages);
  auto source = source::NewLocalFS(c.dir.path().string());
  auto ctx = Context::Background();
  double best = 1e9;
  size_t broken = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto links = compiler::FindBrokenPageLinks(ctx, *source, jobs);
    if (!links) {
      state.SkipWithError(links.error().text().c_str());
      return;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(wall);
    best = std::min(best, wall);
    broken = links->size();
  }
  state.counters["pages_per_s"] =
      benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["broken_links"] = static_cast<double>(broken);
  if (auto build = buildSeconds().find({pages, jobs}); build != buildSeconds().end()) {
    state.counters["of_build"] = best / build->second.first;
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A floor pass and a build pass on one thread, one after the other, over and over: whatever
// else the machine does disturbs both alike, so the median of the ratios of each pair is the
// steadiest figure of the build over its floor ("build_over_floor", and "_cpu" in process
// CPU time). The time shown is that of a pair.
void BM_BuildOverFloor(benchmark::State& state) {
  const size_t pages = static_cast<size_t>(state.range(0));
  Corpus& c = corpus(pages);
  auto work = floorWork(c);
  if (!work) {
    state.SkipWithError(work.error().text().c_str());
    return;
  }
  auto floorOut = fs::TempDir::Create("ozt-bench-floor-");
  auto buildOut = fs::TempDir::Create("ozt-bench-out-");
  auto floorStore = storage::NewFSStore(floorOut->path().string());
  auto buildStore = storage::NewFSStore(buildOut->path().string());
  auto source = source::NewLocalFS(c.dir.path().string());
  BenchResolver resolver;
  auto options = buildOptions(*source, *buildStore, resolver, 1);
  auto ctx = Context::Background();
  PassTimer floorTimer(state, floorOut->path());
  PassTimer buildTimer(state, buildOut->path());
  std::vector<double> wall, cpu;
  for (auto _ : state) {
    if (!floorTimer.run([&] { return floorPass(state, *work, *floorStore); })) return;
    bool built = buildTimer.run([&] {
      auto result = contentbuild::Build(ctx, options);
      if (!result) state.SkipWithError(result.error().text().c_str());
      return result.has_value();
    });
    if (!built) return;
    state.SetIterationTime(floorTimer.lastWall + buildTimer.lastWall);
    wall.push_back(buildTimer.lastWall / floorTimer.lastWall);
    cpu.push_back(buildTimer.lastCPU / floorTimer.lastCPU);
  }
  state.counters["build_over_floor"] = median(wall);
  state.counters["build_over_floor_cpu"] = median(cpu);
  state.counters["pairs"] = static_cast<double>(wall.size());
}

}  // namespace

BENCHMARK(BM_Build)->ArgsProduct({{1000, 2000, 4000}, {1, 2}})->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1)->Repetitions(3);
BENCHMARK(BM_PageLinks)->ArgsProduct({{1000, 2000, 4000}, {1, 2}})->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1)->Repetitions(3);
BENCHMARK(BM_IOFloor)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1)->Repetitions(3);
BENCHMARK(BM_BuildOverFloor)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);
BENCHMARK_MAIN();
