/*
 * Compiles the prop schema of each registered component and checks blocks and pages against them.
 * NewValidator fills a map from component name to schema, and ValidateBlockProps looks the
 * component up there, normalizing the props first when they need it. ValidatePage finds the page's
 * layout, then checks required slots, render modes and finally block props, stopping at the first
 * failure. Failed checks come back as a ValidationError, while NewValidator reports plain errors.
 */
#include "manifest/validate.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/fs.h"

namespace ozt::manifest {

// A message takes precedence and is prefixed by the path when there is one, as in "$.layout:
// unknown layout ...". The component and cause show up only when the message is empty, so a caller
// that sets both a message and a cause will not see the cause in this text.
std::string ValidationError::text() const {
  if (!Message.empty()) return Path.empty() ? Message : Path + ": " + Message;
  if (!Component.empty() && Cause) return fmt::format("validate {} props: {}", Component, Cause->text());
  if (Cause) return Cause->text();
  return "validation failed";
}

// Hands on the cause even where text() leaves it out, so code that walks the error tree can still
// find it.
std::vector<Error> ValidationError::causes() const {
  if (Cause) return {*Cause};
  return {};
}

Error NewValidationError(std::string component, std::string path, std::string message,
                         std::optional<Error> cause) {
  return Error(std::make_shared<ValidationError>(std::move(component), std::move(path),
                                                 std::move(message), std::move(cause)));
}

namespace {

// Encoding a number that is not finite has no JSON form; say so rather than writing null.
Status checkEncodable(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Number:
      // A number that still has its literal is written from that text. One without a literal is
      // held as a double, which is where NaN and the infinities can occur.
      if (v.numberLiteral().empty()) {
        double d = v.asDouble();
        if (std::isnan(d)) return Fail(NewError("json: unsupported value: NaN"));
        if (std::isinf(d)) return Fail(NewError(d > 0 ? "json: unsupported value: +Inf"
                                                       : "json: unsupported value: -Inf"));
      }
      return {};
    case json::Type::Array:
      // Goes depth first and returns the first failure, with recursion as deep as the value is
      // nested.
      for (const json::Value& item : v.asArray()) {
        if (Status st = checkEncodable(item); !st) return st;
      }
      return {};
    case json::Type::Object:
      for (const json::Member& m : v.asObject()) {
        if (Status st = checkEncodable(m.value); !st) return st;
      }
      return {};
    // Strings pass here whatever their bytes; alreadyNormal is the function that looks at those.
    default:
      return {};
  }
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool validUTF8(std::string_view s) {
  // The bounds test comes before the read, so a sequence cut off at the end of the text is refused
  // without reading past it.
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // After E0 a second byte below A0 would be an overlong form. After ED one above 9F would be
      // a surrogate: U+D800 would be ED A0 80.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // After F0 a second byte below 90 would encode something under U+10000, an overlong form.
      // After F4 one above 8F would go past U+10FFFF.
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return false;
      i += 4;
    } else {
      // Bytes 80 to C1 and F5 to FF cannot start a character: they are continuation bytes,
      // overlong leads or beyond the range.
      return false;
    }
  }
  return true;
}

