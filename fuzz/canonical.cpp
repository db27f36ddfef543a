// Differential fuzzing of the canonical form: the single-pass writer over JSON text must
// give the same bytes, or the same error text, as parsing into a value and writing that.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commitengine/canonical.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fast = ozt::commitengine::CanonicalJSONBytes(text);
  auto reference = ozt::commitengine::canonicalViaValue(text);
  if (fast.has_value() != reference.has_value()) std::abort();
  if (fast.has_value() && *fast != *reference) std::abort();
  if (!fast.has_value() && fast.error().text() != reference.error().text()) std::abort();
  return 0;
}
