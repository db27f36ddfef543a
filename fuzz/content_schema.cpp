// Fuzzes the content schema check: the input is a schema and a document separated by a NUL
// byte (without one, the schema checks itself). Any pair must give a list of messages,
// whatever the references, nesting or size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json.h"
#include "validation/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ozt;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view schemaText = input;
  std::string_view documentText = input;
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    schemaText = input.substr(0, nul);
    documentText = input.substr(nul + 1);
  }
  auto schema = json::Parse(schemaText);
  if (!schema) return 0;
  auto document = json::Parse(documentText);
  if (!document) return 0;
  (void)validation::validateDocument("f", *document, *schema);
  return 0;
}
