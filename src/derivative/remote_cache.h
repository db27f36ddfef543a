// RemoteCache: a derivative cache shared by many machines in an S3 bucket. Derivative keys
// name everything that decides their bytes, so a key found in the bucket is a derivative this
// build would have encoded; the cache saves the work, never changes a result.
//
// Each object carries the SHA-256 of its bytes (the "output-sha256" metadata every derivative
// is written with). That proves only that the bytes arrived as they were stored, so a
// download is taken only when it is also what the plan asks for: one still WebP image (RIFF
// header naming exactly the bytes that came, then a VP8, VP8L or VP8X chunk) of the planned
// width and height, and no larger than such an image can be (refused at the answer's
// headers when they say so). The type the bucket gives is never used. Anything else is a
// miss, reported, and the derivative is made locally.
//
// The cache is an optimisation only: an unreachable, refusing or stalled bucket is reported
// once and the build goes on without it (requests still in flight are abandoned, a stalled
// one is not tried again); a failed upload is a warning.
//
// Uploads run in the background on a few threads, bounded in number and in bytes queued,
// and Finish waits for them. Requests are retried by the S3 client as every S3 request is.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "storage/client.h"

namespace ozt::derivative {

struct RemoteCacheSettings {
  std::string Bucket;  // empty: no remote cache
  std::string Prefix;  // keys are Prefix/<derivative key>
  std::string Endpoint;  // empty: the public service
  std::string Region;
  std::string AccessKey;  // empty with SecretKey: the default credential sources
  std::string SecretKey;
  bool ReadOnly = false;  // look up, never upload
  // Downloads in flight at most. A fresh output folder asks for every derivative of the
  // site; at 20 ms a request (a store in another data centre), 8 left the build waiting on
  // round trips and 64 brought it within a tenth of a second of the store's own floor
  // (bench/ratelimit).
  int Parallelism = 64;
  // Uploads in flight at most; they run behind the build and are finished at its end.
  int Uploads = 8;
};

inline constexpr int kDefaultRemoteParallelism = 64;
inline constexpr int kDefaultRemoteUploads = 8;

class RemoteCache {
 public:
  // Builds the S3 client; a bad setting (no region, half a key pair) fails here.
  static Result<std::unique_ptr<RemoteCache>> New(Context& ctx, const RemoteCacheSettings& settings);
  // Over a client already made (tests).
  RemoteCache(std::unique_ptr<storage::Client> client, RemoteCacheSettings settings);
  ~RemoteCache();
  RemoteCache(const RemoteCache&) = delete;
  RemoteCache& operator=(const RemoteCache&) = delete;

  // The bytes of the derivative at `key`, planned as a WebP of width x height, when the
  // bucket holds it and it passes the checks above; empty on a miss. Safe from several
  // threads.
  std::optional<std::string> Lookup(Context& ctx, std::string_view key, int width, int height);

  // Queues an upload of an object made locally; nothing in read-only mode or once the cache
  // was found unreachable. Blocks while too much is queued.
  void Upload(std::string key, std::string bytes, storage::PutOptions options);

  // Waits for every queued upload; failures become one warning.
  void Finish();

  // What was reported, in order ("remote derivative cache: ...").
  std::vector<std::string> Warnings() const;

  int Parallelism() const { return settings_.Parallelism; }
  int64_t Downloaded() const { return downloaded_; }
  int64_t Uploaded() const { return uploaded_; }
  std::string RemoteKey(std::string_view key) const;

 private:
  void warn(std::string text);
  void disable(const Error& cause);
  void uploadLoop();

  std::unique_ptr<storage::Client> client_;
  RemoteCacheSettings settings_;
  // Cancelled when the cache turns itself off, ending the uploads in flight.
  Context uploadCtx_ = Context::Background().WithCancel();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> warnings_;
  bool disabled_ = false;
  // The lookups in flight, each cancelled when the cache turns itself off.
  std::list<Context> lookups_;
  struct queued {
    std::string key;
    std::string bytes;
    storage::PutOptions options;
  };
  std::deque<queued> queue_;
  size_t queuedBytes_ = 0;
  int busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> uploaders_;
  int64_t uploadFailures_ = 0;
  std::optional<Error> firstUploadError_;
  std::atomic<int64_t> downloaded_{0}, uploaded_{0};
};

}  // namespace ozt::derivative
