/*
 * Converts page documents, regions and nodes between JSON and the C++ records. The parsing
 * functions turn text into a JSON value and hand it to the decoders, which go down from page to
 * region to node and pick the node type by its "kind". Field readers do not return their errors;
 * these gather in a RecordDecoder, which has to be checked before a result is used. Encoding walks
 * the same tree through one shared json::Writer, so the order of the calls is the order of the
 * output.
 */
#include "manifest/pagemodel.h"

#include "platform/json_record.h"

namespace ozt::manifest {

// Compares the whole string, case included, so an empty mode is not valid. Decoding a page does
// not call this; a caller that needs a known mode has to ask.
bool RenderMode::Valid() const {
  return value_ == "static" || value_ == "ssr-page" || value_ == "ssr-island" ||
         value_ == "client-island" || value_ == "prerender-on-demand" ||
         value_ == "static-with-fragments";
}

namespace {

// Returns a block even when a field had the wrong type. The error sits in the decoder behind `r`,
// so the caller must check that decoder before using the result.
BlockNode decodeBlock(json::RecordReader& r) {
  BlockNode b;
  r.text("kind", b.Kind);
  r.text("id", b.ID);
  r.text("component", b.Component);
  // map() is asked first as the type check, so any() is dereferenced only when the member is known
  // to be an object. Otherwise Props stays null.
  if (r.map("props", "map[string]any") != nullptr) b.Props = *r.any("props");
  if (json::RecordReader hints = r.record("renderHints", "BlockRenderHints")) {
    BlockRenderHints& h = b.RenderHints;
    hints.boolean("canStatic", h.CanStatic);
    hints.boolean("needsSSR", h.NeedsSSR);
    hints.boolean("isIsland", h.IsIsland);
    hints.text("islandMode", h.IslandMode);
    hints.textList("varyDimensions", h.VaryDimensions);
  }
  r.text("contentRef", b.ContentRef);
  return b;
}

FragmentRefNode decodeFragmentRef(json::RecordReader& r) {
  FragmentRefNode f;
  r.text("kind", f.Kind);
  r.text("fragmentId", f.FragmentID);
  r.boolean("inline", f.Inline);
  return f;
}

// Empty islandMode, varyDimensions and contentRef are left out, whereas the boolean hints and
// props are written even when false or null.
void writeNode(json::Writer& w, const Node& node) {
  if (const BlockNode* b = std::get_if<BlockNode>(&node)) {
    w.beginObject();
    w.key("kind").string(b->Kind);
    w.key("id").string(b->ID);
    w.key("component").string(b->Component);
    w.key("props").value(b->Props);
    const BlockRenderHints& h = b->RenderHints;
    w.key("renderHints").beginObject();
    w.key("canStatic").boolean(h.CanStatic);
    w.key("needsSSR").boolean(h.NeedsSSR);
    w.key("isIsland").boolean(h.IsIsland);
    if (!h.IslandMode.empty()) w.key("islandMode").string(h.IslandMode);
    if (!h.VaryDimensions.empty()) {
      w.key("varyDimensions").beginArray();
      for (const std::string& d : h.VaryDimensions) w.string(d);
      w.endArray();
    }
    w.endObject();
    if (!b->ContentRef.empty()) w.key("contentRef").string(b->ContentRef);
    w.endObject();
    return;
  }
  // Node has two alternatives, so whatever is not a block must be a fragment reference. A third
  // type added to the variant would make std::get throw here until it gets a branch of its own.
  const FragmentRefNode& f = std::get<FragmentRefNode>(node);
  w.beginObject();
  w.key("kind").string(f.Kind);
  w.key("fragmentId").string(f.FragmentID);
  w.key("inline").boolean(f.Inline);
  w.endObject();
}

}  // namespace

Result<Node> DecodeNode(const json::Value& value) {
  json::RecordDecoder d;
  json::RecordReader r = d.record(value, "Node");
  std::string kind;
  r.text("kind", kind);
  // Checked before the comparison, so a "kind" of the wrong type is reported as that and not as an
  // unknown node kind.
  if (!d.ok()) return Fail(d.error());
  if (kind == "block") {
    BlockNode b = decodeBlock(r);
    if (!d.ok()) return Fail(d.error());
    return Node(std::move(b));
  }
  if (kind == "fragment-ref") {
    FragmentRefNode f = decodeFragmentRef(r);
    if (!d.ok()) return Fail(d.error());
    return Node(std::move(f));
  }
  return Fail(Errorf("unknown node kind {}", Quote(kind)));
}

Result<RegionNode> DecodeRegionNode(const json::Value& value) {
  RegionNode region;
  json::RecordDecoder d;
  json::RecordReader r = d.record(value, "RegionNode");
  r.text("kind", region.Kind);
  r.text("name", region.Name);
  const json::Array* children = r.list("children", "[]Node");
  if (!d.ok()) return Fail(d.error());
  // Without a children list the region is simply left with no children.
  if (children != nullptr) {
    for (size_t i = 0; i < children->size(); ++i) {
      Result<Node> node = DecodeNode((*children)[i]);
      // The index is put in front of the node's error, so a bad third child reads "children[2]:
      // ...". The first bad child ends the decode.
      if (!node) return Fail(Errorf("children[{}]: {}", i, node.error()));
      region.Children.push_back(std::move(*node));
    }
  }
  return region;
}

Result<RegionNode> ParseRegionNode(std::string_view text) {
  Result<json::Value> value = json::Parse(text);
  if (!value) return Fail(value.error());
  return DecodeRegionNode(*value);
}

void WriteRegionNode(json::Writer& w, const RegionNode& region) {
  w.beginObject();
  w.key("kind").string(region.Kind.empty() ? "region" : region.Kind);
  w.key("name").string(region.Name);
  w.key("children").beginArray();
  for (const Node& child : region.Children) writeNode(w, child);
  w.endArray();
  w.endObject();
}

std::string EncodeRegionNode(const RegionNode& region) {
  json::Writer w;
  WriteRegionNode(w, region);
  return w.take();
}

std::string EncodePageDocument(const PageDocument& page, int indent) {
  json::Writer w(json::WriteOptions{.indent = indent});
  w.beginObject();
  w.key("path").string(page.Path);
  w.key("layout").string(page.Layout);
  w.key("locale").string(page.Locale);
  const PageMetadata& m = page.Metadata;
  w.key("metadata").beginObject();
  w.key("title").string(m.Title);
  if (!m.Description.empty()) w.key("description").string(m.Description);
  if (!m.OpenGraph.empty()) {
    w.key("openGraph").beginObject();
    // OpenGraph is a std::map, so its keys come out sorted and equal pages give equal text; the
    // same holds for the regions below.
    for (const auto& [k, v] : m.OpenGraph) w.key(k).string(v);
    w.endObject();
  }
  if (!m.CanonicalURL.empty()) w.key("canonicalUrl").string(m.CanonicalURL);
  if (!m.AlternateLocales.empty()) {
    w.key("alternateLocales").beginArray();
    for (const AlternateLocale& a : m.AlternateLocales) {
      w.beginObject().key("locale").string(a.Locale).key("path").string(a.Path).endObject();
    }
    w.endArray();
  }
  if (!m.CustomHead.empty()) {
    w.key("customHead").beginArray();
    for (const std::string& h : m.CustomHead) w.string(h);
    w.endArray();
  }
  w.endObject();
  w.key("regions").beginObject();
  for (const auto& [name, region] : page.Regions) {
    w.key(name);
    // An empty optional is written as null, not skipped, so the slot name survives and
    // DecodePageDocument() restores it as an empty optional.
    if (region) {
      WriteRegionNode(w, *region);
    } else {
      w.null();
    }
  }
  w.endObject();
  w.key("renderMode").string(page.RenderMode.str());
  w.endObject();
  return w.take();
}

Result<PageDocument> DecodePageDocument(const json::Value& value) {
  PageDocument p;
  json::RecordDecoder d;
  json::RecordReader r = d.record(value, "PageDocument");
  r.text("path", p.Path);
  r.text("layout", p.Layout);
  r.text("locale", p.Locale);
  if (json::RecordReader meta = r.record("metadata", "PageMetadata")) {
    PageMetadata& m = p.Metadata;
    meta.text("title", m.Title);
    meta.text("description", m.Description);
    if (const json::Object* og = meta.map("openGraph", "map[string]string")) {
      for (const json::Member& entry : *og) {
        // Null is accepted as an empty string. Any other non-string value is reported once and
        // ends this map, while the rest of the page is still read.
        if (!entry.value.isString() && !entry.value.isNull()) {
          meta.mismatch("openGraph", entry.value, "string");
          break;
        }
        m.OpenGraph[entry.name] = entry.value.isNull() ? std::string() : entry.value.asString();
      }
    }
    meta.text("canonicalUrl", m.CanonicalURL);
    if (const json::Array* alts = meta.list("alternateLocales", "[]AlternateLocale")) {
      for (const json::Value& item : *alts) {
        AlternateLocale alt;
        if (json::RecordReader a = meta.item("alternateLocales", item, "AlternateLocale")) {
          a.text("locale", alt.Locale);
          a.text("path", alt.Path);
        }
        // Appended even when the item gave no reader, so the list keeps one entry per JSON item.
        m.AlternateLocales.push_back(std::move(alt));
      }
    }
    meta.textList("customHead", m.CustomHead);
  }
  if (const json::Object* regions = r.map("regions", "map[string]*RegionNode")) {
    for (const json::Member& entry : *regions) {
      if (entry.value.isNull()) {
        p.Regions[entry.name] = std::nullopt;
        continue;
      }
      Result<RegionNode> region = DecodeRegionNode(entry.value);
      if (!region) {
        // DecodeRegionNode() works with a RecordDecoder of its own, so its error has to be passed
        // to `d` by hand; without this the check at the end would not see it.
        d.fail(region.error());
        break;
      }
      p.Regions[entry.name] = std::move(*region);
    }
  }
  std::string mode;
  r.text("renderMode", mode);
  // The single check for the page, its metadata and its regions. Until it passes, `p` may be only
  // partly filled.
  if (!d.ok()) return Fail(d.error());
  p.RenderMode = ::ozt::manifest::RenderMode(std::move(mode));
  return p;
}

Result<PageDocument> ParsePageDocument(std::string_view text) {
  Result<json::Value> value = json::Parse(text);
  if (!value) return Fail(value.error());
  return DecodePageDocument(*value);
}

}  // namespace ozt::manifest
