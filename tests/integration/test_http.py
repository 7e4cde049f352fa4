"""HTTP retrieval end to end: the request sent, saving, error answers, retries and resuming."""

import re

import pytest

from servers.http_server import Raw, Response

DATA = bytes(range(256)) * 40  # 10240 bytes, every byte value


def fetch(pelmo, *args, **kw):
    """pelmo without startup files and without pauses between tries."""
    return pelmo.run("--no-config", "--waitretry=0", *args, **kw)


def saved(pelmo, name):
    return (pelmo.cwd / name).read_bytes()


# The request ------------------------------------------------------------------------------------

def test_default_request_head_is_exact(pelmo, http_server):
    http_server.route("GET", "/a.txt", Response(body=b"hello"))
    result = fetch(pelmo, http_server.url("/a.txt"))
    assert result.status == 0, result.stderr
    (req,) = http_server.requests
    assert req.raw_head == (
        b"GET /a.txt HTTP/1.1\r\n"
        b"User-Agent: Pelmo/1.16 (solaris2.10)\r\n"
        b"Accept: */*\r\n"
        b"Host: 127.0.0.1:%d\r\n"
        b"Connection: Keep-Alive\r\n"
        b"\r\n" % http_server.port)


def test_settings_shape_the_request(pelmo, http_server):
    http_server.route("POST", "/form", Response(body=b"ok"))
    result = fetch(pelmo, "--referer=http://ref.example/", "--no-cache", "--user-agent=",
                   "--header=X-One: 1", "--header=Accept: text/plain", "--no-http-keep-alive",
                   "--post-data=a=1&b=2", http_server.url("/form"))
    assert result.status == 0, result.stderr
    (req,) = http_server.requests
    assert req.request_line == "POST /form HTTP/1.1"
    assert req.headers == [
        ("Referer", "http://ref.example/"),
        ("Cache-Control", "no-cache, must-revalidate"),
        ("Pragma", "no-cache"),
        ("Accept", "text/plain"),
        ("Host", "127.0.0.1:%d" % http_server.port),
        ("Connection", "Close"),
        ("Content-Type", "application/x-www-form-urlencoded"),
        ("Content-Length", "7"),
        ("X-One", "1"),
    ]
    assert req.body == b"a=1&b=2"


def test_method_with_body_file(pelmo, http_server):
    http_server.route("PUT", "/up", Response(201, body=b"made"))
    (pelmo.cwd / "payload").write_bytes(DATA)
    result = fetch(pelmo, "--method=put", "--body-file=payload", "-O", "answer",
                   http_server.url("/up"))
    assert result.status == 0, result.stderr
    (req,) = http_server.requests
    assert (req.method, req.header("Content-Length"), req.body) == ("PUT", "10240", DATA)
    assert saved(pelmo, "answer") == b"made"


def test_missing_body_file(pelmo, http_server):
    result = fetch(pelmo, "--method=PUT", "--body-file=nothing-here", http_server.url("/up"))
    assert "BODY data file 'nothing-here' missing: No such file or directory" in result.stderr
    assert result.status == 3
    assert http_server.requests == []


# Saving -----------------------------------------------------------------------------------------

def test_200_saved_with_result_lines(pelmo, http_server):
    http_server.route("GET", "/dir/data.bin", Response(
        body=DATA, headers=[("Content-Type", "application/octet-stream")]))
    result = fetch(pelmo, http_server.url("/dir/data.bin"))
    assert result.status == 0, result.stderr
    assert saved(pelmo, "data.bin") == DATA
    assert "HTTP request sent, awaiting response... 200 OK\n" in result.stderr
    assert "Length: 10240 (10K) [application/octet-stream]\n" in result.stderr
    assert "Saving to: 'data.bin'\n" in result.stderr
    assert re.search(r"\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \([^)]+\) - 'data.bin' saved "
                     r"\[10240/10240\]\n\n", result.stderr)

    terse = fetch(pelmo, "-nv", http_server.url("/dir/data.bin"))
    assert terse.status == 0
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d URL:%s \[10240/10240\] -> "
                        r"\"data.bin.1\" \[1\]\n" % re.escape(http_server.url("/dir/data.bin")),
                        terse.stderr)
    assert saved(pelmo, "data.bin.1") == DATA


def test_body_without_length_chunked_and_http09(pelmo, http_server):
    http_server.route("GET", "/close", Response(body=b"until close", auto_headers=False))
    http_server.route("GET", "/chunked", Response(chunks=[b"hel", b"lo ", b"chunks"]))
    http_server.route("GET", "/old", Response(raw=b"<html>no head</html>"))
    result = fetch(pelmo, http_server.url("/close"), http_server.url("/chunked"),
                   http_server.url("/old"))
    assert result.status == 0, result.stderr
    assert saved(pelmo, "close") == b"until close"
    assert saved(pelmo, "chunked") == b"hello chunks"
    assert saved(pelmo, "old") == b"<html>no head</html>"
    assert "'close' saved [11]\n" in result.stderr
    assert "200 No headers, assuming HTTP/0.9\n" in result.stderr


