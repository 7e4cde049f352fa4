#!/bin/sh
# The cost of WARC archiving: the same downloads with and without an archive, in the same run.
#
#   bench/warc.sh [RUNS] [PAGES]   RUNS: timed runs per row (default 3); PAGES: pages (default 5000)
#   PELMO=path/to/pelmo            the binary to measure (default build/pelmo; `make` builds it)
#
# Serves, with nginx on a free 127.0.0.1 port, a site of PAGES HTML pages of about 3 KiB (in
# directories of 100) and one 1 GiB file, and times, one untimed warm-up each:
#   plain       every page over one kept-alive connection (pelmo -i LIST)
#   warc        the same with --warc-file (one gzip member per record, level 9)
#   warc-plain  the same with --warc-file --no-warc-compression
#   gzip -9     gzip -9 over the uncompressed archive of the warc-plain run: the floor for the
#               compressing run's extra time
#   big         the 1 GiB file to /dev/null without and with --no-warc-compression archiving
# Prints the median wall time and peak resident set of each row, and the ratios the targets are
# stated in: (warc - plain) / gzip -9 (target at most 1.2), warc-plain / plain (at most 1.3), and
# the peak RSS of each archiving run over its plain run (target 1.0: records stream through
# temporary files, never held whole); beside the first, the compressing run's extra time over
# what zlib alone needs to compress each record as its own gzip member at level 9 (the format's
# floor, which one-stream gzip -9 undercuts; see bench/warc_rows.py). Every archive is checked
# through bench/warc_rows.py with tests/integration/warc_reader.py (records, digests, each gzip
# member alone, one request and response per URL in list order). Everything lives in one
# temporary directory, removed at the end together with the server.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
pages=${2:-5000}
pelmo=${PELMO:-$root/build/pelmo}
. "$root/bench/common.sh"

[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
bench_need "$pelmo" "$nginx" "$python"

bench_workdir warc

echo "Preparing $pages pages and 1 GiB in $work ..."
mkdir -p "$work/htdocs"
head -c 1073741824 /dev/urandom >"$work/htdocs/big.bin"
port=$(bench_free_port)
"$python" - "$work/htdocs" "$pages" "http://127.0.0.1:$port" >"$work/pages.list" <<'EOF'
import os, sys
docroot, pages, base = sys.argv[1], int(sys.argv[2]), sys.argv[3]
filler = ("<p>" + "The harbour layout runs on Thursdays; visitors are welcome. " * 6 + "</p>\n") * 3
for n in range(pages):
    name = "d%03d/p%05d.html" % (n // 100, n)
    os.makedirs(os.path.join(docroot, os.path.dirname(name)), exist_ok=True)
    with open(os.path.join(docroot, name), "w") as f:
        f.write("<html><head><title>Page %d</title></head><body><h1>Page %d</h1>\n" % (n, n))
        f.write(filler)
        for k in ((n + 1) % pages, (n * 7 + 13) % pages):
            f.write('<a href="/d%03d/p%05d.html">page %d</a>\n' % (k // 100, k, k))
        f.write("</body></html>\n")
    print("%s/%s" % (base, name))
EOF

bench_nginx "    server {
        listen 127.0.0.1:$port;
        root $work/htdocs;
    }" "    types { text/html html; }"
bench_wait "$work/error.log" "$port"

echo "pelmo: $pelmo"
echo "nginx on http://127.0.0.1:$port, $runs timed runs per row"
echo

"$python" - "$runs" "$work" "$port" "$pelmo" "$root/bench" <<'EOF'
import os, shutil, statistics, subprocess, sys

runs, work, port, pelmo = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
sys.path.insert(0, sys.argv[5])
from timing import run_timed
from warc_rows import check_archive, member_floor, print_targets

out = os.path.join(work, "out")
rss_file = os.path.join(work, "rss")
pages = os.path.join(work, "pages.list")
big = "http://127.0.0.1:%s/big.bin" % port
base = [pelmo, "--no-config", "-q"]
rows = [
    ("plain", base + ["-i", pages]),
    ("warc", base + ["--warc-file=crawl", "-i", pages]),
    ("warc-plain", base + ["--warc-file=crawl", "--no-warc-compression", "-i", pages]),
    ("gzip -9", ["/bin/sh", "-c", "gzip -9 -c ../crawl.warc >/dev/null"]),
    ("big", base + ["-O", "/dev/null", big]),
    ("big-warc", base + ["--warc-file=crawl", "--no-warc-compression", "-O", "/dev/null", big]),
]


def measure(label, argv):
    """Wall seconds and peak RSS (KiB) of one run in a fresh output directory. An archive made is
    checked, then kept beside the output directory for the gzip row."""
    wall, peak, _ = run_timed(argv, out, rss_file, label, stdout=subprocess.DEVNULL)
    for name in ("crawl.warc", "crawl.warc.gz"):
        path = os.path.join(out, name)
        if not os.path.exists(path):
            continue
        wanted = [big] if label == "big-warc" else [line.strip() for line in open(pages)]
        if check_archive(path, label) != wanted:
            sys.exit("bench: %s archive does not hold one response per URL, in order" % label)
        if label == "big-warc":
            os.remove(path)
        else:
            os.replace(path, os.path.join(work, name))
    return wall, peak


medians = {}
print("%-11s %9s %11s" % ("row", "wall s", "peak RSS"))
for label, argv in rows:
    measure(label, argv)
    walls, peaks = [], []
    for _ in range(runs):
        w, r = measure(label, argv)
        walls.append(w)
        peaks.append(r)
    medians[label] = (statistics.median(walls), statistics.median(peaks))
    print("%-11s %9.2f %7.1f MiB" % (label, medians[label][0], medians[label][1] / 1024),
          flush=True)

size = os.path.getsize(os.path.join(work, "crawl.warc"))
print()
print("archive %.1f MiB uncompressed, %.1f MiB compressed" % (
    size / 2**20, os.path.getsize(os.path.join(work, "crawl.warc.gz")) / 2**20))
print_targets(medians, ("plain", "warc", "warc-plain", "gzip -9"), "",
              member_floor(os.path.join(work, "crawl.warc")))
print("RSS big-warc / big   %.2f   (target 1.0)" % (medians["big-warc"][1] / medians["big"][1]))
shutil.rmtree(out, ignore_errors=True)
EOF
