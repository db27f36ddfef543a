// Pieces shared by the client's source files.
#pragma once

#include <string>

#include "platform/http.h"
#include "storage/object_store.h"

namespace ozt::storage {

// The x-amz-checksum-sha256 header carries base64; a hex digest is converted.
std::string checksumHeaderValue(const std::string& checksum);

// applyPutOptions: content type, cache control, disposition, conditions and checksum when
// non-empty, the length when given, metadata and tags when the maps are non-empty.
void applyPutOptions(http::Headers& headers, const PutOptions& options);

}  // namespace ozt::storage
