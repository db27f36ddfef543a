/*
 * Pins the naming rules of the commit engine: which repository IDs, branch names, content hashes,
 * file paths and tree prefixes are accepted, and what object keys come out of them. Rejections are
 * compared as whole texts, so a table row fixes both the error code and its message. The last test
 * covers the error values themselves: how they print, which are retryable and how they match after
 * wrapping. The tests call plain functions, with no store and no shared fixture.
 */
#include "commitengine/names.h"

#include <gtest/gtest.h>

#include "commitengine/errors.h"

namespace ozt::commitengine {
namespace {

// Success gives an empty text, so a row that expects an error also fails when the call
// unexpectedly succeeds.
std::string errText(const Status& st) { return st ? "" : st.error().text(); }
template <typename T>
std::string errText(const Result<T>& r) {
  return r ? "" : r.error().text();
}

TEST(Names, RepoIDs) {
  EXPECT_TRUE(ValidateRepoID("site-1"));
  EXPECT_TRUE(ValidateRepoID("A.b_c-9"));
  // 120 characters is the longest ID accepted; the 121 in the list below holds the limit from the
  // other side.
  EXPECT_TRUE(ValidateRepoID(std::string(120, 'x')));
  for (std::string bad : {std::string(121, 'x'), std::string(), std::string("a/b"), std::string("a b"),
                          std::string("é")}) {
    EXPECT_EQ(errText(ValidateRepoID(bad)), "INVALID_REF: invalid repo ID") << bad;
  }
  EXPECT_TRUE(IsCode(ValidateRepoID("a/b").error(), CodeInvalidRef));
  // EngineCode carries a code and no message, so this match rests on the code alone.
  EXPECT_TRUE(Is(ValidateRepoID("a/b").error(), EngineCode(CodeInvalidRef)));
  EXPECT_FALSE(Is(ValidateRepoID("a/b").error(), EngineCode(CodeInvalidPath)));
}

TEST(Names, BranchNames) {
  EXPECT_EQ(*NormalizeBranchName("main"), "refs/heads/main");
  EXPECT_EQ(*NormalizeBranchName("refs/heads/main"), "refs/heads/main");
  EXPECT_EQ(*NormalizeBranchName("feature/x-1.2_b"), "refs/heads/feature/x-1.2_b");
  // The limit of 80 counts the short name without refs/heads/, since 80 letters pass here and 81
  // fail below.
  EXPECT_EQ(*NormalizeBranchName(std::string(80, 'b')), "refs/heads/" + std::string(80, 'b'));
  // Only one prefix is removed.
  EXPECT_EQ(*NormalizeBranchName("refs/heads/refs/heads/x"), "refs/heads/refs/heads/x");
  // Which message appears depends on position. An empty segment anywhere, or a dot segment at
  // either end, gives "invalid branch segment", while a dot segment in the middle, as in a/../b,
  // gives "invalid branch name". The reserved _registry is refused with or without the prefix.
  struct Case {
    std::string name, message;
  } cases[] = {
      {"a//b", "invalid branch segment"},
      {"x/", "invalid branch segment"},
      {"/x", "invalid branch segment"},
      {"../x", "invalid branch segment"},
      {"a/..", "invalid branch segment"},
      {".", "invalid branch segment"},
      {"a/../b", "invalid branch name"},
      {"a/./b", "invalid branch name"},
      {"_registry", "invalid branch name"},
      {"refs/heads/_registry", "invalid branch name"},
      {"has space", "invalid branch name"},
      {std::string(81, 'b'), "invalid branch name"},
      {"", "invalid branch name"},
      {"refs/heads/", "invalid branch name"},
      {"a\\b", "invalid branch name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errText(NormalizeBranchName(c.name)), "INVALID_REF: " + c.message) << c.name;
  }
}

TEST(Names, Keys) {
  // The file name is the base64 of the short branch name with the padding dropped: the 4 bytes of
  // main would end in two padding signs, the 9 bytes of feature/x need none.
  EXPECT_EQ(*RefKey("site-1", "main"), "repos/site-1/refs/heads/by-name/bWFpbg.json");
  EXPECT_EQ(*RefKey("site-1", "refs/heads/main"), "repos/site-1/refs/heads/by-name/bWFpbg.json");
  EXPECT_EQ(*RefKey("site-1", "feature/x"), "repos/site-1/refs/heads/by-name/ZmVhdHVyZS94.json");
  EXPECT_EQ(*RefKey("r", "ab"), "repos/r/refs/heads/by-name/YWI.json");  // no padding
  EXPECT_FALSE(RefKey("r", "a b"));

  // The first two pairs of digits become directories, so abcd... is stored under ab/cd/, and the
  // file name still holds the full digest.
  std::string hex = "abcd" + std::string(60, '0');
  EXPECT_EQ(blobKey("site-1", "sha256:" + hex), "repos/site-1/blobs/sha256/ab/cd/" + hex + ".json");
  EXPECT_EQ(commitKey("site-1", "sha256:" + hex), "repos/site-1/commits/sha256/ab/cd/" + hex + ".json");

  EXPECT_EQ(errText(requireContentHash("sha256:abc")), "DELTA_PRECONDITION_FAILED: invalid content hash");
  EXPECT_EQ(errText(requireContentHash("sha1:abcdef")), "DELTA_PRECONDITION_FAILED: invalid content hash");
  EXPECT_EQ(errText(requireContentHash("")), "DELTA_PRECONDITION_FAILED: invalid content hash");
  // Four digits after the prefix pass and three do not, so a pass does not mean a full 64-digit
  // digest.
  EXPECT_TRUE(requireContentHash("sha256:abcd"));
}

TEST(Names, Paths) {
  // One slash, 1018 letters and the 5 bytes of .json make exactly 1024.
  std::string longest = "/" + std::string(1024 - 6, 'a') + ".json";
  ASSERT_EQ(longest.size(), 1024u);
  // The last path is accepted because its segment as a whole is "...json", not "..", although it
  // begins with two dots.
  for (std::string good : {std::string("/pages/home/_index.json"), std::string("/a.json"), longest,
                           std::string("/d\xc3\xa9j\xc3\xa0/x.json"), std::string("/.hidden.json"),
                           std::string("/a/...json")}) {
    auto r = NormalizePath(good);
    ASSERT_TRUE(r) << good << ": " << r.error().text();
    EXPECT_EQ(*r, good);
  }
  // Rows with more than one fault show which check speaks first: /a/ lacks .json too, but is
  // reported for its trailing slash. The bytes ed a0 80 encode a surrogate, which UTF-8 does not
  // allow.
  struct Case {
    std::string path, message;
  } cases[] = {
      {"", "path is required"},
      {"a.json", "path must start with /"},
      {"/a/", "path must not end with /"},
      {"/a//b.json", "path must not contain empty segments"},
      {"/__system/x.json", "path uses reserved prefix"},
      {"/__internal/x.json", "path uses reserved prefix"},
      {"/" + std::string(1020, 'a') + ".json", "path is too long"},
      {"/a.JSON", "path must end with .json"},
      {"/a\xff.json", "path must be valid UTF-8"},
      {"/a\xed\xa0\x80.json", "path must be valid UTF-8"},
      {std::string("/a\x01.json"), "path must not contain control characters"},
      {"/a\x7f.json", "path must not contain control characters"},
      {"/a/../b.json", "relative path segment \"..\" is forbidden"},
      {"/./b.json", "relative path segment \".\" is forbidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errText(NormalizePath(c.path)), "INVALID_PATH: " + c.message) << c.path;
  }
}

TEST(Names, TreePrefixes) {
  // The empty prefix is valid and stays empty; it is not turned into "/".
  for (std::string good : {"", "/", "/pages/", "/pages/home/"}) EXPECT_EQ(*normalizeTreePrefix(good), good);
  struct Case {
    std::string prefix, message;
  } cases[] = {
      {"/pages", "tree prefix must end with /"},
      {"pages/", "tree prefix must start with /"},
      {"//", "tree prefix must not contain empty segments"},
      {"/a//b/", "tree prefix must not contain empty segments"},
      {"/a/../", "tree prefix contains a relative segment"},
      {"/./", "tree prefix contains a relative segment"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errText(normalizeTreePrefix(c.prefix)), "INVALID_PATH: " + c.message) << c.prefix;
  }
}

TEST(EngineErrorValue, TextAndRetry) {
  Error cas = engineError(CodeRefCASConflict, "etag mismatch");
  EXPECT_EQ(cas.text(), "REF_CAS_CONFLICT: etag mismatch");
  // Retryable follows from the code passed to engineError; the caller does not set it.
  EXPECT_TRUE(As<EngineError>(cas)->Retryable);
  EXPECT_FALSE(As<EngineError>(engineError(CodeNotFound, "object not found"))->Retryable);
  // With no message the colon is dropped as well.
  EXPECT_EQ(engineError(CodeNotFound, "").text(), "NOT_FOUND");
  // Errorf adds its own text in front but keeps the cause, so matching by code still works through
  // the wrapper.
  Error wrapped = Errorf("s3 pull: {}", engineError(CodeNotFound, "object not found"));
  EXPECT_TRUE(Is(wrapped, EngineCode(CodeNotFound)));
  EXPECT_TRUE(IsCode(wrapped, CodeNotFound));
  EXPECT_FALSE(IsCode(wrapped, CodeIntegrityError));
}

}  // namespace
}  // namespace ozt::commitengine
