// The refresh server: plain HTTP/1.1 on one port with one route. A request to the route that
// asks for a WebSocket is answered by hand: the socket is taken away from the HTTP layer,
// the 101 answer written on it, and the connection handed to the hub, which from then on
// owns it; the HTTP layer never sees it again, so stopping the server leaves it open.
//
// One thread runs the HTTP layer (accepting, reading requests, answering) for every
// connection; a second, the context's watcher, stops the server when the command's context
// ends. Stopping closes the listener and the idle connections, lets answers being written
// finish, and gives up on them after a second.
//
// Bounds: it listens on loopback unless the user names a wider address; a handshake from a
// web page of another origin is refused (any site the user visits could otherwise open the
// socket); open connections are capped, the excess answered 503; a request must arrive
// whole, head at most 8 KB, within the handshake deadline; and no failure of one
// connection, or of a thread that cannot be started, ends the command.
// Beast's string views are the standard ones, so header values compare with ours.
#define BOOST_BEAST_USE_STD_STRING_VIEW

// clang-format off
#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it
// clang-format on

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>

#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "devserver/refresh.h"
#include "platform/ascii_text.h"

namespace ozt::devserver {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kShutdownGrace = std::chrono::seconds(1);
constexpr int kFallbackPorts = 10;
// Connections being turned away with 503 at most at once; past that they are just closed.
constexpr size_t kMaxRefusing = 64;

void setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

class httpSession;

struct serverState {
  serverState(devRefreshHub& h, devRefreshOptions o) : hub(h), options(std::move(o)) {}

  void shutdown();

  // Declared first so that it is destroyed last: queued handlers still refer to the rest.
  asio::io_context io{1};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  devRefreshHub& hub;
  devRefreshOptions options;
  std::vector<std::string> allowedOriginHosts;
  std::set<std::shared_ptr<httpSession>> sessions;  // touched on the io thread only
  size_t refusing = 0;                              // sessions answering 503, io thread only
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::future<void> ran;
  std::once_flag stopOnce;
};

// The thread that ends the server with its context; joined once, by whoever stops first.
struct contextWatch {
  std::thread thread;
  std::once_flag joinOnce;
  ~contextWatch() {
    if (thread.joinable()) thread.detach();  // never stopped: it ends with the context
  }
};

class httpSession : public std::enable_shared_from_this<httpSession> {
 public:
  httpSession(serverState& server, tcp::socket socket, bool refuse)
      : server_(server), stream_(std::move(socket)), refuse_(refuse) {}
  ~httpSession() {
    if (refuse_) --server_.refusing;
  }

  void start() {
    if (refuse_) ++server_.refusing;
    server_.sessions.insert(shared_from_this());
    read();
  }

  // Shutdown: an idle connection is closed now, one being answered once its answer is out.
  void stop() {
    if (!writing_) close();
  }

 private:
  void read() {
    if (server_.stopping) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(kDevRefreshMaxRequestHead));
    parser_->body_limit(64 * 1024);
    stream_.expires_after(server_.options.handshakeTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      return close();
    }
    if (ec) {
      // A malformed request gets the plain answer servers give it, then the door.
      http::response<http::string_body> res{http::status::bad_request, 11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "400 Bad Request";
      res.keep_alive(false);
      return write(std::move(res));
    }
    auto& req = parser_->get();
    if (refuse_) {
      auto res = textAnswer(req, http::status::service_unavailable, "too many connections");
      res.keep_alive(false);
      return write(std::move(res));
    }
    auto answer = answerDevRefreshHandshake(handshakeOf(req), server_.allowedOriginHosts);
    if (answer.status != 101) {
      return write(textAnswer(req, static_cast<http::status>(answer.status), answer.text));
    }
    takeOver(answer.acceptKey);
  }

  // The route accepted the handshake: the socket leaves the HTTP layer for the hub.
  void takeOver(const std::string& acceptKey) {
    beast::error_code ec;
    stream_.expires_never();
    tcp::socket socket = stream_.release_socket();
    int fd = socket.release(ec);
    server_.sessions.erase(shared_from_this());
    if (ec) return;  // the connection could not be taken over: nothing more to say on it
    auto conn = std::make_shared<devConn>(fd);
    std::string answer = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\n\r\n",
        acceptKey);
    if (!conn->writeAll(answer, kDevRefreshWriteTimeout)) return;  // conn closes with its owner
    server_.hub.serve(std::move(conn));
  }

