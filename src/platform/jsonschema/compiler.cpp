// Schema compilation.
//
// A document is loaded once per compiler (an added resource, a built-in meta-schema, or
// through the loader), then indexed: a walk over every keyword that holds subschemas records,
// for each subschema's JSON pointer, its base URL and schema resource, and registers every
// "$id", "$anchor" and "$dynamicAnchor". The document is then checked against the
// meta-schema its "$schema" names (the built-in ones are trusted). Compiling turns a schema
// location into a Node; subschemas are compiled recursively, while references are queued and
// resolved afterwards from a work list, so reference chains and cycles never deepen the
// recursion. Every change a Compile call makes to the compiler's tables is logged, so a
// failed Compile leaves the compiler as it was.
#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "platform/fs.h"
#include "platform/stack.h"
#include "platform/jsonschema/internal.h"

namespace ozt::jsonschema {

using namespace detail;

namespace {

// The root sits at depth 0, so depth 500 is accepted and 501 refused. Both recursive methods, walk
// and compileNode, test it together with the remaining stack.
constexpr int kMaxSchemaDepth = 500;
// Bounds how many meta-schema loads or compiles may be nested inside one another. Every such step
// can start the next one, so a long run of custom meta-schemas would otherwise recurse without a
// limit.
constexpr int kMaxMetaChain = 8;

// loadDocument compares URLs as exact strings, so the scheme and the missing "#" matter here: the
// three older drafts use http, the two newer ones https.
std::string_view MetaURL(Draft draft) {
  switch (draft) {
    case Draft::Draft4:
      return "http://json-schema.org/draft-04/schema";
    case Draft::Draft6:
      return "http://json-schema.org/draft-06/schema";
    case Draft::Draft7:
      return "http://json-schema.org/draft-07/schema";
    case Draft::Draft2019_09:
      return "https://json-schema.org/draft/2019-09/schema";
    case Draft::Draft2020_12:
      return "https://json-schema.org/draft/2020-12/schema";
  }
  return "";
}

// The draft of a known meta-schema URL (with or without "#", http or https).
std::optional<Draft> KnownDraft(std::string_view url) {
  std::string u(url);
  if (!u.empty() && u.back() == '#') u.pop_back();
  if (u.starts_with("https://")) u = "http://" + u.substr(8);
  static const std::pair<std::string_view, Draft> kKnown[] = {
      {"http://json-schema.org/draft-04/schema", Draft::Draft4},
      {"http://json-schema.org/draft-06/schema", Draft::Draft6},
      {"http://json-schema.org/draft-07/schema", Draft::Draft7},
      {"http://json-schema.org/draft/2019-09/schema", Draft::Draft2019_09},
      {"http://json-schema.org/draft/2020-12/schema", Draft::Draft2020_12},
  };
  for (const auto& [known, draft] : kKnown) {
    if (u == known) return draft;
  }
  return std::nullopt;
}

bool IsLegacy(Draft d) { return d == Draft::Draft4 || d == Draft::Draft6 || d == Draft::Draft7; }
// Relies on the Draft enumerators rising from the oldest draft to the newest.
bool AtLeast(Draft d, Draft min) { return static_cast<int>(d) >= static_cast<int>(min); }

// The vocabularies a meta-schema's "$vocabulary" turns on.
Result<uint32_t> VocabMask(const json::Value& vocabulary, Draft draft) {
  // The core bit is set even when the object does not list it, which is why "core" is simply
  // skipped below.
  uint32_t mask = kVocabCore;
  std::string prefix = draft == Draft::Draft2019_09 ? "https://json-schema.org/draft/2019-09/vocab/"
                                                    : "https://json-schema.org/draft/2020-12/vocab/";
  for (const auto& m : vocabulary.asObject()) {
    // The boolean matters only for a vocabulary that is not recognized: true makes it an error,
    // while false or a non-boolean lets it be ignored. A recognized vocabulary is turned on
    // whichever value it carries.
    bool required = m.value.isBool() && m.value.asBool();
    std::string_view name = m.name;
    if (name.starts_with(prefix)) {
      std::string_view v = name.substr(prefix.size());
      if (v == "core") continue;
      if (v == "applicator") {
        mask |= kVocabApplicator;
        // 2019-09 keeps the unevaluated keywords in the applicator vocabulary.
        if (draft == Draft::Draft2019_09) mask |= kVocabUnevaluated;
        continue;
      }
      if (v == "unevaluated") {
        mask |= kVocabUnevaluated;
        continue;
      }
      if (v == "validation") {
        mask |= kVocabValidation;
        continue;
      }
      if (v == "meta-data" || v == "format" || v == "format-annotation" ||
          v == "format-assertion" || v == "content") {
        continue;  // annotations only
      }
    }
    // Reached by names outside the prefix of this draft and by unknown names under it. The
    // recognized ones have all continued the loop by now.
    if (required) {
      return Fail(NewError(fmt::format("unsupported required vocabulary {}", Quote(name))));
    }
  }
  return mask;
}

}  // namespace

std::string_view DraftName(Draft draft) {
  switch (draft) {
    case Draft::Draft4:
      return "draft-04";
    case Draft::Draft6:
      return "draft-06";
    case Draft::Draft7:
      return "draft-07";
    case Draft::Draft2019_09:
      return "2019-09";
    case Draft::Draft2020_12:
      return "2020-12";
  }
  return "";
}

std::string FileURL(std::string_view path) {
  // The path is made absolute and freed of "." and ".." parts without touching the disk for links,
  // so different spellings of one path, such as "a/../b.json" and "b.json", give the same URL and
  // hence the same document key.
  std::string abs = std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
  std::string out = "file://";
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The unsigned type keeps bytes from 0x80 up positive, so the shift yields an index from 0 to
  // 15. A space (0x20) becomes "%20" and the byte 0xC3 becomes "%C3". "#" and "%" are escaped too,
  // so a path cannot be mistaken for a URL with a fragment.
  for (unsigned char c : abs) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~' || c == ':' ||
        c == '@' || c == '+' || c == ',' || c == '=' || c == '!' || c == '$' || c == '&' ||
        c == '\'' || c == '(' || c == ')' || c == '*' || c == ';') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<json::Value> LoadFileURL(const std::string& url) {
  if (!url.starts_with("file://")) {
    return Fail(NewError(fmt::format("no loader for {}", Quote(url))));
  }
  std::string_view rest = std::string_view(url).substr(7);
  // Drops the 9 letters of the host name but keeps the slash after it: "localhost/tmp/a.json"
  // becomes "/tmp/a.json". Any other host fails the next test, because the rest then does not
  // begin with a slash.
  if (rest.starts_with("localhost/")) rest = rest.substr(9);
  if (!rest.starts_with("/")) {
    return Fail(NewError(fmt::format("file URL {} has a host", Quote(url))));
  }
  std::string path = PercentDecode(rest);
  auto text = fs::ReadFile(path);
  if (!text) return Fail(text.error());
  auto value = json::Parse(*text);
  if (!value) return Fail(Errorf("parse {}: {}", path, value.error()));
  return std::move(*value);
}

// Holds the lookup tables of a compiler. The tables keep raw pointers into the arena, which owns
// the documents, resources and nodes. Undoing a failed call removes table entries but not the
// objects themselves, so pointers captured by undo actions stay valid while those actions run.
struct Compiler::Impl {
  std::shared_ptr<Arena> arena = std::make_shared<Arena>();
  Loader loader = LoadFileURL;
  Draft defaultDraft = Draft::Draft2020_12;
  // Documents handed in by AddResource, keyed by URL without fragment. Entries stay here after
  // loading, so a document whose Compile call failed can be loaded again by a later one.
  std::unordered_map<std::string, json::Value> added;
  // A null pointer means the document is still being loaded and its index is incomplete.
  std::unordered_map<std::string, Document*> documents;
  // Maps a resource URL to its resource. One document can supply several, one for each embedded
  // "$id" that opens a new base.
  std::unordered_map<std::string, Resource*> resources;
  struct AnchorTarget {
    Resource* resource;
    std::string pointer;
  };
  // The key is the resource URL, "#" and the anchor name. resolve builds the same string, so both
  // sides have to use the URL of the resource and not the URL the document was loaded from.
  std::unordered_map<std::string, AnchorTarget> anchors;
  // One node for each document and JSON pointer, so a schema reached both by nesting and by
  // reference is compiled once. An ordered map is used because the standard library has no hash
  // for a pair.
  std::map<std::pair<const Document*, std::string>, Node*> nodes;

