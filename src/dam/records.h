// The records of a DAM asset as the local DAM folder keeps them: the asset, its versions
// (each naming its stored file), the editorial record with the default alternative text,
// and the governance record that decides which versions may be published.
//
// Folder dam/: the local DAM: these records, and the resolver that answers a build's image
// references from the DAM folder of a content tree (local_resolver.h). It may use platform,
// commitengine and compiler; frontend uses it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace ozt::metadata {

// Times are kept as the RFC 3339 text they were written with (checked when read); empty is
// the zero time of a record whose member is absent.
using Time = std::string;

struct Asset {
  std::string Type;         // "$type"
  int64_t SchemaVersion = 0;  // "schemaVersion"
  std::string AssetID;      // "assetId"
  Time CreatedAt;           // "createdAt"
  std::string CreatedBy;    // "createdBy"
  Time UpdatedAt;           // "updatedAt"
  std::string UpdatedBy;    // "updatedBy"
};

struct BlobRef {
  std::string SHA256;            // "sha256", with or without "sha256:"
  std::string Key;               // "key", relative to the content root locally
  int64_t ByteSize = 0;          // "byteSize", see DecodeByteSize
  std::string MIME;              // "mime"
  std::string OriginalFilename;  // "originalFilename"
  std::string ChecksumSource;    // "checksumSource"
};

struct Dimensions {
  int64_t Width = 0;   // "width"
  int64_t Height = 0;  // "height"
};

struct Technical {
  std::string MIME;                         // never read from or written to JSON
  std::optional<metadata::Dimensions> Dimensions;  // "dimensions", left out when absent
  std::optional<double> Duration;           // "duration"
  json::Object EXIF;                        // "exif"
  json::Object IPTC;                        // "iptc"
  json::Object XMP;                         // "xmp"
  std::string ICC;                          // "icc", left out when empty
  json::Value Video;                        // "video"
  json::Value Audio;                        // "audio"
  json::Value Document;                     // "document"
  json::Value Analysis;                     // "analysis"
};

struct AssetVersion {
  std::string Type;             // "$type"
  int64_t SchemaVersion = 0;    // "schemaVersion"
  std::string VersionID;        // "versionId"
  std::string PreviousVersion;  // "previousVersion", left out when empty
  BlobRef Blob;                 // "blob"
  metadata::Technical Technical;  // "technical"
  Time CreatedAt;               // "createdAt"
  std::string CreatedBy;        // "createdBy"
};

struct Editorial {
  std::string Type;               // "$type"
  int64_t SchemaVersion = 0;      // "schemaVersion"
  std::string Title;              // "title"
  std::string Description;        // "description"
  std::string AltText;            // "altText"
  std::vector<std::string> Tags;  // "tags"
  json::Object Properties;        // "properties"
  json::Object CustomFields;      // "customFields"
  std::string Notes;              // "notes"
};

struct AssetGovernance {
  std::string Status;                  // "status": "active" or empty means usable
  bool LegalHold = false;              // "legalHold"
  json::Object Retention;              // "retention"
  std::string PublicationRestriction;  // "publicationRestriction"
};

struct VersionGovernance {
  std::string Status;                  // "status": "approved" means publishable
  std::optional<Time> ApprovedAt;      // "approvedAt"
  std::string ApprovedBy;              // "approvedBy", left out when empty
  json::Object License;                // "license"
  json::Object Copyright;              // "copyright", left out when empty
  std::string PublicationRestriction;  // "publicationRestriction"
  std::optional<Time> ExpiresAt;       // "expiresAt"
};

struct Governance {
  std::string Type;                                   // "$type"
  int64_t SchemaVersion = 0;                          // "schemaVersion"
  AssetGovernance Asset;                              // "asset"
  std::map<std::string, VersionGovernance> Versions;  // "versions", by version ID
};

// Whether a publication restriction lets an asset be published: only "", "none" and
// "block_new_usage" do.
bool PublicationAllowed(std::string_view restriction);

// The blob size: absent, blank or null is 0; a number, or a string holding one, that is an
// integer in int64 range (1e3 and 1024.0 count). Errors are not yet prefixed.
Result<int64_t> DecodeByteSize(const json::Value* value);

// Readers of the JSON forms. Unknown members are ignored, absent or null members leave a
// field empty, a member of the wrong type fails.
Result<Asset> DecodeAsset(const json::Value& value);
Result<AssetVersion> DecodeAssetVersion(const json::Value& value);
Result<Editorial> DecodeEditorial(const json::Value& value);
Result<Governance> DecodeGovernance(const json::Value& value);

// Writers, fields in declared order.
void WriteJSON(json::Writer& w, const Asset& v);
void WriteJSON(json::Writer& w, const AssetVersion& v);
void WriteJSON(json::Writer& w, const Editorial& v);
void WriteJSON(json::Writer& w, const Governance& v);

}  // namespace ozt::metadata
