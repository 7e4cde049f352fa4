"""Helpers for the hostile-server tests: runs of pelmo whose peak memory is measured, runs under
a wrapper (a file-size limit), and small file systems mounted for a test.

run_measured starts pelmo under GNU time, which reports the peak resident set of pelmo alone:
a child forked straight from the test process would count the test process's own pages, which it
shares until it runs pelmo, in its peak (ru_maxrss keeps the high-water mark across exec). The
address sanitizer's
quarantine of freed blocks would otherwise count as memory in use: measured runs keep it small.
With PELMO_RSS_LOG naming a file, each measured run appends "name<TAB>peak KiB" to it, so the
figures can be collected for a report.
"""

import os
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

QUARANTINE = "quarantine_size_mb=4"
TIME = "/usr/bin/time"
MIB = 1024 * 1024
# Far above what pelmo needs under the sanitizers (about 20 MiB; 6 MiB optimised): a reader
# that kept what it read would pass it many times over with the hostile answers.
PEAK_LIMIT_KIB = 80 * 1024


@dataclass
class Measured:
    status: int
    stdout: str
    stderr: str
    peak_kib: int


def _sanitizer_env(env):
    options = os.environ.get("ASAN_OPTIONS", "")
    env = dict(env or {})
    env.setdefault("ASAN_OPTIONS", (options + ":" if options else "") + QUARANTINE)
    return env


def run_measured(pelmo, *args, name=None, prefix=(), env=None, timeout=120):
    """Runs pelmo with `args` (after the `prefix` argv, e.g. a prlimit call) in pelmo.cwd and
    returns its status, output and peak resident set in KiB."""
    rss_path = pelmo.root / "measured.rss"
    argv = [TIME, "-f", "%M", "-o", str(rss_path), *map(str, prefix), pelmo.binary,
            *map(str, args)]
    out_path = pelmo.root / "measured.out"
    err_path = pelmo.root / "measured.err"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen(argv, cwd=pelmo.cwd, env=pelmo.environment(_sanitizer_env(env)),
                                start_new_session=True, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err)
    deadline = time.monotonic() + timeout
    while True:
        pid, status, _ = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            os.killpg(proc.pid, signal.SIGKILL)
            os.wait4(proc.pid, 0)
            pytest.fail(f"pelmo did not finish within {timeout} s: {argv}")
        time.sleep(0.02)
    proc.returncode = os.waitstatus_to_exitcode(status)
    # GNU time gives pelmo's status as its own, and writes "Command exited with non-zero
    # status N" or "Command terminated by signal N" before the figure.
    report = rss_path.read_text().split()
    result = Measured(proc.returncode, out_path.read_bytes().decode("utf-8", "replace"),
                      err_path.read_bytes().decode("utf-8", "replace"), int(report[-1]))
    if "signal" in report:
        result.status = -int(report[report.index("signal") + 1])
    log = os.environ.get("PELMO_RSS_LOG")
    if log and name:
        with open(log, "a") as f:
            f.write(f"{name}\t{result.peak_kib}\n")
    return result


def repeat(piece, total):
    """`total` bytes of `piece` repeated, in pieces of about 1 MiB."""
    block = piece * max(1, MIB // len(piece))
    sent = 0
    while sent < total:
        yield block[:total - sent]
        sent += len(block)


def endless(piece):
    block = piece * max(1, MIB // len(piece))
    while True:
        yield block


def tree(root):
    """Every path under `root`, relative, sorted."""
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*"))


class Mount:
    """A tmpfs of `size` mounted at `path` (made if missing), read-only with `readonly`;
    unmounted when the test ends. Skips the test when this sandbox does not allow mounting."""

    def __init__(self, path, size="64k", readonly=False):
        self.path = Path(path)
        self.path.mkdir(parents=True, exist_ok=True)
        options = f"size={size}" + (",ro" if readonly else "")
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(self.path)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip("cannot mount a small file system here (mount -t tmpfs: "
                        f"{done.stderr.strip() or done.returncode}); run as root outside a "
                        "container that forbids mounts to test full and read-only disks")

    def remount(self, options):
        subprocess.run(["mount", "-o", f"remount,{options}", str(self.path)], check=True)

    def unmount(self):
        subprocess.run(["umount", "-l", str(self.path)], check=False)
