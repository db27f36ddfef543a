/*
 * Writes a tree of JSON documents under a root folder, taking its random choices from one seeded
 * sequence. GenerateContentTree goes from the site file through regions, companies, authors and
 * fragments to the pages and their overlays, and hands each text to a Writer that stores and
 * counts it. Paths and references are built from the same counts and the same slug function, so a
 * drawn reference names a document the tree holds. The loops share the generator's state, so
 * adding a draw changes the values drawn after it.
 */
#include "generator.h"

#include <fmt/format.h>

#include <cstdint>

#include "platform/fs.h"

namespace ozt::bench {

namespace {

// A small linear congruential generator: the same sequence on every machine.
struct Rng {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods, so only the top 31 bits are
    // kept.
    return static_cast<uint32_t>(state >> 33);
  }
  // Gives 0 to n - 1. n must not be zero, so a tree with pages needs at least one fragment, and
  // one with fragments at least one page.
  size_t below(size_t n) { return next() % n; }
};

constexpr size_t kSections = 20;
constexpr size_t kAuthors = 100;
constexpr size_t kCompanies = 30;
constexpr size_t kRegions = 10;

// The id goes into the JSON unescaped, so it must hold no quote or backslash.
std::string asset(std::string_view id) {
  return fmt::format(R"({{"$type":"dam.assetRef","assetId":"{}","alt":"Image {}"}})", id, id);
}

// Page 47 becomes section-7/page-47.
std::string pageSlug(size_t i) { return fmt::format("section-{}/page-{}", i % kSections, i); }

class Writer {
 public:
  explicit Writer(std::string root) : root_(std::move(root)) {}
  // A file counts only once it is stored; a failed write throws, so no stats come back for a
  // partial tree.
  void write(const std::string& rel, const std::string& text) {
    auto st = fs::WriteFile(root_ + "/" + rel, text);
    if (!st) throw std::runtime_error(st.error().text());
    stats.files++;
    stats.bytes += text.size();
  }
  TreeStats stats;

 private:
  std::string root_;
};

}  // namespace

TreeStats GenerateContentTree(const std::string& root, size_t pages, size_t fragments) {
  Writer w(root);
  Rng rng{42};
  w.write("config/site.json",
          R"({"domain":"bench.example","defaultLocale":"en-us","overlayResolution":["locale","audience"]})");

  for (size_t r = 0; r < kRegions; ++r) {
    w.write(fmt::format("data/regions/r-{}/_index.json", r),
            fmt::format(R"({{"name":"Region {}","code":"R{}","flag":{}}})", r, r,
                        asset(fmt::format("flag-{}", r))));
  }
  for (size_t c = 0; c < kCompanies; ++c) {
    // Company 17 points to region 7; employees lie between 10 and 5009.
    w.write(fmt::format("data/companies/c-{}/_index.json", c),
            fmt::format(R"({{"name":"Company {}","region":"$ref:data/regions/r-{}","logo":{},"employees":{}}})",
                        c, c % kRegions, asset(fmt::format("logo-{}", c)), 10 + rng.below(5000)));
    if (c % 3 == 0) {
      w.write(fmt::format("overlays/locale/fr-fr/data/companies/c-{}/_index.json", c),
              fmt::format(R"({{"name":"Société {}"}})", c));
    }
  }
  for (size_t a = 0; a < kAuthors; ++a) {
    w.write(fmt::format("data/authors/a-{}/_index.json", a),
            fmt::format(R"({{"name":"Author {}","bio":"Writes about topic {} & more <b>often</b>.",)"
                        R"("company":"$ref:data/companies/c-{}","avatar":{}}})",
                        a, rng.below(50), a % kCompanies, asset(fmt::format("avatar-{}", a))));
  }

  for (size_t f = 0; f < fragments; ++f) {
    // The "next" references form a ring: with 200 fragments, number 199 points back to 0.
    w.write(fmt::format("fragments/frag-{}/_index.json", f),
            fmt::format(R"({{"id":"frag-{}","component":"Banner","props":{{"title":"Banner {}",)"
                        R"("link":"$ref:page/{}","next":"$fragment:frag-{}","image":{}}}}})",
                        f, f, pageSlug(rng.below(pages)), (f + 1) % fragments,
                        asset(fmt::format("banner-{}", f))));
  }

  for (size_t i = 0; i < pages; ++i) {
    std::string slug = pageSlug(i);
    size_t cards = 2 + rng.below(4);
    std::string cardList;
    for (size_t c = 0; c < cards; ++c) {
      if (c > 0) cardList += ',';
      cardList += fmt::format(
          R"({{"title":"Card {} of page {}","image":{},"author":"$ref:data/authors/a-{}","rating":{}}})",
          c, i, asset(fmt::format("card-{}-{}", i, c)), rng.below(kAuthors),
          static_cast<double>(rng.below(1000)) / 10.0);
    }
    // Arguments fill the placeholders by position, so a new field needs its argument at the
    // matching place.
    std::string page = fmt::format(
        R"({{"title":"Page {}","status":"published","seo":{{"title":"Page {} | Bench","description":"About page {}","image":{}}},)"
        R"("regions":{{"main":[)"
        R"({{"id":"hero-1","component":"Hero","props":{{"title":"Welcome to {}","image":{},"cta":"$ref:page/{}"}}}},)"
        R"({{"id":"text-1","component":"Text","props":{{"body":"Lorem ipsum dolor sit amet, page {} links to $ref:page/home in prose.","more":"$ref:page/{}","tags":["a","b","c"]}}}},)"
        R"({{"id":"promo-1","component":"Promo","props":{{"fragment":"$fragment:frag-{}","author":"$ref:data/authors/a-{}"}}}},)"
        R"({{"id":"cards-1","component":"Cards","props":{{"items":[{}]}}}}],)"
        R"("sidebar":[{{"id":"side-1","component":"Related","props":{{"links":["$ref:page/{}","$ref:page/{}"],"banner":"$ref:fragment/frag-{}"}}}}]}}}})",
        i, i, i, asset(fmt::format("og-{}", i)), slug, asset(fmt::format("hero-{}", i)),
        pageSlug(rng.below(pages)), i, pageSlug(rng.below(pages)), rng.below(fragments),
        rng.below(kAuthors), cardList, pageSlug(rng.below(pages)), pageSlug(rng.below(pages)),
        rng.below(fragments));
    w.write("pages/" + slug + "/_index.json", page);

    if (i % 3 == 0) {
      // The x delimiter is needed because the title holds a parenthesis followed by a quote, which
      // would end a plain raw string.
      w.write("overlays/locale/fr-fr/pages/" + slug + "/_index.json",
              fmt::format(R"x({{"title":"Page {} (fr)","regions":{{"main":{{"hero-1":{{"props":{{"title":"Bienvenue {}"}}}}}}}}}})x",
                          i, i));
      w.write("overlays/audience/members/pages/" + slug + "/_index.json",
              fmt::format(R"({{"seo":{{"title":"Members: page {}"}},"regions":{{"sidebar":null}}}})", i));
      if (i % 6 == 0) {
        w.write("overlays/locale/fr-fr/audience/members/pages/" + slug + "/_index.json",
                fmt::format(R"x({{"title":"Page {} (fr, members)"}})x", i));
      }
    }
  }
  // For 1000 pages and 200 fragments this counts 2186 files: 351 shared ones, 1000 pages, 668
  // single overlays and 167 combined ones.
  return w.stats;
}

}  // namespace ozt::bench
