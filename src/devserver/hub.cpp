// The browser side of live refresh after the handshake: connections that the hub writes
// frames to and that one reader task, over a readiness set of all of them, drains until each
// browser goes away. No task per connection: a thousand idle tabs cost a thousand sockets
// and their small read state, nothing more.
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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "devserver/refresh.h"

namespace ozt::devserver {

namespace {
// A browser gone mid-write must fail the write, not end the process with SIGPIPE. Systems
// without the send flag have the socket option instead.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif
}  // namespace

devConn::devConn(int fd) : fd_(fd) {
  // Writes must never block past their deadline, and the reader polls.
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

devConn::~devConn() {
  if (fd_ >= 0) ::close(fd_);
}

void devConn::close() { ::shutdown(fd_, SHUT_RDWR); }

Status devConn::writeAll(std::string_view data, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), kSendFlags);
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

bool webSocketFrameReader::feed(std::string_view bytes) {
  while (!bytes.empty() && !closed_) {
    if (skip_ > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, bytes.size()));
      skip_ -= n;
      bytes.remove_prefix(n);
      continue;
    }
    header_[have_++] = static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
    if (have_ < 2) continue;
    size_t lengthBytes = (header_[1] & 0x7f) == 126 ? 2 : (header_[1] & 0x7f) == 127 ? 8 : 0;
    size_t need = 2 + lengthBytes + ((header_[1] & 0x80) != 0 ? 4 : 0);
    if (have_ < need) continue;
    uint64_t length = header_[1] & 0x7f;
    if (lengthBytes > 0) {
      length = 0;
      for (size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | header_[2 + i];
    }
    if ((header_[0] & 0x0f) == 0x8) closed_ = true;
    skip_ = length;
    have_ = 0;
  }
  return closed_;
}

devRefreshHub::devRefreshHub() = default;

devRefreshHub::~devRefreshHub() {
  {
    std::lock_guard lock(mu);
    for (const auto& conn : conns) conn->close();
    conns.clear();
    count_ = 0;
  }
  if (reader_.joinable()) {
    ready_->wake();
    reader_.join();
  }
}

void devRefreshHub::add(const std::shared_ptr<devConn>& conn) {
  std::lock_guard lock(mu);
  conns.insert(conn);
  count_ = conns.size();
}

void devRefreshHub::remove(const std::shared_ptr<devConn>& conn) {
  {
    std::lock_guard lock(mu);
    if (conns.erase(conn) != 0) {
      count_ = conns.size();
      conn->close();
    }
  }
  forget(conn);
}

void devRefreshHub::forget(const std::shared_ptr<devConn>& conn) {
  std::lock_guard lock(readMu);
  auto it = readers_.find(conn->fd());
  if (it != readers_.end() && it->second.first == conn) {
    if (ready_) ready_->remove(conn->fd());
    readers_.erase(it);
  }
}

void devRefreshHub::broadcastContentUpdated() {
  std::vector<std::shared_ptr<devConn>> dropped;
  {
    std::lock_guard lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (writeWebSocketTextFrame(**it, kContentUpdatedMessage)) {
        ++it;
        continue;
      }
      (*it)->close();
      dropped.push_back(*it);
      it = conns.erase(it);
    }
    count_ = conns.size();
  }
  // Closed above; the reader lets go of them too.
  for (const auto& conn : dropped) forget(conn);
}

Status devRefreshHub::startReader() {
  std::lock_guard lock(readMu);
  if (reader_.joinable()) return {};
  if (!ready_) {
    auto set = platform::NewReadinessSet();
    if (!set) return Fail(Wrap(set.error(), "dev refresh reader"));
    ready_ = std::move(*set);
  }
  try {
    reader_ = std::thread([this] { readLoop(); });
  } catch (const std::system_error& e) {
    return Fail(NewError(fmt::format("dev refresh reader: {}", e.what())));
  }
  return {};
}

void devRefreshHub::serve(std::shared_ptr<devConn> conn) {
  // Without a reader nobody would notice the browser leave: turn it away instead.
  if (!startReader()) {
    conn->close();
    return;
  }
  add(conn);
  bool watched = false;
  {
    std::lock_guard lock(readMu);
    int fd = conn->fd();
    readers_[fd] = {conn, webSocketFrameReader{}};
    watched = ready_->add(fd);
    if (!watched) readers_.erase(fd);
  }
  if (!watched) remove(conn);
}

void devRefreshHub::readLoop() {
  std::vector<int> ready;
  while (ready_->wait(ready)) {
    for (int fd : ready) readFrom(fd);
  }
}

// Drains what one browser sent; the end of its stream, an error or a close frame ends it.
void devRefreshHub::readFrom(int fd) {
  std::shared_ptr<devConn> conn;
  bool ended = false;
  {
    std::lock_guard lock(readMu);
    auto it = readers_.find(fd);
    if (it == readers_.end()) return;  // removed since the event
    conn = it->second.first;
    char buffer[4096];
    // A bounded number of reads per event, so one busy browser cannot starve the others;
    // what is left raises the next event.
    for (int round = 0; round < 16; ++round) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        if (it->second.second.feed(std::string_view(buffer, static_cast<size_t>(got)))) {
          ended = true;
          break;
        }
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ended = true;
      break;
    }
  }
  if (ended) remove(conn);
}

}  // namespace ozt::devserver
