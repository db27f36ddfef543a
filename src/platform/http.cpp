#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/ascii_text.h"
#include "platform/parallel_for.h"
#include "platform/fs.h"

namespace ozt::http {

namespace {

// "64 MiB", "512 KiB", "100 bytes".
std::string sizeText(int64_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

// Per-transfer state handed to libcurl's callbacks.
struct Transfer {
  Context* ctx = nullptr;
  const Request* request = nullptr;
  const BodyWriter* writer = nullptr;
  Response response;
  int64_t received = 0;
  bool limitReached = false;
  bool tooLarge = false;
  std::optional<Error> writerError;
  std::optional<Error> readError;
  // Request body source.
  FILE* file = nullptr;
  int64_t fileRemaining = 0;
  size_t memoryPos = 0;
};

// The answer's Content-Length, or -1 when it gives none (or one that is no number).
int64_t contentLengthOf(const Response& response) {
  std::string text = response.header("Content-Length");
  int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

// The most bytes of the answer being received that may be kept in memory, or -1.
int64_t memoryCap(const Transfer& t) {
  int64_t cap = t.request->maxResponseBytes;
  const bool failed = t.response.statusCode != 0 && !t.response.ok();
  if (failed) return cap < 0 || cap > kMaxErrorAnswer ? kMaxErrorAnswer : cap;
  if (t.request->answerLimit >= 0 && (cap < 0 || t.request->answerLimit < cap))
    cap = t.request->answerLimit;
  return cap;
}

// Appends to an answer held in memory, its buffer never growing past `cap` (when not
// negative): doubling as usual, but the last step goes only up to the cap. libstdc++ doubles
// on reserve() as well, so a grown buffer is a fresh one of exactly the size wanted.
void appendCapped(std::string& body, std::string_view chunk, int64_t cap) {
  size_t need = body.size() + chunk.size();
  if (need > body.capacity()) {
    size_t want = std::max(need, body.capacity() * 2);
    if (cap >= 0) want = std::min(want, std::max(need, static_cast<size_t>(cap)));
    std::string grown;
    grown.reserve(want);
    grown.append(body);
    body.swap(grown);
  }
  body.append(chunk);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    // The end of one response's headers. An answer that says it is longer than its limit is
    // refused here, before any of it is read.
    const int64_t limit = t->request->answerLimit;
    if (limit >= 0 && t->response.ok() && t->request->method != "HEAD") {
      int64_t length = contentLengthOf(t->response);
      if (length > limit) {
        t->tooLarge = true;
        return 0;  // ends the transfer; Do names the limit
      }
      // Room for what it says it holds, at once.
      if (length > 0 && t->writer == nullptr) {
        t->response.body.reserve(static_cast<size_t>(std::min(length, memoryCap(*t))));
      }
    }
    return n;
  }
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx, a redirect, or the final one).
    t->response.headers.clear();
    std::string_view rest = line;
    size_t space = rest.find(' ');
    std::string_view proto = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    while (rest.ends_with('\n') || rest.ends_with('\r')) rest.remove_suffix(1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    int code = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    t->response.statusCode = code;
    t->response.status = std::string(rest);
    // HTTP/2 and later carry no reason phrase; give the standard one.
    if (!proto.starts_with("HTTP/1") && rest.find(' ') == std::string_view::npos) {
      std::string_view text = StatusText(code);
      if (!text.empty()) t->response.status += " " + std::string(text);
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(TrimASCIISpace(line.substr(0, colon))),
                                     std::string(TrimASCIISpace(line.substr(colon + 1))));
  }
  return n;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view chunk(data, n);
  int64_t limit = t->request->maxResponseBytes;
  const bool failed = t->response.statusCode != 0 && !t->response.ok();
  if (failed && t->writer == nullptr && (limit < 0 || limit > kMaxErrorAnswer)) {
    limit = kMaxErrorAnswer;
  } else if (!failed && t->request->answerLimit >= 0 &&
             t->received + static_cast<int64_t>(n) > t->request->answerLimit) {
    t->tooLarge = true;
    return 0;  // ends the transfer; Do names the limit
  }
  bool stop = false;
  if (limit >= 0 && t->received + static_cast<int64_t>(n) >= limit) {
    chunk = chunk.substr(0, static_cast<size_t>(limit - t->received));
    stop = true;
  }
  t->received += static_cast<int64_t>(chunk.size());
  if (t->writer != nullptr) {
    if (!chunk.empty()) {
      Status st = (*t->writer)(t->response, chunk);
      if (!st) {
        t->writerError = st.error();
        return 0;
      }
    }
  } else {
    appendCapped(t->response.body, chunk, memoryCap(*t));
  }
  if (stop) {
    t->limitReached = true;
    return 0;  // ends the transfer; Do treats it as success
  }
  return n;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t room = size * count;
  if (t->file != nullptr) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(room), t->fileRemaining));
    if (want == 0) return 0;
    size_t got = std::fread(buffer, 1, want, t->file);
    if (got == 0 && std::ferror(t->file)) {
      t->readError = Errorf("read {}: {}", t->request->bodyFile, std::strerror(errno));
      return CURL_READFUNC_ABORT;
    }
    t->fileRemaining -= static_cast<int64_t>(got);
    return got;
  }
  const std::string& body = t->request->body;
  size_t n = std::min(room, body.size() - t->memoryPos);
  std::memcpy(buffer, body.data() + t->memoryPos, n);
  t->memoryPos += n;
  return n;
}

