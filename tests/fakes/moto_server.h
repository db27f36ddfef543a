// Starts moto_server (Python moto, an S3-compatible emulator) on a free 127.0.0.1 port for
// a test suite and stops it afterwards. Header-only so any test folder (and the benchmark)
// can use it. When moto is not installed the start fails with the way to install it: tests
// that need a real S3 service fail rather than skip.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/process.h"

extern char** environ;

namespace ozt::fakes {

inline constexpr const char* kMotoInstallHint =
    "moto_server was not found on PATH; install it with: python3 -m pip install 'moto[server]'";

// A port that was free a moment ago.
inline int freeLocalPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

inline bool portAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

class MotoServer {
 public:
  // `env` adds variables to moto's environment (INITIAL_NO_AUTH_ACTION_COUNT turns request
  // authentication on after that many requests). Throws with an explanation on failure.
  explicit MotoServer(const std::map<std::string, std::string>& env = {}) {
    auto program = process::LookPath("moto_server");
    if (!program) throw std::runtime_error(kMotoInstallHint);
    for (int tries = 0; tries < 3 && pid_ <= 0; ++tries) start(*program, env);
    if (pid_ <= 0) throw std::runtime_error("moto_server did not start listening on 127.0.0.1");
  }
  ~MotoServer() { stop(); }
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Creates a bucket with an unsigned request (moto accepts those while authentication is
  // off); returns an error text, empty on success.
  std::string createBucket(const std::string& bucket) const {
    Context ctx = Context::Background();
    http::Request request;
    request.method = "PUT";
    request.url = endpoint() + "/" + bucket;
    auto answer = http::Client::Shared().Do(ctx, request);
    if (!answer) return answer.error().text();
    if (!answer->ok()) return answer->status + ": " + answer->body;
    return "";
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  void start(const std::string& program, const std::map<std::string, std::string>& env) {
    port_ = freeLocalPort();
    std::vector<std::string> args = {program, "-H", "127.0.0.1", "-p", std::to_string(port_)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = process::Environ(env);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (portAccepts(port_)) {
        pid_ = pid;
        return;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return;  // lost the port race: try another
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// One moto_server for the tests of a suite: started in SetUpTestSuite, stopped in
// TearDownTestSuite. A failed start is kept, so that every test reports why.
class SuiteMoto {
 public:
  void start() {
    try {
      server_ = std::make_unique<MotoServer>();
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  void stop() { server_.reset(); }
  bool running() const { return server_ != nullptr; }
  const std::string& error() const { return error_; }
  MotoServer* operator->() const { return server_.get(); }

 private:
  std::unique_ptr<MotoServer> server_;
  std::string error_;
};

}  // namespace ozt::fakes
