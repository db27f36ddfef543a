#include "manifest/registry.h"

#include <set>

#include "platform/fs.h"

namespace ozt::manifest {

namespace {

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

Error typeError(const json::Value& v, std::string_view where, std::string_view want) {
  std::string got(json::TypeName(v.type()));
  if (v.isNumber() && !v.numberLiteral().empty()) got += " " + v.numberLiteral();
  return Errorf("json: cannot unmarshal {} into {} of type {}", got, where, want);
}

// Null and absent both leave the field empty.
const json::Value* member(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (v == nullptr || v->isNull()) return nullptr;
  return v;
}

Status readText(const json::Value& object, std::string_view name, std::string_view where,
                std::string& out) {
  const json::Value* v = member(object, name);
  if (v == nullptr) return {};
  if (!v->isString()) return Fail(typeError(*v, where, "string"));
  out = v->asString();
  return {};
}

Status readOptionalText(const json::Value& object, std::string_view name, std::string_view where,
                        std::optional<std::string>& out) {
  const json::Value* v = member(object, name);
  if (v == nullptr) return {};
  if (!v->isString()) return Fail(typeError(*v, where, "string"));
  out = v->asString();
  return {};
}

Status readBool(const json::Value& object, std::string_view name, std::string_view where,
                bool& out) {
  const json::Value* v = member(object, name);
  if (v == nullptr) return {};
  if (!v->isBool()) return Fail(typeError(*v, where, "bool"));
  out = v->asBool();
  return {};
}

Status readTextList(const json::Value& object, std::string_view name, std::string_view where,
                    std::vector<std::string>& out) {
  const json::Value* v = member(object, name);
  if (v == nullptr) return {};
  if (!v->isArray()) return Fail(typeError(*v, where, "[]string"));
  for (const json::Value& item : v->asArray()) {
    if (!item.isString()) return Fail(typeError(item, where, "string"));
    out.push_back(item.asString());
  }
  return {};
}

Status requireObject(const json::Value& v, std::string_view where, std::string_view type) {
  if (!v.isObject()) return Fail(typeError(v, where, type));
  return {};
}

#define OZT_TRY(expr)                                    \
  do {                                                   \
    if (Status ozt_try_status = (expr); !ozt_try_status) \
      return Fail(ozt_try_status.error());               \
  } while (0)

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), with plausible field ranges.
bool isRFC3339(std::string_view s) {
  auto digits = [&](size_t at, size_t n) {
    if (at + n > s.size()) return -1;
    int value = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      value = value * 10 + (s[i] - '0');
    }
    return value;
  };
  if (s.size() < 20) return false;
  int month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
      second = digits(17, 2);
  if (digits(0, 4) < 0 || s[4] != '-' || month < 1 || month > 12 || s[7] != '-' || day < 1 ||
      day > 31 || s[10] != 'T' || hour < 0 || hour > 23 || s[13] != ':' || minute < 0 ||
      minute > 59 || s[16] != ':' || second < 0 || second > 60) {
    return false;
  }
  size_t i = 19;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i == s.size() - 1 && s[i] == 'Z') return true;
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || s[i + 3] != ':') return false;
  int oh = digits(i + 1, 2), om = digits(i + 4, 2);
  return oh >= 0 && oh <= 23 && om >= 0 && om <= 59;
}

}  // namespace

Result<ComponentRenderModes> DecodeRenderModes(const json::Value& value) {
  ComponentRenderModes m;
  OZT_TRY(requireObject(value, "renderModes", "manifest.ComponentRenderModes"));
  OZT_TRY(readBool(value, "static", "renderModes.static", m.Static));
  OZT_TRY(readBool(value, "ssr", "renderModes.ssr", m.SSR));
  OZT_TRY(readBool(value, "clientIsland", "renderModes.clientIsland", m.ClientIsland));
  OZT_TRY(readBool(value, "canStatic", "renderModes.canStatic", m.CanStatic));
  OZT_TRY(readBool(value, "canSSR", "renderModes.canSSR", m.CanSSR));
  OZT_TRY(readBool(value, "canClientIsland", "renderModes.canClientIsland", m.CanClientIsland));
  // Either key of a pair enables the capability, whichever the SDK version wrote.
  m.Static = m.Static || m.CanStatic;
  m.SSR = m.SSR || m.CanSSR;
  m.ClientIsland = m.ClientIsland || m.CanClientIsland;
  m.CanStatic = m.Static;
  m.CanSSR = m.SSR;
  m.CanClientIsland = m.ClientIsland;
  return m;
}

