// Where the pages' content comes from: the compiled content that `ozt build` writes (read
// through the SDK, which checks every payload against the manifest's digest), or, under
// `ozt dev`, the content tree itself (see preview.ts). Both answer with the same payload
// shapes, so the page components do not care which one they got.
import fs from "node:fs";
import path from "node:path";

import { contentRoot, listRoutes, loadFragment, loadRoute, loadSiteConfig } from "@corvane/ozt";

import type { JsonObject } from "./json";
import { loadImageSlots, PreviewContent } from "./preview";

export interface SiteContent {
  readonly mode: "compiled" | "preview";
  site(): JsonObject;
  routes(): { slug: string; path: string }[];
  route(slug: string): JsonObject;
  fragment(id: string): JsonObject;
}

class CompiledContent implements SiteContent {
  readonly mode = "compiled" as const;
  constructor(readonly root: string) {}
  site() {
    return loadSiteConfig(this.root) as JsonObject;
  }
  routes() {
    return listRoutes(this.root).map(({ slug, path }) => ({ slug, path }));
  }
  route(slug: string) {
    return loadRoute(slug, this.root) as JsonObject;
  }
  fragment(id: string) {
    return loadFragment(id, this.root) as JsonObject;
  }
}

// The content tree is previewed in the site's default locale, for no particular audience,
// as the build compiles it, with the image slots of the registry that `ozt dev` compiled in
// the site (the working directory of the dev server).
export function openContent(env = process.env): SiteContent {
  const root = contentRoot(env);
  if (fs.existsSync(path.join(root, "manifest.json"))) return new CompiledContent(root);
  if (env.OZT_STATIC_BUILD === "1") {
    throw new Error(`${root} holds no compiled manifest.json; a static build renders compiled content: run it through \`ozt build\``);
  }
  if (!fs.existsSync(path.join(root, "config", "site.json"))) {
    throw new Error(`${root} holds neither compiled content (manifest.json) nor a content tree (config/site.json)`);
  }
  const site = new PreviewContent(root, { locale: "", audience: "" }).site();
  return new PreviewContent(
    root,
    { locale: typeof site.defaultLocale === "string" ? site.defaultLocale : "", audience: "" },
    loadImageSlots(path.resolve(".ozt", "registry.json")),
  );
}

// The live refresh port that `ozt dev` gives the dev server; 0 (off) in a static build.
export function devRefreshPort(env = process.env): number {
  if (env.OZT_STATIC_BUILD === "1") return 0;
  const port = Number.parseInt(env.OZT_DEV_WS_PORT ?? "", 10);
  return Number.isInteger(port) && port > 0 && port < 65536 ? port : 0;
}
