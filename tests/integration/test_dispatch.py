"""Retrieving one URL: redirections (limits, relative locations, what happens to the method and
the body), proxies (http_proxy, no_proxy, --no-proxy, bad proxy URLs), passwords kept out of the
log, and the schemes this build cannot fetch yet."""

import pytest

from servers.http_server import Response

TEXT = [("Content-Type", "text/plain")]


def redirect(status, location):
    return Response(status, headers=[("Location", location)])


def chain(server, length):
    """/r1 -> /r2 -> ... -> /r<length> -> /final."""
    for n in range(1, length + 1):
        server.route("*", "/r%d" % n, redirect(302, "/r%d" % (n + 1) if n < length else "/final"))
    server.route("*", "/final", Response(body=b"final", headers=TEXT))


# Redirections ------------------------------------------------------------------------------


def test_redirections_beyond_the_limit_are_not_followed(pelmo, http_server):
    chain(http_server, 3)
    result = pelmo.run("--no-config", "--max-redirect=2", http_server.url("/r1"))
    assert result.status == 8
    assert "2 redirections exceeded.\n" in result.stderr
    assert [r.path for r in http_server.requests] == ["/r1", "/r2", "/r3"]
    assert list(pelmo.cwd.iterdir()) == []


def test_redirections_up_to_the_limit_are_followed(pelmo, http_server):
    chain(http_server, 3)
    result = pelmo.run("--no-config", "--max-redirect=3", http_server.url("/r1"))
    assert result.status == 0, result.stderr
    assert [r.path for r in http_server.requests] == ["/r1", "/r2", "/r3", "/final"]
    assert (pelmo.cwd / "r1").read_bytes() == b"final"  # named after the URL asked for


def test_max_redirect_zero_follows_none(pelmo, http_server):
    chain(http_server, 1)
    result = pelmo.run("--no-config", "--max-redirect=0", http_server.url("/r1"))
    assert result.status == 8
    assert "0 redirections exceeded.\n" in result.stderr
    assert [r.path for r in http_server.requests] == ["/r1"]


def test_redirection_loop_ends_at_the_default_limit(pelmo, http_server):
    http_server.route("GET", "/loop", redirect(301, "/loop"))
    result = pelmo.run("--no-config", http_server.url("/loop"))
    assert result.status == 8
    assert "20 redirections exceeded.\n" in result.stderr
    assert len(http_server.requests) == 21


@pytest.mark.parametrize("location, expected", [
    ("../b/c.txt", "/b/c.txt"),
    ("sib.txt", "/dir/sib.txt"),
    ("/abs.txt", "/abs.txt"),
    ("?q=1", "/dir/page?q=1"),
])
def test_relative_location_resolves_against_the_answering_url(pelmo, http_server, location,
                                                             expected):
    http_server.route("GET", "/dir/page", redirect(302, location))
    http_server.route("GET", expected, Response(body=b"here", headers=TEXT))
    result = pelmo.run("--no-config", "-O", "out", http_server.url("/dir/page"))
    assert result.status == 0, result.stderr
    assert http_server.requests[1].target == expected
    assert (pelmo.cwd / "out").read_bytes() == b"here"


def test_redirection_to_another_server(pelmo, http_server, make_http_server):
    other = make_http_server()
    other.route("GET", "/there", Response(body=b"other", headers=TEXT))
    http_server.route("GET", "/go", redirect(302, other.url("/there")))
    result = pelmo.run("--no-config", http_server.url("/go"))
    assert result.status == 0, result.stderr
    assert [r.path for r in other.requests] == ["/there"]
    assert (pelmo.cwd / "go").read_bytes() == b"other"


def test_unparsable_location_is_reported(pelmo, http_server):
    http_server.route("GET", "/bad", redirect(302, "http://u:secret@[::1/x"))
    result = pelmo.run("--no-config", http_server.url("/bad"))
    assert "http://u:*password*@[::1/x: Unterminated IPv6 numeric address.\n" in result.stderr
    assert "secret" not in result.stderr
    assert result.status == 1  # the redirection status itself
    assert len(http_server.requests) == 1


# The method and body across redirections ----------------------------------------------------


def method_body(request):
    return request.method, request.body, request.header("Content-Length")


