#!/bin/sh
# FTP download speed and memory of pelmo against curl and lftp, on the same work in the same run.
#
#   bench/ftp.sh [RUNS]         RUNS: timed runs of each command per row (default 5)
#   PELMO=path/to/pelmo         the binary to measure (default build/pelmo; build it with `make`)
#
# Installs what it lacks (vsftpd, lftp, curl, time; as root through apt-get), starts vsftpd for
# anonymous downloads on a free 127.0.0.1 port over a temporary directory holding a 1 GiB file
# and a tree of 2,000 files of 2 KiB in 100 directories, and times these rows (one untimed
# warm-up each):
#   file      the 1 GiB file saved to a file: pelmo, curl, lftp "get"
#   tree      the whole tree: pelmo -r -nH; curl over the list of every file in one process;
#             lftp "mirror --parallel=1"; lftp "mirror" with its default parallelism
# Prints the median wall time and peak resident set of each command, and the ratio of pelmo's
# time and memory to the fastest peer that uses one connection. Everything lives in one
# temporary directory, removed at the end together with the server.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
pelmo=${PELMO:-$root/build/pelmo}
. "$root/bench/common.sh"
vsftpd=/usr/sbin/vsftpd

missing=""
[ -x "$vsftpd" ] || missing="$missing vsftpd"
command -v lftp >/dev/null || missing="$missing lftp"
command -v curl >/dev/null || missing="$missing curl"
[ -x /usr/bin/time ] || missing="$missing time"
bench_install $missing
bench_need "$pelmo" "$python"
# vsftpd gives anonymous sessions to this user; the Debian package creates it.
id ftp >/dev/null 2>&1 || { echo "bench: vsftpd needs the user 'ftp'" >&2; exit 1; }

bench_workdir ftp-bench
chmod 755 "$work"

echo "Preparing 1 GiB and 2,000 small files in $work ..."
mkdir -p "$work/pub/tree" "$work/empty" "$work/out"
head -c 1073741824 /dev/urandom >"$work/pub/big.bin"
"$python" - "$work/pub/tree" <<'EOF'
import os, sys
block = os.urandom(2048)
for d in range(100):
    directory = os.path.join(sys.argv[1], "d%03d" % d)
    os.mkdir(directory)
    for n in range(20):
        with open(os.path.join(directory, "f%02d.txt" % n), "wb") as f:
            f.write(block)
EOF
chmod -R a+rX "$work/pub"

port=$(bench_free_port)
cat >"$work/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
anon_root=$work/pub
no_anon_password=YES
local_enable=NO
write_enable=NO
seccomp_sandbox=NO
secure_chroot_dir=$work/empty
pasv_enable=YES
pasv_min_port=40000
pasv_max_port=60000
xferlog_enable=NO
dirmessage_enable=NO
max_clients=0
max_per_ip=0
vsftpd_log_file=$work/vsftpd.log
EOF
"$vsftpd" "$work/vsftpd.conf" &
server_pid=$!
bench_wait "$work/vsftpd.log" "$port"

base="ftp://127.0.0.1:$port"
: >"$work/tree.curl"
d=0
while [ "$d" -lt 100 ]; do
  n=0
  while [ "$n" -lt 20 ]; do
    path=$(printf 'tree/d%03d/f%02d.txt' "$d" "$n")
    printf 'url = "%s/%s"\noutput = "%s"\n' "$base" "$path" "$path" >>"$work/tree.curl"
    n=$((n + 1))
  done
  d=$((d + 1))
done

echo "pelmo: $pelmo"
echo "curl:  $(command -v curl) ($(curl --version | head -n 1 | cut -d' ' -f1-2))"
echo "lftp:  $(command -v lftp) ($(lftp --version | head -n 1 | sed 's/.*Version \([^ ]*\).*/\1/'))"
echo "vsftpd on $base, $runs timed runs per command and row"
echo

"$python" - "$runs" "$work/out" "$pelmo" "$base" "$work" <<'EOF'
import os, shutil, statistics, sys

from timing import mib, run_timed

runs, out, pelmo, base, work = int(sys.argv[1]), *sys.argv[2:]
lftp_set = "set ftp:ssl-allow no; set ftp:passive-mode yes; set net:max-retries 1; "
rows = [
    ("file", [
        ("pelmo", [pelmo, "--no-config", "-q", base + "/big.bin"], True),
        ("curl", ["curl", "-s", "-S", "-o", "big.bin", base + "/big.bin"], True),
        ("lftp", ["lftp", "-c", lftp_set + "open %s; get big.bin" % base], True),
    ]),
    ("tree", [
        ("pelmo", [pelmo, "--no-config", "-q", "-r", "-nH", base + "/tree/"], True),
        ("curl", ["curl", "-s", "-S", "--create-dirs", "-K", work + "/tree.curl"], True),
        ("lftp-1", ["lftp", "-c", lftp_set + "open %s; mirror --parallel=1 tree" % base], True),
        ("lftp", ["lftp", "-c", lftp_set + "open %s; mirror tree" % base], False),
    ]),
]
rss_file = os.path.join(work, "rss")

def measure(argv):
    wall, peak, _ = run_timed(argv, out, rss_file)
    return wall, peak

for row, commands in rows:
    results = {}
    for name, argv, _ in commands:
        measure(argv)
    samples = {name: [] for name, _, _ in commands}
    for _ in range(runs):
        for name, argv, _ in commands:
            samples[name].append(measure(argv))
    print("%-6s %-8s %10s %12s" % (row, "command", "median s", "median RSS"))
    for name, _, _ in commands:
        wall = statistics.median(w for w, _ in samples[name])
        rss = statistics.median(r for _, r in samples[name])
        results[name] = (wall, rss)
        print("%-6s %-8s %10.3f %12s" % ("", name, wall, mib(rss)))
    peers = [name for name, _, one_connection in commands if name != "pelmo" and one_connection]
    best = min(peers, key=lambda name: results[name][0])
    print("%-6s pelmo/%s (fastest one-connection peer): time %.2f, memory %.2f\n" % (
        "", best, results["pelmo"][0] / results[best][0],
        results["pelmo"][1] / results[best][1]), flush=True)
shutil.rmtree(out, ignore_errors=True)
EOF
