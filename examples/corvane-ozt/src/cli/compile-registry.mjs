#!/usr/bin/env node
// compile-registry.mjs --components FILE --layouts FILE --output DIR
// Prints exactly one JSON object on standard output: {"success", "registry", "schemas",
// "errors"}. Exit status 2 for a bad command line, 1 for an unexpected failure.
import path from "node:path";
import { parseArgs } from "../lib/args.mjs";
import { compileRegistry } from "../lib/compile.mjs";

let args;
try {
  args = parseArgs(process.argv.slice(2), ["components", "layouts", "output"]);
} catch (err) {
  process.stderr.write(`compile-registry: ${err.message}\n`);
  process.exit(2);
}
try {
  const result = compileRegistry({
    components: path.resolve(args.components),
    layouts: path.resolve(args.layouts),
    output: path.resolve(args.output),
  });
  for (const e of result.errors) process.stderr.write(`compile-registry: ${e}\n`);
  process.stdout.write(JSON.stringify(result) + "\n");
} catch (err) {
  process.stderr.write(`compile-registry: ${err.stack ?? err}\n`);
  process.exit(1);
}
