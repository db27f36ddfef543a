// Ctrl-C or SIGTERM during any phase of a large `ozt build` ends it promptly and quietly.
// The build runs on a pseudo-terminal, so that its progress line says which phase it is in:
// none yet (registry, clearing, listing), pages being compiled, sources being decoded. The
// last phase, the previous output's removal after the new one took its place, is told by
// the folder it has moved to. Each case waits for its phase, signals, and measures how long
// the build takes to end.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>

#include "integration/build_site.h"
#include "integration/run_ozt.h"
#include "platform/imaging/image.h"

namespace ozt::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Interrupted {
  bool signalled = false;  // the phase was reached while the build ran
  int status = -1;         // exit status, or -1 when a signal ended it
  double secondsToEnd = 0;
  std::string output;
};

using Due = std::function<bool(const std::string& output, Clock::duration running)>;

// Whether the process catches both SIGINT and SIGTERM yet: a signal sent before that ends
// it outright (a slow start under a sanitizer), which is no phase of the build.
bool catchesInterrupts(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
    auto bit = [](int signo) { return 1ULL << (signo - 1); };
    return (caught & bit(SIGINT)) != 0 && (caught & bit(SIGTERM)) != 0;
  }
  return false;
}

// Runs `ozt build --skip-code` on a terminal; once `due` holds, sends `signal`.
Interrupted interruptBuild(const std::string& site, const std::string& home, int signal,
                           const Due& due) {
  Interrupted r;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::execl(OZT_BINARY, "ozt", "build", "--skip-code", "--site-dir", site.c_str(), nullptr);
    _exit(127);
  }
  const auto started = Clock::now();
  auto deadline = started + std::chrono::minutes(3);
  Clock::time_point sent{};
  int status = 0;
  while (Clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) r.output.append(buf, static_cast<size_t>(n));
    }
    if (!r.signalled && catchesInterrupts(pid) && due(r.output, Clock::now() - started)) {
      ::kill(pid, signal);
      sent = Clock::now();
      r.signalled = true;
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (r.signalled) r.secondsToEnd = std::chrono::duration<double>(Clock::now() - sent).count();
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ::close(master);
      return r;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ::close(master);
  r.output += "\n[the build did not end in time]";
  return r;
}

// The last progress figures drawn: pages compiled and sources decoded.
std::pair<long, long> progress(const std::string& output) {
  static const std::regex line(
      R"(compiling content: (\d+) pages, \d+ fragments, (\d+) sources decoded)");
  std::pair<long, long> last{-1, -1};
  for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it) {
    last = {std::stol((*it)[1]), std::stol((*it)[2])};
  }
  return last;
}

// A site that takes seconds to build: thousands of pages sharing a logo, each with one of
// hundreds of masters whose derivatives are made cold.
class LargeSite : public BuildSite {
 public:
  LargeSite() {
    for (int m = 0; m < kMasters; ++m) master(m);
    for (int i = 0; i < kPages; ++i) {
      writeContent(
          fmt::format("pages/s{}/p{}/_index.json", i % 30, i),
          fmt::format(
              R"({{"title":"Page {}","status":"published","layout":"Page","regions":{{"main":[)"
              R"({{"id":"hero","component":"Hero","props":{{"title":"P{}","image":{{"$type":"dam.assetRef","assetId":"hill"}}}}}},)"
              R"({{"id":"card","component":"Hero","props":{{"title":"C{}","image":{{"$type":"dam.assetRef","assetId":"m{}"}}}}}}]}}}})",
              i, i, i, i % kMasters));
    }
  }
  static constexpr int kPages = 3000;
  static constexpr int kMasters = 150;

 private:
  void master(int m) {
    imaging::Image img;
    img.width = img.sourceWidth = 600;
    img.height = img.sourceHeight = 400;
    img.pixels.resize(600 * 400 * 4);
    for (size_t p = 0; p < img.pixels.size(); ++p)
      img.pixels[p] = static_cast<uint8_t>(p * (m + 3) / 7);
    auto webp = imaging::EncodeWebP(img, 80);
    ASSERT_TRUE(webp);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(webp->data()), webp->size(), digest);
    std::string hex;
    for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
    std::string id = fmt::format("m{}", m), folder = "dam/folders/" + id + "/";
    writeContent("dam/blobs/" + hex + ".webp", *webp);
    writeContent(folder + "asset.json", R"({"$type":"dam.asset","schemaVersion":1,"assetId":")" +
                                            id + R"(","createdAt":"2024-01-01T00:00:00Z"})");
    writeContent(folder + "editorial.json", R"({"title":"M","altText":"A master"})");
    writeContent(folder + "governance.json",
                 R"({"asset":{"status":"active"},"versions":{"v1":{"status":"approved"}}})");
    writeContent(
        folder + "versions/v1.json",
        R"({"versionId":"v1","blob":{"sha256":"sha256:)" + hex + R"(","key":"dam/blobs/)" + hex +
            R"(.webp","byteSize":)" + std::to_string(webp->size()) +
            R"(,"mime":"image/webp","originalFilename":"m.webp"},"technical":{"dimensions":{"width":600,"height":400}}})");
  }
};