def test_chunked_coding_wins_over_content_length(pelmo, http_server):
    http_server.route("GET", "/both", Response(
        chunks=[b"0123456789"], headers=[("Content-Length", "4")]))
    result = fetch(pelmo, http_server.url("/both"))
    assert result.status == 0, result.stderr
    assert saved(pelmo, "both") == b"0123456789"


def test_output_document_and_stdout(pelmo, http_server):
    http_server.route("GET", "/a", Response(body=b"first "))
    http_server.route("GET", "/b", Response(body=b"second"))
    result = fetch(pelmo, "-O", "all.txt", http_server.url("/a"), http_server.url("/b"))
    assert result.status == 0, result.stderr
    assert saved(pelmo, "all.txt") == b"first second"
    assert not (pelmo.cwd / "a").exists()

    out = pelmo.root / "stdout"
    result = fetch(pelmo, "-O", "-", http_server.url("/b"), stdout=out)
    assert result.status == 0, result.stderr
    assert out.read_bytes() == b"second"
    assert "Saving to: 'STDOUT'" in result.stderr
    assert "- written to stdout [6/6]" in result.stderr


def test_server_response_and_save_headers(pelmo, http_server):
    http_server.route("GET", "/h", Response(body=b"body", headers=[("X-Note", "a\x01b")]))
    result = fetch(pelmo, "-S", "--save-headers", http_server.url("/h"))
    assert result.status == 0, result.stderr
    assert "\n  HTTP/1.1 200 OK\n  X-Note: a\\001b\n  Content-Length: 4\n" in result.stderr
    assert saved(pelmo, "h") == b"HTTP/1.1 200 OK\r\nX-Note: a\x01b\r\nContent-Length: 4\r\n\r\nbody"


def test_numbered_names_no_clobber_and_backups(pelmo, http_server):
    http_server.route("GET", "/f", Response(body=b"new"))
    (pelmo.cwd / "f").write_bytes(b"old")
    result = fetch(pelmo, http_server.url("/f"))
    assert result.status == 0
    assert (saved(pelmo, "f"), saved(pelmo, "f.1")) == (b"old", b"new")

    result = fetch(pelmo, "-nc", http_server.url("/f"))
    assert result.status == 0
    assert "File 'f' already there; not retrieving.\n" in result.stderr
    assert len(http_server.requests) == 1  # no connection at all

    result = fetch(pelmo, "--backups=2", http_server.url("/f"))
    assert result.status == 0
    assert (saved(pelmo, "f"), saved(pelmo, "f.1")) == (b"new", b"old")

    # The largest setting rotates the copies that exist and nothing else, at once.
    result = fetch(pelmo, "--backups=2147483647", http_server.url("/f"), timeout=20)
    assert result.status == 0
    assert (saved(pelmo, "f"), saved(pelmo, "f.1"), saved(pelmo, "f.2")) == (b"new", b"new", b"old")


# Error answers ----------------------------------------------------------------------------------

def test_404_exits_8_and_saves_nothing(pelmo, http_server):
    result = fetch(pelmo, http_server.url("/missing.txt"))
    assert result.status == 8
    assert re.search(r"\d\d:\d\d:\d\d ERROR 404: Not Found\.\n", result.stderr)
    assert not (pelmo.cwd / "missing.txt").exists()

    result = fetch(pelmo, "--content-on-error", http_server.url("/missing.txt"))
    assert result.status == 8
    assert saved(pelmo, "missing.txt") == b"Not Found\n"


def test_500_on_get_is_not_retried(pelmo, http_server):
    http_server.route("GET", "/e", Response(500, body=b"oops"))
    result = fetch(pelmo, "--tries=5", http_server.url("/e"))
    assert result.status == 8
    assert "ERROR 500: Internal Server Error." in result.stderr
    assert len(http_server.requests) == 1


def test_connection_refused_exits_4(pelmo, refused_url):
    result = fetch(pelmo, "--tries=3", refused_url)
    assert result.status == 4
    assert "Connection refused" in result.stderr
    assert "Retrying" not in result.stderr


