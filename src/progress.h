// Progress indicators drawn while a body is received: rows of dots in the log (for log files and
// pipes) or one terminal line redrawn in place with name, percentage, bar, size, speed and time
// estimate. All output goes through the log at LOG_IF_PROGRESS.
//
// State kept across calls: the selected indicator and whether the user forced it, the
// redirection and window-size flags set by signal handlers, and the last measured screen width.
// Nothing here blocks beyond writing to the log.
#pragma once

#include <cstdint>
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

// Creates an indicator for a body saved as `name`, with `initial` bytes already present and
// `total` expected (0 when unknown), and draws its start. progress_finish frees it.
progress_indicator *progress_create(const char *name, int64_t initial, int64_t total);
// True when the selected indicator is redrawn in place and should be updated while no data
// arrives.
bool progress_interactive_p();
// Records `howmuch` more bytes at `dltime` seconds into the transfer and redraws as needed.
void progress_update(progress_indicator *p, int64_t howmuch, double dltime);
// Draws the final state at `dltime` and frees `p`.
void progress_finish(progress_indicator *p, double dltime);

// A duration in the short forms of the indicators: "59s", "1m 40s", "2h 5m", "3d 4h", "120d";
// `condensed` leaves out the blank between the two parts.
std::string eta_to_human_short(int secs, bool condensed);
