// `ozt build --skip-code` at the sizes users run, to show that its cost per page does not
// grow with the site: 2,000, 20,000 and 100,000 pages of the scale site (scale_site.h).
//
// For each size, each build its own process as a user runs it, stdout discarded:
//   cold   a fresh output folder and a fresh HOME (no caches of any kind);
//   warm   the same build again, nothing changed.
// Reported: CPU (user + system of ozt and the children it waited for: node compiles the
// registry), wall time and peak RSS, each also per page and as a ratio to the smallest size
// (the target is at most 1.25 for CPU and RSS per page). Then the I/O floor of the largest
// size: every file of the content tree read once and every file of the output written once
// into a fresh folder, plain open/read/write/close with no parsing, against the warm build.
//
//   ozt_scale_bench [--pages 2000,20000,100000] [--dir DIR] [--runs N]
//
// Sites are generated once into DIR (default /tmp/ozt-scale) and reused by later runs; the
// best of --runs runs (default 1) is kept for each figure.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.h"
#include "scale/scale_site.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

struct Run {
  double wall = 0, cpu = 0;
  double rssMB = 0;
  int status = -1;
};

Run runBuild(const std::string& site, const std::string& home) {
  Run r;
  std::fflush(stdout);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");
    execl(OZT_BINARY, "ozt", "build", "--skip-code", "--site-dir", site.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  r.rssMB = usage.ru_maxrss / 1024.0;
  return r;
}

Run best(const Run& a, const Run& b) {
  if (a.status != 0) return b;
  Run r = a;
  r.wall = std::min(a.wall, b.wall);
  r.cpu = std::min(a.cpu, b.cpu);
  r.rssMB = std::min(a.rssMB, b.rssMB);
  return r;
}

double processCPU() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  return files;
}

std::string slurp(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Reading the content tree once and writing the output once, nothing else.
Run ioFloor(const std::string& site, const std::string& scratch) {
  std::vector<std::string> inputs = filesUnder(site + "/.content");
  std::string outRoot = site + "/.ozt/compiled";
  std::vector<std::pair<std::string, std::string>> outputs;
  for (const std::string& path : filesUnder(outRoot)) {
    outputs.emplace_back(path.substr(outRoot.size()), slurp(path));
  }
  stdfs::remove_all(scratch);
  Run r;
  auto start = Clock::now();
  double cpu0 = processCPU();
  size_t bytes = 0;
  for (const std::string& path : inputs) bytes += slurp(path).size();
  for (const auto& [rel, data] : outputs) {
    std::string path = scratch + rel;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      stdfs::create_directories(stdfs::path(path).parent_path());
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      std::fprintf(stderr, "floor: cannot write %s\n", path.c_str());
      return r;
    }
    ::close(fd);
  }
  r.cpu = processCPU() - cpu0;
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.status = 0;
  std::printf("I/O floor: %zu files read (%.1f MB), %zu written\n", inputs.size(), bytes / 1e6,
              outputs.size());
  stdfs::remove_all(scratch);
  return r;
}

struct Size {
  size_t pages;
  Run cold, warm;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes{2000, 20000, 100000};
  std::string dir = "/tmp/ozt-scale";
  int runs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--pages") {
      sizes.clear();
      for (size_t at = 0; at < value.size();) {
        size_t comma = value.find(',', at);
        if (comma == std::string::npos) comma = value.size();
        sizes.push_back(std::stoul(value.substr(at, comma - at)));
        at = comma + 1;
      }
    } else if (flag == "--dir") {
      dir = value;
    } else if (flag == "--runs") {
      runs = std::max(1, std::stoi(value));
    } else {
      std::fprintf(stderr, "usage: %s [--pages N,N,...] [--dir DIR] [--runs N]\n", argv[0]);
      return 2;
    }
  }

  std::vector<Size> results;
  for (size_t pages : sizes) {
    std::string site = fmt::format("{}/site-{}", dir, pages);
    if (!stdfs::exists(site + "/.generated")) {
      stdfs::remove_all(site);
      auto start = Clock::now();
      if (auto st = ozt::bench::GenerateScaleSite(site, pages); !st) {
        std::fprintf(stderr, "generate: %s\n", st.error().text().c_str());
        return 1;
      }
      (void)ozt::fs::WriteFile(site + "/.generated", "");
      std::printf("generated %zu pages in %.1f s\n", pages,
                  std::chrono::duration<double>(Clock::now() - start).count());
    }
    Size s{pages, {}, {}};
    for (int k = 0; k < runs; ++k) {
      std::string home = dir + "/home";
      stdfs::remove_all(home);
      stdfs::create_directories(home);
      stdfs::remove_all(site + "/.ozt");
      Run cold = runBuild(site, home);
      Run warm = runBuild(site, home);
      if (cold.status != 0 || warm.status != 0) {
        std::fprintf(stderr, "ozt build failed at %zu pages (status %d, %d)\n", pages,
                     cold.status, warm.status);
        return 1;
      }
      s.cold = k == 0 ? cold : best(s.cold, cold);
      s.warm = k == 0 ? warm : best(s.warm, warm);
    }
    std::printf("%zu pages: cold %.2f s CPU (%.1f s wall, %.0f MB), warm %.2f s CPU (%.1f s wall, %.0f MB)\n",
                pages, s.cold.cpu, s.cold.wall, s.cold.rssMB, s.warm.cpu, s.warm.wall,
                s.warm.rssMB);
    results.push_back(s);
  }

  std::printf("\n%9s | %10s %12s %6s | %10s %12s %6s | %8s %10s %6s\n", "pages", "cold CPU",
              "ms/page", "ratio", "warm CPU", "ms/page", "ratio", "peak MB", "KB/page",
              "ratio");
  const Size& base = results.front();
  auto per = [](double v, size_t pages) { return v / static_cast<double>(pages); };
  for (const Size& s : results) {
    double rss = std::max(s.cold.rssMB, s.warm.rssMB);
    double baseRSS = std::max(base.cold.rssMB, base.warm.rssMB);
    std::printf("%9zu | %10.2f %12.4f %6.2f | %10.2f %12.4f %6.2f | %8.0f %10.2f %6.2f\n",
                s.pages, s.cold.cpu, 1e3 * per(s.cold.cpu, s.pages),
                per(s.cold.cpu, s.pages) / per(base.cold.cpu, base.pages), s.warm.cpu,
                1e3 * per(s.warm.cpu, s.pages),
                per(s.warm.cpu, s.pages) / per(base.warm.cpu, base.pages), rss,
                1024 * per(rss, s.pages), per(rss, s.pages) / per(baseRSS, base.pages));
  }

  const Size& largest = results.back();
  std::string site = fmt::format("{}/site-{}", dir, largest.pages);
  Run floor = ioFloor(site, dir + "/floor");
  std::printf("warm rebuild of %zu pages against the I/O floor: %.2f s wall / %.2f s = %.2fx, "
              "%.2f s CPU / %.2f s = %.2fx\n",
              largest.pages, largest.warm.wall, floor.wall, largest.warm.wall / floor.wall,
              largest.warm.cpu, floor.cpu, largest.warm.cpu / floor.cpu);
  return 0;
}
