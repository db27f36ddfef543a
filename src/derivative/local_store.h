// The planner's store for local builds: derivatives are written to and looked up in the
// output tree; sources (the DAM's stored files) are read from the content root unless the
// output tree holds a file under the same key. Reads never follow a symbolic link below
// either root and take only regular files.
#pragma once

#include <memory>
#include <string>

#include "dam/source_digests.h"
#include "derivative/object_store.h"
#include "storage/fs_store.h"

namespace ozt::derivative {

class localDerivativeStore final : public derivative::ObjectStore {
 public:
  localDerivativeStore(std::string contentRoot, std::string outputRoot)
      : source(std::move(contentRoot)), output(std::move(outputRoot)) {}

  Result<storage::GetResult> GetObject(Context& ctx, std::string_view key,
                                       const storage::GetOptions& options) override;
  Result<storage::ObjectInfo> HeadObject(Context& ctx, std::string_view key) override;
  Result<storage::PutResult> PutObject(Context& ctx, std::string_view key, storage::Reader* body,
                                       const storage::PutOptions& options) override;

  storage::FSStore source;  // rooted at the content root
  storage::FSStore output;  // rooted at the output root
  // When set, a stored file read from the content root must still have the SHA-256 the
  // build's DAM resolution took of it.
  std::shared_ptr<dam::SourceDigests> Digests;

 private:
  Result<storage::GetResult> readBelow(const std::string& root, std::string_view key, bool fromContentRoot);
};

// Keys under ".corvane-dam/derivatives/" are never looked up in the content root.
bool isDerivativeKey(std::string_view key);

// Both roots made absolute; an empty output root means the content root.
// With `digests`, reads from the content root are checked against it (see Digests).
Result<std::shared_ptr<localDerivativeStore>> NewLocalDerivativeStore(
    const std::string& contentRoot, const std::string& outputRoot,
    std::shared_ptr<dam::SourceDigests> digests = nullptr);

}  // namespace ozt::derivative
