#include "ptimer.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "init.h"

namespace {

TEST(Ptimer, NewTimerReadsZeroAndMeasuresForward) {
  auto t = ptimer_new();
  EXPECT_EQ(ptimer_read(*t), 0.0);
  double previous = 0;
  for (int i = 0; i < 1000; i++) {
    double m = ptimer_measure(*t);
    ASSERT_GE(m, previous);
    EXPECT_EQ(ptimer_read(*t), m);
    previous = m;
  }
  ptimer_reset(*t);
  EXPECT_EQ(ptimer_read(*t), 0.0);
  EXPECT_GT(ptimer_resolution(), 0.0);
}

// A clock stepped back looks, to the timer, like a start time in the future.
TEST(Ptimer, ClockSteppedBackCountsOnFromTheLastValue) {
  auto t = ptimer_new();
  t->start.tv_sec -= 5;  // the timer has been running for five seconds
  double before = ptimer_measure(*t);
  ASSERT_GE(before, 5.0);

  t->start.tv_sec += 3600;  // the clock jumps back an hour
  double after = ptimer_measure(*t);
  EXPECT_EQ(after, before);
  EXPECT_EQ(t->offset_at_start, before);

  double later = ptimer_measure(*t);  // re-based: counts on from `before`, not from -3600
  EXPECT_GE(later, before);
  EXPECT_LT(later, before + 3000);
}

int failing_getres(clockid_t, timespec *) {
  errno = EINVAL;
  return -1;
}

int zero_getres(clockid_t, timespec *res) {
  res->tv_sec = 0;
  res->tv_nsec = 0;
  return 0;
}

TEST(PtimerClock, NoUsableClockWarnsOnceAndFallsBackToMilliseconds) {
  testing::internal::CaptureStderr();
  ptimer_choose_clock_for_testing(failing_getres);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Cannot get REALTIME clock frequency: Invalid argument\n");
  EXPECT_EQ(ptimer_resolution(), 0.001);

  testing::internal::CaptureStderr();
  auto t = ptimer_new();
  double a = ptimer_measure(*t);
  double b = ptimer_measure(*t);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // only the one warning
  EXPECT_GE(b, a);

  opt.quiet = true;
  testing::internal::CaptureStderr();
  ptimer_choose_clock_for_testing(failing_getres);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  opt.quiet = false;

  ptimer_choose_clock_for_testing(zero_getres);
  EXPECT_EQ(ptimer_resolution(), 0.001);  // a reported resolution of 0 is not believed
  ptimer_choose_clock_for_testing(clock_getres);
}

}  // namespace
