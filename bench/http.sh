#!/bin/sh
# HTTP download speed and memory of pelmo against curl, on the same work in the same run.
#
#   bench/http.sh [RUNS]        RUNS: timed runs of each command per row (default 5)
#   PELMO=path/to/pelmo         the binary to measure (default build/pelmo; build it with `make`)
#
# Starts nginx on two free 127.0.0.1 ports (plain HTTP, and HTTPS with a certificate made for the
# run) over a temporary directory holding a 1 GiB file and 10,000 files of 2 KiB, and times four
# rows, pelmo and curl in turn (one untimed warm-up each):
#   file      the 1 GiB file saved to a file
#   devnull   the 1 GiB file written to /dev/null (pelmo -O /dev/null, curl -o /dev/null)
#   https     the 1 GiB file over HTTPS written to /dev/null, both trusting only that certificate
#   small     the 10,000 files, each saved to a file, over one kept-alive connection
#             (pelmo -i LIST; curl with one invocation over every URL)
# Prints the median wall time and the median peak resident set of each, and the ratios
# pelmo/curl (below 1.0: pelmo uses less). Everything lives in one temporary directory, removed
# at the end together with the server.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
pelmo=${PELMO:-$root/build/pelmo}
curl=${CURL:-curl}
. "$root/bench/common.sh"

bench_need "$pelmo" "$nginx" "$python" /usr/bin/openssl
command -v "$curl" >/dev/null || { echo "bench: curl is missing" >&2; exit 1; }

bench_workdir bench

echo "Preparing 1 GiB and 10,000 small files in $work ..."
mkdir -p "$work/htdocs/small" "$work/out"
head -c 1073741824 /dev/urandom >"$work/htdocs/big.bin"
"$python" - "$work/htdocs/small" <<'EOF'
import os, sys
block = os.urandom(2048)
for n in range(10000):
    with open(os.path.join(sys.argv[1], "f%05d.txt" % n), "wb") as f:
        f.write(block)
EOF

port=$(bench_free_port)
tls_port=$(bench_free_port)
while [ "$tls_port" = "$port" ]; do tls_port=$(bench_free_port); done
/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null
bench_nginx "    server {
        listen 127.0.0.1:$port;
        root $work/htdocs;
    }
    server {
        listen 127.0.0.1:$tls_port ssl;
        ssl_certificate $work/tls.crt;
        ssl_certificate_key $work/tls.key;
        root $work/htdocs;
    }" "    tcp_nopush on;"
bench_wait "$work/error.log" "$port" "$tls_port"

base="http://127.0.0.1:$port"
: >"$work/small.list"
: >"$work/small.curl"
n=0
while [ "$n" -lt 10000 ]; do
  name=$(printf 'f%05d.txt' "$n")
  echo "$base/small/$name" >>"$work/small.list"
  echo "url = \"$base/small/$name\"" >>"$work/small.curl"
  n=$((n + 1))
done

echo "pelmo: $pelmo"
echo "curl:  $(command -v "$curl") ($("$curl" --version | head -n 1 | cut -d' ' -f1-2))"
echo "nginx on $base and https://127.0.0.1:$tls_port, $runs timed runs per command and row"
echo

# Runs each command of a row in turn, in a fresh output directory each time, and prints the
# medians. Wall time from a monotonic clock, peak RSS from /usr/bin/time.
"$python" - "$runs" "$work/out" "$pelmo" "$curl" "$base" "$work" "$tls_port" <<'EOF'
import os, shutil, statistics, sys

from timing import mib, run_timed

runs, out, pelmo, curl, base, work, tls_port = int(sys.argv[1]), *sys.argv[2:]
big = base + "/big.bin"
tls_big = "https://127.0.0.1:%s/big.bin" % tls_port
cert = work + "/tls.crt"
rows = [
    ("file",
     [pelmo, "--no-config", "-q", big],
     [curl, "-s", "-S", "-o", "big.bin", big]),
    ("devnull",
     [pelmo, "--no-config", "-q", "-O", "/dev/null", big],
     [curl, "-s", "-S", "-o", "/dev/null", big]),
    ("https",
     [pelmo, "--no-config", "-q", "--ca-certificate=" + cert, "-O", "/dev/null", tls_big],
     [curl, "-s", "-S", "--cacert", cert, "-o", "/dev/null", tls_big]),
    ("small",
     [pelmo, "--no-config", "-q", "-i", work + "/small.list"],
     [curl, "-s", "-S", "--remote-name-all", "-K", work + "/small.curl"]),
]

rss_file = os.path.join(work, "rss")

def measure(argv):
    wall, peak, _ = run_timed(argv, out, rss_file)
    return wall, peak

print("%-8s %10s %10s %7s %12s %12s %7s" % ("row", "pelmo s", "curl s", "ratio",
                                            "pelmo RSS", "curl RSS", "ratio"))
for name, a, b in rows:
    measure(a)
    measure(b)
    wa, wb, ra, rb = [], [], [], []
    for _ in range(runs):
        w, r = measure(a)
        wa.append(w)
        ra.append(r)
        w, r = measure(b)
        wb.append(w)
        rb.append(r)
    ma, mb = statistics.median(wa), statistics.median(wb)
    rma, rmb = statistics.median(ra), statistics.median(rb)
    print("%-8s %10.3f %10.3f %7.2f %12s %12s %7.2f" % (name, ma, mb, ma / mb, mib(rma), mib(rmb),
                                                       rma / rmb), flush=True)
shutil.rmtree(out, ignore_errors=True)
EOF
