/*
 * Exercises the file system store against real temporary directories. Most tests share a fixture
 * that gives each one a new store, write through small helpers, and compare results, error texts
 * and error kinds, often from a table of cases. Some also look at the disk directly for modes,
 * leftover temporary files or directories that should not exist. The last two tests start threads
 * that race on one key, to show that replacement is whole and that conditional creation has one
 * winner.
 */
#include "storage/fs_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "storage/digest.h"
#include "storage/errors.h"

namespace ozt::storage {
namespace {

namespace stdfs = std::filesystem;

// Each test gets its own temporary directory. The store's root is a child of it that does not
// exist yet, so tests can tell whether an operation created it and whether anything landed beside
// it.
class FSStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::TempDir::Create("ozt-fsstore-");
    ASSERT_TRUE(dir) << dir.error().text();
    // The optional is filled here because the directory is only available once Create has
    // succeeded. Being declared before store_, it is also destroyed after it.
    tmp_.emplace(std::move(*dir));
    root_ = (tmp_->path() / "root").string();
    store_ = NewFSStore(root_);
  }

  // A failed ASSERT returns only from this helper; the calling test is marked as failed but runs
  // on.
  void put(const std::string& key, const std::string& data) {
    auto st = store_->Put(ctx_, key, data);
    ASSERT_TRUE(st) << st.error().text();
  }

  // Hands the result back unchecked, for tests that expect a refusal or need the ETag.
  Result<PutResult> putWith(const std::string& key, const std::string& data, const PutOptions& options) {
    ViewReader body(data);
    return store_->PutObject(ctx_, key, &body, options);
  }

  std::optional<fs::TempDir> tmp_;
  std::string root_;
  std::unique_ptr<FSStore> store_;
  Context ctx_ = Context::Background();
};

// Reads the body to its end and closes it, so call it once per result. The other fields of the
// result can still be checked afterwards. A failed read is recorded and gives an empty string.
std::string readBody(GetResult& result) {
  auto data = ReadAll(*result.Body);
  EXPECT_TRUE(data);
  EXPECT_TRUE(result.Body->Close());
  return data ? *data : "";
}

// Each refused key is tried with write, read, head and delete. The error text starts with the name
// of the method called, so the same rule gives different prefixes for PutObject and GetObject.
TEST_F(FSStoreTest, KeyRulesRefuseBeforeTouchingTheDisk) {
  struct Case {
    std::string key;
    std::string message;
  } cases[] = {
      {"", "key is required"},
      {"a\\b.json", "key must use slash separators"},
      {"/a.json", "key escapes store root"},
      {"../a.json", "key escapes store root"},
      {"a/../../b.json", "key escapes store root"},
      {".", "key escapes store root"},
      {"a/..", "key escapes store root"},
      // The OS would see these cut short at the NUL and act on "k.json".
      {std::string("k.json\0x", 8), "key must not contain a NUL byte"},
      {std::string("\0", 1), "key must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto put = putWith(c.key, "x", {});
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().text(), "storage.FSStore.PutObject: " + c.message);
    EXPECT_TRUE(errors::IsKind(put.error(), errors::KindValidation));

    auto get = store_->GetObject(ctx_, c.key, {});
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().text(), "storage.FSStore.GetObject: " + c.message);
    EXPECT_FALSE(store_->HeadObject(ctx_, c.key));
    EXPECT_FALSE(store_->DeleteObject(ctx_, c.key));
  }
  // A NUL key neither replaces nor deletes the object its prefix names.
  put("k.json", "kept");
  // The explicit length of 8 keeps the NUL and the x after the six characters of "k.json";
  // building the string from the literal alone would stop at the NUL and name the valid key.
  EXPECT_FALSE(store_->Put(ctx_, std::string("k.json\0x", 8), "other"));
  EXPECT_FALSE(store_->Delete(ctx_, std::string("k.json\0x", 8)));
  EXPECT_EQ(*store_->Get(ctx_, "k.json"), "kept");
  ASSERT_TRUE(store_->Delete(ctx_, "k.json"));
  // remove() deletes a directory only when it is empty and throws otherwise, so this line also
  // shows that the valid object was the sole content of the root.
  stdfs::remove(root_);
  // Nothing was created, not even the root, nor anything beside it.
  EXPECT_FALSE(stdfs::exists(root_));
  // Counts the entries next to the root, where a key such as "../a.json" would have landed.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp_->path()), stdfs::directory_iterator()), 0);
}

