// Builds on several compiling threads against the same build on one, and what one build
// reads of a tree that changes under it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "compiler/content_tree.h"
#include "contentbuild/build.h"
#include "platform/fs.h"
#include "storage/fs_store.h"

namespace ozt {
namespace {

using contentbuild::Build;
using contentbuild::BuildOptions;
using testing::ContentTree;
using testing::StubResolver;

compiler::ImageSlotContract slot(const std::string& sizes) {
  return {{{"16:9", {480, 960}, std::nullopt}}, {"webp"}, sizes};
}

// The zero padding makes text order agree with number order within a section while i stays below
// 1000. Across sections it does not: pageSlug(4) is s0/p004 and sorts before pageSlug(1), which is
// s1/p001. The failure test relies on this order.
std::string pageSlug(int i) { return fmt::format("s{}/p{:03}", i % 4, i); }

// Pages that share data documents (nested, some overlaid), overlays of both dimensions,
// fragments, links and images: enough of them that compiling threads interleave.
void writeSite(ContentTree& tree, int pages) {
  tree.site();
  tree.file("data/regions/north/_index.json",
            R"({"name":"North","flag":{"$type":"dam.assetRef","assetId":"flag-n"}})");
  tree.file("overlays/locale/fr-fr/data/regions/north/_index.json", R"({"name":"Nord"})");
  for (int a = 0; a < 5; ++a) {
    tree.file(fmt::format("data/authors/a{}/_index.json", a),
              fmt::format(R"({{"name":"Author {}","region":"$ref:data/regions/north",)"
                          R"("avatar":{{"$type":"dam.assetRef","assetId":"av-{}"}}}})",
                          a, a));
  }
  // The fragments form a ring through next: f0 points to f1, and f5 back to f0, so following these
  // references without a stop would never end. They also link to the first six pages, so pages has
  // to be at least 6 for those links to have a target.
  for (int f = 0; f < 6; ++f) {
    tree.file(fmt::format("fragments/f{}/_index.json", f),
              fmt::format(R"({{"component":"Banner","props":{{"next":"$fragment:f{}",)"
                          R"("link":"$ref:page/{}"}}}})",
                          (f + 1) % 6, pageSlug(f)));
  }
  // Page i takes author i % 5 and fragment i % 6 and links to its successor, with the last page
  // linking back to the first. Page 7, for example, is s3/p007 with author a2, fragment f1 and a
  // link to s0/p008. Doubled braces are fmt escapes for single ones.
  for (int i = 0; i < pages; ++i) {
    tree.file("pages/" + pageSlug(i) + "/_index.json",
              fmt::format(R"({{"title":"Page {}","status":"published","regions":{{"main":[)"
                          R"({{"id":"hero","component":"Hero","props":{{"title":"Hi {}",)"
                          R"("image":{{"$type":"dam.assetRef","assetId":"hero-{}"}}}}}},)"
                          R"({{"id":"by","component":"Byline","props":{{"author":"$ref:data/authors/a{}",)"
                          R"("next":"$ref:page/{}","promo":"$fragment:f{}"}}}}]}}}})",
                          i, i, i, i % 5, pageSlug((i + 1) % pages), i % 6));
    if (i % 3 == 0) {
      // The raw string needs the x delimiter because its text holds a closing bracket followed by
      // a quote, after fr, which would end a plain raw string.
      tree.file("overlays/locale/fr-fr/pages/" + pageSlug(i) + "/_index.json",
                fmt::format(R"x({{"title":"Page {} (fr)"}})x", i));
    }
    if (i % 4 == 0) {
      // The overlay addresses the block by its id, hero, as an object key, whereas the page lists
      // its blocks in an array. Pages whose number divides by 12 get both this overlay and the
      // French one.
      tree.file("overlays/audience/members/pages/" + pageSlug(i) + "/_index.json",
                R"({"regions":{"main":{"hero":{"props":{"title":"Members"}}}}})");
    }
  }
}

// Every file under a directory, by relative path.
std::map<std::string, std::string> filesUnder(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    auto bytes = fs::ReadFile(entry.path());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return one. An unreadable file fails the test and is entered as empty text.
    EXPECT_TRUE(bytes.has_value());
    out[std::filesystem::relative(entry.path(), root).string()] = bytes.value_or("");
  }
  return out;
}

// Fails every block of the named component.
class RejectingValidator final : public contentbuild::ContentValidator {
 public:
  explicit RejectingValidator(std::string component) : component_(std::move(component)) {}
  Status ValidateBlockProps(std::string_view component, const json::Value& props) override {
    // The props are part of the message, so two rejected pages differ in more than their slug.
    if (component == component_) return Fail(Errorf("props {} rejected", json::Write(props)));
    return {};
  }

