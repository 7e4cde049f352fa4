# What the benchmark scripts share, sourced by each: tools that must be there, the temporary
# directory that holds a run (removed at exit together with its server), free loopback ports,
# and nginx with the settings every run uses.
#
#   bench_install PACKAGE...    installs the Debian packages (as root; else says how and stops)
#   bench_need PATH...          each must be an executable file
#   bench_workdir NAME          $work: a new directory /tmp/pelmo-NAME.XXXXXX (or under $TMPDIR)
#   bench_free_port             prints a free TCP port of 127.0.0.1
#   bench_nginx SERVERS [HTTP]  starts nginx over $work with the server blocks SERVERS and the
#                               extra http-level lines HTTP; $server_pid is its process
#   bench_wait LOG PORT...      waits until $server_pid accepts on every PORT (LOG shown if not)

python=/usr/bin/python3
nginx=/usr/sbin/nginx
server_pid=""
# The scripts' Python parts import what they share (timing.py, warc_rows.py) from here.
export PYTHONPATH="$root/bench${PYTHONPATH:+:$PYTHONPATH}"

bench_install() {
  [ $# -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "bench: missing Debian packages; run as root: apt-get install $*" >&2
    exit 1
  fi
  echo "Installing: $*"
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

bench_need() {
  for tool in "$@"; do
    [ -x "$tool" ] || { echo "bench: $tool is missing (run 'make' and 'make deps')" >&2; exit 1; }
  done
}

bench_cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

bench_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/pelmo-$1.XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

bench_wait() {
  log=$1
  shift
  tries=0
  until "$python" -c 'import socket, sys; [socket.create_connection(("127.0.0.1", int(p)), 1) for p in sys.argv[1:]]' "$@" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -ge 100 ] || ! kill -0 "$server_pid" 2>/dev/null; then
      echo "bench: the server did not start:" >&2
      cat "$log" >&2 2>/dev/null || true
      exit 1
    fi
    sleep 0.1
  done
}

bench_nginx() {
  user=""
  [ "$(id -u)" -eq 0 ] && user="user root root;"
  mkdir -p "$work/tmp"
  cat >"$work/nginx.conf" <<CONF
$user
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 256; }
http {
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    keepalive_requests 1000000;
    keepalive_timeout 120s;
    client_body_temp_path $work/tmp;
    proxy_temp_path $work/tmp;
    fastcgi_temp_path $work/tmp;
    uwsgi_temp_path $work/tmp;
    scgi_temp_path $work/tmp;
${2:-}
$1
}
CONF
  "$nginx" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
  server_pid=$!
}
