// The three store operations the planner needs: sources are read, derivatives are looked
// up by key before any work and written when missing.
#pragma once

#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "storage/object_store.h"

namespace ozt::derivative {

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // The caller closes the result's Body.
  virtual Result<storage::GetResult> GetObject(Context& ctx, std::string_view key,
                                               const storage::GetOptions& options) = 0;
  // A missing object is an error matching errors::ErrNotFound().
  virtual Result<storage::ObjectInfo> HeadObject(Context& ctx, std::string_view key) = 0;
  virtual Result<storage::PutResult> PutObject(Context& ctx, std::string_view key,
                                               storage::Reader* body,
                                               const storage::PutOptions& options) = 0;
};

}  // namespace ozt::derivative
