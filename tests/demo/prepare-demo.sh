#!/usr/bin/env bash
# Makes a private copy of the demo site, with its SDK package beside it, for one test:
#   prepare-demo.sh SOURCE_ROOT CACHE_DIR DEST
# gives DEST/examples/demo-site and DEST/examples/corvane-ozt. The npm packages are installed
# once into CACHE_DIR (npm ci from the committed lock file, again only when the lock file or
# the SDK's package.json changes) and hard-linked into each copy, so the checkout stays clean
# and tests running side by side do not share a working tree.
set -euo pipefail
src=$1 cache=$2 dest=$3
examples=$src/examples
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
stamp=$(cat "$examples/demo-site/package.json" "$examples/demo-site/package-lock.json" \
  "$examples/corvane-ozt/package.json" | sha256sum | cut -d' ' -f1)
if [ "$(cat "$cache/.stamp" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$cache/examples" "$cache/.stamp"
  mkdir -p "$cache/examples/demo-site"
  tar -C "$examples" --exclude=node_modules -cf - corvane-ozt | tar -C "$cache/examples" -xf -
  cp "$examples/demo-site/package.json" "$examples/demo-site/package-lock.json" "$cache/examples/demo-site/"
  (cd "$cache/examples/demo-site" &&
    npm ci --no-audit --no-fund --loglevel=error --no-update-notifier >&2)
  echo "$stamp" >"$cache/.stamp"
fi
flock -u 9

mkdir -p "$dest/examples"
tar -C "$examples" --exclude=node_modules --exclude=dist --exclude=.astro --exclude=demo-site/.ozt \
  -cf - demo-site corvane-ozt | tar -C "$dest/examples" -xf -
cp -al "$cache/examples/demo-site/node_modules" "$dest/examples/demo-site/node_modules"
if [ -d "$cache/examples/corvane-ozt/node_modules" ]; then
  cp -al "$cache/examples/corvane-ozt/node_modules" "$dest/examples/corvane-ozt/node_modules"
fi
