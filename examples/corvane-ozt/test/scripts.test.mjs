// The two scripts run as ozt runs them: node, arguments, one JSON answer on stdout.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";
import { loadRoute, pictureProps } from "../src/index.mjs";

const cli = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "src", "cli");

const made = [];
after(() => made.forEach((dir) => fs.rmSync(dir, { recursive: true, force: true })));

function site(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "corvane-ozt-"));
  made.push(dir);
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), text);
  }
  return dir;
}

function run(script, args, cwd, env = {}) {
  const r = spawnSync(process.execPath, [path.join(cli, script), ...args], {
    cwd, encoding: "utf8", env: { ...process.env, ...env },
  });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

function compile(files) {
  const dir = site(files);
  const r = run("compile-registry.mjs",
    ["--components", "components.ts", "--layouts", "layouts.ts", "--output", path.join(dir, ".ozt")], dir);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim().split("\n").length, 1, "exactly one line of JSON on stdout");
  return { dir, answer: JSON.parse(r.stdout) };
}

const LAYOUTS = 'export default [{ name: "Page", slots: [{ name: "main", required: true }] }];\n';

test("registry sources in each accepted form compile to the same registry", () => {
  const forms = {
    "named list with satisfies inside a helper call": `import { defineComponents } from "@corvane/ozt";
export const components = defineComponents([
  { name: "Hero", props: { type: "object", required: ["title"] }, renderModes: { static: true } }, // ; {
  { name: "Card" },
] satisfies ComponentDefinition[]);`,
    "default object keyed by name, as const": `export default {
  Hero: { props: { type: "object", required: ["title"] } },
  Card: { description: "text with as const; and } inside" },
} as const;`,
    "typed named constant": `export const components: Record<string, ComponentDefinition> = {
  Hero: { props: { type: "object", required: ["title"] } }, Card: {},
};`,
  };
  for (const [name, source] of Object.entries(forms)) {
    const { dir, answer } = compile({ "components.ts": source, "layouts.ts": LAYOUTS });
    assert.equal(answer.success, true, `${name}: ${JSON.stringify(answer.errors)}`);
    assert.equal(answer.registry, path.join(dir, ".ozt", "registry.json"), name);
    const registry = JSON.parse(fs.readFileSync(answer.registry, "utf8"));
    assert.equal(registry.manifestVersion, "1");
    assert.deepEqual(registry.components.map((c) => [c.name, c.schemaFile, c.renderModes]), [
      ["Hero", "schemas/Hero.schema.json", { static: true }],
      ["Card", "schemas/Card.schema.json", { static: true }],
    ], name);
    assert.deepEqual(registry.layouts, [{ name: "Page", slots: [{ name: "main", required: true }] }], name);
    assert.deepEqual(answer.schemas, registry.components.map((c) => path.join(dir, ".ozt", c.schemaFile)), name);
    const hero = JSON.parse(fs.readFileSync(answer.schemas[0], "utf8"));
    assert.equal(hero.$schema, "https://json-schema.org/draft/2020-12/schema");
    assert.deepEqual(hero.required, ["title"], name);
  }
});

test("image slots, vary dimensions and island modes are carried into the registry", () => {
  const slot = { outputs: [{ aspectRatio: "16:9", widths: [480, 960], media: "(min-width: 40em)" }], formats: ["webp"], sizes: "100vw" };
  const { answer } = compile({
    "components.ts": `export default [{ name: "Hero", renderModes: { ssr: true, clientIsland: true },
      defaultIslandMode: "client", varyDimensions: ["locale"], imageSlots: { image: ${JSON.stringify(slot)} } }];`,
    "layouts.ts": LAYOUTS,
  });
  const [hero] = JSON.parse(fs.readFileSync(answer.registry, "utf8")).components;
  assert.deepEqual(hero.renderModes, { ssr: true, clientIsland: true });
  assert.equal(hero.defaultIslandMode, "client");
  assert.deepEqual(hero.varyDimensions, ["locale"]);
  assert.deepEqual(hero.imageSlots, { image: slot });
});

