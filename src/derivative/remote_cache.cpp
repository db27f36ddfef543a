#include "derivative/remote_cache.h"

#include <fmt/format.h>

#include "storage/errors.h"
#include "storage/fs_store.h"

namespace ozt::derivative {

namespace {

// Uploads queued but not yet sent hold their bytes; past this the producer waits.
constexpr size_t kMaxQueuedBytes = size_t{64} << 20;

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<std::unique_ptr<RemoteCache>> RemoteCache::New(Context& ctx, const RemoteCacheSettings& settings) {
  storage::ClientConfig config;
  config.Backend = settings.Endpoint.empty() ? storage::kBackendAWS : storage::kBackendMinio;
  config.Endpoint = settings.Endpoint;
  config.Region = settings.Region;
  config.Bucket = settings.Bucket;
  config.AccessKeyID = settings.AccessKey;
  config.SecretAccessKey = settings.SecretKey;
  config.UsePathStyle = !settings.Endpoint.empty();
  auto client = storage::NewClient(ctx, config);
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
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : uploaders_) t.join();
}

std::string RemoteCache::RemoteKey(std::string_view key) const {
  std::string k = trimSlashes(key);
  return settings_.Prefix.empty() ? k : settings_.Prefix + "/" + k;
}

void RemoteCache::warn(std::string text) {
  std::lock_guard lock(mu_);
  warnings_.push_back("remote derivative cache: " + std::move(text));
}

std::vector<std::string> RemoteCache::Warnings() const {
  std::lock_guard lock(mu_);
  return warnings_;
}

void RemoteCache::disable(const Error& cause) {
  {
    std::lock_guard lock(mu_);
    if (disabled_) return;
    disabled_ = true;
  }
  warn(fmt::format("s3://{}/{} cannot be used, building without it: {}", settings_.Bucket,
                   settings_.Prefix, cause.text()));
}

std::optional<std::string> RemoteCache::Lookup(Context& ctx, std::string_view key) {
  {
    std::lock_guard lock(mu_);
    if (disabled_) return std::nullopt;
  }
  std::string remoteKey = RemoteKey(key);
  auto got = client_->LookupObject(ctx, remoteKey);
  if (!got) {
    if (ctx.Err()) return std::nullopt;
    disable(got.error());
    return std::nullopt;
  }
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
  if (want != have) {
    warn(want.empty() ? fmt::format("{} carries no SHA-256; made locally instead", remoteKey)
                      : fmt::format("{} does not match its SHA-256 ({} recorded, {} downloaded); "
                                    "made locally instead",
                                    remoteKey, want, have));
    return std::nullopt;
  }
  ++downloaded_;
  return std::move(*bytes);
}

void RemoteCache::Upload(std::string key, std::string bytes, storage::PutOptions options) {
  if (settings_.ReadOnly) return;
  std::unique_lock lock(mu_);
  if (disabled_) return;
  changed_.wait(lock, [&] { return queuedBytes_ == 0 || queuedBytes_ + bytes.size() <= kMaxQueuedBytes; });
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
    if (queue_.empty()) return;
    queued item = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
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
    lock.lock();
    --busy_;
    queuedBytes_ -= item.bytes.size();
    if (failure) {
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
    uploadFailures_ = 0;
    firstUploadError_.reset();
    warnings_.push_back("remote derivative cache: " + text);
  }
}

}  // namespace ozt::derivative
