// The transfer half of the retrieval core: it moves bytes from a connection to local files. The
// body reader shared by HTTP and FTP data connections (with the archive copy, the progress
// indicator, `limitrate` and `readtimeout`), the bandwidth limiter it calls, the reader of
// delimited protocol text (a response head, a reply line) that never consumes past the block, the
// document flags that travel along the retrieval chain, and what the protocol loops share between
// their tries: the pause, numbered backups and the file whose time is set.
//
// Layer: transfer, above the network layer (connect.h) and below the protocols; the retrieval
// driver that calls the protocols is retr.h.
//
// State kept across calls: the bandwidth limiter's window (reset at the start of every body read
// under a rate limit), the text of the last chunked-framing failure of fd_read_body, whether any
// retrieval of the process has paused yet, and whether an input-file URL has been seen.
//
// Blocking: fd_read_body, fd_read_hunk and fd_read_line wait for data under the `readtimeout`
// setting (fd_read_body also sleeps to honour `limitrate`); nothing here jumps out of a call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ptimer;
struct recorder;

// Document flags, passed by pointer along the retrieval chain (dispatcher, protocol loops,
// crawler). Bit 16 is the FTP loop's own; no other module sets or clears it.
enum {
  DOC_HTML = 1,        // Content-Type text/html or application/xhtml+xml (or an HTML suffix)
  DOC_RETRIEVED = 2,   // a 2xx answer, or the file is there already: the document may be used
  DOC_HEAD_ONLY = 4,   // send HEAD instead of the configured method (set by the loop)
  DOC_NO_CACHE = 8,    // ask caches for a fresh copy (set by the loop)
  DOC_EXT_ADDED = 32,  // ".html" or ".css" was appended to the local name
  DOC_CSS = 64         // Content-Type text/css
};

// ---------------------------------------------------------------------------------------------
// Body transfer

enum {
  BODY_EXACT_LENGTH = 1,  // stop after exactly `to_read` bytes
  BODY_SKIP_START = 2,    // the server ignored the resume: discard the first `start_pos` bytes
  BODY_CHUNKED = 4        // chunked transfer coding; the framing alone says where it ends
};

// Reads a body from `fd` and writes it to `out` and to the open record of `rec` (either may be
// null; the caller keeps the stream open and owns it). The recorder gets the body as received,
// chunk framing included, except bytes skipped with BODY_SKIP_START. `name` is the file name the
// progress indicator shows; `to_read` the expected length (0 when unknown); `start_pos` where the
// local file continues. Body bytes received (chunk framing not counted) are added to `*bytes_read`
// and bytes written to `*bytes_written` in every case, so a caller knows how much arrived before a
// failure; `*elapsed` receives the seconds taken (each of the three may be null). `out` is flushed
// before the return. Blocks while waiting for data (up to `readtimeout` of silence) and while
// sleeping to keep to `limitrate`.
// Result: 0 when the body ended (length reached, last chunk, or end of stream); -1 when reading
// failed, with errno set (ETIMEDOUT for a time-out, EPROTO for a broken chunked framing, see
// body_error_text); -2 when writing `out` failed; -3 when the recorder could not keep the bytes
// (errno telling why in both cases).
int fd_read_body(const char *name, int fd, FILE *out, int64_t to_read, int64_t start_pos,
                 int64_t *bytes_read, int64_t *bytes_written, double *elapsed, int flags,
                 const recorder *rec);

// The text to show for the last fd_read_body that returned -1 on `fd`: what was wrong with the
// chunked framing when that was the cause (a malformed chunk size, a body cut before its last
// chunk), else fd_errstr(fd). Valid until the next fd_read_body or fd_errstr call.
const char *body_error_text(int fd);

// Writes `buf` to `out` and the recorder `rec` (each if present), first discarding up to `*skip`
// bytes (decreasing `*skip`); adds the bytes written to `*written`. Skipped bytes reach neither.
// Result: 0 when written, 1 when there was nothing to write (neither output, or every byte
// skipped), -1 when `out` has its error indicator set, -2 when the recorder could not keep them.
// Nothing is flushed here; fd_read_body flushes `out` whenever a read has drained the connection,
// and when the body ends.
int write_data(FILE *out, const recorder *rec, const char *buf, int64_t len, int64_t *skip,
               int64_t *written);

// Zeroes the limiter's window and sleep correction, and sets the shortest sleep it takes from the
// `limitrate` setting (shorter ones are deferred and gathered).
void limit_bandwidth_reset();
// Accounts for `bytes` just read at the time `timer` last measured and sleeps (blocking) when
// the transfer runs ahead of `limitrate` bytes per second. Measures `timer` after a sleep.
void limit_bandwidth(int64_t bytes, ptimer &timer);

// ---------------------------------------------------------------------------------------------
// Delimited blocks of protocol text

// Looks at `peeked_len` bytes just peeked at `peeked`; the block so far starts at `start` (the
// earlier bytes lie between the two). Returns the position just past the end of the block, or
// null when the end is not among the peeked bytes.
using hunk_terminator = const char *(*)(const char *start, const char *peeked, int peeked_len);

// Reads from `fd` up to and including the end of a block, never consuming a byte beyond it,
// waiting under `readtimeout`. `size_hint` is the first buffer size; `max_size` (0: unlimited,
// else at least `size_hint`) the largest block accepted. On failure nothing is returned and
// errno tells why: 0 when the connection closed before any byte, ENOMEM when the block would
// exceed `max_size`, ETIMEDOUT or the transport's error otherwise. A connection closed inside a
// block gives what was read.
std::optional<std::string> fd_read_hunk(int fd, hunk_terminator terminator, int size_hint,
                                        int max_size);
// One line with its "\n" (at most 4096 bytes), as fd_read_hunk.
std::optional<std::string> fd_read_line(int fd);

// ---------------------------------------------------------------------------------------------
// Between and around retrievals

// Pauses before try `count` (1 for the first try of a URL) as the `wait`, `waitretry` and
// `randomwait` settings ask; the first call of the process never pauses. Blocks for the pause.
void sleep_between_retrievals(int count);
// The pause sleep_between_retrievals takes, in seconds: none for the first call of the process
// (`first_call`); a retry pauses count - 1 seconds up to `waitretry`; otherwise `wait`, scaled by
// 0.5 + random() for a first try under `randomwait` (`random` gives [0, 1)).
double retrieval_pause(int count, bool first_call, double (*random)());
// Shifts the numbered backups of `file` ('f.1' -> 'f.2', ... up to the `backups` setting) and
// renames `file` to 'f.1'. Does nothing when `file` exists but is not a regular file. Rename
// failures are ignored.
void rotate_backups(const char *file);
// True exactly once per process: for the first text given that has a URL scheme (an input file
// named by URL, whose downloads --delete-after spares).
bool input_file_url(const char *text);
// The file whose time is to be set: the `outputdocument` name when that is a regular file (`file`
// stays as it is when it is not), else `name`.
void set_local_file(std::optional<std::string> &file, const std::string &name);
