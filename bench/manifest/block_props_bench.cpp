// Block props validation as the content build runs it: 10,000 props documents, spread over
// six components whose schemas use cross-file "$ref", nested objects and arrays, enums,
// patterns, numeric bounds and required members. The documents are generated from a fixed
// seed (about one in ten breaks its schema somewhere), the schemas are written to a
// temporary .ozt folder and compiled through NewValidator as a build would.
//
// Three figures from the same run and corpus:
//   ParseOnly           parsing the 10,000 documents' text (the floor any check pays)
//   ValidateBlockProps  Validator::ValidateBlockProps (normalisation + schema validation)
//   SchemaOnly          the compiled schemas' Validate on already-normalised values
//
//   build-bench/bench/manifest/ozt_manifest_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "manifest/registry.h"
#include "manifest/validate.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace {

using namespace ozt;

// The corpus constructor generates this many documents, and the benchmarks multiply it by the
// iteration count to report items per second.
constexpr int kDocuments = 10'000;

// A splitmix64 generator: a counter moved on by a fixed odd step, with each value scrambled before
// it is returned. It uses only 64-bit integer arithmetic, so one seed gives the same corpus on
// every platform and standard library.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // The sum is stored back into state_, so the next call goes on from there. Unsigned overflow
    // wraps and is well defined.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    // The shifts carry high bits down and the multiplications carry low bits up. The low bits
    // matter because below() takes a remainder.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1, so n must not be zero. The bias of the remainder is negligible for the small
  // n used here against a 64-bit range.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // True for draws below percent: 30 accepts 0 to 29, 0 never succeeds and 100 always does. It
  // uses up one draw whatever the outcome.
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

 private:
  uint64_t state_;
};

// Saved as schemas/common.json next to the component schemas, which reach it by that relative
// name. The generators link, image and richText below must produce values that fit these
// definitions.
const char* kCommon = R"J({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$defs": {
    "link": {"type": "object", "required": ["href", "label"], "additionalProperties": false,
             "properties": {"href": {"type": "string", "pattern": "^(/|https://)[^\\s]*$"},
                            "label": {"type": "string", "minLength": 1, "maxLength": 80},
                            "target": {"enum": ["_self", "_blank"]}}},
    "image": {"type": "object", "required": ["src", "alt"],
              "properties": {"src": {"type": "string", "pattern": "^dam://[a-z0-9-]+$"},
                             "alt": {"type": "string"},
                             "focalPoint": {"type": "object",
                                            "properties": {"x": {"type": "number", "minimum": 0, "maximum": 1},
                                                           "y": {"type": "number", "minimum": 0, "maximum": 1}}}}},
    "richText": {"type": "array", "items": {"type": "object", "required": ["type"],
                 "properties": {"type": {"enum": ["paragraph", "heading", "list", "quote"]},
                                "text": {"type": "string"},
                                "level": {"type": "integer", "minimum": 1, "maximum": 6}}}}
  }
})J";

