// Reads a registry source file without compiling TypeScript: the file holds one data
// literal (an array or an object of plain JSON-like values), exported as the default
// export or as a named constant, optionally wrapped in one of the identity helpers
// (defineComponents, defineLayouts) and followed by `as const` or `satisfies T`. The literal
// is evaluated in an empty sandbox, so it can use no imports, globals or functions.
import fs from "node:fs";
import vm from "node:vm";

const identity = (value) => value;
const helpers = { defineComponents: identity, defineLayouts: identity };

// Index just past the expression that starts at `start` and ends at the first top-level ";"
// or at the end of the balanced bracket/paren group, skipping strings and comments.
function expressionEnd(text, start) {
  let depth = 0;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (c === '"' || c === "'" || c === "`") {
      i = stringEnd(text, i);
      continue;
    }
    if (c === "/" && text[i + 1] === "/") {
      const nl = text.indexOf("\n", i);
      i = nl < 0 ? text.length : nl;
      continue;
    }
    if (c === "/" && text[i + 1] === "*") {
      const close = text.indexOf("*/", i + 2);
      i = close < 0 ? text.length : close + 1;
      continue;
    }
    if (c === "{" || c === "[" || c === "(") depth++;
    if (c === "}" || c === "]" || c === ")") {
      depth--;
      if (depth === 0) return i + 1;
      if (depth < 0) throw new Error(`unbalanced "${c}" at offset ${i}`);
    }
    if (c === ";" && depth === 0) return i;
  }
  if (depth !== 0) throw new Error("unterminated expression");
  return text.length;
}

function stringEnd(text, start) {
  const quote = text[start];
  for (let i = start + 1; i < text.length; i++) {
    if (text[i] === "\\") {
      i++;
      continue;
    }
    if (text[i] === quote) return i;
  }
  throw new Error("unterminated string");
}

// The expression without TypeScript's `as const` and `satisfies Type` (strings kept as
// written, comments dropped), so the rest is plain JavaScript.
const TYPE_SUFFIX = /\s+(?:as\s+const\b|satisfies\s+[A-Za-z_$][\w$.]*(?:<[^<>]*>)?(?:\[\])*)/y;
function stripTypeSyntax(text) {
  let out = "";
  for (let i = 0; i < text.length; ) {
    const c = text[i];
    if (c === '"' || c === "'" || c === "`") {
      const end = stringEnd(text, i) + 1;
      out += text.slice(i, end);
      i = end;
      continue;
    }
    if (c === "/" && (text[i + 1] === "/" || text[i + 1] === "*")) {
      const close = text[i + 1] === "/" ? text.indexOf("\n", i) : text.indexOf("*/", i + 2) + 2;
      i = close <= 1 ? text.length : close;
      continue;
    }
    TYPE_SUFFIX.lastIndex = i;
    const m = TYPE_SUFFIX.exec(text);
    if (m) {
      i += m[0].length;
      continue;
    }
    out += c;
    i++;
  }
  return out;
}

// Where the exported value starts: `export const <name>` (with an optional type
// annotation), else `export default`.
function exportStart(text, names) {
  for (const name of names) {
    const m = new RegExp(`export\\s+const\\s+${name}\\b[^=]*=`).exec(text);
    if (m) return m.index + m[0].length;
  }
  const m = /export\s+default\b/.exec(text);
  if (m) return m.index + m[0].length;
  return -1;
}

// The value exported by the registry source at `file` under one of `names` (or by default).
export function readRegistrySource(file, names) {
  let text;
  try {
    text = fs.readFileSync(file, "utf8");
  } catch (err) {
    throw new Error(`read ${file}: ${err.message}`);
  }
  const start = exportStart(text, names);
  if (start < 0) {
    throw new Error(`${file}: no "export default" or "export const ${names[0]}" found`);
  }
  let expression;
  try {
    expression = stripTypeSyntax(text.slice(start, expressionEnd(text, start))).trim();
  } catch (err) {
    throw new Error(`${file}: ${err.message}`);
  }
  try {
    const sandbox = vm.createContext(Object.assign(Object.create(null), helpers));
    const value = vm.runInContext(`(${expression})`, sandbox, { filename: file, timeout: 1000 });
    // Round-trip through JSON so only plain data leaves the sandbox.
    return JSON.parse(JSON.stringify(value ?? null));
  } catch (err) {
    throw new Error(`${file}: the exported registry is not a plain data literal: ${err.message}`);
  }
}
