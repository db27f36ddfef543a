// Fuzzes the site manifest readers: the first byte picks the reader, the rest is its input.
//   0: .ozt.yaml strict decoding, then normalisation, validation and the JSON writer
//   1: registry.json decoding and validation
//   2: page document decoding, the JSON writer, and decoding what it wrote
// Every reader must return a value or an error; a page that decodes must re-encode to text
// that decodes to the same JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest/config.h"
#include "manifest/pagemodel.h"
#include "manifest/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ozt;
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto config = manifest::DecodeConfigYAML(input);
      if (!config) return 0;
      config->SiteDir = "/site";
      config->Normalize();
      (void)config->Validate();
      (void)manifest::ToJSON(*config, 2);
      (void)config->ComponentRegistryAbs();
      return 0;
    }
    case 1: {
      auto registry = manifest::ParseRegistry(input);
      if (!registry) return 0;
      (void)registry->Validate();
      (void)registry->ComponentMap();
      return 0;
    }
    default: {
      auto page = manifest::ParsePageDocument(input);
      if (!page) return 0;
      std::string text = manifest::EncodePageDocument(*page);
      auto again = manifest::ParsePageDocument(text);
      if (!again) std::abort();
      if (manifest::EncodePageDocument(*again) != text) std::abort();
      return 0;
    }
  }
}