TEST_F(FSStoreTest, EquivalentKeysAddressOneObject) {
  // The key is normalized before use: "x/.." cancels out and leaves a/b.json. Doubled slashes, "."
  // segments and a trailing slash go the same way in the reads below.
  put("x/../a/b.json", "{}");
  for (std::string key : {"a/b.json", "a//b.json", "a/./b.json", "a/b.json/"}) {
    auto data = store_->Get(ctx_, key);
    ASSERT_TRUE(data) << key << ": " << data.error().text();
    EXPECT_EQ(*data, "{}");
  }
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::path(root_) / "a" / "b.json"));
}

TEST_F(FSStoreTest, WriteThenReadWithMetadata) {
  auto put = putWith("pages/home.json", "{\"a\":1}", PutOptions{.ContentType = "text/plain"});
  ASSERT_TRUE(put) << put.error().text();
  // The ETag includes its double quotes as part of the value. The version ID holds the same digest
  // with another prefix and no quotes.
  std::string etag = "\"sha256:" + sha256Hex("{\"a\":1}") + "\"";
  EXPECT_EQ(put->ETag, etag);
  EXPECT_EQ(put->VersionID, "fs-sha256:" + sha256Hex("{\"a\":1}"));

  auto get = store_->GetObject(ctx_, "pages/home.json", {});
  ASSERT_TRUE(get) << get.error().text();
  EXPECT_EQ(readBody(*get), "{\"a\":1}");
  EXPECT_EQ(get->Key, "pages/home.json");
  EXPECT_EQ(get->ETag, etag);
  EXPECT_EQ(get->ContentType, "application/json");  // from the key, not from the write
  EXPECT_EQ(get->Size, 7);
  EXPECT_EQ(get->TotalSize, 7);
  EXPECT_EQ(get->ContentRange, "");
  // The version ID is reported by the write only; a read leaves it empty.
  EXPECT_EQ(get->VersionID, "");
  // The absolute value lets the file time lie slightly on either side of the test's clock.
  auto age = std::chrono::system_clock::now() - get->LastModified;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));

  auto head = store_->HeadObject(ctx_, "pages/home.json");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Size, 7);
  EXPECT_EQ(head->ETag, etag);
  EXPECT_EQ(head->ContentType, "application/json");

  // Object files are owner-only, directories rwxr-xr-x, and no temporary file is left.
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/pages/home.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((root_ + "/pages").c_str(), &st), 0);
  // umask() can only be read by setting it, so the lambda sets 0 and puts the old mask back at
  // once. With a mask of 022 the expected mode is 0755, with 077 it is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  for (auto& entry : stdfs::recursive_directory_iterator(root_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
  }
}

// A store that publishes (a build's output) leaves the mode of its files to the umask, as a
// pull does, so a web server running as another user can read them; copies too.
TEST_F(FSStoreTest, PublishedFilesFollowTheUmask) {
  // Shares the fixture's root but is built directly, because the mode policy is a constructor
  // argument.
  FSStore published(root_, FileMode::FollowUmask);
  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
    // The mask belongs to the whole process, so it is changed just around the two writes. It is
    // restored before the ASSERTs, whose early return would otherwise leave it set for later
    // tests.
    mode_t old = ::umask(mask);
    // The mask is printed in decimal: 022 becomes img/18.webp.
    std::string key = "img/" + std::to_string(mask) + ".webp";
    auto put = published.Put(ctx_, key, "bytes");
    auto copied = published.CopyObject(ctx_, key, key + ".copy");
    ::umask(old);
    ASSERT_TRUE(put) << put.error().text();
    ASSERT_TRUE(copied) << copied.error().text();
    for (const std::string& file : {key, key + ".copy"}) {
      struct stat st {};
      ASSERT_EQ(::stat((root_ + "/" + file).c_str(), &st), 0);
      // Files start from 0644 and lose the bits in the mask: 022 leaves 0644, 027 leaves 0640 and
      // 077 leaves 0600.
      EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask) << file;
    }
  }
}

