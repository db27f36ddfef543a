/*
 * Checks how a reference to a DAM asset becomes an image demand, or an exact error, from JSON
 * records in a temporary folder tree. Most tests write records with DamTree and call resolve(),
 * which makes a new resolver each time, so a file changed between two calls counts in the second.
 * One test keeps a resolver across calls instead, to show that it goes on answering from what it
 * has read. Error texts are compared in full where they are fixed, and by their start or end where
 * a path or a parser message takes up the rest.
 */
#include "dam/local_resolver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "dam/dam_tree.h"

namespace ozt::dam {
namespace {

using testing::DamTree;

// r2 is the newer version but still pending, so a reference without a version has to settle on r1.
const std::string kApprovedR1 =
    R"({"asset":{"status":"active"},"versions":{"r1":{"status":"approved"},"r2":{"status":"pending"}}})";

// An empty version asks for the newest approved one. For alt, nullopt means that the reference
// brings no text and the editorial record supplies it, while an empty string is a text of its own
// and is kept.
Result<compiler::ResolvedAssetDemand> resolve(const DamTree& tree, const std::string& id,
                                              const std::string& version = "",
                                              std::optional<std::string> alt = std::nullopt) {
  LocalDAMResolver resolver(tree.root().string());
  Context ctx = Context::Background();
  compiler::ImageSlotContract slot;
  slot.Sizes = "100vw";
  slot.Outputs.push_back({"16:9", {480}, std::nullopt});
  return resolver.Resolve(ctx, compiler::AssetRef{id, version, alt}, slot);
}

TEST(LocalDAMResolver, BuildsTheDemandFromTheNewestApprovedVersion) {
  DamTree tree;
  tree.asset("heroes/main", "hero", R"("A hero")", kApprovedR1);
  tree.version("heroes/main", "r1.json", "r1");
  tree.version("heroes/main", "r2.json", "r2");
  // A file in the versions directory that is not JSON has to be passed over, not parsed as a
  // version record.
  tree.write("dam/folders/heroes/main/versions/notes.txt", "ignored");
  auto demand = resolve(tree, "hero");
  ASSERT_TRUE(demand) << demand.error().text();
  EXPECT_EQ(demand->Type, "corvane.assetDemand");
  EXPECT_EQ(demand->VersionID, "r1");
  EXPECT_EQ(demand->Alt, "A hero");
  EXPECT_EQ(demand->Source, (compiler::AssetDemandSource{"dam/blobs/r1.webp", "sha256:r1", 10,
                                                         "image/webp", "hero.webp", 64, 36}));
  EXPECT_EQ(demand->Slot.Sizes, "100vw");
  ASSERT_EQ(demand->Slot.Outputs.size(), 1u);
}

// A resolver is one build: it reads the records once, so every reference sees the same
// version of them, and a later resolver sees a corrected file.
TEST(LocalDAMResolver, OneResolverSeesOneVersionOfTheRecords) {
  DamTree tree;
  tree.asset("a", "hero", R"("Before")", kApprovedR1);
  tree.version("a", "r1.json", "r1");
  tree.asset("b", "logo", R"("Logo")", kApprovedR1);
  tree.version("b", "r1.json", "r1");
  LocalDAMResolver resolver(tree.root().string());
  Context ctx = Context::Background();
  auto first = resolver.Resolve(ctx, {"hero", "", std::nullopt}, {});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Alt, "Before");
  ASSERT_TRUE(resolver.Resolve(ctx, {"logo", "", std::nullopt}, {}));

  // Each of these three changes would alter an answer if the records were read again: a new alt
  // text for hero, an archived logo, and a record that does not parse in folder 0, which is walked
  // before a and b.
  tree.write("dam/folders/a/editorial.json", R"({"altText":"After"})");
  tree.write("dam/folders/b/governance.json", R"({"asset":{"status":"archived"}})");
  tree.write("dam/folders/0/asset.json", "{not json");
  auto again = resolver.Resolve(ctx, {"hero", "", std::nullopt}, {});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Alt, "Before");
  auto logo = resolver.Resolve(ctx, {"logo", "", std::nullopt}, {});
  ASSERT_TRUE(logo) << logo.error().text();

