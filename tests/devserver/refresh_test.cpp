// The refresh server, its WebSocket handshake and frames, and the hub, against real TCP
// clients and the ws package as the browser.
#include "devserver/refresh.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ifaddrs.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "devserver/dev_test_support.h"

namespace ozt::devserver::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The complete frame a browser receives for one broadcast: 0x81 marks a final text frame and 0x1a
// is the length, so the message has to be exactly 26 bytes long. Frames from a server carry no
// mask.
const std::string kFrame = std::string("\x81\x1a", 2) + std::string(kContentUpdatedMessage);

// The answer is the Base64 form of the SHA-1 of the key followed by the GUID that the standard
// fixes.
TEST(WebSocketAcceptKey, MatchesTheWorkedExampleOfRFC6455) {
  EXPECT_EQ(websocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Tests both sides of each change of form. Up to 125 the length sits in the second byte; from 126
// to 65535 that byte is 0x7e and two length bytes follow; beyond that it is 0x7f with eight. The
// length is big-endian, so 65536 ends in 00 01 00 00.
TEST(WebSocketTextFrame, HeaderLengthFollowsThePayloadLength) {
  struct Case {
    uint64_t length;
    std::string header;
  };
  // Headers that contain zero bytes are built with an explicit length, since a string made from a
  // plain literal would stop at the first zero.
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {26, "\x81\x1a"},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {(uint64_t{1} << 32) + 5, std::string("\x81\x7f\x00\x00\x00\x01\x00\x00\x00\x05", 10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webSocketTextFrameHeader(c.length), c.header) << c.length;
  }
}

// A connection over a socket pair: the test reads what the hub writes on the other end.
struct Pair {
  // Gets the first end of the socket pair, which Pair itself never closes. The other end, peer,
  // belongs to Pair.
  std::shared_ptr<devConn> conn;
  int peer = -1;
  Pair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    conn = std::make_shared<devConn>(fds[0]);
    peer = fds[1];
  }
  // Closes whatever peer holds at the end. A test that closes it early has to store another open
  // descriptor there, or the old number, perhaps reused by then, is closed a second time.
  ~Pair() { ::close(peer); }
  // May return fewer bytes when the stream ends or ten seconds pass, so callers compare the
  // content and not just the fact that it returned.
  std::string read(size_t bytes) {
    return ReadUntil(peer, [bytes](const std::string& d) { return d.size() >= bytes; });
  }
};

// The three sizes need the three different header forms.
TEST(WebSocketTextFrame, WritesHeaderThenPayloadWhole) {
  for (size_t length : {size_t{125}, size_t{126}, size_t{65536}}) {
    Pair pair;
    std::string payload(length, 'x');
    std::string got;
    // Reads while the main thread writes: a frame of 65536 bytes may not fit in the socket buffer,
    // and the write would then wait for room that nobody makes. The result is looked at only after
    // the join.
    std::thread reader([&] { got = pair.read(webSocketTextFrameHeader(length).size() + length); });
    ASSERT_TRUE(writeWebSocketTextFrame(*pair.conn, payload));
    reader.join();
    EXPECT_EQ(got, webSocketTextFrameHeader(length) + payload) << length;
  }
}

// Nobody reads the peer, and 8 MiB are far more than the shrunken send buffer takes. The write has
// to give up at its 100 ms deadline instead of blocking for good.
TEST(WebSocketTextFrame, GivesUpOnAPeerThatNeverReads) {
  Pair pair;
  int small = 4096;
  ::setsockopt(pair.conn->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto st = writeWebSocketTextFrame(*pair.conn, std::string(8 << 20, 'x'),
                                    std::chrono::milliseconds(100));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write: i/o timeout");
}

// A write to a browser with full buffers runs into its deadline. The broadcast has to take that
// browser out and still deliver to the other one.
TEST(DevRefreshHub, BroadcastDropsAStuckBrowserAndStillReachesTheOthers) {
  devRefreshHub hub;
  Pair good, stuck;
  int small = 4096;
  ::setsockopt(stuck.conn->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // The stuck browser's buffers are full before the broadcast starts.
  (void)writeWebSocketTextFrame(*stuck.conn, std::string(8 << 20, 'x'),
                                std::chrono::milliseconds(50));
  hub.add(good.conn);
  hub.add(stuck.conn);
  hub.broadcastContentUpdated();
  EXPECT_EQ(good.read(kFrame.size()), kFrame);
  // The stuck browser is out of the hub by the time the broadcast returns, so the size is checked
  // at once, without polling.
  EXPECT_EQ(hub.size(), 1u);
  // The stuck one was closed: its peer sees the end of the stream after the bytes it got.
  std::string rest = ReadUntil(stuck.peer, [](const std::string&) { return false; });
  EXPECT_GT(rest.size(), 0u);
}

// Writing to a socket whose other end is closed raises SIGPIPE unless that is suppressed, and the
// signal would end the whole test process. Getting as far as the checks is part of the proof.
TEST(DevRefreshHub, BroadcastToABrowserThatWentAwayDropsItWithoutASignal) {
  devRefreshHub hub;
  Pair gone, good;
  hub.add(gone.conn);
  hub.add(good.conn);
  ::close(gone.peer);  // closed before its reader noticed: the write meets a broken pipe
  // Gives the destructor of Pair a descriptor of its own to close.
  gone.peer = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  hub.broadcastContentUpdated();
  EXPECT_EQ(hub.size(), 1u);
  EXPECT_EQ(good.read(kFrame.size()), kFrame);
}

// Removing a connection the hub does not hold must leave that connection open, which the write to
// b at the end shows. Removing the same one twice must not do anything the second time.
TEST(DevRefreshHub, RemoveClosesOnceAndIgnoresStrangers) {
  devRefreshHub hub;
  Pair a, b;
  hub.add(a.conn);
  hub.remove(b.conn);  // never added: nothing happens to it
  EXPECT_EQ(hub.size(), 1u);
  hub.remove(a.conn);
  hub.remove(a.conn);
  EXPECT_EQ(hub.size(), 0u);
  // Nothing was broadcast while a was in the hub, so its peer reads straight to the end of the
  // stream.
  EXPECT_EQ(ReadUntil(a.peer, [](const std::string&) { return false; }), "");
  // The hub is empty now, and b must not receive this: the next bytes read from b are those of the
  // text written below.
  hub.broadcastContentUpdated();
  ASSERT_TRUE(writeWebSocketTextFrame(*b.conn, "still open"));
  // Twelve bytes: two of header, with 0x0a as the length, and ten of text.
  EXPECT_EQ(b.read(12), std::string("\x81\x0a", 2) + "still open");
}

// Gives each test its own server on a free port and its own hub. The server works on hub_ itself,
// so a test can watch connections arrive and leave through its size and broadcast through it
// directly. TearDown stops the server before the members are destroyed.
class RefreshServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fallback is off, so a port that someone takes between FreePort and the listen fails the
    // setup instead of quietly moving the server elsewhere.
    auto server = startDevRefreshServer(ctx_, FreePort(), false, hub_);
    ASSERT_TRUE(server) << server.error().text();
    server_ = *server;
  }
  void TearDown() override {
    // Unset when SetUp failed before it had a server, hence the check.
    if (server_.stop) server_.stop();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_.port) + "/ozt-dev"; }

  // Connects and closes one browser, so that descriptors the process opens lazily are already
  // counted, and gives the thread and descriptor counts to come back to. The browser has its
  // 101 answer before the server hands the socket to the hub, so it waits until the hub holds
  // it before closing; the reader has then let go of it (and closed the descriptor) when the
  // hub is empty.
  void WarmUp(int& threadsBefore, int& fdsBefore) {
    // The server already runs at this point, so its own threads belong to the baseline and only
    // threads added for connections would show later.
    threadsBefore = Threads();
    int warmUp = OpenWebSocket(server_.port);
    ASSERT_GE(warmUp, 0);
    ASSERT_TRUE(Eventually([&] { return hub_.size() == 1; }));
    ::close(warmUp);
    ASSERT_TRUE(Eventually([&] { return hub_.size() == 0 && Threads() == threadsBefore; }));
    fdsBefore = OpenDescriptors();
  }

  Context ctx_ = Context::Background().WithCancel();
  devRefreshHub hub_;
  devRefreshServer server_;
};