Result<ImageSlotContract> DecodeImageSlotContract(const json::Value& value) {
  ImageSlotContract c;
  if (value.isNull()) return c;
  OZT_TRY(requireObject(value, "imageSlots", "manifest.ImageSlotContract"));
  if (const json::Value* outputs = member(value, "outputs")) {
    if (!outputs->isArray()) return Fail(typeError(*outputs, "imageSlots.outputs", "[]SlotOutput"));
    for (const json::Value& item : outputs->asArray()) {
      SlotOutput o;
      if (!item.isNull()) {
        OZT_TRY(requireObject(item, "imageSlots.outputs", "manifest.SlotOutput"));
        OZT_TRY(readText(item, "aspectRatio", "imageSlots.outputs.aspectRatio", o.AspectRatio));
        if (const json::Value* widths = member(item, "widths")) {
          if (!widths->isArray()) {
            return Fail(typeError(*widths, "imageSlots.outputs.widths", "[]int"));
          }
          for (const json::Value& w : widths->asArray()) {
            std::optional<int64_t> n = w.isNumber() ? w.asInt64() : std::nullopt;
            if (!n) return Fail(typeError(w, "imageSlots.outputs.widths", "int"));
            o.Widths.push_back(*n);
          }
        }
        OZT_TRY(readOptionalText(item, "media", "imageSlots.outputs.media", o.Media));
      }
      c.Outputs.push_back(std::move(o));
    }
  }
  OZT_TRY(readTextList(value, "formats", "imageSlots.formats", c.Formats));
  OZT_TRY(readText(value, "sizes", "imageSlots.sizes", c.Sizes));
  return c;
}

Result<ComponentEntry> DecodeComponentEntry(const json::Value& value) {
  ComponentEntry e;
  if (value.isNull()) return e;
  OZT_TRY(requireObject(value, "components", "manifest.ComponentEntry"));
  OZT_TRY(readText(value, "name", "components.name", e.Name));
  OZT_TRY(readText(value, "schemaFile", "components.schemaFile", e.SchemaFile));
  std::optional<ComponentRenderModes> render, renderModes;
  if (const json::Value* v = member(value, "render")) {
    Result<ComponentRenderModes> m = DecodeRenderModes(*v);
    if (!m) return Fail(m.error());
    render = *m;
  }
  if (const json::Value* v = member(value, "renderModes")) {
    Result<ComponentRenderModes> m = DecodeRenderModes(*v);
    if (!m) return Fail(m.error());
    renderModes = *m;
  }
  OZT_TRY(readOptionalText(value, "defaultIslandMode", "components.defaultIslandMode",
                           e.DefaultIslandMode));
  OZT_TRY(readTextList(value, "vary", "components.vary", e.Vary));
  OZT_TRY(readTextList(value, "varyDimensions", "components.varyDimensions", e.VaryDimensions));
  if (const json::Value* slots = member(value, "imageSlots")) {
    if (!slots->isObject()) {
      return Fail(typeError(*slots, "components.imageSlots", "map[string]ImageSlotContract"));
    }
    for (const json::Member& m : slots->asObject()) {
      Result<ImageSlotContract> c = DecodeImageSlotContract(m.value);
      if (!c) return Fail(c.error());
      e.ImageSlots[m.name] = std::move(*c);
    }
  }
  // The legacy key and the current one fill each other.
  if (e.VaryDimensions.empty()) e.VaryDimensions = e.Vary;
  if (e.Vary.empty()) e.Vary = e.VaryDimensions;
  // The current object wins outright; the legacy one is only a fallback.
  ComponentRenderModes chosen = renderModes ? *renderModes : render.value_or(ComponentRenderModes{});
  e.Render = chosen;
  e.RenderModes = chosen;
  return e;
}

