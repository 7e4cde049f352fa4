/*
 * Checks a conversion from broken-down UTC time to seconds since 1970 against a fixed table and
 * the C library, and a backward byte search against known positions. The tests share no state and
 * can run in any order.
 */
#include "cmpt.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Takes the full year but a month counted from 0, as struct tm does: 1972, 1, 29 is 29 February.
// The remaining fields, tm_isdst among them, stay zero.
struct tm make_tm(int year, int mon, int mday, int hour, int min, int sec) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

TEST(CmptTimegm, KnownInstants) {
  struct row {
    int year, mon, mday, hour, min, sec;
    time_t expected;
  };
  const row rows[] = {
      {1970, 0, 1, 0, 0, 0, 0},
      {1970, 0, 1, 0, 0, 1, 1},
      {1970, 11, 31, 23, 59, 59, 31535999},
      {1972, 1, 29, 12, 0, 0, 68212800},  // leap day
      {1972, 2, 1, 0, 0, 0, 68256000},    // the day after it
      {2000, 1, 29, 0, 0, 0, 951782400},  // divisible by 400: leap
      {2100, 2, 1, 0, 0, 0, 4107542400},  // divisible by 100: not leap
      {2001, 8, 9, 1, 46, 40, 1000000000},
      {2038, 0, 19, 3, 14, 8, 2147483648LL},  // past 32-bit time
  };
  for (const row &r : rows) {
    struct tm t = make_tm(r.year, r.mon, r.mday, r.hour, r.min, r.sec);
    EXPECT_EQ(cmpt_timegm(&t), r.expected) << r.year << "-" << r.mon << "-" << r.mday;
    // timegm may normalize the struct it is given, so it works on a copy and t stays as the table
    // row made it.
    struct tm copy = t;
    EXPECT_EQ(cmpt_timegm(&t), timegm(&copy)) << "agrees with the C library";
  }
}

TEST(CmptTimegm, RefusesYearsBefore1970AndBadMonths) {
  struct tm t = make_tm(1969, 11, 31, 23, 59, 59);
  EXPECT_EQ(cmpt_timegm(&t), -1);
  // Months run from 0 to 11, so 12 is the first value past December; it is refused, not carried
  // into 1991.
  t = make_tm(1990, 12, 1, 0, 0, 0);
  EXPECT_EQ(cmpt_timegm(&t), -1);
  t = make_tm(1990, -1, 1, 0, 0, 0);
  EXPECT_EQ(cmpt_timegm(&t), -1);
}

TEST(CmptMemrchr, FindsTheLastOccurrence) {
  const char text[] = "a/b/c";
  EXPECT_EQ(cmpt_memrchr(text, '/', 5), text + 3);
  EXPECT_EQ(cmpt_memrchr(text, '/', 3), text + 1);  // only the first n bytes count
  EXPECT_EQ(cmpt_memrchr(text, 'a', 5), text);
  EXPECT_EQ(cmpt_memrchr(text, 'x', 5), nullptr);
  EXPECT_EQ(cmpt_memrchr(text, 'a', 0), nullptr);
  const unsigned char high[] = {0x10, 0xff, 0x20};
  EXPECT_EQ(cmpt_memrchr(high, 0xff, 3), high + 1);
  EXPECT_EQ(cmpt_memrchr(high, -1, 3), high + 1);  // compared as unsigned char
}

}  // namespace