 private:
  std::string component_;
};

// Refuses to store the named keys.
class RefusingStore final : public storage::ObjectStore {
 public:
  // Keeps a reference to inner, which has to outlive this wrapper. The refused keys are compared
  // whole, and they do not change after construction, so PutObject reads them without a lock.
  RefusingStore(storage::ObjectStore& inner, std::vector<std::string> refused)
      : inner_(inner), refused_(std::move(refused)) {}
  Status CopyObject(Context& c, std::string_view a, std::string_view b) override {
    return inner_.CopyObject(c, a, b);
  }
  Status DeleteObject(Context& c, std::string_view k) override { return inner_.DeleteObject(c, k); }
  Result<storage::GetResult> GetObject(Context& c, std::string_view k,
                                       const storage::GetOptions& o) override {
    return inner_.GetObject(c, k, o);
  }
  Result<storage::ObjectInfo> HeadObject(Context& c, std::string_view k) override {
    return inner_.HeadObject(c, k);
  }
  Status HealthCheck(Context& c) override { return inner_.HealthCheck(c); }
  Result<storage::ListResult> ListObjects(Context& c, const storage::ListOptions& o) override {
    return inner_.ListObjects(c, o);
  }
  Result<storage::PutResult> PutObject(Context& c, std::string_view key, storage::Reader* body,
                                       const storage::PutOptions& o) override {
    for (const auto& refused : refused_) {
      if (key == refused) return Fail(Errorf("no space left for {}", key));
    }
    return inner_.PutObject(c, key, body, o);
  }

 private:
  storage::ObjectStore& inner_;
  std::vector<std::string> refused_;
};

class ParallelBuildTest : public ::testing::Test {
 protected:
  // The options hold plain pointers to the source, the store and the fixture's resolver, so these
  // have to live until Build returns. The render context names the two overlay directories that
  // writeSite fills, and the image prop of Hero gets a slot of its own beside the default one.
  BuildOptions options(compiler::Source& source, storage::ObjectStore& store, int jobs) {
    BuildOptions o;
    o.Source = &source;
    o.Store = &store;
    o.Jobs = jobs;
    o.RenderContext = {"fr-fr", "members"};
    o.ResolveOptions.AssetResolver = &resolver;
    o.ResolveOptions.DefaultImageSlot = slot("default");
    o.ResolveOptions.Components = {{"Hero", {{"image", slot("hero")}}}};
    return o;
  }
  fs::TempDir outDir() {
    auto dir = fs::TempDir::Create("ozt-parallel-out-");
    EXPECT_TRUE(dir.has_value());
    return std::move(*dir);
  }

