// FSStore: the object store as a tree of files under one root directory. The object with
// key K is the file root/K; only the bytes are kept (content type comes from the key's
// extension). Writes go to a temporary file in the target directory and are renamed into
// place, so a reader sees the old object or the new one, never a part, even when the writer
// dies halfway. Object files are owner-only, unless the store publishes them (a build's
// output, which a web server running as another user must read): then they are 0644 as the
// umask leaves it, like the files a pull writes. ETags are
// "\"sha256:<hex of the whole content>\"".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "storage/object_store.h"

namespace ozt::storage {

// Who may read the object files a store writes.
enum class FileMode { OwnerOnly, FollowUmask };

class FSStore final : public ObjectStore {
 public:
  // The root need not exist yet.
  explicit FSStore(std::string root, FileMode mode = FileMode::OwnerOnly)
      : root_(std::move(root)), mode_(mode) {}

  Status CopyObject(Context& ctx, std::string_view srcKey, std::string_view dstKey) override;
  Status DeleteObject(Context& ctx, std::string_view key) override;
  Result<GetResult> GetObject(Context& ctx, std::string_view key,
                              const GetOptions& options) override;
  Result<ObjectInfo> HeadObject(Context& ctx, std::string_view key) override;
  // Creates the root directory (and its parents).
  Status HealthCheck(Context& ctx) override;
  Result<ListResult> ListObjects(Context& ctx, const ListOptions& options) override;
  Result<PutResult> PutObject(Context& ctx, std::string_view key, Reader* body,
                              const PutOptions& options) override;

  const std::string& Root() const { return root_; }
  // PutObject with only the content length set.
  Status Put(Context& ctx, std::string_view key, std::string_view data);
  // The whole object.
  Result<std::string> Get(Context& ctx, std::string_view key);
  Status Delete(Context& ctx, std::string_view key);
  // False without error when the object is missing.
  Result<bool> Exists(Context& ctx, std::string_view key);
  Status WritePayload(Context& ctx, std::string_view key, std::string_view data);
  Result<std::string> ReadPayload(Context& ctx, std::string_view key);
  Status WriteAsset(Context& ctx, std::string_view key, std::string_view data);
  Result<std::string> ReadAsset(Context& ctx, std::string_view key);

 private:
  // The file path of a key, after the key rules (errors carry `op`).
  Result<std::string> fullPath(std::string_view op, std::string_view key) const;

  std::string root_;
  FileMode mode_;
};

std::unique_ptr<FSStore> NewFSStore(std::string root);

// The media type of a key by its extension; "application/octet-stream" when unknown.
std::string contentTypeForKey(std::string_view key);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256Hex(std::string_view data);

// "\"sha256:<sha256Hex(data)>\"".
std::string etagForData(std::string_view data);

// Whether `checksum` is the lower-case hex or the standard base64 SHA-256 of `data`.
bool checksumSHA256Matches(std::string_view checksum, std::string_view data);

}  // namespace ozt::storage
