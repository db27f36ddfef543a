// Live refresh for `ozt dev`: a small HTTP server whose one route is taken over for a
// WebSocket of the tool's own (server handshake and unmasked text frames only), the hub of
// open browser connections, and the content watcher that tells them when a file changed.
//
// Folder devserver/: the live-refresh server of `ozt dev`, its hub of browser connections,
// and the content watcher with its change hint. It may use platform only; cli uses it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/readiness.h"

namespace ozt::devserver {

inline constexpr int kDefaultDevRefreshWSPort = 24680;
inline constexpr std::string_view kDevRefreshPath = "/ozt-dev";
inline constexpr std::string_view kContentUpdatedMessage = R"({"type":"content-updated"})";
inline constexpr std::chrono::milliseconds kDevContentWatchInterval{750};
// How often the watcher asks its change hint between ticks.
inline constexpr std::chrono::milliseconds kDevHintGlance{50};

// How long one frame may take to reach a browser's socket before that browser is dropped:
// a tab that stopped reading must not hold up the broadcast to every other one.
inline constexpr std::chrono::milliseconds kDevRefreshWriteTimeout{1000};

// Open connections the server holds at most, browsers and HTTP requests together; the
// excess is answered 503. Room for every tab a developer keeps open, with the descriptors
// bounded well inside the process's limit.
inline constexpr size_t kDevRefreshMaxConnections = 1024;
// A connection must complete its request (the handshake) within this, or it is closed.
inline constexpr std::chrono::milliseconds kDevRefreshHandshakeTimeout{10000};
// The request head a handshake may send at most.
inline constexpr size_t kDevRefreshMaxRequestHead = 8192;

// The wider address the refresh socket listens on when the user asks for one
// (OZT_DEV_WS_HOST, white space around it ignored; empty: loopback only).
std::string defaultDevRefreshHost();

// Where the refresh server listens and whom it serves.
struct devRefreshOptions {
  // Empty: loopback only, 127.0.0.1 and ::1 where the machine has them. Otherwise one IP
  // address to listen on instead (a LAN address for testing on a phone; 0.0.0.0 or :: for
  // every interface); handshakes from pages served from that address are then accepted
  // too, besides loopback ones.
  std::string host;
  size_t maxConnections = kDevRefreshMaxConnections;
  std::chrono::milliseconds handshakeTimeout = kDevRefreshHandshakeTimeout;
};

// What the route needs of a request, and what it answers.
struct devHandshakeRequest {
  std::string_view target;
  std::string_view upgrade;
  std::string_view key;
  std::optional<std::string_view> origin;
};
struct devHandshakeAnswer {
  int status = 0;          // 101 takes the connection over; others are plain-text answers
  std::string text;        // the plain-text body (without its final newline)
  std::string acceptKey;   // for 101
};
// The route's decision: 404 for another path, 400 without a WebSocket upgrade or key, 403
// for a page of a foreign origin, 101 otherwise. A handshake without Origin does not come
// from a browser page and is let in; the listening address already keeps out other hosts.
devHandshakeAnswer answerDevRefreshHandshake(const devHandshakeRequest& request,
                                             const std::vector<std::string>& allowedOriginHosts);
// Whether a page of `origin` (scheme://host[:port]) may open the socket: its host is a
// loopback name or address, or one of `allowedHosts`.
bool devOriginAllowed(std::string_view origin, const std::vector<std::string>& allowedHosts);
// The server's whole answer to the bytes of one request as it reads them: "" while the head
// is incomplete, else the status line and what follows ("HTTP/1.1 400 ..." for bytes that
// are no request). For the fuzzer and tests: the server reads with the same parser limits.
std::string devRefreshAnswerFor(std::string_view requestBytes,
                                const std::vector<std::string>& allowedOriginHosts);

// Reads what a browser sends on the socket, frame by frame, and drops it, keeping no more
// than one frame header. Nothing is answered; a close frame ends the connection.
class webSocketFrameReader {
 public:
  // Returns true once a close frame was seen; what follows it does not matter.
  bool feed(std::string_view bytes);

