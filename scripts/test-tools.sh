#!/bin/sh
# Installs the test tools that come from the npm registry into DIR (a folder of the build tree,
# never committed): warcio, the independent WARC parser the end-to-end tests read archives with.
# Does nothing when the pinned version is there already.
set -eu
dir=${1:?usage: test-tools.sh DIR}
warcio=warcio@2.4.11
installed="$dir/node_modules/warcio/package.json"
if [ -f "$installed" ] && grep -q "\"version\": \"${warcio#warcio@}\"" "$installed"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "test-tools.sh: npm is missing; run make deps" >&2
  exit 1
fi
mkdir -p "$dir"
[ -f "$dir/package.json" ] || echo '{"private": true}' >"$dir/package.json"
npm install --prefix "$dir" --no-audit --no-fund --loglevel=error "$warcio"
