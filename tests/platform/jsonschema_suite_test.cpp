// Runs the official JSON Schema test suite (draft2020-12 and draft7) against the validator;
// documents under http://localhost:1234/ come from the suite's remotes/ folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/jsonschema/jsonschema.h"

namespace ozt::jsonschema {
namespace {

namespace stdfs = std::filesystem;

// OZT_TESTDATA_DIR has to be defined by the build as the path of the test data folder.
const stdfs::path kSuite = stdfs::path(OZT_TESTDATA_DIR) / "json-schema-test-suite";

// Loader handed to the compiler: strips the host prefix and reads the rest as a path below
// remotes/. Other addresses yield an error, so a reference outside the suite shows up as a compile
// failure and not as a network request.
Result<json::Value> ServeRemote(const std::string& url) {
  constexpr std::string_view kPrefix = "http://localhost:1234/";
  if (!url.starts_with(kPrefix)) return Fail(NewError("no network in tests: " + url));
  auto text = fs::ReadFile(kSuite / "remotes" / url.substr(kPrefix.size()));
  if (!text) return Fail(text.error());
  return json::Parse(*text);
}

struct SuiteResult {
  size_t passed = 0;
  size_t total = 0;
};

// Problems are recorded with EXPECT and skipped with continue, since a function with a return
// value cannot use ASSERT.
SuiteResult RunDraft(const std::string& dir, Draft draft) {
  SuiteResult result;
  std::vector<stdfs::path> files;
  // Does not descend into subfolders, so files placed deeper are not run.
  for (const auto& entry : stdfs::directory_iterator(kSuite / "tests" / dir)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the failure output comparable between runs.
  std::sort(files.begin(), files.end());
  // Without this check an empty folder would yield 0 passed out of 0, which the callers accept as
  // success.
  EXPECT_FALSE(files.empty()) << "no suite files in " << dir;
  for (const auto& file : files) {
    auto text = fs::ReadFile(file);
    EXPECT_TRUE(text.has_value()) << file;
    if (!text) continue;
    auto groups = json::Parse(*text);
    EXPECT_TRUE(groups.has_value()) << file << ": " << groups.error().text();
    if (!groups) continue;
    size_t groupIndex = 0;
    for (const auto& group : groups->asArray()) {
      std::string name = file.filename().string() + " / " + group.find("description")->asString();
      // A new compiler for each group keeps identifiers registered by one schema from being
      // visible to the next.
      Compiler compiler;
      compiler.SetDefaultDraft(draft);
      compiler.SetLoader(ServeRemote);
      std::string url = "https://ozt.test/suite/" + file.stem().string() + "/" +
                        std::to_string(groupIndex++) + ".json";
      EXPECT_TRUE(compiler.AddResource(url, *group.find("schema")).has_value());
      auto schema = compiler.Compile(url);
      for (const auto& test : group.find("tests")->asArray()) {
        ++result.total;
        std::string caseName = name + " / " + test.find("description")->asString();
        // Counted in total before this point, so a schema that does not compile costs all of its
        // cases.
        if (!schema) {
          ADD_FAILURE() << caseName << ": schema does not compile: " << schema.error().text();
          continue;
        }
        bool want = test.find("valid")->asBool();
        auto status = schema->Validate(*test.find("data"));
        bool quick = schema->IsValid(*test.find("data"));
        // Validate and IsValid must both give the expected verdict, which also catches the two
        // disagreeing.
        if (status.has_value() == want && quick == want) {
          ++result.passed;
        } else {
          ADD_FAILURE() << caseName << ": want valid=" << want << ", Validate gives "
                        << status.has_value() << ", IsValid gives " << quick
                        << (status ? std::string() : "\n" + status.error().text());
        }
      }
    }
  }
  return result;
}

TEST(JSONSchemaSuite, Draft2020_12) {
  SuiteResult r = RunDraft("draft2020-12", Draft::Draft2020_12);
  std::cout << "draft2020-12: passed " << r.passed << "/" << r.total << "\n";
  EXPECT_EQ(r.passed, r.total);
}

TEST(JSONSchemaSuite, Draft7) {
  SuiteResult r = RunDraft("draft7", Draft::Draft7);
  std::cout << "draft7: passed " << r.passed << "/" << r.total << "\n";
  EXPECT_EQ(r.passed, r.total);
}

}  // namespace
}  // namespace ozt::jsonschema