Result<Registry> DecodeRegistry(const json::Value& value) {
  Registry r;
  if (value.isNull()) return r;
  OZT_TRY(requireObject(value, "registry", "manifest.Registry"));
  OZT_TRY(readText(value, "manifestVersion", "manifestVersion", r.ManifestVersion));
  if (const json::Value* v = member(value, "generatedAt")) {
    if (!v->isString()) return Fail(typeError(*v, "generatedAt", "time.Time"));
    if (!isRFC3339(v->asString())) {
      return Fail(Errorf("generatedAt: {} is not an RFC 3339 time", Quote(v->asString())));
    }
    r.GeneratedAt = v->asString();
  }
  if (const json::Value* list = member(value, "components")) {
    if (!list->isArray()) return Fail(typeError(*list, "components", "[]ComponentEntry"));
    for (const json::Value& item : list->asArray()) {
      Result<ComponentEntry> e = DecodeComponentEntry(item);
      if (!e) return Fail(e.error());
      r.Components.push_back(std::move(*e));
    }
  }
  if (const json::Value* list = member(value, "layouts")) {
    if (!list->isArray()) return Fail(typeError(*list, "layouts", "[]LayoutEntry"));
    for (const json::Value& item : list->asArray()) {
      LayoutEntry layout;
      if (!item.isNull()) {
        OZT_TRY(requireObject(item, "layouts", "manifest.LayoutEntry"));
        OZT_TRY(readText(item, "name", "layouts.name", layout.Name));
        if (const json::Value* slots = member(item, "slots")) {
          if (!slots->isArray()) return Fail(typeError(*slots, "layouts.slots", "[]LayoutSlot"));
          for (const json::Value& s : slots->asArray()) {
            LayoutSlot slot;
            if (!s.isNull()) {
              OZT_TRY(requireObject(s, "layouts.slots", "manifest.LayoutSlot"));
              OZT_TRY(readText(s, "name", "layouts.slots.name", slot.Name));
              OZT_TRY(readBool(s, "required", "layouts.slots.required", slot.Required));
            }
            layout.Slots.push_back(std::move(slot));
          }
        }
      }
      r.Layouts.push_back(std::move(layout));
    }
  }
  return r;
}

Result<Registry> ParseRegistry(std::string_view text) {
  Result<json::Value> value = json::Parse(text);
  if (!value) return Fail(value.error());
  return DecodeRegistry(*value);
}

