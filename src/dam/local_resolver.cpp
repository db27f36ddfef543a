/*
 * Turns an asset reference into a demand for one stored file. The first Resolve walks the asset
 * records into an index by asset ID; each call then looks up the asset's folder, takes that
 * folder's records from a cache filled on first use, picks a version, settles the alt text and
 * copies the blob's facts into the demand. Read failures are cached along with successes, so
 * repeated references get the same answer. One mutex guards the index and the cache and is held
 * until Resolve returns, hashing included.
 */
#include "dam/local_resolver.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>

#include "compiler/text.h"
#include "platform/fs.h"

namespace ozt::dam {

namespace stdfs = std::filesystem;

namespace {

// Decoders see only the parsed value, so their errors get the file's path here; readLocalJSON has
// already put it in its own.
template <typename Record>
Result<Record> readRecord(const std::string& path, Result<Record> (*decode)(const json::Value&)) {
  auto value = readLocalJSON(path);
  if (!value) return Fail(value.error());
  auto record = decode(*value);
  if (!record) return Fail(Errorf("parse {}: {}", path, record.error()));
  return record;
}

// The asset records in lexical walk order, read once: each asset.json's ID or the error of
// reading it, and the error that stopped the walk, if any. A lookup answers what a walk that
// stops at the first match would have: the first match, unless an error comes before it.
// Pages of a large site name thousands of assets, so a lookup goes through a hash of each
// ID's first position rather than along the list.
class assetIndex {
 public:
  // A bad record does not end the walk: its error is kept with its position, so find can still
  // answer for the assets that come before it.
  explicit assetIndex(const std::string& contentRoot) {
    std::string foldersDir = (stdfs::path(contentRoot) / "dam" / "folders").string();
    auto walked = fs::Walk(foldersDir, [&](const fs::WalkEntry& entry) -> Result<bool> {
      if (entry.isDir || entry.path.filename() != "asset.json") return true;
      auto asset = readRecord<metadata::Asset>(entry.path.string(), metadata::DecodeAsset);
      if (!asset) {
        if (!firstError_) firstError_ = indexedError{entries_, asset.error()};
      } else {
        // try_emplace leaves an existing entry alone, so of two folders with the same asset ID the
        // first in walk order wins.
        first_.try_emplace(asset->AssetID, entries_, entry.path.parent_path().string());
      }
      // Failed records count as well, which puts errors and IDs on one scale of positions.
      ++entries_;
      return true;
    });
    if (!walked) walkError_ = walked.error();
  }

  // With the first bad record at position 3, an ID first seen at 2 is found, while one first seen
  // at 5, or not at all, gets the error of record 3.
  Result<std::string> find(const std::string& assetID) const {
    auto it = first_.find(assetID);
    if (firstError_ && (it == first_.end() || firstError_->position < it->second.first)) {
      return Fail(Errorf("scan local DAM assets: {}", firstError_->error));
    }
    if (it != first_.end()) return it->second.second;
    // Comes after the match, so IDs indexed before the walk broke off still resolve.
    if (walkError_) return Fail(Errorf("scan local DAM assets: {}", *walkError_));
    return Fail(Errorf("DAM asset {} was not found", Quote(assetID)));
  }