  // The new resolver scans again and meets folder 0 before it reaches hero, so it fails on a
  // record that has nothing to do with the asset asked for.
  LocalDAMResolver next(tree.root().string());
  auto broken = next.Resolve(ctx, {"hero", "", std::nullopt}, {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("scan local DAM assets: parse "))
      << broken.error().text();
}

// The cases fix the order of the rules. A requested version has to exist before its approval is
// looked at, so r7 is "not found" while a present r1 without a governance entry is "not approved".
// The newest approved version is picked before its restriction is checked, so a blocked r2 is an
// error and r1 is not tried. Versions compare as text, which puts r9 after r10, and a governance
// record without an asset status counts as active.
TEST(LocalDAMResolver, GovernanceAndVersionRules) {
  struct Case {
    std::string name;
    std::string governance;
    std::vector<std::string> versions;
    // Empty selects the newest approved version. Surrounding spaces are dropped: " r7 " is
    // reported as "r7".
    std::string requested;
    std::string want;  // selected version, or the error text
    bool fails;
  } cases[] = {
      {"requested pending",
       kApprovedR1,
       {"r1", "r2"},
       "r2",
       "asset \"hero\" version \"r2\" is not approved",
       true},
      {"requested missing",
       kApprovedR1,
       {"r1"},
       " r7 ",
       "asset \"hero\" version \"r7\" was not found",
       true},
      {"byte order newest",
       R"({"versions":{"r9":{"status":"approved"},"r10":{"status":"approved"}}})",
       {"r9", "r10"},
       "",
       "r9",
       false},
      {"archived asset",
       R"({"asset":{"status":"archived"},"versions":{"r1":{"status":"approved"}}})",
       {"r1"},
       "",
       "asset \"hero\" is not active",
       true},
      {"asset blocked",
       R"({"asset":{"publicationRestriction":"legal"},"versions":{"r1":{"status":"approved"}}})",
       {"r1"},
       "",
       "asset \"hero\" is blocked from publication",
       true},
      {"block new usage passes",
       R"({"versions":{"r1":{"status":"approved","publicationRestriction":"block_new_usage"}}})",
       {"r1"},
       "",
       "r1",
       false},
      {"newest approved blocked, no fallback",
       R"({"versions":{"r1":{"status":"approved"},"r2":{"status":"approved","publicationRestriction":"embargo"}}})",
       {"r1", "r2"},
       "",
       "asset \"hero\" version \"r2\" is blocked from publication",
       true},
      {"none approved",
       R"({"versions":{"r1":{"status":"draft"}}})",
       {"r1"},
       "",
       "asset \"hero\" has no approved version in GOVERNANCE",
       true},
      {"no governance entry",
       R"({"versions":{}})",
       {"r1"},
       "r1",
       "asset \"hero\" version \"r1\" is not approved",
       true},
  };
  for (const auto& c : cases) {
    DamTree tree;
    tree.asset("a", "hero", R"("alt")", c.governance);
    for (const auto& v : c.versions) tree.version("a", v + ".json", v);
    auto demand = resolve(tree, "hero", c.requested);
    if (c.fails) {
      ASSERT_FALSE(demand) << c.name;
      std::string want = c.want;
      // The path of the temporary tree is known only at run time, so the table holds the word
      // GOVERNANCE, ten characters long, and the real path takes its place here.
      if (auto at = want.find("GOVERNANCE"); at != std::string::npos) {
        want.replace(at, 10, (tree.root() / "dam/folders/a/governance.json").string());
      }
      EXPECT_EQ(demand.error().text(), want) << c.name;
    } else {
      ASSERT_TRUE(demand) << c.name << ": " << demand.error().text();
      EXPECT_EQ(demand->VersionID, c.want) << c.name;
    }
  }
}

TEST(LocalDAMResolver, FirstAssetInWalkOrderWinsAndLaterFilesDoNotMatter) {
  DamTree tree;
  // Written first but walked second: the match follows the order of folder names, not of creation,
  // so a-first/deep wins.
  tree.asset("b-second", "hero", R"("second")", kApprovedR1);
  tree.version("b-second", "r1.json", "r1");
  tree.asset("a-first/deep", "hero", R"("first")", kApprovedR1);
  tree.version("a-first/deep", "r1.json", "r1");
  // c-broken sorts after the match, so the search ends before its record is parsed.
  tree.write("dam/folders/c-broken/asset.json", "{not json");
  auto demand = resolve(tree, "hero");
  ASSERT_TRUE(demand) << demand.error().text();
  EXPECT_EQ(demand->Alt, "first");

  // A broken record met before the match stops the search.
  tree.write("dam/folders/0-broken/asset.json", "{not json");
  auto broken = resolve(tree, "hero");
  ASSERT_FALSE(broken);
  std::string path = (tree.root() / "dam/folders/0-broken/asset.json").string();
  EXPECT_TRUE(broken.error().text().starts_with("scan local DAM assets: parse " + path + ": "))
      << broken.error().text();
}

TEST(LocalDAMResolver, MissingAndMalformedRecords) {
  // Without a dam/folders directory the scan itself fails, which is a different error from an
  // asset that is not found.
  DamTree empty;
  auto noFolders = resolve(empty, "hero");
  ASSERT_FALSE(noFolders);
  EXPECT_TRUE(noFolders.error().text().starts_with("scan local DAM assets: "));

  DamTree tree;
  tree.asset("a", "hero", R"("alt")", kApprovedR1);
  tree.version("a", "r1.json", "r1");
  auto unknown = resolve(tree, "villain");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "DAM asset \"villain\" was not found");