// Rewinds the body when a redirect (307/308) or an authentication round repeats it.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (t->file != nullptr) {
    if (fseeko(t->file, static_cast<off_t>(t->request->bodyFileOffset + offset), SEEK_SET) != 0) {
      return CURL_SEEKFUNC_FAIL;
    }
    t->fileRemaining = t->request->bodyFileSize - static_cast<int64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
  if (static_cast<size_t>(offset) > t->request->body.size()) return CURL_SEEKFUNC_FAIL;
  t->memoryPos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

std::once_flag globalInit;

// The no-proxy list: the environment's, plus the loopback names.
const std::string& noProxyList() {
  static const std::string list = [] {
    std::string out = "localhost,127.0.0.1,::1";
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') {
        if (std::string_view(value) == "*") return std::string("*");
        out += ',';
        out += value;
        break;
      }
    }
    return out;
  }();
  return list;
}

// Whether the transfer failed after the connection was made and before any byte of the
// answer: no status line came, and libcurl reports the connection closed or broken.
bool lostBeforeAnswer(CURLcode rc, const Transfer& t) {
  if (t.response.statusCode != 0 || t.received > 0) return false;
  return rc == CURLE_GOT_NOTHING || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR;
}

}  // namespace

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return {};
}

struct Client::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMutex;
  // An easy handle with a multi handle of its own, which keeps the handle's connections
  // between requests and lets a transfer wait in short steps.
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };
  std::vector<Handle> pool;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }

  Handle acquire() {
    {
      std::lock_guard guard(poolMutex);
      if (!pool.empty()) {
        Handle handle = pool.back();
        pool.pop_back();
        return handle;
      }
    }
    Handle handle{curl_easy_init(), curl_multi_init()};
    if (handle.easy == nullptr || handle.multi == nullptr) {
      close(handle);
      return {};
    }
    return handle;
  }

  void release(Handle handle) {
    curl_easy_reset(handle.easy);
    std::lock_guard guard(poolMutex);
    if (pool.size() < 32) {
      pool.push_back(handle);
    } else {
      close(handle);
    }
  }

  static void close(Handle handle) {
    if (handle.easy != nullptr) curl_easy_cleanup(handle.easy);
    if (handle.multi != nullptr) curl_multi_cleanup(handle.multi);
  }
};

namespace {

// Runs one transfer. curl_easy_perform would do the same, but it may wait a whole second for
// a quiet server before it looks at the context again; this waits at most 50 ms at a time,
// so a cancelled request (Ctrl-C, or a listing nobody needs any more) ends at once.
CURLcode perform(CURL* easy, CURLM* multi, Context& ctx) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ctx.Done()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, 50, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace

Client& Client::Shared() {
  // Never destroyed: transfers may still run on other threads while the process exits.
  static Client* client = new Client();
  return *client;
}

Client::Client() : impl_(std::make_unique<Impl>()) {
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  // Not the connection cache: libcurl does not support sharing it between threads that run
  // transfers at once (parallel pulls corrupted the heap). Each pooled handle keeps its own
  // connections instead, so a request reuses the connection of the handle it gets.
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() {
  for (Impl::Handle handle : impl_->pool) Impl::close(handle);
  curl_share_cleanup(impl_->share);
}

Result<Response> Client::Do(Context& ctx, const Request& request) {
  return Do(ctx, request, BodyWriter{});
}

Result<Response> Client::Do(Context& ctx, const Request& request, const BodyWriter& writer) {
  std::string shownURL = RedactURL(request.url);
  auto transportError = [&](std::string_view what) {
    return Fail(Errorf("{} {}: {}", request.method, Quote(shownURL), what));
  };
  if (auto err = ctx.Err()) return Fail(Errorf("{} {}: {}", request.method, Quote(shownURL), *err));
  // A line break in a header would let a value smuggle in headers of its own.
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find_first_of(":\r\n\0 \t", 0, 6) != std::string::npos) {
      return Fail(Errorf("invalid header field name {}", Quote(name)));
    }
    if (value.find_first_of("\r\n\0", 0, 3) != std::string::npos) {
      return Fail(Errorf("invalid header field value for {}", Quote(name)));
    }
  }

