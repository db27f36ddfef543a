// Reads the content tree itself, for `ozt dev`: there OZT_CONTENT_ROOT is the tree the
// editors change, not compiled content, and nothing is rebuilt on a change. Pages and
// fragments get their locale and audience overlays, data, page and fragment references are
// replaced as the build replaces them, and each DAM image becomes a preview record that
// points at the stored file of its newest approved version (served by the dev server under
// /_ozt/dam/) instead of at derivatives, which only `ozt build` makes. The record carries the
// crops of the image's slot (from the compiled registry), which the page applies with CSS, so
// that the preview shows the build's centre crops. A file that fails to read or parse is named
// in the error.
import fs from "node:fs";
import path from "node:path";

import { isObject, type Json, type JsonObject } from "./json";

export interface PreviewContext {
  locale: string;
  audience: string;
}

export const previewAssetPrefix = "/_ozt/dam/";
const maxDataDepth = 10;
// Slugs, identifiers and keys stay inside the tree: plain segments only.
const safeId = /^(?!.*(?:^|\/)\.\.?(?:\/|$))[A-Za-z0-9._-]+(?:\/[A-Za-z0-9._-]+)*$/;

export function routePath(slug: string): string {
  const trimmed = slug.replace(/^\/+|\/+$/g, "");
  return trimmed === "home" || trimmed === "" ? "/" : "/" + trimmed;
}

// What the preview needs of a slot contract: its outputs' ratios, widths and media.
interface SlotOutput {
  aspectRatio?: string;
  widths?: number[];
  media?: string;
}
export type ImageSlots = Map<string, Record<string, { outputs?: SlotOutput[] }>>;

// One crop of a preview image: the ratio ("16:9", or "" for the source's own) that applies
// when the media condition holds ("" always), in the slot's output order.
export interface PreviewCrop {
  media: string;
  aspectRatio: string;
}

// The image slots of every component in the compiled registry (.ozt/registry.json, which
// `ozt dev` compiles before it starts the dev server); none when there is no registry.
export function loadImageSlots(registryFile: string): ImageSlots {
  const slots: ImageSlots = new Map();
  if (!fs.existsSync(registryFile)) return slots;
  const registry = readJsonFile(registryFile);
  const components = isObject(registry) && Array.isArray(registry.components) ? registry.components : [];
  for (const component of components) {
    if (isObject(component) && typeof component.name === "string" && isObject(component.imageSlots)) {
      slots.set(component.name, component.imageSlots as Record<string, { outputs?: SlotOutput[] }>);
    }
  }
  return slots;
}

export class PreviewContent {
  readonly mode = "preview" as const;

  constructor(
    readonly root: string,
    readonly context: PreviewContext,
    readonly imageSlots: ImageSlots = new Map(),
  ) {}

  site(): JsonObject {
    return this.readObject("config/site.json");
  }

