// The leveled log, its ring of saved lines and the signal-driven move to "pelmo-log"; quoting and
// display escapes for messages.
//
// Module state lives in the anonymous namespace below: the log stream, the two copy streams (the
// WARC writer's and a unit test's), the 24-line ring (filled only while the log is a terminal), the
// redirection request set by the signal handler, and the buffers that quote_n and the escapes hand
// out.
#include "log.h"

#include <langinfo.h>
#include <unistd.h>
#include <wchar.h>
#include <wctype.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "files.h"
#include "options.h"

namespace {

constexpr int SAVED_LOG_LINES = 24;

FILE *logfp = nullptr;
FILE *warclogfp = nullptr;  // the WARC writer's copy of the log
FILE *testlogfp = nullptr;  // a unit test's copy of the log

// Runs `fn` on each copy stream that is set.
template <class F>
void for_each_copy(F fn) {
  if (warclogfp) fn(warclogfp);
  if (testlogfp) fn(testlogfp);
}

bool copies_p() { return warclogfp || testlogfp; }
bool inhibit_logging = false;
// On while messages are also copied into the ring. log_request_redirect_output tests it too, so a
// signal arms a redirection only while lines are being saved.
bool save_context_p = false;
bool flush_log_p = true;
// Text has been written without a flush since flushing was turned off; log_set_flush uses this to
// decide whether switching it back on must flush.
bool needs_flushing = false;

std::array<std::string, SAVED_LOG_LINES> log_lines;
std::array<bool, SAVED_LOG_LINES> log_line_used{};
// Slot being filled, or the next to fill when no line is unfinished; -1 means the ring is empty.
int log_line_current = -1;
// The current slot holds a line still lacking its newline, so the next segment is appended there
// instead of replacing the slot.
bool trailing_line = false;

enum { RR_NONE = 0, RR_REQUESTED = 1, RR_DONE = 2 };
// Moves from none to requested to done and never back, so a run redirects its log at most once.
volatile sig_atomic_t redirect_request = RR_NONE;
const char *volatile redirect_request_signal_name = nullptr;

// Before log_init, messages fall back to standard error; a null result means logging is off.
FILE *get_log_fp() {
  if (inhibit_logging) return nullptr;
  if (logfp) return logfp;
  return stderr;
}

// Cuts `text` into newline-terminated segments and adds each to the ring; a line written in
// several pieces occupies one slot.
void saved_append_1(std::string_view segment) {
  if (segment.empty()) return;
  if (trailing_line) {
    log_lines[log_line_current].append(segment);
  } else {
    if (log_line_current == -1) log_line_current = 0;
    log_lines[log_line_current].assign(segment);
    log_line_used[log_line_current] = true;
  }
  if (segment.back() == '\n') {
    trailing_line = false;
    // Once the ring has wrapped, the slot moved to holds the oldest line, which the next segment
    // overwrites.
    log_line_current = (log_line_current + 1) % SAVED_LOG_LINES;
  } else {
    trailing_line = true;
  }
}

void saved_append(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    saved_append_1(text.substr(0, len));
    text.remove_prefix(len);
  }
}

void free_log_lines() {
  for (int i = 0; i < SAVED_LOG_LINES; i++) {
    log_lines[i].clear();
    log_lines[i].shrink_to_fit();
    log_line_used[i] = false;
  }
  log_line_current = -1;
  trailing_line = false;
}

// Slots in ring order, oldest first, with the unfinished line last.
std::vector<int> ring_order() {
  std::vector<int> order;
  if (log_line_current == -1) return order;
  int start = trailing_line ? (log_line_current + 1) % SAVED_LOG_LINES : log_line_current;
  for (int k = 0; k < SAVED_LOG_LINES; k++) {
    int i = (start + k) % SAVED_LOG_LINES;
    if (k > 0 && i == log_line_current) break;
    if (log_line_used[i]) order.push_back(i);
  }
  if (trailing_line) order.push_back(log_line_current);
  return order;
}

void log_dump_context() {
  FILE *fp = get_log_fp();
  if (!fp || log_line_current == -1) return;
  for (int i : ring_order()) {
    fputs(log_lines[i].c_str(), fp);
    for_each_copy([&](FILE *copy) { fputs(log_lines[i].c_str(), copy); });
  }
  fflush(fp);
  for_each_copy(fflush);
}

void redirect_output() {
  std::string name;
  FILE *fp = unique_create("pelmo-log", false, &name);
  if (fp) {
    fprintf(stderr, _("\n%s received, redirecting output to %s.\n"), redirect_request_signal_name,
            quote(name));
    // Must come before the dump, which asks get_log_fp for its stream and would otherwise repeat
    // the lines on the old one.
    logfp = fp;
    log_dump_context();
  } else {
    // Saved first because the fprintf calls below may change errno.
    int err = errno;
    fprintf(stderr, _("\n%s received.\n"), redirect_request_signal_name);
    fprintf(stderr, _("%s: %s; disabling logging.\n"), "pelmo-log", strerror(err));
    inhibit_logging = true;
  }
  save_context_p = false;
}