// Requests that are no valid upgrade get a plain text answer and never reach the hub. Each asks
// for the connection to be closed, because RawRequest reads until the server does so and would
// otherwise wait out its timeout.
TEST_F(RefreshServerTest, AnswersPlainRequestsLikeAnHTTPServer) {
  struct Case {
    std::string name;
    std::string request;
    std::string status;
    std::string body;
  };
  // A query does not change the path: /ozt-dev?x=1 gets as far as the upgrade check. A key made
  // only of blanks counts as none.
  const Case cases[] = {
      {"other path", "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"no upgrade", "GET /ozt-dev HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "websocket upgrade required\n"},
      {"other upgrade",
       "GET /ozt-dev?x=1 HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "websocket upgrade required\n"},
      {"blank key",
       "GET /ozt-dev HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nSec-WebSocket-Key:   \r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Sec-WebSocket-Key is required\n"},
  };
  for (const auto& c : cases) {
    std::string answer = RawRequest(server_.port, c.request);
    EXPECT_THAT(answer, StartsWith(c.status + "\r\n")) << c.name;
    EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n")) << c.name;
    EXPECT_THAT(answer, HasSubstr("\r\n\r\n" + c.body)) << c.name;
  }
  EXPECT_EQ(hub_.size(), 0u);
}

// The upgrade name is compared without regard to letter case, and blanks around the key are
// dropped before it is hashed. The accept value is therefore the same as for the bare key.
TEST_F(RefreshServerTest, HandshakeInAnyLetterCaseAnswersTheAcceptKey) {
  for (std::string upgrade : {"websocket", "WebSocket", "WEBSOCKET"}) {
    int fd = Dial(server_.port);
    ASSERT_GE(fd, 0);
    SendAll(fd, HandshakeRequest("  dGhlIHNhbXBsZSBub25jZQ==  ", upgrade));
    std::string answer =
        ReadUntil(fd, [](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; });
    EXPECT_EQ(answer,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
        << upgrade;
    ::close(fd);
  }
}

TEST_F(RefreshServerTest, EveryBrowserGetsTheMessage) {
  WSClient first(url(), 1, std::chrono::seconds(20));
  WSClient second(url(), 1, std::chrono::seconds(20));
  // Longer than the default wait, because both clients are node processes that have to start
  // first. A broadcast before both are in the hub would miss the later one.
  ASSERT_TRUE(Eventually([&] { return hub_.size() == 2; }, std::chrono::seconds(30)));
  hub_.broadcastContentUpdated();
  EXPECT_EQ(first.wait(), "open\nmessage text {\"type\":\"content-updated\"}\n");
  EXPECT_EQ(second.wait(), "open\nmessage text {\"type\":\"content-updated\"}\n");
  // Each client went away after its message: the readers noticed and removed them.
  EXPECT_TRUE(Eventually([&] { return hub_.size() == 0; }));
}

// What browsers send must not affect the others. The run of 0xff bytes reads as the header of a
// masked frame with an enormous eight-byte length, so what follows is skipped as payload and that
// browser stays. The one with half a frame leaves because its socket is closed.
TEST_F(RefreshServerTest, GarbageAndHalfFramesDoNotDisturbTheOthers) {
  int garbage = OpenWebSocket(server_.port);
  int halfFrame = OpenWebSocket(server_.port);
  int listener = OpenWebSocket(server_.port);
  ASSERT_GE(garbage, 0);
  ASSERT_GE(halfFrame, 0);
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(Eventually([&] { return hub_.size() == 3; }));
  SendAll(garbage, std::string(1 << 20, '\xff'));
  SendAll(halfFrame, std::string("\x81\xfe\x10", 3));  // a masked frame cut inside its header
  ::close(halfFrame);
  // Only the closed connection may go; the garbage sender and the listener both have to be there
  // for the broadcast.
  ASSERT_TRUE(Eventually([&] { return hub_.size() == 2; }));
  hub_.broadcastContentUpdated();
  EXPECT_EQ(ReadUntil(listener, [](const std::string& d) { return d.size() >= kFrame.size(); }),
            kFrame);
  EXPECT_EQ(ReadUntil(garbage, [](const std::string& d) { return d.size() >= kFrame.size(); }),
            kFrame);
  ::close(garbage);
  ::close(listener);
  EXPECT_TRUE(Eventually([&] { return hub_.size() == 0; }));
}

// Repeats the life of a connection often enough that a leak of one descriptor or thread each time
// could not be missed. Handshakes and ordinary HTTP requests are mixed, since they end in
// different ways.
TEST_F(RefreshServerTest, ThousandConnectCloseCyclesLeaveNoDescriptorOrTaskBehind) {
  int threadsBefore = 0, fdsBefore = 0;
  // An ASSERT inside a helper only leaves the helper. This wrapper ends the test too, so that it
  // never runs on with baselines of zero.
  ASSERT_NO_FATAL_FAILURE(WarmUp(threadsBefore, fdsBefore));
  for (int i = 0; i < 1000; ++i) {
    // Cycles 3, 7, 11 and so on are plain HTTP, 250 of the thousand; the other 750 complete a
    // handshake.
    int fd = i % 4 == 3 ? Dial(server_.port) : OpenWebSocket(server_.port);
    ASSERT_GE(fd, 0) << "cycle " << i;
    if (i % 4 == 3) {
      SendAll(fd, "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");  // keep-alive, then dropped
      // Waits for the answer, so that the server has handled the request before the client drops
      // the connection.
      ReadUntil(fd,
                [](const std::string& d) { return d.find("not found\n") != std::string::npos; });
    }
    ::close(fd);
  }
  EXPECT_TRUE(Eventually([&] { return hub_.size() == 0; }));
  // Polled, because the server notices a closed client and releases its own end only a little
  // later.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == fdsBefore; }))
      << OpenDescriptors() << " open, " << fdsBefore << " before";
  EXPECT_TRUE(Eventually([&] { return Threads() == threadsBefore; }))
      << Threads() << " threads, " << threadsBefore << " before";
}

// Drives a browser over real TCP into the state where a write to it misses its deadline, and
// checks that it alone is dropped and that no thread or descriptor stays behind.
TEST_F(RefreshServerTest, ABrowserThatNeverReadsIsDroppedAndLeavesNothingBehind) {
  int threadsBefore = 0, fdsBefore = 0;
  ASSERT_NO_FATAL_FAILURE(WarmUp(threadsBefore, fdsBefore));
  // A tab that stopped reading: a small receive window, and it never reads.
  int stuck = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, since TCP settles the window scale during its own handshake. The
  // smaller the window, the fewer broadcasts it takes to fill it.
  int small = 2048;
  ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stuck, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SendAll(stuck, HandshakeRequest());
  ASSERT_THAT(
      ReadUntil(stuck,
                [](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; }),
      StartsWith("HTTP/1.1 101 "));
  int good = OpenWebSocket(server_.port);
  ASSERT_GE(good, 0);
  ASSERT_TRUE(Eventually([&] { return hub_.size() == 2; }));

  // The good browser reads every frame meanwhile; broadcasts go on until the stuck one's
  // buffers are full and a write to it misses its deadline.
  std::atomic<int64_t> sent{0};
  // Atomic, like the counter above, because the drain thread reads both while this thread changes
  // them.
  std::atomic<bool> done{false};
  std::thread drain([&] {
    int64_t got = 0;
    char buffer[65536];
    // Goes on after done until every byte sent has arrived. A frame has 2 + 26 = 28 bytes, so 100
    // broadcasts mean 2800 bytes; stopping earlier would leave old frames in the socket for the
    // later check to find.
    while (!done || got < sent * static_cast<int64_t>(kFrame.size())) {
      pollfd p{good, POLLIN, 0};
      // The short wait brings the loop back to its condition when no data comes; a plain recv
      // could block after the last frame and the join would never return.
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(good, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      got += n;
    }
  });
  // Ends as soon as the hub has dropped a browser. The limit of two million keeps the loop finite
  // if that does not happen.
  for (int i = 0; i < 2'000'000 && hub_.size() == 2; ++i) {
    hub_.broadcastContentUpdated();
    ++sent;
  }
  // Set after the last count, so that a drain thread that sees it also sees the final number of
  // broadcasts.
  done = true;
  drain.join();
  EXPECT_EQ(hub_.size(), 1u) << sent << " broadcasts";

  // The others still hear of changes.
  hub_.broadcastContentUpdated();
  EXPECT_EQ(ReadUntil(good, [](const std::string& d) { return d.size() >= kFrame.size(); }),
            kFrame);
  // The dropped browser's reader task has ended and its descriptor is closed; with the
  // test's own two sockets closed, everything is back where it was.
  ::close(stuck);
  ::close(good);
  EXPECT_TRUE(Eventually([&] { return hub_.size() == 0; }));
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == fdsBefore; }))
      << OpenDescriptors() << " open, " << fdsBefore << " before";
  EXPECT_TRUE(Eventually([&] { return Threads() == threadsBefore; }))
      << Threads() << " threads, " << threadsBefore << " before";
}