// The name serves as component name in the registry, as schema file name and as the name given to
// the validator. The position is the case number in props(), so the two must be kept in the same
// order. CardGrid and Navigation also use definitions of their own, and the Navigation item refers
// to itself, so its depth is set by the document.
const std::vector<std::pair<std::string, std::string>> kSchemas = {
    {"Hero", R"J({"type":"object","required":["title","image"],"additionalProperties":false,
      "properties":{"title":{"type":"string","minLength":1,"maxLength":120},
                    "subtitle":{"type":"string"},
                    "image":{"$ref":"common.json#/$defs/image"},
                    "cta":{"$ref":"common.json#/$defs/link"},
                    "theme":{"enum":["light","dark","brand"]}}})J"},
    {"CardGrid", R"J({"type":"object","required":["cards"],
      "properties":{"heading":{"type":"string"},
                    "columns":{"type":"integer","minimum":1,"maximum":6},
                    "cards":{"type":"array","minItems":1,"maxItems":24,"items":{"$ref":"#/$defs/card"}}},
      "$defs":{"card":{"type":"object","required":["title"],
               "properties":{"title":{"type":"string"},"body":{"$ref":"common.json#/$defs/richText"},
                             "image":{"$ref":"common.json#/$defs/image"},"link":{"$ref":"common.json#/$defs/link"}}}}})J"},
    {"RichText", R"J({"type":"object","required":["content"],
      "properties":{"content":{"$ref":"common.json#/$defs/richText"},"align":{"enum":["left","center"]}}})J"},
    {"Product", R"J({"type":"object","required":["sku","price","currency"],
      "properties":{"sku":{"type":"string","pattern":"^[A-Z]{3}-[0-9]{4,8}$"},
                    "price":{"type":"number","exclusiveMinimum":0,"multipleOf":0.01},
                    "currency":{"enum":["EUR","USD","GBP","CHF"]},
                    "stock":{"type":"integer","minimum":0},
                    "tags":{"type":"array","items":{"type":"string"},"uniqueItems":true},
                    "variants":{"type":"array","items":{"type":"object","required":["sku"],
                      "properties":{"sku":{"type":"string"},"size":{"enum":["S","M","L","XL"]}}}}}})J"},
    {"Form", R"J({"type":"object","required":["fields","submit"],
      "properties":{"fields":{"type":"array","items":{"type":"object","required":["name","kind"],
                      "properties":{"name":{"type":"string","pattern":"^[a-z][a-zA-Z0-9]*$"},
                                    "kind":{"enum":["text","email","select","checkbox"]},
                                    "required":{"type":"boolean"},
                                    "options":{"type":"array","items":{"type":"string"}}},
                      "if":{"properties":{"kind":{"const":"select"}}},"then":{"required":["options"]}}},
                    "submit":{"$ref":"common.json#/$defs/link"}}})J"},
    {"Navigation", R"J({"type":"object","required":["items"],
      "properties":{"items":{"type":"array","items":{"$ref":"#/$defs/item"}}},
      "$defs":{"item":{"type":"object","required":["link"],
               "properties":{"link":{"$ref":"common.json#/$defs/link"},
                             "children":{"type":"array","maxItems":12,"items":{"$ref":"#/$defs/item"}}}}}})J"},
};

std::string word(Random& r) {
  static const std::vector<std::string> words = {"alpine", "harbour", "lantern", "meadow", "orbit",
                                                 "quartz", "ridge", "summit", "timber", "velvet"};
  return words[r.below(words.size())];
}

json::Value link(Random& r, bool bad) {
  json::Object o;
  o.set("href", bad ? "javascript:x" : "/" + word(r));
  o.set("label", word(r));
  if (r.chance(30)) o.set("target", r.chance(50) ? "_self" : "_blank");
  return o;
}

json::Value image(Random& r) {
  json::Object o;
  o.set("src", "dam://" + word(r) + "-" + std::to_string(r.below(1000)));
  o.set("alt", word(r) + " " + word(r));
  if (r.chance(40)) {
    json::Object f;
    // The number is built from its text: draws of 7 and 42 give 0.7 and 0.42. The result stays
    // below 1, the schema's maximum.
    f.set("x", json::Value::NumberLiteral("0." + std::to_string(r.below(100))));
    f.set("y", json::Value::NumberLiteral("0." + std::to_string(r.below(100))));
    o.set("focalPoint", f);
  }
  return o;
}

// Gives one to five entries, a heading first and then paragraphs. Only the heading has a level,
// from 1 to 3 where the schema allows up to 6.
json::Value richText(Random& r) {
  json::Array a;
  for (size_t i = 0, n = 1 + r.below(5); i < n; ++i) {
    json::Object p;
    p.set("type", i == 0 ? "heading" : "paragraph");
    if (i == 0) p.set("level", json::Value::NumberLiteral(std::to_string(1 + r.below(3))));
    p.set("text", word(r) + " " + word(r) + " " + word(r));
    a.push_back(p);
  }
  return a;
}

// Builds a menu item and, by chance, its children, calling itself with depth + 1. Only the item's
// own link can be broken.
json::Value navItem(Random& r, int depth, bool bad) {
  json::Object o;
  o.set("link", link(r, bad));
  // Stops the recursion: items at depths 0 and 1 may have children, those at depth 2 never do. The
  // depth is tested first, so no draw is used for an item at the bottom.
  if (depth < 2 && r.chance(50)) {
    json::Array kids;
    // Children get false for bad, so a broken item keeps its violation in one place however many
    // descendants it has.
    for (size_t i = 0, n = 1 + r.below(4); i < n; ++i) kids.push_back(navItem(r, depth + 1, false));
    o.set("children", kids);
  }
  return o;
}

