// Canonical JSON and content hashes. Two JSON texts that hold the same data, whatever their
// key order, white space, escapes or number notation, give the same canonical bytes and so
// the same hash; stored repositories depend on every byte of it.
//
// CanonicalJSON takes four kinds of input, each with its own entry point:
//   CanonicalJSON()                 no value: "null"
//   CanonicalJSONBytes(text)        bytes holding JSON text, parsed by the strict reader rules
//   CanonicalJSONText(text)         a text value: the JSON string with that content
//   CanonicalJSON(value / record)   a generic value, a Commit or a BranchRef
#pragma once

#include <string>
#include <string_view>

#include "commitengine/types.h"
#include "platform/error.h"
#include "platform/json.h"

namespace ozt::commitengine {

inline constexpr std::string_view kBlobDomain = "keelstone.blob.v1\n";
inline constexpr std::string_view kCommitDomain = "keelstone.commit.v1\n";
inline constexpr std::string_view kHashPrefix = "sha256:";

Result<std::string> CanonicalJSON();
Result<std::string> CanonicalJSONBytes(std::string_view jsonText);
Result<std::string> CanonicalJSONText(std::string_view text);
Result<std::string> CanonicalJSON(const json::Value& value);
Result<std::string> CanonicalJSON(const Commit& commit);
Result<std::string> CanonicalJSON(const BranchRef& ref);

// The reference path of CanonicalJSONBytes: parse into a generic value, then write it.
// CanonicalJSONBytes gives the same result through a faster single pass.
Result<std::string> canonicalViaValue(std::string_view jsonText);

// The canonical form of a commit record, written straight from its fields; the same bytes
// as WriteCanonical(CommitValue(commit, withID)).
Result<std::string> canonicalCommit(const Commit& commit, bool withID);

// Exactly one JSON value with optional white space around it; duplicate keys fail with
// "duplicate object key %q", anything after the value with "trailing JSON data".
Result<json::Value> parseRawJSON(std::string_view text);

// "sha256:" and the hex digest of domain followed by the canonical bytes.
std::string contentHash(std::string_view domain, std::string_view canonical);

Result<std::string> BlobHash(const json::Value& value);
Result<std::string> BlobHashBytes(std::string_view jsonText);
// The hash of the commit as encoded from memory with its ID left out.
Result<std::string> CommitHash(const Commit& commit);

}  // namespace ozt::commitengine
