"""What the WARC benchmarks (bench/warc.sh, bench/mirror.sh) share: the check of every archive a
timed run made, and the lines that state the archiving targets.

    check_archive(path, label)    -> target URIs of the responses, in archive order
    member_floor(path)            -> CPU seconds zlib needs for the records as gzip members
    print_targets(medians, keys, prefix, floor, rounds)

`medians` maps a row label to (median wall seconds, median peak RSS in KiB[, median CPU
seconds]); `keys` names the four rows the targets compare: the run without an archive, the
compressed and the uncompressed archiving runs, and gzip -9 over the uncompressed archive.

gzip -9 compresses the archive as one stream, with the history of every page before; the
archive format compresses each record alone, one member each, which on small records costs zlib
more than the whole stream does (trees and headers per member, no history shared between pages).
member_floor measures that cost on the uncompressed archive: each record compressed at level 9
as its own gzip member by zlib, nothing else, in this process.
"""

import os
import statistics
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration"))
from warc_reader import WarcFormatError, check_digests, read_warc  # noqa: E402

CLOSING = ["metadata", "resource", "resource"]


def check_archive(path, label):
    """Reads the archive at `path` with the test reader (every record, each gzip member alone,
    every digest recomputed) and checks its shape: warcinfo first, then request and response
    pairs (each response concurrent to the request before it, for the same URI), then the
    closing records. Exits with a message when anything is wrong; returns the responses' target
    URIs in archive order."""
    try:
        records = read_warc(path)
        for record in records:
            check_digests(record)
    except WarcFormatError as error:
        sys.exit("bench: %s archive %s: %s" % (label, path, error))
    types = [r.type for r in records]
    if types[:1] != ["warcinfo"] or types[-3:] != CLOSING:
        sys.exit("bench: %s archive %s: begins %s, ends %s" % (label, path, types[:1],
                                                               types[-3:]))
    exchanges = records[1:-3]
    if len(exchanges) % 2:
        sys.exit("bench: %s archive %s: %d exchange records" % (label, path, len(exchanges)))
    uris = []
    for request, response in zip(exchanges[::2], exchanges[1::2]):
        uri = request.header("WARC-Target-URI")
        if (request.type, response.type) != ("request", "response") or \
                response.header("WARC-Target-URI") != uri or \
                response.header("WARC-Concurrent-To") != request.header("WARC-Record-ID"):
            sys.exit("bench: %s archive %s: record at %d is no response to the request at %d"
                     % (label, path, response.offset, request.offset))
        uris.append(uri)
    return uris


def member_floor(path, repeats=3):
    """The least CPU seconds, of `repeats` passes, that zlib takes to compress every record of
    the uncompressed archive at `path` at level 9 as a gzip member of its own."""
    records = read_warc(path)
    with open(path, "rb") as f:
        data = f.read()
    pieces = [data[r.offset:r.offset + r.length] for r in records]
    best = None
    for _ in range(repeats):
        start = time.process_time()
        for piece in pieces:
            member = zlib.compressobj(9, zlib.DEFLATED, 16 + 15)
            member.compress(piece)
            member.flush()
        spent = time.process_time() - start
        best = spent if best is None else min(best, spent)
    return best


def print_targets(medians, keys, prefix="", floor=None, rounds=None):
    """The three ratios the archiving targets are stated in, one line each, on wall time and,
    when the medians carry a third field, on CPU time as well; with `floor` (member_floor's
    seconds) also the compressing run's extra time over that. With `rounds`, a list holding for
    each round of runs a dict from row label to that round's (wall, ...), the two time targets
    once more as the median of the ratios taken round by round: a run's neighbours share the
    machine's speed of the moment, which on a shared machine drifts more than the targets'
    margins."""
    plain, warc, warc_plain, gzip9 = keys
    if rounds:
        extra = [(r[warc][0] - r[plain][0]) / r[gzip9][0] for r in rounds]
        slower = [r[warc_plain][0] / r[plain][0] for r in rounds]
        print("%spaired by round: (%s - %s) / %s   %.2f,   %s / %s   %.2f" % (
            prefix, warc, plain, gzip9, statistics.median(extra), warc_plain, plain,
            statistics.median(slower)))
    clocks = [("", 0)] + ([("cpu ", 2)] if len(medians[plain]) > 2 else [])
    for clock, field in clocks:
        t = {key: medians[key][field] for key in keys}
        extra = t[warc] - t[plain]
        print("%s%s(%s - %s) / %s   %.2f   (target <= 1.2)" % (prefix, clock, warc, plain, gzip9,
                                                               extra / t[gzip9]))
        if floor:
            print("%s%s(%s - %s) / zlib -9 per record (%.2f s CPU)   %.2f" % (
                prefix, clock, warc, plain, floor, extra / floor))
        print("%s%s%s / %s   %.2f   (target <= 1.3)" % (prefix, clock, warc_plain, plain,
                                                         t[warc_plain] / t[plain]))
    for key in (warc, warc_plain):
        print("%sRSS %s / %s   %.2f   (target 1.0)" % (prefix, key, plain,
                                                       medians[key][1] / medians[plain][1]))
