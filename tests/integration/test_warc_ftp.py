"""FTP downloads in WARC archives: one resource record per file retrieved, holding the file as
received, the server's address on every record made without a proxy (the first file of a
connection too) and the moment its capture began. Every archive is read back by warc_reader and
by warcio."""

import time

from warc_reader import sha1_text
from warc_records import archive

RESOURCE_HEADERS = ["WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID", "WARC-Target-URI",
                    "WARC-Date", "WARC-IP-Address", "WARC-Block-Digest", "Content-Type",
                    "Content-Length"]
DATA = bytes(range(256)) * 40


def fetch(pelmo, *args, **kw):
    return pelmo.run("--no-config", "--waitretry=0", *args, **kw)


def warc_seconds(date):
    return time.mktime(time.strptime(date, "%Y-%m-%dT%H:%M:%SZ")) - time.timezone


def test_a_file_becomes_a_resource_record(pelmo, ftpd):
    (ftpd.root / "pub").mkdir()
    (ftpd.root / "pub" / "data.bin").write_bytes(DATA)
    started = int(time.time())
    result = fetch(pelmo, "--warc-file=crawl", ftpd.url("/pub/data.bin", anonymous=True))
    assert result.status == 0, result.stderr
    records = archive(pelmo.cwd / "crawl.warc.gz")
    assert [r.type for r in records] == ["warcinfo", "resource", "metadata", "resource",
                                         "resource"]
    resource = records[1]
    assert resource.header_names() == RESOURCE_HEADERS
    assert resource.header("WARC-Target-URI") == ftpd.url("/pub/data.bin", anonymous=True)
    assert resource.header("WARC-IP-Address") == "127.0.0.1"
    assert resource.header("Content-Type") == "application/octet-stream"
    assert resource.header("WARC-Payload-Digest") is None
    assert resource.block == DATA
    assert resource.header("WARC-Block-Digest") == sha1_text(DATA)
    # The capture began after the run started and no later than the archive was closed.
    captured = warc_seconds(resource.header("WARC-Date"))
    assert started - 1 <= captured <= warc_seconds(records[2].header("WARC-Date"))


def test_every_file_of_a_tree_carries_the_server_address(pelmo, ftpd):
    pub = ftpd.root / "pub"
    (pub / "sub").mkdir(parents=True)
    (pub / "a.txt").write_bytes(b"a")
    (pub / "b.txt").write_bytes(b"bb")
    (pub / "sub" / "c.txt").write_bytes(b"ccc")
    result = fetch(pelmo, "--warc-file=crawl", "-r", "-nH", ftpd.url("/pub/", anonymous=True))
    assert result.status == 0, result.stderr
    resources = [r for r in archive(pelmo.cwd / "crawl.warc.gz")[1:-3]]
    # Listings are not archived; every file is, each with the address of the one connection.
    assert sorted((r.header("WARC-Target-URI").rsplit("/", 1)[1], r.block) for r in resources) == [
        ("a.txt", b"a"), ("b.txt", b"bb"), ("c.txt", b"ccc")]
    assert {r.type for r in resources} == {"resource"}
    assert [r.header("WARC-IP-Address") for r in resources] == ["127.0.0.1"] * 3
    assert ftpd.commands.count("USER anonymous") == 1
