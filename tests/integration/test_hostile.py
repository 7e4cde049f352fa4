"""Hostile HTTP servers: answers that try to make pelmo write outside its directory, add lines
to its requests, exhaust its memory, stall it, or lie about what they send. Each run must end
with the documented status and a clear message, in bounded memory (peak resident set measured),
with nothing written outside the tree and no incomplete file reported as saved."""

import itertools

import pytest

from hostile import MIB, PEAK_LIMIT_KIB, endless, repeat, run_measured, tree
from servers.http_server import Raw, Response
from servers.proxy import ProxyServer
from servers.stream_server import StreamServer

def fetch(pelmo, *args, **kw):
    return pelmo.run("--no-config", "--tries=1", *args, **kw)


def outside(pelmo):
    """What was made beside the working directory (the home and the test's own files aside)."""
    return [p for p in tree(pelmo.root) if not p.startswith(("work", "home", "empty-pelmorc",
                                                             "measured."))]


# Writing outside the tree -----------------------------------------------------------------------

@pytest.mark.parametrize("location", [
    "/../../../escape.txt",
    "/%2E%2E/%2E%2E/escape.txt",
    "/a/..%2F..%2F..%2Fescape.txt",
    "/%2e%2e%2f%2e%2e%2fescape.txt",
])
def test_redirect_names_stay_in_the_tree(pelmo, http_server, location):
    http_server.route("GET", "/start", Response(302, headers=[("Location", location)]))
    http_server.route("GET", "*", Response(body=b"payload"))
    result = fetch(pelmo, "-x", "-P", "dl", http_server.url("/start"))
    assert result.status == 0, result.stderr
    files = tree(pelmo.cwd)
    assert all(p == "dl" or p.startswith("dl/127.0.0.1:") for p in files), files
    assert not any("/../" in p or p.endswith("/..") for p in files), files
    assert outside(pelmo) == []


def test_escaped_separators_in_a_redirected_host_are_refused(pelmo, http_server):
    # Through a proxy nothing resolves the name, so only the parser stands between such a host
    # and a directory called "127.0.0.1/../../escape".
    http_server.route("GET", "/start", Response(302, headers=[
        ("Location", "http://127.0.0.1%2F..%2F..%2Fescape/x")]))
    with ProxyServer() as proxy:
        result = fetch(pelmo, "-x", "-P", "dl", http_server.url("/start"),
                       env={"http_proxy": proxy.url()})
    assert result.status == 1, result.stderr
    assert "Invalid host name." in result.stderr
    assert outside(pelmo) == [] and not (pelmo.cwd / "escape").exists()


@pytest.mark.parametrize("location, message", [
    ("file:///etc/passwd", "Unsupported scheme \u2018file\u2019"),
    ("javascript:alert(1)", "Unsupported scheme \u2018javascript\u2019"),
    ("gopher://127.0.0.1/x", "Unsupported scheme \u2018gopher\u2019"),
])
def test_redirect_to_another_scheme_is_refused(pelmo, http_server, location, message):
    http_server.route("GET", "/start", Response(302, headers=[("Location", location)]))
    result = fetch(pelmo, "-x", http_server.url("/start"))
    assert result.status != 0
    assert message.replace("\u2018", "'").replace("\u2019", "'") in result.stderr, result.stderr
    assert tree(pelmo.cwd) == []
    assert len(http_server.requests) == 1


# Request lines added by what the server sends back ------------------------------------------------

@pytest.mark.parametrize("location", [
    "/next%0D%0AX-Injected:%20yes",
    "/next\r\n X-Injected: yes",
])
def test_redirect_cannot_add_request_lines(pelmo, http_server, location):
    http_server.route("GET", "/start", Response(302, headers=[
        ("Location", location.split("\r\n")[0]),
        *([location.split("\r\n")[1]] if "\r\n" in location else [])]))
    http_server.route("GET", "*", Response(body=b"ok"))
    result = fetch(pelmo, "-O", "out", http_server.url("/start"))
    assert len(http_server.requests) == 2, result.stderr
    second = http_server.requests[1]
    assert second.header("X-Injected") is None
    assert "\r" not in second.request_line and "\n" not in second.request_line
    assert "X-Injected" not in second.header_names
    assert result.status == 0, result.stderr


