// The fragment reference nodes of a payload: objects whose "kind" is "fragment-ref" with a
// non-empty text "fragmentId", at any depth.
#include <set>

#include "compiler/compiler.h"

namespace ozt::compiler {

namespace {

void collectFragmentRefs(const json::Value& value, std::set<std::string>& out) {
  if (value.isObject()) {
    const json::Object& object = value.asObject();
    const json::Value* kind = object.find("kind");
    const json::Value* id = object.find("fragmentId");
    if (kind && kind->isString() && kind->asString() == "fragment-ref" && id && id->isString() &&
        !id->asString().empty()) {
      out.insert(id->asString());
    }
    for (const auto& member : object) collectFragmentRefs(member.value, out);
  } else if (value.isArray()) {
    for (const auto& element : value.asArray()) collectFragmentRefs(element, out);
  }
}

}  // namespace

std::vector<std::string> FragmentRefsOf(const json::Value& payload) {
  std::set<std::string> refs;
  collectFragmentRefs(payload, refs);
  return std::vector<std::string>(refs.begin(), refs.end());
}

}  // namespace ozt::compiler
