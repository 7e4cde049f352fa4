"""HTTP exchanges in WARC archives: each request and response as the wire carried them, the bodies
that are not saved (redirections, 401, error answers), the CDX index of the responses with
offsets that seek to their records, rotation, deduplication against an earlier crawl's index,
and write failures. Every archive is read back by warc_reader and by warcio."""

import os
import re

import pytest

from servers.http_server import Response
from warc_reader import read_cdx, record_at, sha1_text
from warc_records import (CDX_HEADER, PROFILE, REQUEST_HEADERS, RESPONSE_HEADERS,
                          REVISIT_HEADERS, archive, exchanges)


def fetch(pelmo, *args, **kw):
    return pelmo.run("--no-config", "--waitretry=0", *args, **kw)


def raw_answer(status_line, headers, body):
    head = status_line + "\r\n" + "".join(f"{n}: {v}\r\n" for n, v in headers) + "\r\n"
    return head.encode() + body


# ---- One exchange ------------------------------------------------------------------------------

@pytest.mark.parametrize("compress", [True, False])
def test_request_and_response_as_on_the_wire(pelmo, http_server, compress):
    body = bytes(range(256)) * 20
    answer = raw_answer("HTTP/1.1 200 OK", [("Content-Type", "text/plain; charset=utf-8"),
                                            ("Content-Length", str(len(body)))], body)
    http_server.route("GET", "/a.txt", Response(raw=answer, close=False))
    options = [] if compress else ["--no-warc-compression"]
    result = fetch(pelmo, "--warc-file=crawl", *options, http_server.url("/a.txt"))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "a.txt").read_bytes() == body
    name = "crawl.warc.gz" if compress else "crawl.warc"
    request, response = exchanges(archive(pelmo.cwd / name))
    (sent,) = http_server.requests

    assert request.type == "request"
    assert request.header_names() == REQUEST_HEADERS
    assert request.header("WARC-Target-URI") == http_server.url("/a.txt")
    assert request.header("Content-Type") == "application/http;msgtype=request"
    assert request.header("WARC-IP-Address") == "127.0.0.1"
    assert request.block == sent.raw_head

    assert response.type == "response"
    assert response.header_names() == RESPONSE_HEADERS
    assert response.header("WARC-Concurrent-To") == request.header("WARC-Record-ID")
    assert response.header("WARC-Date") == request.header("WARC-Date")
    assert response.header("WARC-Target-URI") == http_server.url("/a.txt")
    assert response.header("WARC-IP-Address") == "127.0.0.1"
    assert response.header("Content-Type") == "application/http;msgtype=response"
    assert response.block == answer
    assert response.header("WARC-Payload-Digest") == sha1_text(body)


def test_chunked_body_is_archived_with_its_framing(pelmo, http_server):
    http_server.route("GET", "/c", Response(chunks=[b"hello ", b"world"]))
    result = fetch(pelmo, "--warc-file=crawl", http_server.url("/c"))
    assert result.status == 0, result.stderr
    _, response = exchanges(archive(pelmo.cwd / "crawl.warc.gz"))
    assert response.payload == b"6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n"
    assert (pelmo.cwd / "c").read_bytes() == b"hello world"


def test_post_body_is_the_request_payload(pelmo, http_server):
    http_server.route("POST", "/form", Response(body=b"thanks"))
    result = fetch(pelmo, "--warc-file=crawl", "--post-data=a=1&b=2", http_server.url("/form"))
    assert result.status == 0, result.stderr
    request, _ = exchanges(archive(pelmo.cwd / "crawl.warc.gz"))
    (sent,) = http_server.requests
    assert request.block == sent.raw_head + b"a=1&b=2"
    assert request.header("WARC-Payload-Digest") == sha1_text(b"a=1&b=2")
    assert request.header_names() == REQUEST_HEADERS[:-1] + ["WARC-Payload-Digest",
                                                              "Content-Length"]


def test_bodies_that_are_not_saved_are_archived(pelmo, http_server):
    http_server.route("GET", "/old", Response(301, headers=[("Location", "/new")],
                                              body=b"moved away"))
    http_server.route("GET", "/new", Response(body=b"the page"))
    http_server.route("GET", "/gone", Response(404, body=b"not here"))
    result = fetch(pelmo, "--warc-file=crawl", http_server.url("/old"), http_server.url("/gone"))
    assert result.status == 8
    records = exchanges(archive(pelmo.cwd / "crawl.warc.gz"))
    assert [(r.type, r.header("WARC-Target-URI")) for r in records] == [
        ("request", http_server.url("/old")), ("response", http_server.url("/old")),
        ("request", http_server.url("/new")), ("response", http_server.url("/new")),
        ("request", http_server.url("/gone")), ("response", http_server.url("/gone")),
    ]
    assert [r.payload for r in records[1::2]] == [b"moved away", b"the page", b"not here"]
    assert not (pelmo.cwd / "gone").exists()