def test_cookie_cannot_add_request_lines(pelmo, http_server):
    http_server.route("GET", "/a", Response(body=b"a", headers=[
        ("Set-Cookie", "good=1; Path=/"),
        ("Set-Cookie", "bad=1"), " X-Injected: yes",
        ("Set-Cookie", "esc=%0D%0AX-Injected:%20yes; Path=/")]))
    http_server.route("GET", "/b", Response(body=b"b"))
    result = fetch(pelmo, http_server.url("/a"), http_server.url("/b"))
    assert result.status == 0, result.stderr
    second = http_server.requests[1]
    assert second.header("X-Injected") is None
    cookie = second.header("Cookie")
    assert cookie is not None and "good=1" in cookie and "bad=" not in cookie
    assert "\r" not in cookie and "\n" not in cookie


# Memory -------------------------------------------------------------------------------------------

HEAD = b"HTTP/1.1 200 OK\r\n"
CHUNKED = HEAD + b"Transfer-Encoding: chunked\r\n\r\n"

MEMORY_CASES = {
    "header line of 100 MB": (
        lambda: itertools.chain([HEAD + b"X-Long: "], repeat(b"a", 100 * MIB)),
        None, 4, "Read error (Cannot allocate memory) in headers."),
    "a million header lines": (
        lambda: itertools.chain([HEAD], repeat(b"X-Line: value\r\n", 1000000 * 15)),
        None, 4, "Read error (Cannot allocate memory) in headers."),
    "chunked body without end": (
        lambda: itertools.chain([CHUNKED], endless(b"10000\r\n" + b"z" * 65536 + b"\r\n")),
        300 * MIB, 4, "Connection closed before the end of the chunked body"),
    "chunks of one byte without end": (
        lambda: itertools.chain([CHUNKED], endless(b"1\r\nz\r\n")),
        30 * MIB, 4, "Connection closed before the end of the chunked body"),
    "chunk size line without end": (
        lambda: itertools.chain([CHUNKED], endless(b"f")),
        50 * MIB, 4, "Invalid chunk size in chunked body"),
    "trailer without end": (
        lambda: itertools.chain([CHUNKED + b"1\r\nz\r\n0\r\n"], endless(b"X-Trailer: t\r\n")),
        50 * MIB, 4, "Connection closed before the end of the chunked body"),
    "body beyond its length": (
        lambda: itertools.chain([HEAD + b"Content-Length: 10\r\n\r\n"], endless(b"y")),
        200 * MIB, 0, "saved [10/10]"),
}


@pytest.mark.parametrize("case", list(MEMORY_CASES))
def test_memory_stays_bounded(pelmo, case):
    stream, limit, status, message = MEMORY_CASES[case]
    with StreamServer(stream, limit=limit) as srv:
        result = run_measured(pelmo, "--no-config", "--tries=1", "-O", "out", srv.url("/x"),
                              name=case)
    assert result.status == status, result.stderr
    assert message in result.stderr, result.stderr
    assert result.peak_kib < PEAK_LIMIT_KIB, f"{case}: peak {result.peak_kib} KiB"
    if status != 0:
        assert "saved [" not in result.stderr


# Stalls -------------------------------------------------------------------------------------------

def test_head_that_stalls_times_out(pelmo, http_server):
    http_server.route("GET", "/stall", Response(raw=b"HTTP/1.1 200 OK\r\nContent-Le",
                                                piece_delay=0, close=False, delay=0))
    result = fetch(pelmo, "--read-timeout=1", http_server.url("/stall"))
    assert result.status == 4
    assert "Read error (Connection timed out) in headers." in result.stderr
    assert tree(pelmo.cwd) == []


def test_body_that_stalls_times_out_and_is_not_complete(pelmo, http_server):
    http_server.route("GET", "/stall", Response(body=b"0123456789", headers=[
        ("Content-Length", "20")], close=False))
    result = fetch(pelmo, "--read-timeout=1", http_server.url("/stall"))
    assert result.status == 4
    assert "Read error at byte 10/20 (Connection timed out)." in result.stderr
    assert "saved [" not in result.stderr
    assert (pelmo.cwd / "stall").read_bytes() == b"0123456789"


def test_body_trickling_within_the_timeout_completes(pelmo, http_server):
    http_server.route("GET", "/slow", Response(body=b"abcdef", piece_size=1, piece_delay=0.3))
    result = fetch(pelmo, "--read-timeout=2", http_server.url("/slow"))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "slow").read_bytes() == b"abcdef"


# Lies ---------------------------------------------------------------------------------------------

