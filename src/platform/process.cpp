// Children are started with posix_spawn. Captured output is drained through pipes with
// poll(), together with feeding standard input, so a child that writes a lot while we are
// still writing its input cannot deadlock us. The context is checked between polls.
//
// Every child leads a process group of its own, so whatever it starts in turn (npm's own
// child, the framework's dev server) can be ended with it: when the context ends, the whole
// group gets SIGTERM and, after a grace period, SIGKILL, and we wait for the group to be
// gone, not just the child. A child that shares our terminal gets the terminal's
// foreground for its group while it runs, so it can read the keyboard and gets Ctrl-C
// itself (passed on to us when it ends of it) and Ctrl-Z (which then stops us as well).
// The child inherits no descriptor but its three standard streams.
#include "platform/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/pipes.h"
#include "platform/posix_fallbacks.h"

extern char** environ;

namespace ozt::process {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool open() {
    int fds[2];
    if (int err = fs::OpenPipe(fds); err != 0) {
      errno = err;
      return false;
    }
    read = fds[0];
    write = fds[1];
    return true;
  }
};

// A child may close its input while we still feed it (git refusing a stream), and the next
// write then raises SIGPIPE, which would end ozt before it could report the child's own
// failure. SIGPIPE is blocked in this thread for the write, and one the write raised is
// taken before it is unblocked, so the write just fails with EPIPE: the end of the input.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigpending(&pending);
  bool alreadyPending = sigismember(&pending, SIGPIPE);  // the caller's, not ours to take
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !alreadyPending) {
    sigpending(&pending);
    int sig = 0;
    if (sigismember(&pending, SIGPIPE)) sigwait(&pipeOnly, &sig);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = err;
  return n;
}

// The names Go's os package prints for the signals that commonly end a child.
std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    default: return fmt::format("signal {}", sig);
  }
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes, in the child, every descriptor from 3 on that would survive exec. Linux does it in
// one action. The POSIX way lists them here: those marked close-on-exec go at exec anyway,
// so the list holds what a library opened without the mark. Our own descriptors that are
// marked in two steps cannot slip between listing and spawning (the caller holds the spawn
// lock); a library's descriptor opened without the mark by another thread meanwhile can.
void closeFromThree(posix_spawn_file_actions_t* actions) {
#ifdef __linux__
  if (!platform::UsePosixFallbacks()) {
    posix_spawn_file_actions_addclosefrom_np(actions, 3);
    return;
  }
#endif
  // Descriptor numbers stay below the soft limit; an unlimited one is taken as a million,
  // the most Linux hands out by default.
  struct rlimit limit {};
  long last = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    last = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 20)
               ? long{1 << 20}
               : static_cast<long>(limit.rlim_cur);
  }
  // Limits run to a million in containers: poll() tells which numbers are open a thousand at
  // a time (POLLNVAL: not open), and only those are asked for their flags.
  std::vector<pollfd> batch;
  for (int from = 3; from < last; from += 1024) {
    batch.clear();
    for (int fd = from; fd < std::min<long>(from + 1024, last); ++fd) batch.push_back({fd, 0, 0});
    if (::poll(batch.data(), batch.size(), 0) < 0) {
      for (auto& p : batch) p.revents = 0;  // unknown: ask each
    }
    for (const pollfd& p : batch) {
      if ((p.revents & POLLNVAL) != 0) continue;
      int flags = ::fcntl(p.fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) posix_spawn_file_actions_addclose(actions, p.fd);
    }
  }
}

// Whether any process of the group is still there (zombies of ours included).
bool groupAlive(pid_t group) { return ::kill(-group, 0) == 0 || errno == EPERM; }

// Moves the terminal's foreground to `group`. Called from the background, so SIGTTOU is held
// off meanwhile.
void setForeground(pid_t group) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &old);
  ::tcsetpgrp(STDIN_FILENO, group);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return Fail(NewError(fmt::format("exec: {}: {}", Quote(name), std::strerror(ENOENT))));
  }
  const char* pathEnv = std::getenv("PATH");
  std::string path = pathEnv ? pathEnv : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = end > start ? path.substr(start, end - start) : std::string(".");
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return Fail(NewError(fmt::format("exec: {}: executable file not found in $PATH", Quote(name))));
}