// A browser that completed the handshake belongs to the hub and outlives the HTTP side. Stopping
// closes the listener and the connections that are still waiting to send a request.
TEST_F(RefreshServerTest, StopEndsHTTPButKeepsBrowsersThatWereTakenOver) {
  int browser = OpenWebSocket(server_.port);
  ASSERT_GE(browser, 0);
  int idle = Dial(server_.port);  // an HTTP connection that never sends a request
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(Eventually([&] { return hub_.size() == 1; }));
  server_.stop();
  // A refused dial shows that the listening socket itself is gone.
  EXPECT_EQ(Dial(server_.port), -1);
  EXPECT_EQ(ReadUntil(idle, [](const std::string&) { return false; }), "");  // closed by us
  hub_.broadcastContentUpdated();
  EXPECT_EQ(ReadUntil(browser, [](const std::string& d) { return d.size() >= kFrame.size(); }),
            kFrame);
  server_.stop();  // a second call is harmless
  ::close(idle);
  ::close(browser);
}

// Cancelling the context has to close the listener without a call to stop. The dial before it
// shows that the port was open, so the failing probe afterwards means something.
TEST(RefreshServer, StopsWhenItsContextEnds) {
  devRefreshHub hub;
  Context ctx = Context::Background().WithCancel();
  auto server = startDevRefreshServer(ctx, FreePort(), false, hub);
  ASSERT_TRUE(server) << server.error().text();
  int fd = Dial(server->port);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ctx.Cancel();
  EXPECT_TRUE(Eventually([&] {
    // A probe that still gets through is closed at once, so repeated attempts do not pile up
    // descriptors.
    int probe = Dial(server->port);
    if (probe >= 0) ::close(probe);
    return probe < 0;
  }));
}

