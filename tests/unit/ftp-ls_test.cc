#include "ftp-ls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "init.h"
#include "url.h"

namespace {

// Every stamp below is read in UTC, whatever the machine's zone.
const bool utc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

time_t utc_time(int year, int month, int day, int hour = 0, int min = 0, int sec = 0) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return timegm(&t);
}

// 15 June 2024, noon: a date without a year lies in the twelve months before it.
const time_t now = utc_time(2024, 6, 15, 12);

std::vector<listing_entry> as_vector(const listing &l) { return {l.begin(), l.end()}; }

TEST(FtpListing, UnixLines) {
  struct unix_case {
    const char *line;
    entry_type type;
    const char *name;
    int64_t size;
    int perms;
    time_t stamp;
    time_precision precision;
    const char *target;
  } cases[] = {
      {"drwxr-xr-x   2 user group   4096 Mar  3 12:05 pub", ENTRY_DIRECTORY, "pub", 4096, 0755,
       utc_time(2024, 3, 3, 12, 5), TIME_HOUR_MIN, nullptr},
      // A month later in the year than now belongs to the year before.
      {"-rw-r--r-- 1 u g 10 Aug  1 09:00 old", ENTRY_FILE, "old", 10, 0644, utc_time(2023, 8, 1, 9),
       TIME_HOUR_MIN, nullptr},
      {"-rw-r--r-- 1 u g 1234 Dec 24  2003 notes.txt", ENTRY_FILE, "notes.txt", 1234, 0644,
       utc_time(2003, 12, 24), TIME_DAY, nullptr},
      {"lrwxrwxrwx 1 u g 7 Jan 1 00:00 cur -> release", ENTRY_SYMLINK, "cur", 7, 0777,
       utc_time(2024, 1, 1), TIME_HOUR_MIN, "release"},
      {"-rw-r--r-- 1 u g 5 Feb 29 2020 my  file.txt", ENTRY_FILE, "my  file.txt", 5, 0644,
       utc_time(2020, 2, 29), TIME_DAY, nullptr},
      {"-rwxr-xr-x 1 u g 5 May 5 2020 run*", ENTRY_FILE, "run", 5, 0755, utc_time(2020, 5, 5),
       TIME_DAY, nullptr},
      {"-rw-r--r-- 1 u g 5 May 5 2020 star*", ENTRY_FILE, "star*", 5, 0644, utc_time(2020, 5, 5),
       TIME_DAY, nullptr},
      {"drwxr-xr-x 1 u g 0 May 5 2020 dir/", ENTRY_DIRECTORY, "dir", 0, 0755, utc_time(2020, 5, 5),
       TIME_DAY, nullptr},
      {"-rw-r--r--\t1 u g 99999999999999999999 May 5 2020 huge", ENTRY_FILE, "huge", 0, 0644,
       utc_time(2020, 5, 5), TIME_DAY, nullptr},
      {"-rw-r--r-- 1 u g 9 Jun 1 10:11:12 secs", ENTRY_FILE, "secs", 9, 0644,
       utc_time(2024, 6, 1, 10, 11, 12), TIME_HOUR_MIN, nullptr},
      {"prw-r--r-- 1 u g 0 Jun 1 2001 fifo", ENTRY_UNKNOWN, "fifo", 0, 0644, utc_time(2001, 6, 1),
       TIME_DAY, nullptr},
  };
  for (const unix_case &uc : cases) {
    std::vector<listing_entry> got =
        as_vector(ftp_parse_unix_ls_text(std::string(uc.line) + "\r\n", false, now));
    ASSERT_EQ(got.size(), 1u) << uc.line;
    const listing_entry &e = got[0];
    EXPECT_EQ(e.type, uc.type) << uc.line;
    EXPECT_EQ(e.name, uc.name) << uc.line;
    EXPECT_EQ(e.size, uc.size) << uc.line;
    EXPECT_EQ(e.perms, uc.perms) << uc.line;
    EXPECT_EQ(e.mod_time, uc.stamp) << uc.line;
    EXPECT_EQ(e.stamp_kind, uc.precision) << uc.line;
    EXPECT_EQ(e.link_target, uc.target ? std::optional<std::string>(uc.target) : std::nullopt)
        << uc.line;
  }
}

