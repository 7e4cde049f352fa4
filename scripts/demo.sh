#!/bin/sh
# Serves examples/site on 127.0.0.1 and copies it with pelmo, then says where the copy is.
#   scripts/demo.sh [BUILD_DIR]     (BUILD_DIR defaults to "build"; `make demo` builds it first)
# The server is Python's http.server on a free loopback port, started and stopped here. For now
# the copy is made from a list of the site's files (pelmo -i); it becomes a recursive mirror with
# converted links once recursion is built in.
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
(cd "$site" && find . -type f | sed 's|^\./||' | sort) | sed "s|^|$base/|" >"$work/urls"
echo "Serving $site at $base/"
echo "Copying $(wc -l <"$work/urls") files with: pelmo -x -nH -P $copy -i <list>"
echo

rm -rf "$copy"
status=0
"$pelmo" --no-config -nv -x -nH -P "$copy" -i "$work/urls" || status=$?

echo
if [ "$status" -ne 0 ]; then
  echo "demo: pelmo ended with status $status." >&2
  exit "$status"
fi
if ! diff -r "$site" "$copy" >/dev/null; then
  echo "demo: the copy differs from examples/site:" >&2
  diff -r "$site" "$copy" >&2 || true
  exit 1
fi
echo "The copy is in $copy (identical to examples/site)."
echo "Open $copy/index.html in a browser to look at it offline."