  enum class RefKind { Ref, Dynamic, Recursive };
  // A reference waiting for its target. The URL is already resolved against the base of the
  // referring schema, because the node does not keep that base.
  struct Pending {
    Node* node;
    RefKind kind;
    std::string url;
  };
  std::vector<Pending> pending;
  // Resources whose root and dynamic anchors still have to be compiled; drain empties the list.
  std::vector<Resource*> pendingResources;
  // Undo actions of the running Compile call.
  std::vector<std::function<void()>> undo;
  // Current nesting of meta-schema work, raised by dialectOf and checkMeta. Both lower it before
  // they look at the result, so an error does not leave it raised.
  int metaChain = 0;

  // ---- documents ----

  Result<Document*> loadDocument(const std::string& url) {
    // A finished document is returned at once. A null entry means the search came back to a
    // document whose walk has not ended, as when a custom meta-schema names itself in "$schema".
    if (auto it = documents.find(url); it != documents.end()) {
      if (it->second == nullptr) {
        return Fail(NewError(fmt::format("{} refers to its own meta-schema", Quote(url))));
      }
      return it->second;
    }
    json::Value root;
    bool embedded = false;
    // Sources are tried in order: added documents, built-in meta-schemas, then the loader. An
    // added document therefore replaces a built-in one of the same URL, and it is then checked
    // like other schemas because the embedded flag stays false.
    if (auto it = added.find(url); it != added.end()) {
      root = it->second;
    } else {
      for (const auto& doc : EmbeddedMetaSchemas()) {
        if (doc.url == url) {
          auto parsed = json::Parse(doc.text);
          if (!parsed) return Fail(Errorf("built-in meta-schema {}: {}", url, parsed.error()));
          root = std::move(*parsed);
          embedded = true;
          break;
        }
      }
      if (!embedded) {
        auto loaded = loader(url);
        if (!loaded) return Fail(Errorf("load {}: {}", url, loaded.error()));
        root = std::move(*loaded);
      }
    }
    // Marks the document as being loaded, so a meta-schema chain that comes back is caught.
    documents.emplace(url, nullptr);
    // Registered before anything below can fail. Otherwise an error would leave the null marker
    // behind, and later Compile calls would report a false meta-schema loop for this URL.
    undo.push_back([this, url] { documents.erase(url); });

    auto doc = std::make_unique<Document>();
    doc->url = url;
    doc->root = std::move(root);
    doc->embedded = embedded;
    Document* d = doc.get();
    arena->documents.push_back(std::move(doc));

    // Gives the walk its starting dialect. Without "$schema" the root gets the compiler's default
    // draft and all vocabularies.
    auto dialect = dialectOf(d->root, defaultDraft, kVocabAll, url);
    if (!dialect) return Fail(dialect.error());
    // The null resource tells walk that this is the document root, for which it has to create a
    // resource whatever the value is.
    if (auto st = walk(d, d->root, "", url, dialect->first, dialect->second, nullptr, 0); !st) {
      return Fail(st.error());
    }
    // Published only after the walk, so whoever receives the pointer can rely on the index holding
    // at least the root entry "". It comes before the meta-schema check, during which other
    // schemas may refer back to this document.
    documents[url] = d;
    if (!embedded) {
      if (auto st = checkMeta(d); !st) return Fail(st.error());
    }
    return d;
  }

  // The draft and vocabularies of a schema object: from its "$schema", else `inherited`.
  Result<std::pair<Draft, uint32_t>> dialectOf(const json::Value& schema, Draft inherited,
                                               uint32_t inheritedVocab, const std::string& base) {
    const json::Value* decl = schema.find("$schema");
    // A missing "$schema" and one that is not a string are treated alike here: the enclosing
    // dialect continues.
    if (decl == nullptr || !decl->isString()) return std::pair{inherited, inheritedVocab};
    // A known URL settles the dialect without loading anything, with all vocabularies on. This
    // also ends a chain of custom meta-schemas once one of them names a standard draft.
    if (auto known = KnownDraft(decl->asString())) return std::pair{*known, uint32_t{kVocabAll}};
    std::string metaURL = SplitFragment(ResolveURL(base, decl->asString())).first;
    if (metaChain >= kMaxMetaChain) {
      return Fail(NewError(fmt::format("meta-schema chain too long at {}", Quote(metaURL))));
    }
    ++metaChain;
    auto meta = loadDocument(metaURL);
    --metaChain;
    if (!meta) return Fail(meta.error());
    // A custom meta-schema passes on the draft of its own root. If its "$schema" is the 2020-12
    // URL, schemas that name it are read as 2020-12, and its "$vocabulary" can then narrow the
    // keywords.
    const Document::Info& info = (*meta)->index.at("");
    Draft draft = info.resource->draft;
    uint32_t vocab = kVocabAll;
    if (const json::Value* vocabulary = (*meta)->root.find("$vocabulary");
        vocabulary != nullptr && vocabulary->isObject() && AtLeast(draft, Draft::Draft2019_09)) {
      auto mask = VocabMask(*vocabulary, draft);
      if (!mask) return Fail(Errorf("meta-schema {}: {}", metaURL, mask.error()));
      vocab = *mask;
    }
    return std::pair{draft, vocab};
  }

