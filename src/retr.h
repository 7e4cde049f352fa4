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

struct ptimer;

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

// Zeroes the limiter's window and sleep correction.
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
