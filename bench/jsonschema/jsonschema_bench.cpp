// Validation of 10,000 block props documents against a set of component schemas loaded from
// files (shared definitions through $ref, nested objects and arrays, enums, patterns), and,
// in the same run, the time to only parse those documents.
//
//   build-bench/bench/jsonschema/ozt_jsonschema_bench
#include <benchmark/benchmark.h>

#include <random>

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/jsonschema/jsonschema.h"

namespace {

using namespace ozt;

// The benchmark loops index the fixture's vectors up to this number, so GetFixture has to fill
// exactly this many entries. SetRate uses it as the work done per iteration.
constexpr size_t kDocuments = 10000;

// Written to disk as common.json. The component schemas point into it by file name and by the keys
// under "$defs", so renaming a key here means changing each "$ref" that uses it.
const char* kCommon = R"({
  "$defs": {
    "link": {"type": "object", "required": ["href", "label"], "additionalProperties": false,
             "properties": {"href": {"type": "string", "pattern": "^(/|https?://)[^\\s]*$"},
                            "label": {"type": "string", "minLength": 1, "maxLength": 80},
                            "target": {"enum": ["_self", "_blank"]}}},
    "image": {"type": "object", "required": ["src", "alt"],
              "properties": {"src": {"type": "string", "pattern": "^dam://[a-z0-9-]+$"},
                             "alt": {"type": "string", "maxLength": 200},
                             "aspect": {"enum": ["1:1", "4:3", "16:9", "21:9"]},
                             "focalPoint": {"type": "object",
                                            "properties": {"x": {"type": "number", "minimum": 0, "maximum": 1},
                                                           "y": {"type": "number", "minimum": 0, "maximum": 1}}}}},
    "richText": {"type": "array", "maxItems": 50,
                 "items": {"type": "object", "required": ["type"],
                           "properties": {"type": {"enum": ["paragraph", "heading", "list"]},
                                          "text": {"type": "string"},
                                          "level": {"type": "integer", "minimum": 1, "maximum": 6}}}}
  }
})";

// The position in this list is the component's kind: GetFixture takes it from the document number,
// MakeDocument switches on it and Fixture::schemas is indexed by it. A new entry needs its own
// case in MakeDocument at the same position, or its documents come out of the default branch as
// links.
const std::vector<std::pair<std::string, std::string>> kComponents = {
    {"hero", R"({"type": "object", "required": ["title"], "additionalProperties": false,
       "properties": {"title": {"type": "string", "minLength": 1, "maxLength": 120},
                      "subtitle": {"type": "string"},
                      "image": {"$ref": "common.json#/$defs/image"},
                      "cta": {"$ref": "common.json#/$defs/link"},
                      "theme": {"enum": ["light", "dark", "brand"]}}})"},
    {"cardGrid", R"({"type": "object", "required": ["cards"],
       "properties": {"columns": {"type": "integer", "enum": [2, 3, 4]},
                      "cards": {"type": "array", "minItems": 1, "maxItems": 12,
                                "items": {"type": "object", "required": ["title"],
                                          "properties": {"title": {"type": "string"},
                                                         "body": {"$ref": "common.json#/$defs/richText"},
                                                         "image": {"$ref": "common.json#/$defs/image"},
                                                         "link": {"$ref": "common.json#/$defs/link"}}}}}})"},
    {"faq", R"({"type": "object", "required": ["items"],
       "properties": {"items": {"type": "array", "uniqueItems": true,
                                "items": {"type": "object", "required": ["question", "answer"],
                                          "properties": {"question": {"type": "string", "minLength": 3},
                                                         "answer": {"$ref": "common.json#/$defs/richText"}}}}}})"},
    {"pricing", R"({"type": "object", "required": ["plans", "currency"],
       "properties": {"currency": {"type": "string", "pattern": "^[A-Z]{3}$"},
                      "plans": {"type": "array", "items": {"type": "object",
                                "required": ["name", "price"],
                                "properties": {"name": {"type": "string"},
                                               "price": {"type": "number", "minimum": 0, "multipleOf": 0.01},
                                               "period": {"enum": ["month", "year"]},
                                               "features": {"type": "array", "items": {"type": "string"}},
                                               "highlight": {"type": "boolean"}}}}}})"},
    {"gallery", R"({"type": "object", "required": ["images"],
       "properties": {"images": {"type": "array", "minItems": 1,
                                 "items": {"$ref": "common.json#/$defs/image"}},
                      "layout": {"enum": ["grid", "carousel", "masonry"]}},
       "if": {"properties": {"layout": {"const": "carousel"}}},
       "then": {"properties": {"autoplay": {"type": "boolean"}}}})"},
    {"cta", R"({"type": "object", "allOf": [{"$ref": "common.json#/$defs/link"}],
       "unevaluatedProperties": false})"},
};