  routes(): { slug: string; path: string }[] {
    const pages = path.join(this.root, "pages");
    const slugs: string[] = [];
    const walk = (dir: string, prefix: string) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
        if (entry.isDirectory()) walk(path.join(dir, entry.name), prefix ? `${prefix}/${entry.name}` : entry.name);
        else if (entry.name === "_index.json" && prefix) slugs.push(prefix);
      }
    };
    walk(pages, "");
    return slugs.sort().map((slug) => ({ slug, path: routePath(slug) }));
  }

  route(slug: string): JsonObject {
    const base = `pages/${checkId(slug)}/_index.json`;
    return this.resolveObject(this.withOverlays(base, this.readObject(base)), 0);
  }

  fragment(id: string): JsonObject {
    const base = `fragments/${checkId(id)}/_index.json`;
    return this.resolveObject(this.withOverlays(base, this.readObject(base)), 0);
  }

  private readObject(relative: string): JsonObject {
    const file = path.join(this.root, relative);
    const value = readJsonFile(file);
    if (!isObject(value)) throw new Error(`${file}: not a JSON object`);
    return value;
  }

  // Every non-empty combination of the context's dimensions, single ones first, in the
  // order the site's overlayResolution gives; a missing overlay file is skipped.
  private withOverlays(base: string, document: JsonObject): JsonObject {
    const dimensions = this.site().overlayResolution;
    const pairs = (Array.isArray(dimensions) ? dimensions : [])
      .filter((d): d is "locale" | "audience" => d === "locale" || d === "audience")
      .map((d) => [d, this.context[d]] as const)
      .filter(([, value]) => value !== "");
    let result = document;
    for (let k = 1; k <= pairs.length; k++) {
      for (const chain of combinations(pairs, k)) {
        const overlay = `overlays/${chain.map(([d, v]) => `${d}/${checkId(v)}`).join("/")}/${base}`;
        if (!fs.existsSync(path.join(this.root, overlay))) continue;
        result = mergeOverlay(result, this.readObject(overlay));
      }
    }
    return result;
  }

  private resolveObject(object: JsonObject, depth: number): JsonObject {
    if (depth > maxDataDepth) throw new Error(`$ref resolution exceeded max depth ${maxDataDepth}`);
    const out: JsonObject = {};
    for (const [key, value] of Object.entries(object)) {
      out[key] =
        key === "props" && typeof object.component === "string" && isObject(value)
          ? this.resolveProps(object.component, value, depth)
          : this.resolveValue(value, depth);
    }
    return out;
  }

  // As the build does: an image that is a direct member of a component's props, named by one
  // of the component's image slots, gets that slot's crops; any other image keeps its own
  // ratio (the build's default slot).
  private resolveProps(component: string, props: JsonObject, depth: number): JsonObject {
    const slots = this.imageSlots.get(component) ?? {};
    const out: JsonObject = {};
    for (const [key, value] of Object.entries(props)) {
      const slot = Object.hasOwn(slots, key) ? slots[key] : undefined;
      out[key] =
        isObject(value) && value.$type === "dam.assetRef" && slot
          ? this.previewImage(value, slot.outputs ?? [])
          : this.resolveValue(value, depth);
    }
    return out;
  }

  private resolveValue(value: Json, depth: number): Json {
    if (typeof value === "string") return this.resolveText(value, depth);
    if (Array.isArray(value)) return value.map((item) => this.resolveValue(item, depth));
    if (isObject(value)) {
      return value.$type === "dam.assetRef" ? this.previewImage(value) : this.resolveObject(value, depth);
    }
    return value;
  }

  private resolveText(text: string, depth: number): Json {
    if (text.startsWith("$ref:") && text.length > 5) {
      const rest = text.slice(5);
      const slash = rest.indexOf("/");
      const kind = slash < 0 ? rest : rest.slice(0, slash);
      const id = slash < 0 ? "" : rest.slice(slash + 1);
      if (kind === "page") return routePath(id);
      if (kind === "fragment") return { kind: "fragment-ref", fragmentId: id, inline: false };
      if (kind === "data") {
        const base = `data/${checkId(id)}/_index.json`;
        return this.resolveObject(this.withOverlays(base, this.readObject(base)), depth + 1);
      }
      throw new Error(`unknown $ref kind ${JSON.stringify(kind)}`);
    }
    if (text.startsWith("$fragment:") && text.length > "$fragment:".length) {
      return { kind: "fragment-ref", fragmentId: text.slice("$fragment:".length), inline: false };
    }
    return text;
  }

  // The newest approved version (or the one asked for, when approved) of an active asset,
  // as a picture with the stored file as its only image.
  private previewImage(ref: JsonObject, outputs: SlotOutput[] = []): JsonObject {
    const assetId = typeof ref.assetId === "string" ? ref.assetId.trim() : "";
    if (!assetId) throw new Error("dam.assetRef assetId is required");
    const dir = this.findAsset(assetId);
    const editorial = this.readObject(path.relative(this.root, path.join(dir, "editorial.json")));
    const governance = this.readObject(path.relative(this.root, path.join(dir, "governance.json")));
    const assetStatus = isObject(governance.asset) ? governance.asset.status : "";
    if (assetStatus && assetStatus !== "active") throw new Error(`asset ${JSON.stringify(assetId)} is not active`);
    const states = isObject(governance.versions) ? governance.versions : {};
    const wanted = typeof ref.version === "string" ? ref.version.trim() : "";
    const versions = fs
      .readdirSync(path.join(dir, "versions"))
      .filter((name) => name.endsWith(".json"))
      .map((name) => this.readObject(path.relative(this.root, path.join(dir, "versions", name))))
      .sort((a, b) => (String(a.versionId) < String(b.versionId) ? -1 : 1))
      .reverse();
    const version = versions.find((v) => {
      if (wanted && v.versionId !== wanted) return false;
      const state = states[String(v.versionId)];
      return isObject(state) && state.status === "approved";
    });
    if (!version) throw new Error(`asset ${JSON.stringify(assetId)} has no approved version${wanted ? " " + wanted : ""}`);
    const blob = isObject(version.blob) ? version.blob : {};
    const technical = isObject(version.technical) ? version.technical : {};
    const dimensions = isObject(technical.dimensions) ? technical.dimensions : {};
    const alt = typeof ref.alt === "string" ? ref.alt : String(editorial.altText ?? "").trim() ? String(editorial.altText) : null;
    if (alt === null) throw new Error(`asset ${JSON.stringify(assetId)} is missing alt text`);
    return {
      $type: "corvane.image",
      assetId,
      versionId: String(version.versionId),
      alt,
      fallback: {
        src: previewAssetPrefix + checkId(String(blob.key ?? "")),
        width: Number(dimensions.width ?? 0),
        height: Number(dimensions.height ?? 0),
        type: String(blob.mime ?? ""),
      },
      sources: [],
      previewCrops: previewCrops(outputs) as unknown as Json,
    };
  }

  private findAsset(assetId: string): string {
    const search = (dir: string): string | null => {
      const entries = fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1));
      for (const entry of entries) {
        const full = path.join(dir, entry.name);
        if (entry.isFile() && entry.name === "asset.json") {
          const asset = readJsonFile(full);
          if (isObject(asset) && asset.assetId === assetId) return dir;
        } else if (entry.isDirectory()) {
          const found = search(full);
          if (found) return found;
        }
      }
      return null;
    };
    const found = search(path.join(this.root, "dam", "folders"));
    if (!found) throw new Error(`DAM asset ${JSON.stringify(assetId)} was not found`);
    return found;
  }
}

