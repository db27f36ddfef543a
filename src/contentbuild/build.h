// The content build: compiles a whole content tree into compiled content in an object store.
//
// Written in this order: the site configuration, one payload per page (routes/{slug}.json,
// slug order), one per fragment (fragments/{id}.json, identifier order), and last the
// manifest, which lists every payload with its key, its SHA-256 digest and the fragments it
// refers to, sealed by a digest over the manifest itself. A failed build writes no manifest,
// and fails with the error of the first failing payload in that order.
//
// A build reads each file of the tree once at most: the site file, data documents and their
// overlays are shared by every page, so a file that changes during the build is seen in one
// version throughout.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/source.h"
#include "contentbuild/content_validator.h"
#include "contentbuild/payload_transformer.h"
#include "platform/context.h"
#include "platform/error.h"
#include "storage/object_store.h"

namespace ozt::contentbuild {

struct BuildOptions {
  // Borrowed pointers; Source and Store are required, the hooks optional.
  compiler::Source* Source = nullptr;
  storage::ObjectStore* Store = nullptr;
  std::string Prefix;
  compiler::RenderContext RenderContext;
  compiler::ResolveOptions ResolveOptions;
  PayloadTransformer* Transformer = nullptr;
  ContentValidator* Validator = nullptr;
  // Threads that compile payloads: 0 for one per core, 1 to compile on the calling thread
  // alone. With more than one, the source is read from several threads at once and asset
  // resolver calls are made one at a time from any of them; the transformer, the validator
  // and the store are called from the calling thread only, in listing order, so the output
  // and the error of a failed build are those of a build on one thread.
  int Jobs = 0;
};

struct CompiledRouteEntry {
  std::string Slug;                       // "slug"
  std::string Path;                       // "path"
  std::string PayloadRef;                 // "payloadRef"
  std::string Digest;                     // "digest"
  std::vector<std::string> FragmentRefs;  // "fragmentRefs", left out when empty
  bool operator==(const CompiledRouteEntry&) const = default;
};

struct CompiledFragmentEntry {
  std::string ID;                         // "id"
  std::string PayloadRef;                 // "payloadRef"
  std::string Digest;                     // "digest"
  std::vector<std::string> FragmentRefs;  // "fragmentRefs", left out when empty
  bool operator==(const CompiledFragmentEntry&) const = default;
};

struct CompiledManifest {
  std::string ManifestVersion;                              // "manifestVersion", always "1"
  std::string BuildDigest;                                  // "buildDigest"
  std::string SiteConfigRef;                                // "siteConfigRef"
  std::map<std::string, CompiledRouteEntry> Routes;         // "routes", by slug
  std::map<std::string, CompiledFragmentEntry> Fragments;   // "fragments", by identifier
  bool operator==(const CompiledManifest&) const = default;
};

struct BuildOutput {
  CompiledManifest Manifest;
  std::string ManifestRef;
  // What the build passed over that the user probably meant as content, one line each
  // ("/pages/home.json is not a page: ...").
  std::vector<std::string> Warnings;
};

Result<BuildOutput> Build(Context& ctx, const BuildOptions& options);

// The warning about a JSON file under /pages/ that is not a page document.
std::string notPageWarning(std::string_view path);

// Keys and route paths.
std::string joinKey(std::initializer_list<std::string_view> parts);
std::string siteConfigRef(std::string_view prefix);
std::string routePayloadRef(std::string_view prefix, std::string_view slug);
std::string fragmentPayloadRef(std::string_view prefix, std::string_view id);
std::string manifestRef(std::string_view prefix);
std::string routePath(std::string_view slug);

// "sha256:" and the lower-case hex SHA-256 of exactly these bytes.
std::string digest(std::string_view bytes);
// The digest of the compact manifest JSON with "buildDigest" empty.
Result<std::string> manifestDigest(const CompiledManifest& manifest);
// The manifest as JSON: compact with indent 0, else indented; fields in declared order.
std::string encodeManifest(const CompiledManifest& manifest, int indent);
// Reads a manifest written by encodeManifest.
Result<CompiledManifest> decodeManifest(std::string_view text);

// Identifiers of the fragment reference nodes in a payload, sorted, no repeats.
Result<std::vector<std::string>> extractFragmentRefs(std::string_view payload);

// The same over a payload already read.
std::vector<std::string> fragmentRefsOf(const json::Value& payload);

// A payload read back; one that is not JSON fails with "parsing payload: %w".
Result<json::Value> parsePayload(std::string_view payload);

// Block props checks of a route payload (skipped for a status other than "published" and for
// a payload without the page shape) and of a fragment payload. A payload that is not JSON is
// an error, never taken for one of another shape.
Status validateCompiledPayload(ContentValidator& validator, std::string_view slug,
                               std::string_view payload);
Status validateCompiledFragment(ContentValidator& validator, std::string_view id,
                                std::string_view payload);
Status validatePagePayload(ContentValidator& validator, const json::Value& payload);
Status validateFragmentPayload(ContentValidator& validator, const json::Value& payload);

// Puts the bytes as "application/json" with their length.
Status putJSON(Context& ctx, storage::ObjectStore& store, std::string_view key,
               std::string_view bytes);

}  // namespace ozt::contentbuild