 private:
  unsigned char header_[14] = {};
  size_t have_ = 0;
  uint64_t skip_ = 0;
  bool closed_ = false;
};

// OZT_DEV_WS_PORT when it is a decimal integer of 0 or more (white space around it ignored),
// else 24680.
int defaultDevRefreshWSPort();

// <site>/../.content when that is a directory, else <site>/.content.
std::string devContentRoot(const std::string& siteDir);

// One browser connection taken over from the HTTP server. It owns the socket's descriptor,
// which is released when the last holder lets go; close() only shuts the socket down, so a
// reader still blocked on it wakes up and no descriptor number is ever reused under a writer.
class devConn {
 public:
  explicit devConn(int fd);
  ~devConn();
  devConn(const devConn&) = delete;
  devConn& operator=(const devConn&) = delete;

  int fd() const { return fd_; }
  // Writes all of `data` within `timeout`, or fails.
  Status writeAll(std::string_view data, std::chrono::milliseconds timeout);
  void close();

 private:
  int fd_;
};

// The set of open browser connections. Its one lock guards the set and every write to a
// connection, so frames never interleave and a connection is closed exactly once, by
// whichever of remove or a failed broadcast takes it out of the set first.
class devRefreshHub {
 public:
  devRefreshHub();
  // Closes every connection still in the set and ends the reader task.
  ~devRefreshHub();
  devRefreshHub(const devRefreshHub&) = delete;
  devRefreshHub& operator=(const devRefreshHub&) = delete;

  void add(const std::shared_ptr<devConn>& conn);
  void remove(const std::shared_ptr<devConn>& conn);
  void broadcastContentUpdated();

  // Adds the connection and has the hub's reader task watch it: what the browser sends is
  // read and dropped until the browser closes, fails or sends a close frame; then the
  // connection is removed. One task reads for every connection.
  void serve(std::shared_ptr<devConn> conn);
  // Starts the reader task ahead of the first connection (serve starts it otherwise).
  Status startReader();

  // Connections in the set; read without waiting for a broadcast.
  size_t size() const { return count_.load(); }

 private:
  void readLoop();
  void readFrom(int fd);
  // Takes the connection out of the reader's set (closing it is remove's job).
  void forget(const std::shared_ptr<devConn>& conn);

  std::mutex mu;
  std::set<std::shared_ptr<devConn>> conns;
  std::atomic<size_t> count_{0};