  // Validates a loaded document against its meta-schema. It needs the finished walk, because the
  // draft comes from the resource at the root. The meta-schema goes through the same tables as
  // ordinary schemas, so it is compiled once and reused by later documents.
  Status checkMeta(Document* d) {
    std::string metaURL;
    Draft draft = d->index.at("").resource->draft;
    if (const json::Value* decl = d->root.find("$schema"); decl != nullptr && decl->isString()) {
      auto known = KnownDraft(decl->asString());
      metaURL = known ? std::string(MetaURL(*known)) : ResolveURL(d->url, decl->asString());
    } else {
      metaURL = std::string(MetaURL(draft));
    }
    if (metaChain >= kMaxMetaChain) {
      return Fail(NewError(fmt::format("meta-schema chain too long at {}", Quote(metaURL))));
    }
    ++metaChain;
    // compileURL also drains the work list, so the references inside the meta-schema have their
    // targets before Evaluate follows them.
    auto meta = compileURL(metaURL);
    --metaChain;
    if (!meta) return Fail(Errorf("meta-schema {}: {}", metaURL, meta.error()));
    std::vector<Detail> details;
    if (!Evaluate(*meta, d->root, &details)) {
      ValidationFailure failure(metaURL, std::move(details));
      return Fail(NewError(fmt::format("{} is not a valid schema: {}", d->url, failure.text())));
    }
    return {};
  }

  void registerResource(const std::string& url, Resource* r) {
    // The first registration of a URL wins. Returning before the undo action is added matters: a
    // rollback then removes only what this call inserted, not an entry left by an earlier
    // successful call.
    if (resources.contains(url)) return;
    resources.emplace(url, r);
    undo.push_back([this, url] { resources.erase(url); });
  }

  void registerAnchor(const std::string& key, Resource* r, const std::string& pointer) {
    // As with resources, the first schema to claim an anchor keeps it, and only a real insertion
    // gets an undo action.
    if (anchors.contains(key)) return;
    anchors.emplace(key, AnchorTarget{r, pointer});
    undo.push_back([this, key] { anchors.erase(key); });
  }

  // Indexes the subschema `v` at `ptr` and everything below it.
  Status walk(Document* d, const json::Value& v, const std::string& ptr, std::string base,
              Draft draft, uint32_t vocab, Resource* resource, int depth) {
    if (depth > kMaxSchemaDepth || !stack::RoomLeft()) {
      return Fail(NewError(fmt::format("{}#{}: schema nested too deeply", d->url, ptr)));
    }
    // The place is already indexed, so its resource and anchors are registered too. This happens
    // when compileNode indexes an unusual place that contains places indexed before.
    if (d->index.contains(ptr)) return {};
    bool isRoot = resource == nullptr;
    if (v.isObject()) {
      const std::string idKey = draft == Draft::Draft4 ? "id" : "$id";
      const json::Value* id = v.find(idKey);
      // Before 2019-09 a "$ref" makes every sibling keyword, "$id" included, meaningless.
      if (id != nullptr && IsLegacy(draft) && v.find("$ref") != nullptr) id = nullptr;
      std::string anchorFromId;
      bool newResource = isRoot;
      if (id != nullptr && id->isString()) {
        auto [url, fragment] = SplitFragment(ResolveURL(base, id->asString()));
        // In the legacy drafts an id such as "#item" only names the subschema: it becomes an
        // anchor and the base URL stays as it was. An id with a URL part changes the base, and its
        // fragment, if there is one, becomes an anchor under the new base.
        if (IsLegacy(draft) && id->asString().starts_with("#")) {
          anchorFromId = fragment;
        } else {
          // The root gets a resource in either case, so its base has to change only when the id
          // differs from the load URL. Below the root, an id of this form opens a new resource
          // even if the URL is the same.
          if (!isRoot || url != base) {
            newResource = true;
            base = url;
          }
          if (IsLegacy(draft)) anchorFromId = fragment;
        }
      }
      if (newResource) {
        // The dialect is determined again because "$schema" may be relative to the base that "$id"
        // has just set. A nested resource without "$schema" inherits the dialect around it, and a
        // root without one keeps what loadDocument passed in.
        if (!isRoot || v.find("$schema") != nullptr) {
          auto dialect = dialectOf(v, draft, vocab, base);
          if (!dialect) return Fail(dialect.error());
          draft = dialect->first;
          vocab = dialect->second;
        }
        auto r = std::make_unique<Resource>();
        r->url = base;
        r->doc = d;
        r->pointer = ptr;
        r->draft = draft;
        r->vocab = vocab;
        resource = r.get();
        arena->resources.push_back(std::move(r));
        registerResource(base, resource);
        // The root answers to two URLs, its "$id" and the one it was loaded from. resolve looks up
        // the load URL right after loading, so without this entry a document with a different
        // "$id" would not be found.
        if (isRoot) registerResource(d->url, resource);
      }
      if (!anchorFromId.empty()) registerAnchor(base + "#" + anchorFromId, resource, ptr);
      if (AtLeast(draft, Draft::Draft2019_09)) {
        if (const json::Value* a = v.find("$anchor"); a != nullptr && a->isString()) {
          registerAnchor(base + "#" + a->asString(), resource, ptr);
        }
      }
      if (draft == Draft::Draft2020_12) {
        if (const json::Value* a = v.find("$dynamicAnchor"); a != nullptr && a->isString()) {
          registerAnchor(base + "#" + a->asString(), resource, ptr);
          // Only the pointer is recorded here. The node does not exist yet, and drain compiles it
          // once the resource is in use.
          resource->dynamicAnchorPointers.emplace(a->asString(), ptr);
        }
      }
      // "$recursiveAnchor" is read only at the root of a resource; deeper in, it is ignored.
      if (draft == Draft::Draft2019_09 && ptr == resource->pointer) {
        if (const json::Value* a = v.find("$recursiveAnchor"); a != nullptr && a->isBool()) {
          resource->recursiveAnchor = a->asBool();
        }
      }
    } else if (isRoot) {
      auto r = std::make_unique<Resource>();
      r->url = base;
      r->doc = d;
      r->draft = draft;
      r->vocab = vocab;
      resource = r.get();
      arena->resources.push_back(std::move(r));
      registerResource(base, resource);
    }
    // Every indexed place stores its effective base, so compileNode can later start at this
    // pointer without walking down from the root.
    d->index.emplace(ptr, Document::Info{base, resource});
    if (!v.isObject()) return {};

    // The lambda passes on the base, draft, vocabulary and resource as they stand after this
    // object's own "$id" and "$schema". Values that cannot be schemas are skipped without an
    // error, since the walk only indexes and leaves judging them to later steps.
    auto sub = [&](const json::Value& child, const std::string& childPtr) -> Status {
      if (!child.isObject() && !child.isBool()) return {};
      return walk(d, child, childPtr, base, draft, vocab, resource, depth + 1);
    };
    for (const auto& m : v.asObject()) {
      const std::string& k = m.name;
      // Names are escaped as JSON Pointer requires, so a property "a/b" is indexed under "a~1b".
      // fill builds its child paths with the same function, and the two must agree or the index
      // lookup would miss.
      std::string kp = ptr + "/" + EscapePointerToken(k);
      // The keyword lists are not filtered by draft or vocabulary. A schema under a keyword that
      // has no effect in this draft can still be the target of a reference; fill decides which
      // keywords act.
      if (k == "additionalItems" || k == "additionalProperties" || k == "contains" ||
          k == "propertyNames" || k == "not" || k == "if" || k == "then" || k == "else" ||
          k == "unevaluatedItems" || k == "unevaluatedProperties" || k == "contentSchema" ||
          (k == "items" && !m.value.isArray())) {
        if (auto st = sub(m.value, kp); !st) return st;
      } else if (k == "allOf" || k == "anyOf" || k == "oneOf" || k == "prefixItems" ||
                 k == "items") {
        if (!m.value.isArray()) continue;
        const auto& arr = m.value.asArray();
        for (size_t i = 0; i < arr.size(); ++i) {
          if (auto st = sub(arr[i], kp + "/" + std::to_string(i)); !st) return st;
        }
      } else if (k == "properties" || k == "patternProperties" || k == "definitions" ||
                 k == "$defs" || k == "dependentSchemas" || k == "dependencies") {
        // For "dependencies" the values may also be lists of names. Those are arrays, so the
        // lambda passes over them.
        if (!m.value.isObject()) continue;
        for (const auto& e : m.value.asObject()) {
          if (auto st = sub(e.value, kp + "/" + EscapePointerToken(e.name)); !st) return st;
        }
      }
    }
    return {};
  }

