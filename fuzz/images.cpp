// libFuzzer target of the image decoders (JPEG, PNG, GIF, WebP by leading bytes) and the
// resampler on whatever they decode; any broken property aborts (see image_checks.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "image_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string failure =
      ozt::imaging::CheckDecode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