// One document for component `c`; `bad` puts one violation somewhere in it.
json::Value props(Random& r, size_t c, bool bad) {
  json::Object o;
  // The case numbers follow the order of kSchemas, with Navigation as the default.
  switch (c) {
    case 0:
      o.set("title", bad ? "" : word(r) + " " + word(r));
      o.set("image", image(r));
      if (r.chance(70)) o.set("cta", link(r, false));
      o.set("theme", r.chance(50) ? "light" : "brand");
      break;
    case 1: {
      json::Array cards;
      for (size_t i = 0, n = 2 + r.below(8); i < n; ++i) {
        json::Object card;
        card.set("title", word(r));
        card.set("body", richText(r));
        if (r.chance(60)) card.set("image", image(r));
        // Only the last of the two to nine cards gets the broken link, so the remaining cards are
        // all valid.
        card.set("link", link(r, bad && i == n - 1));
        cards.push_back(card);
      }
      o.set("heading", word(r));
      o.set("columns", json::Value::NumberLiteral(std::to_string(2 + r.below(3))));
      o.set("cards", cards);
      break;
    }
    case 2:
      o.set("content", richText(r));
      // The schema allows "left" and "center" only.
      o.set("align", bad ? "justify" : "left");
      break;
    case 3: {
      // Good values run from ABC-1000 to ABC-90999, four or five digits where the pattern takes
      // four to eight. The broken one has lower-case letters and a single digit.
      o.set("sku", bad ? "abc-1" : "ABC-" + std::to_string(1000 + r.below(90000)));
      // The cents are drawn from 10 to 99, so there are always two decimals without padding, as in
      // 37.45. The whole part is at least 1, which meets "exclusiveMinimum": 0.
      o.set("price", json::Value::NumberLiteral(std::to_string(1 + r.below(500)) + "." +
                                                std::to_string(10 + r.below(90))));
      o.set("currency", "EUR");
      o.set("stock", json::Value::NumberLiteral(std::to_string(r.below(200))));
      json::Array tags;
      // The index at the end keeps the tags unique even when a word repeats, as in velvet0 and
      // velvet1; "uniqueItems" would reject a plain repeat. With n = 0 the list is empty, which is
      // valid too.
      for (size_t i = 0, n = r.below(5); i < n; ++i) tags.push_back(word(r) + std::to_string(i));
      o.set("tags", tags);
      json::Array variants;
      for (const char* size : {"S", "M", "L"}) {
        json::Object v;
        v.set("sku", "V-" + std::string(size));
        v.set("size", size);
        variants.push_back(v);
      }
      o.set("variants", variants);
      break;
    }
    case 4: {
      json::Array fields;
      for (size_t i = 0, n = 2 + r.below(6); i < n; ++i) {
        json::Object f;
        f.set("name", word(r) + "Field");
        bool select = r.chance(30);
        f.set("kind", select ? "select" : "text");
        f.set("required", r.chance(50));
        // The schema's "if" and "then" demand options whenever kind is "select". In a broken form
        // the first field goes without them if it happens to be a select.
        if (select && !(bad && i == 0)) f.set("options", json::Array{"a", "b", "c"});
        fields.push_back(f);
      }
      // Whether any field above is a select depends on chance, so a broken form gets one more,
      // always without options. This guarantees at least one violation.
      if (bad) {
        json::Object f;
        f.set("name", "x");
        f.set("kind", "select");
        fields.push_back(f);
      }
      o.set("fields", fields);
      o.set("submit", link(r, false));
      break;
    }
    default: {
      json::Array items;
      // Only the first top-level item can be broken, and only in its own link.
      for (size_t i = 0, n = 2 + r.below(5); i < n; ++i) items.push_back(navItem(r, 0, bad && i == 0));
      o.set("items", items);
      break;
    }
  }
  return o;
}

// The corpus and both ways of checking it, set up entirely by the constructor. Entry i of texts,
// values, components and componentIndex describes document i. ValidateBlockProps takes the
// component's name from components, while the schema benchmark uses componentIndex to find its
// entry in schemas.
struct Corpus {
  // Optional because the folder is created inside the constructor, where it can fail, and is moved
  // in afterwards. Keeping it as a member ties its lifetime to the corpus.
  std::optional<fs::TempDir> dir;
  manifest::Validator validator;
  std::vector<std::string> components;
  std::vector<std::string> texts;
  std::vector<json::Value> values;
  std::vector<jsonschema::Schema> schemas;  // by component index, for SchemaOnly
  std::vector<size_t> componentIndex;

