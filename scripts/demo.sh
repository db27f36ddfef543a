#!/usr/bin/env bash
# Builds the demo site end to end and shows where it is:
#   scripts/demo.sh        install what is missing, build ozt, `ozt build` examples/demo-site
#   scripts/demo.sh dev    the same, then serve it with `ozt dev` (pages reload on content edits)
# What is missing: the Debian packages (scripts/install-deps.sh), the ozt binary, and the
# site's npm packages (npm ci from its package-lock.json, again when the lock file changes).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-build}
case "$mode" in
  build | dev) ;;
  *) echo "usage: scripts/demo.sh [build|dev]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
build=${OZT_BUILD_DIR:-build}
OZT_BUILD_DIR=$build bash scripts/build.sh ozt >&2
ozt=$PWD/$build/ozt

site=$PWD/examples/demo-site
stamp=$(cat "$site/package.json" "$site/package-lock.json" examples/corvane-ozt/package.json | sha256sum | cut -d' ' -f1)
if [ "$(cat "$site/node_modules/.ozt-demo-stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "installing the demo site's npm packages" >&2
  (cd "$site" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$stamp" >"$site/node_modules/.ozt-demo-stamp"
fi

export ASTRO_TELEMETRY_DISABLED=1
if [ "$mode" = dev ]; then
  exec "$ozt" dev --site-dir "$site"
fi
"$ozt" build --site-dir "$site"
echo
echo "static site: $site/dist"
echo "view it:     (cd $site && npx astro preview --host 127.0.0.1)"