TEST(BuildInterrupt, EveryPhaseEndsPromptlyAndQuietly) {
  LargeSite site;
  std::string home = site.root() + "/home";
  ASSERT_TRUE(fs::MkdirAll(home));
  struct phase {
    std::string name;
    Due due;
  };
  // Each case starts cold, so every phase comes in turn.
  std::vector<phase> phases = {
      {"before any page",
       [](const std::string& out, Clock::duration running) {
         return running > std::chrono::milliseconds(150) && progress(out).first <= 0;
       }},
      {"compiling pages",
       [](const std::string& out, Clock::duration) {
         auto [pages, sources] = progress(out);
         return pages >= 300 && sources == 0;
       }},
      {"decoding sources",
       [](const std::string& out, Clock::duration) { return progress(out).second >= 5; }},
  };
  for (const phase& p : phases) {
    for (auto [signal, expected] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
      SCOPED_TRACE(p.name + (signal == SIGINT ? ", SIGINT" : ", SIGTERM"));
      ASSERT_TRUE(fs::RemoveAll(site.in(".ozt")));
      auto r = interruptBuild(site.dir(), home, signal, p.due);
      ASSERT_TRUE(r.signalled) << "the build ended before the phase:\n" << r.output;
      EXPECT_EQ(r.status, expected) << r.output;
      EXPECT_EQ(r.output.find("Error:"), std::string::npos) << r.output;
      // A loop that never looks at the signal runs on for the rest of its phase: seconds
      // here, minutes on a large site. A prompt end takes a small fraction of a second.
      EXPECT_LT(r.secondsToEnd, 3.0) << r.output;
      RecordProperty(p.name + (signal == SIGINT ? " INT" : " TERM"),
                     fmt::format("{:.3f} s", r.secondsToEnd));
    }
  }
  // Whatever an interrupted build left, the next one completes.
  auto done = RunOzt({"build", "--skip-code", "--site-dir", site.dir()}, {.env = {{"HOME", home}}});
  ASSERT_EQ(done.exitCode, 0) << done.err;
  EXPECT_NE(done.out.find(fmt::format("routes: {}", LargeSite::kPages + 2)), std::string::npos)
      << done.out;
}

// After the new output took its place, the previous one is removed: on a disk that already
// holds it, each unlink waits for it (100,000 files took 17 s here). A signal then stops the
// removal; the new output stays whole, and the next build removes what was left.
TEST(BuildInterrupt, RemovingThePreviousOutputStopsAtTheSignal) {
  LargeSite site;
  std::string home = site.root() + "/home";
  ASSERT_TRUE(fs::MkdirAll(home));
  const std::string parent = site.in(".ozt"), output = parent + "/compiled";
  auto build = [&] {
    return RunOzt({"build", "--skip-code", "--site-dir", site.dir()}, {.env = {{"HOME", home}}});
  };
  auto staging = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::stdfs::directory_iterator(parent)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".compiled.build-")) names.push_back(name);
    }
    return names;
  };
  ASSERT_EQ(build().exitCode, 0);
  ASSERT_TRUE(pathExists(output + "/manifest.json"));

  for (auto [signal, expected] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    // A previous output big enough that its removal takes seconds once it is on disk.
    for (int d = 0; d < 200; ++d) {
      for (int f = 0; f < 150; ++f) {
        ASSERT_TRUE(fs::WriteFile(fmt::format("{}/routes/old/{}/{}.json", output, d, f), "{}"));
      }
    }
    ::sync();
    struct stat previous {};
    ASSERT_EQ(::stat(output.c_str(), &previous), 0);
    auto r = interruptBuild(site.dir(), home, signal, [&](const std::string&, Clock::duration) {
      for (const std::string& name : staging()) {
        struct stat st {};
        if (::stat((parent + "/" + name).c_str(), &st) == 0 && st.st_ino == previous.st_ino &&
            st.st_dev == previous.st_dev) {
          return true;
        }
      }
      return false;
    });
    ASSERT_TRUE(r.signalled) << "the previous output was never seen on its way out:\n" << r.output;
    EXPECT_EQ(r.status, expected) << r.output;
    EXPECT_EQ(r.output.find("Error:"), std::string::npos) << r.output;
    EXPECT_LT(r.secondsToEnd, 3.0) << r.output;
    RecordProperty(signal == SIGINT ? "removal INT" : "removal TERM",
                   fmt::format("{:.3f} s", r.secondsToEnd));
    // The new output is in place, whole.
    EXPECT_FALSE(pathExists(output + "/routes/old")) << "the new output holds the old files";
    EXPECT_TRUE(pathExists(output + "/manifest.json"));
  }
  auto done = build();
  ASSERT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(staging(), std::vector<std::string>{}) << "the next build removes what was left";
}

}  // namespace
}  // namespace ozt::testing
