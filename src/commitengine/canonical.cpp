/*
 * Turns JSON values and records into canonical text and hashes that text. Each hash function first
 * obtains canonical bytes, passes on any failure, and then hands the bytes to contentHash with the
 * domain for its kind.
 */
#include "commitengine/canonical.h"

#include "storage/digest.h"

namespace ozt::commitengine {

namespace {
bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

Result<json::Value> parseRawJSON(std::string_view text) {
  json::ParseOptions options;
  options.refuseDuplicateKeys = true;
  // ParsePrefix sets end to where the value stops; the loop then accepts "{} \n" but refuses "{}
  // x".
  size_t end = 0;
  auto value = json::ParsePrefix(text, end, options);
  if (!value) return Fail(value.error());
  for (size_t i = end; i < text.size(); ++i) {
    if (!isJSONSpace(text[i])) return Fail(NewError("trailing JSON data"));
  }
  return value;
}

Result<std::string> CanonicalJSON() { return std::string("null"); }

// The input is not parsed: the text {} gives the JSON string "{}", not an object.
Result<std::string> CanonicalJSONText(std::string_view text) {
  return json::WriteCanonical(json::Value(text));
}

Result<std::string> CanonicalJSON(const json::Value& value) { return json::WriteCanonical(value); }

Result<std::string> CanonicalJSON(const Commit& commit) { return canonicalCommit(commit, true); }

// The encoded ref is canonicalized again, so the hashable form does not depend on how
// EncodeBranchRef lays out its JSON.
Result<std::string> CanonicalJSON(const BranchRef& ref) {
  auto text = EncodeBranchRef(ref);
  if (!text) return Fail(text.error());
  return CanonicalJSONBytes(*text);
}

// Hashing the domain first keeps kinds apart: identical canonical bytes give different digests as
// a blob and as a commit.
std::string contentHash(std::string_view domain, std::string_view canonical) {
  storage::Sha256 h;
  h.Update(domain);
  h.Update(canonical);
  auto digest = h.Final();
  return std::string(kHashPrefix) + storage::HexEncode(digest.data(), digest.size());
}

Result<std::string> BlobHash(const json::Value& value) {
  auto canonical = CanonicalJSON(value);
  if (!canonical) return Fail(canonical.error());
  return contentHash(kBlobDomain, *canonical);
}

Result<std::string> BlobHashBytes(std::string_view jsonText) {
  auto canonical = CanonicalJSONBytes(jsonText);
  if (!canonical) return Fail(canonical.error());
  return contentHash(kBlobDomain, *canonical);
}

// Passing false omits the ID, so commits that differ in nothing else hash alike.
Result<std::string> CommitHash(const Commit& commit) {
  auto canonical = canonicalCommit(commit, false);
  if (!canonical) return Fail(canonical.error());
  return contentHash(kCommitDomain, *canonical);
}

}  // namespace ozt::commitengine
