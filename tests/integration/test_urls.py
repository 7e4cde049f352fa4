"""Command-line URLs: parse errors, shorthand forms, and escapes that must reach the server as
written."""

import pytest

from servers.http_server import Response


def test_lone_bad_url_exits_1_with_its_reason(pelmo):
    result = pelmo.run("--no-config", "http://[::1/x")
    assert (result.status, result.stderr) == (
        1, "http://[::1/x: Unterminated IPv6 numeric address.\n")


def test_each_bad_url_is_reported_and_the_run_goes_on(pelmo, http_server):
    http_server.route("GET", "/good", Response(body=b"fine"))
    result = pelmo.run("--no-config", "-nv", "http://h:99999/", http_server.url("/good"),
                       "foo://bar/", "http://u:secret@[x/")
    lines = result.stderr.splitlines()
    assert "http://h:99999/: Bad port number." in lines
    assert "foo://bar/: Unsupported scheme 'foo'." in lines
    assert "http://u:*password*@[x/: Unterminated IPv6 numeric address." in lines
    assert "secret" not in result.stderr
    assert (pelmo.cwd / "good").read_bytes() == b"fine"
    assert result.status == 1  # the bad URLs, since the good one succeeded


def test_bad_url_does_not_displace_a_server_error(pelmo, http_server):
    result = pelmo.run("--no-config", http_server.url("/missing"), "http://[::1/x")
    assert result.status == 8


def test_shorthand_host_and_path(pelmo, http_server):
    http_server.route("GET", "/f.txt", Response(body=b"short"))
    result = pelmo.run("--no-config", f"127.0.0.1:{http_server.port}/f.txt")
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "f.txt").read_bytes() == b"short"


# Escapes of reserved characters, and of "%" itself, are part of the URL's meaning: they reach
# the server exactly as given, once, whatever the locale.
@pytest.mark.parametrize("locale", ["C", "C.UTF-8"])
@pytest.mark.parametrize("target", ["/a%2Fb", "/q%3Fx%23y", "/at%40host", "/pct%2541", "/sp%20ace"])
def test_reserved_escapes_survive(pelmo, http_server, locale, target):
    http_server.route("GET", target, Response(body=b"ok"))
    result = pelmo.run("--no-config", "-d", http_server.url(target), env={"LC_ALL": locale})
    assert result.status == 0, result.stderr
    assert [r.target for r in http_server.requests] == [target]
    assert "converted" not in result.stderr
    assert "fallbacking" not in result.stderr


def test_non_ascii_escape_is_converted_to_utf8(pelmo, http_server):
    http_server.route("GET", "/caf%C3%A9", Response(body=b"ok"))
    result = pelmo.run("--no-config", "--local-encoding=ISO-8859-1", http_server.url("/caf%E9"))
    assert result.status == 0, result.stderr
    assert [r.target for r in http_server.requests] == ["/caf%C3%A9"]
