#!/usr/bin/env node
// verify-renderer.mjs --renderer FILE
// Prints exactly one JSON object on standard output: {"success", "errors"}. Relative paths
// resolve against OZT_NODE_RESOLVE_ROOT when set. Exit status 2 for a bad command line.
import path from "node:path";
import { parseArgs } from "../lib/args.mjs";
import { verifyRenderer } from "../lib/verify.mjs";

let args;
try {
  args = parseArgs(process.argv.slice(2), ["renderer"]);
} catch (err) {
  process.stderr.write(`verify-renderer: ${err.message}\n`);
  process.exit(2);
}
const root = process.env.OZT_NODE_RESOLVE_ROOT || process.cwd();
const result = verifyRenderer(path.resolve(root, args.renderer));
for (const e of result.errors) process.stderr.write(`verify-renderer: ${e}\n`);
process.stdout.write(JSON.stringify(result) + "\n");
