/*
 * Tests the content build, which compiles a source tree into route and fragment payloads, a copied
 * site configuration and a manifest of references and digests, all put into an object store. Tests
 * that read bytes back use a file store in a temporary directory; those that care about put order,
 * put options or missing writes use a recording store in memory. The stub validator and
 * transformer log their calls, so a test can tell what each stage was given. Build options hold
 * plain pointers to these objects, which must outlive the Build call.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "compiler/content_tree.h"
#include "contentbuild/build.h"
#include "platform/fs.h"
#include "storage/errors.h"
#include "storage/fs_store.h"

namespace ozt {
namespace {

using contentbuild::Build;
using contentbuild::BuildOptions;
using testing::ContentTree;
using testing::StubResolver;

const std::string kFixture = std::string(OZT_SOURCE_DIR) + "/tests/fixtures/content/site";

// Records every put (key, bytes, options) in order, and can fail one key.
class RecordingStore final : public storage::ObjectStore {
 public:
  struct Put {
    std::string key;
    std::string bytes;
    storage::PutOptions options;
  };
  Status CopyObject(Context&, std::string_view, std::string_view) override { return unsupported(); }
  Status DeleteObject(Context&, std::string_view) override { return unsupported(); }
  Result<storage::GetResult> GetObject(Context&, std::string_view,
                                       const storage::GetOptions&) override {
    return Fail(NewError("unsupported"));
  }
  Result<storage::ObjectInfo> HeadObject(Context&, std::string_view) override {
    return Fail(NewError("unsupported"));
  }
  Status HealthCheck(Context&) override { return {}; }
  Result<storage::ListResult> ListObjects(Context&, const storage::ListOptions&) override {
    return Fail(NewError("unsupported"));
  }
  Result<storage::PutResult> PutObject(Context&, std::string_view key, storage::Reader* body,
                                       const storage::PutOptions& options) override {
    // The failure is decided before the body is read or anything is recorded, so a failed key
    // never shows up in puts. With failKey empty, puts under a non-empty key go through.
    if (key == failKey) return Fail(NewError("disk full"));
    auto bytes = storage::ReadAll(*body);
    if (!bytes) return Fail(bytes.error());
    puts.push_back({std::string(key), std::move(*bytes), options});
    return storage::PutResult{};
  }
  // Returns the first put of the key, or null if there was none. The pointer goes into puts, so a
  // later put may invalidate it when the vector grows.
  const Put* find(std::string_view key) const {
    for (const auto& p : puts) {
      if (p.key == key) return &p;
    }
    return nullptr;
  }

  std::vector<Put> puts;
  std::string failKey;

 private:
  static Status unsupported() { return Fail(NewError("unsupported")); }
};

class StubValidator final : public contentbuild::ContentValidator {
 public:
  Status ValidateBlockProps(std::string_view component, const json::Value& props) override {
    // Logged before the verdict, so rejected blocks count in calls too. An entry is the component,
    // a space and the props as JSON, such as Bad {"n":1}.
    calls.push_back(std::string(component) + " " + json::Write(props));
    if (component == "Bad") return Fail(NewError("Bad: props " + json::Write(props) + " rejected"));
    return {};
  }
  std::vector<std::string> calls;
};

class StubTransformer final : public contentbuild::PayloadTransformer {
 public:
  Result<std::string> TransformCompiledPayload(Context&, std::string_view owner,
                                               std::string_view payload) override {
    owners.push_back(std::string(owner));
    if (owner == failOwner) return Fail(NewError("transform exploded"));
    // Appends a marker member to the payload object.
    std::string out(payload.substr(0, payload.size() - 1));
    // Puts the dropped closing brace back after the new member: {"a":1} becomes
    // {"a":1,"transformed":true}. The payload must be an object with at least one member, since
    // the added text starts with a comma.
    out += R"(,"transformed":true})";
    return out;
  }
  std::vector<std::string> owners;
  std::string failOwner;
};

// The contracts differ only in sizes, which thereby serves as a label: sizesFor on the resolver
// tells which slot an asset was resolved with.
compiler::ImageSlotContract slot(const std::string& sizes) {
  return {{{"16:9", {480, 960}, std::nullopt}}, {"webp"}, sizes};
}

// JSON text without white space outside strings (what a compact encoder would give for the
// same member order).
std::string compact(std::string_view text) {
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out += c;
      // An escape is copied as a pair, so the quote in \" does not end the string. The text must
      // be well formed: a backslash as its last character would lead to a read past the end.
      if (c == '\\') {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      out += c;
    }
  }
  return out;
}

// The build digest recomputed from manifest.json's own text, with "buildDigest" emptied.
std::string recomputeBuildDigest(const std::string& manifestText, std::string& stored) {
  const std::string marker = R"("buildDigest": ")";
  size_t at = manifestText.find(marker);
  EXPECT_NE(at, std::string::npos);
  size_t start = at + marker.size();
  size_t end = manifestText.find('"', start);
  stored = manifestText.substr(start, end - start);
  // Both quotes stay and only the value goes: "buildDigest": "sha256:ab" becomes "buildDigest":
  // "". The digest cannot cover itself, so it is taken over this form, compacted because the
  // stored text is indented.
  std::string emptied = manifestText.substr(0, start) + manifestText.substr(end);
  return contentbuild::digest(compact(emptied));
}

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::TempDir::Create("ozt-compiled-");
    ASSERT_TRUE(dir.has_value());
    out.emplace(std::move(*dir));
    store = storage::NewFSStore(out->path().string());
  }

  // The options point at the given source and at this fixture's store and resolver, so all three
  // must outlive the build. Each slot carries its own sizes label, and the Gallery one is keyed by
  // a path into nested props, items.image.
  BuildOptions fixtureOptions(compiler::Source& source) {
    BuildOptions o;
    o.Source = &source;
    o.Store = store.get();
    o.RenderContext = {"fr-fr", "members"};
    o.ResolveOptions.AssetResolver = &resolver;
    o.ResolveOptions.DefaultImageSlot = slot("default");
    o.ResolveOptions.Components = {
        {"Hero", {{"image", slot("hero")}}},
        {"Footer", {{"logo", slot("logo")}}},
        {"Gallery", {{"items.image", slot("gallery")}}},
    };
    return o;
  }

  std::string read(const std::string& key) {
    auto got = store->Get(ctx, key);
    EXPECT_TRUE(got.has_value()) << key << ": " << got.error().text();
    return got.value_or("");
  }
  bool exists(const std::string& key) {
    auto got = store->Exists(ctx, key);
    EXPECT_TRUE(got.has_value());
    return got.value_or(false);
  }

  Context ctx = Context::Background();
  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the store works inside this directory.
  std::optional<fs::TempDir> out;
  std::unique_ptr<storage::FSStore> store;
  StubResolver resolver;
};

TEST_F(BuildTest, FixtureTreeCompilesIntoAVerifiableManifest) {
  auto source = source::NewLocalFS(kFixture);
  auto built = Build(ctx, fixtureOptions(*source));
  ASSERT_TRUE(built.has_value()) << built.error().text();
  EXPECT_EQ(built->ManifestRef, "manifest.json");

  std::string manifestText = read("manifest.json");
  EXPECT_NE(manifestText.back(), '\n');
  // The layout is fixed as well as the content: two-space indent, manifestVersion first, then
  // buildDigest. recomputeBuildDigest searches for its marker with the same spacing.
  EXPECT_TRUE(manifestText.starts_with("{\n  \"manifestVersion\": \"1\",\n  \"buildDigest\": \"sha256:"))
      << manifestText;
  auto decoded = contentbuild::decodeManifest(manifestText);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(*decoded, built->Manifest);
  const auto& m = *decoded;

  // Every digest verifies against the bytes in the store.
  std::string stored;
  // The macro binds both arguments by reference and compares afterwards, so stored is already
  // filled by the call. This check works on the text alone; manifestDigest below starts from the
  // decoded manifest, and the two ways must agree.
  EXPECT_EQ(recomputeBuildDigest(manifestText, stored), stored);
  EXPECT_EQ(m.BuildDigest, stored);
  auto again = contentbuild::manifestDigest(m);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, m.BuildDigest);
  for (const auto& [slug, route] : m.Routes) {
    EXPECT_EQ(contentbuild::digest(read(route.PayloadRef)), route.Digest) << slug;
  }
  for (const auto& [id, fragment] : m.Fragments) {
    EXPECT_EQ(contentbuild::digest(read(fragment.PayloadRef)), fragment.Digest) << id;
  }

  // Routes, keys, paths and fragment references.
  ASSERT_EQ(m.Routes.size(), 3u);
  const auto& home = m.Routes.at("home");
  EXPECT_EQ(home.Path, "/");
  EXPECT_EQ(home.PayloadRef, "routes/home.json");
  EXPECT_EQ(home.FragmentRefs, (std::vector<std::string>{"footer"}));
  const auto& post = m.Routes.at("blog/post-1");
  EXPECT_EQ(post.Path, "/blog/post-1");
  EXPECT_EQ(post.PayloadRef, "routes/blog/post-1.json");
  EXPECT_EQ(post.FragmentRefs, (std::vector<std::string>{"newsletter"}));
  EXPECT_EQ(m.Routes.at("about").Path, "/about");
  ASSERT_EQ(m.Fragments.size(), 2u);
  // References are listed per document and not followed: the post lists newsletter alone, though
  // newsletter itself refers to footer.
  EXPECT_EQ(m.Fragments.at("newsletter").FragmentRefs, (std::vector<std::string>{"footer"}));
  EXPECT_TRUE(m.Fragments.at("footer").FragmentRefs.empty());
  EXPECT_EQ(m.Fragments.at("footer").PayloadRef, "fragments/footer.json");
  EXPECT_EQ(m.SiteConfigRef, "config/site.json");

  // The site configuration is copied byte for byte.
  auto siteBytes = fs::ReadFile(kFixture + "/config/site.json");
  ASSERT_TRUE(siteBytes.has_value());
  EXPECT_EQ(read("config/site.json"), *siteBytes);

  // Overlays of both dimensions, nested data with its own overlay, links and assets.
  std::string homePayload = read("routes/home.json");
  for (const char* want : {
           R"("title":"Accueil membres")",           // combined overlay wins
           R"("props":{"cta":"/blog/post-1",)",      // page link, locale overlay kept the rest
           R"("title":"Bonjour")",                    // block patched by id
           R"("seo":{"description":"Acme \u0026 friends",)",
           R"("title":"Members")",                    // audience overlay merged into seo
           R"("company":{"logo":{"$type":"corvane.assetDemand",)",
           R"("name":"Acme France")",                 // data overlay
           R"("teaser":{"fragmentId":"footer","inline":false,"kind":"fragment-ref"})",
       }) {
    EXPECT_NE(homePayload.find(want), std::string::npos) << want << "\n" << homePayload;
  }
  EXPECT_EQ(homePayload.find("dam.assetRef"), std::string::npos);
  EXPECT_EQ(resolver.sizesFor("hero-img"), "hero");
  EXPECT_EQ(resolver.sizesFor("og-home"), "default");
  EXPECT_EQ(resolver.sizesFor("logo"), "logo");
  EXPECT_EQ(resolver.sizesFor("g-2"), "default");  // nested in props: fallback first
  EXPECT_NE(read("routes/about.json").find(R"("home":"/")"), std::string::npos);
  EXPECT_NE(read("fragments/footer.json").find(R"("links":["/","/about"])"), std::string::npos);
}

TEST_F(BuildTest, WritesInOrderWithJSONPutOptionsAndAPrefix) {
  auto source = source::NewLocalFS(kFixture);
  RecordingStore recording;
  BuildOptions options = fixtureOptions(*source);
  options.Store = &recording;
  // The slashes round the prefix are dropped: /site-a/ and manifest.json give
  // site-a/manifest.json, both in the store keys and in the references inside the manifest.
  options.Prefix = "/site-a/";
  auto built = Build(ctx, options);
  ASSERT_TRUE(built.has_value()) << built.error().text();
  std::vector<std::string> keys;
  for (const auto& put : recording.puts) {
    keys.push_back(put.key);
    EXPECT_EQ(put.options.ContentType, "application/json") << put.key;
    EXPECT_EQ(put.options.ContentLength, static_cast<int64_t>(put.bytes.size())) << put.key;
    EXPECT_TRUE(put.options.IfMatch.empty() && put.options.IfNoneMatch.empty() &&
                put.options.CacheControl.empty() && put.options.Metadata.empty());
  }
  // The site configuration goes first, then routes and fragments, each group in sorted order. The
  // manifest comes last, so that it refers to payloads that are already written.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "site-a/config/site.json", "site-a/routes/about.json",
                      "site-a/routes/blog/post-1.json", "site-a/routes/home.json",
                      "site-a/fragments/footer.json", "site-a/fragments/newsletter.json",
                      "site-a/manifest.json"}));
  EXPECT_EQ(built->ManifestRef, "site-a/manifest.json");
  EXPECT_EQ(built->Manifest.SiteConfigRef, "site-a/config/site.json");
  EXPECT_EQ(built->Manifest.Routes.at("home").PayloadRef, "site-a/routes/home.json");
}

TEST_F(BuildTest, RebuildsAreDeterministicAndDigestsTrackBytes) {
  ContentTree tree;
  tree.site()
      .file("pages/home/_index.json", R"({"title":"Home","link":"$ref:page/about"})")
      .file("pages/about/_index.json", R"({"title":"About"})");
  BuildOptions options;
  options.Source = &tree.source();
  options.Store = store.get();
  auto first = Build(ctx, options);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  std::string firstManifest = read("manifest.json");
  auto second = Build(ctx, options);
  ASSERT_TRUE(second.has_value());
  // The second build writes over the first in the same store, and the manifest text must come out
  // byte for byte the same. Anything that varies between runs, such as a time or an unordered
  // listing, would break this.
  EXPECT_EQ(read("manifest.json"), firstManifest);
  EXPECT_EQ(second->Manifest, first->Manifest);
  // No fragments directory: an empty map, and no fragmentRefs member anywhere.
  EXPECT_TRUE(first->Manifest.Fragments.empty());
  EXPECT_NE(firstManifest.find("\"fragments\": {}"), std::string::npos) << firstManifest;
  EXPECT_EQ(firstManifest.find("fragmentRefs"), std::string::npos);

  // Only about changes. Home links to it by path and not by content, so its digest stays, while
  // the build digest moves because the manifest it covers holds the route digests.
  tree.file("pages/about/_index.json", R"({"title":"About!"})");
  auto third = Build(ctx, options);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(third->Manifest.Routes.at("about").Digest, first->Manifest.Routes.at("about").Digest);
  EXPECT_EQ(third->Manifest.Routes.at("home").Digest, first->Manifest.Routes.at("home").Digest);
  EXPECT_NE(third->Manifest.BuildDigest, first->Manifest.BuildDigest);
}

TEST_F(BuildTest, FailuresWriteNoManifest) {
  // setup fills a fresh tree, failKey names the put to fail (empty for none) and want is the start
  // of the error text. A prefix is compared because some messages go on with detail from the
  // parser.
  struct Case {
    std::string name;
    std::function<void(ContentTree&)> setup;
    std::string failKey;
    std::string want;
  };
  // Each case breaks one thing. For the broken page the text names the whole chain, from the route
  // home through $ref:data/none to the file that was not found, so each stage must add its context
  // and keep the inner error.
  const Case cases[] = {
      {"no pages directory", [](ContentTree& t) { t.site(); }, "",
       "ListPages: /pages/: content source file not found"},
      {"no site config", [](ContentTree& t) { t.file("pages/home/_index.json", "{}"); }, "",
       "contentbuild: read site config: /config/site.json: content source file not found"},
      {"broken page",
       [](ContentTree& t) { t.site().file("pages/home/_index.json", R"({"x":"$ref:data/none"})"); }, "",
       "contentbuild: compile route home: compiler: resolving refs for home: resolving "
       "$ref:data/none: /data/none/_index.json: content source file not found"},
      {"broken fragment",
       [](ContentTree& t) {
         t.site().file("pages/home/_index.json", "{}").file("fragments/f/_index.json", "[]");
       },
       "", "contentbuild: compile fragment f: compiler: reading fragment f: parsing /fragments/f/_index.json: "},
      {"unreadable fragments directory",
       [](ContentTree& t) {
         t.site().file("pages/home/_index.json", "{}").file("fragments/_index.json", "{}");
       },
       "", "ListFragments: /fragments/_index.json"},
      {"write fails", [](ContentTree& t) { t.site().file("pages/home/_index.json", "{}"); },
       "routes/home.json", "contentbuild: write route home: disk full"},
      {"site write fails", [](ContentTree& t) { t.site().file("pages/home/_index.json", "{}"); },
       "config/site.json", "contentbuild: write site config: disk full"},
      {"manifest write fails", [](ContentTree& t) { t.site().file("pages/home/_index.json", "{}"); },
       "manifest.json", "contentbuild: write manifest: disk full"},
  };
  for (const auto& c : cases) {
    ContentTree tree;
    c.setup(tree);
    RecordingStore recording;
    recording.failKey = c.failKey;
    BuildOptions options;
    options.Source = &tree.source();
    options.Store = &recording;
    auto built = Build(ctx, options);
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_TRUE(built.error().text().starts_with(c.want)) << c.name << ": " << built.error().text();
    // Puts made before the failure may have been recorded; the manifest must be missing, since it
    // is what refers to them.
    EXPECT_EQ(recording.find("manifest.json"), nullptr) << c.name;
  }

  // A cancelled build stops with the context's error and writes nothing.
  {
    ContentTree tree;
    tree.site().file("pages/home/_index.json", "{}");
    RecordingStore recording;
    BuildOptions options;
    options.Source = &tree.source();
    options.Store = &recording;
    auto cancelled = ctx.WithCancel();
    cancelled.Cancel();
    auto built = Build(cancelled, options);
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(Is(built.error(), ErrCanceled()));
    EXPECT_TRUE(recording.puts.empty());
  }

  // Options are checked one at a time, source before store: with neither set the source is
  // reported, and once it is set the store is.
  BuildOptions none;
  auto noSource = Build(ctx, none);
  ASSERT_FALSE(noSource.has_value());
  EXPECT_EQ(noSource.error().text(), "contentbuild: source is required");
  ContentTree tree;
  none.Source = &tree.source();
  auto noStore = Build(ctx, none);
  ASSERT_FALSE(noStore.has_value());
  EXPECT_EQ(noStore.error().text(), "contentbuild: store is required");
}

TEST_F(BuildTest, TransformerRunsBeforeValidationWriteAndDigest) {
  ContentTree tree;
  tree.site()
      .file("pages/home/_index.json", R"({"blocks":[{"component":"Good","props":{}}]})")
      .file("fragments/footer/_index.json", R"({"component":"Good","props":{}})");
  StubTransformer transformer;
  StubValidator validator;
  BuildOptions options;
  options.Source = &tree.source();
  options.Store = store.get();
  options.Transformer = &transformer;
  options.Validator = &validator;
  auto built = Build(ctx, options);
  ASSERT_TRUE(built.has_value()) << built.error().text();
  // A route is announced by its bare slug and a fragment with fragment: in front, which keeps the
  // two apart if they share a name. Error texts write the same owner as fragment footer, without
  // the colon.
  EXPECT_EQ(transformer.owners, (std::vector<std::string>{"home", "fragment:footer"}));
  std::string payload = read("routes/home.json");
  EXPECT_NE(payload.find(R"("transformed":true)"), std::string::npos);
  EXPECT_EQ(contentbuild::digest(payload), built->Manifest.Routes.at("home").Digest);

  transformer.failOwner = "fragment:footer";
  auto failed = Build(ctx, options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "contentbuild: transform fragment footer: transform exploded");
}

TEST_F(BuildTest, BlockValidation) {
  ContentTree tree;
  tree.site();
  StubValidator validator;
  BuildOptions options;
  options.Source = &tree.source();
  options.Store = store.get();
  options.Validator = &validator;

  struct Case {
    std::string page;
    std::string want;  // empty: the build succeeds
    size_t calls;
  };
  // A draft is not validated, while a page with no status is. In the published case regions come
  // before blocks: Bad with n 1, Good, then Bad with n 2 make three calls, and the entries with an
  // empty or numeric component are passed over. Errors are gathered, so both rejections are
  // reported and not just the first. Missing props reach the validator as null.
  const Case cases[] = {
      {R"({"status":"draft","blocks":[{"component":"Bad","props":{"n":1}}]})", "", 0},
      {R"({"status":"published","regions":{"main":[{"component":"Bad","props":{"n":1}},{"component":"Good"}]},)"
       R"("blocks":[{"id":"x","component":"Bad","props":{"n":2}},{"component":""},{"component":7}]})",
       "contentbuild: validate route home: 2 validation error(s):\n"
       "  Bad: props {\"n\":1} rejected\n  Bad: props {\"n\":2} rejected",
       3},
      {R"({"blocks":[{"component":"Bad"}]})",
       "contentbuild: validate route home: 1 validation error(s):\n  Bad: props null rejected", 1},
      // Not the page shape: written without validation.
      {R"({"regions":{"main":["text"]},"blocks":[{"component":"Bad"}]})", "", 0},
      {R"({"status":3,"blocks":[{"component":"Bad"}]})", "", 0},
  };
  for (const auto& c : cases) {
    // The cases share one tree and store: the page is replaced under the same path, and the log is
    // cleared so that counts do not add up from case to case.
    tree.file("pages/home/_index.json", c.page);
    validator.calls.clear();
    auto built = Build(ctx, options);
    if (c.want.empty()) {
      EXPECT_TRUE(built.has_value()) << c.page << ": " << built.error().text();
    } else {
      ASSERT_FALSE(built.has_value()) << c.page;
      EXPECT_EQ(built.error().text(), c.want);
    }
    EXPECT_EQ(validator.calls.size(), c.calls) << c.page;
  }

  // The empty page has no blocks, which leaves the fragment as the only thing to validate, and its
  // empty component name means no call is made.
  tree.file("pages/home/_index.json", "{}");
  tree.file("fragments/empty/_index.json", R"({"component":"","props":{"n":1}})");
  validator.calls.clear();
  ASSERT_TRUE(Build(ctx, options).has_value());
  EXPECT_TRUE(validator.calls.empty());

  // A fragment is a single block, so its error follows directly, without the count and list used
  // for routes.
  tree.file("fragments/bad/_index.json", R"({"component":"Bad","props":{"n":3}})");
  auto failed = Build(ctx, options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "contentbuild: validate fragment bad: Bad: props {\"n\":3} rejected");
}

// Data references nest whole documents inside each other: each document here is 200 levels
// deep, within the compiler's limit per document, and the chain of references stacks them.
TEST_F(BuildTest, DeepPayloadsAreReadBackOrRefusedBeforeWriting) {
  // Wraps inner in the given number of objects: two levels round 1 give {"a":{"a":1}}. Inner must
  // itself be JSON, so strings are passed with their quotes.
  auto nest = [](size_t levels, const std::string& inner) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += R"({"a":)";
    text += inner;
    text += std::string(levels, '}');
    return text;
  };
  // Document d0 refers to d1 and so on, and the last one holds a fragment reference instead. At
  // least one document is needed, because the page refers to d0. The store and validator are
  // passed in so that the caller can inspect them after the local tree and options are gone.
  auto buildChain = [&](size_t documents, RecordingStore& recording, StubValidator& validator) {
    ContentTree tree;
    tree.site().file("pages/home/_index.json",
                     R"({"status":"published","blocks":[{"component":"Deep","props":{"x":"$ref:data/d0"}}]})");
    for (size_t i = 0; i < documents; ++i) {
      std::string inner = i + 1 < documents ? fmt::format(R"("$ref:data/d{}")", i + 1)
                                            : std::string(R"("$fragment:end")");
      tree.file(fmt::format("data/d{}/_index.json", i), nest(200, inner));
    }
    BuildOptions options;
    options.Source = &tree.source();
    options.Store = &recording;
    options.Validator = &validator;
    return Build(ctx, options);
  };

  // About 800 levels: validated, and the fragment reference at the bottom is found.
  {
    RecordingStore recording;
    StubValidator validator;
    // Four documents give 805 levels: page, blocks, block and props make 4, the documents 800 and
    // the fragment reference object 1.
    auto built = buildChain(4, recording, validator);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    EXPECT_EQ(validator.calls.size(), 1u);
    // The tree has no fragment named end; a reference to a missing fragment is still listed and
    // does not stop the build.
    EXPECT_EQ(built->Manifest.Routes.at("home").FragmentRefs, std::vector<std::string>{"end"});
  }
  // About 1200 levels: more than any later stage reads back, so the compile step refuses it
  // and nothing is written for the route.
  {
    RecordingStore recording;
    StubValidator validator;
    auto built = buildChain(6, recording, validator);
    ASSERT_FALSE(built.has_value());
    // By the same count six documents give 4 + 1200 + 1 = 1205 levels, over the limit of 1000 for
    // a whole payload, although each document alone has just 200.
    EXPECT_EQ(built.error().text(),
              "contentbuild: compile route home: compiler: encoding home: payload nests 1205 "
              "levels deep, more than 1000");
    EXPECT_EQ(recording.find("routes/home.json"), nullptr);
  }
}

// A payload that is not JSON (a transformer's fault) is reported by validation, never taken
// for a payload of another shape and written unvalidated.
TEST_F(BuildTest, PayloadsThatDoNotReadBackAreReported) {
  class Truncating final : public contentbuild::PayloadTransformer {
   public:
    Result<std::string> TransformCompiledPayload(Context&, std::string_view,
                                                 std::string_view payload) override {
      return std::string(payload.substr(0, payload.size() - 1));
    }
  } truncating;
  ContentTree tree;
  tree.site().file("pages/home/_index.json", R"({"blocks":[{"component":"Bad"}]})");
  RecordingStore recording;
  StubValidator validator;
  BuildOptions options;
  options.Source = &tree.source();
  options.Store = &recording;
  options.Transformer = &truncating;
  options.Validator = &validator;
  auto built = Build(ctx, options);
  ASSERT_FALSE(built.has_value());
  // The validator would reject the page's Bad block, so this text shows that the failure came from
  // parsing and not from its verdict.
  EXPECT_TRUE(built.error().text().starts_with("contentbuild: validate route home: parsing payload: "))
      << built.error().text();
  EXPECT_EQ(recording.find("routes/home.json"), nullptr);

  struct Case {
    std::string payload;
    bool fails;
  };
  // Text after the closing brace counts as broken too. The array names the rejected component Bad
  // and still passes, because valid JSON of another shape is left alone by both checks.
  const Case cases[] = {
      {R"({"blocks":[{"component":"Bad"}])", true},  // cut short
      {R"({"blocks":[{"component":"Bad"}]} x)", true},
      {R"([{"component":"Bad"}])", false},  // JSON, not the page shape
      {R"({"blocks":"none"})", false},
  };
  for (const auto& c : cases) {
    auto page = contentbuild::validateCompiledPayload(validator, "home", c.payload);
    auto fragment = contentbuild::validateCompiledFragment(validator, "f", c.payload);
    EXPECT_EQ(!page.has_value(), c.fails) << c.payload;
    EXPECT_EQ(!fragment.has_value(), c.fails) << c.payload;
  }
}

TEST(ContentBuildHelpersTest, KeysPathsAndFragmentRefs) {
  // Parts are joined and then tidied: empty parts and outer or double slashes vanish, and dots are
  // resolved across parts, so a/./b with ../c gives a/c.
  EXPECT_EQ(contentbuild::joinKey({"", "/"}), "");
  EXPECT_EQ(contentbuild::joinKey({"/a/", "//b", "c/"}), "a/b/c");
  EXPECT_EQ(contentbuild::joinKey({"a/./b", "../c"}), "a/c");
  EXPECT_EQ(contentbuild::routePayloadRef("", "/blog/post-1/"), "routes/blog/post-1.json");
  EXPECT_EQ(contentbuild::fragmentPayloadRef("p", "nav/main"), "p/fragments/nav/main.json");
  EXPECT_EQ(contentbuild::manifestRef(""), "manifest.json");
  EXPECT_EQ(contentbuild::siteConfigRef("site-a"), "site-a/config/site.json");
  EXPECT_EQ(contentbuild::routePath("home"), "/");
  EXPECT_EQ(contentbuild::routePath(""), "/");
  EXPECT_EQ(contentbuild::routePath("/blog/post-1/"), "/blog/post-1");
  EXPECT_EQ(contentbuild::digest(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The result is sorted and free of duplicates: b comes first and twice in the text, a once, and
  // the list is a, b. An entry with an empty or numeric fragmentId, or of another kind, is ignored
  // and is not an error.
  auto refs = contentbuild::extractFragmentRefs(
      R"({"a":{"kind":"fragment-ref","fragmentId":"b"},"l":[{"kind":"fragment-ref","fragmentId":"a",)"
      R"("x":{"kind":"fragment-ref","fragmentId":"b"}},{"kind":"fragment-ref","fragmentId":""},)"
      R"({"kind":"other","fragmentId":"z"},{"kind":"fragment-ref","fragmentId":5}]})");
  ASSERT_TRUE(refs.has_value());
  EXPECT_EQ(*refs, (std::vector<std::string>{"a", "b"}));
  // Broken JSON must be an error and not an empty list, which would look like a payload without
  // references.
  EXPECT_FALSE(contentbuild::extractFragmentRefs("{").has_value());
}

}  // namespace
}  // namespace ozt