// Everything the benchmarks read, filled once by GetFixture. The vectors texts, component and
// values run in parallel, so entry i of each belongs to document i, and schemas[component[i]] is
// the schema to check values[i] against.
struct Fixture {
  std::vector<jsonschema::Schema> schemas;  // one per component, same order as kComponents
  std::vector<std::string> texts;           // the documents as JSON text
  std::vector<size_t> component;            // which schema each document uses
  std::vector<json::Value> values;          // the parsed documents
  // Counted with IsValid while the fixture is built, and compared in BM_Validate with the number
  // of failures Validate finds.
  size_t invalid = 0;
};

// Builds the JSON text of one document as a string, taking variable parts from rng. With breakIt
// set the text must still parse but must break its schema, and without it the document must pass,
// because GetFixture aborts on any other outcome. Each case must therefore be kept in step with
// the schema at the same index in kComponents.
std::string MakeDocument(size_t kind, std::mt19937& rng, bool breakIt) {
  // Gives a number from 0 to n - 1, so n must not be zero. Plain modulo on mt19937 gives the same
  // result with every standard library, which the standard distributions do not promise.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // The doubled braces are fmt's way of writing a literal brace. Coordinates get one digit after
  // "0.", so they run from 0.0 to 0.9 and stay within the schema's range of 0 to 1.
  auto image = [&]() {
    return fmt::format(R"({{"src": "dam://asset-{}", "alt": "Picture {}", "aspect": "{}",
        "focalPoint": {{"x": 0.{}, "y": 0.{}}}}})",
                       pick(10000), pick(100), std::array{"1:1", "4:3", "16:9"}[pick(3)], pick(10),
                       pick(10));
  };
  // The link definition forbids additional properties, so a key added here must also be added to
  // kCommon.
  auto link = [&]() {
    return fmt::format(R"({{"href": "/page/{}", "label": "Read more {}", "target": "_self"}})",
                       pick(1000), pick(100));
  };
  // Gives one to four entries: a heading first, then paragraphs. The text depends only on the
  // length, so just four different results exist and two calls often return the same string.
  auto rich = [&]() {
    std::string out = "[";
    size_t n = 1 + pick(4);
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ",";
      out += i == 0 ? R"({"type": "heading", "level": 2, "text": "Heading"})"
                    : R"({"type": "paragraph", "text": "Lorem ipsum dolor sit amet."})";
    }
    return out + "]";
  };
  switch (kind) {
    case 0:
      // An empty title breaks "minLength": 1 while the member itself is still present, so
      // "required" is met.
      return fmt::format(R"({{"title": "{}", "subtitle": "Sub", "image": {}, "cta": {}, "theme": "{}"}})",
                         breakIt ? "" : "Welcome", image(), link(), "dark");
    case 1: {
      std::string cards;
      // Two to seven cards, inside the schema's limits of 1 and 12.
      size_t n = 2 + pick(6);
      for (size_t i = 0; i < n; ++i) {
        if (i) cards += ",";
        cards += fmt::format(R"({{"title": "Card {}", "body": {}, "image": {}, "link": {}}})", i,
                             rich(), image(), link());
      }
      // Five is still an integer but is not in the enum [2, 3, 4], so the cards stay valid and
      // only "columns" fails.
      return fmt::format(R"({{"columns": {}, "cards": [{}]}})", breakIt ? 5 : 3, cards);
    }
    case 2: {
      std::string items;
      size_t n = 3 + pick(5);
      for (size_t i = 0; i < n; ++i) {
        if (i) items += ",";
        // The number in the question keeps the items different from each other. Without it, two
        // items with the same rich text would break "uniqueItems" in a document meant to be valid.
        items += fmt::format(R"({{"question": "Question {}?", "answer": {}}})", i, rich());
      }
      // This item fails twice: "Q" is shorter than three characters, and the required answer is
      // absent.
      if (breakIt) items += R"(, {"question": "Q"})";
      return fmt::format(R"({{"items": [{}]}})", items);
    }
    case 3: {
      std::string plans;
      for (size_t i = 0; i < 3; ++i) {
        if (i) plans += ",";
        // The cents are padded to two digits, so 42 and 5 give 42.05. The fixed 5 in a broken
        // document is still a valid price; the violation comes from the extra plan added after the
        // loop.
        plans += fmt::format(
            R"({{"name": "Plan {}", "price": {}.{:02}, "period": "month", "features": ["a", "b", "c"], "highlight": {}}})",
            i, 10 + pick(90), breakIt && i == 2 ? 5 : pick(100), i == 1 ? "true" : "false");
      }
      // 1.005 divided by 0.01 is 100.5, not a whole number, so "multipleOf" rejects it. The other
      // prices have two decimals and have to pass the same keyword.
      if (breakIt) plans += R"(, {"name": "Odd", "price": 1.005})";
      return fmt::format(R"({{"currency": "EUR", "plans": [{}]}})", plans);
    }
    case 4: {
      std::string images;
      size_t n = 2 + pick(8);
      for (size_t i = 0; i < n; ++i) {
        if (i) images += ",";
        images += image();
      }
      // The layout has to be "carousel" for the broken value to count. Only then does the schema's
      // "if" match and its "then" require a boolean autoplay; with "grid" the string "yes" would
      // pass.
      return fmt::format(R"({{"layout": "carousel", "autoplay": {}, "images": [{}]}})",
                         breakIt ? "\"yes\"" : "true", images);
    }
    default:
      return fmt::format(R"({{"href": "{}", "label": "Buy now"}})",
                         breakIt ? "javascript alert" : "https://shop.example/buy");
  }
}