TEST(FtpListing, UnixLinesSkipped) {
  const char *text =
      "total 48\n"
      "TOTAL 12\n"
      "drwxr-xr-x 2 u g 4096 Mar 3 12:05 .\n"
      "drwxr-xr-x 2 u g 4096 Mar 3 12:05 ..\n"
      "lrwxrwxrwx 1 u g 7 Jan 1 00:00 no-arrow\n"
      "-rw-r--r-- Jan 1 00:00 month-right-after-perms\n"
      "-rw-r--r-- 1 u g 5 Jan 1 00:00\n"
      "\n"
      "   \n"
      "-rw-r--r-- 1 u g 5 Jan 1 00:00 kept\n";
  std::vector<listing_entry> got = as_vector(ftp_parse_unix_ls_text(text, false, now));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "kept");
}

TEST(FtpListing, UnixWithoutPermissions) {
  listing got = ftp_parse_unix_ls_text(
      "-rwx------ 1 u g 5 Jan 1 2020 f\ndrwx------ 1 u g 5 Jan 1 2020 d\n", true, now);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.front().perms, 0644);
  EXPECT_EQ(got.back().perms, 0755);
}

// A Windows line: the name starts two columns after the end of a 17-character date and time
// (39), or of a 19-character one with a four-digit year (41).
std::string nt_line(const std::string &when, const std::string &field, const std::string &name) {
  std::string line = when + "       " + field;
  line.resize(when.size() + 22, ' ');
  return line + name;
}

TEST(FtpListing, WindowsLines) {
  struct nt_case {
    std::string line;
    entry_type type;
    const char *name;
    int64_t size;
    time_t stamp;
  } cases[] = {
      {"12-25-05  09:30PM       <DIR>          Docs", ENTRY_DIRECTORY, "Docs", 0,
       utc_time(2005, 12, 25, 21, 30)},
      {nt_line("01-02-99  12:05AM", "1048576", "old file.zip"), ENTRY_FILE, "old file.zip", 1048576,
       utc_time(1999, 1, 2, 0, 5)},
      {nt_line("07-04-2021  12:15PM", "123456", "four.txt"), ENTRY_FILE, "four.txt", 123456,
       utc_time(2021, 7, 4, 12, 15)},
      {nt_line("03-01-70  01:00PM", "<DIR>", "seventy"), ENTRY_DIRECTORY, "seventy", 0,
       utc_time(2070, 3, 1, 13, 0)},
      // A negative size is no size.
      {nt_line("01-02-99  12:05AM", "-30", "negative"), ENTRY_FILE, "negative", 0,
       utc_time(1999, 1, 2, 0, 5)},
  };
  for (const nt_case &nc : cases) {
    std::vector<listing_entry> got = as_vector(ftp_parse_winnt_ls_text(nc.line + "\r\n"));
    ASSERT_EQ(got.size(), 1u) << nc.line;
    EXPECT_EQ(got[0].type, nc.type) << nc.line;
    EXPECT_EQ(got[0].name, nc.name) << nc.line;
    EXPECT_EQ(got[0].size, nc.size) << nc.line;
    EXPECT_EQ(got[0].mod_time, nc.stamp) << nc.line;
    EXPECT_EQ(got[0].perms, nc.type == ENTRY_DIRECTORY ? 0755 : 0644) << nc.line;
  }
  // An hour of any length in the afternoon: the line is read (with whatever time that gives),
  // without an overflow on the way.
  std::vector<listing_entry> huge =
      as_vector(ftp_parse_winnt_ls_text(nt_line("01-02-99  99999999999:05PM", "5", "x") + "\r\n"));
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_TRUE(huge[0].name.ends_with(" x")) << huge[0].name;  // the name column is fixed
  EXPECT_EQ(huge[0].size, 5);
  // A short line, and a four-digit year whose line ends at the name column.
  EXPECT_TRUE(ftp_parse_winnt_ls_text("12-25-05  09:30PM  <DIR> x\n").empty());
  std::string no_name = "07-04-2021  12:15PM" + std::string(12, ' ') + "1234567890";
  ASSERT_EQ(no_name.size(), 41u);
  EXPECT_TRUE(ftp_parse_winnt_ls_text(no_name).empty());
}

