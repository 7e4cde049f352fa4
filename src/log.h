// The leveled log: every user-visible message except --help/--version and a few start-up errors.
//
// State kept across calls: the log stream (standard error until log_init names a file), an
// optional copy stream for the WARC writer (and one for unit tests), a ring of the last 24 lines
// written while the log is a terminal (so that SIGHUP/SIGUSR1 can move output to "pelmo-log" with
// recent context), and the signal-driven redirection state. Signal handlers only record a
// request; the file work is done at the next logging call. None of these calls block beyond the
// write itself.
//
// Also here: the quoting of user-supplied values in messages (quote, quote_n) and the display
// escapes for text received from servers (escnonprint, escnonprint_uri).
#pragma once

#include <libintl.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#define _(text) gettext(text)
#define N_(text) text

enum log_options {
  LOG_IF_VERBOSE = 0,    // written when `verbose` is on
  LOG_UNLESS_QUIET = 1,  // written unless `quiet`
  LOG_IF_TERSE = 2,      // written when neither `verbose` nor `quiet`
  LOG_ALWAYS_SHOWN = 3,  // always
  LOG_IF_PROGRESS = 4    // written when `showprogress`, whatever `quiet` says
};

void logputs(log_options level, const char *text);
void logprintf(log_options level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Written only when the `debug` setting is on; no level filter.
void debug_logprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void logflush();
void log_set_flush(bool flush);
bool log_set_save_context(bool save);  // returns the previous value
void log_set_warc_log_fp(FILE *fp);    // null clears; the caller keeps ownership
// For unit tests only: a copy stream of their own, so that a test can read what is logged while
// the WARC writer's slot stays its own. Null clears; the caller keeps ownership.
void log_set_test_copy_fp(FILE *fp);
// Opens the log: `file` null means standard error. Exits 1 when the file cannot be opened.
void log_init(const char *file, bool append);
void log_close();
// Async-signal-safe: only records the request and the signal name (a static string).
void log_request_redirect_output(const char *signal_name);

// The value between the locale's quotation marks with unprintable characters escaped. The result
// lives in slot `n` until the next quote_n call with the same n; quote uses slot 0.
const char *quote(std::string_view text);
const char *quote_n(int n, std::string_view text);

// When `text` is printable ASCII, `text` itself comes back. Otherwise a copy in one of three
// rotating buffers (valid until the third call after) with each other byte written as "\ooo"
// (escnonprint) or "%XX" (escnonprint_uri).
const char *escnonprint(const char *text);
const char *escnonprint_uri(const char *text);

// The saved lines, oldest first, each as written (an unfinished last line without its newline).
std::vector<std::string> log_saved_lines();