// Builds the corpus on the first call and returns the same object afterwards. Benchmarks call it
// before their timed loop, so the setup is not measured. The object is held by a plain pointer and
// never deleted, so no destructor runs for it at exit.
Fixture& GetFixture() {
  static Fixture* fixture = [] {
    auto* f = new Fixture;
    auto dir = fs::TempDir::Create("ozt-jsonschema-bench-");
    if (!dir) std::abort();
    (void)fs::WriteFile(dir->path() / "common.json", kCommon);
    // One compiler serves all the components. The shared common.json is written before the loop
    // because the first component compiled already refers to it.
    jsonschema::Compiler compiler;
    for (const auto& [name, text] : kComponents) {
      (void)fs::WriteFile(dir->path() / (name + ".json"), text);
      // The file URL is the base for relative references: "common.json#/$defs/link" resolves to
      // the file next to the component's own.
      auto schema = compiler.Compile(jsonschema::FileURL((dir->path() / (name + ".json")).string()));
      if (!schema) {
        fmt::print(stderr, "{}\n", schema.error().text());
        std::abort();
      }
      f->schemas.push_back(*schema);
    }
    // With a fixed seed the generator gives the same sequence in every run. It is shared by all
    // documents, so an added draw in one case changes the documents that follow.
    std::mt19937 rng(42);
    for (size_t i = 0; i < kDocuments; ++i) {
      // Components take turns. 10,000 documents over six components give kinds 0 to 3 one document
      // more than kinds 4 and 5, 1,667 against 1,666.
      size_t kind = i % kComponents.size();
      // Marks documents 7, 17, 27 and so on, 1,000 in all. Those first three have kinds 1, 5 and
      // 3.
      bool breakIt = i % 10 == 7;
      f->texts.push_back(MakeDocument(kind, rng, breakIt));
      f->component.push_back(kind);
      auto value = json::Parse(f->texts.back());
      if (!value) {
        fmt::print(stderr, "{}\n{}\n", value.error().text(), f->texts.back());
        std::abort();
      }
      bool valid = f->schemas[kind].IsValid(*value);
      // Equality means a surprise: either a broken document passed or an intact one failed.
      // Stopping here keeps the timings from being taken on a corpus that no longer matches the
      // schemas.
      if (valid == breakIt) {
        fmt::print(stderr, "document {} of {}: unexpected validity {}\n{}\n", i,
                   kComponents[kind].first, valid, f->texts.back());
        std::abort();
      }
      if (!valid) ++f->invalid;
      // Moved only after the validity check above, which still needs the parsed value.
      f->values.push_back(std::move(*value));
    }
    return f;
  }();
  return *fixture;
}

