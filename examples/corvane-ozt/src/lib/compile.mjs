// Turns the component and layout registry sources into the compiled registry: checks each
// definition, writes one JSON Schema per component under <output>/schemas and
// <output>/registry.json naming them. Problems are collected, never thrown, so the caller
// can answer with all of them at once.
import fs from "node:fs";
import path from "node:path";
import { readRegistrySource } from "./registry-source.mjs";

const SCHEMA_DIALECT = "https://json-schema.org/draft/2020-12/schema";
const RENDER_MODES = ["static", "ssr", "clientIsland"];

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// Definitions written as a list of { name, ... } or as an object keyed by name.
function entries(value, what, errors) {
  if (Array.isArray(value)) return value;
  if (isObject(value)) return Object.entries(value).map(([name, def]) => ({ name, ...def }));
  errors.push(`${what} registry must export a list or an object of definitions`);
  return [];
}

// A schema file name that stays inside the schemas folder whatever the component is called.
function schemaFileName(name, taken) {
  const base = name.replace(/[^A-Za-z0-9_-]/g, "_") || "component";
  let file = `${base}.schema.json`;
  for (let n = 2; taken.has(file); n++) file = `${base}-${n}.schema.json`;
  taken.add(file);
  return file;
}

function compileComponent(def, index, seen, errors) {
  const where = `components[${index}]`;
  if (!isObject(def)) {
    errors.push(`${where} must be an object`);
    return null;
  }
  const name = typeof def.name === "string" ? def.name : "";
  if (name.trim() === "") errors.push(`${where}.name is required`);
  else if (seen.has(name)) errors.push(`duplicate component name "${name}"`);
  seen.add(name);
  const props = def.props ?? { type: "object" };
  if (!isObject(props)) errors.push(`${where}.props must be a JSON Schema object`);
  const modes = def.renderModes ?? { static: true };
  if (!isObject(modes) || !RENDER_MODES.some((m) => modes[m] === true)) {
    errors.push(`${where}.renderModes must enable at least one of ${RENDER_MODES.join(", ")}`);
  }
  if (def.imageSlots !== undefined && !isObject(def.imageSlots)) {
    errors.push(`${where}.imageSlots must be an object keyed by prop name`);
  }
  const entry = { name, renderModes: {} };
  for (const m of RENDER_MODES) if (isObject(modes) && modes[m] === true) entry.renderModes[m] = true;
  if (def.defaultIslandMode !== undefined) entry.defaultIslandMode = def.defaultIslandMode;
  if (Array.isArray(def.varyDimensions) && def.varyDimensions.length > 0) {
    entry.varyDimensions = def.varyDimensions;
  }
  if (isObject(def.imageSlots) && Object.keys(def.imageSlots).length > 0) {
    entry.imageSlots = def.imageSlots;
  }
  return { entry, props };
}

function compileLayout(def, index, seen, errors) {
  const where = `layouts[${index}]`;
  if (!isObject(def)) {
    errors.push(`${where} must be an object`);
    return null;
  }
  const name = typeof def.name === "string" ? def.name : "";
  if (name.trim() === "") errors.push(`${where}.name is required`);
  else if (seen.has(name)) errors.push(`duplicate layout name "${name}"`);
  seen.add(name);
  // Slots as a list of { name, required } or an object of slot name to { required }.
  const slots = Array.isArray(def.slots)
    ? def.slots
    : isObject(def.slots)
      ? Object.entries(def.slots).map(([slot, s]) => ({ name: slot, ...(isObject(s) ? s : {}) }))
      : [];
  return {
    name,
    slots: slots.map((s, k) => {
      if (!isObject(s) || typeof s.name !== "string" || s.name.trim() === "") {
        errors.push(`${where}.slots[${k}].name is required`);
        return { name: "", required: false };
      }
      return { name: s.name, required: s.required === true };
    }),
  };
}

// Compiles both sources into `outputDir`. Returns the script's answer.
export function compileRegistry({ components, layouts, output }) {
  const errors = [];
  let componentDefs = [];
  let layoutDefs = [];
  try {
    componentDefs = entries(readRegistrySource(components, ["components", "registry"]), "component", errors);
  } catch (err) {
    errors.push(err.message);
  }
  try {
    layoutDefs = entries(readRegistrySource(layouts, ["layouts", "registry"]), "layout", errors);
  } catch (err) {
    errors.push(err.message);
  }

  const seen = new Set();
  const compiled = componentDefs.map((def, i) => compileComponent(def, i, seen, errors));
  const seenLayouts = new Set();
  const compiledLayouts = layoutDefs.map((def, i) => compileLayout(def, i, seenLayouts, errors));
  if (errors.length > 0) return { success: false, errors };

  const schemaDir = path.join(output, "schemas");
  // A fresh schemas folder: a component removed from the source leaves no schema behind.
  fs.rmSync(schemaDir, { recursive: true, force: true });
  fs.mkdirSync(schemaDir, { recursive: true });
  const taken = new Set();
  const schemas = [];
  const registry = {
    manifestVersion: "1",
    generatedAt: new Date().toISOString().replace(/\.\d{3}Z$/, "Z"),
    components: [],
    layouts: compiledLayouts,
  };
  for (const { entry, props } of compiled) {
    const file = schemaFileName(entry.name, taken);
    const schema = { $schema: SCHEMA_DIALECT, title: entry.name, ...props };
    const schemaPath = path.join(schemaDir, file);
    fs.writeFileSync(schemaPath, JSON.stringify(schema, null, 2) + "\n");
    schemas.push(schemaPath);
    const { name, ...rest } = entry;
    registry.components.push({ name, schemaFile: `schemas/${file}`, ...rest });
  }
  const registryPath = path.join(output, "registry.json");
  fs.writeFileSync(registryPath, JSON.stringify(registry, null, 2) + "\n");
  return { success: true, registry: registryPath, schemas, errors: [] };
}
