"""Hostile FTP servers: a listing of a million entries (matched by a pattern, and walked by -r),
listed names and URL names carrying line breaks that would add commands if sent back as they
are, and data connections cut at many random offsets, each resumed to a byte-identical file. (Names and links that climb out of the
tree, a PASV reply naming another host and a lying SIZE are in test_ftp.py.)"""

import random

from hostile import PEAK_LIMIT_KIB, run_measured
from servers.ftp_server import DEFAULT, Entry, Transfer, unix_listing

DATA = bytes(random.Random(14).getrandbits(8) for _ in range(200000))


def fetch(pelmo, *args, **kw):
    return pelmo.run("--no-config", "--waitretry=0", *args, **kw)


def test_listing_of_a_million_entries(pelmo, ftp_server):
    count = 1000000
    lines = b"".join(b"-rw-r--r--   1 ftp ftp %10d Mar  4  2020 file%07d.txt\r\n" % (i, i)
                     for i in range(count))
    ftp_server.listings["/big"] = b"total %d\r\n" % count + lines
    result = run_measured(pelmo, "--no-config", "--tries=1", ftp_server.url("/big/none*.bin"),
                          name="FTP listing of a million entries")
    assert result.status == 0, result.stderr
    assert "No matches on pattern 'none*.bin'." in result.stderr
    # The entries are kept while the pattern is matched: about 350 bytes each under the
    # sanitizers; a copy per entry would show here.
    assert result.peak_kib < PEAK_LIMIT_KIB + count // 2, f"peak {result.peak_kib} KiB"


def test_listing_of_many_entries_under_recursion(pelmo, ftp_server):
    # The entries are kept while the directory is walked: about 300 bytes each under the
    # sanitizers, as for a pattern above (a million take 15 s and 300 MiB here). A copy of each
    # would pass the bound below.
    count = 300000
    lines = b"".join(b"-rw-r--r--   1 ftp ftp %10d Mar  4  2020 file%07d.txt\r\n" % (i, i)
                     for i in range(count))
    ftp_server.listings["/big"] = b"total %d\r\n" % (count + 1) + lines + (
        b"-rw-r--r--   1 ftp ftp          4 Mar  4  2020 wanted.bin\r\n")
    ftp_server.files["/big/wanted.bin"] = b"data"
    result = run_measured(pelmo, "--no-config", "--tries=1", "-nv", "-r", "-nH", "-R", "*.txt",
                          ftp_server.url("/big/"), name=f"FTP listing of {count} entries (-r)")
    assert result.status == 0, result.stderr
    assert [c.split()[0] + " " + c.split()[-1] for c in ftp_server.commands
            if c.startswith(("LIST", "RETR"))] == ["LIST -a", "RETR wanted.bin"]
    assert (pelmo.cwd / "big" / "wanted.bin").read_bytes() == b"data"
    assert sorted(p.name for p in (pelmo.cwd / "big").iterdir()) == ["wanted.bin"]
    assert result.peak_kib < PEAK_LIMIT_KIB + count * 3 // 10, f"peak {result.peak_kib} KiB"


def test_listed_name_with_a_line_break_adds_no_command(pelmo, ftp_server):
    name = "a\rDELE victim"
    ftp_server.files["/d/" + name] = b"data"
    ftp_server.files["/d/victim"] = b"keep"
    ftp_server.listings["/d"] = unix_listing([Entry(name, 4)])
    result = fetch(pelmo, "--tries=1", ftp_server.url("/d/a*"))
    assert not any(c.startswith("DELE") for c in ftp_server.commands), ftp_server.commands
    assert "RETR a DELE victim" in ftp_server.commands or result.status != 0


def test_url_name_with_escaped_line_breaks_adds_no_command(pelmo, ftp_server):
    ftp_server.files["/x"] = b"data"
    result = fetch(pelmo, "--tries=1", "-O", "out", ftp_server.url("/x%0D%0ADELE%20victim"))
    assert not any(c.startswith("DELE") for c in ftp_server.commands), ftp_server.commands
    assert any(c.startswith("RETR x") and "DELE" in c for c in ftp_server.commands)
    assert result.status != 0


def test_cuts_at_random_offsets_resumed_by_the_retry_loop(pelmo, ftp_server):
    rng = random.Random(9)
    offsets = sorted(rng.sample(range(1, len(DATA)), 20))
    cuts = [Transfer(drop_after=offset - previous, reset=rng.random() < 0.3,
                     final="426 Connection lost.")
            for previous, offset in zip([0] + offsets, offsets)]
    ftp_server.files["/f"] = DATA
    ftp_server.script("RETR", *cuts, DEFAULT)
    result = fetch(pelmo, "--tries=30", ftp_server.url("/f"))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "f").read_bytes() == DATA
    rests = [c for c in ftp_server.commands if c.startswith("REST ")]
    assert len(rests) == 20 and rests == sorted(rests, key=lambda c: int(c.split()[1]))


def test_cuts_at_random_offsets_resumed_by_continue(pelmo, ftp_server):
    rng = random.Random(10)
    offsets = sorted(rng.sample(range(1, len(DATA)), 10))
    cuts = [Transfer(drop_after=offset - previous, final="426 Connection lost.")
            for previous, offset in zip([0] + offsets, offsets)]
    ftp_server.files["/f"] = DATA
    ftp_server.script("RETR", *cuts, DEFAULT)
    statuses = []
    for _ in range(11):
        statuses.append(fetch(pelmo, "--tries=1", "-c", ftp_server.url("/f")).status)
        if statuses[-1] == 0:
            break
    assert statuses == [4] * 10 + [0], statuses
    assert (pelmo.cwd / "f").read_bytes() == DATA
    assert [c for c in ftp_server.commands if c.startswith("REST ")] == [
        f"REST {o}" for o in offsets]