@pytest.mark.parametrize("answer, extra", [
    (Response(raw=b""), []),                                   # closed without a head
    (Response(raw=b"HTTP/1.1 2x0 OK\r\n\r\n"), []),          # malformed status line
    (Response(body=b"late", delay=3), ["--read-timeout=1"]),   # time-out on the head
], ids=["no-response", "malformed", "timeout"])
def test_failed_tries_are_retried_then_given_up(pelmo, http_server, answer, extra):
    http_server.route("GET", "/x", answer)
    result = fetch(pelmo, "--tries=3", *extra, http_server.url("/x"))
    assert result.status == 4
    assert len(http_server.hits("/x")) == 3
    assert result.stderr.count("Retrying.\n\n") == 2
    assert result.stderr.count("Giving up.\n\n") == 1
    assert "(try: 3)" in result.stderr
    assert not (pelmo.cwd / "x").exists()


def test_retry_after_a_failure_then_success(pelmo, http_server):
    http_server.route("GET", "/x", [Response(raw=b""), Response(body=b"fine")])
    result = fetch(pelmo, "--tries=3", http_server.url("/x"))
    assert result.status == 0, result.stderr
    assert "No data received.\n" in result.stderr
    assert saved(pelmo, "x") == b"fine"


# Resuming ---------------------------------------------------------------------------------------

def test_cut_body_is_resumed_to_identical_bytes(pelmo, http_server):
    http_server.route("GET", "/big", [Response(body=DATA, drop_after=3000),
                                      Response(body=DATA, ranges=True)])
    result = fetch(pelmo, "--tries=2", http_server.url("/big"))
    assert result.status == 0, result.stderr
    assert saved(pelmo, "big") == DATA
    first, second = http_server.requests
    assert first.header("Range") is None and second.header("Range") == "bytes=3000-"
    assert " - Connection closed at byte 3000. Retrying.\n\n" in result.stderr
    assert "'big' saved [10240/10240]" in result.stderr


def test_each_try_continues_where_the_last_one_stopped(pelmo, http_server):
    body = bytes(range(100)) * 10

    http_server.route("GET", "/slow", Response(body=body, ranges=True, drop_after=100))
    result = fetch(pelmo, "--tries=3", http_server.url("/slow"))
    assert result.status == 4
    assert [r.header("Range") for r in http_server.requests] == [None, "bytes=100-", "bytes=200-"]
    closed = re.findall(r"Connection closed at byte (\d+)\. (Retrying|Giving up)", result.stderr)
    assert closed == [("100", "Retrying"), ("200", "Retrying"), ("300", "Giving up")]
    assert saved(pelmo, "slow") == body[:300]
    assert "saved" not in result.stderr


def test_server_closing_right_after_a_partial_head_is_not_success(pelmo, http_server):
    head_only = Response(raw=b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\n"
                             b"Content-Length: 6\r\n\r\n")
    http_server.route("GET", "/p", [head_only, Response(body=b"0123456789", ranges=True)])
    (pelmo.cwd / "p").write_bytes(b"0123")
    result = fetch(pelmo, "-c", "--tries=2", http_server.url("/p"))
    assert result.status == 0, result.stderr
    assert "Connection closed at byte 4. Retrying." in result.stderr
    assert saved(pelmo, "p") == b"0123456789"


def test_continue_with_206(pelmo, http_server):
    http_server.route("GET", "/c", Response(body=DATA, ranges=True))
    (pelmo.cwd / "c").write_bytes(DATA[:4000])
    result = fetch(pelmo, "-c", http_server.url("/c"))
    assert result.status == 0, result.stderr
    assert http_server.requests[0].header("Range") == "bytes=4000-"
    assert "Length: 10240 (10K), 6240 (6.1K) remaining" in result.stderr
    assert saved(pelmo, "c") == DATA


def test_continue_when_the_server_ignores_the_range(pelmo, http_server):
    # The partial file holds stale bytes: the whole answer replaces them.
    http_server.route("GET", "/c", Response(body=DATA))
    (pelmo.cwd / "c").write_bytes(b"\xff" * 4000)
    result = fetch(pelmo, "-c", http_server.url("/c"))
    assert result.status == 0, result.stderr
    assert http_server.requests[0].header("Range") == "bytes=4000-"
    assert saved(pelmo, "c") == DATA


def test_continue_on_a_complete_file(pelmo, http_server):
    http_server.route("GET", "/c", Response(body=DATA, ranges=True))
    (pelmo.cwd / "c").write_bytes(DATA)
    result = fetch(pelmo, "-c", http_server.url("/c"))
    assert result.status == 0, result.stderr
    assert "The file is already fully retrieved; nothing to do." in result.stderr
    assert saved(pelmo, "c") == DATA


