"""Faults injected into HTTP downloads: connections dropped at random offsets (resumed by the
retry loop or by -c to byte-identical files), the process killed mid-transfer and run again with
-c, and writes that fail (a file-size limit, a read-only directory, a full file system) ending
with the local-I/O status, a message and no incomplete file reported as saved; a cookie save
or a link conversion (-k, with or without -K) that fails leaves the old file whole."""

import os
import random
import signal
import subprocess
import time

import pytest

from hostile import Mount, run_measured, tree
from servers.http_server import Response

BODY = bytes(random.Random(16).getrandbits(8) for _ in range(300000))


def fetch(pelmo, *args, **kw):
    return pelmo.run("--no-config", "--waitretry=0", *args, **kw)


def drops(seed, count, size):
    """`count` answers, each honouring the range asked for and cut (some with a reset) so that
    the cuts fall at `count` random offsets of the file in increasing order, then one that
    completes."""
    rng = random.Random(seed)
    offsets = sorted(rng.sample(range(1, size), count))
    cuts = [Response(body=BODY[:size], ranges=True, drop_after=offset - previous,
                     reset=rng.random() < 0.3)
            for previous, offset in zip([0] + offsets, offsets)]
    return cuts + [Response(body=BODY[:size], ranges=True)]


def test_drops_at_random_offsets_resumed_by_the_retry_loop(pelmo, http_server):
    answers = drops(seed=1, count=40, size=len(BODY))
    http_server.route("GET", "/f", answers)
    result = fetch(pelmo, "--tries=60", http_server.url("/f"))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "f").read_bytes() == BODY
    ranges = [r.header("Range") for r in http_server.requests]
    assert ranges[0] is None and all(r and r.startswith("bytes=") for r in ranges[1:])
    assert len(http_server.requests) == 41


def test_drops_at_random_offsets_resumed_by_continue(pelmo, http_server):
    http_server.route("GET", "/f", drops(seed=2, count=25, size=len(BODY)))
    statuses = []
    for _ in range(26):
        statuses.append(fetch(pelmo, "--tries=1", "-c", http_server.url("/f")).status)
        if statuses[-1] == 0:
            break
    assert statuses == [4] * 25 + [0]
    assert (pelmo.cwd / "f").read_bytes() == BODY


