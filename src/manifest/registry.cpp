/*
 * Reads the component and layout registry from JSON, checks it, and can write image slot contracts
 * back out. LoadRegistry runs the whole path: it reads the file, passes the text through
 * ParseRegistry to DecodeRegistry, fills in SchemaDir and then calls Validate. Decoding handles
 * the shape of the JSON and folds legacy keys into current ones, while Validate applies the rules
 * on the resulting values. A Registry obtained from ParseRegistry or DecodeRegistry has not been
 * through Validate and has an empty SchemaDir.
 */
#include "manifest/registry.h"

#include <set>

#include "platform/fs.h"
#include "platform/json_record.h"

namespace ozt::manifest {

namespace {

// An empty string counts as blank too, since the search then finds nothing. Just these six ASCII
// characters are white space here; a no-break space makes the text non-blank.
bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), with plausible field ranges.
bool isRFC3339(std::string_view s) {
  // Gives -1 when the range runs past the end or holds a non-digit. The lower bounds tested by the
  // callers turn that -1 into a refusal.
  auto digits = [&](size_t at, size_t n) {
    if (at + n > s.size()) return -1;
    int value = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      value = value * 10 + (s[i] - '0');
    }
    return value;
  };
  // The shortest form, 19 characters of date and time plus "Z", has 20. This check keeps the fixed
  // positions read below, up to s[19], within the text.
  if (s.size() < 20) return false;
  int month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
      second = digits(17, 2);
  // The second may be 60, which RFC 3339 allows for leap seconds.
  if (digits(0, 4) < 0 || s[4] != '-' || month < 1 || month > 12 || s[7] != '-' || day < 1 ||
      day > 31 || s[10] != 'T' || hour < 0 || hour > 23 || s[13] != ':' || minute < 0 ||
      minute > 59 || s[16] != ':' || second < 0 || second > 60) {
    return false;
  }
  size_t i = 19;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A dot must be followed by at least one digit, so "12:00:00.Z" is refused.
    if (i == start) return false;
  }
  if (i == s.size() - 1 && s[i] == 'Z') return true;
  // An offset such as "+05:30" is exactly six characters and must end the text. The length is
  // compared first, so s[i] is not read when a fraction ran to the end with no zone after it.
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || s[i + 3] != ':') return false;
  int oh = digits(i + 1, 2), om = digits(i + 4, 2);
  return oh >= 0 && oh <= 23 && om >= 0 && om <= 59;
}

}  // namespace

namespace {

// Either key of a pair enables the capability, whichever the SDK version wrote.
ComponentRenderModes decodeRenderModes(json::RecordReader& r) {
  // An explicit false does not switch a mode off when the other key of the pair is true: "ssr":
  // false with "canSSR": true decodes as SSR enabled.
  ComponentRenderModes m;
  r.boolean("static", m.Static);
  r.boolean("ssr", m.SSR);
  r.boolean("clientIsland", m.ClientIsland);
  r.boolean("canStatic", m.CanStatic);
  r.boolean("canSSR", m.CanSSR);
  r.boolean("canClientIsland", m.CanClientIsland);
  m.Static = m.Static || m.CanStatic;
  m.SSR = m.SSR || m.CanSSR;
  m.ClientIsland = m.ClientIsland || m.CanClientIsland;
  // Copying back has to follow the three ORs above, or a mode set through the current key alone
  // would be lost from its legacy twin.
  m.CanStatic = m.Static;
  m.CanSSR = m.SSR;
  m.CanClientIsland = m.ClientIsland;
  return m;
}

ImageSlotContract decodeImageSlotContract(json::RecordReader& r) {
  ImageSlotContract c;
  if (const json::Array* outputs = r.list("outputs", "[]SlotOutput")) {
    for (const json::Value& item : *outputs) {
      SlotOutput o;
      // An item that yields no reader still adds a default SlotOutput below, so positions in
      // Outputs match positions in the JSON array.
      if (json::RecordReader out = r.item("outputs", item, "SlotOutput")) {
        out.text("aspectRatio", o.AspectRatio);
        out.integerList("widths", o.Widths);
        out.text("media", o.Media);
      }
      c.Outputs.push_back(std::move(o));
    }
  }
  r.textList("formats", c.Formats);
  r.text("sizes", c.Sizes);
  return c;
}

ComponentEntry decodeComponentEntry(json::RecordReader& r) {
  ComponentEntry e;
  r.text("name", e.Name);
  r.text("schemaFile", e.SchemaFile);
  // The optionals keep an absent object apart from one that has every mode off, which matters for
  // the choice made at the end.
  std::optional<ComponentRenderModes> render, renderModes;
  if (json::RecordReader m = r.record("render", "ComponentRenderModes")) {
    render = decodeRenderModes(m);
  }
  if (json::RecordReader m = r.record("renderModes", "ComponentRenderModes")) {
    renderModes = decodeRenderModes(m);
  }
  r.text("defaultIslandMode", e.DefaultIslandMode);
  r.textList("vary", e.Vary);
  r.textList("varyDimensions", e.VaryDimensions);
  if (const json::Object* slots = r.map("imageSlots", "map[string]ImageSlotContract")) {
    for (const json::Member& m : *slots) {
      json::RecordReader slot = r.item("imageSlots", m.value, "ImageSlotContract");
      // A slot whose value yields no reader keeps its key with an empty contract.
      e.ImageSlots[m.name] = slot ? decodeImageSlotContract(slot) : ImageSlotContract{};
    }
  }
  // The legacy key and the current one fill each other.
  if (e.VaryDimensions.empty()) e.VaryDimensions = e.Vary;
  // This copies only when "vary" was empty and "varyDimensions" was not. When both lists are given
  // each keeps its own content, and when both are empty they stay empty.
  if (e.Vary.empty()) e.Vary = e.VaryDimensions;
  // The current object wins outright; the legacy one is only a fallback.
  ComponentRenderModes chosen = renderModes ? *renderModes : render.value_or(ComponentRenderModes{});
  // Both fields get the same value, so later code may read either one. A "renderModes" object with
  // every mode off still beats a "render" object that enables some.
  e.Render = chosen;
  e.RenderModes = chosen;
  return e;
}

}  // namespace