def test_416_naming_a_larger_total_is_not_success(pelmo, http_server):
    # A server that refuses the range but says the resource is longer than the local file:
    # the file is not complete, and is left as it is.
    http_server.route("GET", "/c", Response(416, headers=[("Content-Range", "bytes */10240")]))
    (pelmo.cwd / "c").write_bytes(DATA[:4000])
    result = fetch(pelmo, "-c", http_server.url("/c"))
    assert result.status == 8, result.stderr
    assert ("The local file is shorter than the server's (4000 of 10240 bytes); not resuming.\n"
            in result.stderr)
    assert "fully retrieved" not in result.stderr
    assert saved(pelmo, "c") == DATA[:4000]
    assert len(http_server.requests) == 1


def test_range_that_does_not_fit_is_never_appended(pelmo, http_server):
    wrong = Response(206, body=DATA[100:], headers=[("Content-Range", "bytes 100-10239/10240")])
    http_server.route("GET", "/c", wrong)
    (pelmo.cwd / "c").write_bytes(DATA[:4000])
    result = fetch(pelmo, "-c", "--tries=2", http_server.url("/c"))
    assert result.status == 4
    assert len(http_server.requests) == 2
    assert saved(pelmo, "c") == DATA[:4000]


def test_start_pos_survives_a_retry(pelmo, http_server):
    http_server.route("GET", "/s", [Response(body=DATA, ranges=True, drop_after=500),
                                    Response(body=DATA, ranges=True)])
    result = fetch(pelmo, "--start-pos=1000", "--tries=2", http_server.url("/s"))
    assert result.status == 0, result.stderr
    assert [r.header("Range") for r in http_server.requests] == ["bytes=1000-", "bytes=1500-"]
    assert saved(pelmo, "s") == DATA[1000:]


def test_more_bytes_than_announced_are_not_kept_nor_read_as_the_next_answer(pelmo, http_server):
    http_server.route("GET", "/long", Response(raw=b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
                                                   b"12345HTTP/1.1 200 OK\r\n\r\nforged",
                                               close=False))
    http_server.route("GET", "/next", Response(body=b"real"))
    result = fetch(pelmo, http_server.url("/long"), http_server.url("/next"))
    assert result.status == 0, result.stderr
    assert saved(pelmo, "long") == b"12345"
    assert saved(pelmo, "next") == b"real"
    assert http_server.connections == 2


# The kept-alive connection -----------------------------------------------------------------------

def test_keep_alive_reuses_one_connection(pelmo, http_server):
    for name in ("a", "b", "c"):
        http_server.route("GET", "/" + name, Response(body=name.encode()))
    http_server.route("GET", "/gone", Response(404, body=b"x" * 100))
    urls = [http_server.url(p) for p in ("/a", "/gone", "/b", "/c")]
    result = fetch(pelmo, *urls)
    assert result.status == 8
    assert http_server.connections == 1
    assert result.stderr.count("Reusing existing connection to 127.0.0.1:%d." %
                               http_server.port) == 3
    assert [saved(pelmo, n) for n in "abc"] == [b"a", b"b", b"c"]


def test_keep_alive_inhibited(pelmo, http_server):
    http_server.route("GET", "/a", Response(body=b"a"))
    http_server.route("GET", "/b", Response(body=b"b"))
    for option in ("--no-http-keep-alive", "--ignore-length"):
        before = http_server.connections
        result = fetch(pelmo, option, http_server.url("/a"), http_server.url("/b"))
        assert result.status == 0, result.stderr
        assert http_server.connections - before == 2
        assert http_server.requests[-1].header("Connection") == "Close"


def test_long_error_body_closes_instead_of_skipping(pelmo, http_server):
    http_server.route("GET", "/gone", Response(404, body=b"x" * 5000))
    http_server.route("GET", "/a", Response(body=b"a"))
    result = fetch(pelmo, http_server.url("/gone"), http_server.url("/a"))
    assert result.status == 8
    assert http_server.connections == 2
    assert saved(pelmo, "a") == b"a"


def test_write_failure_is_reported_with_its_cause(pelmo, http_server):
    http_server.route("GET", "/f", Response(body=b"x" * 100000))
    result = fetch(pelmo, "-O", "/dev/full", http_server.url("/f"))
    assert result.status == 3
    assert "Cannot write to '/dev/full' (No space left on device).\n" in result.stderr


def test_401_ends_with_authentication_failure(pelmo, http_server):
    http_server.route("GET", "/secret", Response(401, headers=[
        ("WWW-Authenticate", 'Basic realm="r"')], body=b"no"))
    result = fetch(pelmo, "--tries=3", http_server.url("/secret"))
    assert result.status == 6
    assert "Username/Password Authentication Failed.\n" in result.stderr
    assert len(http_server.requests) == 1
    assert not (pelmo.cwd / "secret").exists()