TEST_F(FSStoreTest, MissingObjects) {
  auto get = store_->GetObject(ctx_, "nope.json", {});
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().text(), "storage.FSStore.GetObject: object storage resource not found");
  EXPECT_TRUE(Is(get.error(), errors::ErrNotFound()));
  auto head = store_->HeadObject(ctx_, "dir/nope.json");
  ASSERT_FALSE(head);
  EXPECT_TRUE(Is(head.error(), errors::ErrNotFound()));

  // Exists turns the not-found error into a successful false, so the result and its value are
  // checked separately.
  auto exists = store_->Exists(ctx_, "nope.json");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  put("yes.json", "1");
  EXPECT_TRUE(*store_->Exists(ctx_, "yes.json"));
  // A key below an object is missing too, not a failure of the file system.
  EXPECT_TRUE(Is(store_->Get(ctx_, "yes.json/child.json").error(), errors::ErrNotFound()));

  // Deleting a key that does not exist counts as success, so a delete can be repeated.
  EXPECT_TRUE(store_->DeleteObject(ctx_, "nope.json"));

  auto copy = store_->CopyObject(ctx_, "nope.json", "dst.json");
  ASSERT_FALSE(copy);
  // The copy reads its source first and passes that error on as it is, which is why the text names
  // GetObject. Nothing is written to the destination.
  EXPECT_EQ(copy.error().text(), "storage.FSStore.GetObject: object storage resource not found");
  EXPECT_FALSE(*store_->Exists(ctx_, "dst.json"));
}

TEST_F(FSStoreTest, ReadConditions) {
  put("a.json", "abc");
  std::string etag = etagForData("abc");
  // An empty kind marks a read that has to succeed; the others name the error kind. A failed
  // If-Match is a conflict, while a matching If-None-Match means not modified.
  struct Case {
    GetOptions options;
    std::string_view kind;  // empty: success
  } cases[] = {
      {{.IfMatch = etag}, ""},
      {{.IfMatch = "\"sha256:other\""}, errors::KindConflict},
      {{.IfMatch = "*"}, errors::KindConflict},  // no wildcard for If-Match
      {{.IfNoneMatch = etag}, errors::KindNotModified},
      {{.IfNoneMatch = "*"}, errors::KindNotModified},
      {{.IfNoneMatch = "\"other\""}, ""},
      // If-Match is tested first.
      {{.IfMatch = "\"other\"", .IfNoneMatch = etag}, errors::KindConflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.IfMatch + " / " + c.options.IfNoneMatch);
    auto get = store_->GetObject(ctx_, "a.json", c.options);
    if (c.kind.empty()) {
      ASSERT_TRUE(get) << get.error().text();
      EXPECT_EQ(readBody(*get), "abc");
    } else {
      ASSERT_FALSE(get);
      EXPECT_TRUE(errors::IsKind(get.error(), c.kind)) << get.error().text();
    }
  }
  auto notModified = store_->GetObject(ctx_, "a.json", {.IfNoneMatch = "*"});
  EXPECT_EQ(notModified.error().text(), "storage.FSStore.GetObject: object storage resource not modified");
  auto failed = store_->GetObject(ctx_, "a.json", {.IfMatch = "x"});
  EXPECT_EQ(failed.error().text(), "storage.FSStore.GetObject: object storage precondition failed");
  EXPECT_TRUE(Is(failed.error(), errors::ErrConflict()));
}

TEST_F(FSStoreTest, WriteConditions) {
  // "*" here means that the key must not exist yet, so the first write succeeds and the second
  // conflicts.
  PutOptions create{.IfNoneMatch = "*"};
  auto first = putWith("a.json", "one", create);
  ASSERT_TRUE(first) << first.error().text();
  auto again = putWith("a.json", "two", create);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "storage.FSStore.PutObject: object storage precondition failed");
  EXPECT_TRUE(Is(again.error(), errors::ErrConflict()));

  // If-Match needs an existing object with that ETag, whatever If-None-Match says.
  for (const PutOptions& options : {PutOptions{.IfMatch = first->ETag},
                                    PutOptions{.IfMatch = first->ETag, .IfNoneMatch = "*"}}) {
    auto missing = putWith("b.json", "x", options);
    ASSERT_FALSE(missing) << options.IfNoneMatch;
    EXPECT_TRUE(Is(missing.error(), errors::ErrConflict()));
    EXPECT_FALSE(*store_->Exists(ctx_, "b.json"));
  }

  // The object exists, yet "*" is refused: on writes, too, If-Match is compared as a plain ETag.
  EXPECT_FALSE(putWith("a.json", "two", PutOptions{.IfMatch = "*"}));
  EXPECT_FALSE(putWith("a.json", "two", PutOptions{.IfMatch = etagForData("stale")}));
  // The refused writes above changed nothing, so the ETag from the first write is still current.
  auto replaced = putWith("a.json", "two", PutOptions{.IfMatch = first->ETag});
  ASSERT_TRUE(replaced) << replaced.error().text();
  // An If-None-Match other than "*" is ignored.
  EXPECT_TRUE(putWith("a.json", "three", PutOptions{.IfNoneMatch = replaced->ETag}));
  EXPECT_EQ(*store_->Get(ctx_, "a.json"), "three");
}

