// "--name value" pairs of a script's command line; anything else is a usage error.
export function parseArgs(argv, names) {
  const values = {};
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].startsWith("--") ? argv[i].slice(2) : null;
    if (name === null || !names.includes(name) || i + 1 >= argv.length) {
      throw new Error(`unexpected argument ${JSON.stringify(argv[i])}; usage: ${names.map((n) => `--${n} PATH`).join(" ")}`);
    }
    values[name] = argv[++i];
  }
  const missing = names.filter((n) => values[n] === undefined || values[n] === "");
  if (missing.length > 0) throw new Error(`missing ${missing.map((n) => `--${n}`).join(", ")}`);
  return values;
}
