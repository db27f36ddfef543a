// Helpers of the live refresh tests: ports held by other listeners, raw TCP clients, and a
// real WebSocket client (the ws npm package under node) run in the background.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/process.h"
#include "support/loopback.h"

namespace ozt::devserver::testing {

using support::Dial;
using support::FreePort;
using support::PortHolder;

inline void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until `done` says the bytes so far are enough, the peer closes, or `timeout` passes.
inline std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& done,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  while (!done(data)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

// Sends one request and reads the answer until the server closes the connection.
inline std::string RawRequest(int port, const std::string& request) {
  int fd = Dial(port);
  if (fd < 0) return "connect failed";
  SendAll(fd, request);
  std::string answer = ReadUntil(fd, [](const std::string&) { return false; });
  ::close(fd);
  return answer;
}

inline std::string HandshakeRequest(const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==",
                                    const std::string& upgrade = "websocket") {
  return "GET /ozt-dev HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: " + upgrade +
         "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A socket that completed the WebSocket handshake, or -1.
inline int OpenWebSocket(int port) {
  int fd = Dial(port);
  if (fd < 0) return -1;
  SendAll(fd, HandshakeRequest());
  std::string answer =
      ReadUntil(fd, [](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; });
  if (answer.rfind("HTTP/1.1 101 ", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int CountEntries(const char* dir) {
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(dir);
       it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}
inline int OpenDescriptors() { return CountEntries("/proc/self/fd"); }
inline int Threads() { return CountEntries("/proc/self/task"); }

// Polls `condition` until it holds or `timeout` passes; returns whether it held.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The ws package installed once per build tree (npm ci from the committed lock file), under
// a lock because the test cases run as parallel processes.
inline std::string WSClientDir() {
  namespace stdfs = std::filesystem;
  stdfs::path dir = stdfs::path(OZT_BINARY).parent_path() / "test-node" / "ws_client";
  stdfs::path src = stdfs::path(OZT_SOURCE_DIR) / "tests" / "devserver" / "ws_client";
  stdfs::create_directories(dir);
  // Test cases run as parallel processes: each file is replaced whole, never rewritten in
  // place under a node or npm that another case is starting on it.
  for (const char* name : {"package.json", "package-lock.json", "client.mjs"}) {
    stdfs::path staged = dir / (std::string(name) + ".tmp" + std::to_string(::getpid()));
    stdfs::copy_file(src / name, staged, stdfs::copy_options::overwrite_existing);
    stdfs::rename(staged, dir / name);
  }
  process::Command install;
  install.program = "flock";
  install.args = {
      (dir / ".install.lock").string(), "sh", "-c",
      "[ -f node_modules/ws/package.json ] || npm ci --no-audit --no-fund --loglevel=error"};
  install.dir = dir.string();
  Context ctx = Context::Background().WithTimeout(std::chrono::minutes(3));
  auto r = process::Run(ctx, install);
  EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->stderrData : r.error().text());
  return dir.string();
}

// The ws client running in the background until it got `count` messages or `timeout` ran out.
class WSClient {
 public:
  WSClient(const std::string& url, int count, std::chrono::milliseconds timeout,
           const std::string& readyFile = "", const std::string& origin = "") {
    std::string dir = WSClientDir();
    thread_ = std::thread([this, dir, url, count, timeout, readyFile, origin] {
      process::Command node;
      node.program = "node";
      node.args = {dir + "/client.mjs", url, std::to_string(count),
                   std::to_string(timeout.count())};
      if (!readyFile.empty()) node.args.push_back(readyFile);
      if (!origin.empty()) node.env = process::Environ({{"WS_ORIGIN", origin}});
      Context ctx = Context::Background().WithTimeout(timeout + std::chrono::seconds(30));
      auto r = process::Run(ctx, node);
      if (!r) {
        output_ = "run failed: " + r.error().text();
        return;
      }
      output_ = r->stdoutData + r->stderrData;
      exitCode_ = r->exitCode;
    });
  }
  ~WSClient() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the client to end and returns what it printed.
  std::string wait() {
    if (thread_.joinable()) thread_.join();
    return output_;
  }
  int exitCode() const { return exitCode_; }

 private:
  std::thread thread_;
  std::string output_;
  int exitCode_ = -1;
};

}  // namespace ozt::devserver::testing
