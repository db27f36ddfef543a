// Reference and asset resolution of one page or fragment.
//
// The document (after its overlays) is walked in place. Texts "$ref:data/..." are replaced
// by the data document, itself overlaid and walked one level deeper (the depth limit also
// stops self-references); "$ref:page/..." becomes a route path and the fragment forms a
// fragment reference node. Objects with a "component" and "props" get their image slots
// resolved through the AssetResolver with the slot's contract; remaining asset references
// get the default contract (outside props, or nested inside them) or the empty contract
// (direct props members no slot names).
//
// A demand made by the slot step or the fallback step must be written as a record, fields
// in declared order, while generic objects are written in byte order of their names. The
// JSON value model sorts every object, so such a demand sits in the tree as a one-member
// marker object that points into the state's list of demands; the payload encoder writes
// the record in its place. The marker's value carries a random per-call nonce, so content
// cannot forge one.
#include <algorithm>
#include <atomic>
#include <deque>
#include <random>
#include <set>
#include <span>

#include "compiler/compiler.h"
#include "platform/stack.h"

namespace ozt::compiler {

namespace {

constexpr int kMaxRefDepth = 10;
const std::string kDemandKey = std::string("\0ozt-demand", 11);

json::Value fragmentRefNode(std::string id) {
  json::Object node;
  node.set("fragmentId", std::move(id));
  node.set("inline", false);
  node.set("kind", "fragment-ref");
  return node;
}

std::string newNonce() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{:016x}{:x}", seed, counter.fetch_add(1));
}

std::string assetRefLocation(std::string_view owner, std::string_view path) {
  if (path.empty()) return std::string(owner);
  return fmt::format("{}.{}", owner, path);
}

// A place in a document ("props.items[2].image"), kept as steps while a walk descends and
// written out only when a message needs it: walks pass every member of every page.
class locationTrail {
 public:
  explicit locationTrail(std::string_view root) : root_(root) {}
  void member(std::string_view name) { steps_.push_back({name, 0}); }
  void index(size_t i) { steps_.push_back({{}, i + 1}); }
  void pop() { steps_.pop_back(); }
  std::string text() const {
    std::string out(root_);
    for (const auto& taken : steps_) {
      if (taken.indexPlusOne != 0) {
        out += fmt::format("[{}]", taken.indexPlusOne - 1);
      } else {
        if (!out.empty()) out += '.';
        out += taken.name;
      }
    }
    return out;
  }

 private:
  struct step {
    std::string_view name;
    size_t indexPlusOne;  // 0 for a member
  };
  std::string_view root_;
  std::vector<step> steps_;
};

class resolveState {
 public:
  resolveState(Context& ctx, Compiler& compiler, const ResolveOptions& options,
               const RenderContext& render, std::vector<std::string> dimensions, std::string owner)
      : ctx_(ctx),
        compiler_(compiler),
        options_(options),
        components_(options.componentMap()),
        render_(render),
        dimensions_(std::move(dimensions)),
        owner_(std::move(owner)),
        nonce_(newNonce()) {}

  const std::string& owner() const { return owner_; }

  Status resolveRefs(json::Object& object, int depth);
  Status resolveContentAssetRefsValue(json::Value& value, const ImageSlotContract& contract,
                                      std::string_view path) {
    locationTrail trail(path);
    return resolveContentAssetRefs(value, contract, trail);
  }
  // What the encoder saw on its way through the tree, so that no later walk is needed.
  struct encodedPayload {
    std::string payload;
    size_t deepest = 0;                  // the deepest nesting level
    bool assetRef = false;               // an asset reference is still in the tree
    std::set<std::string> fragmentRefs;  // identifiers of the fragment reference nodes
  };
  // The payload text and what it holds. Data references nest whole documents inside each
  // other, so a payload can nest deeper than any one document; the caller refuses one that
  // the JSON reader would refuse, before any later stage has to read it back.
  encodedPayload encode(const json::Value& document) const {
    encodedPayload out;
    out.payload.reserve(16384);
    encodeValue(out, document, 1);
    return out;
  }

 private:
  Status resolveRefsInSlice(json::Array& list, int depth);
  Status resolveContentAssetRefs(json::Value& value, const ImageSlotContract& contract,
                                 locationTrail& trail);
  // Handles one member or element: the shared three cases of both walks.
  Status resolveChild(json::Value& value, int depth);
  Result<std::optional<json::Value>> resolveStringRef(const std::string& text, int depth);
  // Returns whether the component step applied (then "props" is already resolved).
  Result<bool> resolveComponentProps(json::Object& object, int depth);
  Status resolveImageSlotPath(json::Value& value, std::span<const std::string> path,
                              const ImageSlotContract& contract, const std::string& component,
                              const std::string& slot);
  Result<std::optional<json::Value>> resolveAssetRefFallback(const json::Object& object);