def test_an_unauthorized_answer_and_the_retry_are_both_archived(pelmo, http_server):
    http_server.route("GET", "/secret", [
        Response(401, headers=[("WWW-Authenticate", 'Basic realm="r"')], body=b"who are you"),
        Response(body=b"the secret")])
    result = fetch(pelmo, "--warc-file=crawl", "--user=u", "--password=p",
                   http_server.url("/secret"))
    assert result.status == 0, result.stderr
    records = exchanges(archive(pelmo.cwd / "crawl.warc.gz"))
    assert [r.type for r in records] == ["request", "response", "request", "response"]
    assert records[1].payload == b"who are you"
    assert b"Authorization: Basic dTpw\r\n" in records[2].block
    assert records[3].payload == b"the secret"


def test_through_a_proxy_no_peer_address_is_recorded(pelmo, http_server, http_proxy):
    http_server.route("GET", "/p", Response(body=b"proxied"))
    result = fetch(pelmo, "--warc-file=crawl", http_server.url("/p"),
                   env={"http_proxy": http_proxy.url()})
    assert result.status == 0, result.stderr
    request, response = exchanges(archive(pelmo.cwd / "crawl.warc.gz"))
    assert request.header("WARC-IP-Address") is None
    assert response.header("WARC-IP-Address") is None
    assert request.block.startswith(b"GET " + http_server.url("/p").encode() + b" HTTP/1.1\r\n")


def test_progress_is_dots_and_the_log_is_archived_by_default(pelmo, http_server):
    http_server.route("GET", "/big", Response(body=b"x" * 200000))
    result = fetch(pelmo, "--warc-file=crawl", http_server.url("/big"), pty=True)
    assert result.status == 0, result.stdout
    assert re.search(r"\n +0K \.{10} \.{10}", result.stdout), result.stdout
    log = archive(pelmo.cwd / "crawl.warc.gz")[-1]
    assert log.header("WARC-Target-URI").endswith("/pelmo.log")
    assert re.search(rb"\n +0K \.{10} \.{10}", log.block)
    assert b"'big' saved [200000/200000]" in log.block


# ---- CDX, rotation, deduplication ---------------------------------------------------------------

@pytest.mark.parametrize("compress", [True, False])
def test_cdx_offsets_seek_to_their_responses_across_rotation(pelmo, http_server, compress):
    urls = []
    for n in range(6):
        http_server.route("GET", f"/f{n}", Response(headers=[("Content-Type", "text/plain")],
                                                    body=os.urandom(3000 + 500 * n)))
        urls.append(http_server.url(f"/f{n}"))
    http_server.route("GET", "/moved", Response(302, headers=[("Location", "/f0")]))
    urls.append(http_server.url("/moved"))
    options = [] if compress else ["--no-warc-compression"]
    result = fetch(pelmo, "--warc-file=crawl", "--warc-cdx", "--warc-max-size=4000", *options,
                   *urls)
    assert result.status == 0, result.stderr
    ext = "warc.gz" if compress else "warc"
    names = sorted(p.name for p in pelmo.cwd.iterdir() if ".warc" in p.name)
    numbered = [n for n in names if "-meta" not in n]
    assert numbered == [f"crawl-{i:05d}.{ext}" for i in range(len(numbered))]
    assert len(numbered) >= 4 and f"crawl-meta.{ext}" in names
    for name in names:
        archive(pelmo.cwd / name)

    headers, lines = read_cdx(pelmo.cwd / "crawl.cdx")
    assert headers == [CDX_HEADER]
    assert [line["url"] for line in lines] == urls + [http_server.url("/f0")]
    assert len({line["file"] for line in lines}) >= 3
    for line in lines:
        record = record_at(pelmo.cwd / line["file"], int(line["offset"]))
        assert record.type == "response"
        assert record.header("WARC-Record-ID") == line["record_id"]
        assert record.header("WARC-Target-URI") == line["url"] == line["url2"]
        assert "sha1:" + line["digest"] == record.header("WARC-Payload-Digest")
        assert line["date"] == re.sub(r"\D", "", record.header("WARC-Date"))
        assert line["dash"] == "-"
    assert [(l["mime"], l["status"], l["redirect"]) for l in lines[-3:]] == [
        ("text/plain", "200", "-"), ("-", "302", "/f0"), ("text/plain", "200", "-")]


def check_cdx_lines(cwd, urls):
    """Every CDX line seeks to the response of its URL, in the order of `urls`."""
    lines = read_cdx(cwd / "crawl.cdx")[1]
    assert [line["url"] for line in lines] == urls
    for line in lines:
        record = record_at(cwd / line["file"], int(line["offset"]))
        assert record.type == "response"
        assert record.header("WARC-Record-ID") == line["record_id"]
        assert record.header("WARC-Target-URI") == line["url"]


