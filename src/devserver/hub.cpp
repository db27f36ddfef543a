// The browser side of live refresh after the handshake: connections that the hub writes
// frames to and that a reader task per connection drains until the browser goes away.
//
// Every write to a browser has a deadline. The hub writes under its lock, one browser after
// another, so a tab that stopped reading (its socket buffer full) would otherwise hold the
// lock, and every other browser's refresh, for as long as it stays stuck. A write that
// misses the deadline drops that browser instead; the frame it got part of is lost with it.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "devserver/refresh.h"

namespace ozt::devserver {

devConn::devConn(int fd) : fd_(fd) {
  // Writes must never block past their deadline, and the reader polls.
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

devConn::~devConn() {
  if (fd_ >= 0) ::close(fd_);
}

void devConn::close() { ::shutdown(fd_, SHUT_RDWR); }

Status devConn::writeAll(std::string_view data, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(NewError(fmt::format("write: {}", std::strerror(errno))));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(NewError("write: i/o timeout"));
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return Fail(NewError(fmt::format("poll: {}", std::strerror(errno))));
    }
  }
  return {};
}

std::string websocketAcceptKey(std::string_view clientKey) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(clientKey);
  input += kGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
}

std::string webSocketTextFrameHeader(uint64_t length) {
  std::string header(1, static_cast<char>(0x81));  // FIN, text
  if (length <= 125) {
    header.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    header.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8)
      header.push_back(static_cast<char>(length >> shift));
  } else {
    header.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      header.push_back(static_cast<char>(length >> shift));
  }
  return header;
}

Status writeWebSocketTextFrame(devConn& conn, std::string_view payload,
                               std::chrono::milliseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  if (auto st = conn.writeAll(webSocketTextFrameHeader(payload.size()), timeout); !st) return st;
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return conn.writeAll(payload, std::max(timeout - spent, std::chrono::milliseconds(0)));
}

devRefreshHub::devRefreshHub() : readers_(std::make_shared<std::atomic<int>>(0)) {}

devRefreshHub::~devRefreshHub() {
  {
    std::lock_guard lock(mu);
    for (const auto& conn : conns) conn->close();
    conns.clear();
  }
  // Readers of connections removed earlier are already on their way out; the shutdown
  // above wakes the rest.
  for (int n = readers_->load(); n != 0; n = readers_->load()) readers_->wait(n);
}

void devRefreshHub::add(const std::shared_ptr<devConn>& conn) {
  std::lock_guard lock(mu);
  conns.insert(conn);
}

void devRefreshHub::remove(const std::shared_ptr<devConn>& conn) {
  std::lock_guard lock(mu);
  if (conns.erase(conn) != 0) conn->close();
}

void devRefreshHub::broadcastContentUpdated() {
  std::lock_guard lock(mu);
  for (auto it = conns.begin(); it != conns.end();) {
    if (writeWebSocketTextFrame(**it, kContentUpdatedMessage)) {
      ++it;
      continue;
    }
    (*it)->close();
    it = conns.erase(it);
  }
}

size_t devRefreshHub::size() {
  std::lock_guard lock(mu);
  return conns.size();
}

void devRefreshHub::serve(std::shared_ptr<devConn> conn) {
  add(conn);
  readers_->fetch_add(1);
  std::thread([this, conn = std::move(conn), readers = readers_]() mutable {
    // Whatever the browser sends (pings, close frames, garbage) is read and dropped; the
    // first failed read, or the end of the stream, ends the connection.
    char buffer[512];
    while (true) {
      ssize_t n = ::read(conn->fd(), buffer, sizeof buffer);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{conn->fd(), POLLIN, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      break;
    }
    remove(conn);
    conn.reset();
    // The hub may be gone as soon as the count drops; only the shared counter is touched.
    readers->fetch_sub(1);
    readers->notify_all();
  }).detach();
}

}  // namespace ozt::devserver