// The signal handler merely leaves a request, since opening files and using stdio are not
// async-signal-safe. The logging calls come through here and do the work in normal context, so the
// move happens at the next message, not at the signal.
void check_redirect_output() {
  if (redirect_request == RR_REQUESTED) {
    redirect_request = RR_DONE;
    redirect_output();
  }
}

bool level_passes(log_options level) {
  switch (level) {
    case LOG_IF_VERBOSE:
      return opt.verbose != 0;
    case LOG_UNLESS_QUIET:
      return !opt.quiet;
    case LOG_IF_TERSE:
      return !opt.verbose && !opt.quiet;
    case LOG_IF_PROGRESS:
      return opt.showprogress;
    default:
      return true;
  }
}

void flush_or_mark(FILE *fp) {
  if (flush_log_p) {
    fflush(fp);
    for_each_copy(fflush);
    needs_flushing = false;
  } else {
    needs_flushing = true;
  }
}

void write_text(FILE *fp, std::string_view text) {
  fwrite(text.data(), 1, text.size(), fp);
  for_each_copy([&](FILE *copy) { fwrite(text.data(), 1, text.size(), copy); });
  if (save_context_p) saved_append(text);
  flush_or_mark(fp);
}

// Formats and writes one message; returns false when the write to the log failed.
bool log_vprintf(const char *format, va_list args) {
  FILE *fp = get_log_fp();
  if (!fp) return true;
  // With nothing to save or copy, the message is formatted straight into the stream; otherwise the
  // text is needed in memory for several destinations.
  if (!save_context_p && !copies_p()) {
    clearerr(fp);
    vfprintf(fp, format, args);
    flush_or_mark(fp);
    return !ferror(fp);
  }
  std::string buffer(128, '\0');
  for (;;) {
    va_list copy;
    // vsnprintf consumes its argument list, and a second round needs it again from the start.
    va_copy(copy, args);
    int n = vsnprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (n < 0) {
      buffer.resize(buffer.size() * 2);
    } else if (static_cast<size_t>(n) >= buffer.size()) {
      // n leaves out the terminating null, so a message of exactly 128 bytes does not fit in the
      // 128-byte buffer and is formatted again with 129.
      buffer.resize(n + 1);
    } else {
      buffer.resize(n);
      break;
    }
  }
  // Clears an earlier error, so that the result speaks for this message alone.
  clearerr(fp);
  write_text(fp, buffer);
  return !ferror(fp);
}

// A log whose reader has gone ends the program with status 1; other write errors are ignored.
void exit_on_broken_pipe(bool ok) {
  if (!ok && errno == EPIPE) exit(1);
}

// Quotation marks: the catalogue's translations of "`" and "'" when it has them, else by charset.
struct quote_marks {
  const char *left;
  const char *right;
};

quote_marks locale_quote_marks() {
  const char *left = gettext("`");
  const char *right = gettext("'");
  // One translated mark is enough for the catalogue's pair to be used.
  if (strcmp(left, "`") != 0 || strcmp(right, "'") != 0) return {left, right};
  const char *codeset = nl_langinfo(CODESET);
  if (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0)
    return {"\xe2\x80\x98", "\xe2\x80\x99"};
  if (strcasecmp(codeset, "GB18030") == 0) return {"\xa1\xae", "\xa1\xaf"};
  return {"'", "'"};
}

// Byte 10 becomes \n through letters[3]; byte 27 has no letter and becomes \033, always three
// octal digits.
void append_escape(std::string &out, unsigned char c) {
  static const char letters[] = "abtnvfr";  // \a=7 .. \r=13
  out += '\\';
  if (c >= 7 && c <= 13) {
    out += letters[c - 7];
  } else {
    out += static_cast<char>('0' + ((c >> 6) & 7));
    out += static_cast<char>('0' + ((c >> 3) & 7));
    out += static_cast<char>('0' + (c & 7));
  }
}

std::string quote_text(std::string_view text) {
  quote_marks marks = locale_quote_marks();
  std::string out = marks.left;
  mbstate_t state{};
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = text[i];
    if (c < 0x80) {
      if (c >= 32 && c < 127)
        out += static_cast<char>(c);
      else
        append_escape(out, c);
      i++;
      continue;
    }
    wchar_t wc;
    size_t n = mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0 || !iswprint(wc)) {
      // After a failed or incomplete sequence the state is unusable. Resetting it and stepping one
      // byte lets decoding resume at the next byte.
      state = mbstate_t{};
      append_escape(out, c);
      i++;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  out += marks.right;
  return out;
}

