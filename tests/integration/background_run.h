// Runs the built ozt in the background so a test can interrupt it (a signal after a delay)
// or race it (another process, under another user, changing folders while it works).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace ozt::testing {

struct BackgroundRun {
  int exitCode = -1;  // when it exited
  int signal = 0;     // when a signal ended it
  std::string err;
};

// Starts ozt with `args` in `dir`, with none of this process's OZT_ settings but `env`,
// standard output dropped and standard error written to `errPath`; returns its pid.
inline pid_t StartOzt(const std::vector<std::string>& args, const std::string& dir,
                      const std::map<std::string, std::string>& env, const std::string& errPath) {
  std::fflush(nullptr);  // the child must not write out what this process has buffered
  pid_t pid = ::fork();
  if (pid == 0) {
    for (char** e = environ; *e != nullptr;) {
      std::string entry = *e;
      if (entry.starts_with("OZT_")) {
        ::unsetenv(entry.substr(0, entry.find('=')).c_str());
      } else {
        ++e;
      }
    }
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (::chdir(dir.c_str()) != 0) _exit(126);
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen(errPath.c_str(), "w", stderr))
      _exit(126);
    std::vector<std::string> full = {"ozt"};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(OZT_BINARY, argv.data());
    _exit(127);
  }
  return pid;
}

// Starts ozt as StartOzt does (standard error kept), sends `signo` after `delay` when it is
// still running (0: never), and waits for it. Processes it started that outlive it (a git it
// was waiting for, after a SIGKILL) are waited for too, so the next run finds the folders as
// they will stay.
inline BackgroundRun RunOztInterrupted(const std::vector<std::string>& args, const std::string& dir,
                                       const std::map<std::string, std::string>& env, int signo,
                                       std::chrono::milliseconds delay) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::string errPath =
      std::filesystem::temp_directory_path() / ("ozt-bg-err-" + std::to_string(::getpid()));
  pid_t pid = StartOzt(args, dir, env, errPath);
  BackgroundRun run;
  int status = 0;
  if (signo != 0) {
    auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid, &status, WNOHANG) == pid) goto ended;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, signo);
  }
  ::waitpid(pid, &status, 0);
ended:
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  // Orphans of a killed run came to us (the subreaper): wait until they are gone.
  while (true) {
    pid_t orphan = ::waitpid(-1, &status, WNOHANG);
    if (orphan > 0) continue;
    bool more = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // pid (comm) state ppid ...
      size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = std::atoi(line.c_str() + close + 4);
      std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
      if (ppid == ::getpid() && comm.starts_with("git")) more = true;
    }
    if (!more) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(errPath);
  run.err.assign(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(errPath);
  return run;
}

// Runs `body` in a child process under the user and group `uid`, until `stop` is called;
// returns the child's pid.
class AsOtherUser {
 public:
  AsOtherUser(uid_t uid, const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(126);
      body();
      _exit(0);
    }
  }
  ~AsOtherUser() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace ozt::testing
