// Ships the images that the content uses with the site.
//
// A static build copies every file that the compiled payloads' image records point at with
// a root-relative URL (WebP derivatives and pass-through originals under .corvane-dam/ of
// OZT_CONTENT_ROOT) to the same path in the built site, so the pages work wherever dist/ is
// served. A URL whose file is missing, or that leaves the asset cache, fails the build
// rather than shipping a broken image. Absolute URLs (a CDN base set through
// OZT_DERIVATIVE_PUBLIC_BASE_URL) are left to that host.
//
// The dev server serves the stored image files of the content tree's DAM under /_ozt/dam/,
// which the preview records of the dev pages point at; nothing else of the tree.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { contentRoot, isImage, listRoutes, loadFragment, loadManifest, loadRoute } from "@corvane/ozt";

const assetCache = ".corvane-dam";
const previewPrefix = "/_ozt/dam/";
const mediaTypes = { ".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".gif": "image/gif", ".webp": "image/webp", ".svg": "image/svg+xml", ".avif": "image/avif" };

// Every URL of every image record in a payload: the fallback and each srcset candidate.
export function imageURLs(value, found = new Set()) {
  if (Array.isArray(value)) {
    for (const item of value) imageURLs(item, found);
  } else if (value !== null && typeof value === "object") {
    if (isImage(value)) {
      if (value.fallback?.src) found.add(value.fallback.src);
      for (const source of value.sources ?? []) {
        for (const candidate of String(source.srcset ?? "").split(",")) {
          const url = candidate.trim().split(/\s+/)[0];
          if (url) found.add(url);
        }
      }
    }
    for (const member of Object.values(value)) imageURLs(member, found);
  }
  return found;
}

// The file under `base` that a root-relative URL names, or null when it would leave `base`.
function fileFor(base, url) {
  const pathname = decodeURIComponent(new URL(url, "http://site.invalid").pathname);
  const file = path.resolve(base, "." + pathname);
  return file.startsWith(base + path.sep) ? file : null;
}

function copyImages(root, outDir, logger) {
  const manifest = loadManifest(root);
  const payloads = [
    ...listRoutes(root).map((route) => [`route ${route.slug}`, loadRoute(route.slug, root)]),
    ...Object.keys(manifest.fragments ?? {}).sort().map((id) => [`fragment ${id}`, loadFragment(id, root)]),
  ];
  const cache = path.join(root, assetCache);
  const copied = new Set();
  let external = 0;
  for (const [owner, payload] of payloads) {
    for (const url of imageURLs(payload)) {
      if (!url.startsWith("/") || url.startsWith("//")) {
        external++;
        continue;
      }
      const source = fileFor(root, url);
      if (!source || !source.startsWith(cache + path.sep)) {
        throw new Error(`image ${url} of ${owner} is outside the compiled asset cache ${cache}`);
      }
      if (!fs.statSync(source, { throwIfNoEntry: false })?.isFile()) {
        throw new Error(`image ${url} of ${owner} is missing: ${source} does not exist`);
      }
      if (copied.has(source)) continue;
      const target = fileFor(outDir, url);
      fs.mkdirSync(path.dirname(target), { recursive: true });
      fs.copyFileSync(source, target);
      copied.add(source);
    }
  }
  logger.info(`copied ${copied.size} image files from ${cache}` + (external ? ` (${external} URLs on another host)` : ""));
}

function servePreviewAssets(req, res, next) {
  if (!req.url?.startsWith(previewPrefix)) return next();
  let root;
  try {
    root = contentRoot();
  } catch {
    return next();
  }
  const damRoot = path.join(root, "dam");
  const file = fileFor(root, req.url.slice(previewPrefix.length - 1));
  const type = file ? mediaTypes[path.extname(file).toLowerCase()] : undefined;
  const stat = type && file.startsWith(damRoot + path.sep) ? fs.statSync(file, { throwIfNoEntry: false }) : undefined;
  if (!stat?.isFile()) {
    res.statusCode = 404;
    res.end("not found");
    return;
  }
  res.setHeader("Content-Type", type);
  res.setHeader("Content-Length", String(stat.size));
  res.setHeader("Cache-Control", "no-cache");
  fs.createReadStream(file).pipe(res);
}

export default function oztContent() {
  return {
    name: "ozt-content",
    hooks: {
      "astro:server:setup": ({ server }) => {
        server.middlewares.use(servePreviewAssets);
      },
      "astro:build:done": ({ dir, logger }) => {
        copyImages(contentRoot(), fileURLToPath(dir).replace(/\/$/, ""), logger);
      },
    },
  };
}