  // ---- resolution ----

  struct Location {
    Document* doc;
    std::string pointer;
  };

  // Finds the document and pointer a URL denotes, loading the document if no known resource has
  // the URL. Known resources come first, so an embedded "$id" is found without asking the loader.
  Result<Location> resolve(const std::string& url) {
    auto [base, fragment] = SplitFragment(url);
    Resource* r = nullptr;
    if (auto it = resources.find(base); it != resources.end()) {
      r = it->second;
    } else {
      auto doc = loadDocument(base);
      if (!doc) return Fail(doc.error());
      auto found = resources.find(base);
      if (found == resources.end()) {
        return Fail(NewError(fmt::format("no schema resource {}", Quote(base))));
      }
      r = found->second;
    }
    // An empty fragment means the root of the resource, which for an embedded resource is not the
    // root of its document.
    if (fragment.empty()) return Location{r->doc, r->pointer};
    std::string decoded = PercentDecode(fragment);
    if (decoded.starts_with("/")) {
      // Pointer fragments count from the resource, not from the document. With a resource at
      // "/$defs/a", the fragment "/items" leads to "/$defs/a/items". The check below only proves
      // that a value exists there; compileNode decides whether it is a schema.
      std::string pointer = r->pointer + decoded;
      if (ResolvePointer(r->doc->root, pointer) == nullptr) {
        return Fail(NewError(fmt::format("unresolved reference {}", Quote(url))));
      }
      return Location{r->doc, pointer};
    }
    // Uses the URL of the resource and not the one in the reference, because a document loaded
    // under one URL may have registered its anchors under its "$id".
    auto it = anchors.find(r->url + "#" + decoded);
    if (it == anchors.end()) {
      return Fail(NewError(fmt::format("unresolved reference {}", Quote(url))));
    }
    return Location{it->second.resource->doc, it->second.pointer};
  }

  // Compiles the schema at a URL together with all it refers to. Until drain has finished,
  // reference edges in the new nodes are still null, so the result must not be evaluated earlier.
  Result<const Node*> compileURL(const std::string& url) {
    auto loc = resolve(url);
    if (!loc) return Fail(loc.error());
    auto node = compileNode(loc->doc, loc->pointer, 0);
    if (!node) return Fail(node.error());
    if (auto st = drain(); !st) return Fail(st.error());
    return static_cast<const Node*>(*node);
  }