test("bad sources answer success false with every problem and write no registry", () => {
  const cases = [
    ["duplicate names", `export default [{ name: "Hero" }, { name: "Hero" }];`, LAYOUTS, [/duplicate component name "Hero"/]],
    ["no render mode", `export default [{ name: "Hero", renderModes: {} }];`, LAYOUTS, [/components\[0\]\.renderModes/]],
    ["code, not data", `export default [makeHero()];`, LAYOUTS, [/not a plain data literal/]],
    ["no export", `const components = [];`, LAYOUTS, [/no "export default"/]],
    ["both files broken", `export default 7;`, `export default [{ slots: [] }];`,
      [/component registry must export/, /layouts\[0\]\.name is required/]],
  ];
  for (const [name, components, layouts, patterns] of cases) {
    const dir = site({ "components.ts": components, "layouts.ts": layouts });
    const r = run("compile-registry.mjs", ["--components", "components.ts", "--layouts", "layouts.ts", "--output", ".ozt"], dir);
    assert.equal(r.status, 0, name);
    const answer = JSON.parse(r.stdout);
    assert.equal(answer.success, false, name);
    assert.equal(answer.errors.length, patterns.length, `${name}: ${answer.errors}`);
    patterns.forEach((p, i) => assert.match(answer.errors[i], p, name));
    assert.equal(fs.existsSync(path.join(dir, ".ozt", "registry.json")), false, name);
  }
});

test("a component removed from the source leaves no schema behind", () => {
  const { dir } = compile({ "components.ts": `export default [{ name: "Old" }];`, "layouts.ts": LAYOUTS });
  fs.writeFileSync(path.join(dir, "components.ts"), `export default [{ name: "New" }];`);
  const r = run("compile-registry.mjs", ["--components", "components.ts", "--layouts", "layouts.ts", "--output", ".ozt"], dir);
  assert.equal(JSON.parse(r.stdout).success, true);
  assert.deepEqual(fs.readdirSync(path.join(dir, ".ozt", "schemas")), ["New.schema.json"]);
});

test("a component name cannot place its schema outside the schemas folder", () => {
  const { dir, answer } = compile({ "components.ts": `export default [{ name: "../../evil" }];`, "layouts.ts": LAYOUTS });
  assert.equal(answer.success, true);
  assert.equal(path.dirname(answer.schemas[0]), path.join(dir, ".ozt", "schemas"));
});

test("a bad command line is a non-zero exit with nothing on stdout", () => {
  for (const args of [[], ["--components", "a.ts"], ["--components", "a", "--layouts", "b", "--output", "c", "--extra", "d"]]) {
    const r = run("compile-registry.mjs", args, os.tmpdir());
    assert.equal(r.status, 2, args.join(" "));
    assert.equal(r.stdout, "");
  }
});

test("verify-renderer answers by the renderer entry", () => {
  const dir = site({
    "RenderPage.astro": "---\nconst { page } = Astro.props;\n---\n<main>{page.title}</main>\n",
    "entry.ts": "export async function renderPage(page) { return page; }\n",
    "default.tsx": "export default function Render() { return null; }\n",
    "helpers.ts": "export const render = 1;\n",
    "empty.astro": "  \n",
    "renderer.py": "print(1)\n",
  });
  const cases = [
    ["RenderPage.astro", true], ["entry.ts", true], ["default.tsx", true],
    ["helpers.ts", false], ["empty.astro", false], ["renderer.py", false], ["missing.ts", false],
  ];
  for (const [file, ok] of cases) {
    const r = run("verify-renderer.mjs", ["--renderer", file], os.tmpdir(), { OZT_NODE_RESOLVE_ROOT: dir });
    assert.equal(r.status, 0, file);
    const answer = JSON.parse(r.stdout);
    assert.equal(answer.success, ok, `${file}: ${answer.errors}`);
    assert.equal(answer.errors.length === 0, ok, file);
  }
});

test("payloads are read only when their digest matches the manifest", () => {
  const payload = JSON.stringify({ title: "Home", hero: { $type: "corvane.image", alt: "A hill",
    fallback: { src: "/d/960.webp", width: 960, height: 540, type: "image/webp" },
    sources: [{ type: "image/webp", srcset: "/d/480.webp 480w, /d/960.webp 960w", sizes: "100vw" }] } });
  const digest = "sha256:" + crypto.createHash("sha256").update(payload).digest("hex");
  const manifest = { manifestVersion: "1", routes: {
    home: { slug: "home", path: "/", payloadRef: "routes/home.json", digest },
    bad: { slug: "bad", path: "/bad", payloadRef: "routes/home.json", digest: "sha256:" + "0".repeat(64) },
    escape: { slug: "escape", path: "/x", payloadRef: "../outside.json", digest },
  }, fragments: {} };
  const root = site({ "manifest.json": JSON.stringify(manifest), "routes/home.json": payload });
  const page = loadRoute("home", root);
  assert.deepEqual(pictureProps(page.hero), {
    sources: [{ type: "image/webp", srcset: "/d/480.webp 480w, /d/960.webp 960w", sizes: "100vw" }],
    img: { src: "/d/960.webp", width: 960, height: 540, alt: "A hill" },
  });
  assert.throws(() => loadRoute("bad", root), /does not match/);
  assert.throws(() => loadRoute("escape", root), /leaves/);
  assert.throws(() => loadRoute("nosuch", root), /no compiled route/);
});
