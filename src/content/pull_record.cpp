/*
 * Builds the JSON record for a pulled folder and tests a folder for one, both sides relying on
 * kWrittenBy and a 32-digit id.
 */
#include "content/pull_record.h"

#include <fmt/format.h>

#include <random>

#include "platform/json.h"
#include "platform/safe_dir.h"

namespace ozt::content {

namespace {

// Compared exactly, so changing this text makes records already on disk unrecognised.
constexpr const char* kWrittenBy = "ozt content pull";

bool isLowerHex(std::string_view s, size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string NewPullRecord(const std::string& ref) {
  std::random_device random;
  std::string id;
  // Zero padding keeps each draw at 8 digits, 4 x 8 = 32 as isLowerHex requires; unpadded, 0x1f
  // would add only 2.
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", static_cast<uint32_t>(random()));
  json::Writer w;
  w.beginObject();
  w.key("writtenBy").string(kWrittenBy);
  w.key("pullId").string(id);
  w.key("ref").string(ref);
  w.endObject();
  return w.take() + "\n";
}

bool HoldsPullRecord(int dirFd) {
  auto text = fs::ReadSmallFileAt(dirFd, kPullRecordName, 64 << 10);
  if (!text) return false;
  auto value = json::Parse(*text);
  if (!value || !value->isObject()) return false;
  // The ref is not examined, so a record for any branch passes.
  const json::Value* by = value->find("writtenBy");
  const json::Value* id = value->find("pullId");
  return by != nullptr && by->isString() && by->asString() == kWrittenBy && id != nullptr &&
         id->isString() && isLowerHex(id->asString(), 32);
}

}  // namespace ozt::content