  // A marker's value is the nonce, ':', 'a' for a demand or 'd' for a shared data document,
  // and the index into the matching list.
  json::Value marker(char kind, size_t index) const {
    json::Object obj;
    std::string tag = nonce_;
    tag += ':';
    tag += kind;
    tag += std::to_string(index);
    obj.set(kDemandKey, std::move(tag));
    return obj;
  }
  json::Value marker(ResolvedAssetDemand demand) {
    demands_.push_back(std::move(demand));
    return marker('a', demands_.size() - 1);
  }
  json::Value marker(const Compiler::ResolvedData* data) {
    data_.push_back(data);
    return marker('d', data_.size() - 1);
  }
  struct markerTarget {
    const ResolvedAssetDemand* demand = nullptr;
    const Compiler::ResolvedData* data = nullptr;
  };
  markerTarget markerOf(const json::Object& object) const;
  // A data reference resolved in place; `sharedData` gives the compiler's shared result
  // instead when there is a usable one.
  Result<json::Value> resolveData(const std::string& path, const std::string& id, int depth);
  const Compiler::ResolvedData* sharedData(const std::string& path, const std::string& id,
                                           int depth);
  // The JSON text of a slot contract: a page's demands share a few contracts, so each is
  // written once (up to a bound; null beyond it).
  const std::string* slotText(const ImageSlotContract& slot) const {
    for (const auto& [contract, text] : slotTexts_) {
      if (contract == slot) return &text;
    }
    if (slotTexts_.size() >= 16) return nullptr;
    slotTexts_.emplace_back(slot, ToJSON(slot));
    return &slotTexts_.back().second;
  }
  // `level` is the nesting level a container at this place has.
  void encodeValue(encodedPayload& out, const json::Value& value, size_t level) const;

