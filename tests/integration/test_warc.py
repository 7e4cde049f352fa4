"""WARC output end to end: the files of an archive, the warcinfo and closing records, rotation,
the CDX file, deduplication input, and the set-up failures. Every archive a test makes is read
back whole by warc_reader (which also decompresses each member alone and checks its "sl" field)
and by warcio, and the two must agree record by record; every digest present is recomputed."""

import os

import pytest

from warc_reader import read_cdx
from warc_records import (CDX_HEADER, CLOSING_RESOURCE_HEADERS, MANIFEST_HEADERS, META,
                          WARCINFO_HEADERS, archive, argstring)

# A URL that fails to parse: the run makes no exchange, and nothing is looked up.
BAD_URL = "http://[bad"


def run(pelmo, *args, **kw):
    return pelmo.run("--no-config", *args, **kw)


def archive_files(pelmo):
    return sorted(p.name for p in pelmo.cwd.iterdir() if ".warc" in p.name)


def warcinfo_fields(record):
    assert record.block.endswith(b"\r\n\r\n")
    lines = record.block[:-4].decode().split("\r\n")
    return [tuple(line.split(": ", 1)) for line in lines]


# ---- Files and closing records ---------------------------------------------------------------

@pytest.mark.parametrize("options, name", [
    ([], "crawl.warc.gz"),
    (["--no-warc-compression"], "crawl.warc"),
])
def test_one_archive_takes_warcinfo_and_closing_records(pelmo, options, name):
    args = ["--no-config", *options, "--warc-file=crawl", "-o", "log.txt", BAD_URL]
    result = pelmo.run(*args)
    assert result.status == 1
    assert archive_files(pelmo) == [name]
    info, manifest, arguments, log = archive(pelmo.cwd / name)
    assert [r.type for r in (info, manifest, arguments, log)] == [
        "warcinfo", "metadata", "resource", "resource"]

    assert info.header_names() == WARCINFO_HEADERS
    assert info.header("Content-Type") == "application/warc-fields"
    assert info.header("WARC-Filename") == name
    assert warcinfo_fields(info) == [
        ("software", "Pelmo/1.16 (solaris2.10)"),
        ("format", "WARC File Format 1.0"),
        ("conformsTo", "https://www.iso.org/standard/44717.html"),
        ("robots", "classic"),
        ("pelmo-arguments", argstring(*args)),
    ]

    info_id = info.header("WARC-Record-ID")
    assert manifest.header_names() == MANIFEST_HEADERS
    assert manifest.header("WARC-Target-URI") == META + "MANIFEST.txt"
    assert manifest.header("Content-Type") == "text/plain"
    assert manifest.block == info_id.encode() + b"\n"
    for record, target in ((arguments, "pelmo_arguments.txt"), (log, "pelmo.log")):
        assert record.header_names() == CLOSING_RESOURCE_HEADERS
        assert record.header("WARC-Target-URI") == META + target
        assert record.header("WARC-Concurrent-To") == manifest.header("WARC-Record-ID")
        assert record.header("Content-Type") == "text/plain"
    for record in (manifest, arguments, log):
        assert record.header("WARC-Warcinfo-ID") == info_id
    # The closing records carry the moment the archive was closed.
    assert len({manifest.header("WARC-Date"), arguments.header("WARC-Date"),
                log.header("WARC-Date")}) == 1
    assert arguments.block == argstring(*args).encode() + b"\n"
    # The log record is the whole log, as the log file has it.
    log_text = (pelmo.cwd / "log.txt").read_bytes()
    assert log.block == log_text
    assert f"Opening WARC file '{name}'.".encode() in log_text
    assert b"http://[bad: Unterminated IPv6 numeric address." in log_text


