/*
 * Gives parseable JSON one fixed layout and hands other bytes back untouched.
 */
#include "content/normalise.h"

#include "platform/json.h"

namespace ozt::content {

std::string NormaliseContentFile(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  // The parse result is tested first because *parsed exists only on success.
  if (!parsed || !json::NumbersFinite(*parsed)) return std::string(bytes);
  json::WriteOptions options;
  options.indent = 2;
  options.numbers = json::NumberStyle::Exact;
  std::string out = json::Write(*parsed, options);
  out.push_back('\n');
  return out;
}

}  // namespace ozt::content
