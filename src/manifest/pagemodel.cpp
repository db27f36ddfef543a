#include "manifest/pagemodel.h"

namespace ozt::manifest {

bool RenderMode::Valid() const {
  return value_ == "static" || value_ == "ssr-page" || value_ == "ssr-island" ||
         value_ == "client-island" || value_ == "prerender-on-demand" ||
         value_ == "static-with-fragments";
}

namespace {

Error typeError(const json::Value& v, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", json::TypeName(v.type()),
                field, want);
}

// Null and absent both leave a field empty.
const json::Value* member(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (v == nullptr || v->isNull()) return nullptr;
  return v;
}

Status text(const json::Value& o, std::string_view name, std::string_view field, std::string& out) {
  const json::Value* v = member(o, name);
  if (v == nullptr) return {};
  if (!v->isString()) return Fail(typeError(*v, field, "string"));
  out = v->asString();
  return {};
}

Status boolean(const json::Value& o, std::string_view name, std::string_view field, bool& out) {
  const json::Value* v = member(o, name);
  if (v == nullptr) return {};
  if (!v->isBool()) return Fail(typeError(*v, field, "bool"));
  out = v->asBool();
  return {};
}

Status textList(const json::Value& o, std::string_view name, std::string_view field,
                std::vector<std::string>& out) {
  const json::Value* v = member(o, name);
  if (v == nullptr) return {};
  if (!v->isArray()) return Fail(typeError(*v, field, "[]string"));
  for (const json::Value& item : v->asArray()) {
    if (!item.isString()) return Fail(typeError(item, field, "string"));
    out.push_back(item.asString());
  }
  return {};
}

Status object(const json::Value& v, std::string_view type) {
  if (!v.isObject()) {
    return Fail(Errorf("json: cannot unmarshal {} into {}", json::TypeName(v.type()), type));
  }
  return {};
}

#define OZT_TRY(expr)                                    \
  do {                                                   \
    if (Status ozt_try_status = (expr); !ozt_try_status) \
      return Fail(ozt_try_status.error());               \
  } while (0)

Result<BlockNode> decodeBlock(const json::Value& v) {
  BlockNode b;
  OZT_TRY(text(v, "kind", "BlockNode.kind", b.Kind));
  OZT_TRY(text(v, "id", "BlockNode.id", b.ID));
  OZT_TRY(text(v, "component", "BlockNode.component", b.Component));
  if (const json::Value* props = member(v, "props")) {
    if (!props->isObject()) return Fail(typeError(*props, "BlockNode.props", "map[string]any"));
    b.Props = *props;
  }
  if (const json::Value* hints = member(v, "renderHints")) {
    OZT_TRY(object(*hints, "manifest.BlockRenderHints"));
    BlockRenderHints& h = b.RenderHints;
    OZT_TRY(boolean(*hints, "canStatic", "BlockRenderHints.canStatic", h.CanStatic));
    OZT_TRY(boolean(*hints, "needsSSR", "BlockRenderHints.needsSSR", h.NeedsSSR));
    OZT_TRY(boolean(*hints, "isIsland", "BlockRenderHints.isIsland", h.IsIsland));
    OZT_TRY(text(*hints, "islandMode", "BlockRenderHints.islandMode", h.IslandMode));
    OZT_TRY(textList(*hints, "varyDimensions", "BlockRenderHints.varyDimensions", h.VaryDimensions));
  }
  OZT_TRY(text(v, "contentRef", "BlockNode.contentRef", b.ContentRef));
  return b;
}

Result<FragmentRefNode> decodeFragmentRef(const json::Value& v) {
  FragmentRefNode f;
  OZT_TRY(text(v, "kind", "FragmentRefNode.kind", f.Kind));
  OZT_TRY(text(v, "fragmentId", "FragmentRefNode.fragmentId", f.FragmentID));
  OZT_TRY(boolean(v, "inline", "FragmentRefNode.inline", f.Inline));
  return f;
}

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
  const FragmentRefNode& f = std::get<FragmentRefNode>(node);
  w.beginObject();
  w.key("kind").string(f.Kind);
  w.key("fragmentId").string(f.FragmentID);
  w.key("inline").boolean(f.Inline);
  w.endObject();
}

}  // namespace