  Transfer t;
  t.ctx = &ctx;
  t.request = &request;
  t.writer = writer ? &writer : nullptr;

  const bool fromFile = !request.bodyFile.empty();
  if (fromFile) {
    t.file = std::fopen(request.bodyFile.c_str(), "rbe");
    if (t.file == nullptr) {
      return Fail(Errorf("open {}: {}", request.bodyFile, std::strerror(errno)));
    }
    if (request.bodyFileOffset > 0 &&
        fseeko(t.file, static_cast<off_t>(request.bodyFileOffset), SEEK_SET) != 0) {
      int err = errno;
      std::fclose(t.file);
      return Fail(Errorf("seek {}: {}", request.bodyFile, std::strerror(err)));
    }
    t.fileRemaining = request.bodyFileSize;
  }
  struct FileCloser {
    FILE*& f;
    ~FileCloser() {
      if (f != nullptr) std::fclose(f);
    }
  } closer{t.file};

  Impl::Handle handle = impl_->acquire();
  if (handle.easy == nullptr) return transportError("cannot create a transfer handle");
  struct Releaser {
    Impl* impl;
    Impl::Handle handle;
    ~Releaser() { impl->release(handle); }
  } releaser{impl_.get(), handle};
  CURL* h = handle.easy;

  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  const std::string& method = request.method;
  const int64_t bodySize = fromFile ? request.bodyFileSize : static_cast<int64_t>(request.body.size());
  const bool sendsBody = fromFile || !request.body.empty() || method == "POST" ||
                         method == "PUT" || method == "PATCH";

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // The path goes out exactly as built: an escaped name "." or ".." is one segment of it, and
  // removing it as a dot segment would address another resource (and break signed URLs).
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only HTTP(S): a URL handed to us by a server must not reach local files or other
  // protocols, neither directly nor through a redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxyList().c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // A stalled server (one that accepts and never answers, or sends a byte a second) would
  // hold the command forever: below this rate for the idle time, the request fails.
  const long idleSeconds = static_cast<long>(IdleTimeout().count());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, idleSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idleSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "ozt");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer.data());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  SList headers;
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (EqualFoldASCII(name, "Content-Type")) hasContentType = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    headers.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before bodies.
  headers.add("Expect:");

  if (method == "GET" && !sendsBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
    // libcurl would label a POST body as a form; we send only the type we were given.
    if (!hasContentType) headers.add("Content-Type:");
  } else {
    if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (sendsBody) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodySize));
    }
  }
  if (sendsBody) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  CURLcode rc = perform(h, handle.multi, ctx);
  if (rc == CURLE_ABORTED_BY_CALLBACK || (rc != CURLE_OK && ctx.Done())) {
    if (auto err = ctx.Err()) return Fail(Errorf("{} {}: {}", request.method, Quote(shownURL), *err));
  }
  if (rc == CURLE_WRITE_ERROR && t.writerError) return Fail(*t.writerError);
  if (rc == CURLE_WRITE_ERROR && t.tooLarge) {
    int64_t limit = request.answerLimit;
    return Fail(WrapText(
        fmt::format("{} {}: answer larger than {}, the limit for {}", request.method,
                    Quote(shownURL), sizeText(limit),
                    request.answerLimitFor.empty() ? "this request" : request.answerLimitFor),
        ErrAnswerTooLarge()));
  }
  if (rc == CURLE_OPERATION_TIMEDOUT &&
      std::string_view(errorBuffer.data()).starts_with("Operation too slow")) {
    return Fail(
        WrapText(fmt::format("{} {}: stalled: less than {} bytes a second for {} s", request.method,
                             Quote(shownURL), kStallBytesPerSecond, idleSeconds),
                 ErrStalled()));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.readError) return Fail(*t.readError);
  if (rc != CURLE_OK && t.readError) return Fail(*t.readError);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.limitReached)) {
    std::string detail = errorBuffer[0] != '\0' ? std::string(errorBuffer.data()) : curl_easy_strerror(rc);
    // The error buffer may name the whole URL; keep signed queries out of messages.
    if (shownURL != request.url) {
      for (size_t pos; (pos = detail.find(request.url)) != std::string::npos;) {
        detail.replace(pos, request.url.size(), shownURL);
      }
    }
    Error failure = Errorf("{} {}: {}", request.method, Quote(shownURL), detail);
    if (lostBeforeAnswer(rc, t)) return Fail(WrapText(failure.text(), ErrLostBeforeAnswer()));
    return Fail(failure);
  }
  if (t.response.statusCode == 0) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    t.response.statusCode = static_cast<int>(code);
    t.response.status = std::to_string(code) + " " + std::string(StatusText(static_cast<int>(code)));
  }
  return std::move(t.response);
}