// The three public decoders below wrap the file-local ones, which expect a reader already opened
// on the record. DecodeRegistry calls the local functions directly, so that nested entries report
// into its own decoder.
Result<ComponentRenderModes> DecodeRenderModes(const json::Value& value) {
  return json::DecodeWhole<ComponentRenderModes>(value, "ComponentRenderModes", decodeRenderModes);
}

Result<ImageSlotContract> DecodeImageSlotContract(const json::Value& value) {
  return json::DecodeWhole<ImageSlotContract>(value, "ImageSlotContract", decodeImageSlotContract);
}

Result<ComponentEntry> DecodeComponentEntry(const json::Value& value) {
  return json::DecodeWhole<ComponentEntry>(value, "ComponentEntry", decodeComponentEntry);
}

Result<Registry> DecodeRegistry(const json::Value& value) {
  Registry reg;
  // One decoder serves the whole tree. Reading carries on after a bad field, and the outcome is
  // looked at once, after the last list.
  json::RecordDecoder d;
  json::RecordReader r = d.record(value, "Registry");
  r.text("manifestVersion", reg.ManifestVersion);
  // Read as a raw value because both its type and its format need checking. When there is no
  // value, GeneratedAt stays empty.
  if (const json::Value* v = r.any("generatedAt")) {
    if (!v->isString()) {
      r.mismatch("generatedAt", *v, "time.Time");
    } else if (!isRFC3339(v->asString())) {
      d.fail(Errorf("generatedAt: {} is not an RFC 3339 time", Quote(v->asString())));
    } else {
      // The text is stored as written, with its fraction and offset; nothing is converted to UTC.
      reg.GeneratedAt = v->asString();
    }
  }
  if (const json::Array* list = r.list("components", "[]ComponentEntry")) {
    for (const json::Value& item : *list) {
      json::RecordReader entry = r.item("components", item, "ComponentEntry");
      // A default entry takes the place of an unreadable one, so the indexes in the list stay
      // aligned with the JSON.
      reg.Components.push_back(entry ? decodeComponentEntry(entry) : ComponentEntry{});
    }
  }
  if (const json::Array* list = r.list("layouts", "[]LayoutEntry")) {
    for (const json::Value& item : *list) {
      LayoutEntry layout;
      if (json::RecordReader l = r.item("layouts", item, "LayoutEntry")) {
        l.text("name", layout.Name);
        if (const json::Array* slots = l.list("slots", "[]LayoutSlot")) {
          for (const json::Value& s : *slots) {
            LayoutSlot slot;
            // Slots are read through the layout's own reader, not the registry's, because "slots"
            // is a key of that layout.
            if (json::RecordReader sr = l.item("slots", s, "LayoutSlot")) {
              sr.text("name", slot.Name);
              sr.boolean("required", slot.Required);
            }
            layout.Slots.push_back(std::move(slot));
          }
        }
      }
      reg.Layouts.push_back(std::move(layout));
    }
  }
  // At this point reg may hold defaults where fields failed to decode, so it is dropped whole on
  // failure.
  if (!d.ok()) return Fail(d.error());
  return reg;
}

Result<Registry> ParseRegistry(std::string_view text) {
  Result<json::Value> value = json::ParseDocument(text);
  if (!value) return Fail(value.error());
  return DecodeRegistry(*value);
}