  Status drain() {
    // Each round may add entries to both lists, so the loop ends only when both are empty. It does
    // end for reference cycles, because compileNode returns an existing node without queuing its
    // references again.
    while (!pending.empty() || !pendingResources.empty()) {
      if (!pendingResources.empty()) {
        Resource* r = pendingResources.back();
        pendingResources.pop_back();
        // Nodes are compiled for each dynamic anchor even if no static reference leads to them,
        // since a dynamic reference may select them while validating.
        for (const auto& [name, ptr] : r->dynamicAnchorPointers) {
          auto n = compileNode(r->doc, ptr, 0);
          if (!n) return Fail(n.error());
          r->dynamicAnchors[name] = *n;
        }
        auto root = compileNode(r->doc, r->pointer, 0);
        if (!root) return Fail(root.error());
        r->root = *root;
        continue;
      }
      // The entry is moved out and removed first. The calls below can append to the list, and they
      // can even run a nested drain when a new document needs its meta-schema, so a reference into
      // the vector would not survive.
      Pending p = std::move(pending.back());
      pending.pop_back();
      auto loc = resolve(p.url);
      if (!loc) return Fail(Errorf("{}: {}", p.node->location, loc.error()));
      auto target = compileNode(loc->doc, loc->pointer, 0);
      if (!target) return Fail(target.error());
      switch (p.kind) {
        case RefKind::Ref:
          p.node->ref.node = *target;
          break;
        case RefKind::Dynamic: {
          p.node->dynamicRef.node = *target;
          // Dynamic only when the fragment names a $dynamicAnchor of the target resource.
          std::string fragment = PercentDecode(SplitFragment(p.url).second);
          const Resource* tr = (*target)->resource;
          // An empty fragment or a JSON pointer cannot name an anchor. In those cases, and for a
          // plain "$anchor", the anchor name stays empty and only the fixed target is set.
          if (!fragment.empty() && !fragment.starts_with("/") &&
              tr->dynamicAnchorPointers.contains(fragment)) {
            p.node->dynamicRefAnchor = fragment;
          }
          break;
        }
        case RefKind::Recursive:
          p.node->recursiveRef.node = *target;
          // Marked dynamic only when the target is the root of its resource and that resource has
          // "$recursiveAnchor" set to true.
          p.node->recursiveRefDynamic = (*target)->resource->recursiveAnchor &&
                                        (*target)->resource->pointer == loc->pointer;
          break;
      }
    }
    return {};
  }

  // A chain of "$ref"s that comes back to where it started loops for every instance: refuse
  // it now rather than report it at each validation. (References whose target depends on
  // the dynamic scope are checked while validating.)
  Status checkRefCycles(uint64_t firstSerial) {
    std::unordered_set<const Node*> acyclic;
    // Nodes are appended with rising serials, so going backwards visits exactly the nodes of this
    // call and stops at the first older one.
    for (auto it = arena->nodes.rbegin(); it != arena->nodes.rend() && (*it)->serial >= firstSerial;
         ++it) {
      std::vector<const Node*> chain;
      std::unordered_set<const Node*> onChain;
      const Node* cur = it->get();
      // Follows the single "$ref" edge of each node until it ends or meets a node already cleared.
      // Cleared chains are not walked again, which keeps the total work in proportion to the
      // number of nodes.
      while (cur != nullptr && !acyclic.contains(cur)) {
        if (!onChain.insert(cur).second) {
          std::string path;
          // The report starts where the loop closes. For A to B to C and back to B, the chain is
          // A, B, C and the text reads "B -> C -> B"; A only leads into the cycle and is left out.
          auto start = std::find(chain.begin(), chain.end(), cur);
          for (auto c = start; c != chain.end(); ++c) path += (*c)->location + " -> ";
          path += cur->location;
          return Fail(NewError("reference cycle: " + path));
        }
        chain.push_back(cur);
        cur = cur->ref.node;
      }
      acyclic.insert(chain.begin(), chain.end());
    }
    return {};
  }

  // ---- nodes ----

  Result<Node*> compileNode(Document* d, const std::string& ptr, int depth) {
    auto key = std::pair<const Document*, std::string>{d, ptr};
    // The node returned may still have unresolved references, which drain fills in. Callers only
    // store the pointer, so that does not matter to them.
    if (auto it = nodes.find(key); it != nodes.end()) return it->second;
    if (depth > kMaxSchemaDepth || !stack::RoomLeft()) {
      return Fail(NewError(fmt::format("{}#{}: schema nested too deeply", d->url, ptr)));
    }
    const json::Value* v = ResolvePointer(d->root, ptr);
    if (v == nullptr) return Fail(NewError(fmt::format("no schema at {}#{}", d->url, ptr)));
    auto info = d->index.find(ptr);
    if (info == d->index.end()) {
      // A reference into a place no keyword marks as a schema: index it with the base of
      // the nearest indexed ancestor.
      std::string parent = ptr;
      while (!parent.empty() && !d->index.contains(parent)) parent.resize(parent.rfind('/'));
      // Tokens are cut off the end until an indexed place is found: "/x/y/z", then "/x/y", "/x"
      // and at last "". The loop ends at the root, which the walk of the document has indexed.
      const Document::Info& pi = d->index.at(parent);
      if (auto st = walk(d, *v, ptr, pi.base, pi.resource->draft, pi.resource->vocab, pi.resource,
                         depth);
          !st) {
        return Fail(st.error());
      }
      // Looked up again because the earlier search gave the end of the index, and the walk has
      // since added the entry.
      info = d->index.find(ptr);
    }
    Resource* resource = info->second.resource;
    const std::string base = info->second.base;

    auto owned = std::make_unique<Node>();
    Node* n = owned.get();
    arena->nodes.push_back(std::move(owned));
    n->serial = arena->nextSerial++;
    n->resource = resource;
    n->draft = resource->draft;
    // The location is given relative to the resource: with the resource at "/$defs/a", the pointer
    // "/$defs/a/items" is shown as its URL followed by "#/items".
    n->location = resource->url + "#" +
                  (ptr.starts_with(resource->pointer) ? ptr.substr(resource->pointer.size()) : ptr);
    // Entered in the table before the keywords are read. If fill fails, the undo action takes the
    // incomplete node out again, so a later call does not find it.
    nodes.emplace(key, n);
    undo.push_back([this, key] { nodes.erase(key); });
    // The first node of a resource queues it, and the flag keeps it from being queued twice. Undo
    // has to reset the flag along with the results: the resource may come from an earlier call,
    // and a flag left set would keep a later call from compiling its anchors.
    if (!resource->anchorsQueued) {
      resource->anchorsQueued = true;
      undo.push_back([resource] {
        resource->anchorsQueued = false;
        resource->dynamicAnchors.clear();
        resource->root = nullptr;
      });
      pendingResources.push_back(resource);
    }

    if (v->isBool()) {
      n->isBool = true;
      n->boolValue = v->asBool();
      return n;
    }
    if (!v->isObject()) {
      // This is where a reference to a plain value, such as a number or a string, is refused.
      return Fail(NewError(fmt::format("{}: a schema must be an object or a boolean", n->location)));
    }
    if (auto st = fill(n, d, ptr, *v, base, depth); !st) return Fail(st.error());
    return n;
  }