def test_fewer_bytes_than_announced_is_not_complete(pelmo, http_server):
    http_server.route("GET", "/short", Response(body=b"01234", headers=[
        ("Content-Length", "10")], drop_after=5))
    result = fetch(pelmo, http_server.url("/short"))
    assert result.status == 4
    assert "Connection closed at byte 5. Giving up." in result.stderr
    assert "saved [" not in result.stderr


def test_more_bytes_than_announced_are_not_saved(pelmo, http_server):
    http_server.route("GET", "/long", Response(body=b"0123456789EXTRA", headers=[
        ("Content-Length", "10")], close=True))
    result = fetch(pelmo, http_server.url("/long"))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "long").read_bytes() == b"0123456789"


@pytest.mark.parametrize("content_range", [
    "bytes 0-199/200",      # the whole resource again
    "bytes 150-199/200",    # a later start than asked
])
def test_partial_answer_for_another_range_leaves_the_file(pelmo, http_server, content_range):
    body = bytes(range(200))
    first, last = (int(n) for n in content_range.split()[1].split("/")[0].split("-"))
    http_server.route("GET", "/r", Response(206, body=body[first:last + 1], headers=[
        ("Content-Range", content_range)]))
    (pelmo.cwd / "r").write_bytes(body[:100])
    result = fetch(pelmo, "-c", http_server.url("/r"))
    # The answer does not fit the restart point: it is retried, and with one try that ends it.
    assert result.status == 4, result.stderr
    assert "206 Partial Content\nGiving up." in result.stderr
    assert http_server.requests[0].header("Range") == "bytes=100-"
    assert (pelmo.cwd / "r").read_bytes() == body[:100]
    assert "saved [" not in result.stderr


def test_partial_answer_without_a_range_leaves_the_file(pelmo, http_server):
    http_server.route("GET", "/r", Response(206, body=b"x" * 50))
    (pelmo.cwd / "r").write_bytes(b"a" * 100)
    result = fetch(pelmo, "-c", http_server.url("/r"))
    assert result.status == 4, result.stderr
    assert "206 Partial Content\nGiving up." in result.stderr
    assert (pelmo.cwd / "r").read_bytes() == b"a" * 100


def test_malformed_framing_mid_body_keeps_what_came(pelmo, http_server):
    http_server.route("GET", "/bad", Response(chunks=[b"hello", Raw(b"5\r\nworldXX")],
                                              chunk_end=None, close=True))
    result = fetch(pelmo, http_server.url("/bad"))
    assert result.status == 4
    assert "(Invalid line end after chunk data)" in result.stderr
    assert "saved [" not in result.stderr


# Pages --------------------------------------------------------------------------------------------

def test_page_with_many_links_as_an_input_list(pelmo, http_server):
    # Every link is kept until the walk ends: about half a KiB each in an optimised build. The
    # quota lets the page in and stops the walk after the first link, so what is measured is
    # the extraction.
    count = 200000
    page = b"<html><body>" + b'<a href="/f">x</a>' * count + b"</body></html>"
    http_server.route("GET", "/page.html", Response(body=page, headers=[
        ("Content-Type", "text/html")]))
    http_server.route("GET", "/f", Response(body=b"0123456789"))
    result = run_measured(pelmo, "--no-config", "--tries=1", "-nv", "-F", "-Q", len(page) + 1,
                          "-i", http_server.url("/page.html"), name="page with 200000 links")
    assert "Download quota of" in result.stderr and "EXCEEDED!" in result.stderr, result.stderr
    assert [r.path for r in http_server.requests] == ["/page.html", "/f"]
    assert result.peak_kib < 2 * PEAK_LIMIT_KIB + count // 2, f"peak {result.peak_kib} KiB"


def test_page_of_unterminated_tags_and_styles(pelmo, http_server):
    page = (b"<html><style>" + b"a{background:url(" * 200000 + b"<a href=" * 200000
            + b"<!--" * 1000 + b"<" * 100000)
    http_server.route("GET", "/page.html", Response(body=page, headers=[
        ("Content-Type", "text/html")]))
    result = run_measured(pelmo, "--no-config", "--tries=1", "-nv", "-F",
                          "-i", http_server.url("/page.html"), name="unterminated tags and url(")
    assert result.status == 0, result.stderr
    assert [r.path for r in http_server.requests] == ["/page.html"]
    assert result.peak_kib < PEAK_LIMIT_KIB, f"peak {result.peak_kib} KiB"
