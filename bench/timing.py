"""One timed run of a benchmark command: wall seconds, peak resident set and CPU seconds."""

import os
import shutil
import subprocess
import sys
import time


def run_timed(argv, out, rss_file, label=None, stdout=None, stderr=None):
    """Runs `argv` in the directory `out`, emptied first, under /usr/bin/time, and returns its
    wall seconds, peak resident set (KiB) and CPU seconds (user and system). The peak comes from
    /usr/bin/time: the kernel keeps a process's peak across exec, so a child forked from this
    (larger) interpreter would report the interpreter's size. A command that fails ends the
    benchmark."""
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    start = time.monotonic()
    status = subprocess.call(["/usr/bin/time", "-f", "%M %U %S", "-o", rss_file] + argv,
                             cwd=out, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
    wall = time.monotonic() - start
    if status != 0:
        sys.exit("bench: %s ended with status %d" % (label or argv[0], status))
    with open(rss_file) as f:
        peak, user, system = f.read().split()[-3:]
    return wall, int(peak), float(user) + float(system)


def mib(kib):
    return "%.1f MiB" % (kib / 1024)