def test_rotation_names_the_files_and_puts_every_closing_record_in_meta(pelmo):
    # A limit of one byte is reached by the warcinfo record alone.
    result = run(pelmo, "--warc-file=crawl", "--warc-max-size=1", BAD_URL)
    assert result.status == 1
    assert archive_files(pelmo) == ["crawl-00000.warc.gz", "crawl-meta.warc.gz"]
    (first,) = archive(pelmo.cwd / "crawl-00000.warc.gz")
    records = archive(pelmo.cwd / "crawl-meta.warc.gz")
    assert [r.type for r in records] == ["warcinfo", "metadata", "resource", "resource"]
    assert first.header("WARC-Filename") == "crawl-00000.warc.gz"
    assert records[0].header("WARC-Filename") == "crawl-meta.warc.gz"
    ids = [first.header("WARC-Record-ID"), records[0].header("WARC-Record-ID")]
    assert records[1].block == "".join(i + "\n" for i in ids).encode()
    assert {r.header("WARC-Warcinfo-ID") for r in records[1:]} == {ids[1]}


def test_a_line_feed_in_an_argument_leaves_warcinfo_one_field_a_line(pelmo):
    args = ["--warc-file=crawl", BAD_URL + "\ntwo\r\nlines"]
    run(pelmo, *args)
    info, _, arguments, _ = archive(pelmo.cwd / "crawl.warc.gz")
    fields = dict(warcinfo_fields(info))
    assert fields["pelmo-arguments"] == argstring("--no-config", *args).replace(
        "\n", " ").replace("\r", " ")
    # The arguments record keeps the command line as it was.
    assert arguments.block == argstring("--no-config", *args).encode() + b"\n"


def test_extra_warcinfo_lines_and_no_robots(pelmo):
    run(pelmo, "--warc-file=crawl", "--warc-header=operator: Ann", "--warc-header=purpose: x",
        "-e", "robots=off", BAD_URL)
    info = archive(pelmo.cwd / "crawl.warc.gz")[0]
    fields = warcinfo_fields(info)
    assert ("robots", "off") in fields
    assert fields[-2:] == [("operator", "Ann"), ("purpose", "x")]


def test_without_digests_or_log(pelmo):
    run(pelmo, "--warc-file=crawl", "--no-warc-digests", "--no-warc-keep-log", BAD_URL)
    records = archive(pelmo.cwd / "crawl.warc.gz")
    assert [r.type for r in records] == ["warcinfo", "metadata", "resource"]
    for record in records:
        assert record.header("WARC-Block-Digest") is None
        assert record.header("WARC-Payload-Digest") is None


def test_temporary_files_go_to_the_first_existing_directory(pelmo, tmp_path):
    tempdir = tmp_path / "t"
    tempdir.mkdir()
    result = run(pelmo, "--warc-file=crawl", f"--warc-tempdir={tempdir}", BAD_URL,
                 env={"TMPDIR": tmp_path / "missing"})
    assert result.status == 1
    archive(pelmo.cwd / "crawl.warc.gz")
    # Every temporary file was removed as soon as it was made.
    assert list(tempdir.iterdir()) == []


# ---- CDX output --------------------------------------------------------------------------------

def test_cdx_file_gets_a_header_line_per_opening(pelmo):
    for _ in range(2):
        run(pelmo, "--warc-file=crawl", "--warc-cdx", BAD_URL)
    assert (pelmo.cwd / "crawl.cdx").read_text() == (CDX_HEADER + "\n") * 2
    assert read_cdx(pelmo.cwd / "crawl.cdx") == ([CDX_HEADER] * 2, [])


# ---- Deduplication input -----------------------------------------------------------------------

DIGEST = "3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ"  # base32 of 20 bytes
MISSING_A = "CDX file does not list original urls. (Missing column 'a'.)\n"
MISSING_K = "CDX file does not list checksums. (Missing column 'k'.)\n"
MISSING_U = "CDX file does not list record ids. (Missing column 'u'.)\n"


