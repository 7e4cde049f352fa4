// Elapsed-time measurement for transfers, progress indicators, bandwidth limiting and the run
// totals: seconds (as a double) since a timer was created or reset, from the best clock the system
// offers, never running backwards even when that clock is stepped back.
//
// Process-wide state: the chosen clock and its resolution, picked once on first use. Timers
// themselves are plain records owned by whoever made them. Nothing here blocks.
#pragma once

#include <time.h>

#include <memory>

struct ptimer {
  timespec start;          // clock reading at reset, or at the last re-basing
  double last_reading;     // result of the last ptimer_measure
  double offset_at_start;  // seconds counted before `start`; non-zero only after a re-basing
};

// A new timer, already reset. The caller owns it; destroying is the unique_ptr's.
std::unique_ptr<ptimer> ptimer_new();
// Restarts the count at 0 from now.
void ptimer_reset(ptimer &timer);
// Reads the clock, remembers and returns the seconds elapsed; never less than the last result.
double ptimer_measure(ptimer &timer);
// The last ptimer_measure result (0 after a reset), without reading the clock.
double ptimer_read(const ptimer &timer);
// Resolution of the chosen clock, in seconds.
double ptimer_resolution();

// Chooses the clock again with `getres` in place of clock_getres. Only for tests that need a
// clock whose resolution query fails; production code never calls it.
void ptimer_choose_clock_for_testing(int (*getres)(clockid_t, timespec *));
