// Fuzzes the JSON Schema compiler and validator: the input is a schema and an instance
// separated by a NUL byte (without one, the schema is validated against itself). Every
// schema that compiles must validate without crashing, and the quick check must agree with
// the full report (unless the report ran out of its evaluation budget).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/jsonschema/jsonschema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ozt;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view schemaText = input;
  std::string_view instanceText = input;
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    schemaText = input.substr(0, nul);
    instanceText = input.substr(nul + 1);
  }
  json::ParseOptions options;
  options.maxDepth = 2000;
  auto schemaValue = json::Parse(schemaText, options);
  if (!schemaValue) return 0;
  auto instance = json::Parse(instanceText, options);
  if (!instance) return 0;

  jsonschema::Compiler compiler;
  // No files or network: every outside reference fails to load.
  compiler.SetLoader([](const std::string& url) -> Result<json::Value> {
    return Fail(NewError("no documents in the fuzzer: " + url));
  });
  const std::string url = "https://fuzz.test/schema.json";
  if (!compiler.AddResource(url, std::move(*schemaValue))) return 0;
  auto schema = compiler.Compile(url);
  if (!schema) {
    (void)schema.error().text();
    return 0;
  }
  auto status = schema->Validate(*instance);
  bool quick = schema->IsValid(*instance);
  std::string report = status ? std::string() : status.error().text();
  // The full report evaluates more than the quick check, so only it may run out of budget.
  if (status.has_value() != quick && report.find("too expensive") == std::string::npos) {
    std::abort();
  }
  return 0;
}