TEST(FtpListing, VmsListing) {
  const char *text =
      "\r\n"
      "Directory DISK$USER:[PELMO]\r\n"
      "\r\n"
      "README.TXT;3  2/4  21-OCT-2003 10:15:02  [USER]  (RWED,RWED,RE,)\r\n"
      "SUB.DIR;1     1/3  1-JAN-2020 00:00:00  [USER]  (RWE,RWE,RE,E)\r\n"
      "LONG^_NAME^2E1.DAT;12\r\n"
      "      5/6  3-FEB-2021 04:05:06  [USER]  (RWED,RWED,,)\r\n"
      "\r\n"
      "Total of 3 files, 9/13 blocks.\r\n";
  std::vector<listing_entry> got = as_vector(ftp_parse_vms_ls_text(text, now));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "README.TXT");
  EXPECT_EQ(got[0].type, ENTRY_FILE);
  EXPECT_EQ(got[0].perms, 0750);
  EXPECT_EQ(got[0].size, 0);
  EXPECT_EQ(got[0].mod_time, utc_time(2003, 10, 21, 10, 15, 2));
  EXPECT_EQ(got[1].name, "SUB");
  EXPECT_EQ(got[1].type, ENTRY_DIRECTORY);
  EXPECT_EQ(got[1].perms, 0751);
  EXPECT_EQ(got[2].name, "LONG NAME.1.DAT");
  EXPECT_EQ(got[2].mod_time, utc_time(2021, 2, 3, 4, 5, 6));

  setenv("PELMO_TIMEZONE_DIFFERENTIAL", "3600", 1);
  got = as_vector(ftp_parse_vms_ls_text(text, now));
  unsetenv("PELMO_TIMEZONE_DIFFERENTIAL");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].mod_time, utc_time(2003, 10, 21, 11, 15, 2));

  EXPECT_TRUE(ftp_parse_vms_ls_text("Directory X:[Y]\r\n\r\nTotal of 0 files.\r\n", now).empty());
}

TEST(FtpListing, Helpers) {
  EXPECT_EQ(vms_protection("(RWED,RWED,RE,)"), 0750);
  EXPECT_EQ(vms_protection("(RWED,RWED,RWED,RWED)"), 0777);
  EXPECT_EQ(vms_protection("(,R,,)"), 0400);
  EXPECT_EQ(symperms("rwxr-x--x"), 0751);
  EXPECT_EQ(symperms("rwsr-Sr-t"), 0744);
  EXPECT_EQ(symperms("rwx"), 0);
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"A^_B", "A B"}, {"A^2eB", "A.B"}, {"Q^/", "Q?"}, {"X^.Y", "X.Y"}, {"END^", "END^"}}) {
    std::string name = in;
    eat_carets(name);
    EXPECT_EQ(name, out) << in;
  }
  std::string line = "a\tb\r\n\r\n";
  EXPECT_EQ(clean_line(line), 3u);
  EXPECT_EQ(line, "a b");
  line = "\r\n";
  EXPECT_EQ(clean_line(line), 0u);
}

std::unique_ptr<url> parse(const char *text) {
  int error = 0;
  std::unique_ptr<url> u = url_parse(text, &error, nullptr, true);
  EXPECT_TRUE(u) << text;
  return u;
}

