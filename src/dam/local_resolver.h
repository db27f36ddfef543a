// LocalDAMResolver: resolves asset references against the DAM copy in the content tree
// (dam/folders/**/asset.json with its editorial, governance and versions records), picking
// the version to publish under the governance rules. A resolver reads each record once and
// answers every later reference from what it read, so one build sees one version of each
// record; a corrected file takes effect on the next build, which makes a new resolver.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compiler/asset_resolver.h"
#include "dam/records.h"
#include "dam/source_digests.h"
#include "platform/json.h"

namespace ozt::dam {

class LocalDAMResolver final : public compiler::AssetResolver {
 public:
  LocalDAMResolver() = default;
  explicit LocalDAMResolver(std::string contentRoot) : ContentRoot(std::move(contentRoot)) {}

  Result<compiler::ResolvedAssetDemand> Resolve(Context& ctx, const compiler::AssetRef& ref,
                                                const compiler::ImageSlotContract& slot) override;

  // The content directory that holds the dam folder.
  std::string ContentRoot;
  // When set, every selected version's stored file is hashed (once per build): a record
  // without a SHA-256 gets the file's, and a file that no longer matches its recorded
  // SHA-256 fails the resolution, so no derivative key lies about its source.
  std::shared_ptr<SourceDigests> Digests;

 private:
  struct Records;
  std::mutex mu_;
  std::shared_ptr<Records> records_;  // read on first use
};

// Reads and parses one JSON file: "read %s: %w" or "parse %s: %w" with the path.
Result<json::Value> readLocalJSON(const std::string& path);

// The version records of an asset directory's versions folder, by version ID ascending.
Result<std::vector<metadata::AssetVersion>> readLocalVersions(const std::string& assetDir);

// The version to publish: the requested one, or the newest approved one. When none is
// approved, the error names `governancePath` (the file the statuses came from), if given.
Result<metadata::AssetVersion> localApprovedVersion(
    const std::string& assetID, const metadata::Governance& governance,
    const std::vector<metadata::AssetVersion>& versions, std::string_view requested,
    const std::string& governancePath = "");

}  // namespace ozt::dam