def test_large_and_small_responses_keep_their_order_and_offsets(pelmo, http_server):
    # Small records are compressed beside the retrieval, large ones as they stream: the archive
    # and the index keep the order of the exchanges either way.
    sizes = [100, 400000, 200, 300, 300000, 50]
    urls = []
    for n, size in enumerate(sizes):
        http_server.route("GET", f"/f{n}", Response(body=os.urandom(size)))
        urls.append(http_server.url(f"/f{n}"))
    result = fetch(pelmo, "--warc-file=crawl", "--warc-cdx", *urls)
    assert result.status == 0, result.stderr
    responses = [r for r in archive(pelmo.cwd / "crawl.warc.gz") if r.type == "response"]
    assert [r.header("WARC-Target-URI") for r in responses] == urls
    check_cdx_lines(pelmo.cwd, urls)


def test_a_compressed_write_that_fails_is_reported_and_not_indexed(pelmo, http_server):
    urls = []
    for n in range(8):
        http_server.route("GET", f"/f{n}", Response(body=os.urandom(1500)))
        urls.append(http_server.url(f"/f{n}"))
    result = pelmo.run("--no-config", "--waitretry=0", "--warc-file=crawl", "--warc-cdx",
                       "--no-warc-keep-log", *urls, file_size_limit=6000)
    assert result.status == 1
    assert "Cannot write to WARC file.\n" in result.stderr
    # The index names only records that are whole in the archive.
    lines = read_cdx(pelmo.cwd / "crawl.cdx")[1]
    assert 0 < len(lines) < len(urls)
    check_cdx_lines(pelmo.cwd, urls[:len(lines)])


def test_without_digests_cdx_lines_carry_a_dash(pelmo, http_server):
    http_server.route("GET", "/a", Response(body=b"a"))
    result = fetch(pelmo, "--warc-file=crawl", "--warc-cdx", "--no-warc-digests",
                   http_server.url("/a"))
    assert result.status == 0, result.stderr
    (line,) = read_cdx(pelmo.cwd / "crawl.cdx")[1]
    assert line["digest"] == "-"
    for record in archive(pelmo.cwd / "crawl.warc.gz"):
        assert record.header("WARC-Payload-Digest") is None


def test_dedup_writes_a_revisit_for_the_same_url_only(pelmo, http_server):
    http_server.route("GET", "/same", Response(body=b"unchanged payload"))
    http_server.route("GET", "/copy", Response(body=b"unchanged payload"))
    first = fetch(pelmo, "--warc-file=old", "--warc-cdx", http_server.url("/same"))
    assert first.status == 0, first.stderr
    (old_line,) = read_cdx(pelmo.cwd / "old.cdx")[1]
    os.remove(pelmo.cwd / "same")

    result = fetch(pelmo, "--warc-file=new", "--warc-dedup=old.cdx", http_server.url("/same"),
                   http_server.url("/copy"))
    assert result.status == 0, result.stderr
    assert "Loaded 1 record from CDX.\n\n" in result.stderr
    assert result.stderr.count(
        "Found exact match in CDX file. Saving revisit record to WARC.\n") == 1
    request, revisit, request2, response2 = exchanges(archive(pelmo.cwd / "new.warc.gz"))
    assert revisit.type == "revisit"
    assert revisit.header_names() == REVISIT_HEADERS
    assert revisit.header("WARC-Refers-To") == old_line["record_id"]
    assert revisit.header("WARC-Profile") == PROFILE
    assert revisit.header("WARC-Truncated") == "length"
    assert revisit.header("WARC-Payload-Digest") == sha1_text(b"unchanged payload")
    assert revisit.header("WARC-Concurrent-To") == request.header("WARC-Record-ID")
    # The head alone is kept; the saved file is whole.
    assert revisit.block == revisit.http_head
    assert (pelmo.cwd / "same").read_bytes() == b"unchanged payload"
    assert response2.type == "response"
    assert response2.payload == b"unchanged payload"


def test_a_write_failure_is_reported_and_archiving_stops(pelmo, http_server):
    http_server.route("GET", "/a", Response(body=b"a" * 100))
    http_server.route("GET", "/b", Response(body=b"b" * 100))
    os.symlink("/dev/full", pelmo.cwd / "crawl-00001.warc")
    result = fetch(pelmo, "--warc-file=crawl", "--no-warc-compression", "--warc-max-size=1",
                   http_server.url("/a"), http_server.url("/b"))
    assert result.status == 1
    assert "Error writing warcinfo record to WARC file.\n" in result.stderr
    assert "Cannot write to WARC file.\n" in result.stderr
    # The first archive file holds what was written before the failure, nothing half-written.
    (info,) = archive(pelmo.cwd / "crawl-00000.warc")
    assert info.type == "warcinfo"