 private:
  struct indexedError {
    size_t position;
    Error error;
  };
  size_t entries_ = 0;
  // Asset ID to the walk position and folder of its first record.
  std::unordered_map<std::string, std::pair<size_t, std::string>> first_;
  std::optional<indexedError> firstError_;
  std::optional<Error> walkError_;
};

// The records of one asset directory, read in the order a resolution needs them; the first
// that fails is the answer.
struct assetRecords {
  // The initial values stand in for records left unread after an earlier failure; status tells
  // whether all three may be used.
  Result<metadata::Editorial> editorial = metadata::Editorial{};
  Result<metadata::Governance> governance = metadata::Governance{};
  Result<std::vector<metadata::AssetVersion>> versions = std::vector<metadata::AssetVersion>{};
  Status status;
};

assetRecords readAssetRecords(const std::string& dir);

// An alt set on the reference wins even when it is an empty string, whereas editorial text of
// white space alone counts as missing.
std::string localAltText(const compiler::AssetRef& ref, const metadata::Editorial& editorial,
                         Result<std::string>* failure, const std::string& assetID) {
  if (ref.Alt) return *ref.Alt;
  if (!compiler::trimSpace(editorial.AltText).empty()) return editorial.AltText;
  *failure = Fail(Errorf("asset {} is missing alt text", Quote(assetID)));
  return {};
}

}  // namespace

struct LocalDAMResolver::Records {
  explicit Records(const std::string& contentRoot) : index(contentRoot) {}
  assetIndex index;
  std::map<std::string, assetRecords> byDir;
};

Result<json::Value> readLocalJSON(const std::string& path) {
  auto text = fs::ReadRegularFile(path);
  if (!text) return Fail(Errorf("read {}: {}", path, text.error()));
  auto value = json::ParseDocument(*text);
  if (!value) return Fail(Errorf("parse {}: {}", path, value.error()));
  return value;
}

Result<std::vector<metadata::AssetVersion>> readLocalVersions(const std::string& assetDir) {
  std::string dir = (stdfs::path(assetDir) / "versions").string();
  std::vector<std::string> files;
  std::error_code ec;
  // Errors land in ec and end the loop, so a missing versions folder is reported below as a
  // failure, not taken for an empty list.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    // A separate code keeps a failed type check from ending the listing; the entry then counts as
    // a file.
    if (it->is_directory(typeEc)) continue;
    std::string name = it->path().filename().string();
    if (name.size() >= 5 && name.ends_with(".json")) files.push_back(it->path().string());
  }
  if (ec) return Fail(Errorf("read DAM versions {}: {}", dir, ec.message()));
  // Directory order is unspecified. Sorting by path first lets the stable sort below leave records
  // with equal version IDs in path order.
  std::sort(files.begin(), files.end());
  std::vector<metadata::AssetVersion> versions;
  for (const auto& file : files) {
    auto version = readRecord<metadata::AssetVersion>(file, metadata::DecodeAssetVersion);
    if (!version) return Fail(version.error());
    versions.push_back(std::move(*version));
  }
  std::stable_sort(versions.begin(), versions.end(),
                   [](const auto& a, const auto& b) { return a.VersionID < b.VersionID; });
  return versions;
}

// Goes through the list from its end, so "newest" means the highest version ID in string order,
// where "v9" comes after "v10". Without a request, unapproved versions are passed over, but an
// approved one that may not be published fails the lookup instead of giving way to an older one:
// with v1 approved, v2 approved but restricted and v3 a draft, the answer is the error for v2.
Result<metadata::AssetVersion> localApprovedVersion(
    const std::string& assetID, const metadata::Governance& governance,
    const std::vector<metadata::AssetVersion>& versions, std::string_view requested,
    const std::string& governancePath) {
  // An empty status counts as active.
  const std::string& status = governance.Asset.Status;
  if (!status.empty() && status != "active") {
    return Fail(Errorf("asset {} is not active", Quote(assetID)));
  }
  if (!metadata::PublicationAllowed(governance.Asset.PublicationRestriction)) {
    return Fail(Errorf("asset {} is blocked from publication", Quote(assetID)));
  }
  std::string want(compiler::trimSpace(requested));
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (!want.empty() && it->VersionID != want) continue;
    auto entry = governance.Versions.find(it->VersionID);
    if (entry != governance.Versions.end() && entry->second.Status == "approved") {
      if (!metadata::PublicationAllowed(entry->second.PublicationRestriction)) {
        return Fail(Errorf("asset {} version {} is blocked from publication", Quote(assetID),
                           Quote(it->VersionID)));
      }
      return *it;
    }
    // Reached with a request only when that very version lacks approval; no other is tried in its
    // place.
    if (!want.empty()) {
      return Fail(Errorf("asset {} version {} is not approved", Quote(assetID), Quote(want)));
    }
  }
  if (!want.empty()) {
    return Fail(Errorf("asset {} version {} was not found", Quote(assetID), Quote(want)));
  }
  if (!governancePath.empty()) {
    return Fail(Errorf("asset {} has no approved version in {}", Quote(assetID), governancePath));
  }
  return Fail(Errorf("asset {} has no approved version", Quote(assetID)));
}

