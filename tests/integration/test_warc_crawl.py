"""Archives of recursive crawls: every exchange of a crawl (robots.txt, a redirection and a
missing page included) in crawl order between warcinfo and the closing records, the CDX index
seeking to each response also when the files rotate mid-crawl, a second crawl deduplicated
against the first one's index, and link conversion leaving the archive as received. Every archive
file is read back by warc_reader and by warcio."""

import re

import pytest

from servers.http_server import Response
from warc_reader import read_cdx, record_at, sha1_text
from warc_records import (CDX_HEADER, CLOSING_RESOURCE_HEADERS, CLOSING_TYPES, MANIFEST_HEADERS,
                          META, PROFILE, REQUEST_HEADERS, RESPONSE_HEADERS, REVISIT_HEADERS,
                          WARCINFO_HEADERS, archive, argstring)

START = "/site/index.html"
INDEX = (b'<html><head><link rel="stylesheet" href="style.css"></head><body>\n'
         b'<a href="a.html">a</a> <a href="/site/b.html">b</a> <a href="old.html">old</a>\n'
         b'<a href="missing.html">missing</a> <a href="private/p.html">private</a>\n'
         b'<a href="/elsewhere/up.html">up</a>\n</body></html>\n')
# Path -> (status, content type, body, more headers), in the order the crawl fetches them:
# the start page, robots.txt before the first link is followed, the start page's links in
# order (the redirection followed at once), then what the second level adds.
SITE = {
    START: (200, "text/html", INDEX, []),
    "/robots.txt": (200, "text/plain", b"User-agent: *\nDisallow: /site/private/\n", []),
    "/site/style.css": (200, "text/css", b"body { background: url(bg.png) }\n", []),
    "/site/a.html": (200, "text/html",
                     b'<html><body><img src="logo.png"> <a href="index.html">home</a></body>'
                     b"</html>\n", []),
    "/site/b.html": (200, "text/html", b"<html><body>page b</body></html>\n", []),
    "/site/old.html": (301, None, b"moved to new.html\n", [("Location", "/site/new.html")]),
    "/site/new.html": (200, "text/html", b"<html><body>the new page</body></html>\n", []),
    "/site/missing.html": (404, "text/html", b"<html><body>no such page</body></html>\n", []),
    "/site/bg.png": (200, "image/png", b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 3, []),
    "/site/logo.png": (200, "image/png", b"\x89PNG\r\n\x1a\n" + bytes(range(255, -1, -1)), []),
}
# Linked, but left out: robots.txt forbids one, -np the other.
NOT_FETCHED = ["/site/private/p.html", "/elsewhere/up.html"]
FOUND = "Found exact match in CDX file. Saving revisit record to WARC.\n"


def serve(server, site):
    for path, (status, content_type, body, headers) in site.items():
        if content_type:
            headers = headers + [("Content-Type", content_type)]
        server.route("GET", path, Response(status, headers=headers, body=body))
    for path in NOT_FETCHED:
        server.route("GET", path, Response(headers=[("Content-Type", "text/html")],
                                           body=b"<html>not to be fetched</html>"))


def crawl(pelmo, server, *options):
    args = ["--no-config", "--waitretry=0", "-nH", "-r", "-l", "inf", "-np", *options,
            server.url(START)]
    return args, pelmo.run(*args)


def read_files(pelmo, names):
    """The records of each archive file in turn, as (file name, record): every file read by
    both readers, opened by its own warcinfo record, which every later record of the file
    names."""
    records = []
    for name in names:
        file_records = archive(pelmo.cwd / name)
        info = file_records[0]
        assert info.type == "warcinfo"
        assert info.header_names() == WARCINFO_HEADERS
        assert info.header("WARC-Filename") == name
        for record in file_records[1:]:
            assert record.header("WARC-Warcinfo-ID") == info.header("WARC-Record-ID")
        records += [(name, record) for record in file_records]
    return records


def check_exchanges(records, server, site):
    """The request and response records of the crawl: one pair per fetched URL in crawl order,
    each request as it was sent, each response as it was answered (heads and bodies of the
    redirection and the 404 included)."""
    assert [r.target for r in server.requests] == list(site)
    assert [(r.type, r.header("WARC-Target-URI")) for r in records] == [
        (kind, server.url(path)) for path in site for kind in ("request", "response")]
    for (path, (status, _, body, _)), sent, request, response in zip(
            site.items(), server.requests, records[::2], records[1::2]):
        assert request.header_names() == REQUEST_HEADERS
        assert request.header("WARC-IP-Address") == "127.0.0.1"
        assert request.block == sent.raw_head
        assert response.header_names() == RESPONSE_HEADERS
        assert response.header("WARC-Concurrent-To") == request.header("WARC-Record-ID")
        assert response.header("WARC-Date") == request.header("WARC-Date")
        assert response.header("WARC-IP-Address") == "127.0.0.1"
        assert response.http_head.startswith(b"HTTP/1.1 %d " % status), path
        assert response.payload == body, path
        assert response.header("WARC-Payload-Digest") == sha1_text(body)


