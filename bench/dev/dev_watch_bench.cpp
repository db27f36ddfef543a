// Live refresh of `ozt dev`: what the content watcher costs and how soon a browser hears of
// a change.
//
//   BM_WatchTick/N        the watcher's real tick (the change hint in front of the walk) on
//                         a quiet tree of N small files in nested folders, one iteration
//                         being a whole cycle of the safety net (the Time column is per
//                         cycle, "cycle_ticks" its length, which grows with the walk's
//                         cost): its quiet ticks that only read the kernel's (empty) event
//                         queue, with the glances at it between ticks, and the one full walk.
//                         Counters are per tick, that walk spread over the cycle:
//                         "tick_cpu_ms", process CPU time per tick ("user_ms" plus
//                         "sys_ms"); "core_percent", that time as a share of one core at one
//                         tick every 750 ms; "walks_per_tick" (1 / the cycle when the hint is
//                         in use, 1 when the tree's file system makes the watcher poll).
//                         Target: under 2% at 100,000 files.
//   BM_PollTick/N         one tick of plain polling (a walk comparing every file with the
//                         last snapshot, nothing changed): what every tick costs where the
//                         hint cannot be trusted, and the cost of the walk inside a cycle
//                         above; same counters but walks_per_tick.
//   BM_SnapshotAndCompare/N  a whole snapshot and its comparison: what a tick costs when
//                         something changed; same counters.
//   BM_StatFloor/N        the same walk with one fstatat per file and nothing else: the
//                         system-call floor of any polling tick on this machine.
//   BM_ChangeToMessage/N  the watcher at its real interval with the refresh server and a
//                         connected WebSocket client over TCP: the time from a file's write
//                         to the refresh frame arriving at the client. Each iteration
//                         changes a file at a different phase of the tick (0 to 675 ms after
//                         the previous message, the watcher's last look), so the worst case,
//                         a change just after a look, is among them; counters: "max_ms" and
//                         "mean_ms". Target: within 800 ms at 100,000 files (a reported
//                         change is looked at within a 50 ms glance, in its folder only).
//
//   build/bench/dev/ozt_dev_bench (an optimised build: OZT_BUILD_TYPE=RelWithDebInfo)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "devserver/refresh.h"
#include "platform/fs.h"
#include "support/loopback.h"

namespace {

using namespace ozt;
using Clock = std::chrono::steady_clock;

// Process CPU time so far, in user and in system mode, in seconds.
struct CPUTime {
  double user = 0, system = 0;
};
CPUTime ProcessCPU() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(u.ru_utime), seconds(u.ru_stime)};
}

// A content tree shaped like a site's: locales, sections and pages, a hundred files a
// folder, plus data documents; created once per size and kept for the run.
const std::string& ContentTree(int files) {
  static std::map<int, std::unique_ptr<fs::TempDir>> trees;
  static std::map<int, std::string> roots;
  if (auto it = roots.find(files); it != roots.end()) return it->second;
  auto dir = fs::TempDir::Create("ozt-dev-bench-");
  if (!dir) std::abort();
  std::string root = (dir->path() / ".content").string();
  for (int i = 0; i < files; ++i) {
    std::string path;
    if (i % 10 == 9) {
      path = fmt::format("{}/data/set{:02}/doc{:05}.json", root, i / 1000, i);
    } else {
      path = fmt::format("{}/pages/{}/section{:02}/page{:05}.json", root, i % 2 == 0 ? "en" : "de",
                         (i / 200) % 100, i);
    }
    if (!fs::WriteFile(path, fmt::format(R"({{"title":"Page {}","blocks":[]}})", i))) std::abort();
  }
  trees[files] = std::make_unique<fs::TempDir>(std::move(*dir));
  return roots[files] = root;
}

// Sets the CPU counters of a loop that started at `start`, each iteration `ticks` ticks.
void CountCPU(benchmark::State& state, const CPUTime& start, int ticks = 1) {
  CPUTime end = ProcessCPU();
  const double perTick = 1000 / static_cast<double>(state.iterations() * ticks);
  const double userMs = (end.user - start.user) * perTick;
  const double systemMs = (end.system - start.system) * perTick;
  state.counters["tick_cpu_ms"] = userMs + systemMs;
  state.counters["user_ms"] = userMs;
  state.counters["sys_ms"] = systemMs;
  state.counters["core_percent"] =
      (userMs + systemMs) / static_cast<double>(devserver::kDevContentWatchInterval.count()) * 100;
}

void BM_WatchTick(benchmark::State& state) {
  const std::string& root = ContentTree(static_cast<int>(state.range(0)));
  devserver::devContentWatcher watcher(root);
  // One tick as the watcher runs it: the glances at the hint between ticks, then the tick.
  const int glances = static_cast<int>(devserver::kDevContentWatchInterval / devserver::kDevHintGlance);
  auto tick = [&] {
    for (int g = 0; g < glances; ++g) {
      if (watcher.changeReported()) state.SkipWithError("a change was reported in a quiet tree");
    }
    if (watcher.tick()) state.SkipWithError("an unchanged tree was seen as changed");
  };
  // Settle into the cycle, whose last tick is the safety-net walk; its length depends on
  // what a walk of this tree costs.
  int cycle = 0;
  for (uint64_t walks = watcher.walks(); watcher.walks() == walks && cycle < 100000; ++cycle) tick();
  const uint64_t walks = watcher.walks();
  CPUTime start = ProcessCPU();
  for (auto _ : state) {
    for (int i = 0; i < cycle; ++i) tick();
  }
  CountCPU(state, start, cycle);
  state.counters["cycle_ticks"] = cycle;
  state.counters["walks_per_tick"] = static_cast<double>(watcher.walks() - walks) /
                                     static_cast<double>(state.iterations() * cycle);
}

