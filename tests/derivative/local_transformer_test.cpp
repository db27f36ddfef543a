/*
 * Turns small WebP files on disk into derivatives and checks both what is published and what the
 * file store refuses to read. The transformer tests encode a source, write it below a content
 * root, name its key and SHA-256 in a one-asset JSON demand, then compare the collector's manifest
 * with the files found on disk, or check the error text. The store tests skip the planner and pass
 * keys straight to GetObject and HeadObject. Environment variables and the working directory
 * belong to the whole process, so tests that change them put them back, and the transformer tests
 * clear the inherited variables first.
 */
#include "derivative/local_transformer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <filesystem>

#include "dam/dam_tree.h"
#include "derivative/local_store.h"
#include "platform/imaging/image.h"
#include "storage/errors.h"

namespace ozt::derivative {
namespace {

namespace stdfs = std::filesystem;
using testing::DamTree;

// Sets every byte, the fourth of each pixel included, to 200, so 64 by 36 gives 9216 equal bytes.
// The cast comes before the multiplications so that the product is computed as size_t rather than
// int. The encoder's result is dereferenced directly, so callers must pass dimensions it can
// encode.
std::string webpSource(int w, int h) {
  imaging::Image img;
  img.width = img.sourceWidth = w;
  img.height = img.sourceHeight = h;
  img.pixels.assign(static_cast<size_t>(w) * h * 4, 200);
  return *imaging::EncodeWebP(img, 80);
}

// A demand for the stored file at `key` whose record gives `sha` (hex) as its SHA-256.
std::string payload(const std::string& key, const std::string& sha) {
  // Key and hash are spliced in unescaped, so neither may contain quotes or backslashes. The
  // byteSize of 1 is not the file's real length, and the succeeding tests rely on that being
  // accepted. The slot asks for two widths of a 64 by 36 source, which is already 16:9, so one
  // demand gives two derivatives.
  return R"({"hero":{"$type":"corvane.assetDemand","assetId":"hero","versionId":"r1","alt":"x",)"
         R"("source":{"key":")" +
         key + R"(","sha256":"sha256:)" + sha +
         R"(","byteSize":1,"mime":"image/webp",)"
         R"("originalFilename":"h.webp","width":64,"height":36},)"
         R"("slot":{"outputs":[{"aspectRatio":"16:9","widths":[32,16]}],"sizes":""}}})";
}