TEST_F(FSStoreTest, Ranges) {
  put("r.bin", "abcdefgh");
  put("empty.bin", "");
  // Both ends are inclusive, and an end past the object is cut to its last byte. An end without a
  // start is a suffix length: 3 on eight bytes starts at 8 - 3 = 5 and gives "fgh". A suffix
  // longer than the object gives all of it. An empty object satisfies no range.
  struct Case {
    std::string key;
    std::optional<int64_t> start, end;
    std::string body;  // empty: not satisfiable
    std::string contentRange;
  } cases[] = {
      {"r.bin", 2, 4, "cde", "bytes 2-4/8"},
      {"r.bin", 2, 100, "cdefgh", "bytes 2-7/8"},
      {"r.bin", 3, {}, "defgh", "bytes 3-7/8"},
      {"r.bin", {}, 3, "fgh", "bytes 5-7/8"},
      {"r.bin", {}, 100, "abcdefgh", "bytes 0-7/8"},
      {"r.bin", 7, 7, "h", "bytes 7-7/8"},
      {"r.bin", {}, 0, "", ""},
      {"r.bin", 8, {}, "", ""},
      {"r.bin", -1, 3, "", ""},
      {"r.bin", 4, 3, "", ""},
      {"empty.bin", 0, 0, "", ""},
      {"empty.bin", {}, 1, "", ""},
  };
  for (const auto& c : cases) {
    // -99 marks an absent bound in the trace; no case uses it as a real value.
    SCOPED_TRACE(c.key + " " + std::to_string(c.start.value_or(-99)) + ".." + std::to_string(c.end.value_or(-99)));
    auto get = store_->GetObject(ctx_, c.key, {.RangeStart = c.start, .RangeEnd = c.end});
    if (c.body.empty()) {
      ASSERT_FALSE(get);
      EXPECT_EQ(get.error().text(), "storage.FSStore.GetObject: object range is not satisfiable");
      EXPECT_TRUE(errors::IsKind(get.error(), errors::KindValidation));
      continue;
    }
    ASSERT_TRUE(get) << get.error().text();
    EXPECT_EQ(readBody(*get), c.body);
    EXPECT_EQ(get->Size, static_cast<int64_t>(c.body.size()));
    // Every case that succeeds reads r.bin, so the total is the same eight bytes whatever the
    // range.
    EXPECT_EQ(get->TotalSize, 8);
    EXPECT_EQ(get->ContentRange, c.contentRange);
    EXPECT_EQ(get->ETag, etagForData("abcdefgh"));  // the whole object's
  }
}