std::vector<std::string> Environ(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (overrides.count(name)) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

constexpr auto kKillGrace = std::chrono::seconds(2);

Result<RunResult> Run(Context& ctx, const Command& command) {
  if (auto st = ctx.Check(); !st) return Fail(st.error());
  auto program = LookPath(command.program);
  if (!program) return Fail(program.error());

  Pipe in, out, err;
  if ((command.stdinData && !in.open()) || (command.out == Stream::Capture && !out.open()) ||
      (command.err == Stream::Capture && !err.open())) {
    return Fail(NewError(fmt::format("pipe: {}", std::strerror(errno))));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto wire = [&](Stream mode, Pipe& pipe, int target) {
    if (mode == Stream::Capture) {
      posix_spawn_file_actions_adddup2(&actions, pipe.write, target);
    } else if (mode == Stream::Discard) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    }
  };
  if (command.stdinData) {
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  } else if (!command.inheritStdin) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  wire(command.out, out, 1);
  wire(command.err, err, 2);
  if (!command.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.dir.c_str());
  // Nothing of ours but the three streams reaches the child, even a descriptor that some
  // library opened without close-on-exec: a listening socket held by npm would keep our
  // port bound after we are gone.
  std::unique_lock<std::shared_mutex> spawning(fs::SpawnLock(), std::defer_lock);
  if (platform::UsePosixFallbacks()) spawning.lock();
  closeFromThree(&actions);

  std::vector<std::string> argvStorage;
  argvStorage.push_back(command.program);
  argvStorage.insert(argvStorage.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStorage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStorage = command.env ? *command.env : Environ();
  std::vector<char*> envp;
  for (auto& e : envStorage) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child gets its own process group, so a cancellation reaches its children too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGTTIN, SIGTTOU}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t noneBlocked;
  sigemptyset(&noneBlocked);
  posix_spawnattr_setsigmask(&attr, &noneBlocked);
  // A child that shares our terminal, while we hold its foreground, gets it for its group.
  const bool takesTerminal = command.inheritStdin && ::isatty(STDIN_FILENO) == 1 &&
                             ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  if (spawning.owns_lock()) spawning.unlock();
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (!command.dir.empty() && rc == ENOENT) {
      return Fail(NewError(fmt::format("chdir {}: {}", command.dir, std::strerror(rc))));
    }
    return Fail(NewError(fmt::format("fork/exec {}: {}", *program, std::strerror(rc))));
  }
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  if (takesTerminal) {
    setForeground(pid);
    // It may have touched the terminal before it was its own and been stopped for that.
    ::kill(-pid, SIGCONT);
  }

  RunResult result;
  std::string_view input = command.stdinData ? std::string_view(*command.stdinData) : "";
  size_t written = 0;
  if (in.write >= 0) {
    ::fcntl(in.write, F_SETFL, O_NONBLOCK);
    if (input.empty()) closeFd(in.write);
  }

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> killedAt;
  bool exited = false;
  int status = 0;
  char buffer[65536];
  while (true) {
    std::vector<pollfd> fds;
    if (out.read >= 0) fds.push_back({out.read, POLLIN, 0});
    if (err.read >= 0) fds.push_back({err.read, POLLIN, 0});
    if (in.write >= 0) fds.push_back({in.write, POLLOUT, 0});
    if (fds.empty()) {
      if (!exited) {
        int st = 0;
        pid_t w = ::waitpid(pid, &st, WNOHANG | (takesTerminal ? WUNTRACED : 0));
        if (w == pid && WIFSTOPPED(st)) {
          // Ctrl-Z stopped the child's group: the terminal and the job control go back to
          // the shell through us, and on `fg` the child gets both again.
          setForeground(::getpgrp());
          ::raise(SIGTSTP);
          setForeground(pid);
          ::kill(-pid, SIGCONT);
        } else if (w == pid) {
          status = st;
          exited = true;
        }
      }
      // Once ended, the rest of the group goes as well: a grandchild that outlives its
      // parent would hold a port, the terminal or files with nobody to stop it.
      if (exited && !killedAt && ctx.Done()) killedAt = Clock::now();
      // (A group member that was killed but never reaped by its new parent still counts as
      // alive; past the grace period there is nothing left to wait for.)
      if (exited && (!killedAt || !groupAlive(pid) ||
                     Clock::now() - *killedAt > kKillGrace + std::chrono::seconds(1))) {
        break;
      }
    }
    if (!killedAt && ctx.Done()) {
      ::kill(-pid, SIGTERM);
      killedAt = Clock::now();
    }
    if (killedAt && Clock::now() - *killedAt > kKillGrace) ::kill(-pid, SIGKILL);
    if (fds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    int n = ::poll(fds.data(), fds.size(), 20);
    if (n < 0 && errno != EINTR) break;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in.write) {
        if (p.revents & (POLLERR | POLLHUP)) {
          closeFd(in.write);
          continue;
        }
        ssize_t w = writeWithoutSigpipe(in.write, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN) || written == input.size()) closeFd(in.write);
        continue;
      }
      ssize_t r = ::read(p.fd, buffer, sizeof buffer);
      if (r > 0) {
        (p.fd == out.read ? result.stdoutData : result.stderrData).append(buffer, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (p.fd == out.read) closeFd(out.read);
        else closeFd(err.read);
      }
    }
  }
  if (takesTerminal) {
    setForeground(::getpgrp());
    // The terminal's Ctrl-C went to the child's group alone; it was meant for us as well.
    // (Programs that catch it end with status 130 instead of the signal.)
    if ((WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) ||
        (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT)) {
      ::raise(SIGINT);
    }
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  if (killedAt) {
    if (auto e = ctx.Err()) return Fail(*e);
  }
  return result;
}

std::optional<Error> ExitError(const RunResult& result) {
  if (result.signal != 0) {
    return NewError(fmt::format("signal: {}", signalName(result.signal)));
  }
  if (result.exitCode == 0) return std::nullopt;
  return NewError(fmt::format("exit status {}", result.exitCode));
}

}  // namespace ozt::process
