/*
 * Keeps finished derivatives in a remote bucket so that another build can fetch them instead of
 * making them. Lookup downloads one and checks it before handing it out; Upload queues one for a
 * pool of threads. Once the cache is constructed, trouble with the bucket becomes a warning, and a
 * failed lookup request or a stalled upload turns the cache off for good. A single condition
 * variable, changed_, signals new work, freed queue space, idleness and shutdown. Finish belongs
 * after the last Upload: it waits for the queue and reports failures, whereas the destructor also
 * drains the queue but reports nothing.
 */
#include "derivative/remote_cache.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/http.h"
#include "platform/imaging/image.h"
#include "storage/errors.h"
#include "storage/fs_store.h"

namespace ozt::derivative {

namespace {

// Uploads queued but not yet sent hold their bytes; past this the producer waits.
constexpr size_t kMaxQueuedBytes = size_t{64} << 20;

// No lossy WebP of the tool's encoder comes near 4 bytes a pixel (noise with alpha at full
// quality takes about 2.2), and headers take a few hundred bytes at most.
int64_t maxDerivativeBytes(int width, int height) {
  // The 64-bit 4 comes first so that the whole product is computed in 64 bits. An 800x450 image
  // gives 4 * 360,000 + 4096 = 1,444,096 bytes.
  return int64_t{4} * std::max(width, 1) * std::max(height, 1) + 4096;
}

// The caller must make sure that four bytes exist at `at`. The cast through unsigned char keeps a
// byte of 0x80 or more from being sign-extended over its neighbours.
uint32_t littleEndian32(std::string_view bytes, size_t at) {
  auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

// Empty when `bytes` is one still WebP image of exactly width x height, else what it is.
std::string derivativeProblem(std::string_view bytes, int width, int height) {
  if (bytes.size() < 20 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WEBP") {
    return "is not a WebP image";
  }
  // The RIFF size leaves out the first 8 bytes, so a file of 1000 bytes must state 992. This
  // catches cut-off files and trailing data alike; the 64-bit type keeps the addition from
  // wrapping.
  if (uint64_t riff = littleEndian32(bytes, 4); riff + 8 != bytes.size()) {
    return fmt::format("is not a WebP image: its RIFF header gives {} bytes, {} arrived", riff + 8,
                       bytes.size());
  }
  std::string_view chunk = bytes.substr(12, 4);
  if (chunk != "VP8 " && chunk != "VP8L" && chunk != "VP8X")
    return "is not a WebP image: no VP8, VP8L or VP8X chunk";
  auto info = imaging::Probe(bytes);
  if (!info) return "is not a WebP image: " + info.error().text();
  if (info->animated) return "is an animated WebP image";
  if (info->width != width || info->height != height) {
    return fmt::format("is a WebP image of {}x{}, not the {}x{} planned", info->width, info->height,
                       width, height);
  }
  return "";
}

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<std::unique_ptr<RemoteCache>> RemoteCache::New(Context& ctx, const RemoteCacheSettings& settings) {
  storage::ClientConfig config;
  // An endpoint selects the MinIO backend with path-style addresses; without one the AWS backend
  // is used.
  config.Backend = settings.Endpoint.empty() ? storage::kBackendAWS : storage::kBackendMinio;
  config.Endpoint = settings.Endpoint;
  config.Region = settings.Region;
  config.Bucket = settings.Bucket;
  config.AccessKeyID = settings.AccessKey;
  config.SecretAccessKey = settings.SecretKey;
  config.UsePathStyle = !settings.Endpoint.empty();
  // A stalled bucket turns the cache off at once: making the derivatives costs less than
  // waiting out another idle timeout.
  storage::RetryPolicy retry;
  retry.retryStalled = false;
  auto client = storage::NewClient(ctx, config, retry);
  if (!client) return Fail(Errorf("remote derivative cache: {}", client.error()));
  return std::make_unique<RemoteCache>(std::move(*client), settings);
}

RemoteCache::RemoteCache(std::unique_ptr<storage::Client> client, RemoteCacheSettings settings)
    : client_(std::move(client)), settings_(std::move(settings)) {
  if (settings_.Parallelism < 1) settings_.Parallelism = kDefaultRemoteParallelism;
  if (settings_.Uploads < 1) settings_.Uploads = kDefaultRemoteUploads;
  settings_.Prefix = trimSlashes(settings_.Prefix);
}

RemoteCache::~RemoteCache() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that an uploader between its check and its wait cannot miss the
    // wakeup. The threads empty the queue before they leave, so the joins may wait for uploads.
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : uploaders_) t.join();
}

// Prefix and key are both trimmed, so exactly one slash joins them: prefix "/cache/" and key
// "a/b.webp" give "cache/a/b.webp".
std::string RemoteCache::RemoteKey(std::string_view key) const {
  std::string k = trimSlashes(key);
  return settings_.Prefix.empty() ? k : settings_.Prefix + "/" + k;
}

// Takes mu_ itself, so it must not be called with the lock held.
void RemoteCache::warn(std::string text) {
  std::lock_guard lock(mu_);
  warnings_.push_back("remote derivative cache: " + std::move(text));
}

std::vector<std::string> RemoteCache::Warnings() const {
  std::lock_guard lock(mu_);
  return warnings_;
}

// Only the first call acts, so one cause is reported however many requests fail together. Running
// lookups are cancelled under the lock, which keeps Lookup from erasing its entry during the loop.
void RemoteCache::disable(const Error& cause) {
  {
    std::lock_guard lock(mu_);
    if (disabled_) return;
    disabled_ = true;
    for (const Context& lookup : lookups_) lookup.Cancel();
  }
  uploadCtx_.Cancel();
  changed_.notify_all();
  warn(fmt::format("s3://{}/{} cannot be used, building without it: {}", settings_.Bucket,
                   settings_.Prefix, cause.text()));
}

std::optional<std::string> RemoteCache::Lookup(Context& ctx, std::string_view key, int width,
                                               int height) {
  // A child context lets disable end this request without cancelling the build's own context.
  Context lookup = ctx.WithCancel();
  std::list<Context>::iterator registered;
  {
    std::lock_guard lock(mu_);
    // The check and the registration share one lock: either this call sees the cache off, or
    // disable finds the lookup in the list and cancels it.
    if (disabled_) return std::nullopt;
    registered = lookups_.insert(lookups_.end(), lookup);
  }
  std::string remoteKey = RemoteKey(key);
  const int64_t cap = maxDerivativeBytes(width, height);
  storage::GetOptions options;
  options.MaxBytes = cap;
  options.MaxBytesFor = fmt::format("a {}x{} derivative", width, height);
  auto got = client_->LookupObject(lookup, remoteKey, options);
  {
    std::lock_guard lock(mu_);
    lookups_.erase(registered);
  }
  if (!got) {
    // Cancelled by the build, or abandoned because the cache was turned off meanwhile.
    if (lookup.Err()) return std::nullopt;
    // An oversized object says nothing about the bucket, so only this key is given up; other
    // request errors turn the cache off.
    if (Is(got.error(), http::ErrAnswerTooLarge())) {
      warn(fmt::format(
          "{} is larger than {} bytes, more than a {}x{} derivative can be; made locally instead",
          remoteKey, cap, width, height));
      return std::nullopt;
    }
    disable(got.error());
    return std::nullopt;
  }
  // A plain miss: no warning, and the cache stays on.
  if (!*got) return std::nullopt;
  auto bytes = storage::ReadAll(*(*got)->Body);
  (void)(*got)->Body->Close();
  if (!bytes) {
    warn(fmt::format("{}: read: {}; made locally instead", remoteKey, bytes.error().text()));
    return std::nullopt;
  }
  auto it = (*got)->Metadata.find("output-sha256");
  std::string want = it == (*got)->Metadata.end() ? std::string() : it->second;
  if (want.starts_with("sha256:")) want.erase(0, 7);
  std::string have = storage::sha256Hex(*bytes);
  // A missing digest leaves `want` empty, which cannot equal a computed one, so such an object is
  // refused too.
  if (want != have) {
    warn(want.empty() ? fmt::format("{} carries no SHA-256; made locally instead", remoteKey)
                      : fmt::format("{} does not match its SHA-256 ({} recorded, {} downloaded); "
                                    "made locally instead",
                                    remoteKey, want, have));
    return std::nullopt;
  }
  // A matching digest shows only that the bytes are those recorded, not that they are an image of
  // the planned size.
  if (std::string problem = derivativeProblem(*bytes, width, height); !problem.empty()) {
    warn(fmt::format("{} {}; made locally instead", remoteKey, problem));
    return std::nullopt;
  }
  ++downloaded_;
  return std::move(*bytes);
}

void RemoteCache::Upload(std::string key, std::string bytes, storage::PutOptions options) {
  if (settings_.ReadOnly) return;
  std::unique_lock lock(mu_);
  if (disabled_) return;
  // An empty queue admits an item of any size, since one above the limit would otherwise wait
  // forever. With 60 MiB queued, another 5 MiB has to wait. Items being sent still count.
  changed_.wait(lock, [&] { return queuedBytes_ == 0 || queuedBytes_ + bytes.size() <= kMaxQueuedBytes; });
  // The threads start with the first upload, so a build that uploads nothing has none.
  if (uploaders_.empty()) {
    for (int i = 0; i < settings_.Uploads; ++i) uploaders_.emplace_back([this] { uploadLoop(); });
  }
  queuedBytes_ += bytes.size();
  queue_.push_back(queued{std::move(key), std::move(bytes), std::move(options)});
  lock.unlock();
  changed_.notify_all();
}

void RemoteCache::uploadLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // With an empty queue the wait ends only on stopping_, so queued items are still handled
    // before the thread leaves.
    if (queue_.empty()) return;
    queued item = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    // Items are still taken off the queue once the cache is off, so that waiting producers and
    // Finish are released.
    bool skip = disabled_;
    lock.unlock();
    std::optional<Error> failure;
    if (!skip) {
      storage::ViewReader body(item.bytes);
      auto put = client_->PutObject(uploadCtx_, RemoteKey(item.key), &body, item.options);
      if (put) {
        ++uploaded_;
      } else {
        failure = put.error();
      }
    }
    // A stalled bucket takes no more uploads either.
    if (failure && Is(*failure, http::ErrStalled())) disable(*failure);
    // Locked again only after disable, which takes mu_ itself.
    lock.lock();
    --busy_;
    queuedBytes_ -= item.bytes.size();
    // Once the cache is off, what it could not upload was reported with that.
    if (failure && !disabled_) {
      ++uploadFailures_;
      if (!firstUploadError_) firstUploadError_ = *failure;
    }
    changed_.notify_all();
  }
}

void RemoteCache::Finish() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
  if (uploadFailures_ > 0) {
    std::string text = fmt::format("{} derivative(s) were not uploaded: {}", uploadFailures_,
                                   firstUploadError_->text());
    // Reset so that a second Finish reports only later failures. The warning below is added
    // directly because warn would lock mu_ again.
    uploadFailures_ = 0;
    firstUploadError_.reset();
    warnings_.push_back("remote derivative cache: " + text);
  }
}

}  // namespace ozt::derivative