Status Registry::Validate() const {
  std::vector<Error> problems;
  if (ManifestVersion != "1") problems.push_back(Errorf("manifestVersion must be {}", Quote("1")));

  std::set<std::string> componentNames;
  for (size_t i = 0; i < Components.size(); ++i) {
    const ComponentEntry& c = Components[i];
    if (isBlank(c.Name)) problems.push_back(Errorf("components[{}].name is required", i));
    if (!componentNames.insert(c.Name).second) {
      problems.push_back(Errorf("duplicate component name {}", Quote(c.Name)));
    }
    if (isBlank(c.SchemaFile)) problems.push_back(Errorf("components[{}].schemaFile is required", i));
    const ComponentRenderModes& m = c.RenderModes;
    if (!m.Static && !m.SSR && !m.ClientIsland) {
      problems.push_back(
          Errorf("components[{}].renderModes must enable at least one render mode", i));
    }
    if (c.DefaultIslandMode && !c.DefaultIslandMode->empty() && *c.DefaultIslandMode != "ssr" &&
        *c.DefaultIslandMode != "client") {
      problems.push_back(Errorf("components[{}].defaultIslandMode must be ssr or client", i));
    }
    if (!m.Static && m.SSR && c.VaryDimensions.empty()) {
      problems.push_back(
          Errorf("components[{}] {} is SSR-only and should declare varyDimensions", i, Quote(c.Name)));
    }
    for (const auto& [key, slot] : c.ImageSlots) {
      if (isBlank(key)) problems.push_back(Errorf("components[{}].imageSlots has empty key", i));
      std::string q = Quote(key);
      if (slot.Outputs.empty()) {
        problems.push_back(Errorf("components[{}].imageSlots[{}].outputs is required", i, q));
      }
      if (slot.Formats.empty()) {
        problems.push_back(Errorf("components[{}].imageSlots[{}].formats is required", i, q));
      }
      if (isBlank(slot.Sizes)) {
        problems.push_back(Errorf("components[{}].imageSlots[{}].sizes is required", i, q));
      }
      for (size_t j = 0; j < slot.Outputs.size(); ++j) {
        const SlotOutput& o = slot.Outputs[j];
        if (isBlank(o.AspectRatio)) {
          problems.push_back(
              Errorf("components[{}].imageSlots[{}].outputs[{}].aspectRatio is required", i, q, j));
        }
        if (o.Widths.empty()) {
          problems.push_back(
              Errorf("components[{}].imageSlots[{}].outputs[{}].widths is required", i, q, j));
        }
      }
    }
  }

  std::set<std::string> layoutNames;
  for (size_t j = 0; j < Layouts.size(); ++j) {
    const LayoutEntry& layout = Layouts[j];
    if (isBlank(layout.Name)) problems.push_back(Errorf("layouts[{}].name is required", j));
    if (!layoutNames.insert(layout.Name).second) {
      problems.push_back(Errorf("duplicate layout name {}", Quote(layout.Name)));
    }
    std::set<std::string> slotNames;
    for (size_t k = 0; k < layout.Slots.size(); ++k) {
      const LayoutSlot& slot = layout.Slots[k];
      if (isBlank(slot.Name)) problems.push_back(Errorf("layouts[{}].slots[{}].name is required", j, k));
      if (!slotNames.insert(slot.Name).second) {
        problems.push_back(
            Errorf("duplicate slot name {} in layout {}", Quote(slot.Name), Quote(layout.Name)));
      }
    }
  }
  if (problems.empty()) return {};
  return Fail(Join(std::move(problems)));
}

std::map<std::string, ComponentEntry> Registry::ComponentMap() const {
  std::map<std::string, ComponentEntry> out;
  for (const ComponentEntry& c : Components) out[c.Name] = c;
  return out;
}

std::map<std::string, LayoutEntry> Registry::LayoutMap() const {
  std::map<std::string, LayoutEntry> out;
  for (const LayoutEntry& l : Layouts) out[l.Name] = l;
  return out;
}

Result<Registry> LoadRegistry(const Context& ctx, const std::string& siteDir) {
  if (Status st = ctx.Check(); !st) return Fail(st.error());
  std::string schemaDir = fs::CleanSlashPath(siteDir.empty() ? ".ozt" : siteDir + "/.ozt");
  Result<std::string> data = fs::ReadFile(schemaDir + "/registry.json");
  if (!data) return Fail(Errorf("load registry: {}", data.error()));
  Result<Registry> registry = ParseRegistry(*data);
  if (!registry) return Fail(Errorf("parse registry: {}", registry.error()));
  registry->SchemaDir = schemaDir;
  if (Status st = registry->Validate(); !st) return Fail(st.error());
  return std::move(*registry);
}

void WriteImageSlotContract(json::Writer& w, const ImageSlotContract& contract) {
  w.beginObject().key("outputs").beginArray();
  for (const SlotOutput& o : contract.Outputs) {
    w.beginObject().key("aspectRatio").string(o.AspectRatio).key("widths").beginArray();
    for (int64_t width : o.Widths) w.integer(width);
    w.endArray();
    if (o.Media) w.key("media").string(*o.Media);
    w.endObject();
  }
  w.endArray().key("formats").beginArray();
  for (const std::string& f : contract.Formats) w.string(f);
  w.endArray().key("sizes").string(contract.Sizes).endObject();
}

}  // namespace ozt::manifest
