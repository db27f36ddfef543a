// The refresh server: plain HTTP/1.1 on one port with one route. A request to the route that
// asks for a WebSocket is answered by hand: the socket is taken away from the HTTP layer,
// the 101 answer written on it, and the connection handed to the hub, which from then on
// owns it; the HTTP layer never sees it again, so stopping the server leaves it open.
//
// One thread runs the HTTP layer (accepting, reading requests, answering); a second, the
// context's watcher, stops the server when the command's context ends. Stopping closes the
// listener and the idle connections, lets answers being written finish, and gives up on
// them after a second.
// Beast's string views are the standard ones, so header values compare with ours.
#define BOOST_BEAST_USE_STD_STRING_VIEW

// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>  // Boost 1.74's Asio uses std::exchange without including it

#include "devserver/refresh.h"

namespace ozt::devserver {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kShutdownGrace = std::chrono::seconds(1);
constexpr int kFallbackPorts = 10;

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

class httpSession;

struct serverState {
  explicit serverState(devRefreshHub& h) : hub(h) {}

  void shutdown();

  // Declared first so that it is destroyed last: queued handlers still refer to the rest.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  devRefreshHub& hub;
  std::set<std::shared_ptr<httpSession>> sessions;  // touched on the io thread only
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
  httpSession(serverState& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)) {}

  void start() {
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
    parser_->body_limit(64 * 1024);
    stream_.expires_after(kRequestTimeout);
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
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    if (path != kDevRefreshPath) {
      return write(textAnswer(req, http::status::not_found, "404 page not found"));
    }
    serveDevRefreshWebSocket(req);
  }

  // The route: checks the request, then takes the socket over for the WebSocket.
  void serveDevRefreshWebSocket(const http::request<http::string_body>& req) {
    if (!equalFold(req[http::field::upgrade], "websocket")) {
      return write(textAnswer(req, http::status::bad_request, "websocket upgrade required"));
    }
    std::string key(trimSpace(req["Sec-WebSocket-Key"]));
    if (key.empty()) {
      return write(textAnswer(req, http::status::bad_request, "Sec-WebSocket-Key is required"));
    }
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
        websocketAcceptKey(key));
    if (!conn->writeAll(answer, kDevRefreshWriteTimeout)) return;  // conn closes with its owner
    server_.hub.serve(std::move(conn));
  }

  // The plain-text answers of the route and of unknown paths.
  static http::response<http::string_body> textAnswer(const http::request<http::string_body>& req,
                                                      http::status status, std::string_view text) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::string(text) + "\n";
    res.keep_alive(req.keep_alive());
    return res;
  }

  void write(http::response<http::string_body> res) {
    res.prepare_payload();
    auto shared = std::make_shared<http::response<http::string_body>>(std::move(res));
    writing_ = true;
    stream_.expires_after(kRequestTimeout);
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
};

void serverState::shutdown() {
  std::call_once(stopOnce, [this] {
    stopping = true;
    asio::post(io, [this] {
      beast::error_code ec;
      acceptor.close(ec);
      auto open = sessions;  // stop() may erase from the set
      for (const auto& session : open) session->stop();
    });
    if (ran.wait_for(kShutdownGrace) != std::future_status::ready) io.stop();
    thread.join();
    sessions.clear();
  });
}

void accept(serverState& server) {
  server.acceptor.async_accept([&server](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !server.acceptor.is_open()) return;
      // Out of descriptors and the like: keep serving the connections we have and try
      // again shortly, rather than spinning on the same failure.
      auto timer = std::make_shared<asio::steady_timer>(server.io, std::chrono::milliseconds(50));
      return timer->async_wait([&server, timer](beast::error_code) {
        if (server.acceptor.is_open()) accept(server);
      });
    }
    std::make_shared<httpSession>(server, std::move(socket))->start();
    accept(server);
  });
}

// Listens on every interface, both IP versions where the machine has them.
Status listenOn(tcp::acceptor& acceptor, int port) {
  if (port > 65535) return Fail(Errorf("listen tcp :{}: invalid port", port));
  beast::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  } else {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return Fail(Errorf("listen tcp :{}: bind: {}", port, ec.message()));
  }
  return {};
}

}  // namespace

int defaultDevRefreshWSPort() {
  const char* env = std::getenv("OZT_DEV_WS_PORT");
  if (env == nullptr) return kDefaultDevRefreshWSPort;
  std::string_view text = trimSpace(env);
  if (text.empty() || text.size() > 9) return kDefaultDevRefreshWSPort;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultDevRefreshWSPort;
    port = port * 10 + (c - '0');
  }
  return port;
}

Result<devRefreshServer> startDevRefreshServer(const Context& ctx, int port, bool allowFallback,
                                               devRefreshHub& hub) {
  if (port <= 0) return devRefreshServer{0, [] {}};
  auto state = std::make_shared<serverState>(hub);
  std::optional<Error> lastError;
  int bound = 0;
  for (int candidate = port; candidate <= port + kFallbackPorts; ++candidate) {
    auto st = listenOn(state->acceptor, candidate);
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

  accept(*state);
  std::promise<void> ran;
  state->ran = ran.get_future();
  state->thread = std::thread([state = state.get(), ran = std::move(ran)]() mutable {
    state->io.run();
    ran.set_value();
  });
  // Stops the server when the context ends, and ends itself once the server stopped. stop()
  // joins it: left detached, it could still be waiting on the context while the process
  // exits and tears that down under it.
  auto watch = std::make_shared<contextWatch>();
  watch->thread = std::thread([state, ctx] {
    while (!state->stopping && !ctx.Wait(std::chrono::milliseconds(20))) {
    }
    if (!state->stopping) state->shutdown();
  });
  return devRefreshServer{bound, [state, watch] {
                            state->shutdown();
                            std::call_once(watch->joinOnce, [&] { watch->thread.join(); });
                          }};
}

}  // namespace ozt::devserver
