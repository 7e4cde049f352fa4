// The retrieval core. This half moves bytes from a connection to local files: the body reader
// shared by HTTP and FTP data connections (with the optional WARC copy, the progress indicator,
// `limitrate` and `readtimeout`), the bandwidth limiter it calls, the reader of delimited
// protocol text (a response head, a reply line) that never consumes past the block, and the
// rate texts of the result lines.
//
// State kept across calls: the bandwidth limiter's window (reset at the start of every body read
// under a rate limit) and the text of the last chunked-framing failure of fd_read_body.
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

#include "exits.h"

struct iri;
struct ptimer;
struct url;

// ---------------------------------------------------------------------------------------------
// Body transfer

enum {
  BODY_EXACT_LENGTH = 1,  // stop after exactly `to_read` bytes
  BODY_SKIP_START = 2,    // the server ignored the resume: discard the first `start_pos` bytes
  BODY_CHUNKED = 4        // chunked transfer coding; the framing alone says where it ends
};

// Reads a body from `fd` and writes it to `out` and `warc_out` (either may be null; the caller
// keeps both streams open and owns them). `name` is the file name the progress indicator shows;
// `to_read` the expected length (0 when unknown); `start_pos` where the local file continues.
// Body bytes received (chunk framing not counted) are added to `*bytes_read` and bytes written
// to `*bytes_written` in every case, so a caller knows how much arrived before a failure;
// `*elapsed` receives the seconds taken (each of the three may be null). Both streams are
// flushed before the return. Blocks while waiting for data (up to `readtimeout` of silence) and
// while sleeping to keep to `limitrate`.
// Result: 0 when the body ended (length reached, last chunk, or end of stream); -1 when reading
// failed, with errno set (ETIMEDOUT for a time-out, EPROTO for a broken chunked framing, see
// body_error_text); -2 when writing `out` failed; -3 when writing `warc_out` failed (errno
// telling why in both cases).
int fd_read_body(const char *name, int fd, FILE *out, int64_t to_read, int64_t start_pos,
                 int64_t *bytes_read, int64_t *bytes_written, double *elapsed, int flags,
                 FILE *warc_out);

// The text to show for the last fd_read_body that returned -1 on `fd`: what was wrong with the
// chunked framing when that was the cause (a malformed chunk size, a body cut before its last
// chunk), else fd_errstr(fd). Valid until the next fd_read_body or fd_errstr call.
const char *body_error_text(int fd);

// Writes `buf` to `out` and `warc_out` (each if present), first discarding up to `*skip` bytes
// (decreasing `*skip`); adds the bytes written to `*written`. Skipped bytes reach neither stream.
// Result: 0 when written, 1 when there was nothing to write (no stream, or every byte skipped),
// -1 when `out` has its error indicator set, -2 when `warc_out` has. Nothing is flushed here;
// fd_read_body flushes `out` whenever a read has drained the connection, and both streams when
// the body ends.
int write_data(FILE *out, FILE *warc_out, const char *buf, int64_t len, int64_t *skip,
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
// Transfer rates

// `bytes` over `seconds` (0 means half the timer resolution) scaled to a unit: 0 for B/s, 1 for
// KB/s, 2 for MB/s, 3 for GB/s (bits and powers of 1000 with the `reportspeed` setting), stored
// in `*units`. Both arguments must be non-negative.
double calc_rate(int64_t bytes, double seconds, int *units);
// The rate as printed in result lines: "2.00 KB/s", "146 KB/s".
std::string retr_rate(int64_t bytes, double seconds);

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
// The file whose time is to be set: the `outputdocument` name when that is a regular file (`file`
// stays as it is when it is not), else `name`.
void set_local_file(std::optional<std::string> &file, const std::string &name);

// ---------------------------------------------------------------------------------------------
// Retrieving a URL

// Retrieves one URL through the protocol loop of its scheme (or through the proxy that getproxy
// gives), following redirections up to `maxredirect`. `u` is the parsed URL and `url_text` its
// text as the caller has it. `local_file` (may be null) receives the saved file's name or nothing;
// `new_location` (may be null) receives the final URL text when a redirection was followed (or
// the non-UTF-8 fallback taken), else nothing; both are the caller's. `referer` null means the
// `referer` setting. `dt` (may be null) receives the DOC_* flags. `recursive` goes to the FTP
// loop. `i` is the URL's charset context; redirections reset it. With `register_status` the
// result is folded into the exit status. Every saved file is entered in the downloaded-file
// registry under the final URL. While a redirection turns a request into GET, the `method`,
// `bodydata` and `bodyfile` settings are cleared; they hold their values again on return. Blocks
// for the whole retrieval.
retr_status retrieve_url(const url &u, const char *url_text, std::optional<std::string> *local_file,
                         std::optional<std::string> *new_location, const char *referer, int *dt,
                         bool recursive, iri &i, bool register_status);

// Retrieves every URL listed in `file` ("-" for standard input), or in the document a URL names
// (fetched first; it also becomes the `base` setting when that is unset). `html` reads the list
// as HTML. `*count` receives the number of entries walked, skipped ones included. Returns the
// status of the last entry handled, ST_QUOTA_EXCEEDED when the quota stopped the walk between two
// entries, or ST_FILE_OPEN_ERROR (after the read error was logged) when the list could not be
// read at all; an empty list is ST_OK with a count of 0. Applies `deleteafter` to every file
// saved. Blocks for every retrieval.
retr_status retrieve_from_file(const char *file, bool html, int *count);

// The proxy URL text to use for `u` (from the scheme's setting, else its environment variable,
// shorthands rewritten), or nothing when `useproxy` is off, the host is in `noproxy` or none is
// set.
std::optional<std::string> getproxy(const url &u);
// Whether getproxy gives a proxy for `u`; false for null.
bool url_uses_proxy(const url *u);
// Whether some non-empty entry of `list` ends `host` (ignoring case); an empty list matches
// nothing.
bool no_proxy_match(std::string_view host, const std::vector<std::string> &list);
// True exactly once per process: for the first text given that has a URL scheme.
bool input_file_url(const char *text);
