// DAM transfers: the stored files of assets moved between the user's disk and the hosted
// API. An upload never goes through the API itself: the API hands out a signed upload URL,
// the file is PUT there (without our token: the URL carries its own signature), and the API
// is told the upload is complete. A download lands in a temporary file first, so a failed
// transfer neither leaves a partial file nor hands over half an asset. Every request follows
// the retry rule of retry.h under the options' pacer.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "hostedapi/api.h"

namespace ozt::hostedapi {

// The whole upload: stat the file, ask for an upload, PUT the file to the signed URL,
// complete it. Returns the answer of the completion, for the caller to show.
Result<apiResponse> damUploadFile(Context& ctx, const apiOptions& options,
                                  const std::string& assetID, const std::string& filePath,
                                  const std::string& folderPath, const std::string& purpose);

// Sends the file to the signed upload URL (relative URLs against the base URL).
Status putSignedFile(Context& ctx, const apiOptions& options, std::string_view uploadURL,
                     const std::string& filePath, const std::string& mediaType, int64_t size);

// Downloads the asset's original. With an `outPath` naming a regular file or nothing yet,
// that file is replaced in one step once the whole asset is in; with another `outPath` (a
// pipe, a terminal) the asset is copied there once complete; with an empty one it goes to
// `stdoutStream`, also once complete.
Status damDownload(Context& ctx, const apiOptions& options, const std::string& assetID,
                   const std::string& outPath, std::ostream& stdoutStream);

}  // namespace ozt::hostedapi