@pytest.mark.parametrize("status, args, second", [
    (302, ["--post-data=a=1"], ("GET", b"", None)),
    (301, ["--post-data=a=1"], ("GET", b"", None)),
    (303, ["--post-data=a=1"], ("GET", b"", None)),
    (307, ["--post-data=a=1"], ("POST", b"a=1", "3")),
    (301, ["--method=PUT", "--body-data=xyz"], ("PUT", b"xyz", "3")),
    (302, ["--method=PUT", "--body-data=xyz"], ("PUT", b"xyz", "3")),
    (303, ["--method=PUT", "--body-data=xyz"], ("GET", b"", None)),
    (307, ["--method=PUT", "--body-data=xyz"], ("PUT", b"xyz", "3")),
])
def test_method_and_body_after_a_redirection(pelmo, http_server, status, args, second):
    http_server.route("*", "/form", redirect(status, "/next"))
    http_server.route("*", "/next", Response(body=b"done", headers=TEXT))
    result = pelmo.run("--no-config", *args, http_server.url("/form"))
    assert result.status == 0, result.stderr
    first = http_server.requests[0]
    assert first.method in ("POST", "PUT") and first.body in (b"a=1", b"xyz")
    assert method_body(http_server.requests[1]) == second


def test_body_stays_set_aside_for_the_rest_of_the_chain_and_returns_after(pelmo, http_server):
    http_server.route("*", "/form", redirect(302, "/keep"))
    http_server.route("*", "/keep", redirect(307, "/end"))
    http_server.route("*", "/end", Response(body=b"end", headers=TEXT))
    http_server.route("*", "/again", Response(body=b"again", headers=TEXT))
    result = pelmo.run("--no-config", "--post-data=a=1", http_server.url("/form"),
                       http_server.url("/again"))
    assert result.status == 0, result.stderr
    assert [method_body(r) for r in http_server.requests] == [
        ("POST", b"a=1", "3"), ("GET", b"", None), ("GET", b"", None),
        ("POST", b"a=1", "3"),  # the next URL gets the configured request again
    ]


# Proxies -----------------------------------------------------------------------------------


def test_http_proxy_from_the_environment(pelmo, http_server, http_proxy):
    http_server.route("GET", "/a.txt", Response(body=b"via proxy", headers=TEXT))
    result = pelmo.run("--no-config", http_server.url("/a.txt"),
                       env={"http_proxy": http_proxy.url()})
    assert result.status == 0, result.stderr
    assert [r.target for r in http_proxy.requests] == [http_server.url("/a.txt")]
    assert (pelmo.cwd / "a.txt").read_bytes() == b"via proxy"


def test_proxy_setting_wins_over_the_environment(pelmo, http_server, http_proxy):
    http_server.route("GET", "/a.txt", Response(body=b"x", headers=TEXT))
    result = pelmo.run("--no-config", "-e", "http_proxy=%s" % http_proxy.url(),
                       http_server.url("/a.txt"), env={"http_proxy": "http://127.0.0.1:1/"})
    assert result.status == 0, result.stderr
    assert len(http_proxy.requests) == 1


def test_shorthand_proxy_is_expanded(pelmo, http_server, http_proxy):
    http_server.route("GET", "/a.txt", Response(body=b"x", headers=TEXT))
    shorthand = "127.0.0.1:%d" % http_proxy.port
    result = pelmo.run("--no-config", http_server.url("/a.txt"), env={"http_proxy": shorthand})
    assert result.status == 0, result.stderr
    assert len(http_proxy.requests) == 1


def test_redirection_through_a_proxy(pelmo, http_server, http_proxy):
    http_server.route("GET", "/old", redirect(301, "/new"))
    http_server.route("GET", "/new", Response(body=b"new", headers=TEXT))
    result = pelmo.run("--no-config", http_server.url("/old"),
                       env={"http_proxy": http_proxy.url()})
    assert result.status == 0, result.stderr
    assert [r.target for r in http_proxy.requests] == [http_server.url("/old"),
                                                      http_server.url("/new")]


def test_real_proxy(pelmo, http_server, tinyproxy):
    http_server.route("GET", "/a.txt", Response(body=b"tiny", headers=TEXT))
    result = pelmo.run("--no-config", http_server.url("/a.txt"),
                       env={"http_proxy": tinyproxy.url()})
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "a.txt").read_bytes() == b"tiny"
    assert http_server.url("/a.txt") in tinyproxy.log()


