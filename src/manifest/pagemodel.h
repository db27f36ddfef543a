// The page document as the renderer receives it: path, layout, locale, head metadata, the
// regions that fill the layout's slots, and the render mode.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace ozt::manifest {

// One of "static", "ssr-page", "ssr-island", "client-island", "prerender-on-demand",
// "static-with-fragments".
class RenderMode {
 public:
  RenderMode() = default;
  RenderMode(std::string value) : value_(std::move(value)) {}
  RenderMode(const char* value) : value_(value) {}
  const std::string& str() const { return value_; }
  bool Valid() const;
  bool operator==(const RenderMode&) const = default;

 private:
  std::string value_;
};

inline const RenderMode kRenderModeSSRPage{"ssr-page"};

struct AlternateLocale {
  std::string Locale;
  std::string Path;
};

struct PageMetadata {
  std::string Title;
  std::string Description;
  std::map<std::string, std::string> OpenGraph;
  std::string CanonicalURL;
  std::vector<AlternateLocale> AlternateLocales;
  std::vector<std::string> CustomHead;
};

struct BlockRenderHints {
  bool CanStatic = false;
  bool NeedsSSR = false;
  bool IsIsland = false;
  std::string IslandMode;  // "ssr" or "client"
  std::vector<std::string> VaryDimensions;
};

struct BlockNode {
  std::string Kind = "block";
  std::string ID;
  std::string Component;
  json::Value Props;  // an object, or null when absent
  BlockRenderHints RenderHints;
  std::string ContentRef;
};

struct FragmentRefNode {
  std::string Kind = "fragment-ref";
  std::string FragmentID;
  bool Inline = false;
};

using Node = std::variant<BlockNode, FragmentRefNode>;

struct RegionNode {
  std::string Kind;  // written as "region" when empty
  std::string Name;
  std::vector<Node> Children;
};

struct PageDocument {
  std::string Path;
  std::string Layout;
  std::string Locale;
  PageMetadata Metadata;
  // Slot name to region; a null region is kept as an empty optional.
  std::map<std::string, std::optional<RegionNode>> Regions;
  ::ozt::manifest::RenderMode RenderMode;
};

// JSON forms. Decoding tells nodes apart by their "kind" member.
void WriteRegionNode(json::Writer& w, const RegionNode& region);
std::string EncodeRegionNode(const RegionNode& region);
Result<RegionNode> DecodeRegionNode(const json::Value& value);
Result<RegionNode> ParseRegionNode(std::string_view text);
Result<Node> DecodeNode(const json::Value& value);

std::string EncodePageDocument(const PageDocument& page, int indent = 0);
Result<PageDocument> DecodePageDocument(const json::Value& value);
Result<PageDocument> ParsePageDocument(std::string_view text);

}  // namespace ozt::manifest
