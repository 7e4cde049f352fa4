// The WARC writer: record framing, gzip members, digests, rotation, the closing records, the CDX
// index and the deduplication table. The writer's state lives in one record in the anonymous
// namespace below, made on first use, filled by warc_init and emptied by warc_close.
//
// Every byte of a record goes through put(): into the open deflate stream while a compressed
// record is being written, else straight into the archive. A record's block is held in memory
// only up to 256 KiB (RECORD_IN_MEMORY); a larger one is streamed from its temporary file, once
// for the digests and once into the archive.
#include "warc.h"

// The direct digest interface is deprecated in OpenSSL 3 in favour of EVP; see final_digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "build_info.h"
#include "exits.h"
#include "hash.h"
#include "host.h"
#include "log.h"
#include "options.h"
#include "recorder.h"
#include "utils.h"

namespace {

constexpr size_t SHA1_SIZE = 20;
// Digest reads and block copies go through one buffer of this size, made once. Writing an
// uncompressed 256 MiB response record from the page cache (both digests, then the copy) took
// 1.0 s with 1 KiB, 0.73 s with 16 KiB, 0.62 s with 64 KiB and 0.54 s with 256 KiB.
constexpr size_t COPY_BUFFER_SIZE = 256 * 1024;
// Compressed output leaves the deflate stream through a buffer of this size.
constexpr size_t DEFLATE_BUFFER_SIZE = 64 * 1024;
constexpr size_t TEMP_NAME_MAX = 100;
// The closing records name themselves under this prefix; the host part only identifies the
// program that wrote them.
constexpr const char *METADATA_URI_PREFIX = "metadata://pelmo.example.org/software/pelmo/warc/";
// The published WARC 1.0 standard, ISO 28500:2009.
constexpr const char *CONFORMS_TO = "https://www.iso.org/standard/44717.html";
constexpr const char *REVISIT_PROFILE =
    "http://netpreserve.org/warc/1.0/revisit/identical-payload-digest";
constexpr const char *CDX_HEADER = " CDX a b a m s k r M V g u\n";

// The gzip header's extra field: subfield "sl" holding the member's compressed and uncompressed
// sizes, four bytes each, little-endian. zlib writes it with zeros; end_record fills them in.
constexpr int GZIP_FIXED_HEADER = 10;
constexpr int SL_FIELD_SIZE = 12;                       // "s" "l", length 8, the two sizes
constexpr int SL_SIZES_AT = GZIP_FIXED_HEADER + 2 + 4;  // after XLEN, the id and the length

struct writer_state {
  bool ok = true;  // false from the first failed write on
  file_ptr archive;
  std::string filename;
  int file_number = -1;
  std::string warcinfo_id;
  bool meta_opened = false;   // the closing file is open: no more rotation
  int64_t archive_size = 0;   // bytes written to the current file
  int64_t record_offset = 0;  // where the record being written starts in it
  // The deflate stream, made once and reset for each member.
  z_stream zs{};
  bool zs_ready = false;
  bool in_member = false;
  uint64_t uncompressed = 0;
  size_t deflated_used = 0;     // bytes of the member waiting in `deflated`
  bool member_written = false;  // some of them, the header first, are in the file
  gz_header gzip_header{};
  unsigned char sl_field[SL_FIELD_SIZE] = {'s', 'l', 8, 0};
  // Both buffers are made without zeroing them, so their pages become resident only as far as
  // records reach into them: zero-filled, the two made 320 KiB resident whatever the records'
  // sizes (the peak of an archiving crawl of 5,000 small pages went from 8.9 to 8.6 MiB).
  std::unique_ptr<unsigned char[]> deflated;  // DEFLATE_BUFFER_SIZE bytes once a member is begun
  std::unique_ptr<char[]> copy_buffer;        // COPY_BUFFER_SIZE bytes once used
  file_ptr manifest;
  file_ptr log_copy;
  file_ptr cdx;
  std::unique_ptr<cdx_dedup_table> dedup;
};

writer_state &writer() {
  static writer_state state;
  return state;
}

char *copy_buffer() {
  std::unique_ptr<char[]> &buffer = writer().copy_buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(COPY_BUFFER_SIZE);
  return buffer.get();
}

void reset_writer() {
  writer_state &w = writer();
  if (w.zs_ready) deflateEnd(&w.zs);
  w = writer_state();
}

bool fail() {
  writer_state &w = writer();
  w.ok = false;
  w.in_member = false;
  return false;
}

// ---- Bytes into the archive

// The member's compressed bytes collect in `deflated` and go to the archive when it is full and
// when the member ends, so that the "sl" sizes of a member that fits are written into the buffer
// before its only write.
bool write_deflated() {
  writer_state &w = writer();
  size_t have = w.deflated_used;
  w.deflated_used = 0;
  if (have && fwrite(w.deflated.get(), 1, have, w.archive.get()) != have) return fail();
  w.archive_size += static_cast<int64_t>(have);
  w.member_written = true;
  return true;
}

bool deflate_into_archive(const unsigned char *data, size_t len, int flush) {
  writer_state &w = writer();
  w.zs.next_in = const_cast<unsigned char *>(data);
  w.zs.avail_in = static_cast<uInt>(len);
  for (;;) {
    w.zs.next_out = w.deflated.get() + w.deflated_used;
    w.zs.avail_out = static_cast<uInt>(DEFLATE_BUFFER_SIZE - w.deflated_used);
    int ret = deflate(&w.zs, flush);
    if (ret == Z_STREAM_ERROR) return fail();
    w.deflated_used = DEFLATE_BUFFER_SIZE - w.zs.avail_out;
    bool full = w.zs.avail_out == 0;
    if (full && !write_deflated()) return false;
    if (flush == Z_FINISH ? ret == Z_STREAM_END : !full) return true;
  }
}

bool put(const void *data, size_t len) {
  writer_state &w = writer();
  if (!w.ok) return false;
  if (!w.in_member) {
    if (len && fwrite(data, 1, len, w.archive.get()) != len) return fail();
    w.archive_size += static_cast<int64_t>(len);
    return true;
  }
  // avail_in is 32 bits wide; callers pass at most COPY_BUFFER_SIZE, the loop is for safety.
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  while (len > 0) {
    size_t piece = len < (1u << 30) ? len : (1u << 30);
    if (!deflate_into_archive(bytes, piece, Z_NO_FLUSH)) return false;
    w.uncompressed += piece;
    bytes += piece;
    len -= piece;
  }
  return true;
}

bool put(std::string_view text) { return put(text.data(), text.size()); }

// "Name: value\r\n", or nothing when the value is absent.
bool put_header(std::string_view name, std::string_view value) {
  if (value.empty()) return writer().ok;
  std::string line;
  line.reserve(name.size() + value.size() + 4);
  line.append(name).append(": ").append(value).append("\r\n");
  return put(line);
}

bool begin_member() {
  writer_state &w = writer();
  int ret = Z_OK;
  if (!w.zs_ready) {
    ret = deflateInit2(&w.zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    w.zs_ready = ret == Z_OK;
    w.deflated = std::make_unique_for_overwrite<unsigned char[]>(DEFLATE_BUFFER_SIZE);
  } else {
    ret = deflateReset(&w.zs);
  }
  if (ret == Z_OK) {
    std::memset(w.sl_field + 4, 0, 8);
    w.gzip_header = gz_header{};
    w.gzip_header.os = 3;  // Unix
    w.gzip_header.extra = w.sl_field;
    w.gzip_header.extra_len = SL_FIELD_SIZE;
    ret = deflateSetHeader(&w.zs, &w.gzip_header);
  }
  if (ret != Z_OK) {
    logputs(LOG_UNLESS_QUIET, _("Error opening GZIP stream to WARC file.\n"));
    return fail();
  }
  w.in_member = true;
  w.uncompressed = 0;
  w.deflated_used = 0;
  w.member_written = false;
  return true;
}

void store_le32(unsigned char *at, uint64_t value) {
  for (int i = 0; i < 4; i++) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Ends the deflate stream and writes the member's two sizes into its "sl" field.
bool end_member() {
  writer_state &w = writer();
  if (!deflate_into_archive(nullptr, 0, Z_FINISH)) return false;
  w.in_member = false;
  unsigned char sizes[8];
  int64_t compressed = w.archive_size + static_cast<int64_t>(w.deflated_used) - w.record_offset;
  store_le32(sizes, static_cast<uint64_t>(compressed));
  store_le32(sizes + 4, w.uncompressed);
  if (!w.member_written) {
    std::memcpy(w.deflated.get() + SL_SIZES_AT, sizes, sizeof sizes);
    return write_deflated();
  }
  // The header has gone: written beside the stream, whose position stays at the end of the file.
  FILE *fp = w.archive.get();
  if (!write_deflated() || fflush(fp) != 0 ||
      pwrite(fileno(fp), sizes, sizeof sizes, w.record_offset + SL_SIZES_AT) != sizeof sizes)
    return fail();
  return true;
}

bool start_new_file(bool meta);

// Rotates when due, notes where the record starts and opens its gzip member.
bool start_record(bool may_rotate) {
  writer_state &w = writer();
  if (!w.ok) return false;
  if (may_rotate && opt.warcmaxsize > 0 && !w.meta_opened && w.archive_size >= opt.warcmaxsize &&
      !start_new_file(false))
    return fail();
  w.record_offset = w.archive_size;
  if (opt.warccompression && !begin_member()) return false;
  return put("WARC/1.0\r\n");
}

bool end_record() {
  writer_state &w = writer();
  put("\r\n\r\n");
  if (w.in_member && !end_member()) return false;
  if (!w.ok || fflush(w.archive.get()) != 0) return fail();
  return true;
}

// ---- Temporary files, digests, blocks

bool directory_p(const char *path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// SHA-1 through libcrypto's direct interface: the EVP one loads the default provider first,
// which took 2.1 MiB of peak memory on a plain-HTTP run that archives (6.2 MiB without the
// archive, 8.4 MiB with EVP, 6.5 MiB with this); the speed is the same (0.72 s per GiB).
std::string final_digest(SHA_CTX &ctx) {
  unsigned char md[SHA_DIGEST_LENGTH];
  if (SHA1_Final(md, &ctx) != 1) return {};
  return std::string(reinterpret_cast<char *>(md), sizeof md);
}

struct sha1_pair {
  std::string block;    // 20 bytes, empty when not made
  std::string payload;  // 20 bytes, empty when not asked for or not made
};

// A record's block as the writers read it: `size` bytes at `data`, or else the first `size`
// bytes of the file `fd`, read with pread, so that neither the stream's position nor its
// buffer is disturbed.
struct block_file {
  int fd = -1;
  int64_t size = 0;
  const char *data = nullptr;
};

// Flushes `fp` and sizes it; false when either fails.
bool block_of(FILE *fp, block_file *out) {
  struct stat st;
  if (!fp || fflush(fp) != 0 || fstat(fileno(fp), &st) != 0) return false;
  *out = {fileno(fp), static_cast<int64_t>(st.st_size)};
  return true;
}

// Hands the block to `take(data, n, position)` piece by piece from its start; false when a
// read fails, the file ends early, or `take` says so.
template <class Take>
bool read_block(const block_file &b, Take take) {
  if (b.data) return b.size == 0 || take(b.data, static_cast<size_t>(b.size), 0);
  char *buffer = copy_buffer();
  int64_t pos = 0;
  while (pos < b.size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(COPY_BUFFER_SIZE, b.size - pos));
    ssize_t n = pread(b.fd, buffer, want, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !take(buffer, static_cast<size_t>(n), pos)) return false;
    pos += n;
  }
  return true;
}

// One read of the block: the SHA-1 of all of it and, when `payload_offset` >= 0, of the bytes
// from there on. False when the file cannot be read.
bool sha1_stream_with_payload(const block_file &b, int64_t payload_offset, sha1_pair *out) {
  SHA_CTX block, payload;
  if (SHA1_Init(&block) != 1 || SHA1_Init(&payload) != 1) return false;
  bool read = read_block(b, [&](const char *data, size_t n, int64_t pos) {
    SHA1_Update(&block, data, n);
    if (payload_offset >= 0 && pos + static_cast<int64_t>(n) > payload_offset) {
      size_t skip = payload_offset > pos ? static_cast<size_t>(payload_offset - pos) : 0;
      SHA1_Update(&payload, data + skip, n - skip);
    }
    return true;
  });
  if (!read) return false;
  out->block = final_digest(block);
  if (payload_offset >= 0) out->payload = final_digest(payload);
  return out->block.size() == SHA1_SIZE && (payload_offset < 0 || out->payload.size() == SHA1_SIZE);
}

std::string digest_text(std::string_view raw) {
  return raw.empty() ? std::string() : "sha1:" + base32_encode(raw);
}

bool put_digest_headers(const sha1_pair &digests) {
  put_header("WARC-Block-Digest", digest_text(digests.block));
  return put_header("WARC-Payload-Digest", digest_text(digests.payload));
}

// The digests of the block when `warcdigests` is on and the file reads; none otherwise.
sha1_pair digests_of(const block_file &b, int64_t payload_offset) {
  sha1_pair digests;
  if (opt.warcdigests && !sha1_stream_with_payload(b, payload_offset, &digests)) return {};
  return digests;
}

// "Content-Length", the empty line and the block.
bool put_block(const block_file &b) {
  if (!writer().ok) return false;
  put_header("Content-Length", number_to_static_string(b.size));
  put("\r\n");
  // A block shorter than its announced length would leave an unreadable archive.
  if (!read_block(b, [](const char *data, size_t n, int64_t) { return put(data, n); }))
    return fail();
  return writer().ok;
}

std::string warc_date(time_t when) {
  struct tm tm;
  gmtime_r(&when, &tm);
  char buffer[32];
  strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

std::string ip_text(const ip_address *ip) { return ip ? print_address(ip) : std::string(); }

std::string timestamp_or_now(std::string_view timestamp) {
  return timestamp.empty() ? warc_timestamp() : std::string(timestamp);
}

// ---- Files

std::string base_name(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The command line as one warcinfo field: line breaks inside arguments would end the field early.
std::string one_line(std::string text) {
  for (char &c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

bool write_warcinfo() {
  writer_state &w = writer();
  w.warcinfo_id = warc_uuid_str();
  std::string timestamp = warc_timestamp();
  file_ptr block = warc_tempfile();
  if (!block) return false;
  FILE *fp = block.get();
  fprintf(fp, "software: Pelmo/%s (%s)\r\n", version_string, os_name);
  fputs("format: WARC File Format 1.0\r\n", fp);
  fprintf(fp, "conformsTo: %s\r\n", CONFORMS_TO);
  fprintf(fp, "robots: %s\r\n", opt.robots ? "classic" : "off");
  fprintf(fp, "pelmo-arguments: %s\r\n", one_line(program_argstring).c_str());
  for (const std::string &line : opt.warcheader) fprintf(fp, "%s\r\n", line.c_str());
  fputs("\r\n", fp);
  block_file b;
  bool written = !ferror(fp) && block_of(fp, &b) && start_record(false);
  if (written) {
    put_header("WARC-Type", "warcinfo");
    put_header("Content-Type", "application/warc-fields");
    put_header("WARC-Date", timestamp);
    put_header("WARC-Record-ID", w.warcinfo_id);
    put_header("WARC-Filename", base_name(w.filename));
    put_digest_headers(digests_of(b, -1));
    put_block(b);
    written = end_record();
  }
  if (!written) logputs(LOG_UNLESS_QUIET, _("Error writing warcinfo record to WARC file.\n"));
  return written;
}

// Closes the current file and opens the next one ("-meta" for the closing records), beginning
// it with its warcinfo record, whose ID goes to the manifest.
bool start_new_file(bool meta) {
  writer_state &w = writer();
  if (w.archive && fclose(w.archive.release()) != 0) return fail();
  w.file_number++;
  const char *extension = opt.warccompression ? "warc.gz" : "warc";
  const std::string &base = *opt.warcfile;
  std::string name;
  if (meta)
    name = aprintf("%s-meta.%s", base.c_str(), extension);
  else if (opt.warcmaxsize <= 0)
    name = aprintf("%s.%s", base.c_str(), extension);
  else
    name = aprintf("%s-%05d.%s", base.c_str(), w.file_number, extension);
  logprintf(LOG_IF_VERBOSE, _("Opening WARC file %s.\n\n"), quote(name));
  FILE *fp = fopen(name.c_str(), "wb+");
  if (!fp) {
    logprintf(LOG_UNLESS_QUIET, _("Error opening WARC file %s.\n"), quote(name));
    return false;
  }
  w.archive.reset(fp);
  w.archive_size = 0;
  w.filename = name;
  if (meta) w.meta_opened = true;
  if (!write_warcinfo()) return false;
  std::string line = w.warcinfo_id + "\n";
  if (fwrite(line.data(), 1, line.size(), w.manifest.get()) != line.size()) return fail();
  return true;
}

// ---- Records

bool write_record(const char *type, const warc_record_fields &f, const block_file &b,
                  int64_t payload_offset) {
  writer_state &w = writer();
  if (!w.ok) return false;
  sha1_pair digests = digests_of(b, payload_offset);
  std::string record_id = f.record_id.empty() ? warc_uuid_str() : std::string(f.record_id);
  std::string timestamp = timestamp_or_now(f.timestamp);
  if (!start_record(true)) return false;
  put_header("WARC-Type", type);
  put_header("WARC-Record-ID", record_id);
  put_header("WARC-Warcinfo-ID", w.warcinfo_id);
  put_header("WARC-Concurrent-To", f.concurrent_to);
  put_header("WARC-Target-URI", f.url);
  put_header("WARC-Date", timestamp);
  put_header("WARC-IP-Address", ip_text(f.ip));
  put_digest_headers(digests);
  put_header("Content-Type", f.content_type.empty() ? "application/octet-stream" : f.content_type);
  put_block(b);
  return end_record();
}

struct revisit_fields {
  std::string_view url, timestamp, concurrent_to, refers_to;
  const ip_address *ip;
  const std::string &payload_digest;
};

// `b` holds the response head only; the payload digest is that of the full response.
bool write_revisit_record(const revisit_fields &f, const block_file &b) {
  writer_state &w = writer();
  sha1_pair digests;
  if (!sha1_stream_with_payload(b, -1, &digests)) digests = {};
  std::string timestamp = timestamp_or_now(f.timestamp);
  if (!start_record(true)) return false;
  put_header("WARC-Type", "revisit");
  put_header("WARC-Record-ID", warc_uuid_str());
  put_header("WARC-Warcinfo-ID", w.warcinfo_id);
  put_header("WARC-Concurrent-To", f.concurrent_to);
  put_header("WARC-Refers-To", f.refers_to);
  put_header("WARC-Profile", REVISIT_PROFILE);
  put_header("WARC-Truncated", "length");
  put_header("WARC-Target-URI", f.url);
  put_header("WARC-Date", timestamp);
  put_header("WARC-IP-Address", ip_text(f.ip));
  put_header("Content-Type", "application/http;msgtype=response");
  put_header("WARC-Block-Digest", digest_text(digests.block));
  put_header("WARC-Payload-Digest", digest_text(f.payload_digest));
  put_block(b);
  return end_record();
}

// The fourteen digits of a WARC date, for the CDX line.
std::string cdx_date(std::string_view timestamp) {
  std::string digits;
  for (char c : timestamp)
    if (ascii_digit_p(c) && digits.size() < 14) digits += c;
  return digits;
}

std::string or_dash(std::string_view text) { return text.empty() ? "-" : std::string(text); }

struct cdx_line_fields {
  std::string_view url, timestamp, mime_type, payload_digest, redirect, record_id;
  int response_code;
  int64_t offset;
  const std::string &filename;
};

bool write_cdx_line(const cdx_line_fields &f) {
  FILE *fp = writer().cdx.get();
  std::string digest = f.payload_digest.empty() ? "-" : base32_encode(f.payload_digest);
  std::string url(f.url);
  fprintf(fp, "%s %s %s %s %d %s %s - %s %s %s\n", url.c_str(), cdx_date(f.timestamp).c_str(),
          url.c_str(), or_dash(f.mime_type).c_str(), f.response_code, digest.c_str(),
          or_dash(f.redirect).c_str(), number_to_static_string(f.offset), f.filename.c_str(),
          std::string(f.record_id).c_str());
  if (fflush(fp) != 0 || ferror(fp)) return fail();
  return true;
}

// ---- Deduplication index

uint32_t hash_digest(const void *key) {
  uint32_t h;
  std::memcpy(&h, key, sizeof h);
  return h;
}

bool digest_equal(const void *a, const void *b) { return std::memcmp(a, b, SHA1_SIZE) == 0; }

bool cdx_separator_p(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The fields of a line; runs of separators count as one, so no field is empty.
std::vector<std::string_view> cdx_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && cdx_separator_p(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !cdx_separator_p(line[i])) i++;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

struct cdx_columns {
  int url = -1;
  int checksum = -1;
  int record_id = -1;
};

cdx_columns cdx_header_columns(std::string_view line) {
  cdx_columns columns;
  std::vector<std::string_view> fields = cdx_fields(line);
  if (fields.empty() || fields[0] != "CDX") return columns;
  for (size_t i = 1; i < fields.size(); i++) {
    int column = static_cast<int>(i - 1);
    switch (fields[i][0]) {
      case 'a':
        columns.url = column;
        break;
      case 'k':
        columns.checksum = column;
        break;
      case 'u':
        columns.record_id = column;
        break;
      default:
        break;
    }
  }
  return columns;
}

bool report_missing_columns(const cdx_columns &columns) {
  if (columns.url == -1)
    logputs(LOG_UNLESS_QUIET, _("CDX file does not list original urls. (Missing column 'a'.)\n"));
  if (columns.checksum == -1)
    logputs(LOG_UNLESS_QUIET, _("CDX file does not list checksums. (Missing column 'k'.)\n"));
  if (columns.record_id == -1)
    logputs(LOG_UNLESS_QUIET, _("CDX file does not list record ids. (Missing column 'u'.)\n"));
  return columns.url != -1 && columns.checksum != -1 && columns.record_id != -1;
}

void add_cdx_line(cdx_dedup_table &table, const cdx_columns &columns, std::string_view line) {
  std::vector<std::string_view> fields = cdx_fields(line);
  int needed = std::max({columns.url, columns.checksum, columns.record_id});
  if (static_cast<int>(fields.size()) <= needed) return;
  std::optional<std::string> digest = base32_decode(fields[columns.checksum]);
  if (!digest || digest->size() != SHA1_SIZE) return;
  void *stored = hash_table_get(*table.by_digest, digest->data());
  if (stored) {
    cdx_record *record = static_cast<cdx_record *>(stored);
    record->url = std::string(fields[columns.url]);
    record->record_id = std::string(fields[columns.record_id]);
    return;
  }
  auto record =
      std::make_unique<cdx_record>(cdx_record{std::string(fields[columns.url]), std::move(*digest),
                                              std::string(fields[columns.record_id])});
  hash_table_put(*table.by_digest, record->digest.data(), record.get());
  table.records.push_back(std::move(record));
}

// The table from the lines that `next_line` gives one by one (false at the end).
template <class NextLine>
std::unique_ptr<cdx_dedup_table> read_cdx(NextLine next_line) {
  std::string line;
  cdx_columns columns;
  if (next_line(line)) columns = cdx_header_columns(line);
  if (!report_missing_columns(columns)) return nullptr;
  auto table = std::make_unique<cdx_dedup_table>();
  while (next_line(line)) add_cdx_line(*table, columns, line);
  int count = cdx_dedup_count(*table);
  logprintf(LOG_IF_VERBOSE,
            ngettext("Loaded %d record from CDX.\n\n", "Loaded %d records from CDX.\n\n", count),
            count);
  return table;
}

// ---- Closing

std::string metadata_uri(const char *name) { return std::string(METADATA_URI_PREFIX) + name; }

void write_closing_records() {
  writer_state &w = writer();
  std::string timestamp = warc_timestamp();
  if (opt.warcmaxsize > 0 && !start_new_file(true)) {
    fail();
    return;
  }
  std::string manifest_id = warc_uuid_str();
  std::string manifest_uri = metadata_uri("MANIFEST.txt");
  warc_record_fields manifest{manifest_id, manifest_uri, timestamp, {}, nullptr, "text/plain"};
  warc_write_metadata_record(manifest, w.manifest.get(), -1);

  file_ptr arguments = warc_tempfile();
  if (!arguments) {
    logputs(LOG_UNLESS_QUIET, _("Could not open temporary WARC file.\n"));
    exit(1);
  }
  fputs(program_argstring.c_str(), arguments.get());
  fputs("\n", arguments.get());
  if (ferror(arguments.get())) fail();
  std::string arguments_uri = metadata_uri("pelmo_arguments.txt");
  warc_record_fields args{{}, arguments_uri, timestamp, manifest_id, nullptr, "text/plain"};
  warc_write_resource_record(args, arguments.get(), -1);

  if (!w.log_copy) return;
  // Detached first: what the writer logs from here on must not grow the file being archived.
  log_set_warc_log_fp(nullptr);
  std::string log_uri = metadata_uri("pelmo.log");
  warc_record_fields log{{}, log_uri, timestamp, manifest_id, nullptr, "text/plain"};
  warc_write_resource_record(log, w.log_copy.get(), -1);
}

bool write_request(std::string_view url, std::string_view timestamp, std::string_view record_id,
                   const ip_address *ip, const block_file &b, int64_t payload_offset) {
  writer_state &w = writer();
  if (!w.ok) return false;
  sha1_pair digests = digests_of(b, payload_offset);
  std::string date = timestamp_or_now(timestamp);
  if (!start_record(true)) return false;
  put_header("WARC-Type", "request");
  put_header("WARC-Target-URI", url);
  put_header("Content-Type", "application/http;msgtype=request");
  put_header("WARC-Date", date);
  put_header("WARC-Record-ID", record_id);
  put_header("WARC-IP-Address", ip_text(ip));
  put_header("WARC-Warcinfo-ID", w.warcinfo_id);
  put_digest_headers(digests);
  put_block(b);
  return end_record();
}

struct response_fields {
  std::string_view url, timestamp, concurrent_to;
  const ip_address *ip;
  int64_t payload_offset;
  std::string_view mime_type;
  int response_code;
  std::string_view redirect_location;
};

// The response record, or the revisit record that replaces it; `b` may be cut to the head.
bool write_response(const response_fields &r, block_file b) {
  writer_state &w = writer();
  if (!w.ok) return false;
  std::string_view url = r.url, concurrent_to = r.concurrent_to;
  const ip_address *ip = r.ip;
  int64_t payload_offset = r.payload_offset;
  sha1_pair digests = digests_of(b, payload_offset);
  std::string date = timestamp_or_now(r.timestamp);
  const cdx_record *archived =
      w.dedup && !digests.payload.empty() ? cdx_dedup_lookup(*w.dedup, digests.payload) : nullptr;
  if (archived && archived->url == url) {
    logputs(LOG_IF_VERBOSE, _("Found exact match in CDX file. Saving revisit record to WARC.\n"));
    // The block is the head alone; the bytes after it in the file are left unread.
    if (payload_offset > 0 && payload_offset < b.size) b.size = payload_offset;
    revisit_fields f{url, date, concurrent_to, archived->record_id, ip, digests.payload};
    return write_revisit_record(f, b);
  }

  std::string record_id = warc_uuid_str();
  if (!start_record(true)) return false;
  // Taken after a rotation, so that the offset and the file name on the CDX line agree.
  int64_t offset = w.record_offset;
  std::string filename = w.filename;
  put_header("WARC-Type", "response");
  put_header("WARC-Record-ID", record_id);
  put_header("WARC-Warcinfo-ID", w.warcinfo_id);
  put_header("WARC-Concurrent-To", concurrent_to);
  put_header("WARC-Target-URI", url);
  put_header("WARC-Date", date);
  put_header("WARC-IP-Address", ip_text(ip));
  put_digest_headers(digests);
  put_header("Content-Type", "application/http;msgtype=response");
  put_block(b);
  if (!end_record()) return false;
  if (!w.cdx) return true;
  cdx_line_fields line{url,
                       date,
                       r.mime_type,
                       digests.payload,
                       r.redirect_location,
                       record_id,
                       r.response_code,
                       offset,
                       filename};
  return write_cdx_line(line);
}

// ---- The recorder the exchanges write through

// The record being built: its block in memory up to RECORD_IN_MEMORY bytes, beyond that in a
// temporary file, the length of the protocol head at its start, and what the response record of
// a request needs from it. Kept in a file, every record cost a write, a seek and two reads
// besides the archive's own writes: on the 5,000-page mirror of bench/mirror.sh (10,114 records
// of 1-3 KiB) the compressed archive's extra time over the plain mirror was 1.24 times what
// gzip -9 needs for the archive's bytes (the median of nine rounds' ratios), and 0.52 to 1.17
// times in three runs with the blocks in memory. Records written by a thread of their own, to
// overlap the compression with the crawl, made it 1.65: the second thread's wake-ups and where
// the scheduler put it cost the crawl and its server more than the work it took away. One file
// serves every large record in turn (a new file per record cost six system calls); it is
// emptied when a large record has left it big.
constexpr size_t RECORD_IN_MEMORY = 256 * 1024;
constexpr int64_t SCRATCH_KEEP = 16 << 20;

struct archive_recorder {
  // Made at the first record, so that a record that could not go on in it fails at its start.
  file_ptr scratch;
  int64_t high_water = 0;  // the file's size
  bool open = false;       // a record is being built
  bool spilled = false;    // its block is in `scratch`, not in `block`
  std::string block;
  int64_t size = 0;  // the record's bytes so far
  int64_t head_size = 0;
  time_t opened_at = 0;    // when the record was opened (an FTP file's capture began)
  std::string request_id;  // the last request record, which its response is concurrent to
  std::string request_date;
};

archive_recorder &recording() {
  static archive_recorder state;
  return state;
}

// Opens a record with `head`; an unended record before it is dropped.
retr_status open_record(void *, std::string_view head) {
  archive_recorder &r = recording();
  r.open = false;
  if (!r.scratch) {
    r.scratch = warc_tempfile();
    if (!r.scratch) return ST_WARC_TEMP_OPEN_FAILED;
  }
  if (r.spilled) {
    r.spilled = false;
    rewind(r.scratch.get());
    if (r.high_water > SCRATCH_KEEP) {
      if (ftruncate(fileno(r.scratch.get()), 0) != 0) return ST_WARC_TEMP_WRITE_FAILED;
      r.high_water = 0;
    }
  }
  r.block.assign(head);
  r.open = true;
  r.size = r.head_size = static_cast<int64_t>(head.size());
  r.opened_at = time(nullptr);
  return ST_OK;
}

bool record_bytes(void *, const char *data, size_t size) {
  archive_recorder &r = recording();
  if (!r.open) {
    errno = EBADF;
    return false;
  }
  FILE *fp = r.scratch.get();
  if (!r.spilled && r.block.size() + size > RECORD_IN_MEMORY) {
    // Marked first: after a write that fails the next record starts the file anew.
    r.spilled = true;
    std::string block = std::move(r.block);
    r.block = std::string();
    if (fwrite(block.data(), 1, block.size(), fp) != block.size()) return false;
  }
  if (!r.spilled)
    r.block.append(data, size);
  else if (size && fwrite(data, 1, size, fp) != size)
    return false;
  r.size += static_cast<int64_t>(size);
  return true;
}

// The URL of an exchange as records and CDX lines name it: without the password that its
// user-info may carry, which the archive would otherwise keep in the clear.
std::string uri_without_password(const char *text) {
  std::string uri = text ? text : "";
  size_t scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return uri;
  size_t start = scheme_end + 3;
  size_t end = uri.find_first_of("/?#", start);
  if (end == std::string::npos) end = uri.size();
  size_t at = uri.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return uri;
  size_t colon = uri.find(':', start);
  if (colon < at) uri.erase(colon, at - colon);
  return uri;
}

std::string_view or_empty(const char *text) { return text ? text : ""; }

bool write_open_record(const record_summary &s, const block_file &b) {
  archive_recorder &r = recording();
  std::string url = uri_without_password(s.url);
  switch (s.kind) {
    case RECORD_REQUEST:
      r.request_id = warc_uuid_str();
      r.request_date = warc_timestamp();
      // A request without a body has no payload to digest.
      return write_request(url, r.request_date, r.request_id, s.peer, b,
                           r.size > r.head_size ? r.head_size : -1);
    case RECORD_RESPONSE: {
      response_fields f{url,         r.request_date,           r.request_id,  s.peer,
                        r.head_size, or_empty(s.content_type), s.status_code, or_empty(s.location)};
      return write_response(f, b);
    }
    case RECORD_RESOURCE: {
      std::string date = warc_date(r.opened_at);
      warc_record_fields fields;
      fields.url = url;
      fields.timestamp = date;
      fields.ip = s.peer;
      return write_record("resource", fields, b, -1);
    }
  }
  return false;
}

// The temporary file's own write failure is told apart from the archive's: its buffered bytes
// may fail only now.
retr_status end_open_record(void *, const record_summary &summary) {
  archive_recorder &r = recording();
  if (!r.open) return ST_WARC_WRITE_FAILED;
  r.open = false;
  block_file b{-1, r.size, r.block.data()};
  if (r.spilled) {
    FILE *fp = r.scratch.get();
    if (fflush(fp) != 0 || ferror(fp)) return ST_WARC_TEMP_WRITE_FAILED;
    r.high_water = std::max(r.high_water, r.size);
    b = {fileno(fp), r.size, nullptr};
  }
  return write_open_record(summary, b) ? ST_OK : ST_WARC_WRITE_FAILED;
}

const recorder_ops archive_recorder_ops = {"warc", open_record, open_record, record_bytes,
                                           end_open_record};
const recorder archive = {&archive_recorder_ops, nullptr};

void stop_recording() {
  set_run_recorder(nullptr);
  recording() = archive_recorder();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

cdx_dedup_table::cdx_dedup_table() : by_digest(hash_table_new(1000, hash_digest, digest_equal)) {}
cdx_dedup_table::~cdx_dedup_table() = default;

std::unique_ptr<cdx_dedup_table> cdx_dedup_read(FILE *fp) {
  char *buffer = nullptr;
  size_t capacity = 0;
  auto table = read_cdx([&](std::string &line) {
    ssize_t n = getline(&buffer, &capacity, fp);
    if (n < 0) return false;
    line.assign(buffer, static_cast<size_t>(n));
    return true;
  });
  free(buffer);
  return table;
}

std::unique_ptr<cdx_dedup_table> cdx_dedup_parse(std::string_view text) {
  size_t pos = 0;
  return read_cdx([&](std::string &line) {
    if (pos >= text.size()) return false;
    size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    line.assign(text.substr(pos, end - pos));
    pos = end;
    return true;
  });
}

const cdx_record *cdx_dedup_lookup(const cdx_dedup_table &table, std::string_view digest) {
  if (digest.size() != SHA1_SIZE) return nullptr;
  return static_cast<const cdx_record *>(hash_table_get(*table.by_digest, digest.data()));
}

int cdx_dedup_count(const cdx_dedup_table &table) { return hash_table_count(*table.by_digest); }

file_ptr warc_tempfile() {
  const char *dir = P_tmpdir;
  const char *candidates[] = {getenv("TMPDIR"),
                              opt.warctempdir ? opt.warctempdir->c_str() : nullptr};
  for (const char *candidate : candidates) {
    if (directory_p(candidate)) {
      dir = candidate;
      break;
    }
  }
  std::string path = std::string(dir) + "/pelmoXXXXXX";
  if (path.size() > TEMP_NAME_MAX) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  int fd = mkstemp(path.data());
  if (fd < 0) return nullptr;
  unlink(path.c_str());
  FILE *fp = fdopen(fd, "w+b");
  if (!fp) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return file_ptr(fp);
}

std::string warc_timestamp() { return warc_date(time(nullptr)); }

// Record IDs are random (version 4) UUIDs, formatted by libuuid, whose bytes come from the
// kernel's generator as uuid_generate's do, but 256 IDs' worth at a time: uuid_generate made six
// system calls for each ID (3.6 us each, 36 ms for the 10,114 records of the 5,000-page mirror
// of bench/mirror.sh, where all of archiving adds about 0.25 s). A forked child starts on bytes
// of its own.
namespace {

constexpr size_t UUID_POOL = 256 * sizeof(uuid_t);

struct uuid_pool {
  unsigned char bytes[UUID_POOL];
  size_t used = UUID_POOL;
};

uuid_pool &random_ids() {
  static uuid_pool pool;
  static const bool reset_in_child =
      pthread_atfork(nullptr, nullptr, [] { random_ids().used = UUID_POOL; }) == 0;
  (void)reset_in_child;
  return pool;
}

bool fill_random(unsigned char *at, size_t size) {
  while (size > 0) {
    ssize_t n = getrandom(at, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string warc_uuid_str() {
  uuid_t uuid;
  uuid_pool &pool = random_ids();
  if (pool.used == UUID_POOL && fill_random(pool.bytes, UUID_POOL)) pool.used = 0;
  if (pool.used < UUID_POOL) {
    std::memcpy(uuid, pool.bytes + pool.used, sizeof uuid);
    pool.used += sizeof uuid;
    uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);  // version 4: random
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  } else {
    uuid_generate(uuid);
  }
  char text[37];
  uuid_unparse(uuid, text);
  return aprintf("<urn:uuid:%s>", text);
}

bool warc_write_request_record(std::string_view url, std::string_view timestamp,
                               std::string_view record_id, const ip_address *ip, FILE *body,
                               int64_t payload_offset) {
  block_file b;
  return writer().ok && block_of(body, &b) &&
         write_request(url, timestamp, record_id, ip, b, payload_offset);
}

bool warc_write_response_record(std::string_view url, std::string_view timestamp,
                                std::string_view concurrent_to, const ip_address *ip, FILE *body,
                                int64_t payload_offset, std::string_view mime_type,
                                int response_code, std::string_view redirect_location) {
  block_file b;
  if (!writer().ok || !block_of(body, &b)) return false;
  response_fields r{url,       timestamp,     concurrent_to,    ip, payload_offset,
                    mime_type, response_code, redirect_location};
  return write_response(r, b);
}

bool warc_write_resource_record(const warc_record_fields &fields, FILE *body,
                                int64_t payload_offset) {
  block_file b;
  return writer().ok && block_of(body, &b) && write_record("resource", fields, b, payload_offset);
}

bool warc_write_metadata_record(const warc_record_fields &fields, FILE *body,
                                int64_t payload_offset) {
  block_file b;
  return writer().ok && block_of(body, &b) && write_record("metadata", fields, b, payload_offset);
}

void warc_init() {
  if (!opt.warcfile) return;
  reset_writer();
  writer_state &w = writer();
  if (opt.warccdxdedup) {
    const char *path = opt.warccdxdedup->c_str();
    file_ptr fp(fopen(path, "r"));
    struct stat st;
    // A directory opens but does not read.
    if (!fp || fstat(fileno(fp.get()), &st) != 0 || S_ISDIR(st.st_mode)) {
      logprintf(LOG_UNLESS_QUIET, _("Could not read CDX file %s for deduplication.\n"),
                quote(path));
      exit(1);
    }
    w.dedup = cdx_dedup_read(fp.get());
  }
  w.manifest = warc_tempfile();
  if (!w.manifest) {
    logputs(LOG_UNLESS_QUIET, _("Could not open temporary WARC manifest file.\n"));
    exit(1);
  }
  if (opt.warckeeplog) {
    w.log_copy = warc_tempfile();
    if (!w.log_copy) {
      logputs(LOG_UNLESS_QUIET, _("Could not open temporary WARC log file.\n"));
      exit(1);
    }
    log_set_warc_log_fp(w.log_copy.get());
  }
  w.file_number = -1;
  if (!start_new_file(false)) {
    logputs(LOG_UNLESS_QUIET, _("Could not open WARC file.\n"));
    exit(1);
  }
  if (opt.warccdx) {
    std::string name = *opt.warcfile + ".cdx";
    w.cdx.reset(fopen(name.c_str(), "a"));
    if (!w.cdx || fputs(CDX_HEADER, w.cdx.get()) == EOF || fflush(w.cdx.get()) != 0) {
      logputs(LOG_UNLESS_QUIET, _("Could not open CDX file for output.\n"));
      exit(1);
    }
  }
  set_run_recorder(&archive);
}

void warc_close() {
  stop_recording();
  writer_state &w = writer();
  if (!w.archive) {
    reset_writer();
    return;
  }
  bool was_ok = w.ok;
  if (w.ok) write_closing_records();
  if (w.log_copy) log_set_warc_log_fp(nullptr);
  if (fclose(w.archive.release()) != 0) fail();
  if (w.cdx && fclose(w.cdx.release()) != 0) fail();
  bool failed = was_ok && !w.ok;
  reset_writer();
  if (failed) {
    logputs(LOG_UNLESS_QUIET, _("Cannot write to WARC file.\n"));
    inform_exit_status(ST_WARC_WRITE_FAILED);
  }
}
