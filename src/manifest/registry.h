// The compiled component and layout registry (.ozt/registry.json), written by the frontend
// SDK's registry compile and read here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace ozt::manifest {

// One picture source of an image slot.
struct SlotOutput {
  std::string AspectRatio;
  std::vector<int64_t> Widths;
  std::optional<std::string> Media;
};

// What an image slot of a component's props asks for.
struct ImageSlotContract {
  std::vector<SlotOutput> Outputs;
  std::vector<std::string> Formats;
  std::string Sizes;
};

// Current keys (Static, SSR, ClientIsland) and legacy keys (Can...) of the same three
// capabilities; after decoding each pair holds the OR of both.
struct ComponentRenderModes {
  bool Static = false;
  bool SSR = false;
  bool ClientIsland = false;
  bool CanStatic = false;
  bool CanSSR = false;
  bool CanClientIsland = false;
  bool operator==(const ComponentRenderModes&) const = default;
};

struct ComponentEntry {
  std::string Name;
  std::string SchemaFile;
  ComponentRenderModes Render;
  ComponentRenderModes RenderModes;
  std::optional<std::string> DefaultIslandMode;
  std::vector<std::string> Vary;
  std::vector<std::string> VaryDimensions;
  std::map<std::string, ImageSlotContract> ImageSlots;
};

struct LayoutSlot {
  std::string Name;
  bool Required = false;
};

struct LayoutEntry {
  std::string Name;
  std::vector<LayoutSlot> Slots;
};

struct Registry {
  std::string ManifestVersion;
  std::string GeneratedAt;  // RFC 3339 text; empty is the zero time
  std::vector<ComponentEntry> Components;
  std::vector<LayoutEntry> Layouts;
  std::string SchemaDir;

  // Every problem, one joined error; nothing when valid.
  Status Validate() const;
  // By name; when names repeat the later entry wins.
  std::map<std::string, ComponentEntry> ComponentMap() const;
  std::map<std::string, LayoutEntry> LayoutMap() const;
};

// Reads, decodes and validates <siteDir>/.ozt/registry.json.
Result<Registry> LoadRegistry(const Context& ctx, const std::string& siteDir);

// Decoding of the JSON forms (no validation). Keys the records do not define are ignored.
Result<Registry> ParseRegistry(std::string_view text);
Result<Registry> DecodeRegistry(const json::Value& value);
Result<ComponentEntry> DecodeComponentEntry(const json::Value& value);
Result<ComponentRenderModes> DecodeRenderModes(const json::Value& value);
Result<ImageSlotContract> DecodeImageSlotContract(const json::Value& value);

// The image slot contract's JSON form (media left out when absent).
void WriteImageSlotContract(json::Writer& w, const ImageSlotContract& contract);

}  // namespace ozt::manifest
