// Readers of the compiled content that `ozt build` writes (OZT_CONTENT_ROOT): the manifest,
// the site configuration, route and fragment payloads checked against the manifest's
// digests, and the props of a <picture> element for an image record.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

export const defineComponents = (definitions) => definitions;
export const defineLayouts = (definitions) => definitions;

// The compiled content directory: OZT_CONTENT_ROOT, relative to the working directory.
export function contentRoot(env = process.env) {
  const root = env.OZT_CONTENT_ROOT;
  if (!root) throw new Error("OZT_CONTENT_ROOT is not set; run the site through `ozt build` or `ozt dev`");
  return path.resolve(root);
}

function readJSON(file) {
  return JSON.parse(fs.readFileSync(file, "utf8"));
}

// Keys are "/"-separated and relative; one that leaves the root is refused.
function keyPath(root, key) {
  const file = path.resolve(root, key);
  if (file !== root && !file.startsWith(root + path.sep)) throw new Error(`payload key ${JSON.stringify(key)} leaves ${root}`);
  return file;
}

function readPayload(root, entry) {
  const bytes = fs.readFileSync(keyPath(root, entry.payloadRef));
  const digest = "sha256:" + crypto.createHash("sha256").update(bytes).digest("hex");
  if (digest !== entry.digest) {
    throw new Error(`${entry.payloadRef}: digest ${digest} does not match the manifest's ${entry.digest}`);
  }
  return JSON.parse(bytes.toString("utf8"));
}

export function loadManifest(root = contentRoot()) {
  return readJSON(path.join(root, "manifest.json"));
}

export function loadSiteConfig(root = contentRoot()) {
  const manifest = loadManifest(root);
  return readJSON(keyPath(root, manifest.siteConfigRef || "config/site.json"));
}

// Route entries of the manifest in slug order: { slug, path, payloadRef, digest, fragmentRefs }.
export function listRoutes(root = contentRoot()) {
  const routes = loadManifest(root).routes ?? {};
  return Object.keys(routes).sort().map((slug) => routes[slug]);
}

export function loadRoute(slug, root = contentRoot()) {
  const entry = (loadManifest(root).routes ?? {})[slug];
  if (!entry) throw new Error(`no compiled route ${JSON.stringify(slug)}`);
  return readPayload(root, entry);
}

export function loadFragment(id, root = contentRoot()) {
  const entry = (loadManifest(root).fragments ?? {})[id];
  if (!entry) throw new Error(`no compiled fragment ${JSON.stringify(id)}`);
  return readPayload(root, entry);
}

// Whether a value is a fulfilled image record.
export function isImage(value) {
  return value !== null && typeof value === "object" && value.$type === "corvane.image";
}

// { sources: [{ media, type, srcset, sizes }], img: { src, width, height, alt } } of an
// image record, ready for <picture><source .../><img .../></picture>.
export function pictureProps(image) {
  if (!isImage(image)) throw new Error("not a corvane.image record");
  const fallback = image.fallback ?? {};
  return {
    sources: (image.sources ?? []).map((s) => ({
      ...(s.media ? { media: s.media } : {}),
      type: s.type,
      srcset: s.srcset,
      ...(s.sizes ? { sizes: s.sizes } : {}),
    })),
    img: { src: fallback.src, width: fallback.width, height: fallback.height, alt: image.alt ?? "" },
  };
}
