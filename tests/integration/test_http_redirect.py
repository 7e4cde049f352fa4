"""HTTP redirections: chains, the limit, and what happens to the method and body."""

import pytest

from servers.http_server import Response


def fetch(pelmo, *args, **kw):
    return pelmo.run("--no-config", "--waitretry=0", *args, **kw)


def moved(status, location):
    return Response(status, headers=[("Location", location)], body=b"moved")


def test_chain_is_followed_and_named_after_the_first_url(pelmo, http_server):
    http_server.route("GET", "/a", moved(301, "/b"))
    http_server.route("GET", "/b", moved(302, http_server.url("/c.txt")))
    http_server.route("GET", "/c.txt", Response(body=b"final"))
    result = fetch(pelmo, http_server.url("/a"))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "a").read_bytes() == b"final"
    assert "Location: /b [following]\n" in result.stderr
    assert "Location: %s [following]\n" % http_server.url("/c.txt") in result.stderr
    assert http_server.connections == 1

    result = fetch(pelmo, "--trust-server-names", http_server.url("/a"))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "c.txt").read_bytes() == b"final"


def test_redirection_limit(pelmo, http_server):
    http_server.route("GET", "/a", moved(301, "/b"))
    http_server.route("GET", "/b", moved(301, "/c"))
    http_server.route("GET", "/c", Response(body=b"end"))
    result = fetch(pelmo, "--max-redirect=1", http_server.url("/a"))
    assert result.status == 8
    assert "1 redirections exceeded.\n" in result.stderr
    assert not (pelmo.cwd / "a").exists()


def test_redirection_without_location(pelmo, http_server):
    http_server.route("GET", "/a", Response(302, body=b"nowhere"))
    result = fetch(pelmo, http_server.url("/a"))
    assert result.status == 8
    assert "Location: unspecified\n" in result.stderr
    assert "ERROR: Redirection (302) without location.\n" in result.stderr


def test_multiple_choices_without_location_is_a_document(pelmo, http_server):
    http_server.route("GET", "/mc", Response(300, body=b"choices"))
    http_server.route("GET", "/mc2", Response(300, headers=[("Location", "/b")], body=b"x"))
    http_server.route("GET", "/b", Response(body=b"chosen"))
    result = fetch(pelmo, http_server.url("/mc"), http_server.url("/mc2"))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "mc").read_bytes() == b"choices"
    assert (pelmo.cwd / "mc2").read_bytes() == b"chosen"


@pytest.mark.parametrize("option, status, method, body", [
    ("--post-data=x=1", 302, "GET", b""),
    ("--post-data=x=1", 303, "GET", b""),
    ("--post-data=x=1", 307, "POST", b"x=1"),
    ("--method=PUT", 302, "PUT", b"x=1"),
    ("--method=PUT", 301, "PUT", b"x=1"),
    ("--method=PUT", 303, "GET", b""),
    ("--method=PUT", 307, "PUT", b"x=1"),
])
def test_method_after_redirection(pelmo, http_server, option, status, method, body):
    http_server.route("*", "/form", moved(status, "/done"))
    http_server.route("*", "/done", Response(body=b"ok"))
    extra = ["--body-data=x=1"] if option.startswith("--method") else []
    result = fetch(pelmo, option, *extra, http_server.url("/form"))
    assert result.status == 0, result.stderr
    first, second = http_server.requests
    assert first.body == b"x=1"
    assert (second.method, second.body) == (method, body)
    assert (second.header("Content-Length") is None) == (body == b"")


def test_password_in_a_location_is_masked(pelmo, http_server):
    target = "http://user:s3cret@127.0.0.1:%d/done" % http_server.port
    http_server.route("GET", "/a", moved(302, target))
    http_server.route("GET", "/done", Response(body=b"ok"))
    for verbosity in ([], ["-nv"]):
        result = fetch(pelmo, *verbosity, http_server.url("/a"))
        assert result.status == 0, result.stderr
        assert "s3cret" not in result.stderr
    assert "Location: http://user:*password*@127.0.0.1:%d/done [following]" % http_server.port \
        in fetch(pelmo, http_server.url("/a")).stderr


def test_line_breaks_in_a_location_never_become_request_lines(pelmo, http_server):
    http_server.route("GET", "/a", Response(302, headers=[
        ("Location", "/next"), "  X-Injected: 1", ("X-Other", "2")], body=b"moved"))
    http_server.route("*", "*", Response(body=b"landed"))
    result = fetch(pelmo, http_server.url("/a"))
    assert result.status == 0, result.stderr
    first, second = http_server.requests
    assert second.target.startswith("/next%0D%0A")
    assert second.header("X-Injected") is None
    assert second.header_names == ["User-Agent", "Accept", "Host", "Connection"]