// Environment variables for one test, restored afterwards.
class EnvGuard {
 public:
  // Each value is copied into a string before unsetenv, because the pointer from getenv may not
  // stay valid once the environment changes. An unset variable is kept as nullopt, which differs
  // from one set to an empty string.
  EnvGuard() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // Runs even when an ASSERT returns early from the test, so values set inside the test don't
  // reach the next one. A variable that was absent at the start is removed again rather than set
  // to empty.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Just these names are saved, cleared and restored; a test that sets another variable has to add
  // it here.
  static constexpr const char* kNames[] = {"OZT_DERIVATIVE_PUBLIC_BASE_URL",
                                           "OZT_DAM_PUBLIC_BASE_URL"};
  // Holds one entry per name, in the order of kNames.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Uses EXPECT because the ASSERT macros return without a value and so can't be used in a function
// that returns one. The braces zero the struct, so the result is defined even if stat fails.
ino_t inodeOf(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// An empty output root makes the content root serve as output too, and an empty public base gives
// root-relative URLs, which is why a key doubles as a path below the tree and, after a slash, as
// the URL.
TEST(LocalDerivativeTransformer, WritesUnderContentRootAndReusesOnRebuild) {
  EnvGuard env;
  DamTree tree;
  const std::string source = webpSource(64, 36);
  tree.write("dam/blobs/r1.webp", source);
  const std::string home = payload("dam/blobs/r1.webp", storage::sha256Hex(source));
  // The test keeps its own pointer to the collector, so what the transformer adds can be read
  // without going through the transformer.
  auto collector = std::make_shared<derivative::PinCollector>("local-build");
  auto t = NewLocalDerivativeTransformer(tree.root().string(), "", "", "local-build", collector);
  ASSERT_TRUE(t) << t.error().text();
  Context ctx = Context::Background();
  auto out = (*t)->TransformCompiledPayload(ctx, "home", home);
  ASSERT_TRUE(out) << out.error().text();

  auto m = collector->Manifest();
  EXPECT_EQ(m.ReleaseID, "local-build");
  ASSERT_EQ(m.Pins.size(), 1u);
  ASSERT_EQ(m.Pins[0].Derivatives.size(), 2u);
  std::vector<stdfs::path> files;
  for (const auto& d : m.Pins[0].Derivatives) {
    EXPECT_EQ(d.URL, "/" + d.Key);
    files.push_back(tree.root() / d.Key);
    EXPECT_TRUE(stdfs::is_regular_file(files.back())) << files.back();
  }

  // A rebuild reuses both; after deleting one, only that one is written again. Every write
  // renames a new file into place, so an unchanged inode means "not written".
  ino_t keep = inodeOf(files[1]);
  ino_t before = inodeOf(files[0]);
  // The same collector receives the same two derivative keys on each run and merges them, so its
  // count stays at two after three runs.
  auto again = (*t)->TransformCompiledPayload(ctx, "home", home);
  ASSERT_TRUE(again);
  EXPECT_EQ(inodeOf(files[0]), before);
  // Removing one file of the pair shows that reuse is decided per derivative and not per payload.
  stdfs::remove(files[0]);
  auto third = (*t)->TransformCompiledPayload(ctx, "home", home);
  ASSERT_TRUE(third);
  // Checks existence rather than a changed inode, since a file system may give the freed inode
  // number to the new file.
  EXPECT_TRUE(stdfs::exists(files[0]));
  EXPECT_EQ(inodeOf(files[1]), keep);
  // A record of an existing derivative has no SHA-256: the file store keeps no metadata.
  EXPECT_EQ(collector->Manifest().Pins[0].Derivatives.size(), 2u);
}

// The order of choice is the argument, then the derivative variable, then the DAM variable, then
// an empty base. The second half checks that a transformer given an empty base uses the
// environment in the same way.
TEST(LocalDerivativeTransformer, PublicBaseFromEnvironment) {
  EnvGuard env;
  ::setenv("OZT_DERIVATIVE_PUBLIC_BASE_URL", " https://cdn.example/img/ ", 1);
  ::setenv("OZT_DAM_PUBLIC_BASE_URL", "https://dam.example", 1);
  // The surrounding spaces and the closing slash are both dropped, so joining with "/" and a key
  // gives a single slash.
  EXPECT_EQ(localDerivativePublicBaseURL(""), "https://cdn.example/img");
  // The argument wins although both variables are set, and more than one closing slash is removed.
  EXPECT_EQ(localDerivativePublicBaseURL("https://own.example//"), "https://own.example");
  ::unsetenv("OZT_DERIVATIVE_PUBLIC_BASE_URL");
  // An argument of blanks counts as absent, so the choice falls through to the DAM variable.
  EXPECT_EQ(localDerivativePublicBaseURL(" "), "https://dam.example");
  ::unsetenv("OZT_DAM_PUBLIC_BASE_URL");
  EXPECT_EQ(localDerivativePublicBaseURL(""), "");

  ::setenv("OZT_DERIVATIVE_PUBLIC_BASE_URL", "https://cdn.example/", 1);
  DamTree tree;
  const std::string source = webpSource(64, 36);
  tree.write("dam/blobs/r1.webp", source);
  // With a null collector the transformer supplies its own, reachable as Collector, and the empty
  // release ID becomes "local-preview".
  auto t = NewLocalDerivativeTransformer(tree.root().string(), (tree.root() / "out").string(), "",
                                         "", nullptr);
  ASSERT_TRUE(t);
  Context ctx = Context::Background();
  ASSERT_TRUE((*t)->TransformCompiledPayload(
      ctx, "home", payload("dam/blobs/r1.webp", storage::sha256Hex(source))));
  auto m = (*t)->Collector->Manifest();
  EXPECT_EQ(m.ReleaseID, "local-preview");
  // The output folder is part of the path on disk but not of the URL. Here at() throws if there is
  // no pin, where [] would be undefined behaviour.
  for (const auto& d : m.Pins.at(0).Derivatives) {
    EXPECT_EQ(d.URL, "https://cdn.example/" + d.Key);
    EXPECT_TRUE(stdfs::exists(tree.root() / "out" / d.Key));
  }
}

// A good payload goes first so that the collector holds something the failing one could disturb.
TEST(LocalDerivativeTransformer, FailingPayloadLeavesCollectorUnchanged) {
  EnvGuard env;
  DamTree tree;
  const std::string source = webpSource(64, 36);
  // Has RIFF at the start and WEBP at byte 8, so it looks like a WebP file up to the point where
  // the decoder reads the image data.
  const std::string broken = "RIFF0000WEBPVP8 broken";
  tree.write("dam/blobs/r1.webp", source);
  tree.write("dam/blobs/bad.webp", broken);
  auto t = NewLocalDerivativeTransformer(tree.root().string(), "", "", "", nullptr);
  ASSERT_TRUE(t);
  Context ctx = Context::Background();
  ASSERT_TRUE((*t)->TransformCompiledPayload(
      ctx, "home", payload("dam/blobs/r1.webp", storage::sha256Hex(source))));
  auto before = (*t)->Collector->Manifest();
  // The demand carries the true hash of the broken bytes, so the SHA-256 check passes and the
  // failure comes from decoding.
  auto bad = (*t)->TransformCompiledPayload(
      ctx, "other", payload("dam/blobs/bad.webp", storage::sha256Hex(broken)));
  ASSERT_FALSE(bad);
  // Compares just the start of the message, as what follows is the decoder's own wording.
  EXPECT_TRUE(bad.error().text().starts_with(
      "load source for asset hero: decode dam/blobs/bad.webp: webp: "))
      << bad.error().text();
  // Compares the whole manifest, so a partly added pin or usage would show as well.
  EXPECT_EQ((*t)->Collector->Manifest(), before);
}

// Every read of a stored file, for a derivative or a pass-through copy, is checked against the
// SHA-256 its keys were made from: a file replaced after its record (or after the build first
// hashed it) fails by key instead of publishing other bytes under the old name.
TEST(LocalDerivativeTransformer, AStoredFileThatNoLongerHasItsSHA256FailsItsRead) {
  EnvGuard env;
  const std::string first = webpSource(64, 36);
  // One extra zero byte after the same image changes the hash while leaving the picture data as it
  // was, so the hash is what gives the change away.
  const std::string second = webpSource(64, 36) + std::string(1, '\0');
  // The first slot makes resized derivatives and the second asks for the original, so both ways of
  // reading a source are covered.
  for (const char* slot :
       {R"([{"aspectRatio":"16:9","widths":[32,16]}])", R"([{"aspectRatio":"original"}])"}) {
    SCOPED_TRACE(slot);
    DamTree tree;
    tree.write("dam/blobs/a.webp", second);
    auto t = NewLocalDerivativeTransformer(tree.root().string(), (tree.root() / "out").string(), "",
                                           "", nullptr);
    ASSERT_TRUE(t);
    Context ctx = Context::Background();
    std::string demand = payload("dam/blobs/a.webp", storage::sha256Hex(first));
    const std::string outputs = R"([{"aspectRatio":"16:9","widths":[32,16]}])";
    // The searched text must match the outputs in payload() character for character; otherwise
    // find gives npos and replace throws. In the first round the text is replaced by itself.
    demand.replace(demand.find(outputs), outputs.size(), slot);
    auto got = (*t)->TransformCompiledPayload(ctx, "home", demand);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "load source for asset hero: stored file dam/blobs/a.webp: its SHA-256 is " +
                  storage::sha256Hex(second) + ", not the " + storage::sha256Hex(first) +
                  " its derivatives are made from (it changed after its record was "
                  "written or during the build)");
    // The whole folder must be missing, which shows that the source was checked before anything
    // was written.
    EXPECT_FALSE(stdfs::exists(tree.root() / "out/.corvane-dam"));
  }
}

// Tries three ways out: a linked folder inside dam, a relative path with "..", and an absolute
// path. The expected kind is a validation error, so the key is refused rather than reported as
// missing.
TEST(LocalDerivativeStore, SourcesNeverLeaveTheContentRoot) {
  DamTree outside;
  outside.write("secret.webp", webpSource(8, 8));
  DamTree tree;
  stdfs::create_directories(tree.root() / "dam");
  // The link is a folder in the middle of the key, so checking the last component alone would not
  // catch it.
  stdfs::create_symlink(outside.root(), tree.root() / "dam/link");
  auto store = NewLocalDerivativeStore(tree.root().string(), "");
  ASSERT_TRUE(store);
  Context ctx = Context::Background();
  for (std::string key : {std::string("dam/link/secret.webp"),
                          "../" + outside.root().filename().string() + "/secret.webp",
                          outside.root().string() + "/secret.webp"}) {
    auto got = (*store)->GetObject(ctx, key, {});
    ASSERT_FALSE(got) << key;
    EXPECT_TRUE(errors::IsKind(got.error(), errors::KindValidation)) << got.error().text();
  }
}

// A writer swaps the stored file for a link to a file outside the content root and back,
// over and over, while the store reads it: no read may ever return the outside file.
TEST(LocalDerivativeStore, ASwapForALinkDuringTheBuildNeverLeaksTheLinkedFile) {
  DamTree outside;
  outside.write("secret.webp", "SECRET");
  DamTree tree;
  tree.write("dam/blobs/x.webp", "public");
  const stdfs::path blob = tree.root() / "dam/blobs/x.webp";
  // Both helper names sit in the same folder as the blob, so each rename stays within one file
  // system and replaces the target in a single step.
  const stdfs::path asFile = tree.root() / "dam/blobs/.x-file";
  const stdfs::path asLink = tree.root() / "dam/blobs/.x-link";
  auto store = NewLocalDerivativeStore(tree.root().string(), (tree.root() / "out").string());
  ASSERT_TRUE(store);
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The temporary stream closes at the end of this statement, so the bytes are in the file
      // before the rename makes it visible under the blob's name.
      std::ofstream(asFile) << "public";
      stdfs::rename(asFile, blob);
      stdfs::create_symlink(outside.root() / "secret.webp", asLink);
      // Renaming moves the link itself, not its target, and frees the helper name, without which
      // create_symlink would fail in the next round.
      stdfs::rename(asLink, blob);
    }
    done = true;
  });
  Context ctx = Context::Background();
  int reads = 0, served = 0, leaks = 0;
  // Goes on until the writer has finished and at least 600 reads were made, so neither a fast
  // writer nor a fast reader cuts the race short.
  while (!done || reads < 2 * kRounds) {
    ++reads;
    auto got = (*store)->GetObject(ctx, "dam/blobs/x.webp", {});
    // A refusal is a correct answer while the link is in place; what counts is the content of the
    // reads that succeed.
    if (!got) continue;
    ++served;
    if (*storage::ReadAll(*got->Body) != "public") ++leaks;
  }
  writer.join();
  EXPECT_EQ(leaks, 0) << "of " << served << " reads served";
  // Guards against an empty pass: a store that refused every read would show no leaks either.
  EXPECT_GT(served, 0);
}

