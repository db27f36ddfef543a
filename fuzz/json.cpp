// libFuzzer target of the JSON core: the reader on arbitrary bytes, and every writer's
// output read back (see json_roundtrip.h); any broken property aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "json_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string failure = ozt::json::CheckRoundTrip(text);
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