def test_killed_mid_transfer_and_continued(pelmo, http_server):
    http_server.route("GET", "/f", [Response(body=BODY, ranges=True, piece_size=4096,
                                             piece_delay=0.02),
                                    Response(body=BODY, ranges=True)])
    proc = subprocess.Popen([pelmo.binary, "--no-config", "--tries=1", http_server.url("/f")],
                            cwd=pelmo.cwd, env=pelmo.environment(None), start_new_session=True,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    target = pelmo.cwd / "f"
    deadline = time.monotonic() + 30
    while not (target.exists() and target.stat().st_size > 40000):
        assert time.monotonic() < deadline and proc.poll() is None, "the download never started"
        time.sleep(0.02)
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    kept = target.stat().st_size
    assert 0 < kept < len(BODY)
    result = fetch(pelmo, "--tries=1", "-c", http_server.url("/f"))
    assert result.status == 0, result.stderr
    assert http_server.requests[-1].header("Range") == f"bytes={kept}-"
    assert target.read_bytes() == BODY


# Writes that fail -------------------------------------------------------------------------------

def test_file_size_limit_is_a_write_error(pelmo, http_server):
    http_server.route("GET", "/big", Response(body=BODY))
    result = run_measured(pelmo, "--no-config", "--tries=1", http_server.url("/big"),
                          prefix=["prlimit", "--fsize=65536"])
    assert result.status == 3, result.stderr
    assert "File too large" in result.stderr
    assert "saved [" not in result.stderr
    assert (pelmo.cwd / "big").stat().st_size <= 65536


@pytest.fixture
def mount(pelmo):
    made = []

    def make(name, **options):
        m = Mount(pelmo.cwd / name, **options)
        made.append(m)
        return m

    yield make
    for m in made:
        m.unmount()


def test_read_only_directory_is_an_open_error(pelmo, http_server, mount):
    mount("ro", readonly=True)
    http_server.route("GET", "/f", Response(body=b"data"))
    result = fetch(pelmo, "--tries=1", "-P", "ro", http_server.url("/f"))
    assert result.status == 3, result.stderr
    assert "ro/f: Read-only file system" in result.stderr
    assert "saved [" not in result.stderr


def test_full_file_system_is_a_write_error(pelmo, http_server, mount):
    mount("full", size="64k")
    http_server.route("GET", "/f", Response(body=BODY))
    result = fetch(pelmo, "--tries=1", "-P", "full", http_server.url("/f"))
    assert result.status == 3, result.stderr
    assert "No space left on device" in result.stderr
    assert "saved [" not in result.stderr
    assert (pelmo.cwd / "full" / "f").stat().st_size < len(BODY)


def test_full_file_system_on_continue_keeps_what_was_there(pelmo, http_server, mount):
    disk = mount("full", size="64k")
    http_server.route("GET", "/f", Response(body=BODY, ranges=True))
    (pelmo.cwd / "full" / "f").write_bytes(BODY[:20000])
    result = fetch(pelmo, "--tries=1", "-c", "-P", "full", http_server.url("/f"))
    assert result.status == 3, result.stderr
    assert "No space left on device" in result.stderr
    kept = (pelmo.cwd / "full" / "f").read_bytes()
    assert BODY.startswith(kept) and len(kept) >= 20000
    assert disk.path.exists()


def test_cookie_save_that_fails_leaves_the_old_file(pelmo, http_server, mount):
    disk = mount("jar", size="64k")
    jar = disk.path / "cookies.txt"
    old = ("# HTTP cookie file.\n"
           "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\told\tvalue\n")
    jar.write_text(old)
    # What is left of the file system cannot hold the new file beside the old one.
    fd = os.open(disk.path / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(fd, b"\0" * 4096) > 0:
            pass
    except OSError:
        pass
    finally:
        os.close(fd)
    cookies = [("Set-Cookie", f"c{i}={'v' * 3000}; Max-Age=3600") for i in range(40)]
    http_server.route("GET", "/f", Response(body=b"x", headers=cookies))
    result = fetch(pelmo, "--tries=1", "-O", "out", "--load-cookies", jar, "--save-cookies", jar,
                   http_server.url("/f"))
    assert "Error writing to" in result.stderr or "Cannot open cookies file" in result.stderr, \
        result.stderr
    assert jar.read_text() == old
    assert sorted(p.name for p in disk.path.iterdir()) == ["cookies.txt", "filler"]
    assert http_server.requests[0].header("Cookie") == "old=value"


# Link conversion that cannot be written -----------------------------------------------------------

def conversion_site(server, padding):
    """A page whose one link, written complete, becomes a relative one when converted, padded to
    `padding` bytes, and the page it links to."""
    link = '<a href="%s">a</a>' % server.url("/a.html")
    page = ("<html><body>%s<!-- %s --></body></html>\n" % (link, "p" * padding)).encode()
    server.route("GET", "/index.html", Response(body=page, headers=[("Content-Type", "text/html")]))
    server.route("GET", "/a.html", Response(body=b"<p>a</p>", headers=[
        ("Content-Type", "text/html")]))
    return page


@pytest.mark.parametrize("backup", [False, True])
def test_conversion_on_a_full_file_system_leaves_the_page(pelmo, http_server, mount, backup):
    disk = mount("full", size="64k")
    # The page and its link fill most of the disk: the converted page has no room beside it.
    page = conversion_site(http_server, 36000)
    result = fetch(pelmo, "--tries=1", "-r", "-nH", "-k", *(["-K"] if backup else []),
                   "-P", disk.path, http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert (f"Converting {disk.path}/index.html... Cannot convert links in {disk.path}/index.html:"
            " No space left on device\n") in result.stderr, result.stderr
    # The page as downloaded, no half-written file beside it, and no backup of a page that was
    # not converted.
    assert sorted(p.name for p in disk.path.iterdir()) == ["a.html", "index.html"]
    assert (disk.path / "index.html").read_bytes() == page


@pytest.mark.parametrize("backup", [False, True])
def test_conversion_past_the_file_size_limit_leaves_the_page(pelmo, http_server, backup):
    # Complete URLs of links that are not fetched make the converted page larger than the page.
    links = "".join('<a href="x/b%04d.png">b</a>' % n for n in range(2000))
    page = ("<html><body>%s</body></html>\n" % links).encode()
    http_server.route("GET", "/index.html", Response(body=page, headers=[
        ("Content-Type", "text/html")]))
    limit = len(page) + 4096
    result = run_measured(pelmo, "--no-config", "--tries=1", "-r", "-nH", "-R", "png", "-k",
                          *(["-K"] if backup else []), http_server.url("/index.html"),
                          prefix=["prlimit", f"--fsize={limit}"])
    assert result.status == 0, result.stderr
    assert "Converting index.html... Cannot convert links in index.html: File too large\n" in \
        result.stderr, result.stderr
    assert tree(pelmo.cwd) == ["index.html"]
    assert (pelmo.cwd / "index.html").read_bytes() == page


def test_converted_page_and_its_backup_are_separate_files(pelmo, http_server):
    # A later run that writes the page in place must not reach the backup: -K keeps the
    # downloaded text in a file of its own, and the converted page replaces the page whole.
    page = conversion_site(http_server, 100)
    result = fetch(pelmo, "--tries=1", "-r", "-nH", "-k", "-K", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    converted, backup = pelmo.cwd / "index.html", pelmo.cwd / "index.html.orig"
    assert backup.read_bytes() == page
    assert converted.read_bytes() == page.replace(http_server.url("/a.html").encode(), b"a.html")
    assert converted.stat().st_ino != backup.stat().st_ino and backup.stat().st_nlink == 1
    assert tree(pelmo.cwd) == ["a.html", "index.html", "index.html.orig"]
