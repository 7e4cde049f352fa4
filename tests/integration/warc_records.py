"""What the WARC end-to-end tests expect of every archive this program writes: the header order
of each record type, the fixed texts, and the reading of one archive file by both readers.

    records = archive(path)      # both readers agree, digests hold, dates and IDs well formed
    exchanges(records)           # the records between warcinfo and the three closing records
    argstring(*args)             # the command line as the arguments record holds it
"""

import re

from warc_reader import check_digests, compare_with_warcio

UUID_ID = re.compile(r"<urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}>\Z")
DATE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\Z")
META = "metadata://pelmo.example.org/software/pelmo/warc/"
PROFILE = "http://netpreserve.org/warc/1.0/revisit/identical-payload-digest"
CDX_HEADER = " CDX a b a m s k r M V g u"
CLOSING_TYPES = ["metadata", "resource", "resource"]

WARCINFO_HEADERS = ["WARC-Type", "Content-Type", "WARC-Date", "WARC-Record-ID", "WARC-Filename",
                    "WARC-Block-Digest", "Content-Length"]
REQUEST_HEADERS = ["WARC-Type", "WARC-Target-URI", "Content-Type", "WARC-Date",
                   "WARC-Record-ID", "WARC-IP-Address", "WARC-Warcinfo-ID", "WARC-Block-Digest",
                   "Content-Length"]
RESPONSE_HEADERS = ["WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID", "WARC-Concurrent-To",
                    "WARC-Target-URI", "WARC-Date", "WARC-IP-Address", "WARC-Block-Digest",
                    "WARC-Payload-Digest", "Content-Type", "Content-Length"]
REVISIT_HEADERS = ["WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID", "WARC-Concurrent-To",
                   "WARC-Refers-To", "WARC-Profile", "WARC-Truncated", "WARC-Target-URI",
                   "WARC-Date", "WARC-IP-Address", "Content-Type", "WARC-Block-Digest",
                   "WARC-Payload-Digest", "Content-Length"]
MANIFEST_HEADERS = ["WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID", "WARC-Target-URI",
                    "WARC-Date", "WARC-Block-Digest", "Content-Type", "Content-Length"]
CLOSING_RESOURCE_HEADERS = ["WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID",
                            "WARC-Concurrent-To", "WARC-Target-URI", "WARC-Date",
                            "WARC-Block-Digest", "Content-Type", "Content-Length"]


def archive(path):
    """The records of one archive file: read by warc_reader and by warcio, which must agree;
    every digest present recomputed; every date and record ID in its form."""
    records = compare_with_warcio(path)
    for record in records:
        check_digests(record)
        assert DATE.match(record.header("WARC-Date")), record.headers
        assert UUID_ID.match(record.header("WARC-Record-ID")), record.headers
    return records


def argstring(*args):
    """The command line as the program records it: each argument quoted, then a blank."""
    return "".join(f'"{a}" ' for a in args)


def exchanges(records):
    """The records between warcinfo and the closing ones."""
    assert records[0].type == "warcinfo"
    assert [r.type for r in records[-3:]] == CLOSING_TYPES
    return records[1:-3]