// Whether encoding and decoding would give the value back unchanged: every number still has
// the literal it was read from and every text is valid UTF-8. Props parsed from content
// always are, so the copy can be skipped for them.
bool alreadyNormal(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Number:
      // A number set from a double has no literal, so it has to go through the rebuild to get one.
      return !v.numberLiteral().empty();
    case json::Type::String:
      return validUTF8(v.asString());
    case json::Type::Array:
      for (const json::Value& item : v.asArray()) {
        if (!alreadyNormal(item)) return false;
      }
      return true;
    case json::Type::Object:
      for (const json::Member& m : v.asObject()) {
        // Member names are text as well, so a bad byte in a key also forces the rebuild.
        if (!validUTF8(m.name) || !alreadyNormal(m.value)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

// The finite check has to run before writing, as non-finite numbers have no JSON form. Writing and
// parsing again then gives each number a literal.
Result<json::Value> normalizeJSONValue(const json::Value& value) {
  if (Status st = checkEncodable(value); !st) return Fail(st.error());
  std::string text = json::Write(value, json::WriteOptions{.numbers = json::NumberStyle::Literal});
  return json::Parse(text);
}

// The registry's SchemaDir must already be filled, as LoadRegistry does. Left empty, the paths
// built below would start at the file system root.
Result<Validator> NewValidator(const Registry& registry) {
  // One compiler for every component, so schema files can refer to each other and each file
  // is read once.
  jsonschema::Compiler compiler;
  compiler.SetDefaultDraft(jsonschema::Draft::Draft2020_12);
  Validator validator;
  for (const ComponentEntry& component : registry.Components) {
    // The schema file is always under the schema directory, even when written with a
    // leading "/".
    std::string path = fs::CleanSlashPath(registry.SchemaDir + "/" + component.SchemaFile);
    struct stat info {};
    // Checked ahead of compiling so that a missing file is reported with the component's name and
    // the system's reason.
    if (::stat(path.c_str(), &info) != 0) {
      return Fail(Errorf("schema file for {}: {}", component.Name,
                         NewError("stat " + path + ": " + std::strerror(errno))));
    }
    Result<jsonschema::Schema> schema = compiler.Compile(jsonschema::FileURL(path));
    if (!schema) return Fail(Errorf("compile schema for {}: {}", component.Name, schema.error()));
    // When a name repeats, the later schema replaces the earlier one, in line with ComponentMap,
    // where the later entry also wins.
    validator.schemas_.insert_or_assign(component.Name, std::move(*schema));
  }
  return validator;
}

Status Validator::ValidateBlockProps(std::string_view component, const json::Value& props) const {
  // The map's default ordering compares std::string keys, so the view has to be copied for the
  // lookup.
  auto it = schemas_.find(std::string(component));
  if (it == schemas_.end()) {
    return Fail(NewValidationError(std::string(component), "",
                                   fmt::format("unknown component {}", Quote(component))));
  }
  // Holds a rebuilt copy only when one is needed; otherwise the caller's value is used in place.
  std::optional<json::Value> normalized;
  if (!alreadyNormal(props)) {
    Result<json::Value> rebuilt = normalizeJSONValue(props);
    // Props that cannot be encoded are reported as a failure of the component, for example
    // "validate Hero props: json: unsupported value: NaN".
    if (!rebuilt) return Fail(NewValidationError(std::string(component), "", "", rebuilt.error()));
    normalized = std::move(*rebuilt);
  }
  // Both branches of the conditional are lvalues, so it binds a reference and copies neither
  // value.
  if (Status st = it->second.Validate(normalized ? *normalized : props); !st) {
    return Fail(NewValidationError(std::string(component), "", "", st.error()));
  }
  return {};
}

Status Validator::ValidatePage(const PageDocument& page, const Registry& registry) const {
  // Points into registry.Layouts, which must stay unchanged during the call. The first layout with
  // the name is taken; Registry::Validate refuses repeated names, so for a loaded registry there
  // is just one.
  const LayoutEntry* layout = nullptr;
  for (const LayoutEntry& candidate : registry.Layouts) {
    if (candidate.Name == page.Layout) {
      layout = &candidate;
      break;
    }
  }
  if (layout == nullptr) {
    return Fail(NewValidationError("", "$.layout", fmt::format("unknown layout {}", Quote(page.Layout))));
  }
  if (Status st = ValidateRequiredSlots(page, *layout); !st) return st;
  // Runs before the props are checked, so a component missing from the registry is reported with
  // the path "$.regions". ComponentMap copies every entry on each call.
  if (Status st = ValidateRenderModeConsistency(registry.ComponentMap(), page); !st) return st;
  for (const auto& [slot, region] : page.Regions) {
    if (!region) continue;
    for (const Node& child : region->Children) {
      const BlockNode* block = std::get_if<BlockNode>(&child);
      // Children that are not blocks are skipped, and only the direct children of a region are
      // visited.
      if (block == nullptr) continue;
      if (Status st = ValidateBlockProps(block->Component, block->Props); !st) return st;
    }
  }
  return {};
}

Status Validator::ValidateRequiredSlots(const PageDocument& page, const LayoutEntry& layout) const {
  for (const LayoutSlot& slot : layout.Slots) {
    if (!slot.Required) continue;
    auto it = page.Regions.find(slot.Name);
    // The region must exist, but it may have no children: an empty region still satisfies a
    // required slot.
    if (it == page.Regions.end() || !it->second) {
      return Fail(NewValidationError("", "$.regions." + slot.Name,
                                     fmt::format("required slot {} has no region", Quote(slot.Name))));
    }
  }
  return {};
}

Status Validator::ValidateRenderModeConsistency(
    const std::map<std::string, ComponentEntry>& components, const PageDocument& page) const {
  auto problem = [](std::string path, std::string message) {
    return Fail(NewValidationError("", std::move(path), std::move(message)));
  };
  const bool ssrPage = page.RenderMode == kRenderModeSSRPage;
  for (const auto& [slot, region] : page.Regions) {
    if (!region) continue;
    for (const Node& child : region->Children) {
      const BlockNode* block = std::get_if<BlockNode>(&child);
      if (block == nullptr) continue;
      auto it = components.find(block->Component);
      if (it == components.end()) {
        return problem("$.regions", fmt::format("unknown component {}", Quote(block->Component)));
      }
      const ComponentRenderModes& modes = it->second.RenderModes;
      const BlockRenderHints& hints = block->RenderHints;
      // Islands follow their own rules. The mode must be "ssr" or "client", and the component must
      // support that mode.
      if (hints.IsIsland) {
        if (hints.IslandMode != "ssr" && hints.IslandMode != "client") {
          return problem("$.regions",
                         fmt::format("island block {} must declare islandMode", Quote(block->ID)));
        }
        if (hints.IslandMode == "ssr" && !modes.SSR) {
          return problem("$.regions", fmt::format("component {} does not support SSR islands",
                                                  Quote(block->Component)));
        }
        if (hints.IslandMode == "client" && !modes.ClientIsland) {
          return problem("$.regions", fmt::format("component {} does not support client islands",
                                                  Quote(block->Component)));
        }
        if (hints.NeedsSSR && hints.VaryDimensions.empty()) {
          return problem("$.regions", fmt::format("SSR island block {} must declare varyDimensions",
                                                  Quote(block->ID)));
        }
        // An island skips the two page-level checks below, so a block with CanStatic false may sit
        // on a static page as long as it is an island.
        continue;
      }
      // The path is "$.renderMode" because the page's mode decides this: the same block passes
      // this check on an SSR page.
      if (!hints.CanStatic && !ssrPage) {
        return problem("$.renderMode", fmt::format("block {} cannot be static without island mode",
                                                   Quote(block->ID)));
      }
      // Support for SSR is required only of blocks that need it; other blocks may appear on an SSR
      // page without it.
      if (ssrPage && hints.NeedsSSR && !modes.SSR) {
        return problem("$.regions",
                       fmt::format("component {} does not support SSR", Quote(block->Component)));
      }
    }
  }
  return {};
}

}  // namespace ozt::manifest
