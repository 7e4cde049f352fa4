"""A strict reader of WARC 1.0 archives and CDX files, for the tests (standard library only).

    records = read_warc(path)          # every record of a .warc or .warc.gz file, in order
    records[0].type, records[0].header("WARC-Record-ID"), records[0].block
    check_digests(record)              # the WARC-Block-Digest / WARC-Payload-Digest headers hold
    lines = read_cdx(path)             # header fields and one dict per line
    compare_with_warcio(path)          # the same archive as an independent parser sees it

A compressed archive is read member by member: each record must be exactly one gzip member whose
header carries the "sl" extra field (compressed and uncompressed length), and each member is also
decompressed on its own from its offset, as a reader that seeks to a CDX offset would. Anything
that does not follow the format raises WarcFormatError.

Run as a script, it prints the records of the files given (headers and block sizes); with
--verify first, it reads them with both readers and exits 1 (saying why) unless all is well.
"""

import base64
import hashlib
import json
import os
import struct
import subprocess
import sys
import zlib
from dataclasses import dataclass
from pathlib import Path

GZIP_MAGIC = b"\x1f\x8b"
FEXTRA = 4


class WarcFormatError(Exception):
    pass


@dataclass
class Record:
    offset: int                 # where the record (or its gzip member) starts in the file
    length: int                 # bytes of the record (or member) in the file
    headers: list               # (name, value) pairs in file order
    block: bytes
    sl: tuple = None            # (compressed, uncompressed) from the gzip extra field

    def header(self, name, default=None):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def header_names(self):
        return [name for name, _ in self.headers]

    @property
    def type(self):
        return self.header("WARC-Type")

    @property
    def http_head(self):
        """The HTTP head of a request, response or revisit block (through the empty line)."""
        end = self.block.find(b"\r\n\r\n")
        if end < 0:
            raise WarcFormatError(f"record at {self.offset}: block holds no HTTP head")
        return self.block[:end + 4]

    @property
    def payload(self):
        return self.block[len(self.http_head):]


def sha1_text(data):
    return "sha1:" + base64.b32encode(hashlib.sha1(data).digest()).decode()


def _parse_record(data, offset, start=0):
    """The record that begins at `start` of `data` (found at `offset` in its file), and the
    number of bytes it took."""
    if data[start:start + 10] != b"WARC/1.0\r\n":
        raise WarcFormatError(f"record at {offset}: no WARC/1.0 line: {data[start:start + 20]!r}")
    end = data.find(b"\r\n\r\n", start)
    if end < 0:
        raise WarcFormatError(f"record at {offset}: headers never end")
    headers = []
    for line in data[start + 10:end].split(b"\r\n"):
        name, sep, value = line.partition(b": ")
        if not sep or not name:
            raise WarcFormatError(f"record at {offset}: bad header line {line!r}")
        headers.append((name.decode(), value.decode()))
    names = [n for n, _ in headers]
    if len(set(n.lower() for n in names)) != len(names):
        raise WarcFormatError(f"record at {offset}: a header repeats: {names}")
    lengths = [v for n, v in headers if n == "Content-Length"]
    if len(lengths) != 1 or not lengths[0].isdigit():
        raise WarcFormatError(f"record at {offset}: no valid Content-Length")
    block_start = end + 4
    stop = block_start + int(lengths[0])
    if len(data) < stop + 4:
        raise WarcFormatError(f"record at {offset}: block cut short")
    if data[stop:stop + 4] != b"\r\n\r\n":
        raise WarcFormatError(f"record at {offset}: block not followed by CRLF CRLF")
    for mandatory in ("WARC-Type", "WARC-Record-ID", "WARC-Date"):
        if mandatory not in names:
            raise WarcFormatError(f"record at {offset}: no {mandatory}")
    used = stop + 4 - start
    return Record(offset, used, headers, data[block_start:stop]), used


def _gzip_header_sl(data, offset):
    """The (compressed, uncompressed) sizes of the "sl" subfield of the member at `offset`."""
    if data[offset:offset + 2] != GZIP_MAGIC or data[offset + 2] != 8:
        raise WarcFormatError(f"member at {offset}: not a gzip member")
    if not data[offset + 3] & FEXTRA:
        raise WarcFormatError(f"member at {offset}: no extra field")
    (xlen,) = struct.unpack_from("<H", data, offset + 10)
    extra = data[offset + 12:offset + 12 + xlen]
    pos = 0
    while pos + 4 <= len(extra):
        sub_id = extra[pos:pos + 2]
        (sub_len,) = struct.unpack_from("<H", extra, pos + 2)
        if sub_id == b"sl":
            if sub_len != 8:
                raise WarcFormatError(f"member at {offset}: sl subfield of {sub_len} bytes")
            return struct.unpack_from("<II", extra, pos + 4)
        pos += 4 + sub_len
    raise WarcFormatError(f"member at {offset}: no sl subfield")


def _inflate_member(view, offset):
    """The uncompressed bytes of the gzip member at `offset` and its compressed length."""
    inflater = zlib.decompressobj(wbits=31)
    pieces = []
    pos = offset
    try:
        while not inflater.eof and pos < len(view):
            piece = view[pos:pos + 65536]
            pieces.append(inflater.decompress(piece))
            pos += len(piece)
    except zlib.error as error:
        raise WarcFormatError(f"member at {offset}: {error}")
    if not inflater.eof:
        raise WarcFormatError(f"member at {offset}: cut short")
    return b"".join(pieces), pos - offset - len(inflater.unused_data)