std::vector<Result<Response>> Client::DoAll(Context& ctx, const std::vector<Request>& requests,
                                            int parallel) {
  std::vector<std::optional<Result<Response>>> slots(requests.size());
  ForEachParallel(requests.size(), parallel, [&](size_t i) { slots[i].emplace(Do(ctx, requests[i])); });
  std::vector<Result<Response>> out;
  out.reserve(slots.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

bool isUnreservedInSegment(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    // Sub-delimiters that may stand in a segment unescaped; "/", ";", "," and "?" may not.
    case '$': case '&': case '+': case ':': case '=': case '@':
      return true;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreservedInSegment(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> JoinURLPath(std::string_view base, const std::vector<std::string>& elements) {
  size_t scheme = base.find("://");
  size_t hostStart = scheme == std::string_view::npos ? scheme : scheme + 3;
  size_t pathStart = hostStart == std::string_view::npos ? hostStart : base.find_first_of("/?#", hostStart);
  if (pathStart == std::string_view::npos) pathStart = base.size();
  if (scheme == std::string_view::npos || scheme == 0 || pathStart == hostStart) {
    return Fail(Errorf("parse {}: invalid URL: missing scheme or host", Quote(base)));
  }
  size_t pathEnd = base.find_first_of("?#", pathStart);
  if (pathEnd == std::string_view::npos) pathEnd = base.size();
  std::string path(base.substr(pathStart, pathEnd - pathStart));
  for (const auto& element : elements) {
    size_t i = 0;
    while (i <= element.size()) {
      size_t j = element.find('/', i);
      if (j == std::string::npos) j = element.size();
      path += '/';
      path += PathEscape(std::string_view(element).substr(i, j - i));
      i = j + 1;
    }
  }
  std::string cleaned = fs::CleanSlashPath(path);
  if (!cleaned.starts_with('/')) cleaned.insert(cleaned.begin(), '/');
  return std::string(base.substr(0, pathStart)) + cleaned + std::string(base.substr(pathEnd));
}

Result<std::string> PathUnescape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    if (i + 2 >= segment.size() || hexValue(segment[i + 1]) < 0 || hexValue(segment[i + 2]) < 0) {
      std::string_view bad = segment.substr(i, std::min<size_t>(3, segment.size() - i));
      return Fail(Errorf("invalid URL escape {}", Quote(bad)));
    }
    out += static_cast<char>(hexValue(segment[i + 1]) * 16 + hexValue(segment[i + 2]));
    i += 2;
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  auto isTokenChar = [](unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  };
  for (char c : name) {
    if (c == '\0' || !isTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

const Error& ErrAnswerTooLarge() {
  static const Error err = NewError("answer too large");
  return err;
}

const Error& ErrStalled() {
  static const Error err = NewError("stalled");
  return err;
}

std::chrono::seconds IdleTimeout() {
  constexpr std::chrono::seconds kDefault{30};
  const char* text = std::getenv("OZT_HTTP_IDLE_TIMEOUT");
  if (text == nullptr) return kDefault;
  std::string_view value(text);
  long seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size() || seconds < 1) return kDefault;
  return std::chrono::seconds(seconds);
}

const Error& ErrLostBeforeAnswer() {
  static const Error err = NewError("connection lost before any answer");
  return err;
}

std::string RedactURL(std::string_view url) {
  std::string_view rest = url;
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string out;
  size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    size_t authorityStart = scheme + 3;
    size_t authorityEnd = rest.find('/', authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = rest.size();
    std::string_view authority = rest.substr(authorityStart, authorityEnd - authorityStart);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      out.append(rest.substr(0, authorityStart));
      out.append(authority.substr(at + 1));
      out.append(rest.substr(authorityEnd));
      return out;
    }
  }
  return std::string(rest);
}

}  // namespace ozt::http