  // The reader: one readiness set over every connection, woken to end.
  std::mutex readMu;  // guards readers_ and the start of the task
  std::unordered_map<int, std::pair<std::shared_ptr<devConn>, webSocketFrameReader>> readers_;
  std::unique_ptr<platform::ReadinessSet> ready_;
  std::thread reader_;
};

// base64(SHA-1(key + the RFC 6455 GUID)).
std::string websocketAcceptKey(std::string_view clientKey);

// An unmasked text frame: header, then payload, as two writes.
Status writeWebSocketTextFrame(devConn& conn, std::string_view payload,
                               std::chrono::milliseconds timeout = kDevRefreshWriteTimeout);
// The frame header alone (2, 4 or 10 bytes by payload length).
std::string webSocketTextFrameHeader(uint64_t payloadLength);

struct devRefreshServer {
  int port = 0;
  // Stops accepting and ends the HTTP connections, waiting at most a second; connections
  // already taken over stay with the hub. Safe to call more than once, from any thread.
  std::function<void()> stop;
};

// Listens on `port` (loopback unless `options` name a wider address) and serves the refresh
// route. With `allowFallback` the next ten ports are tried in turn when one is taken. A port
// of 0 or less starts nothing and returns port 0. The server also stops when `ctx` ends.
Result<devRefreshServer> startDevRefreshServer(const Context& ctx, int port, bool allowFallback,
                                               devRefreshHub& hub,
                                               const devRefreshOptions& options = {});

// What a snapshot records per file.
struct devContentFile {
  int64_t size = 0;
  int64_t modTime = 0;  // nanoseconds since the Unix epoch
  bool operator==(const devContentFile&) const = default;
};
using devContentSnapshot = std::unordered_map<std::string, devContentFile>;

// What a walk of the content tree tells besides its files: a change hint that watches
// directories learns the tree's directories from the walk itself.
class devWalkObserver {
 public:
  virtual ~devWalkObserver() = default;
  virtual void walkStarted() = 0;
  // Each directory as the walk enters it, before its entries are read: its open descriptor
  // (valid only during the call) and its path relative to the root ("" for the root).
  virtual void enterDirectory(int dirFd, std::string_view path) = 0;
  // Whether the walk saw the whole tree (a missing root counts as whole and empty).
  virtual void walkEnded(bool complete) = 0;
};

// Every non-directory entry under `root`, by "/"-separated path relative to it. Entries that
// vanish during the walk are left out; a missing root gives an empty snapshot. Other errors
// fail the snapshot, and what was collected until then comes back beside the error.
struct devSnapshotResult {
  devContentSnapshot files;
  std::optional<Error> error;
};
devSnapshotResult snapshotDevContent(const std::string& root, devWalkObserver* observer = nullptr);

// Whether two snapshots differ in their set of files or any file's size or time.
bool devContentChanged(const devContentSnapshot& before, const devContentSnapshot& after);

// One look of the watcher: whether the tree under `root` differs from `last` as
// devContentChanged would find against a new snapshot; on a change `last` becomes that
// snapshot. A look that fails (as a snapshot would) is no change and keeps `last`.
bool devContentTick(const std::string& root, devContentSnapshot& last,
                    devWalkObserver* observer = nullptr);

// How the watcher decides when to look. The defaults are the production ones; tests and
// benchmarks change them to reach the other paths.
struct devWatchOptions {
  // statfs f_type values of the file systems whose changes the kernel reports through its
  // change queue; nothing given: the built-in list. A directory on any other file system makes
  // the watcher look at every tick.
  std::optional<std::vector<int64_t>> trustedFileSystems;
  // A full look every this many ticks even when no change was reported, and no more often
  // than keeps those looks within `safetyNetCoreShare` of one core at a tick every
  // `tickInterval`: a walk of 100,000 files takes a few hundred milliseconds.
  int safetyNetTicks = 8;
  double safetyNetCoreShare = 0.01;
  std::chrono::milliseconds tickInterval = kDevContentWatchInterval;
};

class contentChangeHint;

// The watcher's state between ticks: the last snapshot, and the change hint in front of it
// that lets a tick skip the walk when the kernel reported nothing.
class devContentWatcher {
 public:
  // Takes the first snapshot (whatever it collected counts, even when it reported an error).
  explicit devContentWatcher(std::string root, devWatchOptions options = {});
  ~devContentWatcher();
  devContentWatcher(const devContentWatcher&) = delete;
  devContentWatcher& operator=(const devContentWatcher&) = delete;

  // One tick: whether the tree changed since the last snapshot; on a change that snapshot
  // is replaced.
  bool tick();
  // Whether the kernel reported a change under the tree since the last look: cheap enough
  // to ask many times a tick, so that a reported change is looked at without waiting for
  // the next tick. Always false while the watcher cannot trust its hint (it polls then).
  bool changeReported();
  // Looks at the tree so far (whole walks, and looks at the folders the kernel reported),
  // the first snapshot included.
  uint64_t walks() const { return walks_; }
  // The kind of change hint in front of the walks: "kernel" or "polling".
  std::string_view hintKind() const;

 private:
  // Looks at the reported folders only, updating the snapshot and `changed`; false when a
  // folder could not be looked at, so that the tree must be walked.
  bool lookAtFolders(const std::vector<std::string>& folders, bool& changed);
  bool lookAtFolder(const std::string& folder, bool& changed);

  std::string root_;
  std::unique_ptr<contentChangeHint> hint_;
  devContentSnapshot last_;
  uint64_t walks_ = 0;
};

// Looks at the content tree every `interval` and broadcasts on every change, until `ctx`
// ends. Does nothing when OZT_DISABLE_CONTENT_WATCH is "1", `root` is empty or there is no
// hub.
void watchDevContent(const Context& ctx, const std::string& root, devRefreshHub* hub,
                     std::chrono::milliseconds interval = kDevContentWatchInterval);

}  // namespace ozt::devserver