def _read_compressed(data):
    records = []
    offset = 0
    view = memoryview(data)
    while offset < len(data):
        raw, length = _inflate_member(view, offset)
        sl = _gzip_header_sl(data, offset)
        if sl != (length % 2**32, len(raw) % 2**32):
            raise WarcFormatError(f"member at {offset}: sl says {sl}, member is "
                                  f"{(length, len(raw))}")
        # What a reader that seeks to this offset and reads one member gets.
        if zlib.decompress(data[offset:offset + length], wbits=31) != raw:
            raise WarcFormatError(f"member at {offset}: does not decompress alone")
        record, used = _parse_record(raw, offset)
        if used != len(raw):
            raise WarcFormatError(f"member at {offset}: holds more than one record")
        record.length, record.sl = length, sl
        records.append(record)
        offset += length
    return records


def _read_plain(data):
    records = []
    offset = 0
    while offset < len(data):
        record, used = _parse_record(data, offset, offset)
        records.append(record)
        offset += used
    return records


def read_warc(path):
    data = Path(path).read_bytes()
    if str(path).endswith(".gz"):
        if data[:2] != GZIP_MAGIC:
            raise WarcFormatError(f"{path}: named .gz but not compressed")
        return _read_compressed(data)
    if data[:2] == GZIP_MAGIC:
        raise WarcFormatError(f"{path}: compressed but not named .gz")
    return _read_plain(data)


def record_at(path, offset):
    """The one record found by seeking to `offset` in `path`, as a CDX reader does."""
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read()
    if str(path).endswith(".gz"):
        inflater = zlib.decompressobj(wbits=31)
        raw = inflater.decompress(data)
        if not inflater.eof:
            raise WarcFormatError(f"{path}@{offset}: no whole member there")
        return _parse_record(raw, offset)[0]
    return _parse_record(data, offset)[0]


def check_digests(record, payload_offset=None):
    """Asserts the digest headers that are present. The payload starts after the HTTP head
    unless `payload_offset` says otherwise."""
    block = record.header("WARC-Block-Digest")
    if block is not None and block != sha1_text(record.block):
        raise WarcFormatError(f"record at {record.offset}: block digest {block} is wrong")
    payload = record.header("WARC-Payload-Digest")
    if payload is not None and record.type != "revisit":
        start = len(record.http_head) if payload_offset is None else payload_offset
        if payload != sha1_text(record.block[start:]):
            raise WarcFormatError(f"record at {record.offset}: payload digest {payload} is wrong")


def read_cdx(path):
    """(header fields, [line as dict keyed by the header letters]) of a CDX file this program
    writes: one header line per opening, then the lines."""
    headers = []
    lines = []
    for text in Path(path).read_text().splitlines():
        fields = text.split()
        if fields and fields[0] == "CDX":
            headers.append(text)
            continue
        if len(fields) != 11:
            raise WarcFormatError(f"{path}: line of {len(fields)} fields: {text!r}")
        keys = ["url", "date", "url2", "mime", "status", "digest", "redirect", "dash", "offset",
                "file", "record_id"]
        lines.append(dict(zip(keys, fields)))
    return headers, lines


# ---- The same archive through warcio (npm), an independent parser

WARCIO_SCRIPT = Path(__file__).with_name("warcio_dump.cjs")


def warcio_records(path):
    """[(offset, [(name, value)...], sha1 text of the block)] as warcio reads `path`."""
    tools = os.environ.get("PELMO_TEST_TOOLS")
    if not tools or not (Path(tools) / "node_modules" / "warcio").is_dir():
        raise WarcFormatError("warcio is not installed: PELMO_TEST_TOOLS must name the folder "
                              "that scripts/test-tools.sh filled (make deps does it)")
    done = subprocess.run(["node", str(WARCIO_SCRIPT), str(path)], capture_output=True,
                          timeout=120, env={**os.environ, "NODE_PATH": str(Path(tools) /
                                                                          "node_modules")})
    if done.returncode != 0:
        raise WarcFormatError(f"warcio failed on {path}: {done.stderr.decode()}")
    return [(r["offset"], [tuple(h) for h in r["headers"]], r["block_sha1"])
            for r in json.loads(done.stdout)]


def compare_with_warcio(path):
    """Reads `path` with both readers and asserts that they agree record by record: offsets,
    header names and values in order, and the block bytes (by digest). Returns the records."""
    ours = read_warc(path)
    theirs = warcio_records(path)
    if len(ours) != len(theirs):
        raise WarcFormatError(f"{path}: {len(ours)} records here, {len(theirs)} for warcio")
    for mine, (offset, headers, block_sha1) in zip(ours, theirs):
        if mine.offset != offset:
            raise WarcFormatError(f"{path}: record at {mine.offset}, warcio says {offset}")
        if mine.headers != headers:
            raise WarcFormatError(f"{path}@{offset}: headers differ:\n{mine.headers}\n{headers}")
        if sha1_text(mine.block) != block_sha1:
            raise WarcFormatError(f"{path}@{offset}: warcio reads another block")
    return ours


def verify(paths):
    """Both readers over every file, digests recomputed: 0 when all holds, else 1 and why."""
    try:
        for path in paths:
            for record in compare_with_warcio(path):
                check_digests(record)
    except WarcFormatError as error:
        print(error, file=sys.stderr)
        return 1
    return 0


def main(paths):
    if paths[:1] == ["--verify"]:
        sys.exit(verify(paths[1:]))
    for path in paths:
        for record in read_warc(path):
            print(f"{path}@{record.offset} ({record.length} bytes) {record.type}")
            for name, value in record.headers:
                print(f"  {name}: {value}")
            print(f"  [{len(record.block)} bytes of block]")


if __name__ == "__main__":
    main(sys.argv[1:])