TEST(FtpListing, IndexPage) {
  listing entries;
  entries.push_back({ENTRY_FILE, "a b&c.txt", 1234, utc_time(2020, 3, 4, 5, 6), TIME_HOUR_MIN, 0644,
                     std::nullopt});
  entries.push_back(
      {ENTRY_DIRECTORY, "sub", 0, utc_time(2003, 12, 24), TIME_DAY, 0755, std::nullopt});
  entries.push_back({ENTRY_SYMLINK, "cur", 0, -1, TIME_HOUR_MIN, 0777, std::string("rel")});
  std::unique_ptr<url> u = parse("ftp://me:secret@127.0.0.1:2121/pub/x%20y/");
  std::string page = ftp_index_text(*u, entries);
  EXPECT_EQ(page,
            "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"
            "<html>\n<head>\n<title>Index of /pub/x&#32;y on 127.0.0.1:2121</title>\n"
            "</head>\n<body>\n<h1>Index of /pub/x&#32;y on 127.0.0.1:2121</h1>\n<hr>\n<pre>\n"
            "  2020 Mar 04 05:06  File        <a href=\"ftp://me@127.0.0.1:2121/pub/x%20y/"
            "a%20b%26c.txt\">a&#32;b&amp;c.txt</a>  (1234 bytes)\n"
            "  2003 Dec 24        Directory   <a href=\"ftp://me@127.0.0.1:2121/pub/x%20y/sub/"
            "\">sub/</a> \n"
            "  time unknown       Link        <a href=\"ftp://me@127.0.0.1:2121/pub/x%20y/cur"
            "\">cur</a> -> rel\n"
            "</pre>\n</body>\n</html>\n");

  // A directory named with URL delimiters keeps every link whole.
  u = parse("ftp://127.0.0.1/a%23b%3Fc%25d/");
  page = ftp_index_text(*u, entries);
  EXPECT_NE(page.find("<a href=\"ftp://127.0.0.1:21/a%23b%3Fc%25d/sub/\">"), std::string::npos)
      << page;
  EXPECT_NE(page.find("<title>Index of /a#b?c%d on 127.0.0.1:21</title>"), std::string::npos)
      << page;

  // An IPv6 host is bracketed in the links only.
  u = parse("ftp://[::1]:2121/d/");
  page = ftp_index_text(*u, entries);
  EXPECT_NE(page.find("<a href=\"ftp://[::1]:2121/d/sub/\">"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>Index of /d on ::1:2121</h1>"), std::string::npos) << page;
}

TEST(FtpListing, IndexPageDateBeyondTheCalendar) {
  // A listing can give a time whose year no struct tm holds; the page says it is unknown.
  listing entries;
  entries.push_back({ENTRY_FILE, "far", 1, std::numeric_limits<time_t>::max(), TIME_DAY, 0644,
                     std::nullopt});
  entries.push_back({ENTRY_FILE, "near", 1, static_cast<time_t>(67767976233316800LL), TIME_DAY,
                     0644, std::nullopt});
  std::unique_ptr<url> u = parse("ftp://127.0.0.1/");
  std::string page = ftp_index_text(*u, entries);
  EXPECT_NE(page.find("  time unknown       File        <a href=\"ftp://127.0.0.1:21/far\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(">near</a>"), std::string::npos) << page;
}

TEST(FtpListing, IndexPageQuotesLinkTargets) {
  listing entries;
  entries.push_back(
      {ENTRY_SYMLINK, "l", 0, -1, TIME_HOUR_MIN, 0777, std::string("<script>x</script>")});
  std::unique_ptr<url> u = parse("ftp://127.0.0.1/");
  std::string page = ftp_index_text(*u, entries);
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_NE(page.find("-> &lt;script&gt;x&lt;/script&gt;\n"), std::string::npos) << page;
}

}  // namespace
