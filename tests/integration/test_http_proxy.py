"""HTTP through proxies: the scripted proxy (exact requests), tinyproxy, and no_proxy."""

from servers.http_server import Response


def fetch(pelmo, *args, **kw):
    return pelmo.run("--no-config", "--waitretry=0", *args, **kw)


def test_request_through_a_proxy(pelmo, http_server, http_proxy):
    http_server.route("GET", "/a.txt", Response(body=b"via proxy"))
    result = fetch(pelmo, http_server.url("/a.txt?q=1"), env={"http_proxy": http_proxy.url()})
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "a.txt?q=1").read_bytes() == b"via proxy"
    assert "Proxy request sent, awaiting response... 200 OK" in result.stderr
    (req,) = http_proxy.requests
    assert req.request_line == "GET %s HTTP/1.1" % http_server.url("/a.txt?q=1")
    assert req.header_names == ["User-Agent", "Accept", "Host", "Connection",
                                "Proxy-Connection"]
    assert req.header("Proxy-Connection") == "Keep-Alive"
    assert req.header("Host") == "127.0.0.1:%d" % http_server.port


def test_credentials_stay_out_of_the_target_sent_to_the_proxy(pelmo, http_proxy):
    http_proxy.route("*", "*", Response(body=b"answered by the proxy"))
    url = "http://user:s3cret@origin.invalid/f"
    result = fetch(pelmo, url, env={"http_proxy": http_proxy.url()})
    assert result.status == 0, result.stderr
    (req,) = http_proxy.requests
    assert req.target == "http://origin.invalid/f"
    assert "s3cret" not in result.stderr


def test_ftp_url_through_a_proxy_keeps_its_login(pelmo, http_proxy):
    http_proxy.route("*", "*", Response(body=b"listing"))
    result = fetch(pelmo, "ftp://user:pw@ftp.invalid/pub/f.txt",
                   env={"ftp_proxy": http_proxy.url()})
    assert result.status == 0, result.stderr
    (req,) = http_proxy.requests
    assert req.target == "ftp://user:pw@ftp.invalid/pub/f.txt"
    assert (pelmo.cwd / "f.txt").read_bytes() == b"listing"


def test_second_try_through_a_proxy_asks_caches_for_a_fresh_copy(pelmo, http_proxy):
    http_proxy.route("*", "*", [Response(raw=b""), Response(body=b"ok")])
    result = fetch(pelmo, "--tries=2", "http://origin.invalid/f",
                   env={"http_proxy": http_proxy.url()})
    assert result.status == 0, result.stderr
    first, second = http_proxy.requests
    assert first.header("Pragma") is None
    assert (second.header("Pragma"), second.header("Cache-Control")) == (
        "no-cache", "no-cache, must-revalidate")


def test_proxied_requests_reuse_the_connection_to_the_proxy(pelmo, http_proxy):
    http_proxy.route("*", "*", Response(body=b"x"))
    result = fetch(pelmo, "http://one.invalid/a", "http://two.invalid/b",
                   env={"http_proxy": http_proxy.url()})
    assert result.status == 0, result.stderr
    assert http_proxy.connections == 1


def test_tinyproxy(pelmo, http_server, tinyproxy):
    http_server.route("GET", "/t.bin", Response(body=bytes(range(256)) * 64))
    result = fetch(pelmo, http_server.url("/t.bin"), env={"http_proxy": tinyproxy.url()})
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "t.bin").read_bytes() == bytes(range(256)) * 64
    (req,) = http_server.requests
    assert req.target == "/t.bin"


def test_no_proxy_goes_direct(pelmo, http_server, http_proxy):
    http_server.route("GET", "/d", Response(body=b"direct"))
    result = fetch(pelmo, http_server.url("/d"),
                   env={"http_proxy": http_proxy.url(), "no_proxy": "127.0.0.1"})
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "d").read_bytes() == b"direct"
    assert http_proxy.requests == []
    assert http_server.requests[0].target == "/d"
