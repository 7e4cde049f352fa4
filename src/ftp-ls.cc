// FTP listing parsers and the HTML index page of a directory.
//
// Module state: none. Each parser walks a buffer line by line (lines of any length), building
// the entries of one listing for its caller.
#include "ftp-ls.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "html-url.h"
#include "log.h"
#include "options.h"
#include "url.h"
#include "utils.h"

namespace {

// The index of a name is its tm_mon value (Jan is 0), both when a Unix listing is read and when
// the index page is printed, so the order matters.
const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Hands out the lines of a buffer, without their "\n".
class line_reader {
 public:
  explicit line_reader(std::string_view text) : text_(text) {}
  // A last line without "\n" is still handed out, and a text ending in "\n" gives no extra empty
  // line. Empty lines in between come back as empty strings, so callers have to skip them.
  bool next(std::string *line) {
    if (pos_ >= text_.size()) return false;
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl;
    line->assign(text_.substr(pos_, end - pos_));
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    return true;
  }

 private:
  // Only a view: the buffer has to outlive the reader.
  std::string_view text_;
  size_t pos_ = 0;
};

// strtok over a text that stays intact: skips leading delimiters, returns the token and moves
// `*pos` past the one delimiter that ended it. None when only delimiters are left.
std::optional<std::string_view> next_token(std::string_view text, size_t *pos,
                                           std::string_view delims) {
  // Since just one ending delimiter is consumed, a caller may change `delims` between calls and go
  // on right behind it. parse_winnt_line takes a date and time apart this way.
  size_t start = text.find_first_not_of(delims, *pos);
  if (start == std::string_view::npos) {
    *pos = text.size();
    return std::nullopt;
  }
  size_t end = text.find_first_of(delims, start);
  if (end == std::string_view::npos) end = text.size();
  *pos = end < text.size() ? end + 1 : end;
  // The token points into `text` itself. parse_unix_line needs that to work out where in the line
  // a word began.
  return text.substr(start, end - start);
}

// A decimal count as the listing gives it; an overflow or a negative count gives 0 (unknown).
int64_t listed_size(std::string_view word) {
  // strtoll needs a terminated string, which a view does not promise, hence the copy.
  std::string digits(word);
  // strtoll leaves errno alone on success, so an old ERANGE would otherwise be taken for an
  // overflow of this word.
  errno = 0;
  long long size = strtoll(digits.c_str(), nullptr, 10);
  if (errno == ERANGE || size < 0) return 0;
  return size;
}

// atoi over a view: leading blanks, an optional sign, digits (saturating).
int view_atoi(std::string_view word) {
  size_t i = 0;
  while (i < word.size() && ascii_space_p(word[i])) i++;
  bool negative = false;
  if (i < word.size() && (word[i] == '-' || word[i] == '+')) negative = word[i++] == '-';
  // Clamped after each digit, the value never exceeds INT_MAX before the next multiplication, so
  // the 64-bit arithmetic cannot overflow however many digits follow.
  int64_t value = 0;
  for (; i < word.size() && ascii_digit_p(word[i]); i++)
    value = std::min<int64_t>(value * 10 + (word[i] - '0'), INT_MAX);
  return static_cast<int>(negative ? -value : value);
}

int digit_value(char c) { return ascii_digit_p(c) ? c - '0' : 0; }

std::unique_ptr<file_image> read_listing(const char *file) {
  std::unique_ptr<file_image> image = pelmo_read_file(file);
  if (!image) logprintf(LOG_UNLESS_QUIET, "%s: %s\n", file, strerror(errno));
  return image;
}

// The view borrows the image's memory, so the callers keep the image in a local variable until
// parsing is done.
std::string_view image_text(const file_image &image) {
  return std::string_view(image.content, image.content_length);
}

// ---------------------------------------------------------------------------------------------
// Unix

struct unix_fields {
  // `month` counts from 0 as tm_mon does, while `day` is the day as listed. A `year` of 0 means
  // that the listing gave none, and unix_stamp then derives it.
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
  bool month_seen = false;
};

// Reads the year, or a time of day "HH:MM[:SS]", into `f`.
void read_year_or_time(std::string_view word, unix_fields &f, listing_entry &e) {
  // A word that does not start with a digit leaves all of these at 0 and the stamp precise to the
  // day only.
  f.year = f.hour = f.min = f.sec = 0;
  e.stamp_kind = TIME_DAY;
  if (word.empty() || !ascii_digit_p(word[0])) return;
  size_t i = 0;
  int value = 0;
  // The cap keeps the next step within an int: at most 1000000 * 10 + 9.
  for (; i < word.size() && ascii_digit_p(word[i]); i++)
    value = std::min(value * 10 + (word[i] - '0'), 1000000);
  // A colon after the first number decides the case: "14:05" gives hour 14 and minute 5 with the
  // year left 0, while "1999" has no colon and becomes the year.
  if (i < word.size() && word[i] == ':') {
    f.hour = value;
    e.stamp_kind = TIME_HOUR_MIN;
    int minutes = 0;
    for (i++; i < word.size() && ascii_digit_p(word[i]); i++)
      minutes = std::min(minutes * 10 + (word[i] - '0'), 1000000);
    f.min = minutes;
    if (i < word.size() && word[i] == ':') {
      int seconds = 0;
      for (i++; i < word.size() && ascii_digit_p(word[i]); i++)
        seconds = std::min(seconds * 10 + (word[i] - '0'), 1000000);
      f.sec = seconds;
    }
    debug_logprintf("time: %02d:%02d:%02d (no yr); ", f.hour, f.min, f.sec);
  } else {
    f.year = value;
    debug_logprintf("year: %d (no tm); ", f.year);
  }
}

// Turns the listed fields into a time, read as local time. The result is -1 when mktime cannot
// represent it, which entry_date shows as unknown.
time_t unix_stamp(const unix_fields &f, time_t now) {
  struct tm current;
  localtime_r(&now, &current);
  struct tm t = {};
  t.tm_sec = f.sec;
  t.tm_min = f.min;
  t.tm_hour = f.hour;
  t.tm_mday = f.day;
  t.tm_mon = f.month;
  if (f.year == 0) {
    // A date without a year lies in the last twelve months.
    t.tm_year = current.tm_year - (f.month > current.tm_mon ? 1 : 0);
  } else {
    // 1999 becomes 99, as tm_year counts from 1900; a number below 1900 is taken as already
    // counted that way.
    t.tm_year = f.year >= 1900 ? f.year - 1900 : f.year;
  }
  t.tm_wday = 0;
  t.tm_yday = 0;
  // A negative value makes mktime find out itself whether daylight saving applied on that date.
  t.tm_isdst = -1;
  return mktime(&t);
}

// The name part of a line from `name` on: link target split off, decoration removed. False
// when the line is an error; `*ignored` for "." and "..".
bool read_unix_name(std::string_view name, listing_entry &e, bool *ignored) {
  // The target is split off first, so that the checks for "." and for decoration see the link's
  // own name. "cur -> v2/" gives the name "cur" and the target "v2/"; a link without an arrow
  // drops the line.
  if (e.type == ENTRY_SYMLINK) {
    size_t arrow = name.find(" -> ");
    if (arrow == std::string_view::npos) return false;
    e.link_target = std::string(name.substr(arrow + 4));
    debug_logprintf("link to: %s\n", e.link_target->c_str());
    name = name.substr(0, arrow);
  }
  if (name == "." || name == "..") {
    debug_logprintf("\nIgnoring '.' and '..'; ");
    *ignored = true;
    return false;
  }
  if (name.empty()) return false;
  std::string text(name);
  char last = text.back();
  // These are the marks that "ls -F" appends. Each is removed only where the type agrees, and "*"
  // only with an execute bit set, since otherwise the character may belong to the name.
  if ((e.type == ENTRY_DIRECTORY && last == '/') || (e.type == ENTRY_SYMLINK && last == '@') ||
      (e.type == ENTRY_FILE && last == '*' && (e.perms & 0111))) {
    text.pop_back();
    debug_logprintf("trailing '%c' on %s removed; ", last, text.c_str());
  }
  // A name that was nothing but its mark, such as "/" for a directory, is no entry.
  if (text.empty()) return false;
  e.name = std::move(text);
  return true;
}

// One cleaned line of a Unix listing; true when it gave an entry.
bool parse_unix_line(std::string_view line, bool ignore_perms, time_t now, listing_entry &e) {
  // The columns before the date vary between servers, so the line is scanned for a month name and
  // the other fields are placed relative to it. In "-rw-r--r-- 1 ann staff 1234 Nov 12 14:05 my
  // file" the word before "Nov" is the size, the two after it are day and time, and the rest of
  // the line is the name.
  size_t pos = 0;
  std::optional<std::string_view> tok = next_token(line, &pos, " ");
  if (!tok) return false;
  switch ((*tok)[0]) {
    case '-':
      e.type = ENTRY_FILE;
      debug_logprintf("PLAINFILE; ");
      break;
    case 'd':
      e.type = ENTRY_DIRECTORY;
      debug_logprintf("DIRECTORY; ");
      break;
    case 'l':
      e.type = ENTRY_SYMLINK;
      debug_logprintf("SYMLINK; ");
      break;
    default:
      // An unknown type letter does not reject the line; it can still give an entry if a month and
      // a name follow.
      e.type = ENTRY_UNKNOWN;
      debug_logprintf("UNKNOWN; ");
      break;
  }
  if (ignore_perms) {
    e.perms = e.type == ENTRY_DIRECTORY ? 0755 : 0644;
    debug_logprintf("implicit perms %0o; ", e.perms);
  } else {
    // The first character was the type; symperms wants the nine that follow it.
    e.perms = symperms(tok->substr(1));
    debug_logprintf("perms %0o; ", e.perms);
  }

  unix_fields f;
  // Negative while no month has been found. A match sets it to 5, and the decrement at the top of
  // the loop then gives 4 for the day, 3 for the year or time and 2 for the name.
  int next = -1;
  bool named = false, ignored = false;
  std::string_view previous = *tok;
  bool previous_is_perms = true;
  while (auto word = next_token(line, &pos, " ")) {
    --next;
    if (next < 0) {
      for (int m = 0; m < 12; m++) {
        if (!ascii_iequals(*word, month_names[m])) continue;
        // A month right behind the permissions leaves no word that could be the size, so the line
        // is rejected.
        if (previous_is_perms) return false;
        f.month = m;
        f.month_seen = true;
        e.size = listed_size(previous);
        debug_logprintf("size: %s; ", number_to_static_string(e.size));
        debug_logprintf("month: %s; ", month_names[m]);
        next = 5;
        break;
      }
    } else if (next == 4) {
      f.day = word->size() >= 2 ? 10 * digit_value((*word)[0]) + digit_value((*word)[1])
                                : digit_value((*word)[0]);
      debug_logprintf("day: %d; ", f.day);
    } else if (next == 3) {
      read_year_or_time(*word, f, e);
    } else if (next == 2) {
      // The name is cut from the line by offset rather than taken as a token, so blanks inside it
      // survive.
      std::string_view name = line.substr(word->data() - line.data());
      named = read_unix_name(name, e, &ignored);
      break;
    }
    previous = *word;
    previous_is_perms = false;
  }
  debug_logprintf("%s\n", named ? e.name.c_str() : "");
  // Reached without a name when the words ran out before the name column, when no month was found,
  // or when read_unix_name turned the name down.
  if (!named) {
    debug_logprintf("Skipping.\n");
    return false;
  }
  e.mod_time = unix_stamp(f, now);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Windows NT

bool parse_winnt_line(std::string_view line, listing_entry &e) {
  // Reads lines such as "12-15-99  02:30PM  <DIR>  name" by changing the delimiter from word to
  // word. The calls depend on each other through `pos`, so their order must stay as it is.
  size_t pos = 0;
  auto month = next_token(line, &pos, "-");
  if (!month) return false;
  auto day = next_token(line, &pos, "-");
  if (!day) return false;
  auto year_word = next_token(line, &pos, " ");
  if (!year_word) return false;
  struct tm t = {};
  // A month that is not a number reads as 0; the lower bound keeps tm_mon from becoming -1.
  t.tm_mon = std::max(view_atoi(*month) - 1, 0);
  t.tm_mday = view_atoi(*day);
  int year = view_atoi(*year_word);
  size_t name_column = 39;
  // Two-digit years below 71 belong to the 2000s: 05 becomes 105, that is 2005, while 99 stays 99.
  // A four-digit 2005 also becomes 105, but its two extra digits push the name column from 39 to
  // 41.
  if (year < 71) year += 100;
  if (year > 1899) {
    year -= 1900;
    name_column = 41;
  }
  t.tm_year = year;
  // A line too short for its name column has no name.
  if (name_column >= line.size()) return false;
  // Taken by column and not as a token, which keeps blanks in the name.
  e.name = std::string(line.substr(name_column));
  debug_logprintf("Name: '%s'\n", e.name.c_str());

  auto hour_word = next_token(line, &pos, ":");
  if (!hour_word) return false;
  // Ending the token at "M" leaves "30P" or "30A", so its third character tells afternoon from
  // morning, and `pos` stands behind the whole time.
  auto minutes_word = next_token(line, &pos, "M");
  if (!minutes_word) return false;
  int hour = view_atoi(*hour_word);
  // Twelve counts as zero before the afternoon shift: 12:30AM becomes 0:30 and 12:30PM becomes
  // 12:30.
  if (hour == 12) hour = 0;
  // view_atoi saturates at INT_MAX; so does the afternoon's shift.
  if (minutes_word->size() > 2 && (*minutes_word)[2] == 'P')
    hour = hour > INT_MAX - 12 ? INT_MAX : hour + 12;
  t.tm_hour = hour;
  t.tm_min = view_atoi(*minutes_word);
  debug_logprintf("YYYY/MM/DD HH:MM - %d/%02d/%02d %02d:%02d\n", t.tm_year + 1900, t.tm_mon,
                  t.tm_mday, t.tm_hour, t.tm_min);
  t.tm_sec = 0;
  t.tm_wday = 0;
  t.tm_yday = 0;
  t.tm_isdst = -1;
  e.mod_time = mktime(&t);
  e.stamp_kind = TIME_HOUR_MIN;
  debug_logprintf("Timestamp: %ld\n", static_cast<long>(e.mod_time));

  auto kind = next_token(line, &pos, " ");
  if (!kind) return false;
  // A directory has a word like "<DIR>" in the column where a file has its size.
  if ((*kind)[0] == '<') {
    e.type = ENTRY_DIRECTORY;
    e.size = 0;
    e.perms = 0755;
    debug_logprintf("Directory\n");
  } else {
    e.type = ENTRY_FILE;
    e.size = listed_size(*kind);
    e.perms = 0644;
    debug_logprintf("File, size %s bytes\n", number_to_static_string(e.size));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// VMS

bool blank_p(std::string_view line) {
  // True for an empty line too, so a line that fails this test has a last character to look at.
  return line.find_first_not_of(' ') == std::string_view::npos;
}

// The next line, cleaned; false at the end of the text.
bool next_clean_line(line_reader &lines, std::string *line) {
  if (!lines.next(line)) return false;
  clean_line(*line);
  return true;
}

// Takes the name word of an entry's first line: version cut, escapes undone, type decided.
void read_vms_name(std::string_view word, listing_entry &e) {
  std::string name(word);
  debug_logprintf("file name:   '%s'\n", name.c_str());
  size_t i = name.size();
  while (i > 0 && ascii_digit_p(name[i - 1])) i--;
  // Cuts "README.TXT;12" to "README.TXT". Digits without a ";" before them stay, and so does
  // "^;12", where the caret makes the semicolon part of the name.
  if (i > 0 && name[i - 1] == ';' && !(i > 1 && name[i - 2] == '^')) name.resize(i - 1);
  // Has to follow the version cut: once the carets are gone, an escaped ";" looks like the one
  // before a version.
  eat_carets(name);
  debug_logprintf("file name-^: '%s'\n", name.c_str());
  if (ascii_iends_with(name, ".DIR")) {
    name.resize(name.size() - 4);
    e.type = ENTRY_DIRECTORY;
    e.perms = 0755;
    debug_logprintf("Directory (nv)\n");
  } else if (ascii_iends_with(name, ".DIR;1")) {
    name.resize(name.size() - 6);
    e.type = ENTRY_DIRECTORY;
    e.perms = 0755;
    debug_logprintf("Directory (v)\n");
  } else {
    e.type = ENTRY_FILE;
    e.perms = 0644;
    debug_logprintf("File\n");
  }
  e.name = std::move(name);
  debug_logprintf("Name: '%s'\n", e.name.c_str());
  // The size stays 0, because read_vms_field passes over the size word instead of converting it.
  e.size = 0;
}

// The date, time, owner and protection words of an entry.
void read_vms_field(std::string_view word, std::string &date, listing_entry &e) {
  std::string shown(word);
  debug_logprintf("Token: >%s<: ", shown.c_str());
  // The kind of a word is told by its punctuation, tested in this order. The length limit lets
  // "12-NOV-1999" (11 characters) through but keeps longer owner or protection words from being
  // taken for a date or time.
  if (word.size() < 12 && word.find('-') != std::string_view::npos) {
    // The date replaces what was collected and ends in a blank; the time is then appended, giving
    // "12-NOV-1999 14:05:30", the form vms_stamp parses.
    date = shown + " ";
    debug_logprintf("Date.\n");
  } else if (word.size() < 12 && word.find(':') != std::string_view::npos) {
    debug_logprintf("Time. ");
    date += shown;
    if (date.size() > 31) date.resize(31);
    debug_logprintf("Date time: >%s<\n", date.c_str());
  } else if (word.find('[') != std::string_view::npos) {
    debug_logprintf("Owner.\n");
  } else if (word.find('(') != std::string_view::npos) {
    e.perms = vms_protection(word);
    debug_logprintf("Prot.  perms = %0o.\n", e.perms);
  } else {
    debug_logprintf("Ignored (size?).\n");
  }
}

time_t vms_stamp(const std::string &date, time_t now) {
  // strptime stores only the fields it reads, so starting from the current local time gives the
  // others a defined value.
  struct tm t;
  localtime_r(&now, &t);
  strptime(date.c_str(), "%d-%b-%Y %H:%M:%S", &t);
  // The listed date may lie in the other half of the daylight-saving year.
  t.tm_isdst = -1;
  time_t stamp = mktime(&t);
  // The variable holds seconds to add to the stamp, negative ones to move it back; it applies to
  // VMS listings only.
  if (const char *differential = getenv("PELMO_TIMEZONE_DIFFERENTIAL")) {
    int seconds = atoi(differential);
    debug_logprintf("Time differential = %d.\n", seconds);
    stamp += seconds;
  }
  debug_logprintf("Timestamp: %ld\n", static_cast<long>(stamp));
  return stamp;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

size_t clean_line(std::string &line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return 0;
  // Tabs are replaced one for one because the parsers split on blanks alone; the length of the
  // line does not change.
  for (char &c : line)
    if (c == '\t') c = ' ';
  return line.size();
}

// Turns nine characters into an octal mode, one digit per group of three: "rwxr-x--x" gives 0751.
// An "s" in the execute place counts as execute, other letters there as not set. Shorter text
// gives 0, and anything after the ninth character is ignored.
int symperms(std::string_view text) {
  if (text.size() < 9) return 0;
  int perms = 0;
  for (int group = 0; group < 3; group++) {
    std::string_view g = text.substr(3 * group, 3);
    int digit = (g[0] == 'r' ? 4 : 0) + (g[1] == 'w' ? 2 : 0) + (g[2] == 'x' || g[2] == 's');
    perms = perms * 8 + digit;
  }
  return perms;
}

// Undoes the caret escapes of VMS names: "A^_B" becomes "A B", and "^41" becomes "A" through its
// two hex digits. A caret at the very end has nothing to escape and is kept.
void eat_carets(std::string &name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); i++) {
    if (name[i] != '^' || i + 1 >= name.size()) {
      out += name[i];
      continue;
    }
    char c = name[i + 1];
    // The hex pair is tried first, and the second digit must exist as well; otherwise the one
    // character after the caret is taken.
    if (i + 2 < name.size() && hex_digit_value(c) >= 0 && hex_digit_value(name[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(c) * 16 + hex_digit_value(name[i + 2]));
      i += 2;
    } else {
      // An escaped "/" becomes "?", so no slash gets into the name this way.
      out += c == '_' ? ' ' : c == '/' ? '?' : c;
      i++;
    }
  }
  name = std::move(out);
}

// Converts the system, owner, group and world groups into a Unix mode; delete counts as write. In
// "(RWED,RWED,RE,)" the first comma discards the system group, the owner gives 7, the next comma
// shifts and "RE" adds 5 for 075, and the last comma shifts to 0750 with nothing for world.
int vms_protection(std::string_view text) {
  int perms = 0;
  bool system_dropped = false;
  for (char c : text) {
    if (c == 'R')
      perms |= 4;
    else if (c == 'W' || c == 'D')
      perms |= 2;
    else if (c == 'E')
      perms |= 1;
    else if (c == ',') {
      perms = system_dropped ? perms << 3 : 0;
      system_dropped = true;
    }
  }
  return perms;
}

// ---------------------------------------------------------------------------------------------
// Parsers

listing ftp_parse_unix_ls_text(std::string_view text, bool ignore_perms, time_t now) {
  listing entries;
  line_reader lines(text);
  std::string line;
  while (lines.next(&line)) {
    if (clean_line(line) == 0) continue;
    // The block count at the head of "ls -l" output is no entry.
    if (ascii_istarts_with(line, "total")) continue;
    // A fresh entry for each line, so that nothing from a rejected line carries over into the
    // next.
    listing_entry e;
    if (parse_unix_line(line, ignore_perms, now, e)) entries.push_back(std::move(e));
  }
  return entries;
}

listing ftp_parse_winnt_ls_text(std::string_view text) {
  listing entries;
  line_reader lines(text);
  std::string line;
  while (lines.next(&line)) {
    // The name starts at index 39 at the earliest, so a line needs at least 40 characters to have
    // one.
    if (clean_line(line) < 40) continue;
    listing_entry e;
    if (parse_winnt_line(line, e)) entries.push_back(std::move(e));
  }
  return entries;
}

listing ftp_parse_vms_ls_text(std::string_view text, time_t now) {
  listing entries;
  line_reader lines(text);
  std::string line;
  // The directory header, then the first entry (or the total of an empty directory).
  bool header_skipped = false;
  for (;;) {
    if (!next_clean_line(lines, &line)) return entries;
    if (blank_p(line)) continue;
    // Only the first line ending in "]" is taken as the header.
    if (!header_skipped && line.back() == ']') {
      header_skipped = true;
      continue;
    }
    break;
  }
  if (line.starts_with("Total of ")) return entries;

  // Each round starts with `line` holding the first line of an entry. The list ends at a blank
  // line or at the end of the text, so a summary after a blank line is not read as a file.
  for (;;) {
    listing_entry e;
    size_t pos = 0;
    std::optional<std::string_view> name = next_token(line, &pos, " ");
    read_vms_name(name ? *name : std::string_view(line), e);
    std::string date;
    std::optional<std::string_view> word = next_token(line, &pos, " ");
    std::string more;  // the continuation line the remaining words come from
    // A name alone on its line has its remaining words on the next one, which must start with a
    // blank.
    if (!word) {
      debug_logprintf("Getting additional line.\n");
      if (!next_clean_line(lines, &more)) {
        debug_logprintf("EOF.  Leaving listing parser.\n");
        return entries;
      }
      if (more.empty() || blank_p(more)) {
        debug_logprintf("Blank line.  Leaving listing parser.\n");
        return entries;
      }
      // Text in the first column starts another entry. The one in hand has no fields and is
      // dropped, and the new line goes through the loop as a first line.
      if (more[0] != ' ') {
        debug_logprintf("Non-blank in column 1.  Must be a new file name?\n");
        line = std::move(more);
        continue;
      }
      pos = 0;
      word = next_token(more, &pos, " ");
      if (!word) {
        debug_logprintf("Null token.  Leaving listing parser.\n");
        return entries;
      }
    }
    // `pos` belongs to whichever line is chosen here: it continues behind the name in `line`, or
    // was reset to 0 for `more`.
    std::string_view fields = more.empty() ? std::string_view(line) : std::string_view(more);
    for (; word; word = next_token(fields, &pos, " ")) read_vms_field(*word, date, e);
    e.mod_time = vms_stamp(date, now);
    e.stamp_kind = TIME_HOUR_MIN;
    entries.push_back(std::move(e));
    if (!next_clean_line(lines, &line) || blank_p(line)) return entries;
  }
}

std::optional<listing> ftp_parse_unix_ls(const char *file, bool ignore_perms) {
  std::unique_ptr<file_image> image = read_listing(file);
  if (!image) return std::nullopt;
  return ftp_parse_unix_ls_text(image_text(*image), ignore_perms, time(nullptr));
}

std::optional<listing> ftp_parse_winnt_ls(const char *file) {
  std::unique_ptr<file_image> image = read_listing(file);
  if (!image) return std::nullopt;
  return ftp_parse_winnt_ls_text(image_text(*image));
}

std::optional<listing> ftp_parse_vms_ls(const char *file) {
  std::unique_ptr<file_image> image = read_listing(file);
  if (!image) return std::nullopt;
  return ftp_parse_vms_ls_text(image_text(*image), time(nullptr));
}

std::optional<listing> ftp_parse_ls(const char *file, ftp_server_type server_type) {
  switch (server_type) {
    case SERVER_VMS:
      return ftp_parse_vms_ls(file);
    // Such servers may send either style, so the text decides: a leading digit is the start of a
    // date, and anything else goes to the Unix parser with implied permissions. The file is read
    // here so that its first character can be looked at.
    case SERVER_WINNT: {
      std::unique_ptr<file_image> image = read_listing(file);
      if (!image) return std::nullopt;
      std::string_view text = image_text(*image);
      if (!text.empty() && ascii_digit_p(text[0])) return ftp_parse_winnt_ls_text(text);
      return ftp_parse_unix_ls_text(text, true, time(nullptr));
    }
    case SERVER_MACOS:
      return ftp_parse_unix_ls(file, true);
    case SERVER_UNIX:
      return ftp_parse_unix_ls(file, false);
    default:
      logputs(LOG_UNLESS_QUIET, _("Unsupported listing type, trying Unix listing parser.\n"));
      return ftp_parse_unix_ls(file, false);
  }
}

// ---------------------------------------------------------------------------------------------
// The index page

namespace {

// The directory of the href: each element escaped like a name, the "/" between them kept.
std::string escaped_dir(std::string_view dir) {
  std::string out;
  size_t start = 0;
  for (;;) {
    // Splitting before escaping is what keeps the separators. Empty elements pass through too, so
    // a leading, doubled or trailing "/" comes out as it went in.
    size_t slash = dir.find('/', start);
    std::string_view element =
        dir.substr(start, slash == std::string_view::npos ? slash : slash - start);
    out += url_escape_unsafe_and_reserved(element);
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

std::string entry_date(const listing_entry &e) {
  struct tm t;
  // A listed date may be any number of years away: one the calendar cannot hold is unknown.
  if (e.mod_time == -1 || !localtime_r(&e.mod_time, &t)) return "time unknown       ";
  std::string text = aprintf("%ld %s %02d ", static_cast<long>(t.tm_year) + 1900,
                             month_names[t.tm_mon], t.tm_mday);
  if (e.stamp_kind == TIME_HOUR_MIN)
    text += aprintf("%02d:%02d  ", t.tm_hour, t.tm_min);
  else
    text += "       ";
  return text;
}

const char *type_word(entry_type type) {
  switch (type) {
    case ENTRY_FILE:
      return _("File        ");
    case ENTRY_DIRECTORY:
      return _("Directory   ");
    case ENTRY_SYMLINK:
      return _("Link        ");
    default:
      return _("Not sure    ");
  }
}

}  // namespace

// Builds the whole page in memory. Names and directories appear in two forms: HTML-quoted where
// they are shown, URL-escaped where they are part of a link.
std::string ftp_index_text(const url &u, const listing &entries) {
  std::string quoted_dir = html_quote_string(u.dir);
  std::string href_dir = html_quote_string(escaped_dir(u.dir));
  // Only the user name goes into the links; a password is not written to the page.
  std::string auth = u.user ? url_escape(*u.user) + "@" : "";
  // A literal IPv6 address needs its brackets in a URL, not in the heading.
  std::string href_host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  std::string heading =
      aprintf(_("Index of /%s on %s:%d"), quoted_dir.c_str(), u.host.c_str(), u.port);
  std::string page = "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n";
  page += "<html>\n<head>\n<title>" + heading + "</title>\n</head>\n<body>\n<h1>" + heading +
          "</h1>\n<hr>\n<pre>\n";
  for (const listing_entry &e : entries) {
    page += "  ";
    page += entry_date(e);
    page += type_word(e.type);
    page += aprintf("<a href=\"ftp://%s%s:%d", auth.c_str(), href_host.c_str(), u.port);
    // Together with the "/" added after the directory this puts one slash at each joint: an empty
    // directory gives ":21/name", and both "pub" and "/pub" give ":21/pub/name".
    if (u.dir.empty() || u.dir[0] != '/') page += '/';
    page += href_dir;
    if (!u.dir.empty()) page += '/';
    page += url_escape_unsafe_and_reserved(e.name);
    if (e.type == ENTRY_DIRECTORY) page += '/';
    page += aprintf("\">%s", html_quote_string(e.name).c_str());
    if (e.type == ENTRY_DIRECTORY) page += '/';
    page += "</a> ";
    if (e.type == ENTRY_FILE)
      page += aprintf(_(" (%s bytes)"), number_to_static_string(e.size));
    else if (e.type == ENTRY_SYMLINK)
      // The target is the server's text: quoted, so that it cannot add markup to the page.
      page += "-> " + (e.link_target ? html_quote_string(*e.link_target) : std::string("(nil)"));
    page += '\n';
  }
  page += "</pre>\n</body>\n</html>\n";
  return page;
}

retr_status ftp_index(const char *file, const url &u, const listing &entries) {
  std::string page = ftp_index_text(u, entries);
  // With an output stream set, the page goes there and `file` is not touched. The stream is
  // flushed but left open, as it is not this function's to close.
  if (output_stream) {
    fwrite(page.data(), 1, page.size(), output_stream);
    fflush(output_stream);
    return ST_FTP_REPLY_OK;
  }
  FILE *fp = fopen(file, "wb");
  if (!fp) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", file, strerror(errno));
    return ST_FILE_OPEN_ERROR;
  }
  fwrite(page.data(), 1, page.size(), fp);
  // fclose writes out what is still buffered, so a full disk may show only here; that counts as
  // the same failure as not opening the file.
  if (fclose(fp) != 0) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", file, strerror(errno));
    return ST_FILE_OPEN_ERROR;
  }
  return ST_FTP_REPLY_OK;
}