// A FIFO or a directory where a stored file should be fails at once, naming the key, and
// never blocks.
TEST(LocalDerivativeStore, OnlyRegularFilesAreRead) {
  DamTree tree;
  tree.write("dam/blobs/dir/keep", "");
  // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((tree.root() / "dam/blobs/pipe.webp").c_str(), 0644), 0);
  auto store = NewLocalDerivativeStore(tree.root().string(), (tree.root() / "out").string());
  ASSERT_TRUE(store);
  Context ctx = Context::Background();
  for (std::string key : {"dam/blobs/pipe.webp", "dam/blobs/dir"}) {
    auto got = (*store)->GetObject(ctx, key, {});
    ASSERT_FALSE(got) << key;
    EXPECT_NE(got.error().text().find(key), std::string::npos) << got.error().text();
    EXPECT_TRUE(errors::IsKind(got.error(), errors::KindValidation)) << got.error().text();
  }
}

// Stored files come from the content root only, and only from the DAM's folder: never from
// the output (a deploy checkout whose .git holds a token, a file planted beside the build),
// never a hidden file, a file outside dam/ or an escape.
TEST(LocalDerivativeStore, ReadsOnlyTheDAMsOwnFilesFromTheContentRoot) {
  DamTree content;
  content.write("dam/blobs/a.webp", "content");
  content.write(".git/config", "[remote] token");
  content.write("pages/home/_index.json", "{}");
  content.write("dam/.hidden", "hidden");
  content.write("dam/blobs/.env", "SECRET=1");
  content.write(".corvane-dam/derivatives/sha256/aa/bb/x.webp", "stale");
  content.write(".corvane-dam/originals/sha256/aa/bb/x.svg", "<svg/>");
  DamTree out;
  // The same key exists in both trees with different bytes, so the content read back tells which
  // tree served it.
  out.write("dam/blobs/a.webp", "shadow");
  out.write("dam/blobs/only-in-output.webp", "planted");
  out.write(".git/config", "[remote] deploy token");
  auto store = NewLocalDerivativeStore(content.root().string(), out.root().string());
  ASSERT_TRUE(store);
  Context ctx = Context::Background();

  auto got = (*store)->GetObject(ctx, "dam/blobs/a.webp", {});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*storage::ReadAll(*got->Body), "content");
  // The key is well formed, so the answer is "not found" and not a validation error, although the
  // output holds such a file.
  auto planted = (*store)->GetObject(ctx, "dam/blobs/only-in-output.webp", {});
  ASSERT_FALSE(planted);
  EXPECT_TRUE(Is(planted.error(), errors::ErrNotFound())) << planted.error().text();

  // The rule looks at how each part begins, so ".." is refused in the same way as ".git" or
  // ".env".
  const std::string dot = ": a part of the key begins with \".\"";
  struct Case {
    std::string key;
    std::string reason;
  } refused[] = {
      {".git/config", dot},
      {"dam/.hidden", dot},
      {"dam/blobs/.env", dot},
      {"dam/blobs/../../.git/config", dot},
      {".corvane-dam/originals/sha256/aa/bb/x.svg", dot},
      {"pages/home/_index.json", ": is not below dam/"},
      {"dam", ": is not below dam/"},
      {"dam//", ": is not below dam/"},
      {"/etc/passwd", ": is an absolute path"},
  };
  for (const Case& c : refused) {
    auto read = (*store)->GetObject(ctx, c.key, {});
    ASSERT_FALSE(read) << c.key;
    EXPECT_TRUE(errors::IsKind(read.error(), errors::KindValidation)) << read.error().text();
    // The message must repeat the key as it was passed in, so "dam//" has to appear with both
    // slashes.
    EXPECT_NE(read.error().text().find("stored file " + c.key + c.reason), std::string::npos)
        << read.error().text();
  }

  // The planner's own keys are looked up as the store always did: derivatives only in the
  // output, pass-through copies in either tree.
  auto derivative = (*store)->HeadObject(ctx, ".corvane-dam/derivatives/sha256/aa/bb/x.webp");
  ASSERT_FALSE(derivative);
  EXPECT_TRUE(Is(derivative.error(), errors::ErrNotFound()));
  // GetObject refused this same key above; HeadObject finds it although just the content tree
  // holds it.
  EXPECT_TRUE((*store)->HeadObject(ctx, ".corvane-dam/originals/sha256/aa/bb/x.svg"));

  auto empty = NewLocalDerivativeStore("", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "content root is required for local derivative store");
}

TEST(LocalDerivativeStore, RelativeRootsResolveAgainstWorkingDirectory) {
  DamTree tree;
  tree.write("site/dam/a.webp", "bytes");
  auto cwd = stdfs::current_path();
  // Changes the directory for the whole process. It is put back before the first ASSERT, so a
  // failed check can't leave later tests running elsewhere.
  stdfs::current_path(tree.root());
  auto store = NewLocalDerivativeStore("site", "");
  stdfs::current_path(cwd);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->source.Root(), (tree.root() / "site").string());
  EXPECT_EQ((*store)->output.Root(), (tree.root() / "site").string());
  Context ctx = Context::Background();
  // The read happens after the directory was restored, so it succeeds because the root was made
  // absolute when the store was built.
  auto got = (*store)->GetObject(ctx, "dam/a.webp", {});
  ASSERT_TRUE(got);
}

}  // namespace
}  // namespace ozt::derivative
