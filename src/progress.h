// Progress indicators drawn while a body is received: rows of dots in the log (for log files and
// pipes) or one terminal line redrawn in place with name, percentage, bar, size, speed and time
// estimate. All output goes through the log at LOG_IF_PROGRESS. Also the transfer-rate texts,
// which the indicators and the result lines share (one precision rule for both).
//
// State kept across calls: the selected indicator and whether the user forced it, the
// redirection and window-size flags set by signal handlers, and the last measured screen width.
// Nothing here blocks beyond writing to the log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// One indicator per body transfer, from progress_create to progress_finish.
struct progress_indicator;

// True when the part of `setting` before the first ":" is a prefix of an indicator's name ("dot",
// "bar"); the empty type is a prefix of "dot".
bool valid_progress_implementation_p(std::string_view setting);
// Selects the indicator from a `progress` value "TYPE[:PARAMS]" (null means "bar"): "dot:STYLE"
// with STYLE one of default, binary, mega, giga; "bar:force" keeps the bar even where it does
// not fit (a log file, no terminal, TERM=emacs), "bar:noscroll" stops long names from scrolling.
// The value must be valid (valid_progress_implementation_p); anything else aborts.
void set_progress_implementation(const char *setting);
// Async-signal-safe (the SIGHUP/SIGUSR1 handler): the next indicator falls back to dots unless
// the choice was forced.
void progress_schedule_redirect();
// The SIGWINCH handler: the bar measures the terminal again at its next drawing.
void progress_handle_sigwinch(int sig);

// Frees an indicator without drawing anything more.
struct progress_deleter {
  void operator()(progress_indicator *p) const;
};
// The caller's indicator; dropping it without progress_finish frees it without a final drawing.
using progress_ptr = std::unique_ptr<progress_indicator, progress_deleter>;

// Creates an indicator for a body saved as `name`, with `initial` bytes already present and
// `total` expected (0 when unknown), and draws its start.
progress_ptr progress_create(const char *name, int64_t initial, int64_t total);
// True when the selected indicator is redrawn in place and should be updated while no data
// arrives.
bool progress_interactive_p();
// Records `howmuch` more bytes at `dltime` seconds into the transfer and redraws as needed.
void progress_update(progress_indicator &p, int64_t howmuch, double dltime);
// Draws the final state at `dltime`, then frees the indicator.
void progress_finish(progress_ptr p, double dltime);

// A duration in the short forms of the indicators: "59s", "1m 40s", "2h 5m", "3d 4h", "120d";
// `condensed` leaves out the blank between the two parts.
std::string eta_to_human_short(int secs, bool condensed);

// Transfer rates, as the indicators and the result lines of the protocol loops print them.

// `bytes` over `seconds` (0 means half the timer resolution) scaled to a unit: 0 for B/s, 1 for
// KB/s, 2 for MB/s, 3 for GB/s (bits and powers of 1000 with the `reportspeed` setting), stored
// in `*units`. Both arguments must be non-negative.
double calc_rate(int64_t bytes, double seconds, int *units);
// The rate as printed in result lines: "2.00 KB/s", "146 KB/s".
std::string retr_rate(int64_t bytes, double seconds);
