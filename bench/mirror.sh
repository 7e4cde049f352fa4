#!/bin/sh
# Recursive mirroring: pelmo against HTTrack with link conversion, and the cost of archiving a
# crawl in WARC files, on the same site in the same run.
#
#   bench/mirror.sh [RUNS] [PAGES...]   RUNS: timed runs per command and site (default 3);
#                                       PAGES: site sizes (default 5000 50000)
#   PELMO=path/to/pelmo                 the binary to measure (default build/pelmo; `make` builds it)
#   MIRROR_ROWS=warc                    only the archiving rows (no HTTrack, no conversion);
#                                       MIRROR_ROWS=convert only the first three (default: all)
#
# Generates, for each size, a site of that many linked pages in directories of 100 (each page
# links its neighbours and a few pages elsewhere, relative, and the start page by its absolute
# path, which conversion must rewrite; a style sheet of its directory and a site-wide one, and two
# images; the style sheets pull in background images), serves it with nginx on a
# free 127.0.0.1 port, and mirrors it with
#   pelmo     -r -l inf -k -np            (one kept-alive connection)
#   httrack   -%! -A0 -%c0 -c1            (built-in throttles lifted, one connection)
#   httrack   -%! -A0 -%c0                (its default of 8 connections)
# and, to measure archiving alone, with
#   plain       pelmo -r -l inf -np                  (no conversion)
#   warc        the same with --warc-file (one gzip member per record, level 9)
#   warc-plain  the same with --warc-file --no-warc-compression
#   gzip -9     gzip -9 over the uncompressed archive of the warc-plain run: the floor for the
#               compressing run's extra time
# one untimed warm-up each, then RUNS timed runs in turn. Prints per command the median wall
# time, pages per second, the median peak resident set and the median CPU time (user and
# system, steadier than the wall time on a loaded machine), the ratios pelmo/HTTrack (below
# 1.0: pelmo uses less), and the archiving targets: (warc - plain) / gzip -9 at most 1.2,
# warc-plain / plain at most 1.3, the peak RSS of each archiving run over the plain run's 1.0,
# and beside the first the compressing run's extra time over what zlib alone needs to compress
# each record as its own gzip member at level 9 (the format's floor, which one-stream gzip -9
# undercuts; see bench/warc_rows.py); the time ratios are also given on CPU time, and the two
# wall-time targets once more as medians of the ratios taken round by round (steadier on a
# shared machine, whose speed drifts from one round to the next).
# Every copy is checked: each page present, and in the converted copies each link of each page
# relative and naming a file of the copy. Every archive is checked through bench/warc_rows.py
# with tests/integration/warc_reader.py (records, digests, each gzip member alone, request and
# response pairs) and must hold a response for every page. httrack (and /usr/bin/time) are
# installed from Debian when missing (as root; otherwise the apt-get line is printed).
# Everything lives in one temporary directory, removed at the end together with the server.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
[ $# -gt 0 ] && shift
sizes=${*:-5000 50000}
pelmo=${PELMO:-$root/build/pelmo}
rows=${MIRROR_ROWS:-all}
. "$root/bench/common.sh"

case $rows in
  all|warc|convert) ;;
  *) echo "bench: MIRROR_ROWS must be all, warc or convert, not '$rows'" >&2; exit 1 ;;
esac
missing=""
[ "$rows" = warc ] || command -v httrack >/dev/null || missing="$missing httrack"
[ -x /usr/bin/time ] || missing="$missing time"
bench_install $missing
bench_need "$pelmo" "$nginx" "$python"

bench_workdir mirror

port=$(bench_free_port)
mkdir -p "$work/htdocs"
bench_nginx "    server {
        listen 127.0.0.1:$port;
        root $work/htdocs;
    }" "    types { text/html html; text/css css; image/png png; }"
bench_wait "$work/error.log" "$port"

echo "pelmo:   $pelmo"
[ "$rows" = warc ] ||
  echo "httrack: $(command -v httrack) ($(httrack --version 2>/dev/null | head -n 1))"
echo "nginx on http://127.0.0.1:$port, $runs timed runs per command and site, rows: $rows"
echo