  // Reads the keywords of one schema object into its node. Nested schemas are compiled at once
  // through the child lambda, while references are only queued. A keyword that its draft or
  // vocabulary does not include is passed over.
  Status fill(Node* n, Document* d, const std::string& ptr, const json::Value& v,
              const std::string& base, int depth) {
    const Draft draft = n->draft;
    const uint32_t vocab = n->resource->vocab;
    auto bad = [&](std::string_view keyword, std::string_view what) -> Status {
      return Fail(NewError(fmt::format("{}/{}: {}", n->location, keyword, what)));
    };
    // The edge is written only after the child compiled. Callers pass a reference to an element of
    // this node's own list; the recursion fills other nodes, so the list does not grow meanwhile
    // and the reference holds.
    auto child = [&](std::string_view path, Edge& edge) -> Status {
      auto c = compileNode(d, ptr + "/" + std::string(path), depth + 1);
      if (!c) return Fail(c.error());
      edge.node = *c;
      edge.path = std::string(path);
      return {};
    };
    auto schemaValue = [](const json::Value* x) { return x != nullptr && (x->isObject() || x->isBool()); };

    if (const json::Value* ref = v.find("$ref")) {
      if (!ref->isString()) return bad("$ref", "must be a string");
      n->ref.path = "$ref";
      pending.push_back({n, RefKind::Ref, ResolveURL(base, ref->asString())});
      // Matches walk, which ignores an id beside "$ref" in these drafts. From 2019-09 on, the
      // sibling keywords are read as well and act together with the reference.
      if (IsLegacy(draft)) return {};
    }
    if (draft == Draft::Draft2020_12) {
      if (const json::Value* ref = v.find("$dynamicRef")) {
        if (!ref->isString()) return bad("$dynamicRef", "must be a string");
        n->dynamicRef.path = "$dynamicRef";
        pending.push_back({n, RefKind::Dynamic, ResolveURL(base, ref->asString())});
      }
    }
    if (draft == Draft::Draft2019_09) {
      if (const json::Value* ref = v.find("$recursiveRef")) {
        if (!ref->isString()) return bad("$recursiveRef", "must be a string");
        n->recursiveRef.path = "$recursiveRef";
        pending.push_back({n, RefKind::Recursive, ResolveURL(base, ref->asString())});
      }
    }

    if (vocab & kVocabApplicator) {
      for (std::string_view kw : {"allOf", "anyOf", "oneOf"}) {
        const json::Value* list = v.find(kw);
        if (list == nullptr) continue;
        // An element that is not a schema is not skipped: compileNode reports it. Single-schema
        // keywords such as "not" behave differently, as a value of the wrong type there is
        // ignored.
        if (!list->isArray() || list->asArray().empty()) return bad(kw, "must be a non-empty array");
        auto& edges = kw == "allOf" ? n->allOf : kw == "anyOf" ? n->anyOf : n->oneOf;
        for (size_t i = 0; i < list->asArray().size(); ++i) {
          edges.emplace_back();
          if (auto st = child(fmt::format("{}/{}", kw, i), edges.back()); !st) return st;
        }
      }
      if (schemaValue(v.find("not"))) {
        if (auto st = child("not", n->notSchema); !st) return st;
      }
      // "then" and "else" are read only when "if" is present, so without it they have no effect.
      if (AtLeast(draft, Draft::Draft7) && schemaValue(v.find("if"))) {
        if (auto st = child("if", n->ifSchema); !st) return st;
        if (schemaValue(v.find("then"))) {
          if (auto st = child("then", n->thenSchema); !st) return st;
        }
        if (schemaValue(v.find("else"))) {
          if (auto st = child("else", n->elseSchema); !st) return st;
        }
      }
      if (const json::Value* props = v.find("properties"); props != nullptr && props->isObject()) {
        for (const auto& m : props->asObject()) {
          Edge e;
          if (auto st = child("properties/" + EscapePointerToken(m.name), e); !st) return st;
          n->properties.emplace_back(m.name, std::move(e));
        }
      }
      if (const json::Value* pp = v.find("patternProperties"); pp != nullptr && pp->isObject()) {
        for (const auto& m : pp->asObject()) {
          // Expressions are compiled here, so a malformed one fails the Compile call instead of a
          // later validation. The source text is kept beside the compiled form.
          auto re = CompileRegex(m.name);
          if (!re) return bad("patternProperties", re.error().text());
          PatternEdge pe;
          pe.re = *re;
          pe.source = m.name;
          if (auto st = child("patternProperties/" + EscapePointerToken(m.name), pe.edge); !st) return st;
          n->patternProperties.push_back(std::move(pe));
        }
      }
      if (schemaValue(v.find("additionalProperties"))) {
        if (auto st = child("additionalProperties", n->additionalProperties); !st) return st;
      }
      if (draft != Draft::Draft4 && schemaValue(v.find("propertyNames"))) {
        if (auto st = child("propertyNames", n->propertyNames); !st) return st;
      }
      // The legacy "dependencies" mixes two forms, which are split by type: a list of names goes
      // to dependentRequired and a schema to dependentSchemas. The newer drafts have one keyword
      // for each form, and the keyword name stored here records where the lists came from.
      if (IsLegacy(draft)) {
        if (const json::Value* deps = v.find("dependencies"); deps != nullptr && deps->isObject()) {
          n->dependentRequiredKeyword = "dependencies";
          for (const auto& m : deps->asObject()) {
            if (m.value.isArray()) {
              std::vector<std::string> names;
              for (const auto& s : m.value.asArray()) {
                if (!s.isString()) return bad("dependencies", "lists must hold strings");
                names.push_back(s.asString());
              }
              n->dependentRequired.emplace_back(m.name, std::move(names));
            } else if (schemaValue(&m.value)) {
              Edge e;
              if (auto st = child("dependencies/" + EscapePointerToken(m.name), e); !st) return st;
              n->dependentSchemas.emplace_back(m.name, std::move(e));
            }
          }
        }
      } else if (const json::Value* ds = v.find("dependentSchemas");
                 ds != nullptr && ds->isObject()) {
        for (const auto& m : ds->asObject()) {
          Edge e;
          if (auto st = child("dependentSchemas/" + EscapePointerToken(m.name), e); !st) return st;
          n->dependentSchemas.emplace_back(m.name, std::move(e));
        }
      }
      if (draft == Draft::Draft2020_12) {
        if (const json::Value* pi = v.find("prefixItems"); pi != nullptr && pi->isArray()) {
          for (size_t i = 0; i < pi->asArray().size(); ++i) {
            n->prefixItems.emplace_back();
            if (auto st = child(fmt::format("prefixItems/{}", i), n->prefixItems.back()); !st) {
              return st;
            }
          }
        }
        // In 2020-12 "items" is a single schema beside "prefixItems". The older drafts below are
        // mapped onto the same two fields.
        if (schemaValue(v.find("items"))) {
          if (auto st = child("items", n->items); !st) return st;
        }
      } else {
        // An array form fills prefixItems, and "additionalItems" then takes the place of items.
        // With "items": [A, B] and "additionalItems": C, the prefix holds A and B and items holds
        // C. Without the array form "additionalItems" is ignored.
        const json::Value* items = v.find("items");
        if (items != nullptr && items->isArray()) {
          for (size_t i = 0; i < items->asArray().size(); ++i) {
            n->prefixItems.emplace_back();
            if (auto st = child(fmt::format("items/{}", i), n->prefixItems.back()); !st) return st;
          }
          if (schemaValue(v.find("additionalItems"))) {
            if (auto st = child("additionalItems", n->items); !st) return st;
          }
        } else if (schemaValue(items)) {
          if (auto st = child("items", n->items); !st) return st;
        }
      }
      if (draft != Draft::Draft4 && schemaValue(v.find("contains"))) {
        if (auto st = child("contains", n->contains); !st) return st;
      }
    }
    if ((vocab & kVocabUnevaluated) && AtLeast(draft, Draft::Draft2019_09)) {
      if (schemaValue(v.find("unevaluatedProperties"))) {
        if (auto st = child("unevaluatedProperties", n->unevaluatedProperties); !st) return st;
      }
      if (schemaValue(v.find("unevaluatedItems"))) {
        if (auto st = child("unevaluatedItems", n->unevaluatedItems); !st) return st;
      }
      // Set only if one of the two unevaluated keywords was compiled on this very node; nodes
      // above or below are not marked.
      n->needsAnnotations = n->unevaluatedProperties.node != nullptr ||
                            n->unevaluatedItems.node != nullptr;
    }

    // Everything below belongs to the validation vocabulary. A meta-schema that leaves it out
    // makes "type", "required" and the limits have no effect, even if they are malformed.
    if (!(vocab & kVocabValidation)) return {};

    if (const json::Value* type = v.find("type")) {
      auto bit = [](std::string_view name) -> uint32_t {
        if (name == "null") return kTypeNull;
        if (name == "boolean") return kTypeBoolean;
        if (name == "integer") return kTypeInteger;
        if (name == "number") return kTypeNumber;
        if (name == "string") return kTypeString;
        if (name == "array") return kTypeArray;
        if (name == "object") return kTypeObject;
        return 0;
      };
      n->hasType = true;
      if (type->isString()) {
        n->types = bit(type->asString());
        if (n->types == 0) return bad("type", "unknown type " + Quote(type->asString()));
      } else if (type->isArray()) {
        for (const auto& t : type->asArray()) {
          uint32_t b = t.isString() ? bit(t.asString()) : 0;
          if (b == 0) return bad("type", "must list type names");
          // The names are joined as bits, so ["string", "null"] sets both kTypeString and
          // kTypeNull. An unknown name gives 0 and is refused above.
          n->types |= b;
        }
      } else {
        return bad("type", "must be a type name or a list of them");
      }
    }
    if (const json::Value* e = v.find("enum")) {
      if (!e->isArray()) return bad("enum", "must be an array");
      n->hasEnum = true;
      n->enumValues = e->asArray();
    }
    if (draft != Draft::Draft4) {
      if (const json::Value* c = v.find("const")) {
        // A separate flag is needed because null is a valid constant: "const": null is a real
        // constraint.
        n->hasConst = true;
        n->constValue = *c;
      }
    }
    auto number = [&](std::string_view kw, std::optional<Decimal>& out) -> Status {
      const json::Value* x = v.find(kw);
      if (x == nullptr) return {};
      // In draft 4 these two keywords are booleans that modify "maximum" and "minimum". They are
      // let through here and read as flags further down; in later drafts a boolean is an error.
      if (draft == Draft::Draft4 && x->isBool() &&
          (kw == "exclusiveMaximum" || kw == "exclusiveMinimum")) {
        return {};
      }
      if (!x->isNumber()) return bad(kw, "must be a number");
      out = DecimalOf(*x);
      if (!out) return bad(kw, "must be a finite number");
      return {};
    };
    // The names and member pointers are paired so one lambda serves all five fields. The pairs
    // must have the same type for the list to be deduced, which is why "count" has a loop of its
    // own.
    for (auto [kw, field] : {std::pair{"multipleOf", &Node::multipleOf},
                             std::pair{"maximum", &Node::maximum},
                             std::pair{"minimum", &Node::minimum},
                             std::pair{"exclusiveMaximum", &Node::exclusiveMaximum},
                             std::pair{"exclusiveMinimum", &Node::exclusiveMinimum}}) {
      if (auto st = number(kw, n->*field); !st) return st;
    }
    if (n->multipleOf && (n->multipleOf->isZero() || n->multipleOf->neg)) {
      return bad("multipleOf", "must be greater than 0");
    }
    if (draft == Draft::Draft4) {
      const json::Value* exMax = v.find("exclusiveMaximum");
      const json::Value* exMin = v.find("exclusiveMinimum");
      // With "maximum": 5 and "exclusiveMaximum": true, the limit 5 stays in maximum and this flag
      // excludes the value 5 itself.
      n->maximumExclusive = exMax != nullptr && exMax->isBool() && exMax->asBool();
      n->minimumExclusive = exMin != nullptr && exMin->isBool() && exMin->asBool();
    }
    auto count = [&](std::string_view kw, std::optional<size_t>& out) -> Status {
      const json::Value* x = v.find(kw);
      if (x == nullptr) return {};
      std::optional<Decimal> dec = x->isNumber() ? DecimalOf(*x) : std::nullopt;
      // A value that is not a number, or that DecimalToCount rejects, ends as an empty optional
      // and gives the one error message below.
      out = dec ? DecimalToCount(*dec) : std::nullopt;
      if (!out) return bad(kw, "must be a non-negative integer");
      return {};
    };
    for (auto [kw, field] : {std::pair{"maxLength", &Node::maxLength},
                             std::pair{"minLength", &Node::minLength},
                             std::pair{"maxItems", &Node::maxItems},
                             std::pair{"minItems", &Node::minItems},
                             std::pair{"maxProperties", &Node::maxProperties},
                             std::pair{"minProperties", &Node::minProperties}}) {
      if (auto st = count(kw, n->*field); !st) return st;
    }
    // Depends on the "contains" edge compiled earlier. Without it both counts are ignored and not
    // even checked for their type.
    if (AtLeast(draft, Draft::Draft2019_09) && n->contains.node != nullptr) {
      if (auto st = count("minContains", n->minContains); !st) return st;
      if (auto st = count("maxContains", n->maxContains); !st) return st;
    }
    if (const json::Value* p = v.find("pattern")) {
      if (!p->isString()) return bad("pattern", "must be a string");
      auto re = CompileRegex(p->asString());
      if (!re) return bad("pattern", re.error().text());
      n->pattern = *re;
      n->patternSource = p->asString();
    }
    if (const json::Value* u = v.find("uniqueItems"); u != nullptr && u->isBool()) {
      n->uniqueItems = u->asBool();
    }
    if (const json::Value* r = v.find("required")) {
      if (!r->isArray()) return bad("required", "must be an array of strings");
      for (const auto& s : r->asArray()) {
        if (!s.isString()) return bad("required", "must be an array of strings");
        n->required.push_back(s.asString());
      }
      // Sorted and unique like the members of an object, so validation can merge the lists.
      std::sort(n->required.begin(), n->required.end());
      // std::unique only finds equal neighbours, so the sort has to come first: "b", "a", "b"
      // becomes "a", "b", "b" and then "a", "b".
      n->required.erase(std::unique(n->required.begin(), n->required.end()), n->required.end());
    }
    if (AtLeast(draft, Draft::Draft2019_09)) {
      if (const json::Value* dr = v.find("dependentRequired"); dr != nullptr && dr->isObject()) {
        n->dependentRequiredKeyword = "dependentRequired";
        for (const auto& m : dr->asObject()) {
          if (!m.value.isArray()) return bad("dependentRequired", "values must be arrays");
          std::vector<std::string> names;
          for (const auto& s : m.value.asArray()) {
            if (!s.isString()) return bad("dependentRequired", "lists must hold strings");
            names.push_back(s.asString());
          }
          n->dependentRequired.emplace_back(m.name, std::move(names));
        }
      }
    }
    return {};
  }
};

// The constructor, destructor and moves are defined here because unique_ptr needs the complete
// Impl. Moving a Compiler leaves the Impl at its address; the moved-from object has none and may
// only be destroyed or assigned to.
Compiler::Compiler() : impl_(std::make_unique<Impl>()) {}
Compiler::~Compiler() = default;
Compiler::Compiler(Compiler&&) noexcept = default;
Compiler& Compiler::operator=(Compiler&&) noexcept = default;

void Compiler::SetLoader(Loader loader) { impl_->loader = std::move(loader); }
void Compiler::SetDefaultDraft(Draft draft) { impl_->defaultDraft = draft; }

Status Compiler::AddResource(std::string url, json::Value document) {
  std::string key = SplitFragment(ResolveURL(url, "")).first;
  // A loaded document already has nodes and index entries built from it, so it cannot be replaced.
  // Before loading, adding the same URL again simply replaces the earlier document.
  if (impl_->documents.contains(key)) {
    return Fail(NewError(fmt::format("resource {} is already loaded", Quote(key))));
  }
  impl_->added[key] = std::move(document);
  return {};
}

Result<Schema> Compiler::Compile(std::string_view url) {
  std::string abs(url);
  // Without a scheme the text is a local path.
  size_t colon = abs.find(':');
  // A colon marks a scheme only if no "/" or "#" comes before it. "urn:x" is taken as a URL, while
  // "dir/a:b.json" and "a.json#/x:y" are local paths.
  if (colon == std::string::npos || abs.find_first_of("/#") < colon) {
    auto [path, fragment] = SplitFragment(abs);
    abs = FileURL(path) + (fragment.empty() ? "" : "#" + fragment);
  }
  std::string fragment = SplitFragment(abs).second;
  // The fragment is taken off beforehand and put back afterwards, so only the rest of the URL
  // depends on what resolving does to it.
  abs = ResolveURL(abs, "");
  if (!fragment.empty()) abs += "#" + fragment;
  impl_->undo.clear();
  impl_->pending.clear();
  impl_->pendingResources.clear();
  impl_->metaChain = 0;
  // Taken before compiling, so the cycle check can tell the nodes of this call from older ones.
  uint64_t firstSerial = impl_->arena->nextSerial;
  auto node = impl_->compileURL(abs);
  if (node) {
    // The cycle check needs the edges that drain has filled in, and it has to run before the undo
    // list is cleared, so that a cycle rolls back the call like other errors.
    if (auto st = impl_->checkRefCycles(firstSerial); !st) node = Fail(st.error());
  }
  if (!node) {
    // Undone from the newest change to the oldest. The arena is not part of this: objects made by
    // the failed call stay allocated but can no longer be found through the tables.
    for (auto it = impl_->undo.rbegin(); it != impl_->undo.rend(); ++it) (*it)();
    impl_->undo.clear();
    impl_->pending.clear();
    impl_->pendingResources.clear();
    return Fail(Errorf("compile {}: {}", std::string(url), node.error()));
  }
  impl_->undo.clear();
  Schema schema;
  // Nodes refer to each other by raw pointers, so the schema shares ownership of the arena and
  // stays usable after the Compiler is gone.
  schema.arena_ = impl_->arena;
  schema.root_ = *node;
  schema.url_ = abs;
  return schema;
}

// A default-constructed schema has no root and reports 2020-12.
Draft Schema::draft() const { return root_ != nullptr ? root_->draft : Draft::Draft2020_12; }

Status Schema::Validate(const json::Value& instance) const {
  if (root_ == nullptr) return Fail(NewError("validate against a schema that was never compiled"));
  std::vector<Detail> details;
  if (Evaluate(root_, instance, &details)) return {};
  return Fail(Error(std::make_shared<ValidationFailure>(url_, std::move(details))));
}

// Asks Evaluate for no details. A schema that was never compiled counts as not matching, whereas
// Validate reports it as an error of its own.
bool Schema::IsValid(const json::Value& instance) const {
  return root_ != nullptr && Evaluate(root_, instance, nullptr);
}

}  // namespace ozt::jsonschema