def check_closing(records, args, warcinfo_ids):
    """The closing records: the manifest of every warcinfo record, the command line, the log."""
    manifest, arguments, log = records
    assert [r.type for r in records] == CLOSING_TYPES
    assert manifest.header_names() == MANIFEST_HEADERS
    assert manifest.header("WARC-Target-URI") == META + "MANIFEST.txt"
    assert manifest.block == "".join(i + "\n" for i in warcinfo_ids).encode()
    for record, target in ((arguments, "pelmo_arguments.txt"), (log, "pelmo.log")):
        assert record.header_names() == CLOSING_RESOURCE_HEADERS
        assert record.header("WARC-Target-URI") == META + target
        assert record.header("WARC-Concurrent-To") == manifest.header("WARC-Record-ID")
    assert arguments.block == argstring(*args).encode() + b"\n"
    assert b"FINISHED --" in log.block
    assert b"Downloaded: 8 files" in log.block


def check_cdx(pelmo, server, responses):
    """One CDX line per response record, in order, whose offset in the file it names seeks to
    that record."""
    headers, lines = read_cdx(pelmo.cwd / "crawl.cdx")
    assert headers == [CDX_HEADER]
    assert [line["url"] for line in lines] == [r.header("WARC-Target-URI") for r in responses]
    for line, response in zip(lines, responses):
        record = record_at(pelmo.cwd / line["file"], int(line["offset"]))
        assert record.type == "response"
        assert record.header("WARC-Record-ID") == line["record_id"] == response.header(
            "WARC-Record-ID")
        assert record.header("WARC-Target-URI") == line["url"] == line["url2"]
        assert "sha1:" + line["digest"] == record.header("WARC-Payload-Digest")
        assert line["date"] == re.sub(r"\D", "", record.header("WARC-Date"))
    by_url = {line["url"]: (line["mime"], line["status"], line["redirect"]) for line in lines}
    assert by_url[server.url("/site/old.html")] == ("-", "301", "/site/new.html")
    assert by_url[server.url("/site/missing.html")] == ("text/html", "404", "-")
    assert by_url[server.url("/site/style.css")] == ("text/css", "200", "-")
    return lines


@pytest.mark.parametrize("compress", [True, False])
def test_a_crawl_is_archived_in_crawl_order(pelmo, http_server, compress):
    serve(http_server, SITE)
    options = [] if compress else ["--no-warc-compression"]
    args, result = crawl(pelmo, http_server, "--warc-file=crawl", "--warc-cdx", *options)
    # The missing page makes the crawl end with the server-error status.
    assert result.status == 8, result.stderr
    name = "crawl.warc.gz" if compress else "crawl.warc"
    assert sorted(p.name for p in pelmo.cwd.iterdir() if ".warc" in p.name) == [name]
    records = [r for _, r in read_files(pelmo, [name])]
    check_exchanges(records[1:-3], http_server, SITE)
    check_closing(records[-3:], args, [records[0].header("WARC-Record-ID")])
    check_cdx(pelmo, http_server, records[2:-3:2])
    # The copy on disk is whole: what was archived was also saved.
    assert (pelmo.cwd / "site" / "index.html").read_bytes() == INDEX
    assert (pelmo.cwd / "site" / "old.html").read_bytes() == SITE["/site/new.html"][2]