  // The plain-text answers of the route and of unknown paths.
 public:
  static http::response<http::string_body> textAnswer(const http::request<http::string_body>& req,
                                                      http::status status, std::string_view text) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::string(text) + "\n";
    res.keep_alive(req.keep_alive());
    return res;
  }

  static devHandshakeRequest handshakeOf(const http::request<http::string_body>& req) {
    devHandshakeRequest out;
    out.target = req.target();
    out.upgrade = req[http::field::upgrade];
    out.key = req["Sec-WebSocket-Key"];
    auto origin = req.find(http::field::origin);
    if (origin != req.end()) out.origin = origin->value();
    return out;
  }

 private:
  void write(http::response<http::string_body> res) {
    res.prepare_payload();
    auto shared = std::make_shared<http::response<http::string_body>>(std::move(res));
    writing_ = true;
    stream_.expires_after(server_.options.handshakeTimeout);
    http::async_write(stream_, *shared,
                      [self = shared_from_this(), shared](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        if (ec || !shared->keep_alive()) return self->close();
                        self->read();
                      });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    server_.sessions.erase(shared_from_this());
  }

  serverState& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool writing_ = false;
  bool refuse_ = false;
};

void serverState::shutdown() {
  std::call_once(stopOnce, [this] {
    stopping = true;
    asio::post(io, [this] {
      beast::error_code ec;
      for (auto& acceptor : acceptors) acceptor->close(ec);
      auto open = sessions;  // stop() may erase from the set
      for (const auto& session : open) session->stop();
    });
    if (ran.wait_for(kShutdownGrace) != std::future_status::ready) io.stop();
    thread.join();
    sessions.clear();
  });
}

void accept(serverState& server, tcp::acceptor& acceptor) {
  acceptor.async_accept([&server, &acceptor](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      // Out of descriptors and the like: keep serving the connections we have and try
      // again shortly, rather than spinning on the same failure.
      auto timer = std::make_shared<asio::steady_timer>(server.io, std::chrono::milliseconds(50));
      return timer->async_wait([&server, &acceptor, timer](beast::error_code) {
        if (acceptor.is_open()) accept(server, acceptor);
      });
    }
    setCloseOnExec(socket.native_handle());
    size_t open = server.sessions.size() - server.refusing + server.hub.size();
    if (open < server.options.maxConnections) {
      std::make_shared<httpSession>(server, std::move(socket), false)->start();
    } else if (server.refusing < kMaxRefusing) {
      std::make_shared<httpSession>(server, std::move(socket), true)->start();
    }  // else the socket closes here, unanswered
    accept(server, acceptor);
  });
}

// "127.0.0.1:24680", "[::1]:24680": how listen errors name the address.
std::string hostPort(const asio::ip::address& address, int port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

// Listens on one address. A machine without IPv6 has no ::1: that is no failure when the
// address was only one of the loopback pair.
Status listenOn(serverState& server, const asio::ip::address& address, int port, bool optional) {
  if (port > 65535) return Fail(Errorf("listen tcp {}: invalid port", hostPort(address, port)));
  auto acceptor = std::make_unique<tcp::acceptor>(server.io);
  beast::error_code ec;
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) setCloseOnExec(acceptor->native_handle());
  if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(!address.is_unspecified()), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (optional && (ec == asio::error::address_family_not_supported ||
                     ec.value() == EADDRNOTAVAIL)) {
      return {};
    }
    return Fail(Errorf("listen tcp {}: bind: {}", hostPort(address, port), ec.message()));
  }
  server.acceptors.push_back(std::move(acceptor));
  return {};
}

// Listens on every address of `addresses` on the same port, or on none of them.
Status listenAll(serverState& server, const std::vector<asio::ip::address>& addresses, int port) {
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (auto st = listenOn(server, addresses[i], port, i > 0); !st) {
      beast::error_code ignored;
      for (auto& acceptor : server.acceptors) acceptor->close(ignored);
      server.acceptors.clear();
      return st;
    }
  }
  return {};
}

// The IP addresses of this machine's interfaces, for pages served from any of them when the
// server listens on every interface.
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                  sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::string defaultDevRefreshHost() {
  const char* env = std::getenv("OZT_DEV_WS_HOST");
  return env == nullptr ? "" : std::string(TrimASCIISpace(env));
}

