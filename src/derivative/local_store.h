// The planner's store for local builds: derivatives are written to and looked up in the
// output tree; sources (the DAM's stored files) are read from the content root only, and
// only by a key that names a file of the DAM (dam/blob_key.h). The output tree is never a
// source: it may be a deploy checkout whose .git holds a token, and nothing checks what lies
// there. Reads never follow a symbolic link below the root and take only regular files.
#pragma once

#include <memory>
#include <string>

#include "derivative/object_store.h"
#include "storage/fs_store.h"

namespace ozt::derivative {

class localDerivativeStore final : public derivative::ObjectStore {
 public:
  localDerivativeStore(std::string contentRoot, std::string outputRoot)
      : source(std::move(contentRoot)),
        output(std::move(outputRoot), storage::FileMode::FollowUmask) {}

  Result<storage::GetResult> GetObject(Context& ctx, std::string_view key,
                                       const storage::GetOptions& options) override;
  Result<storage::ObjectInfo> HeadObject(Context& ctx, std::string_view key) override;
  Result<storage::PutResult> PutObject(Context& ctx, std::string_view key, storage::Reader* body,
                                       const storage::PutOptions& options) override;

  storage::FSStore source;  // rooted at the content root
  storage::FSStore output;  // rooted at the output root; its files follow the umask
};

// Keys under ".corvane-dam/derivatives/" are never looked up in the content root.
bool isDerivativeKey(std::string_view key);

// Both roots made absolute; an empty output root means the content root.
Result<std::shared_ptr<localDerivativeStore>> NewLocalDerivativeStore(
    const std::string& contentRoot, const std::string& outputRoot);

}  // namespace ozt::derivative
