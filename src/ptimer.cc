// Monotonic timers. The clock is chosen once per process: the monotonic clock when the system
// says it has one, then the monotonic clock untested, then the real-time clock. A timer re-bases
// itself when a reading comes out lower than the last one, so the real-time fallback cannot make
// it run backwards either.
#include "ptimer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

namespace {

constexpr double FALLBACK_RESOLUTION = 0.001;

bool clock_chosen = false;
clockid_t posix_clock_id = CLOCK_REALTIME;
double posix_clock_resolution = FALLBACK_RESOLUTION;

void posix_init(int (*getres)(clockid_t, timespec *)) {
  struct candidate {
    clockid_t id;
    bool needs_sysconf;
  };
  const candidate clocks[] = {
      {CLOCK_MONOTONIC, true}, {CLOCK_MONOTONIC, false}, {CLOCK_REALTIME, false}};
  clock_chosen = true;
  for (const candidate &c : clocks) {
    if (c.needs_sysconf && sysconf(_SC_MONOTONIC_CLOCK) <= 0) continue;
    timespec r;
    if (getres(c.id, &r) < 0) continue;
    posix_clock_id = c.id;
    posix_clock_resolution = r.tv_sec + r.tv_nsec / 1e9;
    if (posix_clock_resolution == 0) posix_clock_resolution = FALLBACK_RESOLUTION;
    return;
  }
  logprintf(LOG_UNLESS_QUIET, _("Cannot get REALTIME clock frequency: %s\n"), strerror(errno));
  posix_clock_id = CLOCK_REALTIME;
  posix_clock_resolution = FALLBACK_RESOLUTION;
}

timespec now() {
  if (!clock_chosen) posix_init(clock_getres);
  timespec ts;
  clock_gettime(posix_clock_id, &ts);
  return ts;
}

double seconds_between(const timespec &from, const timespec &to) {
  return (to.tv_sec - from.tv_sec) + (to.tv_nsec - from.tv_nsec) / 1e9;
}

}  // namespace

std::unique_ptr<ptimer> ptimer_new() {
  auto timer = std::make_unique<ptimer>();
  ptimer_reset(*timer);
  return timer;
}

void ptimer_reset(ptimer &timer) {
  timer.start = now();
  timer.last_reading = 0;
  timer.offset_at_start = 0;
}

double ptimer_measure(ptimer &timer) {
  timespec current = now();
  double elapsed = timer.offset_at_start + seconds_between(timer.start, current);
  if (elapsed < timer.last_reading) {
    // The clock went backwards: count on from the last value.
    timer.start = current;
    timer.offset_at_start = timer.last_reading;
    elapsed = timer.last_reading;
  }
  timer.last_reading = elapsed;
  return elapsed;
}

double ptimer_read(const ptimer &timer) { return timer.last_reading; }

double ptimer_resolution() {
  if (!clock_chosen) posix_init(clock_getres);
  return posix_clock_resolution;
}

void ptimer_choose_clock_for_testing(int (*getres)(clockid_t, timespec *)) { posix_init(getres); }