"$python" - "$runs" "$work" "$port" "$pelmo" "$rows" "$root/bench" $sizes <<'EOF'
import os, re, shutil, statistics, subprocess, sys, urllib.parse

runs, work, port, pelmo, rows = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
sys.path.insert(0, sys.argv[6])
from timing import run_timed
from warc_rows import check_archive, member_floor, print_targets

sizes = [int(n) for n in sys.argv[7:]]
docroot = os.path.join(work, "htdocs")
out = os.path.join(work, "out")
rss_file = os.path.join(work, "rss")
PER_DIR = 100
FILLER = ("<p>" + "The harbour layout runs on Thursdays; visitors are welcome. " * 6 + "</p>\n") * 3


def page_name(n):
    return "d%03d/p%05d.html" % (n // PER_DIR, n)


def rel(from_name, to_name):
    return os.path.relpath(to_name, os.path.dirname(from_name) or ".")


def make_site(pages):
    """The site of `pages` pages; returns the list of page names (index.html first)."""
    shutil.rmtree(docroot, ignore_errors=True)
    os.makedirs(os.path.join(docroot, "img"))
    dirs = (pages + PER_DIR - 1) // PER_DIR
    png = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4
    for name in ("logo.png", "bg.png"):
        with open(os.path.join(docroot, "img", name), "wb") as f:
            f.write(png)
    with open(os.path.join(docroot, "site.css"), "w") as f:
        f.write("body { background: url(img/bg.png) }\nh1 { color: #223 }\n")
    names = ["index.html"]
    with open(os.path.join(docroot, "index.html"), "w") as f:
        f.write("<html><head><link rel=stylesheet href=site.css></head><body>\n")
        for d in range(dirs):
            f.write('<a href="%s">part %d</a>\n' % (page_name(d * PER_DIR), d))
        f.write("</body></html>\n")
    for d in range(dirs):
        os.makedirs(os.path.join(docroot, "d%03d" % d))
        with open(os.path.join(docroot, "d%03d" % d, "style.css"), "w") as f:
            f.write("div { background: url(../img/logo.png) no-repeat }\n")
    for n in range(pages):
        name = page_name(n)
        names.append(name)
        links = [(n + 1) % pages, (n - 1) % pages, (n * 7 + 13) % pages, (n * 31 + 5) % pages]
        # The first page of a directory leads to every page of it, so the tree is shallow.
        if n % PER_DIR == 0:
            links += range(n, min(n + PER_DIR, pages))
        with open(os.path.join(docroot, name), "w") as f:
            f.write('<html><head><title>Page %d</title>\n'
                    '<link rel="stylesheet" href="%s"><link rel="stylesheet" href="style.css">\n'
                    "</head><body><h1>Page %d</h1>\n<img src=\"%s\"> <img src=\"%s\">\n"
                    % (n, rel(name, "site.css"), n, rel(name, "img/logo.png"),
                       rel(name, "img/bg.png")))
            f.write(FILLER)
            for k in links:
                f.write('<a href="%s">page %d</a>\n' % (rel(name, page_name(k)), k))
            # Written as an absolute path, so that conversion has to rewrite every page.
            f.write('<a href="/index.html">home</a>\n</body></html>\n')
    return names


LINK = re.compile(r"""(?:href|src)\s*=\s*["']?([^"' >]+)""")


def check_copy(copy, names, label, converted):
    """Every page in the copy; when `converted`, every link of every page relative and naming a
    local file."""
    missing = [n for n in names if not os.path.isfile(os.path.join(copy, n))]
    if missing:
        sys.exit("bench: %s copy lacks %d pages, first %s" % (label, len(missing), missing[0]))
    if not converted:
        return
    for name in names:
        with open(os.path.join(copy, name), errors="replace") as f:
            text = f.read()
        for link in LINK.findall(text):
            path = urllib.parse.unquote(link.split("#")[0].replace("&#32;", " "))
            if "://" in link or not os.path.isfile(os.path.join(copy, os.path.dirname(name), path)):
                sys.exit("bench: %s copy: %s links %s, not a local file" % (label, name, link))


def measure(argv):
    """A run in a fresh output directory, its output thrown away."""
    return run_timed(argv, out, rss_file, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def check_run(label, names, archive):
    """After a run: the copy it made, and the archive when it made one, which is checked and
    then kept beside the output directory (the gzip row reads the uncompressed one)."""
    check_copy(copy_of(label), names, label, label in CONVERTED)
    if archive is None:
        return
    path = os.path.join(out, archive)
    responses = set(check_archive(path, label))
    lacking = [n for n in names if "%s/%s" % (site_url, n) not in responses]
    if lacking:
        sys.exit("bench: %s archive lacks the responses of %d pages, first %s" % (
            label, len(lacking), lacking[0]))
    os.replace(path, os.path.join(work, archive))


site_url = "http://127.0.0.1:%s" % port
start_url = site_url + "/index.html"
httrack_base = ["httrack", start_url, "-O", out, "-q", "-Q", "-%!", "-A0", "-%c0", "-I0"]
mirror = [pelmo, "--no-config", "-q", "-r", "-l", "inf", "-np", "-nH"]
# (label, argv, archive the run makes); the gzip row compresses the warc-plain run's archive.
CONVERT_ROWS = [
    ("pelmo", [pelmo, "--no-config", "-q", "-r", "-l", "inf", "-k", "-np", "-nH", start_url],
     None),
    ("httrack -c1", httrack_base + ["-c1"], None),
    ("httrack -c8", httrack_base, None),
]
WARC_ROWS = [
    ("plain", mirror + [start_url], None),
    ("warc", mirror + ["--warc-file=crawl", start_url], "crawl.warc.gz"),
    ("warc-plain", mirror + ["--warc-file=crawl", "--no-warc-compression", start_url],
     "crawl.warc"),
    ("gzip -9", ["/bin/sh", "-c", "gzip -9 -c ../crawl.warc >/dev/null"], None),
]
CONVERTED = ("pelmo", "httrack -c1", "httrack -c8")
commands = {"all": CONVERT_ROWS + WARC_ROWS, "warc": WARC_ROWS, "convert": CONVERT_ROWS}[rows]


def copy_of(label):
    if label.startswith("httrack"):
        return os.path.join(out, "127.0.0.1_" + port)
    return out


print("%-7s %-12s %9s %9s %10s %7s %10s %10s" % ("pages", "command", "wall s", "pages/s",
                                                 "peak RSS", "cpu s", "s ratio", "RSS ratio"))
for pages in sizes:
    names = make_site(pages)
    for label, argv, archive in commands:
        measure(argv)
        if label != "gzip -9":
            check_run(label, names, archive)
    samples = {label: [] for label, _, _ in commands}
    rounds = []
    for _ in range(runs):
        rounds.append({})
        for label, argv, archive in commands:
            rounds[-1][label] = measure(argv)
            samples[label].append(rounds[-1][label])
            if archive is not None:
                check_run(label, names, archive)
    # (wall, peak RSS, CPU) medians, each taken alone.
    medians = {label: tuple(statistics.median(column) for column in zip(*samples[label]))
               for label, _, _ in commands}
    for label, _, _ in commands:
        w, r, cpu = medians[label]
        ratios = ("", "")
        if label.startswith("httrack") and "pelmo" in medians:
            ratios = ("%.2f" % (medians["pelmo"][0] / w), "%.2f" % (medians["pelmo"][1] / r))
        per_second = "" if label == "gzip -9" else "%.0f" % (len(names) / w)
        print("%-7d %-12s %9.2f %9s %8.1f MiB %7.2f %10s %10s" % (
            pages, label, w, per_second, r / 1024, cpu, *ratios), flush=True)
    if "warc" in medians:
        print("%-7d archive %.1f MiB uncompressed, %.1f MiB compressed" % (
            pages, os.path.getsize(os.path.join(work, "crawl.warc")) / 2**20,
            os.path.getsize(os.path.join(work, "crawl.warc.gz")) / 2**20))
        print_targets(medians, ("plain", "warc", "warc-plain", "gzip -9"), "%-7d " % pages,
                      member_floor(os.path.join(work, "crawl.warc")), rounds)
shutil.rmtree(out, ignore_errors=True)
EOF
