"""Time-stamping (-N) against a real nginx, server time stamps, and spider mode."""

import os

from servers.http_server import Response, http_date

OLD = 1_000_000_000  # 2001-09-09
NEW = 1_500_000_000  # 2017-07-14


def fetch(pelmo, *args, **kw):
    return pelmo.run("--no-config", "--waitretry=0", *args, **kw)


def methods(web):
    return [line.split('"')[1].split()[0] for line in web.access_log().splitlines()]


def test_unchanged_file_is_skipped_and_a_newer_one_fetched(pelmo, nginx):
    page = nginx.docroot / "page.txt"
    page.write_bytes(b"version one")
    os.utime(page, (OLD, OLD))

    result = fetch(pelmo, "-N", nginx.url("/page.txt"))
    assert result.status == 0, result.stderr
    local = pelmo.cwd / "page.txt"
    assert local.read_bytes() == b"version one"
    assert local.stat().st_mtime == OLD
    assert methods(nginx) == ["GET"]

    result = fetch(pelmo, "-N", nginx.url("/page.txt"))
    assert result.status == 0, result.stderr
    assert "Server file no newer than local file 'page.txt' -- not retrieving.\n" in result.stderr
    assert methods(nginx) == ["GET", "HEAD"]

    page.write_bytes(b"version two, longer")
    os.utime(page, (NEW, NEW))
    result = fetch(pelmo, "-N", nginx.url("/page.txt"))
    assert result.status == 0, result.stderr
    assert "Remote file is newer, retrieving.\n" in result.stderr
    assert methods(nginx) == ["GET", "HEAD", "HEAD", "GET"]
    assert local.read_bytes() == b"version two, longer"
    assert local.stat().st_mtime == NEW


def test_same_time_but_other_size_is_fetched(pelmo, nginx):
    page = nginx.docroot / "p"
    page.write_bytes(b"0123456789")
    os.utime(page, (OLD, OLD))
    local = pelmo.cwd / "p"
    local.write_bytes(b"short")
    os.utime(local, (NEW, NEW))
    result = fetch(pelmo, "-N", nginx.url("/p"))
    assert result.status == 0, result.stderr
    assert "The sizes do not match (local 5) -- retrieving.\n" in result.stderr
    assert local.read_bytes() == b"0123456789"


def test_head_refused_then_get(pelmo, http_server):
    http_server.route("HEAD", "/f", Response(501))
    http_server.route("GET", "/f", Response(body=b"data", headers=[
        ("Last-Modified", http_date(NEW))]))
    (pelmo.cwd / "f").write_bytes(b"old")
    result = fetch(pelmo, "-N", http_server.url("/f"))
    assert result.status == 0, result.stderr
    assert [r.method for r in http_server.requests] == ["HEAD", "GET"]
    assert "(try: 2)" in result.stderr
    assert (pelmo.cwd / "f").read_bytes() == b"data"


def test_missing_last_modified(pelmo, http_server):
    http_server.route("GET", "/f", Response(body=b"data"))
    (pelmo.cwd / "f").write_bytes(b"old")
    result = fetch(pelmo, "-N", http_server.url("/f"))
    assert result.status == 0, result.stderr
    assert "Last-modified header missing -- time-stamps turned off.\n" in result.stderr
    assert [r.method for r in http_server.requests] == ["HEAD", "GET"]


def test_server_time_stamps_and_turning_them_off(pelmo, http_server):
    http_server.route("GET", "/f", Response(body=b"data", headers=[
        ("Last-Modified", http_date(OLD))]))
    assert fetch(pelmo, "-O", "stamped", http_server.url("/f")).status == 0
    assert (pelmo.cwd / "stamped").stat().st_mtime == OLD
    assert fetch(pelmo, "--no-use-server-timestamps", http_server.url("/f")).status == 0
    assert (pelmo.cwd / "f").stat().st_mtime > NEW


def test_cut_download_gets_no_time_stamp(pelmo, http_server):
    http_server.route("GET", "/f", Response(body=b"0123456789", drop_after=4, headers=[
        ("Last-Modified", http_date(OLD))]))
    result = fetch(pelmo, "--tries=1", http_server.url("/f"))
    assert result.status == 4
    assert (pelmo.cwd / "f").stat().st_mtime > NEW


def test_spider_on_a_good_and_a_broken_url(pelmo, http_server):
    http_server.route("GET", "/page.html", Response(body=b"<html></html>", headers=[
        ("Content-Type", "text/html")]))
    http_server.route("GET", "/file.txt", Response(body=b"x"))
    result = fetch(pelmo, "--spider", http_server.url("/page.html"), http_server.url("/file.txt"))
    assert result.status == 0, result.stderr
    assert ("Remote file exists and could contain further links,\n"
            "but recursion is disabled -- not retrieving.\n") in result.stderr
    assert "Remote file exists.\n" in result.stderr
    assert [r.method for r in http_server.requests] == ["HEAD", "HEAD"]
    assert list(pelmo.cwd.iterdir()) == []

    result = fetch(pelmo, "--spider", http_server.url("/missing"))
    assert result.status == 8
    assert "Remote file does not exist -- broken link!!!\n" in result.stderr