@pytest.mark.parametrize("cdx, messages", [
    # The header this program writes; a line with a short digest and one lacking a column are
    # skipped, so do not count.
    (" CDX a b a m s k r M V g u\n"
     f"http://h/ 20260101000000 http://h/ text/html 200 {DIGEST} - - 0 x.warc.gz <urn:uuid:1>\n"
     "http://h/b 20260101000000 http://h/b text/html 200 AAAA - - 0 x.warc.gz <urn:uuid:2>\n"
     "http://h/c 20260101000000\n",
     ["Loaded 1 record from CDX.\n\n"]),
    ("CDX a k u\n"
     f"http://h/ {DIGEST} <urn:uuid:1>\n"
     f"http://h/b {DIGEST.replace('3', '4')} <urn:uuid:2>\n",
     ["Loaded 2 records from CDX.\n\n"]),
    ("CDX a b u\n", [MISSING_K]),
    ("CDX m s\n", [MISSING_A, MISSING_K, MISSING_U]),
    # A first field other than CDX names no column.
    ("XDX a k u\n", [MISSING_A, MISSING_K, MISSING_U]),
    ("", [MISSING_A, MISSING_K, MISSING_U]),
])
def test_dedup_file_is_reported_and_the_run_goes_on(pelmo, cdx, messages):
    (pelmo.cwd / "old.cdx").write_text(cdx)
    result = run(pelmo, "--warc-file=crawl", "--warc-dedup=old.cdx", BAD_URL)
    assert result.status == 1
    for message in (MISSING_A, MISSING_K, MISSING_U):
        assert (message in result.stderr) == (message in messages)
    loaded = [m for m in messages if m.startswith("Loaded")]
    assert [m for m in result.stderr.splitlines(True) if m.startswith("Loaded")] == [
        m[:-1] for m in loaded]
    archive(pelmo.cwd / "crawl.warc.gz")


def test_unreadable_dedup_file_ends_the_run(pelmo):
    (pelmo.cwd / "dir.cdx").mkdir()
    for name in ("missing.cdx", "dir.cdx"):
        result = run(pelmo, "--warc-file=crawl", f"--warc-dedup={name}", BAD_URL)
        assert result.status == 1
        assert result.stderr.endswith(f"Could not read CDX file '{name}' for deduplication.\n")
        assert archive_files(pelmo) == []


# ---- Set-up and closing failures ---------------------------------------------------------------

def test_archive_that_cannot_be_opened(pelmo):
    result = run(pelmo, "--warc-file=no/such/dir/crawl", BAD_URL)
    assert result.status == 1
    assert result.stderr.endswith(
        "Error opening WARC file 'no/such/dir/crawl.warc.gz'.\nCould not open WARC file.\n")


def test_archive_that_cannot_be_written(pelmo):
    os.symlink("/dev/full", pelmo.cwd / "crawl.warc")
    result = run(pelmo, "--warc-file=crawl", "--no-warc-compression", BAD_URL)
    assert result.status == 1
    assert result.stderr.endswith(
        "Error writing warcinfo record to WARC file.\nCould not open WARC file.\n")


def test_cdx_file_that_cannot_be_opened(pelmo):
    (pelmo.cwd / "crawl.cdx").mkdir()
    result = run(pelmo, "--warc-file=crawl", "--warc-cdx", BAD_URL)
    assert result.status == 1
    assert result.stderr.endswith("Could not open CDX file for output.\n")


def test_temporary_file_name_longer_than_100_characters(pelmo, tmp_path):
    deep = tmp_path / ("d" * 100)
    deep.mkdir()
    result = run(pelmo, "--warc-file=crawl", BAD_URL, env={"TMPDIR": deep})
    assert result.status == 1
    assert result.stderr.endswith("Could not open temporary WARC manifest file.\n")
    assert archive_files(pelmo) == []


def test_closing_records_that_cannot_be_written_are_reported(pelmo, http_server):
    from servers.http_server import Response
    http_server.route("GET", "/a", Response(body=b"hello"))
    os.symlink("/dev/full", pelmo.cwd / "crawl-meta.warc")
    result = run(pelmo, "--warc-file=crawl", "--no-warc-compression", "--warc-max-size=1",
                 http_server.url("/a"))
    assert result.stderr.endswith(
        "Error writing warcinfo record to WARC file.\nCannot write to WARC file.\n")
    assert result.status == 1
    # What was written before the failure still reads.
    assert archive(pelmo.cwd / "crawl-00000.warc")[0].type == "warcinfo"
