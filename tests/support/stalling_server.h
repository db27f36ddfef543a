// A misbehaving HTTP server on 127.0.0.1 for timeout and answer-limit tests: it accepts
// every connection, reads the request's headers, then writes its answer one byte every
// `gap` (all at once when the gap is zero) and keeps the connection open, saying nothing
// more, until it is stopped. An empty answer is a server that accepts and never answers.
// Stopping ends every connection; at most kMaxConnections are served.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ozt::support {

class StallingServer {
 public:
  static constexpr int kMaxConnections = 64;

  explicit StallingServer(std::string answer = "",
                          std::chrono::milliseconds gap = std::chrono::milliseconds(0))
      : answer_(std::move(answer)), gap_(gap) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listen_);
      listen_ = -1;
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~StallingServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : connections_) t.join();
    if (listen_ >= 0) ::close(listen_);
  }

  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  bool ok() const { return listen_ >= 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  // Waits up to 50 ms for `events` on `fd`; false once stopping.
  bool wait(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 50) > 0 && (p.revents & events) != 0;
  }

  void acceptLoop() {
    while (!stopping_ && accepted_ < kMaxConnections) {
      if (!wait(listen_, POLLIN)) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string request;
    char buffer[4096];
    while (!stopping_ && request.find("\r\n\r\n") == std::string::npos) {
      if (!wait(fd, POLLIN)) continue;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    size_t sent = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stopping_ && sent < answer_.size()) {
      if (std::chrono::steady_clock::now() < next) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      size_t n = gap_.count() == 0 ? answer_.size() - sent : 1;
      ssize_t w = ::send(fd, answer_.data() + sent, n, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
      next += gap_;
    }
    // Drain and hold the connection, answering nothing more, until stopped.
    while (!stopping_) {
      if (wait(fd, POLLIN) && ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
    ::close(fd);
  }

  std::string answer_;
  std::chrono::milliseconds gap_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

}  // namespace ozt::support