// Problems are collected rather than returned at the first one, so each check has to cope with
// entries that already failed an earlier check.
Status Registry::Validate() const {
  std::vector<Error> problems;
  // The version is compared as text: "1.0" and an empty version both fail.
  if (ManifestVersion != "1") problems.push_back(Errorf("manifestVersion must be {}", Quote("1")));

  std::set<std::string> componentNames;
  for (size_t i = 0; i < Components.size(); ++i) {
    const ComponentEntry& c = Components[i];
    if (isBlank(c.Name)) problems.push_back(Errorf("components[{}].name is required", i));
    // Blank names go into the set as well, so two components with empty names yield two "required"
    // problems and one "duplicate" problem.
    if (!componentNames.insert(c.Name).second) {
      problems.push_back(Errorf("duplicate component name {}", Quote(c.Name)));
    }
    if (isBlank(c.SchemaFile)) problems.push_back(Errorf("components[{}].schemaFile is required", i));
    // Reads RenderModes alone, relying on decoding having merged the legacy keys. A Registry built
    // by hand must fill this field.
    const ComponentRenderModes& m = c.RenderModes;
    if (!m.Static && !m.SSR && !m.ClientIsland) {
      problems.push_back(
          Errorf("components[{}].renderModes must enable at least one render mode", i));
    }
    // An absent mode and an empty one are both accepted; only other text has to be "ssr" or
    // "client".
    if (c.DefaultIslandMode && !c.DefaultIslandMode->empty() && *c.DefaultIslandMode != "ssr" &&
        *c.DefaultIslandMode != "client") {
      problems.push_back(Errorf("components[{}].defaultIslandMode must be ssr or client", i));
    }
    // ClientIsland is not consulted, so a component with SSR and client islands but no static mode
    // must declare varyDimensions as well.
    if (!m.Static && m.SSR && c.VaryDimensions.empty()) {
      problems.push_back(
          Errorf("components[{}] {} is SSR-only and should declare varyDimensions", i, Quote(c.Name)));
    }
    for (const auto& [key, slot] : c.ImageSlots) {
      // A blank key is reported and its contract is still checked, so one slot can add several
      // problems.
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
        // A width below 1 asks for no image at all; the planner would otherwise fall back to
        // whatever size the DAM record claims.
        for (size_t k = 0; k < o.Widths.size(); ++k) {
          // Indexes in the message count from zero: widths of 640 and 0 report widths[1].
          if (o.Widths[k] < 1) {
            problems.push_back(Errorf("components[{}].imageSlots[{}].outputs[{}].widths[{}] must be at least 1",
                                      i, q, j, k));
          }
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
    // Created anew for each layout, so two layouts may both have a slot of the same name.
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

// The map holds copies, so it stays valid after the Registry is gone and does not follow later
// changes to it.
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
  // The context is checked once, before the file is read; cancelling after that does not stop the
  // load.
  if (Status st = ctx.Check(); !st) return Fail(st.error());
  // An empty siteDir means the current directory. Without the special case the path would become
  // "/.ozt" at the file system root.
  std::string schemaDir = fs::CleanSlashPath(siteDir.empty() ? ".ozt" : siteDir + "/.ozt");
  Result<std::string> data = fs::ReadFile(schemaDir + "/registry.json");
  if (!data) return Fail(Errorf("load registry: {}", data.error()));
  Result<Registry> registry = ParseRegistry(*data);
  if (!registry) return Fail(Errorf("parse registry: {}", registry.error()));
  // SchemaDir does not come from the JSON. NewValidator builds the schema paths from it, so it
  // must be set before the registry is handed on.
  registry->SchemaDir = schemaDir;
  // Validation problems are returned without a prefix, unlike the read and parse failures above.
  if (Status st = registry->Validate(); !st) return Fail(st.error());
  return std::move(*registry);
}

// Empty lists are written as empty arrays, so outputs, widths and formats are present in the
// output even with no items.
void WriteImageSlotContract(json::Writer& w, const ImageSlotContract& contract) {
  w.beginObject().key("outputs").beginArray();
  for (const SlotOutput& o : contract.Outputs) {
    w.beginObject().key("aspectRatio").string(o.AspectRatio).key("widths").beginArray();
    for (int64_t width : o.Widths) w.integer(width);
    w.endArray();
    // An absent media is left out, but one that is present and empty is written as an empty
    // string, which keeps the two cases apart.
    if (o.Media) w.key("media").string(*o.Media);
    w.endObject();
  }
  w.endArray().key("formats").beginArray();
  for (const std::string& f : contract.Formats) w.string(f);
  w.endArray().key("sizes").string(contract.Sizes).endObject();
}

}  // namespace ozt::manifest