  Context& ctx_;
  Compiler& compiler_;
  const ResolveOptions& options_;
  std::unordered_map<std::string, const ComponentContract*> components_;
  const RenderContext& render_;
  std::vector<std::string> dimensions_;
  std::string owner_;
  std::string nonce_;
  std::vector<ResolvedAssetDemand> demands_;
  std::vector<const Compiler::ResolvedData*> data_;
  mutable std::deque<std::pair<ImageSlotContract, std::string>> slotTexts_;
};

Status resolveState::resolveRefs(json::Object& object, int depth) {
  if (depth > kMaxRefDepth) {
    return Fail(Errorf("$ref resolution exceeded max depth {}", kMaxRefDepth));
  }
  if (auto err = ctx_.Err()) return Fail(*err);
  auto component = resolveComponentProps(object, depth);
  if (!component) return Fail(component.error());
  for (auto& member : object) {
    // The component step already walked the props; a second walk would find texts that
    // came from resolved content (an alt text, a data document) and resolve them again.
    if (*component && member.name == "props") continue;
    if (auto st = resolveChild(member.value, depth); !st) return st;
  }
  return {};
}

Status resolveState::resolveRefsInSlice(json::Array& list, int depth) {
  for (auto& element : list) {
    if (auto st = resolveChild(element, depth); !st) return st;
  }
  return {};
}

Status resolveState::resolveChild(json::Value& value, int depth) {
  // Data documents nest inside each other up to the reference depth limit, so the walk can
  // go far deeper than one document; the stack budget bounds it.
  if ((value.isArray() || value.isObject()) && !stack::RoomLeft()) {
    return Fail(stack::TooDeep("resolved content"));
  }
  switch (value.type()) {
    case json::Type::Array:
      return resolveRefsInSlice(value.asArray(), depth);
    case json::Type::String: {
      auto replacement = resolveStringRef(value.asString(), depth);
      if (!replacement) return Fail(replacement.error());
      if (*replacement) value = std::move(**replacement);
      return {};
    }
    case json::Type::Object: {
      auto demand = resolveAssetRefFallback(value.asObject());
      if (!demand) return Fail(demand.error());
      if (*demand) {
        value = std::move(**demand);
        return {};
      }
      return resolveRefs(value.asObject(), depth);
    }
    default:
      return {};
  }
}

Result<std::optional<json::Value>> resolveState::resolveStringRef(const std::string& text,
                                                                  int depth) {
  if (text.size() < 5 || text[0] != '$') return std::optional<json::Value>();
  auto [kind, id] = ParseRef(text);
  if (!kind.empty()) {
    if (kind == "data") {
      std::string path = DataPathFull(id);
      if (const Compiler::ResolvedData* shared = sharedData(path, id, depth)) {
        return std::optional<json::Value>(marker(shared));
      }
      auto value = resolveData(path, id, depth);
      if (!value) return Fail(value.error());
      return std::optional<json::Value>(std::move(*value));
    }
    if (kind == "page") {
      return std::optional<json::Value>(json::Value(id == "home" ? std::string("/") : "/" + id));
    }
    if (kind == "fragment") return std::optional<json::Value>(fragmentRefNode(std::move(id)));
    return Fail(Errorf("unknown $ref kind {}", Quote(kind)));
  }
  std::string fragment = ParseFragmentRef(text);
  if (!fragment.empty()) return std::optional<json::Value>(fragmentRefNode(std::move(fragment)));
  return std::optional<json::Value>();
}

Result<json::Value> resolveState::resolveData(const std::string& path, const std::string& id,
                                              int depth) {
  auto document = compiler_.readDataDocument(ctx_, path, render_, dimensions_);
  if (document.readError) {
    return Fail(Errorf("resolving $ref:data/{}: {}", id, *document.readError));
  }
  auto& overlaid = document.overlaid;
  if (!overlaid) return Fail(overlaid.error());
  if (auto st = resolveRefs(*overlaid, depth + 1); !st) return Fail(st.error());
  return json::Value(std::move(*overlaid));
}

// A data document comes out the same wherever it is referred to, with two exceptions: the
// reference depth limit, and asset references left in it for the referring page's walks
// (with no default image slot they take the contract of the place they end up in). So a
// compiler that reads shared files once also resolves each data document once, in a state
// of its own, and keeps its payload text unless it failed or still holds an asset
// reference; a reference at most as deep as the one that resolved it reuses that text.
// Errors are never kept: the reference resolves in place again and reports its own.
const Compiler::ResolvedData* resolveState::sharedData(const std::string& path,
                                                       const std::string& id, int depth) {
  std::string key = DataDocumentKey(path, render_, dimensions_);
  key += '\0';
  key += fmt::format("{}", static_cast<const void*>(&options_));
  const Compiler::ResolvedData* entry = compiler_.resolvedData(key, [&] {
    Compiler::ResolvedData data;
    resolveState own(ctx_, compiler_, options_, render_, dimensions_, owner_);
    auto value = own.resolveData(path, id, depth);
    if (!value) return data;
    auto encoded = own.encode(*value);
    if (encoded.assetRef) return data;
    data.usable = true;
    data.depth = depth + 1;
    data.text = std::move(encoded.payload);
    data.nesting = encoded.deepest;
    data.fragmentRefs.assign(encoded.fragmentRefs.begin(), encoded.fragmentRefs.end());
    return data;
  });
  if (entry == nullptr || !entry->usable || depth + 1 > entry->depth) return nullptr;
  return entry;
}

Result<bool> resolveState::resolveComponentProps(json::Object& object, int depth) {
  const json::Value* componentValue = object.find("component");
  json::Value* props = object.find("props");
  if (componentValue == nullptr || !componentValue->isString() ||
      componentValue->asString().empty() || props == nullptr || !props->isObject()) {
    return false;
  }
  const std::string component = componentValue->asString();
  const ComponentContract* contract = nullptr;
  if (auto it = components_.find(component); it != components_.end()) contract = it->second;

  if (contract != nullptr) {
    for (const auto& [slot, slotContract] : contract->ImageSlots) {
      if (slot.find('.') != std::string::npos) continue;
      const std::string segments[] = {slot};
      if (auto st = resolveImageSlotPath(*props, segments, slotContract, component, slot); !st) {
        return Fail(st.error());
      }
    }
  }

  for (auto& member : props->asObject()) {
    json::Value& value = member.value;
    if (value.isArray()) {
      if (auto st = resolveRefsInSlice(value.asArray(), depth); !st) return Fail(st.error());
    } else if (value.isString()) {
      auto replacement = resolveStringRef(value.asString(), depth);
      if (!replacement) return Fail(replacement.error());
      if (*replacement) value = std::move(**replacement);
    } else if (value.isObject() && !isAssetRefObject(value.asObject())) {
      if (auto st = resolveRefs(value.asObject(), depth); !st) return Fail(st.error());
    }
  }

  if (contract != nullptr) {
    for (const auto& [slot, slotContract] : contract->ImageSlots) {
      if (slot.find('.') == std::string::npos) continue;
      std::vector<std::string> segments;
      size_t start = 0;
      while (true) {
        size_t dot = slot.find('.', start);
        segments.push_back(slot.substr(start, dot == std::string::npos ? dot : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      if (auto st = resolveImageSlotPath(*props, segments, slotContract, component, slot); !st) {
        return Fail(st.error());
      }
    }
  }

  static const ImageSlotContract emptyContract;
  if (auto st = resolveContentAssetRefsValue(*props, emptyContract, "props"); !st) {
    return Fail(st.error());
  }
  return true;
}

Status resolveState::resolveImageSlotPath(json::Value& value, std::span<const std::string> path,
                                          const ImageSlotContract& contract,
                                          const std::string& component, const std::string& slot) {
  if (path.empty() || value.isNull()) return {};
  if (value.isArray()) {
    auto& list = value.asArray();
    for (size_t i = 0; i < list.size(); ++i) {
      if (auto st = resolveImageSlotPath(list[i], path, contract, component, slot); !st) {
        return Fail(Errorf("dam.assetRef at component {} slot {} index {}: {}", Quote(component),
                           Quote(slot), i, st.error()));
      }
    }
    return {};
  }
  if (!value.isObject()) return {};
  json::Value* member = value.asObject().find(path.front());
  if (member == nullptr) return {};
  if (path.size() > 1) {
    if (!member->isObject() && !member->isArray()) {
      return Fail(Errorf("component {} slot {} path {} is not an array or object",
                         Quote(component), Quote(slot), Quote(path.front())));
    }
    return resolveImageSlotPath(*member, path.subspan(1), contract, component, slot);
  }
  if (!isAssetRefObject(*member)) return {};
  if (options_.AssetResolver == nullptr) {
    return Fail(Errorf("dam.assetRef at component {} slot {}: asset resolver is missing",
                       Quote(component), Quote(slot)));
  }
  auto ref = parseAssetRef(member->asObject());
  if (!ref) {
    return Fail(Errorf("parse dam.assetRef at component {} slot {}: {}", Quote(component),
                       Quote(slot), ref.error()));
  }
  auto demand = options_.AssetResolver->Resolve(ctx_, *ref, contract);
  if (!demand) {
    return Fail(Errorf("resolve dam.assetRef at component {} slot {}: {}", Quote(component),
                       Quote(slot), demand.error()));
  }
  *member = marker(std::move(*demand));
  return {};
}

Result<std::optional<json::Value>> resolveState::resolveAssetRefFallback(
    const json::Object& object) {
  if (!isAssetRefObject(object) || options_.AssetResolver == nullptr ||
      !options_.DefaultImageSlot) {
    return std::optional<json::Value>();
  }
  auto ref = parseAssetRef(object);
  if (!ref) return Fail(Errorf("parse dam.assetRef fallback: {}", ref.error()));
  auto demand = options_.AssetResolver->Resolve(ctx_, *ref, *options_.DefaultImageSlot);
  if (!demand) {
    return Fail(Errorf("resolve dam.assetRef fallback (assetId={}): {}", ref->AssetID,
                       demand.error()));
  }
  return std::optional<json::Value>(marker(std::move(*demand)));
}

Status resolveState::resolveContentAssetRefs(json::Value& value, const ImageSlotContract& contract,
                                             locationTrail& trail) {
  if (value.isObject()) {
    json::Object& object = value.asObject();
    if (isAssetRefObject(object)) {
      std::string location = assetRefLocation(owner_, trail.text());
      if (options_.AssetResolver == nullptr) {
        return Fail(Errorf("dam.assetRef at {} cannot be resolved: asset resolver is missing",
                           location));
      }
      auto ref = parseAssetRef(object);
      if (!ref) return Fail(Errorf("parse dam.assetRef at {}: {}", location, ref.error()));
      auto demand = options_.AssetResolver->Resolve(ctx_, *ref, contract);
      if (!demand) {
        return Fail(Errorf("resolve dam.assetRef at {}: {}", location, demand.error()));
      }
      // Replaced by the demand's JSON form as a generic object, so it is written in byte
      // order of its member names like any other object of the document.
      auto decoded = json::Parse(ToJSON(*demand));
      if (!decoded) {
        return Fail(Errorf("decode resolved dam.assetRef at {}: {}", location, decoded.error()));
      }
      object = std::move(decoded->asObject());
      return {};
    }
    for (auto& member : object) {
      trail.member(member.name);
      if (auto st = resolveContentAssetRefs(member.value, contract, trail); !st) return st;
      trail.pop();
    }
    return {};
  }
  if (value.isArray()) {
    auto& list = value.asArray();
    for (size_t i = 0; i < list.size(); ++i) {
      trail.index(i);
      if (auto st = resolveContentAssetRefs(list[i], contract, trail); !st) return st;
      trail.pop();
    }
  }
  return {};
}

resolveState::markerTarget resolveState::markerOf(const json::Object& object) const {
  if (object.size() != 1) return {};
  const json::Value* tag = object.find(kDemandKey);
  if (tag == nullptr || !tag->isString()) return {};
  std::string_view text = tag->asString();
  if (!text.starts_with(nonce_) || text.size() < nonce_.size() + 3 || text[nonce_.size()] != ':') {
    return {};
  }
  char kind = text[nonce_.size() + 1];
  size_t index = 0;
  for (char c : text.substr(nonce_.size() + 2)) {
    if (c < '0' || c > '9') return {};
    index = index * 10 + static_cast<size_t>(c - '0');
  }
  if (kind == 'a' && index < demands_.size()) return {&demands_[index], nullptr};
  if (kind == 'd' && index < data_.size()) return {nullptr, data_[index]};
  return {};
}

void resolveState::encodeValue(encodedPayload& enc, const json::Value& value, size_t level) const {
  std::string& out = enc.payload;
  switch (value.type()) {
    case json::Type::Object: {
      const json::Object& object = value.asObject();
      markerTarget target = markerOf(object);
      if (const Compiler::ResolvedData* data = target.data) {
        out += data->text;
        enc.deepest = std::max(enc.deepest, level - 1 + data->nesting);
        enc.fragmentRefs.insert(data->fragmentRefs.begin(), data->fragmentRefs.end());
        return;
      }
      if (const ResolvedAssetDemand* demand = target.demand) {
        // A demand record holds no asset reference and no fragment reference node.
        json::Writer w(std::move(out));
        if (const std::string* slot = slotText(demand->Slot)) {
          WriteJSON(w, *demand, *slot);
        } else {
          WriteJSON(w, *demand);
        }
        out = w.take();
        enc.deepest = std::max(enc.deepest, level - 1 + NestingDepth(*demand));
        return;
      }
      enc.deepest = std::max(enc.deepest, level);
      const json::Value* type = nullptr;
      const json::Value* fragmentID = nullptr;
      const json::Value* kind = nullptr;
      out += '{';
      bool first = true;
      for (const auto& member : object) {
        if (!first) out += ',';
        first = false;
        if (member.name == "$type") {
          type = &member.value;
        } else if (member.name == "fragmentId") {
          fragmentID = &member.value;
        } else if (member.name == "kind") {
          kind = &member.value;
        }
        json::AppendString(out, member.name);
        out += ':';
        encodeValue(enc, member.value, level + 1);
      }
      out += '}';
      if (type && type->isString() && type->asString() == kAssetRefType) enc.assetRef = true;
      if (kind && kind->isString() && kind->asString() == "fragment-ref" && fragmentID &&
          fragmentID->isString() && !fragmentID->asString().empty()) {
        enc.fragmentRefs.insert(fragmentID->asString());
      }
      return;
    }
    case json::Type::Array: {
      enc.deepest = std::max(enc.deepest, level);
      out += '[';
      bool first = true;
      for (const auto& element : value.asArray()) {
        if (!first) out += ',';
        first = false;
        encodeValue(enc, element, level + 1);
      }
      out += ']';
      return;
    }
    case json::Type::String:
      json::AppendString(out, value.asString());
      return;
    default:
      json::AppendValue(out, value);
  }
}

// Depth first search for an asset reference still in the document; the location of the
// first one found, or nothing.
const json::Object* findUnresolvedAssetRef(const json::Value& value, locationTrail& trail,
                                           std::string& location) {
  if (value.isObject()) {
    const json::Object& object = value.asObject();
    if (isAssetRefObject(object)) {
      location = trail.text();
      if (location.empty()) location = "(root)";
      return &object;
    }
    for (const auto& member : object) {
      trail.member(member.name);
      if (auto* found = findUnresolvedAssetRef(member.value, trail, location)) return found;
      trail.pop();
    }
  } else if (value.isArray()) {
    const auto& list = value.asArray();
    for (size_t i = 0; i < list.size(); ++i) {
      trail.index(i);
      if (auto* found = findUnresolvedAssetRef(list[i], trail, location)) return found;
      trail.pop();
    }
  }
  return nullptr;
}

}  // namespace

Status rejectUnresolvedAssetRefs(const json::Value& document, std::string_view owner) {
  std::string location;
  locationTrail trail("");
  const json::Object* ref = findUnresolvedAssetRef(document, trail, location);
  if (ref == nullptr) return {};
  std::string assetID;
  if (const json::Value* id = ref->find("assetId"); id && id->isString()) assetID = id->asString();
  return Fail(Errorf(
      "compiler: unresolved dam.assetRef at {} (assetId={}) in {} \u2014 add an imageSlot to the "
      "component contract or remove the assetRef from content",
      location, assetID, owner));
}

Result<std::string> Compiler::ResolvePageWithOptions(Context& ctx, std::string_view slug,
                                                     const RenderContext& render,
                                                     const ResolveOptions& options) {
  return resolveDocument(ctx, false, slug, render, options, nullptr);
}

Result<std::string> Compiler::ResolveFragmentWithOptions(Context& ctx, std::string_view id,
                                                         const RenderContext& render,
                                                         const ResolveOptions& options) {
  return resolveDocument(ctx, true, id, render, options, nullptr);
}

Result<CompiledPayload> Compiler::CompilePage(Context& ctx, std::string_view slug,
                                              const RenderContext& render,
                                              const ResolveOptions& options) {
  CompiledPayload out;
  auto payload = resolveDocument(ctx, false, slug, render, options, &out.FragmentRefs);
  if (!payload) return Fail(payload.error());
  out.Payload = std::move(*payload);
  return out;
}

Result<CompiledPayload> Compiler::CompileFragment(Context& ctx, std::string_view id,
                                                  const RenderContext& render,
                                                  const ResolveOptions& options) {
  CompiledPayload out;
  auto payload = resolveDocument(ctx, true, id, render, options, &out.FragmentRefs);
  if (!payload) return Fail(payload.error());
  out.Payload = std::move(*payload);
  return out;
}

Result<std::string> Compiler::resolveDocument(Context& ctx, bool fragment, std::string_view name,
                                              const RenderContext& render,
                                              const ResolveOptions& options,
                                              std::vector<std::string>* fragmentRefs) {
  // Messages name a fragment as "fragment <id>" and a page by its slug alone.
  const std::string what = fragment ? fmt::format("fragment {}", name) : std::string(name);
  auto site = readSiteConfig(ctx);
  if (!site) return Fail(Errorf("compiler: reading site config: {}", site.error()));

  const std::string path = fragment ? FragmentPath(name) : PagePath(name);
  auto document = readJSON(ctx, path);
  if (!document) {
    return Fail(Errorf("compiler: reading {} {}: {}", fragment ? "fragment" : "page", name,
                       document.error()));
  }
  auto overlaid =
      applyOverlays(ctx, path, std::move(*document), render, site->OverlayResolution);
  if (!overlaid) {
    return Fail(Errorf("compiler: applying overlays for {}: {}", what, overlaid.error()));
  }

  resolveState state(ctx, *this, options, render, site->OverlayResolution,
                     fragment ? fmt::format("fragment:{}", name) : std::string(name));
  json::Value root(std::move(*overlaid));
  if (auto st = state.resolveRefs(root.asObject(), 0); !st) {
    return Fail(Errorf("compiler: resolving refs for {}: {}", what, st.error()));
  }
  if (options.DefaultImageSlot) {
    if (auto st = state.resolveContentAssetRefsValue(root, *options.DefaultImageSlot, ""); !st) {
      return Fail(Errorf("compiler: resolving content asset refs for {}: {}", what, st.error()));
    }
  }
  auto encoded = state.encode(root);
  // The walk that names the first unresolved reference runs only when there is one.
  if (options.AssetResolver != nullptr && encoded.assetRef) {
    if (auto st = rejectUnresolvedAssetRefs(root, state.owner()); !st) return Fail(st.error());
  }
  if (encoded.deepest > kMaxPayloadDepth) {
    return Fail(Errorf("compiler: encoding {}: payload nests {} levels deep, more than {}", what,
                       encoded.deepest, kMaxPayloadDepth));
  }
  if (fragmentRefs != nullptr) {
    fragmentRefs->assign(encoded.fragmentRefs.begin(), encoded.fragmentRefs.end());
  }
  return std::move(encoded.payload);
}

}  // namespace ozt::compiler