TEST_F(FSStoreTest, EmptyBodyLengthAndChecksum) {
  auto empty = putWith("e.json", "", {});
  ASSERT_TRUE(empty);
  // The SHA-256 digest of empty input. An empty body is a valid object, unlike the null reader
  // refused below.
  EXPECT_EQ(empty->ETag, "\"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
  EXPECT_EQ(empty->VersionID, "fs-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*store_->Get(ctx_, "e.json"), "");

  auto noBody = store_->PutObject(ctx_, "n.json", nullptr, {});
  ASSERT_FALSE(noBody);
  EXPECT_EQ(noBody.error().text(), "storage.FSStore.PutObject: body is required");

  // The body has three bytes and four are declared.
  auto shortLen = putWith("l.json", "abc", PutOptions{.ContentLength = 4});
  ASSERT_FALSE(shortLen);
  EXPECT_EQ(shortLen.error().text(), "storage.FSStore.PutObject: content length does not match body length");

  auto digest = Sha256Digest("hello");
  std::string hex = sha256Hex("hello");
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The raw 32 digest bytes are encoded, not their hex text.
  std::string b64 = Base64Std(std::string_view(reinterpret_cast<const char*>(digest.data()), 32));
  EXPECT_EQ(b64, "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=");
  struct Case {
    std::string checksum;
    bool ok;
  } cases[] = {{hex, true}, {b64, true}, {upper, false}, {sha256Hex("other"), false}};
  // A checksum may be lowercase hex or standard base64. The uppercase form of the right digest is
  // refused, so hex is compared with its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checksum);
    auto put = putWith("c.json", "hello", PutOptions{.ChecksumSHA256 = c.checksum});
    EXPECT_EQ(static_cast<bool>(put), c.ok);
    if (!c.ok) {
      EXPECT_EQ(put.error().text(), "storage.FSStore.PutObject: checksum does not match body");
    }
  }
  // Refused writes leave the previous content alone.
  EXPECT_FALSE(*store_->Exists(ctx_, "l.json"));
}

TEST_F(FSStoreTest, ListingWithDelimiterAndPages) {
  for (std::string key : {"a/1", "a/b/2", "a/b/3", "a/c", "z.json"}) put(key, key);
  // The delimiter is looked for after the prefix. a/1 and a/c have none there and are listed as
  // objects, while a/b/2 and a/b/3 fold into the single entry a/b/.
  auto grouped = store_->ListObjects(ctx_, {.Prefix = "a/", .Delimiter = "/"});
  ASSERT_TRUE(grouped) << grouped.error().text();
  std::vector<std::string> keys;
  for (const auto& o : grouped->Objects) keys.push_back(o.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/1", "a/c"}));
  EXPECT_EQ(grouped->CommonPrefixes, (std::vector<std::string>{"a/b/"}));
  EXPECT_FALSE(grouped->IsTruncated);
  EXPECT_EQ(grouped->Objects[0].ETag, etagForData("a/1"));
  EXPECT_EQ(grouped->Objects[0].Size, 3);

  auto top = store_->ListObjects(ctx_, {.Delimiter = "/"});
  ASSERT_TRUE(top);
  EXPECT_EQ(top->CommonPrefixes, (std::vector<std::string>{"a/"}));
  ASSERT_EQ(top->Objects.size(), 1u);
  EXPECT_EQ(top->Objects[0].Key, "z.json");
  EXPECT_EQ(top->Objects[0].ContentType, "application/json");

  // A common prefix counts against MaxKeys once; the token is the first key left out.
  auto page = store_->ListObjects(ctx_, {.Prefix = "a/", .Delimiter = "/", .MaxKeys = 2});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Objects.size(), 1u);
  EXPECT_EQ(page->CommonPrefixes, (std::vector<std::string>{"a/b/"}));
  EXPECT_EQ(page->NextContinuationToken, "a/c");
  EXPECT_TRUE(page->IsTruncated);
}

// Keys are written out of order to show that the listing sorts them. With one key per page, the
// tokens are "b", "c" and then empty on the last page.
TEST_F(FSStoreTest, PagingWalksEveryKeyOnce) {
  for (std::string key : {"b", "a", "c"}) put(key, key);
  std::vector<std::vector<std::string>> pages;
  std::vector<std::string> tokens;
  ListOptions options{.MaxKeys = 1};
  while (true) {
    auto page = store_->ListObjects(ctx_, options);
    ASSERT_TRUE(page) << page.error().text();
    std::vector<std::string> keys;
    for (const auto& o : page->Objects) keys.push_back(o.Key);
    pages.push_back(keys);
    tokens.push_back(page->NextContinuationToken);
    EXPECT_EQ(page->IsTruncated, !page->NextContinuationToken.empty());
    if (!page->IsTruncated) break;
    // The token names the first key of the next page, not the last one seen, so passing it on
    // neither skips nor repeats a key.
    options.ContinuationToken = page->NextContinuationToken;
    // Stops the loop if the listing never reports its end; three keys need three pages.
    ASSERT_LT(pages.size(), 5u);
  }
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"a"}, {"b"}, {"c"}}));
  EXPECT_EQ(tokens, (std::vector<std::string>{"b", "c", ""}));
}