// The counter is multiplied by the number of iterations and divided by the measured time: 100
// iterations in 2 seconds give 10,000 * 100 / 2 = 500,000 documents a second. Call it after the
// timed loop.
void SetRate(benchmark::State& state) {
  state.counters["docs_per_second"] =
      benchmark::Counter(static_cast<double>(kDocuments), benchmark::Counter::kIsIterationInvariantRate);
}

// Parse only: the JSON text of the 10,000 documents into values.
void BM_ParseOnly(benchmark::State& state) {
  Fixture& f = GetFixture();
  for (auto _ : state) {
    for (const auto& text : f.texts) {
      auto v = json::Parse(text);
      // Keeps the compiler from dropping a parse whose result nobody reads. Destroying the value
      // is part of the measured time.
      benchmark::DoNotOptimize(v);
    }
  }
  SetRate(state);
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

// Full validation with reports of every failure (what the block validator does).
void BM_Validate(benchmark::State& state) {
  Fixture& f = GetFixture();
  size_t failures = 0;
  for (auto _ : state) {
    // Reset for each iteration, so that after the loop it holds the count of one pass and can be
    // compared with Fixture::invalid.
    failures = 0;
    for (size_t i = 0; i < kDocuments; ++i) {
      if (!f.schemas[f.component[i]].Validate(f.values[i])) ++failures;
    }
  }
  // The expected number came from IsValid and this one from Validate, so a mismatch means the two
  // disagree on some document. The run is then reported as an error.
  if (failures != f.invalid) state.SkipWithError("validation results changed");
  SetRate(state);
  state.counters["invalid_docs"] = static_cast<double>(failures);
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);

// Validity only (stops at the first failure).
void BM_IsValid(benchmark::State& state) {
  Fixture& f = GetFixture();
  for (auto _ : state) {
    for (size_t i = 0; i < kDocuments; ++i) {
      // The verdicts are not counted here; GetFixture already checked IsValid on each of these
      // documents.
      benchmark::DoNotOptimize(f.schemas[f.component[i]].IsValid(f.values[i]));
    }
  }
  SetRate(state);
}
BENCHMARK(BM_IsValid)->Unit(benchmark::kMillisecond);

// Parse and validate, as a build meets each document.
void BM_ParseAndValidate(benchmark::State& state) {
  Fixture& f = GetFixture();
  for (auto _ : state) {
    for (size_t i = 0; i < kDocuments; ++i) {
      // Dereferenced below without a check, because GetFixture parsed the same text and aborts if
      // that fails.
      auto v = json::Parse(f.texts[i]);
      benchmark::DoNotOptimize(f.schemas[f.component[i]].Validate(*v));
    }
  }
  SetRate(state);
}
BENCHMARK(BM_ParseAndValidate)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace. It runs the benchmarks
// registered by the BENCHMARK lines.
BENCHMARK_MAIN();