@pytest.mark.parametrize("compress", [True, False])
def test_files_rotate_mid_crawl(pelmo, http_server, compress):
    serve(http_server, SITE)
    limit = 2000
    options = [] if compress else ["--no-warc-compression"]
    args, result = crawl(pelmo, http_server, "--warc-file=crawl", "--warc-cdx",
                         f"--warc-max-size={limit}", *options)
    assert result.status == 8, result.stderr
    ext = "warc.gz" if compress else "warc"
    names = sorted(p.name for p in pelmo.cwd.iterdir() if ".warc" in p.name)
    numbered = [n for n in names if "-meta." not in n]
    assert numbered == [f"crawl-{i:05d}.{ext}" for i in range(len(numbered))]
    assert len(numbered) >= 4 and names == numbered + [f"crawl-meta.{ext}"]

    records = read_files(pelmo, names)
    # A file is closed once it has reached the limit, so it holds at most one record beyond it.
    for name in numbered:
        offsets = [r.offset for n, r in records if n == name]
        assert offsets[-1] < limit
        if name != numbered[-1]:
            assert (pelmo.cwd / name).stat().st_size >= limit
    crawled = [r for _, r in records if r.type in ("request", "response")]
    check_exchanges(crawled, http_server, SITE)
    # The closing records go to the -meta file, behind its own warcinfo record, whatever the limit.
    meta = [r for n, r in records if n == names[-1]]
    assert [r.type for r in meta] == ["warcinfo"] + CLOSING_TYPES
    check_closing(meta[1:], args, [r.header("WARC-Record-ID") for _, r in records
                                   if r.type == "warcinfo"])
    lines = check_cdx(pelmo, http_server, crawled[1::2])
    assert len({line["file"] for line in lines}) >= 3


def test_a_second_crawl_stores_unchanged_responses_as_revisits(pelmo, http_server):
    serve(http_server, SITE)
    _, first = crawl(pelmo, http_server, "--warc-file=first", "--warc-cdx", "-P", "one")
    assert first.status == 8, first.stderr
    first_responses = {r.header("WARC-Target-URI"): r
                       for r in archive(pelmo.cwd / "first.warc.gz") if r.type == "response"}
    assert len(first_responses) == len(SITE)

    changed = dict(SITE)
    changed["/site/bg.png"] = (200, "image/png", b"\x89PNG\r\n\x1a\nanother image", [])
    serve(http_server, changed)
    http_server.requests.clear()
    _, second = crawl(pelmo, http_server, "--warc-file=second", "--warc-cdx",
                      "--warc-dedup=first.cdx", "-P", "two")
    assert second.status == 8, second.stderr
    assert f"Loaded {len(SITE)} records from CDX.\n\n" in second.stderr
    assert second.stderr.count(FOUND) == len(SITE) - 1

    records = archive(pelmo.cwd / "second.warc.gz")
    crawled = records[1:-3]
    assert [r.type for r in records[-3:]] == CLOSING_TYPES
    assert [r.target for r in http_server.requests] == list(changed)
    assert [(r.type, r.header("WARC-Target-URI")) for r in crawled] == [
        (kind, http_server.url(path)) for path in changed
        for kind in ("request", "response" if path == "/site/bg.png" else "revisit")]
    for path, request, answer in zip(changed, crawled[::2], crawled[1::2]):
        url = http_server.url(path)
        assert answer.header("WARC-Concurrent-To") == request.header("WARC-Record-ID")
        if answer.type == "response":
            assert answer.payload == changed[path][2]
            continue
        # The revisit refers to the first crawl's response and holds the new answer's head.
        earlier = first_responses[url]
        assert answer.header_names() == REVISIT_HEADERS
        assert answer.header("WARC-Refers-To") == earlier.header("WARC-Record-ID")
        assert answer.header("WARC-Profile") == PROFILE
        assert answer.header("WARC-Truncated") == "length"
        assert answer.header("WARC-Payload-Digest") == earlier.header("WARC-Payload-Digest")
        assert answer.block == answer.http_head == earlier.http_head, path
    # Only the full response is indexed; the copy on disk is whole either way.
    headers, lines = read_cdx(pelmo.cwd / "second.cdx")
    assert [line["url"] for line in lines] == [http_server.url("/site/bg.png")]
    assert (pelmo.cwd / "two" / "site" / "index.html").read_bytes() == INDEX
    assert (pelmo.cwd / "two" / "site" / "bg.png").read_bytes() == changed["/site/bg.png"][2]


def test_link_conversion_changes_the_copy_not_the_archive(pelmo, http_server):
    serve(http_server, SITE)
    args, result = crawl(pelmo, http_server, "-k", "--warc-file=crawl")
    assert result.status == 8, result.stderr
    records = archive(pelmo.cwd / "crawl.warc.gz")
    check_exchanges(records[1:-3], http_server, SITE)
    # The page on disk had its links rewritten after the archive took it as received.
    converted = (pelmo.cwd / "site" / "index.html").read_bytes()
    assert b'href="b.html"' in converted and b'href="/site/b.html"' not in converted
    assert b'href="/site/b.html"' in records[2].payload
    assert b"Converting site/index.html... " in records[-1].block
