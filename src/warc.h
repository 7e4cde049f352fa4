// The web-archive writer: WARC 1.0 files with one record per HTTP request, HTTP response and FTP
// file, a warcinfo record opening each file, and closing records (the list of archive files, the
// command line, the log). Records can be one gzip member each (with the "sl" extra field giving
// the member's compressed and uncompressed sizes), files rotate at the `warcmaxsize` setting,
// SHA-1 digests are written in base32, responses already archived elsewhere (by a deduplication
// CDX file) become revisit records, and a CDX index of the responses can be kept beside.
//
// State kept across calls, one archive per run, from warc_init to warc_close: the open archive
// file and its serial number, the warcinfo record ID of that file, whether the closing "-meta"
// file has been begun, the reusable deflate stream, the temporary files of the manifest and the
// log copy, the CDX output file, the deduplication table, and `warc_write_ok`, which goes false
// at the first failed write and keeps every later writer from doing anything but failing. The
// recorder keeps the record being built (in memory, a large one in its temporary file) and the
// ID and date of the last request record, which the response record that follows refers to.
//
// Nothing here touches the network; calls block only on local file I/O. None of them may run
// under run_with_timeout.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"

struct hash_table;
struct ip_address;

// ---------------------------------------------------------------------------------------------
// Start and end of a run

// Does nothing unless the `warcfile` setting is set. Loads the `warccdxdedup` file, makes the
// manifest and (with `warckeeplog`) the log-copy temporary files, hands the log copy to the
// logger, opens the first archive file and (with `warccdx`) the CDX file, and installs the
// archive's recorder (set_run_recorder, recorder.h): HTTP exchanges become request and response
// records, FTP downloads resource records. Every failure logs its message and exits with status 1.
void warc_init();
// Uninstalls the recorder and writes the closing records (in "BASE-meta.warc[.gz]" when files
// rotate, else in the one file), detaches the log copy and closes every file; afterwards the module
// is idle again. A temporary file that cannot be made for the closing records exits 1; closing
// records that cannot be written are reported ("Cannot write to WARC file.") and recorded as
// ST_WARC_WRITE_FAILED.
void warc_close();

// ---------------------------------------------------------------------------------------------
// Building one record

// A new anonymous read-write file (its name removed at once) in the first existing directory
// of the TMPDIR environment variable, the `warctempdir` setting and the system's temporary
// directory, named "pelmo" plus a unique part, at most 100 characters in all; null (errno set)
// when none can be made. The caller fills it and hands it to one of the writers below.
file_ptr warc_tempfile();
// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (20 characters).
std::string warc_timestamp();
// A new record ID "<urn:uuid:...>" from a freshly generated UUID.
std::string warc_uuid_str();

// Each writer below takes the record's content (block) in the file `body`, which it flushes and
// reads whole without moving the stream's position (the caller keeps it and closes it);
// `payload_offset` is where the payload begins in it (the length of a protocol head), and below 0
// no payload digest is made. Empty texts are absent headers. The result is false when the record
// could not be written, and always false once a write has failed (the caller reports "Cannot write
// to WARC file." and gives ST_WARC_WRITE_FAILED). `ip` may be null.

// A "request" record: `body` holds the HTTP request as sent; `timestamp` (empty: now) and
// `record_id` are those the response record refers to as well.
bool warc_write_request_record(std::string_view url, std::string_view timestamp,
                               std::string_view record_id, const ip_address *ip, FILE *body,
                               int64_t payload_offset);
// A "response" record (`body`: the response head and then the body as received), concurrent to
// the request record `concurrent_to`; with `warccdx` it adds a line to the CDX file. When the
// deduplication table holds this payload digest under exactly this URL, a "revisit" record with
// the response head only is written in its place. `mime_type` and `redirect_location` may be
// empty; they go to the CDX line.
bool warc_write_response_record(std::string_view url, std::string_view timestamp,
                                std::string_view concurrent_to, const ip_address *ip, FILE *body,
                                int64_t payload_offset, std::string_view mime_type,
                                int response_code, std::string_view redirect_location);

// The fields of a "resource" or "metadata" record that a caller may choose.
struct warc_record_fields {
  std::string_view record_id;      // empty: a new one
  std::string_view url;            // WARC-Target-URI
  std::string_view timestamp;      // empty: now
  std::string_view concurrent_to;  // empty: no WARC-Concurrent-To
  const ip_address *ip = nullptr;  // no WARC-IP-Address when null
  std::string_view content_type;   // empty: "application/octet-stream"
};
bool warc_write_resource_record(const warc_record_fields &fields, FILE *body,
                                int64_t payload_offset);
bool warc_write_metadata_record(const warc_record_fields &fields, FILE *body,
                                int64_t payload_offset);

// ---------------------------------------------------------------------------------------------
// Deduplication index

// One response that an earlier crawl archived, as its CDX line gives it.
struct cdx_record {
  std::string url;        // the URL as archived
  std::string digest;     // the 20 bytes of the payload's SHA-1
  std::string record_id;  // the WARC record ID of the archived response
};

// The records of a deduplication CDX file, keyed by the payload digest alone: of two lines with
// the same digest the later one is kept.
struct cdx_dedup_table {
  std::vector<std::unique_ptr<cdx_record>> records;  // owns what the table refers to
  std::unique_ptr<hash_table> by_digest;             // digest bytes -> cdx_record
  cdx_dedup_table();
  ~cdx_dedup_table();
};

// Reads a CDX index from `fp` (from its current position to the end). The first line names the
// columns (" CDX" and one letter per column, blanks, tabs, CR and LF separating fields, empty
// fields skipped); without the URL ('a'), checksum ('k') or record-ID ('u') column, or when its
// first field is not "CDX", each missing column is logged and the result is null. Lines lacking
// one of the three columns or whose checksum is not base32 of 20 bytes are skipped. Logs
// "Loaded %d records from CDX." at the end.
std::unique_ptr<cdx_dedup_table> cdx_dedup_read(FILE *fp);
// The same over the text of a whole file.
std::unique_ptr<cdx_dedup_table> cdx_dedup_parse(std::string_view text);
// The record for a 20-byte digest, or null; valid while the table lives.
const cdx_record *cdx_dedup_lookup(const cdx_dedup_table &table, std::string_view digest);
int cdx_dedup_count(const cdx_dedup_table &table);