namespace {

// The order decides which error is reported when several records are bad. The editorial record
// must be readable even for references that bring their own alt text.
assetRecords readAssetRecords(const std::string& dir) {
  assetRecords out;
  out.editorial = readRecord<metadata::Editorial>((stdfs::path(dir) / "editorial.json").string(),
                                                  metadata::DecodeEditorial);
  if (!out.editorial) {
    out.status = Fail(out.editorial.error());
    return out;
  }
  out.governance = readRecord<metadata::Governance>((stdfs::path(dir) / "governance.json").string(),
                                                    metadata::DecodeGovernance);
  if (!out.governance) {
    out.status = Fail(out.governance.error());
    return out;
  }
  out.versions = readLocalVersions(dir);
  if (!out.versions) out.status = Fail(out.versions.error());
  return out;
}

}  // namespace

Result<compiler::ResolvedAssetDemand> LocalDAMResolver::Resolve(
    Context& ctx, const compiler::AssetRef& ref, const compiler::ImageSlotContract& slot) {
  if (auto done = ctx.Check(); !done) return Fail(done.error());
  std::lock_guard lock(mu_);
  // ContentRoot is read here, once; changing it after the first call does not affect the index.
  if (!records_) records_ = std::make_shared<Records>(ContentRoot);
  auto dir = records_->index.find(ref.AssetID);
  if (!dir) return Fail(dir.error());
  // fresh is true only on the first visit to a folder, so one whose records failed is not read
  // again.
  auto [it, fresh] = records_->byDir.try_emplace(*dir);
  if (fresh) it->second = readAssetRecords(*dir);
  const assetRecords& records = it->second;
  // Must precede the dereferences below, since a failed status means one of the three results
  // holds an error.
  if (!records.status) return Fail(records.status.error());
  const auto& editorial = records.editorial;
  const auto& governance = records.governance;
  const auto& versions = records.versions;
  auto version = localApprovedVersion(ref.AssetID, *governance, *versions, ref.Version,
                                      (stdfs::path(*dir) / "governance.json").string());
  if (!version) return Fail(version.error());
  Result<std::string> altFailure = std::string();
  std::string alt = localAltText(ref, *editorial, &altFailure, ref.AssetID);
  if (!altFailure) return Fail(altFailure.error());

  compiler::ResolvedAssetDemand demand;
  demand.Type = std::string(compiler::kAssetDemandType);
  demand.AssetID = ref.AssetID;
  demand.VersionID = version->VersionID;
  demand.Alt = std::move(alt);
  const metadata::BlobRef& blob = version->Blob;
  demand.Source.Key = blob.Key;
  demand.Source.SHA256 = blob.SHA256;
  if (Digests && !compiler::trimSpace(blob.Key).empty()) {
    auto actual = Digests->Digest(blob.Key);
    if (!actual) {
      return Fail(Errorf("asset {} version {}: {}", Quote(ref.AssetID), Quote(version->VersionID),
                         actual.error()));
    }
    std::string recorded = RecordedSHA256(blob.SHA256);
    // An empty result counts as no recorded hash, and the file's own is used. Otherwise the two
    // must be equal, and the demand keeps the hash as the record spells it.
    if (recorded.empty()) {
      demand.Source.SHA256 = "sha256:" + *actual;
    } else if (recorded != *actual) {
      return Fail(Errorf("asset {} version {}: stored file {} does not match its recorded SHA-256: "
                         "recorded {}, file has {}",
                         Quote(ref.AssetID), Quote(version->VersionID), blob.Key, recorded, *actual));
    }
  }
  demand.Source.ByteSize = blob.ByteSize;
  demand.Source.MIME = blob.MIME;
  demand.Source.OriginalFilename = blob.OriginalFilename;
  if (const auto& dims = version->Technical.Dimensions) {
    // Clamping keeps the cast from wrapping: a width of 4294967297 becomes 2147483647 rather than
    // 1.
    demand.Source.Width = static_cast<int>(std::clamp<int64_t>(dims->Width, INT32_MIN, INT32_MAX));
    demand.Source.Height =
        static_cast<int>(std::clamp<int64_t>(dims->Height, INT32_MIN, INT32_MAX));
  }
  demand.Slot = slot;
  return demand;
}

}  // namespace ozt::dam