Result<Node> DecodeNode(const json::Value& value) {
  OZT_TRY(object(value, "manifest.Node"));
  std::string kind;
  OZT_TRY(text(value, "kind", "kind", kind));
  if (kind == "block") {
    Result<BlockNode> b = decodeBlock(value);
    if (!b) return Fail(b.error());
    return Node(std::move(*b));
  }
  if (kind == "fragment-ref") {
    Result<FragmentRefNode> f = decodeFragmentRef(value);
    if (!f) return Fail(f.error());
    return Node(std::move(*f));
  }
  return Fail(Errorf("unknown node kind {}", Quote(kind)));
}

Result<RegionNode> DecodeRegionNode(const json::Value& value) {
  RegionNode r;
  OZT_TRY(object(value, "manifest.RegionNode"));
  OZT_TRY(text(value, "kind", "RegionNode.kind", r.Kind));
  OZT_TRY(text(value, "name", "RegionNode.name", r.Name));
  if (const json::Value* children = member(value, "children")) {
    if (!children->isArray()) return Fail(typeError(*children, "RegionNode.children", "[]Node"));
    const json::Array& items = children->asArray();
    for (size_t i = 0; i < items.size(); ++i) {
      Result<Node> node = DecodeNode(items[i]);
      if (!node) return Fail(Errorf("children[{}]: {}", i, node.error()));
      r.Children.push_back(std::move(*node));
    }
  }
  return r;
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
  OZT_TRY(object(value, "manifest.PageDocument"));
  OZT_TRY(text(value, "path", "PageDocument.path", p.Path));
  OZT_TRY(text(value, "layout", "PageDocument.layout", p.Layout));
  OZT_TRY(text(value, "locale", "PageDocument.locale", p.Locale));
  if (const json::Value* meta = member(value, "metadata")) {
    OZT_TRY(object(*meta, "manifest.PageMetadata"));
    PageMetadata& m = p.Metadata;
    OZT_TRY(text(*meta, "title", "PageMetadata.title", m.Title));
    OZT_TRY(text(*meta, "description", "PageMetadata.description", m.Description));
    if (const json::Value* og = member(*meta, "openGraph")) {
      if (!og->isObject()) return Fail(typeError(*og, "PageMetadata.openGraph", "map[string]string"));
      for (const json::Member& entry : og->asObject()) {
        if (!entry.value.isString()) {
          return Fail(typeError(entry.value, "PageMetadata.openGraph", "string"));
        }
        m.OpenGraph[entry.name] = entry.value.asString();
      }
    }
    OZT_TRY(text(*meta, "canonicalUrl", "PageMetadata.canonicalUrl", m.CanonicalURL));
    if (const json::Value* alts = member(*meta, "alternateLocales")) {
      if (!alts->isArray()) {
        return Fail(typeError(*alts, "PageMetadata.alternateLocales", "[]AlternateLocale"));
      }
      for (const json::Value& a : alts->asArray()) {
        AlternateLocale alt;
        if (!a.isNull()) {
          OZT_TRY(object(a, "manifest.AlternateLocale"));
          OZT_TRY(text(a, "locale", "AlternateLocale.locale", alt.Locale));
          OZT_TRY(text(a, "path", "AlternateLocale.path", alt.Path));
        }
        m.AlternateLocales.push_back(std::move(alt));
      }
    }
    OZT_TRY(textList(*meta, "customHead", "PageMetadata.customHead", m.CustomHead));
  }
  if (const json::Value* regions = member(value, "regions")) {
    if (!regions->isObject()) {
      return Fail(typeError(*regions, "PageDocument.regions", "map[string]*RegionNode"));
    }
    for (const json::Member& entry : regions->asObject()) {
      if (entry.value.isNull()) {
        p.Regions[entry.name] = std::nullopt;
        continue;
      }
      Result<RegionNode> region = DecodeRegionNode(entry.value);
      if (!region) return Fail(region.error());
      p.Regions[entry.name] = std::move(*region);
    }
  }
  std::string mode;
  OZT_TRY(text(value, "renderMode", "PageDocument.renderMode", mode));
  p.RenderMode = ::ozt::manifest::RenderMode(std::move(mode));
  return p;
}

Result<PageDocument> ParsePageDocument(std::string_view text) {
  Result<json::Value> value = json::Parse(text);
  if (!value) return Fail(value.error());
  return DecodePageDocument(*value);
}

}  // namespace ozt::manifest