TEST_F(FSStoreTest, ListingEdges) {
  // The root does not exist yet at this point, and listing it gives an empty result, not an error.
  auto none = store_->ListObjects(ctx_, {});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->Objects.empty());

  put("p/one.json", "1");
  put("q/two.json", "2");
  put("pq.json", "3");
  // A temporary file left by a killed writer is not an object.
  std::ofstream(root_ + "/p/.tmp-deadbeef") << "half";
  // The prefix is matched against the key as text, not as a directory name, so "p" finds pq.json
  // as well as the object below p/. The slash sorts before "q", which gives the order expected
  // below.
  auto list = store_->ListObjects(ctx_, {.Prefix = "p"});
  ASSERT_TRUE(list);
  std::vector<std::string> keys;
  for (const auto& o : list->Objects) keys.push_back(o.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"p/one.json", "pq.json"}));
}

TEST_F(FSStoreTest, CopyDeleteHealth) {
  put("src/a.json", "data");
  ASSERT_TRUE(store_->CopyObject(ctx_, "src/a.json", "dst/b.json"));
  EXPECT_EQ(*store_->Get(ctx_, "dst/b.json"), "data");

  // Here the source is read and the write fails, so the text has two layers: the copy with both
  // keys, then the error of PutObject. The validation kind is still found through the outer layer.
  auto badDst = store_->CopyObject(ctx_, "src/a.json", "../out.json");
  ASSERT_FALSE(badDst);
  EXPECT_EQ(badDst.error().text(),
            "storage.FSStore.CopyObject: copy src/a.json to ../out.json: "
            "storage.FSStore.PutObject: key escapes store root");
  EXPECT_TRUE(errors::IsKind(badDst.error(), errors::KindValidation));

  ASSERT_TRUE(store_->Delete(ctx_, "src/a.json"));
  EXPECT_FALSE(*store_->Exists(ctx_, "src/a.json"));
  EXPECT_TRUE(stdfs::is_directory(root_ + "/src"));  // emptied directories stay

  // Creating a store leaves the disk alone. HealthCheck then makes the root, including its missing
  // parent directory.
  auto fresh = NewFSStore(root_ + "/deep/er");
  EXPECT_FALSE(stdfs::exists(root_ + "/deep"));
  ASSERT_TRUE(fresh->HealthCheck(ctx_));
  EXPECT_TRUE(stdfs::is_directory(root_ + "/deep/er"));
  EXPECT_EQ(fresh->Root(), root_ + "/deep/er");

  ASSERT_TRUE(store_->WritePayload(ctx_, "routes/x.json", "{}"));
  EXPECT_EQ(*store_->ReadPayload(ctx_, "routes/x.json"), "{}");
  ASSERT_TRUE(store_->WriteAsset(ctx_, "img/x.webp", "RIFF"));
  EXPECT_EQ(*store_->ReadAsset(ctx_, "img/x.webp"), "RIFF");
}

TEST_F(FSStoreTest, CancelledContextDoesNothing) {
  // The cancellation applies to the derived context only; ctx_ stays usable for the setup write
  // and the final checks.
  Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  auto put = putWith("a.json", "x", {});
  ASSERT_TRUE(put);
  ViewReader body("y");
  auto refused = store_->PutObject(cancelled, "b.json", &body, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrCanceled()));
  EXPECT_EQ(refused.error().text(), "context canceled");
  EXPECT_TRUE(Is(store_->GetObject(cancelled, "a.json", {}).error(), ErrCanceled()));
  EXPECT_TRUE(Is(store_->ListObjects(cancelled, {}).error(), ErrCanceled()));
  EXPECT_TRUE(Is(store_->DeleteObject(cancelled, "a.json").error(), ErrCanceled()));
  EXPECT_TRUE(Is(store_->HealthCheck(cancelled).error(), ErrCanceled()));
  // Even an invalid key reports the cancellation first.
  EXPECT_TRUE(Is(store_->HeadObject(cancelled, "").error(), ErrCanceled()));
  // Checks through the live context that the refused write stored nothing and the refused delete
  // removed nothing.
  EXPECT_FALSE(*store_->Exists(ctx_, "b.json"));
  EXPECT_TRUE(*store_->Exists(ctx_, "a.json"));
}

