// Portable fall-backs for C library functions that some systems lack: timegm (broken-down UTC
// time to seconds) and memrchr (last occurrence of a byte). The fall-backs are always built, under
// their own names, so that they stay tested; on systems without the library's own versions the
// usual names call them. No state, nothing blocks.
#pragma once

#include <cstddef>
#include <cstring>
#include <ctime>

// Seconds since 1970-01-01 00:00 UTC for a broken-down UTC time (Gregorian leap years); -1 for a
// year before 1970 or a month outside 0 to 11. Fields are taken as they are, not normalised, and
// tm_wday/tm_yday are ignored.
time_t cmpt_timegm(const struct tm *t);

// The last of the first `n` bytes of `s` equal to (unsigned char) `c`, or null.
void *cmpt_memrchr(const void *s, int c, size_t n);

#if !defined(__linux__) && !defined(__APPLE__) && !defined(__FreeBSD__) && !defined(__NetBSD__) && \
    !defined(__OpenBSD__) && !defined(__DragonFly__)
inline time_t timegm(struct tm *t) { return cmpt_timegm(t); }
#endif

#if !defined(__linux__) && !defined(__FreeBSD__) && !defined(__NetBSD__) && \
    !defined(__OpenBSD__) && !defined(__DragonFly__)
inline void *memrchr(const void *s, int c, size_t n) { return cmpt_memrchr(s, c, n); }
#endif
