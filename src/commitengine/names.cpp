/*
 * Validates repository IDs, branch names, paths, tree prefixes and content hashes, and builds the
 * object keys made from them. Bad repository IDs and branches fail with CodeInvalidRef, bad paths
 * and prefixes with CodeInvalidPath. RefKey normalizes its branch itself but not the repository
 * ID; blobKey and commitKey check nothing, so callers run ValidateRepoID and requireContentHash
 * first.
 */
#include "commitengine/names.h"

#include <fmt/format.h>

#include "commitengine/errors.h"
#include "commitengine/types.h"
#include "storage/digest.h"

namespace ozt::commitengine {

namespace {

bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Go's utf8.ValidString: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUTF8(std::string_view s) {
  // Read as unsigned, because plain char may be signed and bytes from 0x80 up would then compare
  // as negative.
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    // Two-byte leads start at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms. A stray
    // continuation byte, 0x80 to 0xBF, ends in the else branch.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the input fails here, before the loop could read past it.
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: for C3 A9, cp starts as 0x03 and becomes (0x03 << 6)
      // | 0x29 = 0xE9.
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // The lead byte alone does not rule out every bad value: E0 80 80 decodes to 0, an overlong
    // form, and ED A0 80 to 0xD800, a surrogate.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += n;
  }
  return true;
}

Error invalidPath(std::string message) { return engineError(CodeInvalidPath, std::move(message)); }

std::string hashKey(std::string_view repoID, std::string_view kind, std::string_view hash) {
  // The prefix is removed by length without being compared, and the min keeps substr from throwing
  // on a shorter string. With sha256:abcd12, h is abcd12 and the key ends in ab/cd/abcd12.json.
  std::string_view h = hash.substr(std::min(hash.size(), std::string_view("sha256:").size()));
  return fmt::format("repos/{}/{}/sha256/{}/{}/{}.json", repoID, kind, h.substr(0, 2),
                     h.substr(2, 2), h);
}

}  // namespace

Status ValidateRepoID(std::string_view repoID) {
  bool ok = !repoID.empty() && repoID.size() <= 120;
  for (char c : repoID) {
    // A slash is not allowed, so the ID stays a single segment in the keys built from it.
    if (!(isAlnum(c) || c == '.' || c == '_' || c == '-')) ok = false;
  }
  if (!ok) return Fail(engineError(CodeInvalidRef, "invalid repo ID"));
  return {};
}

Result<std::string> NormalizeBranchName(std::string_view branch) {
  std::string_view name = branch;
  // The prefix is optional on input but always present in the result, so both spellings of a
  // branch normalize alike. The size limit below counts the name without it.
  if (name.starts_with(kRefHeadsPrefix)) name.remove_prefix(kRefHeadsPrefix.size());
  auto invalidName = [] { return Fail(engineError(CodeInvalidRef, "invalid branch name")); };
  if (name.empty() || name.size() > 80) return invalidName();
  for (char c : name) {
    if (!(isAlnum(c) || c == '.' || c == '_' || c == '/' || c == '-')) return invalidName();
  }
  if (name == "_registry") return invalidName();
  if (name.find("/../") != std::string_view::npos || name.find("/./") != std::string_view::npos) {
    return invalidName();
  }
  // Walks the segments between slashes: a/b gives a and b, while a leading, trailing or doubled
  // slash gives an empty segment and fails.
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view seg = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") {
      return Fail(engineError(CodeInvalidRef, "invalid branch segment"));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(kRefHeadsPrefix) + std::string(name);
}

Result<std::string> RefKey(std::string_view repoID, std::string_view branch) {
  auto full = NormalizeBranchName(branch);
  if (!full) return Fail(full.error());
  // The URL-safe Base64 alphabet has no slash, so a branch such as a/b becomes one key segment
  // instead of two levels.
  std::string_view shortName = std::string_view(*full).substr(kRefHeadsPrefix.size());
  return fmt::format("repos/{}/refs/heads/by-name/{}.json", repoID,
                     storage::Base64URLNoPad(shortName));
}

Result<std::string> NormalizePath(std::string_view path) {
  if (path.empty()) return Fail(invalidPath("path is required"));
  if (!path.starts_with('/')) return Fail(invalidPath("path must start with /"));
  if (path.ends_with('/')) return Fail(invalidPath("path must not end with /"));
  if (path.find("//") != std::string_view::npos) {
    return Fail(invalidPath("path must not contain empty segments"));
  }
  if (path.starts_with("/__system/") || path.starts_with("/__internal/")) {
    return Fail(invalidPath("path uses reserved prefix"));
  }
  // The limit counts bytes, so a path with multi-byte characters reaches it with fewer than 1024
  // of them.
  if (path.size() > 1024) return Fail(invalidPath("path is too long"));
  if (!path.ends_with(".json")) return Fail(invalidPath("path must end with .json"));
  if (!validUTF8(path)) return Fail(invalidPath("path must be valid UTF-8"));
  for (char c : path) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
    // taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Fail(invalidPath("path must not contain control characters"));
    }
  }
  std::string_view rest = path.substr(1);
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    std::string_view seg = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") {
      return Fail(invalidPath(fmt::format("relative path segment {} is forbidden", Quote(seg))));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(path);
}

Result<std::string> normalizeTreePrefix(std::string_view prefix) {
  if (prefix.empty() || prefix == "/") return std::string(prefix);
  if (!prefix.starts_with('/')) return Fail(invalidPath("tree prefix must start with /"));
  if (prefix.find("//") != std::string_view::npos) {
    return Fail(invalidPath("tree prefix must not contain empty segments"));
  }
  if (!prefix.ends_with('/')) return Fail(invalidPath("tree prefix must end with /"));
  // Drops the slash at each end, so /a/b/ becomes a/b. The shorter forms have already returned, so
  // at least three characters remain and the subtraction cannot wrap.
  std::string_view inner = prefix.substr(1, prefix.size() - 2);
  size_t start = 0;
  while (true) {
    size_t slash = inner.find('/', start);
    std::string_view seg = inner.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") return Fail(invalidPath("tree prefix contains a relative segment"));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(prefix);
}

Status requireContentHash(std::string_view hash) {
  // Four characters must follow the prefix because hashKey cuts two directory names of two
  // characters from them. Only the prefix and this minimum length are tested.
  if (!hash.starts_with("sha256:") || hash.size() < std::string_view("sha256:").size() + 4) {
    return Fail(engineError(CodeDeltaPreconditionFailed, "invalid content hash"));
  }
  return {};
}

std::string blobKey(std::string_view repoID, std::string_view hash) {
  return hashKey(repoID, "blobs", hash);
}

std::string commitKey(std::string_view repoID, std::string_view hash) {
  return hashKey(repoID, "commits", hash);
}

}  // namespace ozt::commitengine