// The extension is matched without regard to case and taken from the last path segment only, so
// the ".json" in a directory name does not count. Unknown and missing extensions share one
// default.
TEST(ContentTypeForKey, ByExtension) {
  struct Case {
    std::string key, type;
  } cases[] = {
      {"a/b.json", "application/json"},
      {"x.webp", "image/webp"},
      {"x.PNG", "image/png"},
      {"x.jpg", "image/jpeg"},
      {"noext", "application/octet-stream"},
      {"dir.json/noext", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeForKey(c.key), c.type) << c.key;
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding the input in two pieces has to give the same digest as hashing it in one call.
  Sha256 h;
  h.Update("a");
  h.Update("bc");
  auto d = h.Final();
  EXPECT_EQ(HexEncode(d.data(), d.size()), sha256Hex("abc"));
  EXPECT_EQ(Base64URLNoPad("main"), "bWFpbg");
  EXPECT_EQ(Base64URLNoPad("feature/x"), "ZmVhdHVyZS94");
  // These two bytes split into the six-bit values 62, 63 and 60. The first two are where the
  // alphabets differ: "-" and "_" for URLs, "+" and "/" in the standard form, which also pads with
  // "=".
  EXPECT_EQ(Base64URLNoPad("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64Std("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64Std(""), "");
}

}  // namespace
}  // namespace ozt::storage

namespace ozt::storage {
namespace {

// Writers racing on one key each leave a whole object; readers never see a mix.
TEST(FSStoreConcurrency, RacingWritersAndReaders) {
  auto dir = fs::TempDir::Create("ozt-fsstore-race-");
  ASSERT_TRUE(dir);
  auto store = NewFSStore(dir->path().string());
  Context ctx = Context::Background();
  std::vector<std::string> contents;
  // Each content repeats one letter over 256 KiB, so a mix of two writes or a short read equals
  // none of the four.
  for (char c : std::string("abcd")) contents.push_back(std::string(256 * 1024, c));
  // The key has to exist before the reader starts, because the reader counts a missing object as a
  // failure.
  ASSERT_TRUE(store->Put(ctx, "k.bin", contents[0]));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (size_t w = 0; w < contents.size(); ++w) {
    // The index is captured by value; by reference, the thread would see it change as the loop
    // goes on.
    threads.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        if (!store->Put(ctx, "k.bin", contents[w])) ++failures;
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      auto data = store->Get(ctx, "k.bin");
      if (!data || std::find(contents.begin(), contents.end(), *data) == contents.end()) ++failures;
    }
  });
  // The writers are joined first, so the reader overlaps with all their writes. Only then is the
  // flag set that lets the reader's loop end.
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  auto list = store->ListObjects(ctx, {});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Objects.size(), 1u);  // no temporary file left behind
}

}  // namespace
}  // namespace ozt::storage

namespace ozt::storage {
namespace {

// Creation with If-None-Match "*" is exclusive: of many writers racing to create one key,
// exactly one succeeds and its bytes are the object; the others get the conflict.
TEST(FSStoreConcurrency, ExactlyOneRacingCreatorWins) {
  auto dir = fs::TempDir::Create("ozt-fsstore-create-");
  ASSERT_TRUE(dir);
  auto store = NewFSStore(dir->path().string());
  Context ctx = Context::Background();
  constexpr int kWriters = 8;
  for (int round = 0; round < 40; ++round) {
    // A new key per round, since a key can be created just once.
    const std::string key = "refs/r" + std::to_string(round) + ".json";
    std::atomic<int> ready{0};
    std::atomic<int> winners{0};
    std::atomic<int> conflicts{0};
    // Each thread writes only its own slot, so no lock is needed. The slots of the losers stay
    // empty.
    std::vector<std::string> won(kWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        std::string data = "writer " + std::to_string(w);
        // Each thread reports in and then spins until all eight have, so that the creations start
        // as close together as possible.
        ++ready;
        while (ready < kWriters) std::this_thread::yield();
        ViewReader body(data);
        auto put = store->PutObject(ctx, key, &body, PutOptions{.IfNoneMatch = "*"});
        if (put) {
          ++winners;
          won[w] = data;
        } else if (Is(put.error(), errors::ErrConflict())) {
          // Any other error is counted nowhere, and the total below then falls short of seven.
          ++conflicts;
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners, 1) << "round " << round;
    ASSERT_EQ(conflicts, kWriters - 1) << "round " << round;
    auto stored = store->Get(ctx, key);
    ASSERT_TRUE(stored);
    // With one winner, the only non-empty slot is the winner's, so the stored bytes have to be its
    // data.
    EXPECT_NE(std::find(won.begin(), won.end(), *stored), won.end()) << *stored;
  }
  auto list = store->ListObjects(ctx, {});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Objects.size(), 40u);  // no temporary file left behind
}

}  // namespace
}  // namespace ozt::storage
