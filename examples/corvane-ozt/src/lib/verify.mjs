// The renderer check: the entry must be a readable, non-empty file; a script module must
// export its renderer as the default export or as `renderPage`; a component file (.astro,
// .svelte, .vue) is the renderer itself.
import fs from "node:fs";
import path from "node:path";

const COMPONENT_EXTENSIONS = new Set([".astro", ".svelte", ".vue"]);
const SCRIPT_EXTENSIONS = new Set([".ts", ".tsx", ".mts", ".js", ".jsx", ".mjs"]);
const RENDERER_EXPORT = /export\s+default\b|export\s+(async\s+)?function\s+renderPage\b|export\s+(const|let)\s+renderPage\b|export\s*\{[^}]*\brenderPage\b[^}]*\}/;

export function verifyRenderer(renderer) {
  const ext = path.extname(renderer).toLowerCase();
  let text;
  try {
    if (!fs.statSync(renderer).isFile()) return { success: false, errors: [`${renderer} is not a file`] };
    text = fs.readFileSync(renderer, "utf8");
  } catch (err) {
    return { success: false, errors: [`renderer entry ${renderer}: ${err.message}`] };
  }
  if (text.trim() === "") return { success: false, errors: [`${renderer} is empty`] };
  if (COMPONENT_EXTENSIONS.has(ext)) return { success: true, errors: [] };
  if (!SCRIPT_EXTENSIONS.has(ext)) {
    return { success: false, errors: [`${renderer}: unsupported renderer file type "${ext}"`] };
  }
  if (!RENDERER_EXPORT.test(text)) {
    return { success: false, errors: [`${renderer} must export a default renderer or renderPage`] };
  }
  return { success: true, errors: [] };
}