// Plain polling: the walk and comparison every tick does where the hint is not trusted.
void BM_PollTick(benchmark::State& state) {
  const std::string& root = ContentTree(static_cast<int>(state.range(0)));
  devserver::devContentSnapshot last = devserver::snapshotDevContent(root).files;
  if (static_cast<int64_t>(last.size()) != state.range(0)) {
    state.SkipWithError("the snapshot does not hold every file");
    return;
  }
  CPUTime start = ProcessCPU();
  for (auto _ : state) {
    if (devserver::devContentTick(root, last))
      state.SkipWithError("an unchanged tree was seen as changed");
  }
  CountCPU(state, start);
}

// A whole snapshot and its comparison with the last one: what a tick costs when something
// changed.
void BM_SnapshotAndCompare(benchmark::State& state) {
  const std::string& root = ContentTree(static_cast<int>(state.range(0)));
  devserver::devContentSnapshot last = devserver::snapshotDevContent(root).files;
  CPUTime start = ProcessCPU();
  for (auto _ : state) {
    devserver::devSnapshotResult current = devserver::snapshotDevContent(root);
    bool changed = current.error.has_value() || devserver::devContentChanged(last, current.files);
    if (changed) state.SkipWithError("an unchanged tree was seen as changed");
  }
  CountCPU(state, start);
}

// The floor of a tick: the same walk (getdents, one fstatat per file) with no bookkeeping.
void StatWalk(int dirFd, int64_t& files) {
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR) {
      StatWalk(::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC), files);
      continue;
    }
    struct stat st{};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++files;
  }
  ::closedir(dir);
}

void BM_StatFloor(benchmark::State& state) {
  const std::string& root = ContentTree(static_cast<int>(state.range(0)));
  CPUTime start = ProcessCPU();
  for (auto _ : state) {
    int64_t files = 0;
    StatWalk(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), files);
    if (files != state.range(0)) state.SkipWithError("the walk missed files");
  }
  CountCPU(state, start);
}

using support::Dial;
using support::FreePort;

// Reads until `bytes` more bytes have arrived; false on a timeout or an end.
bool ReadBytes(int fd, size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  char buffer[256];
  auto deadline = Clock::now() + timeout;
  while (bytes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buffer, std::min(bytes, sizeof buffer), 0);
    if (n <= 0) return false;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

void BM_ChangeToMessage(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const std::string& root = ContentTree(files);
  const std::string changed = root + "/pages/en/section00/page00000.json";
  const size_t frame = 2 + devserver::kContentUpdatedMessage.size();

  Context ctx = Context::Background().WithCancel();
  devserver::devRefreshHub hub;
  auto server = devserver::startDevRefreshServer(ctx, FreePort(), false, hub);
  if (!server) {
    state.SkipWithError(server.error().text().c_str());
    return;
  }
  std::thread watcher([&] { devserver::watchDevContent(ctx, root, &hub); });
  int fd = Dial(server->port);
  std::string handshake =
      "GET /ozt-dev HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  bool ok = fd >= 0 && ::send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(handshake.size()) &&
            ReadBytes(fd, answer.size());

  int round = 0;
  auto change = [&] {
    // The size alternates, so every change is one the watcher must see.
    ++round;
    return static_cast<bool>(fs::WriteFile(changed, std::string(1 + round % 2, 'x')));
  };
  // A first change and its message: from here on the time since the last message is the
  // time since the watcher's last look. A change made before the watcher's first look is
  // part of its baseline and sends nothing, so try again.
  bool warm = false;
  for (int attempt = 0; ok && !warm && attempt < 5; ++attempt) {
    ok = change();
    warm = ok && ReadBytes(fd, frame, std::chrono::seconds(2));
  }
  ok = ok && warm;
  double maxMs = 0, sumMs = 0;
  int64_t n = 0;
  for (auto _ : state) {
    if (!ok) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(75 * (n % 10)));
    auto start = Clock::now();
    ok = change() && ReadBytes(fd, frame);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(ms / 1000);
    maxMs = std::max(maxMs, ms);
    sumMs += ms;
    ++n;
  }
  if (!ok) state.SkipWithError("no refresh message for a change");
  if (fd >= 0) ::close(fd);
  ctx.Cancel();
  watcher.join();
  server->stop();
  state.counters["max_ms"] = maxMs;
  state.counters["mean_ms"] = n > 0 ? sumMs / static_cast<double>(n) : 0;
}

}  // namespace

BENCHMARK(BM_WatchTick)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollTick)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotAndCompare)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatFloor)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeToMessage)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