bool devOriginAllowed(std::string_view origin, const std::vector<std::string>& allowedHosts) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;  // "null" and the like
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return false;
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    size_t end = rest.find(']');
    if (end == std::string_view::npos) return false;
    host = rest.substr(1, end - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  std::string name = LowerASCII(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;
  beast::error_code ec;
  auto address = asio::ip::make_address(name, ec);
  if (!ec && address.is_loopback()) return true;
  if (!ec && address.is_v6() && address.to_v6().is_v4_mapped() &&
      asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback()) {
    return true;
  }
  for (const auto& allowed : allowedHosts) {
    if (name == LowerASCII(allowed)) return true;
    beast::error_code ec2;
    auto allowedAddress = asio::ip::make_address(allowed, ec2);
    if (!ec && !ec2 && address == allowedAddress) return true;
  }
  return false;
}

devHandshakeAnswer answerDevRefreshHandshake(const devHandshakeRequest& request,
                                             const std::vector<std::string>& allowedOriginHosts) {
  std::string_view path = request.target.substr(0, request.target.find('?'));
  if (path != kDevRefreshPath) return {404, "404 page not found", ""};
  if (!EqualFoldASCII(request.upgrade, "websocket")) return {400, "websocket upgrade required", ""};
  std::string_view key = TrimASCIISpace(request.key);
  if (key.empty()) return {400, "Sec-WebSocket-Key is required", ""};
  if (request.origin && !devOriginAllowed(TrimASCIISpace(*request.origin), allowedOriginHosts)) {
    return {403, "websocket origin not allowed", ""};
  }
  return {101, "", websocketAcceptKey(key)};
}

std::string devRefreshAnswerFor(std::string_view requestBytes,
                                const std::vector<std::string>& allowedOriginHosts) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(kDevRefreshMaxRequestHead));
  parser.body_limit(64 * 1024);
  parser.eager(true);
  beast::error_code ec;
  size_t used = 0;
  while (used < requestBytes.size() && !parser.is_done()) {
    size_t n = parser.put(asio::buffer(requestBytes.data() + used, requestBytes.size() - used), ec);
    if (ec == http::error::need_more) break;
    if (ec) return "HTTP/1.1 400 Bad Request\r\n";
    if (n == 0) break;
    used += n;
  }
  if (!parser.is_done()) return "";
  const auto& req = parser.get();
  auto answer = answerDevRefreshHandshake(httpSession::handshakeOf(req), allowedOriginHosts);
  if (answer.status == 101) {
    return "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + answer.acceptKey +
           "\r\n\r\n";
  }
  auto res = httpSession::textAnswer(req, static_cast<http::status>(answer.status), answer.text);
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  return out.str();
}

int defaultDevRefreshWSPort() {
  const char* env = std::getenv("OZT_DEV_WS_PORT");
  if (env == nullptr) return kDefaultDevRefreshWSPort;
  std::string_view text = TrimASCIISpace(env);
  if (text.empty() || text.size() > 9) return kDefaultDevRefreshWSPort;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultDevRefreshWSPort;
    port = port * 10 + (c - '0');
  }
  return port;
}

Result<devRefreshServer> startDevRefreshServer(const Context& ctx, int port, bool allowFallback,
                                               devRefreshHub& hub,
                                               const devRefreshOptions& options) {
  if (port <= 0) return devRefreshServer{0, [] {}};
  std::vector<asio::ip::address> addresses;
  auto state = std::make_shared<serverState>(hub, options);
  if (options.host.empty()) {
    addresses = {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")};
  } else {
    beast::error_code ec;
    auto address = asio::ip::make_address(options.host, ec);
    if (ec) {
      return Fail(Errorf("start dev refresh websocket: OZT_DEV_WS_HOST {} is not an IP address",
                         Quote(options.host)));
    }
    addresses = {address};
    state->allowedOriginHosts =
        address.is_unspecified() ? interfaceAddresses() : std::vector<std::string>{options.host};
  }
  std::optional<Error> lastError;
  int bound = 0;
  for (int candidate = port; candidate <= port + kFallbackPorts; ++candidate) {
    auto st = listenAll(*state, addresses, candidate);
    if (st) {
      bound = candidate;
      break;
    }
    if (!allowFallback) {
      return Fail(Errorf("start dev refresh websocket on port {}: {}", port, st.error()));
    }
    lastError = st.error();
  }
  if (bound == 0) {
    return Fail(Errorf("start dev refresh websocket near port {}: {}", port, *lastError));
  }
  if (auto st = hub.startReader(); !st) {
    return Fail(Errorf("start dev refresh websocket on port {}: {}", bound, st.error()));
  }

  for (auto& acceptor : state->acceptors) accept(*state, *acceptor);
  std::promise<void> ran;
  state->ran = ran.get_future();
  try {
    state->thread = std::thread([state = state.get(), ran = std::move(ran)]() mutable {
      // A handler that throws (out of memory on one connection) must not end the server,
      // let alone the command: the loop just goes on.
      while (true) {
        try {
          state->io.run();
          break;
        } catch (...) {
        }
      }
      ran.set_value();
    });
  } catch (const std::system_error& e) {
    return Fail(Errorf("start dev refresh websocket on port {}: {}", bound, e.what()));
  }
  // Stops the server when the context ends, and ends itself once the server stopped. stop()
  // joins it: left detached, it could still be waiting on the context while the process
  // exits and tears that down under it.
  auto watch = std::make_shared<contextWatch>();
  try {
    watch->thread = std::thread([state, ctx] {
      while (!state->stopping && !ctx.Wait(std::chrono::milliseconds(20))) {
      }
      if (!state->stopping) state->shutdown();
    });
  } catch (const std::system_error& e) {
    state->shutdown();
    return Fail(Errorf("start dev refresh websocket on port {}: {}", bound, e.what()));
  }
  return devRefreshServer{bound, [state, watch] {
                            state->shutdown();
                            std::call_once(watch->joinOnce, [&] {
                              if (watch->thread.joinable()) watch->thread.join();
                            });
                          }};
}

}  // namespace ozt::devserver