  // r0 would not be selected, as governance has no entry for it, but the version records are
  // decoded before one is chosen, so a bad one fails the whole asset.
  tree.write("dam/folders/a/versions/r0.json", R"({"versionId":"r0","blob":{"byteSize":10.5}})");
  auto badVersion = resolve(tree, "hero");
  ASSERT_FALSE(badVersion);
  EXPECT_TRUE(badVersion.error().text().ends_with("blob.byteSize: must be an integer JSON number"))
      << badVersion.error().text();

  // version() is never called here, so the versions directory does not exist and listing it fails.
  DamTree noVersions;
  noVersions.asset("a", "hero", R"("alt")", kApprovedR1);
  auto listing = resolve(noVersions, "hero");
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().text().starts_with(
      "read DAM versions " + (noVersions.root() / "dam/folders/a/versions").string() + ": "));

  DamTree noEditorial;
  noEditorial.asset("a", "hero", R"("alt")", kApprovedR1);
  std::filesystem::remove(noEditorial.root() / "dam/folders/a/editorial.json");
  auto editorial = resolve(noEditorial, "hero");
  ASSERT_FALSE(editorial);
  EXPECT_TRUE(editorial.error().text().starts_with(
      "read " + (noEditorial.root() / "dam/folders/a/editorial.json").string() + ": "));
}

TEST(LocalDAMResolver, AltTextAndDimensions) {
  DamTree tree;
  // An editorial alt text of spaces alone counts as missing. The version record has an empty
  // technical member, which the second half of the test needs.
  tree.asset("a", "hero", R"("  ")", kApprovedR1);
  tree.version("a", "r1.json", "r1", R"("technical":{})");
  auto missing = resolve(tree, "hero");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "asset \"hero\" is missing alt text");

  // The reference's own empty text is accepted where the blank editorial one was refused. Missing
  // dimensions are no error and come out as 0 by 0.
  auto own = resolve(tree, "hero", "", std::string());
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->Alt, "");
  EXPECT_EQ(own->Source.Width, 0);
  EXPECT_EQ(own->Source.Height, 0);

  DamTree withAlt;
  withAlt.asset("a", "hero", R"("editorial alt")", kApprovedR1);
  withAlt.version("a", "r1.json", "r1");
  auto empty = resolve(withAlt, "hero", "", std::string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Alt, "");  // the reference's own empty text wins
}

}  // namespace
}  // namespace ozt::dam