def test_a_failure_in_the_last_record_is_reported_once(pelmo, http_server):
    # Each record rotates: the file the response goes to cannot be written. The page is kept.
    http_server.route("GET", "/a", Response(body=b"a" * 100))
    os.symlink("/dev/full", pelmo.cwd / "crawl-00002.warc")
    result = fetch(pelmo, "--warc-file=crawl", "--no-warc-compression", "--warc-max-size=1",
                   http_server.url("/a"))
    assert result.status == 1
    assert (pelmo.cwd / "a").read_bytes() == b"a" * 100
    assert result.stderr.count("Error writing warcinfo record to WARC file.\n") == 1
    assert result.stderr.count("Cannot write to WARC file.\n") == 1
    assert [r.type for r in archive(pelmo.cwd / "crawl-00001.warc")] == ["warcinfo", "request"]


def test_https_exchange_is_archived_like_a_plain_one(pelmo, https_server, certs):
    https_server.route("GET", "/s", Response(body=b"over tls"))
    result = fetch(pelmo, "--warc-file=crawl", f"--ca-certificate={certs.ca_cert}",
                   https_server.url("/s"))
    assert result.status == 0, result.stderr
    request, response = exchanges(archive(pelmo.cwd / "crawl.warc.gz"))
    assert request.header("WARC-Target-URI") == https_server.url("/s")
    assert request.header("WARC-IP-Address") == "127.0.0.1"
    assert request.block == https_server.requests[0].raw_head
    assert response.payload == b"over tls"


def test_a_body_cut_short_and_its_continuation_are_both_archived(pelmo, http_server):
    body = os.urandom(4000)
    http_server.route("GET", "/cut", [Response(body=body, drop_after=1500, ranges=True),
                                      Response(body=body, ranges=True)])
    result = fetch(pelmo, "--warc-file=crawl", "--tries=2", http_server.url("/cut"))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "cut").read_bytes() == body
    records = exchanges(archive(pelmo.cwd / "crawl.warc.gz"))
    assert [r.type for r in records] == ["request", "response", "request", "response"]
    # The connection closed early: what arrived is what the first response record holds.
    assert records[1].payload == body[:1500]
    assert b"\r\nRange: bytes=1500-\r\n" in records[2].block
    assert records[3].header("WARC-Concurrent-To") == records[2].header("WARC-Record-ID")
    assert records[3].http_head.startswith(b"HTTP/1.1 206 ")
    assert records[3].payload == body[1500:]


def test_temporary_files_follow_warc_tempdir(pelmo, http_server, tmp_path):
    http_server.route("GET", "/t", Response(body=b"t" * 5000))
    tempdir = tmp_path / "warc-temp"
    tempdir.mkdir()
    result = fetch(pelmo, "--warc-file=crawl", f"--warc-tempdir={tempdir}", http_server.url("/t"),
                   env={"TMPDIR": tmp_path / "none"})
    assert result.status == 0, result.stderr
    assert exchanges(archive(pelmo.cwd / "crawl.warc.gz"))[1].payload == b"t" * 5000
    assert list(tempdir.iterdir()) == []


def test_a_body_lost_to_a_reset_leaves_its_request_without_response(pelmo, http_server):
    body = os.urandom(4000)
    http_server.route("GET", "/reset", [
        Response(body=body, drop_after=1500, reset=True, ranges=True),
        Response(body=body, ranges=True)])
    result = fetch(pelmo, "--warc-file=crawl", "--tries=2", http_server.url("/reset"))
    assert result.status == 0, result.stderr
    records = exchanges(archive(pelmo.cwd / "crawl.warc.gz"))
    assert [r.type for r in records] == ["request", "request", "response"]
    assert records[2].header("WARC-Concurrent-To") == records[1].header("WARC-Record-ID")
    assert records[2].payload == body[1500:]


def test_a_password_in_the_url_stays_out_of_records_and_index(pelmo, http_server):
    http_server.route("GET", "/p", Response(body=b"private"))
    url = http_server.url("/p").replace("://", "://bob:hunter2@")
    result = fetch(pelmo, "--warc-file=crawl", "--warc-cdx", url)
    assert result.status == 0, result.stderr
    request, response = exchanges(archive(pelmo.cwd / "crawl.warc.gz"))
    target = http_server.url("/p").replace("://", "://bob@")
    assert request.header("WARC-Target-URI") == response.header("WARC-Target-URI") == target
    (line,) = read_cdx(pelmo.cwd / "crawl.cdx")[1]
    assert line["url"] == line["url2"] == target
    assert b"hunter2" not in (pelmo.cwd / "crawl.cdx").read_bytes()
