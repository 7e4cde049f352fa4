#!/bin/sh
# Serves examples/site on 127.0.0.1, mirrors it with pelmo (recursion, page requisites, link
# conversion), checks the copy and says where it is.
#   scripts/demo.sh [BUILD_DIR]     (BUILD_DIR defaults to "build"; `make demo` builds it first)
# The server is Python's http.server on a free loopback port, started and stopped here. The
# check: every file of the site is in the copy, and every link of every page and style sheet of
# the copy names a file of the copy.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
pelmo="$build/pelmo"
site="$root/examples/site"
copy="$build/demo-copy"
python=/usr/bin/python3

if [ ! -x "$pelmo" ]; then
  echo "demo: $pelmo is missing; run 'make demo' (or 'make' first)." >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/pelmo-demo.XXXXXX")
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_server EXIT
trap 'exit 130' INT TERM

# A port that nothing listened on a moment ago.
port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$python" -m http.server "$port" --bind 127.0.0.1 --directory "$site" >"$work/server.log" 2>&1 &
server_pid=$!

# Wait until the server answers (at most about 10 s).
tries=0
until "$python" -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$port" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -ge 100 ] || ! kill -0 "$server_pid" 2>/dev/null; then
    echo "demo: the local web server did not start:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  sleep 0.1
done

base="http://127.0.0.1:$port"
echo "Serving $site at $base/"
echo "Mirroring it with: pelmo -r -k -p -np -nH -P $copy $base/index.html"
echo

rm -rf "$copy"
status=0
"$pelmo" --no-config -nv -r -k -p -np -nH -P "$copy" "$base/index.html" || status=$?

echo
if [ "$status" -ne 0 ]; then
  echo "demo: pelmo ended with status $status." >&2
  exit "$status"
fi
missing=$(cd "$site" && find . -type f | sort | while read -r f; do [ -f "$copy/$f" ] || echo "$f"; done)
if [ -n "$missing" ]; then
  echo "demo: the copy lacks these files of examples/site:" >&2
  echo "$missing" >&2
  exit 1
fi
# Every href, src and url(...) of the copy, resolved against its file, must name a file of the
# copy: then the pages work offline.
if ! "$python" - "$copy" <<'CHECK'
import pathlib, re, sys, urllib.parse
copy = pathlib.Path(sys.argv[1])
bad = []
for f in sorted(copy.rglob("*")):
    if f.suffix not in (".html", ".css"):
        continue
    text = f.read_text()
    links = re.findall(r"""(?:href|src)\s*=\s*["']?([^"' >]+)""", text)
    links += re.findall(r"""url\(\s*["']?([^"')]+)""", text)
    for link in links:
        path = urllib.parse.unquote(link.split("#")[0].replace("&#32;", " "))
        if not path or "://" in link or not (f.parent / path).is_file():
            bad.append("%s: %s" % (f.relative_to(copy), link))
for line in bad:
    print("demo: link not pointing at a local file:", line, file=sys.stderr)
sys.exit(1 if bad else 0)
CHECK
then
  exit 1
fi
echo "The copy is in $copy: every page of examples/site, its links converted for offline use."
echo "Open $copy/index.html in a browser to look at it."