// Such a port switches the refresh server off: the call succeeds, reports port 0 and still gives a
// stop that can be called. Fallback is on here and must not go looking for another port.
TEST(RefreshServer, PortZeroOrLessStartsNothing) {
  devRefreshHub hub;
  for (int port : {0, -5}) {
    auto server = startDevRefreshServer(Context::Background(), port, true, hub);
    ASSERT_TRUE(server) << server.error().text();
    EXPECT_EQ(server->port, 0);
    server->stop();
  }
}

// Eleven consecutive ports that are free right now, held by the returned listeners.
std::vector<PortHolder> HoldElevenPorts(const char* address) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Gives 20000 to 49999, so the last of the eleven is at most 50009 and within the range of
    // ports.
    int base = 20000 + static_cast<int>(::random() % 30000);
    std::vector<PortHolder> held;
    // One taken port ends the run. The vector then goes out of scope with fewer than eleven
    // holders, which frees their ports before the next attempt.
    for (int p = base; p <= base + 10; ++p) {
      PortHolder h(p, address);
      if (!h.ok()) break;
      held.push_back(std::move(h));
    }
    if (held.size() == 11) return held;
  }
  ADD_FAILURE() << "no eleven free ports in a row";
  return {};
}

// Fallback covers the requested port and the ten after it, which is why eleven are held. The
// holder sits once on all addresses and once on loopback only; either must keep the server from
// listening on 127.0.0.1.
TEST(RefreshServer, TakenPortsAndTheFallbackRules) {
  ::srandom(static_cast<unsigned>(::getpid()));
  for (const char* address : {"0.0.0.0", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    devRefreshHub hub;
    auto held = HoldElevenPorts(address);
    ASSERT_EQ(held.size(), 11u);
    // The holders are in ascending order, so the first one has the lowest port of the run.
    int base = held.front().port();

    // Without fallback a taken port fails at once, naming the requested port.
    auto strict = startDevRefreshServer(Context::Background(), base, false, hub);
    ASSERT_FALSE(strict);
    EXPECT_THAT(strict.error().text(),
                StartsWith(fmt::format(
                    "start dev refresh websocket on port {}: listen tcp 127.0.0.1:{}: ", base,
                    base)));

    // All eleven taken: the last listen error is reported against the requested port.
    auto none = startDevRefreshServer(Context::Background(), base, true, hub);
    ASSERT_FALSE(none);
    EXPECT_THAT(none.error().text(),
                StartsWith(fmt::format(
                    "start dev refresh websocket near port {}: listen tcp 127.0.0.1:{}: ", base,
                    base + 10)));

    // Free the sixth: fallback finds it.
    held.erase(held.begin() + 5);
    auto fallback = startDevRefreshServer(Context::Background(), base, true, hub);
    ASSERT_TRUE(fallback) << fallback.error().text();
    // Index 5 held base + 5. The five ports below it are still taken and have to be passed over
    // first.
    EXPECT_EQ(fallback->port, base + 5);
    int fd = OpenWebSocket(fallback->port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    fallback->stop();
  }
}

// The reader keeps its place in the stream of frames and reports when it meets a close. Each input
// is fed whole and then byte by byte, since a TCP read can end anywhere, even inside a header, and
// both ways have to agree.
TEST(WebSocketFrameReader, SkipsEveryFrameAndStopsAtAClose) {
  // Builds a frame as a browser sends it: final bit and opcode, length with the mask bit, four
  // mask bytes, payload. Only the one-byte and two-byte length forms are covered, so a payload
  // must stay below 65536 bytes.
  auto masked = [](unsigned char opcode, const std::string& payload) {
    std::string frame(1, static_cast<char>(0x80 | opcode));
    if (payload.size() <= 125) {
      frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      // 0xfe is the mask bit plus the marker 126. The 302-byte payload below becomes fe 01 2e.
      frame += std::string("\xfe", 1) + static_cast<char>(payload.size() >> 8) +
               static_cast<char>(payload.size() & 0xff);
    }
    frame += "abcd";  // the mask; the reader never looks at the payload
    return frame + payload;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool closed;
  };
  // The long text is 70000 % 65536 = 4464 bytes, which needs the two-byte length. A close counts
  // only once its header is complete, so a lone 0x88 gives false while 0x88 0x00 gives true.
  const Case cases[] = {
      {"text then ping", masked(0x1, "hello") + masked(0x9, ""), false},
      // A payload that looks like a close frame is still payload.
      {"close inside a payload", masked(0x2, std::string("\x88\x80", 2) + std::string(300, 'x')),
       false},
      {"close after long frame", masked(0x1, std::string(70000 % 65536, 'y')) + masked(0x8, ""),
       true},
      {"close cut in its header", std::string("\x88", 1), false},
      {"unmasked close", std::string("\x88\x00", 2), true},
      {"garbage", std::string(4096, '\xff'), false},
  };
  for (const auto& c : cases) {
    webSocketFrameReader whole;
    EXPECT_EQ(whole.feed(c.bytes), c.closed) << c.name;
    webSocketFrameReader byteByByte;
    bool closed = false;
    // The call to feed stands first, so it also runs after a close was seen; the other way round
    // the rest of the bytes would never be fed.
    for (char b : c.bytes) closed = byteByByte.feed(std::string_view(&b, 1)) || closed;
    EXPECT_EQ(closed, c.closed) << c.name << " (byte by byte)";
  }
}

TEST(DevOriginAllowed, LoopbackPagesAndTheHostTheUserOptedIn) {
  struct Case {
    const char* origin;
    std::vector<std::string> allowed;
    bool ok;
  };
  const Case cases[] = {
      {"http://localhost:4321", {}, true},
      {"http://LOCALHOST.:3000", {}, true},
      {"http://app.localhost:5173", {}, true},
      {"https://127.0.0.1", {}, true},
      {"http://127.8.9.10:80", {}, true},
      {"http://[::1]:4321", {}, true},
      {"http://evil.example", {}, false},
      {"http://localhost.evil.example", {}, false},
      {"http://127.0.0.1.evil.example", {}, false},
      {"http://user@127.0.0.1", {}, false},
      {"null", {}, false},
      {"", {}, false},
      {"http://192.168.1.20:4321", {}, false},
      {"http://192.168.1.20:4321", {"192.168.1.20"}, true},
      {"http://192.168.1.21:4321", {"192.168.1.20"}, false},
      {"http://[fe80::1]:4321", {"fe80::1"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(devOriginAllowed(c.origin, c.allowed), c.ok) << c.origin;
  }
}

// Takes the bytes received so far and gives the answer to send. An empty answer means that the
// head is not complete yet, so half a handshake is no error, whereas an oversized head or bytes
// that are no request get a 400.
TEST(DevRefreshAnswerFor, ReadsOneRequestWithinItsLimits) {
  const std::string handshake = HandshakeRequest();
  struct Case {
    const char* name;
    std::string bytes;
    std::string startsWith;
  };
  // The foreign origin case cuts off the last two bytes, the closing blank line, to add one more
  // header and then ends the head again. The padded head is too long because the padding alone has
  // the size of the limit.
  const Case cases[] = {
      {"whole handshake", handshake, "HTTP/1.1 101 "},
      {"half a handshake", handshake.substr(0, 30), ""},
      {"foreign origin",
       handshake.substr(0, handshake.size() - 2) + "Origin: http://evil.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"head past the limit",
       "GET /ozt-dev HTTP/1.1\r\nX-Pad: " + std::string(kDevRefreshMaxRequestHead, 'p') + "\r\n\r\n",
       "HTTP/1.1 400 "},
      {"no request at all", std::string("\x16\x03\x01\x02\x00", 5), "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    std::string answer = devRefreshAnswerFor(c.bytes, {});
    if (c.startsWith.empty()) {
      EXPECT_EQ(answer, "") << c.name;
    } else {
      EXPECT_THAT(answer, StartsWith(c.startsWith)) << c.name;
    }
  }
}

// A server of its own, with the bounds a test asks for.
struct BoundedServer {
  // A failed start is recorded and leaves server without a stop, which the destructor allows for.
  // The hub is handed over by reference, so the server has to be stopped while the hub still
  // exists, as the destructor does.
  explicit BoundedServer(devRefreshOptions options) {
    auto started = startDevRefreshServer(ctx, FreePort(), false, hub, options);
    EXPECT_TRUE(started) << started.error().text();
    if (started) server = *started;
  }
  ~BoundedServer() {
    if (server.stop) server.stop();
  }
  Context ctx = Context::Background().WithCancel();
  devRefreshHub hub;
  devRefreshServer server;
};

// Browsers let a page open a WebSocket to another host, so the server has to look at the Origin
// header itself. The refused page must not reach the hub; a localhost page on some other port is
// let in and gets the message.
TEST_F(RefreshServerTest, APageOfAnotherSiteIsRefusedWith403) {
  WSClient evil(url(), 1, std::chrono::seconds(20), "", "http://evil.example");
  EXPECT_EQ(evil.wait(), "unexpected-response 403\n");
  EXPECT_EQ(hub_.size(), 0u);
  WSClient local(url(), 1, std::chrono::seconds(20), "", "http://localhost:4321");
  ASSERT_TRUE(Eventually([&] { return hub_.size() == 1; }, std::chrono::seconds(30)));
  hub_.broadcastContentUpdated();
  EXPECT_EQ(local.wait(), "open\nmessage text {\"type\":\"content-updated\"}\n");
}

// An IPv4 address of this machine that is not loopback, or "" when it has none.
std::string OutwardAddress() {
  ifaddrs* list = nullptr;
  std::string found;
  // On failure there is no list to free, so leaving here is fine.
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    // An interface may have no address at all, so the null check has to come before the family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    // The address is in network order. After ntohl the top byte is the first number of the dotted
    // form, which is 127 for loopback.
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    // Copies the text and ends the loop, so the first match wins and nothing points into the list
    // once it is freed.
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Connects to an IPv4 address given as text. The caller owns the returned descriptor; when the
// connection fails it is closed here and the result is -1.
int DialAddress(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Needs an address other than loopback to tell a narrow listener from a wide one, and is skipped
// on a machine without one.
TEST(RefreshServer, ListensOnLoopbackUnlessAWiderAddressIsAskedFor) {
  std::string outward = OutwardAddress();
  if (outward.empty()) GTEST_SKIP() << "no address but loopback on this machine";
  {
    // With default options a dial to the outward address has to fail, while the same port answers
    // on loopback.
    BoundedServer loopback({});
    int fd = DialAddress(outward, loopback.server.port);
    EXPECT_EQ(fd, -1) << "reachable on " << outward;
    if (fd >= 0) ::close(fd);
    int local = OpenWebSocket(loopback.server.port);
    EXPECT_GE(local, 0);
    if (local >= 0) ::close(local);
  }
  // Binds once to the outward address itself and once to every interface. The origin rules have to
  // come out the same for both.
  for (std::string host : {outward, std::string("0.0.0.0")}) {
    SCOPED_TRACE(host);
    BoundedServer wide({.host = host});
    int fd = DialAddress(outward, wide.server.port);
    ASSERT_GE(fd, 0);
    // A page served from the opted-in address may connect; a foreign one may not.
    auto withOrigin = [&](const std::string& origin) {
      std::string request = HandshakeRequest();
      // Inserted before the last two bytes, which are the closing blank line, so the new header
      // follows the others and the head still ends properly.
      request.insert(request.size() - 2, "Origin: " + origin + "\r\n");
      int c = DialAddress(outward, wide.server.port);
      SendAll(c, request);
      std::string answer = ReadUntil(
          c, [](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; });
      ::close(c);
      // Keeps only the status line.
      return answer.substr(0, answer.find("\r\n"));
    };
    // The port in the origin is that of the page, not of this server, and takes no part in the
    // decision; the host does.
    EXPECT_EQ(withOrigin("http://" + outward + ":4321"), "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(withOrigin("http://evil.example"), "HTTP/1.1 403 Forbidden");
    ::close(fd);
  }
  // A host name is not looked up: anything but an IP address is an error, and the message names
  // the environment variable along with the value.
  devRefreshHub hub;
  auto bad = startDevRefreshServer(Context::Background(), FreePort(), false, hub,
                                   {.host = "my-laptop.local"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "start dev refresh websocket: OZT_DEV_WS_HOST \"my-laptop.local\" is not an IP address");
}

// Six browsers and two bare connections fill the cap of eight, so the ninth is turned away with a
// 503.
TEST(RefreshServer, ConnectionsPastTheCapAreAnswered503AndTheRestServed) {
  BoundedServer bounded({.maxConnections = 8});
  int port = bounded.server.port;
  std::vector<int> open;
  for (int i = 0; i < 6; ++i) open.push_back(OpenWebSocket(port));
  for (int i = 0; i < 2; ++i) open.push_back(Dial(port));  // HTTP connections count too
  // A failed connection would leave the cap unfilled, and the 503 expected below would not come.
  for (int fd : open) ASSERT_GE(fd, 0);
  ASSERT_TRUE(Eventually([&] { return bounded.hub.size() == 6; }));
  // The hub counts only WebSockets, so nothing the test can poll tells when the two bare
  // connections were accepted; hence a fixed pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the two dials are accepted
  std::string refused = RawRequest(port, HandshakeRequest());
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(refused, HasSubstr("too many connections\n"));
  // The ones inside the cap are still served.
  bounded.hub.broadcastContentUpdated();
  EXPECT_EQ(ReadUntil(open[0], [](const std::string& d) { return d.size() >= kFrame.size(); }),
            kFrame);
  // A place freed is a place for the next browser.
  ::close(open[0]);
  // Waits until the server has noticed the close. A connection attempted sooner might still find
  // all places taken.
  ASSERT_TRUE(Eventually([&] { return bounded.hub.size() == 5; }));
  int next = OpenWebSocket(port);
  EXPECT_GE(next, 0);
  // The new descriptor takes the place of the closed one, so the loop below closes each exactly
  // once.
  open[0] = next;
  for (int fd : open) ::close(fd);
}

// The deadline covers the handshake as a whole, not the pause between bytes. The slow client sends
// 20 bytes 50 ms apart, about a second in total with no gap near the limit of 300 ms, and is cut
// off all the same.
TEST(RefreshServer, AConnectionWithoutAHandshakeIsClosedAtTheDeadline) {
  BoundedServer bounded({.handshakeTimeout = std::chrono::milliseconds(300)});
  int silent = Dial(bounded.server.port);
  int slow = Dial(bounded.server.port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(slow, 0);
  auto start = std::chrono::steady_clock::now();
  // One byte at a time never completes the head before the deadline.
  std::thread trickle([&] {
    for (char c : HandshakeRequest().substr(0, 20)) {
      SendAll(slow, std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  EXPECT_EQ(ReadUntil(silent, [](const std::string&) { return false; }), "");
  EXPECT_EQ(ReadUntil(slow, [](const std::string&) { return false; }), "");
  // ReadUntil gives the same empty string when its own ten seconds run out. Staying below five
  // shows that the server closed the connections.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The sender has to be finished before its descriptor is closed, or it could write to a number
  // that is already in use for something else.
  trickle.join();
  ::close(silent);
  ::close(slow);
}

// The client keeps its socket open until after the check, so it is the frame that empties the hub
// and not a lost connection.
TEST_F(RefreshServerTest, ACloseFrameEndsTheConnection) {
  int fd = OpenWebSocket(server_.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Eventually([&] { return hub_.size() == 1; }));
  SendAll(fd, std::string("\x88\x82" "abcd" "\x62\xea", 8));  // masked close, code 1000
  EXPECT_TRUE(Eventually([&] { return hub_.size() == 0; }));
  ::close(fd);
}

// A thousand idle browsers: no task per connection, every one hears the message.
TEST_F(RefreshServerTest, AThousandIdleBrowsersShareOneReader) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // A thousand connections take 2000 descriptors; the rest is room for what the process has open
  // anyway.
  rlim_t need = 2600;  // both ends of each connection live in this process
  if (limit.rlim_cur < need) {
    if (limit.rlim_max < need) GTEST_SKIP() << "descriptor limit below " << need;
    // Only the soft limit is raised, which a process may do up to its hard limit. The old values
    // stay in limit and are put back at the end.
    rlimit raised = limit;
    raised.rlim_cur = need;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  int threadsBefore = 0, fdsBefore = 0;
  ASSERT_NO_FATAL_FAILURE(WarmUp(threadsBefore, fdsBefore));
  std::vector<int> browsers;
  for (int i = 0; i < 1000; ++i) {
    int fd = OpenWebSocket(server_.port);
    ASSERT_GE(fd, 0) << "browser " << i;
    browsers.push_back(fd);
  }
  ASSERT_TRUE(Eventually([&] { return hub_.size() == 1000; }));
  // The same count as before the first browser; one thread for each connection would add a
  // thousand.
  EXPECT_EQ(Threads(), threadsBefore);
  hub_.broadcastContentUpdated();
  for (int fd : browsers) {
    ASSERT_EQ(ReadUntil(fd, [](const std::string& d) { return d.size() >= kFrame.size(); }),
              kFrame);
  }
  for (int fd : browsers) ::close(fd);
  EXPECT_TRUE(Eventually([&] { return hub_.size() == 0; }));
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == fdsBefore; }));
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// After blanks are trimmed only plain digits count: a sign, letters or a trailing letter lead to
// the default. Zero is accepted as a value of its own, the one with which startDevRefreshServer
// starts nothing.
TEST(DefaultDevRefreshWSPort, ReadsTheVariableOrFallsBackTo24680) {
  struct Case {
    const char* value;  // nullptr: unset
    int port;
  };
  const Case cases[] = {
      {nullptr, 24680}, {"", 24680},   {"0", 0},       {" 3000 \n", 3000},
      {"abc", 24680},   {"-1", 24680}, {"12x", 24680}, {"+5", 24680},
  };
  // Each case sets or clears the variable itself, so none depends on the one before. The unsetenv
  // at the end keeps the last value away from later tests in the same process.
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("OZT_DEV_WS_PORT");
    } else {
      ::setenv("OZT_DEV_WS_PORT", c.value, 1);
    }
    EXPECT_EQ(defaultDevRefreshWSPort(), c.port) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("OZT_DEV_WS_PORT");
}

}  // namespace
}  // namespace ozt::devserver::testing