// A JSON file, or an error that names it.
function readJsonFile(file: string): unknown {
  let text: string;
  try {
    text = fs.readFileSync(file, "utf8");
  } catch (error) {
    throw new Error(`read ${file}: ${(error as Error).message}`);
  }
  try {
    return JSON.parse(text);
  } catch (error) {
    throw new Error(`parse ${file}: ${(error as Error).message}`);
  }
}

// The crops of a slot's outputs, then the fallback's (the widest output, the first among
// equally wide ones), which shows when no output's media condition holds. "original" and
// anything that is not a W:H ratio keep the source's own ratio.
function previewCrops(outputs: SlotOutput[]): { crops: PreviewCrop[]; fallback: string } {
  const ratio = (text: unknown) => {
    const match = typeof text === "string" ? /^\s*(\d+(?:\.\d+)?)\s*:\s*(\d+(?:\.\d+)?)\s*$/.exec(text) : null;
    return match && Number(match[1]) > 0 && Number(match[2]) > 0 ? `${match[1]}:${match[2]}` : "";
  };
  // Media conditions go into a style sheet: nothing that could end the rule.
  const media = (text: unknown) => (typeof text === "string" && !/[{}<>;]/.test(text) ? text.trim() : "");
  const crops = outputs.map((o) => ({ media: media(o?.media), aspectRatio: ratio(o?.aspectRatio) }));
  let fallback = "";
  let widest = -1;
  outputs.forEach((o, i) => {
    const width = Math.max(...(Array.isArray(o?.widths) && o.widths.length ? o.widths : [0]));
    if (width > widest) {
      widest = width;
      fallback = crops[i].aspectRatio;
    }
  });
  return { crops, fallback };
}

function checkId(id: string): string {
  if (!safeId.test(id)) throw new Error(`content path segment ${JSON.stringify(id)} is not allowed`);
  return id;
}

function combinations<T>(items: readonly T[], k: number): T[][] {
  if (k === 0) return [[]];
  if (items.length < k) return [];
  if (items.length === k) return [[...items]];
  const [first, ...rest] = items;
  return [...combinations(rest, k - 1).map((chain) => [first, ...chain]), ...combinations(rest, k)];
}

// The build's overlay rules: null removes a member, objects merge member by member,
// "regions" patch blocks by id, anything else replaces; "$type" and "base" never copy.
export function mergeOverlay(base: JsonObject, overlay: JsonObject): JsonObject {
  const out: JsonObject = { ...base };
  for (const [key, value] of Object.entries(overlay)) {
    if (key === "$type" || key === "base") continue;
    if (value === null) {
      delete out[key];
    } else if (isObject(value) && key in out) {
      const existing = out[key];
      if (key === "regions") out[key] = mergeRegions(existing, value);
      else out[key] = isObject(existing) ? mergeOverlay(existing, value) : value;
    } else {
      out[key] = value;
    }
  }
  return out;
}

function mergeRegions(existing: Json, overlay: JsonObject): Json {
  if (!isObject(existing)) return overlay;
  const out: JsonObject = { ...existing };
  for (const [name, value] of Object.entries(overlay)) {
    if (value === null) {
      delete out[name];
    } else if (isObject(value) && name in out) {
      const region = out[name];
      if (Array.isArray(region)) out[name] = patchBlocks(region, value);
      else out[name] = isObject(region) ? mergeOverlay(region, value) : value;
    } else {
      out[name] = value;
    }
  }
  return out;
}

function patchBlocks(blocks: Json[], patches: JsonObject): Json[] {
  return blocks.map((block) => {
    if (!isObject(block)) return block;
    const id = typeof block.id === "string" ? block.id : "";
    const patch = id ? patches[id] : undefined;
    return isObject(patch) ? mergeOverlay(block, patch) : structuredClone(block);
  });
}