// A deque never moves its elements as it grows, so earlier slots stay valid while a later one
// is first used.
std::deque<std::string> quote_slots;

// Results are reused in turn, so an escaped text stays valid through two further escaping calls,
// and one message can hold three.
std::array<std::string, 3> escape_ring;
int escape_ring_index = 0;

const char *escnonprint_internal(const char *text, int base) {
  const char *p = text;
  for (; *p; p++)
    if (static_cast<unsigned char>(*p) < 32 || static_cast<unsigned char>(*p) > 126) break;
  // Clean text is returned as the caller's own pointer, without using a slot, so it lives only as
  // long as the argument.
  if (!*p) return text;
  if (base != 8 && base != 16) abort();
  std::string &out = escape_ring[escape_ring_index];
  escape_ring_index = (escape_ring_index + 1) % 3;
  out.clear();
  static const char hex[] = "0123456789ABCDEF";
  // Byte 0xE9 gives \351 in base 8 and %E9 in base 16. Backslashes and percent signs already in
  // the text are copied unchanged.
  for (p = text; *p; p++) {
    unsigned char c = *p;
    if (c >= 32 && c <= 126) {
      out += static_cast<char>(c);
    } else if (base == 8) {
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out.c_str();
}

}  // namespace

void logputs(log_options level, const char *text) {
  check_redirect_output();
  FILE *fp = get_log_fp();
  if (!fp || !level_passes(level)) return;
  write_text(fp, text);
}

void logprintf(log_options level, const char *format, ...) {
  check_redirect_output();
  if (inhibit_logging || !level_passes(level)) return;
  va_list args;
  va_start(args, format);
  bool ok = log_vprintf(format, args);
  va_end(args);
  exit_on_broken_pipe(ok);
}

void debug_logprintf(const char *format, ...) {
  if (!opt.debug) return;
  check_redirect_output();
  if (inhibit_logging) return;
  va_list args;
  va_start(args, format);
  // The result is dropped: a broken pipe met by a debug message does not end the run.
  log_vprintf(format, args);
  va_end(args);
}

void logflush() {
  FILE *fp = get_log_fp();
  if (fp) fflush(fp);
  for_each_copy(fflush);
  needs_flushing = false;
}

void log_set_flush(bool flush) {
  if (flush == flush_log_p) return;
  if (flush && needs_flushing) logflush();
  flush_log_p = flush;
}

bool log_set_save_context(bool save) {
  bool old = save_context_p;
  save_context_p = save;
  return old;
}

void log_set_warc_log_fp(FILE *fp) { warclogfp = fp; }

void log_set_test_copy_fp(FILE *fp) { testlogfp = fp; }

void log_init(const char *file, bool append) {
  if (file) {
    logfp = fopen(file, append ? "a" : "w");
    if (!logfp) {
      fprintf(stderr, "%s: %s: %s\n", exec_name, file, strerror(errno));
      exit(1);
    }
  } else {
    logfp = stderr;
    // Lines are saved just for a terminal, where a later redirection can carry the recent context
    // into the file.
    save_context_p = isatty(fileno(stderr));
  }
}

void log_close() {
  if (logfp && logfp != stderr) fclose(logfp);
  logfp = nullptr;
  // Without this, get_log_fp would fall back to standard error once logfp is null. log_init does
  // not switch it off again.
  inhibit_logging = true;
  save_context_p = false;
  free_log_lines();
}

// Keeps the pointer, not a copy, so the name must outlive the call.
void log_request_redirect_output(const char *signal_name) {
  if (redirect_request == RR_NONE && save_context_p) redirect_request = RR_REQUESTED;
  redirect_request_signal_name = signal_name;
}

std::vector<std::string> log_saved_lines() {
  std::vector<std::string> lines;
  for (int i : ring_order()) lines.push_back(log_lines[i]);
  return lines;
}

// The pointer is valid until the same n is used again, so two quoted texts in one message need
// different numbers, as do_conversion does with 0 and 1.
const char *quote_n(int n, std::string_view text) {
  if (n < 0) abort();
  if (static_cast<size_t>(n) >= quote_slots.size()) quote_slots.resize(n + 1);
  quote_slots[n] = quote_text(text);
  return quote_slots[n].c_str();
}

// Shares slot 0 with quote_n(0, ...), so use it once per message.
const char *quote(std::string_view text) { return quote_n(0, text); }

const char *escnonprint(const char *text) { return escnonprint_internal(text, 8); }

const char *escnonprint_uri(const char *text) { return escnonprint_internal(text, 16); }