  Corpus() {
    auto made = fs::TempDir::Create("ozt-bench-props-");
    if (!made) std::abort();
    dir.emplace(std::move(*made));
    std::string ozt = dir->path().string() + "/.ozt";
    (void)fs::WriteFile(ozt + "/schemas/common.json", kCommon);
    // The registry is put together as text, with entries such as
    // {"name":"Hero","schemaFile":"schemas/Hero.json","renderModes":{"static":true}}. Names go in
    // without escaping, so they must not contain quotes or backslashes. The schema path is
    // relative to the .ozt folder.
    std::string registryJSON = R"J({"manifestVersion":"1","components":[)J";
    for (size_t i = 0; i < kSchemas.size(); ++i) {
      (void)fs::WriteFile(ozt + "/schemas/" + kSchemas[i].first + ".json", kSchemas[i].second);
      if (i) registryJSON += ",";
      registryJSON += R"J({"name":")J" + kSchemas[i].first + R"J(","schemaFile":"schemas/)J" +
                      kSchemas[i].first + R"J(.json","renderModes":{"static":true}})J";
    }
    registryJSON += "]}";
    (void)fs::WriteFile(ozt + "/registry.json", registryJSON);
    // Must come after the files above are written. It is given the folder that contains .ozt, not
    // .ozt itself.
    auto registry = manifest::LoadRegistry(Context::Background(), dir->path().string());
    if (!registry) std::abort();
    auto v = manifest::NewValidator(*registry);
    if (!v) {
      fprintf(stderr, "%s\n", v.error().text().c_str());
      std::abort();
    }
    validator = *v;
    // Compiles the same schema files a second time, apart from the validator, so that
    // BM_SchemaOnly can call them directly. Walking kSchemas in order makes the position in
    // schemas equal to the component index.
    jsonschema::Compiler compiler;
    for (const auto& [name, _] : kSchemas) {
      auto s = compiler.Compile(jsonschema::FileURL(ozt + "/schemas/" + name + ".json"));
      if (!s) std::abort();
      schemas.push_back(*s);
    }

    // This one generator picks the component, decides on the violation and fills in the content.
    // One extra draw anywhere changes all the documents after it.
    Random r(20240501);
    for (int i = 0; i < kDocuments; ++i) {
      size_t c = r.below(kSchemas.size());
      // The chance is drawn before props() starts, since arguments are evaluated before the call.
      // About one document in ten is broken, but the exact number depends on the seed.
      json::Value doc = props(r, c, r.chance(10));
      texts.push_back(json::Write(doc, {.indent = 2, .numbers = json::NumberStyle::Literal}));
      components.push_back(kSchemas[c].first);
      componentIndex.push_back(c);
      // The benchmarks use the value parsed from the text rather than the one generated, so they
      // validate what the parser really delivers.
      auto parsed = json::Parse(texts.back());
      if (!parsed) std::abort();
      values.push_back(*parsed);
    }
  }
};

// Constructed on the first call, which each benchmark makes before its timed loop, and destroyed
// at normal program exit.
Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_ParseOnly(benchmark::State& state) {
  Corpus& c = corpus();
  size_t bytes = 0;
  // The size of one pass, summed outside the timed loop and multiplied by the number of iterations
  // below to give bytes per second.
  for (const std::string& t : c.texts) bytes += t.size();
  for (auto _ : state) {
    for (const std::string& t : c.texts) {
      auto v = json::Parse(t);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_ValidateBlockProps(benchmark::State& state) {
  Corpus& c = corpus();
  int failures = 0;
  for (auto _ : state) {
    // Starts again for each iteration, so the counter shows the failures of a single pass instead
    // of growing with the iteration count.
    failures = 0;
    for (size_t i = 0; i < c.values.size(); ++i) {
      if (!c.validator.ValidateBlockProps(c.components[i], c.values[i])) ++failures;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
  // A plain number, not a rate. The seed is fixed, so a different figure from one run to the next
  // means that the schemas, the generators or the validator changed.
  state.counters["invalid"] = failures;
}
BENCHMARK(BM_ValidateBlockProps)->Unit(benchmark::kMillisecond);

void BM_SchemaOnly(benchmark::State& state) {
  Corpus& c = corpus();
  for (auto _ : state) {
    for (size_t i = 0; i < c.values.size(); ++i) {
      // The verdict is discarded but kept alive for the optimiser. The same values go through
      // ValidateBlockProps above, so the gap between the two timings is what the validator adds
      // around the schema check.
      benchmark::DoNotOptimize(c.schemas[c.componentIndex[i]].Validate(c.values[i]));
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_SchemaOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