  Context ctx = Context::Background();
  StubResolver resolver;
};

TEST_F(ParallelBuildTest, WritesTheSameBytesAsABuildOnOneThread) {
  ContentTree tree;
  writeSite(tree, 150);
  // Filled by the run on one thread, which therefore has to stay first in the list; the later runs
  // are compared with it.
  std::map<std::string, std::string> serial;
  for (int jobs : {1, 2, 5}) {
    SCOPED_TRACE(fmt::format("{} threads", jobs));
    auto dir = outDir();
    auto store = storage::NewFSStore(dir.path().string());
    auto built = Build(ctx, options(tree.source(), *store, jobs));
    ASSERT_TRUE(built.has_value()) << built.error().text();
    ASSERT_EQ(built->Manifest.Routes.size(), 150u);
    ASSERT_EQ(built->Manifest.Fragments.size(), 6u);
    auto files = filesUnder(dir.path());
    if (jobs == 1) {
      serial = std::move(files);
      // The references the manifest lists are those the payloads hold.
      const auto& route = built->Manifest.Routes.at(pageSlug(7));
      // Page 7 takes fragment 7 % 6 = 1. f1 in turn points to f2, yet f2 is not expected here: the
      // list holds the direct references of the page.
      EXPECT_EQ(route.FragmentRefs, std::vector<std::string>{"f1"});
      auto refs = contentbuild::extractFragmentRefs(serial.at(route.PayloadRef));
      ASSERT_TRUE(refs.has_value());
      EXPECT_EQ(*refs, route.FragmentRefs);
      EXPECT_NE(serial.at(route.PayloadRef).find(R"("name":"Nord")"), std::string::npos);
      continue;
    }
    // The loop below walks the keys of the serial run, so an extra file would go unseen without
    // this size check.
    ASSERT_EQ(files.size(), serial.size());
    EXPECT_EQ(files.at("manifest.json"), serial.at("manifest.json"));
    for (const auto& [key, bytes] : serial) EXPECT_EQ(files.at(key), bytes) << key;
  }
}

TEST_F(ParallelBuildTest, ReportsTheFirstFailingPageInListingOrder) {
  // Each case breaks two pages (or one page and a fragment); the earlier one in listing order
  // (pages by slug, then fragments) is reported, whatever the threads finish first.
  struct Case {
    std::string name;
    std::function<void(ContentTree&)> breakTree;
    std::string validatorRejects;
    std::vector<std::string> refusedKeys;
    std::string wantPrefix;
  };
  // Slugs sort by section first: s1/p037, s1/p041, s1/p121, s1/p149.
  const std::string early = pageSlug(41);
  const std::string late = pageSlug(121);
  // In the write case the tree stays whole and the store refuses both keys. In the last case pages
  // such as s0/p000 point to the broken fragment f0 and are listed before s1/p121, yet s1/p121 is
  // the expected error: a broken fragment does not fail the pages that point to it.
  std::vector<Case> cases = {
      {"compile",
       [&](ContentTree& t) {
         t.file("pages/" + late + "/_index.json", R"({"title":"$ref:nope/x"})");
         t.file("pages/" + early + "/_index.json", R"({"title":"$ref:data/missing"})");
       },
       "", {}, "contentbuild: compile route " + early + ": "},
      {"validate",
       [&](ContentTree& t) {
         t.file("pages/" + late + "/_index.json", R"({"blocks":[{"component":"Bad","props":{}}]})");
         t.file("pages/" + early + "/_index.json",
                R"({"blocks":[{"component":"Bad","props":{"n":1}}]})");
       },
       "Bad", {}, "contentbuild: validate route " + early + ": "},
      {"write",
       [](ContentTree&) {},
       "", {"routes/" + late + ".json", "routes/" + early + ".json"},
       "contentbuild: write route " + early + ": "},
      {"page before fragment",
       [&](ContentTree& t) {
         t.file("fragments/f0/_index.json", R"({"x":"$ref:data/missing"})");
         t.file("pages/" + late + "/_index.json", R"({"title":"$ref:nope/x"})");
       },
       "", {}, "contentbuild: compile route " + late + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentTree tree;
    writeSite(tree, 150);
    c.breakTree(tree);
    std::string serialError;
    for (int jobs : {1, 2, 5}) {
      SCOPED_TRACE(fmt::format("{} threads", jobs));
      auto dir = outDir();
      auto fsStore = storage::NewFSStore(dir.path().string());
      RefusingStore store(*fsStore, c.refusedKeys);
      RejectingValidator validator(c.validatorRejects);
      BuildOptions o = options(tree.source(), store, jobs);
      if (!c.validatorRejects.empty()) o.Validator = &validator;
      auto built = Build(ctx, o);
      ASSERT_FALSE(built.has_value());
      std::string text = built.error().text();
      EXPECT_TRUE(text.starts_with(c.wantPrefix)) << text;
      // wantPrefix fixes the message up to the slug; the rest is held equal across thread counts
      // through this text, so the run on one thread has to come first.
      if (jobs == 1) serialError = text;
      EXPECT_EQ(text, serialError);
      // Nothing after the failing page was written, and no manifest.
      auto files = filesUnder(dir.path());
      EXPECT_FALSE(files.contains("manifest.json"));
      // The failing page is s1/p041 or s1/p121, and both sort between s1/p037 and s1/p149. Page 37
      // must therefore be written even if another thread meets the failure first, and page 149
      // must not be, even if it is already compiled.
      EXPECT_TRUE(files.contains("routes/" + pageSlug(37) + ".json"));
      EXPECT_FALSE(files.contains("routes/" + pageSlug(149) + ".json"));
    }
  }
}

// Reads through a tree and, right after the first read of each watched file, rewrites that
// file on disk, as an editor saving during the build would. Counts reads by path.
class ChangingSource final : public compiler::Source {
 public:
  ChangingSource(ContentTree& tree, std::map<std::string, std::string> rewrites)
      : tree_(tree), rewrites_(std::move(rewrites)) {}
  Result<std::string> ReadFile(Context& ctx, std::string_view path) override {
    // The read comes before the rewrite, so the caller that triggers the change still gets the old
    // text. A second read of the same path would get the new one.
    auto bytes = tree_.source().ReadFile(ctx, path);
    std::lock_guard lock(mu_);
    // Counted whatever the read returned, so repeated probes for an absent file show up too.
    reads_[std::string(path)]++;
    if (auto it = rewrites_.find(std::string(path)); it != rewrites_.end()) {
      // Source paths start with a slash and the tree is given paths without one, so
      // /config/site.json is written as config/site.json. The entry is erased last because the
      // call still reads from it; without the erase, later reads would rewrite the file again.
      tree_.file(it->first.substr(1), it->second);
      rewrites_.erase(it);
    }
    return bytes;
  }
  Result<std::map<std::string, std::string>> ReadTree(Context& ctx,
                                                      std::string_view prefix) override {
    return tree_.source().ReadTree(ctx, prefix);
  }
  std::map<std::string, int> reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  ContentTree& tree_;
  // Guards rewrites_ and reads_, and keeps the rewriting of files to one thread at a time.
  std::mutex mu_;
  std::map<std::string, std::string> rewrites_;
  std::map<std::string, int> reads_;
};

TEST_F(ParallelBuildTest, ABuildSeesOneVersionOfEachFile) {
  for (int jobs : {1, 3}) {
    SCOPED_TRACE(fmt::format("{} threads", jobs));
    // Each thread count needs a new tree and source, since a run leaves changed files on disk and
    // uses up the rewrites.
    ContentTree tree;
    writeSite(tree, 60);
    const std::string site = R"({"defaultLocale":"en","overlayResolution":["locale","audience"]})";
    tree.file("config/site.json", site);
    ChangingSource source(
        tree, {
                  {"/data/authors/a2/_index.json", R"({"name":"Changed","region":"elsewhere"})"},
                  {"/overlays/locale/fr-fr/data/regions/north/_index.json", R"({"name":"Changed"})"},
                  {"/config/site.json", R"({"defaultLocale":"en","overlayResolution":[]})"},
              });
    auto dir = outDir();
    auto store = storage::NewFSStore(dir.path().string());
    auto built = Build(ctx, options(source, *store, jobs));
    ASSERT_TRUE(built.has_value()) << built.error().text();

    auto files = filesUnder(dir.path());
    // The site file written is the one the pages were compiled with: overlays applied.
    EXPECT_EQ(files.at("config/site.json"), site);
    int authorA2 = 0;
    for (int i = 0; i < 60; ++i) {
      const std::string& payload = files.at("routes/" + pageSlug(i) + ".json");
      EXPECT_EQ(payload.find("Changed"), std::string::npos) << payload;
      EXPECT_NE(payload.find(R"("name":"Nord")"), std::string::npos) << payload;
      if (i % 3 == 0) {
        EXPECT_NE(payload.find("(fr)"), std::string::npos) << payload;
      }
      if (payload.find(R"("name":"Author 2")") != std::string::npos) ++authorA2;
    }
    // Author a2 belongs to the pages with i % 5 == 2, that is 2, 7 and so on up to 57: 12 of the
    // 60.
    EXPECT_EQ(authorA2, 12);
    // Twelve pages share author a2 and all 60 reach the region north, so a count of 1 shows that
    // one read served them all.
    for (const auto& [path, count] : source.reads()) EXPECT_EQ(count, 1) << path;
  }
}

}  // namespace
}  // namespace ozt
