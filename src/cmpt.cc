// Fall-back implementations of timegm and memrchr; see cmpt.h for when they replace the library's.
#include "cmpt.h"

namespace {

bool leap_year_p(long long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Leap years from year 1 up to and including `year`.
long long leap_years_through(long long year) { return year / 4 - year / 100 + year / 400; }

}  // namespace

time_t cmpt_timegm(const struct tm *t) {
  static const int days_before_month[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  if (t->tm_year < 70 || t->tm_mon < 0 || t->tm_mon > 11) return -1;
  long long year = 1900LL + t->tm_year;
  long long days = 365 * (year - 1970) + leap_years_through(year - 1) - leap_years_through(1969);
  days += days_before_month[t->tm_mon];
  if (t->tm_mon > 1 && leap_year_p(year)) days++;
  days += t->tm_mday - 1;
  long long seconds = ((days * 24 + t->tm_hour) * 60 + t->tm_min) * 60LL + t->tm_sec;
  return static_cast<time_t>(seconds);
}

void *cmpt_memrchr(const void *s, int c, size_t n) {
  const unsigned char *p = static_cast<const unsigned char *>(s);
  const unsigned char byte = static_cast<unsigned char>(c);
  while (n-- > 0)
    if (p[n] == byte) return const_cast<unsigned char *>(p + n);
  return nullptr;
}