@pytest.mark.parametrize("how", [
    {"env": {"no_proxy": "example.org,0.0.1"}},  # a suffix of the host
    {"env": {"no_proxy": "127.0.0.1"}},
    {"args": ["--no-proxy"]},
    {"args": ["-e", "use_proxy=off"]},
    {"args": ["-e", "no_proxy=.0.0.1"]},
])
def test_proxy_is_skipped(pelmo, http_server, http_proxy, how):
    http_server.route("GET", "/a.txt", Response(body=b"direct", headers=TEXT))
    env = {"http_proxy": http_proxy.url(), **how.get("env", {})}
    result = pelmo.run("--no-config", *how.get("args", []), http_server.url("/a.txt"), env=env)
    assert result.status == 0, result.stderr
    assert http_proxy.requests == []
    assert [r.target for r in http_server.requests] == ["/a.txt"]


def test_no_proxy_entry_that_is_not_a_suffix_keeps_the_proxy(pelmo, http_server, http_proxy):
    http_server.route("GET", "/a.txt", Response(body=b"x", headers=TEXT))
    env = {"http_proxy": http_proxy.url(), "no_proxy": "127.0.0.2,example.org"}
    result = pelmo.run("--no-config", http_server.url("/a.txt"), env=env)
    assert result.status == 0, result.stderr
    assert len(http_proxy.requests) == 1


@pytest.mark.parametrize("variable, proxy, url, message", [
    ("http_proxy", "http://u:secret@[::1", "http://127.0.0.1:1/a",
     "Error parsing proxy URL http://u:*password*@[::1: Unterminated IPv6 numeric address.\n"),
    ("http_proxy", "gopher://p/", "http://127.0.0.1:1/a",
     "Error parsing proxy URL gopher://p/: Unsupported scheme 'gopher'.\n"),
    ("https_proxy", "ftp://u:secret@p/", "https://127.0.0.1:1/a",
     "Error in proxy URL ftp://u:*password*@p/: Must be HTTP.\n"),
])
def test_bad_proxy_url(pelmo, variable, proxy, url, message):
    result = pelmo.run("--no-config", url, env={variable: proxy})
    assert result.status == 8
    assert result.stderr == message
    assert list(pelmo.cwd.iterdir()) == []


def test_bad_proxy_ends_only_its_own_url(pelmo, http_server):
    http_server.route("GET", "/ok", Response(body=b"ok", headers=TEXT))
    result = pelmo.run("--no-config", "https://127.0.0.1:1/a", http_server.url("/ok"),
                       env={"https_proxy": "http://[::1"})
    assert result.status == 8
    assert (pelmo.cwd / "ok").read_bytes() == b"ok"


# Passwords and unsupported schemes ---------------------------------------------------------


def test_password_in_a_url_never_reaches_the_log(pelmo, http_server):
    http_server.route("GET", "/r1", redirect(302, "/r2"))
    http_server.route("GET", "/r2", redirect(302, "/r3"))
    http_server.route("GET", "/r3", redirect(302, "/r4"))
    url = http_server.url("/r1").replace("://", "://user:s3cr3t@")
    for args in (["--max-redirect=1"], ["-nv", "--max-redirect=1"], ["-d", "--max-redirect=5"]):
        result = pelmo.run("--no-config", *args, url)
        assert "s3cr3t" not in result.stderr, (args, result.stderr)
    assert "user:*password*@" in result.stderr


def test_ftp_without_a_proxy_goes_to_the_ftp_loop(pelmo):
    result = pelmo.run("--no-config", "--tries=1", "ftp://user:secret@127.0.0.1:1/f")
    assert result.status == 4
    assert "Connecting to 127.0.0.1:1... failed: Connection refused.\n" in result.stderr
    assert "ftp://user:*password*@127.0.0.1:1/f\n" in result.stderr
    assert "secret" not in result.stderr


def test_ftp_url_through_an_http_proxy(pelmo, http_proxy):
    http_proxy.route("GET", "ftp://127.0.0.1:1/f.txt", Response(body=b"ftp", headers=TEXT))
    result = pelmo.run("--no-config", "ftp://127.0.0.1:1/f.txt",
                       env={"ftp_proxy": http_proxy.url()})
    assert result.status == 0, result.stderr
    assert [r.target for r in http_proxy.requests] == ["ftp://127.0.0.1:1/f.txt"]
    assert (pelmo.cwd / "f.txt").read_bytes() == b"ftp"
