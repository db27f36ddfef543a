// `ozt dev` holding idle browsers: the built binary runs a site whose dev script just waits,
// and the benchmark opens N WebSocket connections to its refresh socket and keeps them idle.
//
//   BM_IdleConnections/N  counters: "threads_before" and "threads" (tasks of the ozt
//                         process before the first connection and with N open),
//                         "rss_mb_before" and "rss_mb" (its resident memory then), and
//                         "refused" (connections that got no 101). Targets at N = 1000: the
//                         thread count does not grow with connections; memory under 50 MB.
//
//   build/bench/dev/ozt_dev_bench --benchmark_filter=BM_IdleConnections
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "support/loopback.h"

namespace {

using namespace ozt;

// A number of /proc/<pid>/status ("Threads", "VmRSS" in kB).
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole field name match. std::stol skips the blanks before the number and
    // stops at the unit, so a value of "51200 kB" gives 51200.
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  // No such process or no such field; a real reading is not negative.
  return -1;
}

// True only when the server answers the upgrade with status 101. The descriptor stays open either
// way, so the caller must keep or close it.
bool Handshake(int fd) {
  std::string request =
      "GET /ozt-dev HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a SIGPIPE that
  // would end the benchmark. A short send counts as a failure too.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::string answer;
  char buffer[512];
  // The answer may arrive in pieces, so it is gathered up to the blank line that ends the headers.
  // The ten seconds bound each wait, not the whole exchange.
  while (answer.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the server closed the connection before its headers were complete.
    if (n <= 0) return false;
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer.rfind("HTTP/1.1 101 ", 0) == 0;
}

void BM_IdleConnections(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // 1000 connections ask for 1256 descriptors, the rest being room for other files. The limit is
  // raised before the fork because the child inherits it and needs a descriptor for its own end of
  // each connection. An unprivileged process cannot go beyond the hard limit, hence the cap.
  if (limit.rlim_cur < static_cast<rlim_t>(connections) + 256) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(connections) + 256);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  auto dir = fs::TempDir::Create("ozt-dev-idle-");
  if (!dir) return state.SkipWithError("no scratch folder");
  std::string site = (dir->path() / "site").string();
  auto write = [&](const std::string& relative, const std::string& text) {
    return static_cast<bool>(fs::WriteFile(site + "/" + relative, text));
  };
  // The chain stops at the first write that fails. The timer in the dev script keeps node running
  // without work.
  bool ok = write(".ozt.yaml",
                  "version: \"1\"\nsiteId: bench\nframework: astro\n"
                  "componentRegistry: src/ozt/components.ts\nlayoutRegistry: src/ozt/layouts.ts\n"
                  "rendererEntry: src/render/entry.ts\n") &&
            write("src/ozt/components.ts", "export const components = {};\n") &&
            write("src/ozt/layouts.ts", "export const layouts = {};\n") &&
            write("src/render/entry.ts", "export const renderer = {};\n") &&
            write(".ozt/registry.json", R"({"manifestVersion":"1","components":[]})") &&
            write("package.json", R"({"name":"idle","version":"1.0.0","private":true,
              "scripts":{"dev":"node -e \"setInterval(() => {}, 1000)\""}})") &&
            write(".content/pages/index.json", "{}\n");
  if (!ok) return state.SkipWithError("cannot write the site");

  for (auto _ : state) {
    // Chosen before the fork, so that the parent knows which port to dial.
    int port = support::FreePort();
    pid_t ozt = ::fork();
    if (ozt == 0) {
      ::setenv("npm_config_update_notifier", "false", 1);
      // Only standard output is dropped, which keeps it out of the benchmark's report; errors
      // still show.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(OZT_BINARY, "ozt", "dev", "--site-dir", site.c_str(), "--ws-port",
              std::to_string(port).c_str(), nullptr);
      ::_exit(127);
    }
    int probe = -1;
    // Up to 500 tries with 20 ms before each give the server at least ten seconds to start
    // listening.
    for (int i = 0; i < 500 && probe < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      probe = support::Dial(port);
    }
    // The child is killed and reaped before returning, so that a failed start leaves no ozt
    // process behind.
    if (probe < 0) {
      ::kill(ozt, SIGKILL);
      ::waitpid(ozt, nullptr, 0);
      return state.SkipWithError("ozt dev did not start");
    }
    ::close(probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // npm and the watcher settle
    // Both readings are of the ozt process alone; memory and threads of the npm and node processes
    // are not in them.
    long threadsBefore = StatusField(ozt, "Threads");
    long rssBefore = StatusField(ozt, "VmRSS");

    // Holds the accepted connections open until the second readings are taken.
    std::vector<int> open;
    int refused = 0;
    for (int i = 0; i < connections; ++i) {
      int fd = support::Dial(port);
      if (fd >= 0 && Handshake(fd)) {
        open.push_back(fd);
      } else {
        // Counts failed dials as well as failed handshakes; only the latter have a descriptor to
        // close.
        ++refused;
        if (fd >= 0) ::close(fd);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["threads_before"] = static_cast<double>(threadsBefore);
    // Read while the sockets are still open; closing them earlier would measure a server without
    // its connections.
    state.counters["threads"] = static_cast<double>(StatusField(ozt, "Threads"));
    state.counters["rss_mb_before"] = static_cast<double>(rssBefore) / 1024.0;
    state.counters["rss_mb"] = static_cast<double>(StatusField(ozt, "VmRSS")) / 1024.0;
    state.counters["refused"] = refused;

    for (int fd : open) ::close(fd);
    ::kill(ozt, SIGTERM);
    ::waitpid(ozt, nullptr, 0);
  }
}

}  // namespace

// One iteration starts one server and yields one set of counters. The time shown includes startup
// and the fixed sleeps, so the counters are the result to read.
BENCHMARK(BM_IdleConnections)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
