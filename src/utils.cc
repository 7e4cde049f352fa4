// Shared helpers: file-system utilities, accept/reject rules, the two pattern dialects, number and
// time texts, waiting, randomness, time limits, backgrounding, running out of memory, and
// text/list helpers. Exclusive creation under free names is in files.cc, below the log; string
// sets are in hash.cc, above this module.
//
// Module state (anonymous namespace below): the rotating number buffers, the owners of compiled
// patterns, the random generator's seed flag, the time-limit jump context and its armed flag,
// the memory reserve released when allocation fails, and the home directory (home_dir).
//
// run_with_timeout leaves the guarded call with siglongjmp from the SIGALRM handler. A jump over
// C++ frames skips their destructors, so whatever they own would leak or be left half-changed.
// That is why the guarded region holds no object with a destructor, and why the guarded call is
// a C-style function pointer with a void * argument: the caller packs its arguments into a
// trivially destructible record and the abandoned frames own nothing.
#include "utils.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <locale.h>
#include <pwd.h>
#include <regex.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// PCRE2 needs the unit width before its header is read: 8 maps the generic names, such as
// pcre2_compile, to the functions for byte strings. Below the include it would be too late.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "log.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers used throughout

bool texts_equal(std::string_view a, std::string_view b, bool fold_case) {
  // Folding goes through ascii_tolower, so case is ignored without consulting the locale.
  return fold_case ? ascii_iequals(a, b) : a == b;
}

// Shell-pattern matching as the `ignorecase` setting asks.
bool pattern_matches_p(const char *pattern, const char *text, int flags) {
  // fnmatch_nocase already returns a truth value, whereas fnmatch returns 0 for a match and so has
  // to be compared.
  if (opt.ignorecase) return fnmatch_nocase(pattern, text, flags);
  return fnmatch(pattern, text, flags) == 0;
}

// ---------------------------------------------------------------------------------------------
// Files

// Closes a descriptor unless it is standard input, which belongs to the whole process.
void close_unless_stdin(int fd) {
  if (fd != STDIN_FILENO) close(fd);
}

// Maps the file privately, so a caller may change the bytes in memory while the file on disk stays
// as it was. Returning false is not final: pelmo_read_file then falls back to read_whole_file on
// the same descriptor.
bool map_whole_file(int fd, file_image &image) {
  struct stat st;
  // Pipes, terminals and other sources that report no size cannot be mapped, and mmap rejects a
  // length of 0, so empty files take the reading path as well.
  if (fstat(fd, &st) < 0 || st.st_size <= 0) return false;
  void *p = mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return false;
  image.content = static_cast<char *>(p);
  image.content_length = st.st_size;
  // Tells the destructor of file_image to unmap `content`; set only once the mapping exists.
  image.is_mapped = true;
  return true;
}

// Reads to the end into image.heap, doubling the buffer whenever more than half is in use.
bool read_whole_file(int fd, file_image &image) {
  std::vector<char> &buf = image.heap;
  buf.resize(512);
  size_t length = 0;
  for (;;) {
    // Growing before each read keeps room at the end: a read of 0 bytes therefore means end of
    // file and never a full buffer. With 300 bytes in the initial 512, the buffer becomes 1024 and
    // the next read may take 724.
    if (length > buf.size() / 2) buf.resize(buf.size() * 2);
    ssize_t n = read(fd, buf.data() + length, buf.size() - length);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read before any data arrived is no failure; the same read is
      // tried again.
      if (errno == EINTR) continue;
      return false;
    }
    length += n;
  }
  // An empty input keeps its 512-byte buffer, so that `content` still points at real storage
  // instead of becoming the data pointer of an empty vector.
  if (length != 0 && length < buf.size()) {
    buf.resize(length);
    buf.shrink_to_fit();
  }
  // Taken only after the last resize, because both resize and shrink_to_fit may move the storage.
  image.content = buf.data();
  image.content_length = length;
  image.is_mapped = false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Pattern dialects. Compiled patterns are owned here and live until the process exits.

struct posix_pattern {
  regex_t re{};
  // True once regcomp succeeded. After a failed regcomp the contents of `re` are undefined and
  // must not reach regfree.
  bool compiled = false;
  posix_pattern() = default;
  posix_pattern(const posix_pattern &) = delete;
  posix_pattern &operator=(const posix_pattern &) = delete;
  ~posix_pattern() {
    if (compiled) regfree(&re);
  }
};

// Owns both PCRE2 objects. The free functions accept null, so a record that was only partly filled
// can be destroyed too.
struct pcre_pattern {
  pcre2_code *code = nullptr;
  // One result block per pattern, reused by each match_pcre_regex call; two matches with the same
  // handle must not run at the same time.
  pcre2_match_data *match_data = nullptr;
  pcre_pattern() = default;
  pcre_pattern(const pcre_pattern &) = delete;
  pcre_pattern &operator=(const pcre_pattern &) = delete;
  ~pcre_pattern() {
    pcre2_match_data_free(match_data);
    pcre2_code_free(code);
  }
};

// Handles given to callers are the raw addresses of these records. Holding them through unique_ptr
// keeps the addresses stable when the vector grows.
std::vector<std::unique_ptr<posix_pattern>> posix_patterns;
std::vector<std::unique_ptr<pcre_pattern>> pcre_patterns;

void report_bad_pattern(const char *pattern, const char *error) {
  fprintf(stderr, _("Invalid regular expression %s, %s\n"), quote(pattern), error);
}

void report_match_error(const char *text, int code) {
  logprintf(LOG_IF_VERBOSE, _("Error while matching %s: %d\n"), quote(text), code);
}

// ---------------------------------------------------------------------------------------------
// Numbers

uint64_t magnitude(int64_t n) {
  // Subtracting in unsigned arithmetic keeps the smallest int64_t defined: plain negation would
  // overflow, while this yields 9223372036854775808.
  return n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
}

// Three buffers used in turn by number_to_static_string, so one printf call can hold up to three
// of its results.
std::array<std::array<char, NUMBER_BUFFER_SIZE>, 3> number_ring;
int number_ring_index = 0;

std::string format_local_time(time_t t, const char *format) {
  struct tm tm;
  // A time that cannot be broken down gives an empty text rather than an error.
  if (!localtime_r(&t, &tm)) return std::string();
  char buf[32];
  // strftime returns 0 when the result does not fit, which also gives an empty text. The longest
  // format used here needs 19 characters plus the terminator.
  size_t n = strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// ---------------------------------------------------------------------------------------------
// Randomness and time limits

bool rnd_seeded = false;

// Seeds drand48 and lrand48 once per process. Mixing in the process id gives two processes started
// within the same second different sequences.
void seed_random() {
  if (rnd_seeded) return;
  srand48(static_cast<long>(time(nullptr)) ^ static_cast<long>(getpid()));
  rnd_seeded = true;
}

// Where abort_run_with_timeout jumps to. There is only one, so a guarded call must not itself
// start another run_with_timeout: the inner call would overwrite the outer one's context.
sigjmp_buf run_with_timeout_env;
// Set only while the guarded call runs, so that an alarm arriving just after it returned does
// not turn a finished call into a timed-out one.
volatile sig_atomic_t timeout_armed = 0;

// Runs as the SIGALRM handler. An alarm that finds the flag cleared is simply swallowed.
void abort_run_with_timeout(int) {
  if (timeout_armed) siglongjmp(run_with_timeout_env, 1);
}

// Starts a one-shot timer: the interval stays zero, so the alarm does not repeat. For 2.5 seconds
// the fields become 2 and 500000.
void set_alarm_timer(double seconds) {
  itimerval itv{};
  itv.it_value.tv_sec = static_cast<time_t>(seconds);
  itv.it_value.tv_usec = static_cast<suseconds_t>(1e6 * (seconds - itv.it_value.tv_sec));
  // A value of zero would disarm the timer instead of firing at once, so waits under a microsecond
  // are raised to one.
  if (itv.it_value.tv_sec == 0 && itv.it_value.tv_usec == 0) itv.it_value.tv_usec = 1;
  setitimer(ITIMER_REAL, &itv, nullptr);
}

// A zero `it_value` disarms the timer.
void cancel_alarm_timer() {
  itimerval itv{};
  setitimer(ITIMER_REAL, &itv, nullptr);
}

void set_alarm_action(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Running out of memory

// Released when operator new fails, so that the report itself can still allocate.
std::unique_ptr<char[]> memory_reserve;
// Set by memfatal on entry, so that a second failure during its report takes the short way out.
bool in_memfatal = false;

// operator new calls its handler again and again until memory turns up; this one ends the process
// through memfatal and so never returns to that loop.
void out_of_memory() { memfatal("new", MEMFATAL_SIZE_UNKNOWN); }

// ---------------------------------------------------------------------------------------------
// Encodings and sorting

constexpr char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The end marker -1 from next_significant and the padding "=" both give -1 here, so base64_decode
// can treat them as bad digits wherever it has not tested for them first.
int base64_value(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The next character of `text` from `*pos` that is not white space, or -1 at the end.
int next_significant(std::string_view text, size_t *pos) {
  while (*pos < text.size() && isspace(static_cast<unsigned char>(text[*pos]))) ++*pos;
  if (*pos == text.size()) return -1;
  // The cast keeps bytes from 0x80 up positive, so none of them can be mistaken for the -1 that
  // marks the end.
  return static_cast<unsigned char>(text[(*pos)++]);
}

constexpr char BASE32_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Only upper-case letters and 2 to 7 are digits; lower case is rejected, not folded.
int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

using compare_fn = int (*)(const void *, const void *);

// Sorts elements [from, to) of `base`, with `tmp` as scratch space of the same length.
void merge_sort(unsigned char *base, unsigned char *tmp, size_t from, size_t to, size_t size,
                compare_fn compare) {
  // Ranges of zero or one element are already sorted; this ends the recursion.
  if (to - from < 2) return;
  size_t middle = from + (to - from) / 2;
  merge_sort(base, tmp, from, middle, size, compare);
  merge_sort(base, tmp, middle, to, size, compare);
  size_t i = from, j = middle, k = from;
  while (i < middle && j < to) {
    // Ties go to the left half, which keeps equal elements in their order.
    if (compare(base + i * size, base + j * size) <= 0)
      memcpy(tmp + k++ * size, base + i++ * size, size);
    else
      memcpy(tmp + k++ * size, base + j++ * size, size);
  }
  // At most one half still has elements here, and they are in order already, so they are copied as
  // a block. `k` moves on to keep the next line's target right.
  if (i < middle) memcpy(tmp + k * size, base + i * size, (middle - i) * size), k += middle - i;
  if (j < to) memcpy(tmp + k * size, base + j * size, (to - j) * size);
  memcpy(base + from * size, tmp + from * size, (to - from) * size);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Files and directories

bool file_exists_p(const char *path) {
  // stat follows symbolic links, so a link whose target is gone counts as not existing.
  struct stat st;
  return stat(path, &st) == 0;
}

bool file_non_directory_p(const char *path) {
  struct stat st;
  // lstat looks at the link itself: a symbolic link counts as a non-directory even when it points
  // to a directory.
  return lstat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

int64_t file_size(const char *path) {
  file_ptr fp(fopen(path, "rb"));
  if (!fp) return -1;
  // The size is the offset of the end, so the stream must be seekable; -1 stands for any failure.
  if (fseeko(fp.get(), 0, SEEK_END) != 0) return -1;
  return ftello(fp.get());
}

// Creates each missing parent in turn: "a/b/c" tries "a", "a/b" and "a/b/c". Only the outcome for
// the last prefix is returned, since a parent that could not be made lets the later ones fail too.
int make_directory(const char *path) {
  std::string dir = path;
  int result = 0;
  // For an absolute path the scan starts after the leading "/", as the prefix before it would be
  // empty.
  for (size_t i = dir[0] == '/' ? 1 : 0;; i++) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string prefix = dir.substr(0, i);
    result = file_exists_p(prefix.c_str()) ? 0 : mkdir(prefix.c_str(), 0777);
    if (i >= dir.size()) break;
  }
  return result;
}

void touch(const char *path, time_t mtime) {
  timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_NOW sets the access time to the current time; only the modification time comes from the
  // caller.
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = mtime;
  times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, path, times, 0) < 0)
    logprintf(LOG_UNLESS_QUIET, _("utime(%s): %s\n"), path, strerror(errno));
}

int remove_link(const char *path) {
  struct stat st;
  // Anything that is not a symbolic link, or does not exist, is left alone and counts as success.
  if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
  debug_logprintf(_("Unlinking %s (symlink).\n"), path);
  int result = unlink(path);
  if (result != 0)
    logprintf(LOG_IF_VERBOSE, _("Failed to unlink symlink %s: %s\n"), quote(path), strerror(errno));
  return result;
}

// Replaces what follows the last "/" of `base`: "dir/a" with "b" gives "dir/b". Without a slash in
// `base` the result is `file` alone.
std::string file_merge(std::string_view base, std::string_view file) {
  size_t slash = base.rfind('/');
  if (slash == std::string_view::npos) return std::string(file);
  std::string result(base.substr(0, slash + 1));
  result.append(file);
  return result;
}

file_image::~file_image() {
  // Heap content needs no step here, because the vector `heap` frees it.
  if (is_mapped) munmap(content, content_length);
}

std::unique_ptr<file_image> pelmo_read_file(const char *path) {
  int fd = strcmp(path, "-") == 0 ? STDIN_FILENO : open(path, O_RDONLY);
  if (fd < 0) return nullptr;
  auto image = std::make_unique<file_image>();
  if (map_whole_file(fd, *image)) {
    // The mapping stays valid after its descriptor is closed.
    close_unless_stdin(fd);
    return image;
  }
  bool ok = read_whole_file(fd, *image);
  // close may change errno, so the error of the failed read is kept and put back for the caller.
  int err = errno;
  close_unless_stdin(fd);
  if (!ok) {
    errno = err;
    return nullptr;
  }
  return image;
}

// Asks pathconf about `path`, which need not exist yet: it climbs to the nearest parent that does.
// Returns 0 both when there is no limit and when the limit cannot be found; the latter also prints
// an error.
long get_max_length(const char *path, size_t length, int name) {
  std::string p = path && length ? std::string(path, strnlen(path, length)) : std::string();
  if (p.empty()) p.assign(1, '.');
  for (;;) {
    // pathconf returns -1 for "no limit" as well as for an error, and only an errno still at 0
    // tells them apart.
    errno = 0;
    long limit = pathconf(p.c_str(), name);
    if (limit >= 0) return limit;
    if (errno == 0) return 0;  // no limit on this file system
    // A plain file standing where a directory would be is no answer either: ask its parent.
    if ((errno != ENOENT && errno != ENOTDIR) || p == "/" || p == ".") break;
    // Up one level: "a/b" to "a", "/a" to "/", "a" to ".".
    size_t slash = p.rfind('/');
    if (slash == std::string::npos)
      p.assign(1, '.');
    else
      p.resize(slash == 0 ? 1 : slash);
  }
  perror("pathconf");
  return 0;
}

// Determined on the first call and kept: a non-empty HOME wins, then the password database. Later
// changes to HOME have no effect.
const std::optional<std::string> &home_dir() {
  static const std::optional<std::string> home = []() -> std::optional<std::string> {
    const char *env = getenv("HOME");
    if (env && *env) return env;
    const struct passwd *pw = getpwuid(getuid());
    if (pw && pw->pw_dir) return pw->pw_dir;
    return std::nullopt;
  }();
  return home;
}

// ---------------------------------------------------------------------------------------------
// Accept/reject rules

bool acceptable(const char *name) {
  // The file named as the output document passes whatever the lists say. The comparison uses the
  // whole name, while the rules below see only the part after the last "/".
  if (opt.outputdocument && *opt.outputdocument == name) return true;
  const char *slash = strrchr(name, '/');
  const char *base = slash ? slash + 1 : name;
  if (!opt.accept.empty() && !in_acclist(opt.accept, base, true)) return false;
  if (!opt.reject.empty() && in_acclist(opt.reject, base, true)) return false;
  return true;
}

// Entries with wildcards must match the whole text. Plain entries match its end when `backward` is
// set, else all of it: "gif" then accepts "a.gif", and also "agif" since no dot is required.
bool in_acclist(const text_list &list, const char *text, bool backward) {
  for (const std::string &entry : list) {
    if (has_wildcards_p(entry)) {
      if (pattern_matches_p(entry.c_str(), text, 0)) return true;
    } else if (backward) {
      if (match_tail(text, entry, opt.ignorecase)) return true;
    } else if (texts_equal(text, entry, opt.ignorecase)) {
      return true;
    }
  }
  return false;
}

bool match_tail(std::string_view text, std::string_view tail, bool fold_case) {
  // Must come first: with a longer tail the subtraction below would wrap around and substr would
  // throw.
  if (tail.size() > text.size()) return false;
  return texts_equal(text.substr(text.size() - tail.size()), tail, fold_case);
}

bool accdir(const char *directory) {
  // One leading "/" is dropped here and from each list entry in dir_matches_p, so "/pub" and "pub"
  // mean the same.
  if (*directory == '/') directory++;
  if (!opt.includedirectories.empty() && !dir_matches_p(opt.includedirectories, directory))
    return false;
  if (!opt.excludedirectories.empty() && dir_matches_p(opt.excludedirectories, directory))
    return false;
  return true;
}

bool dir_matches_p(const text_list &list, const char *directory) {
  for (const std::string &entry : list) {
    const char *p = entry.c_str();
    if (*p == '/') p++;
    bool matches =
        has_wildcards_p(p) ? pattern_matches_p(p, directory, FNM_PATHNAME) : subdir_p(p, directory);
    if (matches) return true;
  }
  return false;
}

// True when `d2` is `d1` or lies below it. An empty `d1` stands for the root and contains
// everything.
bool subdir_p(std::string_view d1, std::string_view d2) {
  if (d1.empty()) return true;
  if (d2.size() < d1.size() || !texts_equal(d1, d2.substr(0, d1.size()), opt.ignorecase))
    return false;
  // The match must end at a component boundary: "foo" contains "foo/bar" but not "foobar".
  return d2.size() == d1.size() || d2[d1.size()] == '/';
}

bool accept_url(const char *url) {
  // Without a matcher in the options, the one belonging to `regextype` is used. It must fit the
  // compiler that made the handles, because each matcher casts them to its own record type.
  regex_match_fn match = opt.regex_match ? opt.regex_match : regex_dialect_for(opt.regextype).match;
  if (opt.acceptregex_compiled && !match(opt.acceptregex_compiled, url)) return false;
  if (opt.rejectregex_compiled && match(opt.rejectregex_compiled, url)) return false;
  return true;
}

bool fnmatch_nocase(const char *pattern, const char *text, int flags) {
  // Lower-casing the pattern folds bracket expressions as well, so "[A-C]*" matches "Bob" by way
  // of "[a-c]*" and "bob".
  return fnmatch(xstrdup_lower(pattern).c_str(), xstrdup_lower(text).c_str(), flags) == 0;
}

bool has_wildcards_p(std::string_view text) {
  return text.find_first_of("*?[]") != std::string_view::npos;
}

// The result is a view into `name` and lives only as long as that text. A name ending in a dot has
// an empty suffix, which differs from having none.
std::optional<std::string_view> suffix(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // A dot in a directory name does not count: "a.b/c" has no suffix.
  if (name.find('/', dot + 1) != std::string_view::npos) return std::nullopt;
  return name.substr(dot + 1);
}

bool has_html_suffix_p(std::string_view name) {
  std::optional<std::string_view> s = suffix(name);
  if (!s) return false;
  if (ascii_iequals(*s, "html") || ascii_iequals(*s, "htm")) return true;
  // Accepts any single character before "html", as in "shtml" or "xhtml".
  return s->size() == 5 && ascii_iequals(s->substr(1), "html");
}

// ---------------------------------------------------------------------------------------------
// Regular-expression dialects

regex_handle compile_posix_regex(const char *pattern) {
  auto compiled = std::make_unique<posix_pattern>();
  // REG_NOSUB asks only whether the pattern matches, which is why match_posix_regex passes no room
  // for sub-matches.
  int err = regcomp(&compiled->re, pattern, REG_EXTENDED | REG_NOSUB);
  if (err != 0) {
    char message[256];
    regerror(err, &compiled->re, message, sizeof message);
    report_bad_pattern(pattern, message);
    return nullptr;
  }
  // Only now may the destructor call regfree; the error path above leaves the flag unset.
  compiled->compiled = true;
  posix_patterns.push_back(std::move(compiled));
  return posix_patterns.back().get();
}

regex_handle compile_pcre_regex(const char *pattern) {
  int err;
  PCRE2_SIZE offset;
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0,
                                   &err, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(err, message, sizeof message);
    report_bad_pattern(pattern, reinterpret_cast<const char *>(message));
    return nullptr;
  }
  // From here on the record owns `code`, and adding it to the list keeps both until exit.
  auto compiled = std::make_unique<pcre_pattern>();
  compiled->code = code;
  compiled->match_data = pcre2_match_data_create(10, nullptr);  // room for 10 sub-matches
  if (!compiled->match_data) memfatal("compile_pcre_regex", MEMFATAL_SIZE_UNKNOWN);
  pcre_patterns.push_back(std::move(compiled));
  return pcre_patterns.back().get();
}

bool match_posix_regex(regex_handle compiled, const char *text) {
  int rc = regexec(&static_cast<posix_pattern *>(compiled)->re, text, 0, nullptr, 0);
  if (rc == 0) return true;
  // Other codes mean that the matcher failed, for instance for lack of memory; this is logged and
  // counts as no match.
  if (rc != REG_NOMATCH) report_match_error(text, rc);
  return false;
}

bool match_pcre_regex(regex_handle compiled, const char *text) {
  pcre_pattern *p = static_cast<pcre_pattern *>(compiled);
  // No anchoring option is given, so the pattern may match anywhere in the text.
  int rc = pcre2_match(p->code, reinterpret_cast<PCRE2_SPTR>(text), strlen(text), 0, 0,
                       p->match_data, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  // A result of 0 is a match with more sub-matches than the block has room for, so only negative
  // codes are failures.
  if (rc < 0) {
    report_match_error(text, rc);
    return false;
  }
  return true;
}

const regex_dialect posix_regex_dialect = {"posix", compile_posix_regex, match_posix_regex};
const regex_dialect pcre_regex_dialect = {"pcre", compile_pcre_regex, match_pcre_regex};

const regex_dialect &regex_dialect_for(int regextype) {
  // Any value other than the PCRE one selects the POSIX dialect.
  return regextype == REGEX_TYPE_PCRE ? pcre_regex_dialect : posix_regex_dialect;
}

// ---------------------------------------------------------------------------------------------
// Numbers, sizes and time texts

char *number_to_string(char *buffer, int64_t n) {
  char digits[20];
  int count = 0;
  uint64_t u = magnitude(n);
  do {
    digits[count++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  char *p = buffer;
  if (n < 0) *p++ = '-';
  while (count) *p++ = digits[--count];
  *p = '\0';
  return p;
}

// The result lives in the shared ring and is overwritten by the third call after this one.
const char *number_to_static_string(int64_t n) {
  char *buffer = number_ring[number_ring_index].data();
  number_ring_index = (number_ring_index + 1) % number_ring.size();
  number_to_string(buffer, n);
  return buffer;
}

int numdigit(int64_t n) {
  // The minus sign counts as a character: -120 gives 4.
  int count = n < 0 ? 1 : 0;
  uint64_t u = magnitude(n);
  do count++;
  while (u /= 10);
  return count;
}

std::string with_thousand_seps(int64_t n) {
  const lconv *lc = localeconv();
  std::string_view sep = lc->thousands_sep ? lc->thousands_sep : "";
  const char *grouping = lc->grouping ? lc->grouping : "";
  if (sep.empty()) {
    // A locale without a separator still gets groups of three. The separator is then chosen to
    // differ from the decimal point: "." where that is a comma, otherwise ",".
    sep = lc->decimal_point && strcmp(lc->decimal_point, ",") == 0 ? "." : ",";
    grouping = "\x03";
  }
  char digits[NUMBER_BUFFER_SIZE];  // least significant first
  char *end = digits;
  uint64_t u = magnitude(n);
  do *end++ = static_cast<char>('0' + u % 10);
  while (u /= 10);

  // Built backwards from the last digit; group sizes are taken in turn and the last repeats.
  std::string out;
  int group = *grouping, in_group = 0;
  for (const char *d = digits; d < end; d++) {
    // A group size of 0 or CHAR_MAX means no further grouping. For 1234567 in threes, `out` grows
    // as "765,432,1" and is reversed at the end to "1,234,567".
    if (group > 0 && group != CHAR_MAX && in_group == group) {
      // Appended backwards, because the final reversal would otherwise garble a separator of
      // several bytes.
      out.append(sep.rbegin(), sep.rend());
      in_group = 0;
      // The pointer moves on only while another size follows, so the last size applies to all
      // remaining digits.
      if (grouping[1]) group = *++grouping;
    }
    out += *d;
    in_group++;
  }
  if (n < 0) out += '-';
  std::reverse(out.begin(), out.end());
  return out;
}

// Keeps `decimals` places only while the scaled value is below `accuracy`. With 10 and 1, 1572864
// is divided once to 1536 and then printed as 1536 / 1024 = "1.5M", while 15728640 gives "15M".
// Values below 1024, negative ones included, are printed as they are.
std::string human_readable(int64_t n, int accuracy, int decimals) {
  static const char powers[] = "KMGTPE";
  if (n < 1024) return aprintf("%lld", static_cast<long long>(n));
  for (int i = 0;; i++) {
    // Stop when the next division would drop below 1024, or at the last unit.
    if (n / 1024 < 1024 || i == static_cast<int>(sizeof powers) - 2) {
      double value = n / 1024.0;
      return aprintf("%.*f%c", value < accuracy ? decimals : 0, value, powers[i]);
    }
    n /= 1024;
  }
}

std::string print_decimal(double x) {
  // The limits sit where rounding would add a digit: 9.96 prints as "10" rather than "10.0", and
  // 0.96 as "1.0" rather than "1".
  double a = fabs(x);
  if (a >= 9.95) return aprintf("%.0f", x);
  if (a >= 0.95) return aprintf("%.1f", x);
  if (a >= 0.001) return aprintf("%.1g", x);
  if (a >= 0.0005) return aprintf("%.3f", x);
  return "0";
}

int64_t convert_to_bits(int64_t bytes) { return opt.reportspeed ? bytes * 8 : bytes; }

std::string time_str(time_t t) { return format_local_time(t, "%H:%M:%S"); }

std::string datetime_str(time_t t) { return format_local_time(t, "%Y-%m-%d %H:%M:%S"); }

// ---------------------------------------------------------------------------------------------
// Waiting, randomness, time limits, background

void xsleep(double seconds) {
  // Written as a negation so that NaN returns here too.
  if (!(seconds > 0)) return;
  seconds = std::min(seconds, 1e9);  // keeps the conversion below defined
  timespec request;
  request.tv_sec = static_cast<time_t>(seconds);
  // The cap guards against rounding up to a full second, which nanosleep would refuse as invalid.
  request.tv_nsec = std::min(static_cast<long>(1e9 * (seconds - request.tv_sec)), 999999999L);
  timespec remaining;
  while (nanosleep(&request, &remaining) < 0 && errno == EINTR) request = remaining;
}

int random_number(int max) {
  seed_random();
  // The result lies in 0 to max - 1; a `max` of zero or less gives 0 instead of a division by
  // zero.
  return max > 0 ? static_cast<int>(lrand48() % max) : 0;
}

double random_float() {
  seed_random();
  return drand48();
}

// Returns true only when the time ran out. Without a positive limit `fn` runs unguarded and the
// result is false.
bool run_with_timeout(double seconds, void (*fn)(void *), void *arg) {
  if (!(seconds > 0)) {
    fn(arg);
    return false;
  }
  set_alarm_action(abort_run_with_timeout);
  // The second argument saves the signal mask. The jump leaves from inside the handler, where
  // SIGALRM is blocked; restoring the mask unblocks it, so that a later time limit can fire.
  if (sigsetjmp(run_with_timeout_env, 1) != 0) {
    // The alarm cut `fn` off; its frames were abandoned where they stood.
    timeout_armed = 0;
    set_alarm_action(SIG_DFL);
    return true;
  }
  // Armed before the timer starts, otherwise a very short limit could expire unnoticed and `fn`
  // would run without one.
  timeout_armed = 1;
  set_alarm_timer(seconds);
  fn(arg);
  timeout_armed = 0;
  // The caller may want the errno left by `fn`, so it is kept across the clean-up calls.
  int saved_errno = errno;
  cancel_alarm_timer();
  set_alarm_action(SIG_DFL);
  errno = saved_errno;
  return false;
}

int determine_screen_width() {
  // A width of 0 means there is no usable terminal: output goes to a log file, or stderr is not a
  // terminal.
  if (opt.logfile) return 0;
  winsize wsz;
  if (ioctl(fileno(stderr), TIOCGWINSZ, &wsz) < 0) return 0;
  return wsz.ws_col;
}

void fork_to_background() {
  bool logfile_chosen = false;
  // The log file is chosen before the fork, so that the parent can still tell the user its name.
  // The file is created at once and closed again, which leaves the name taken.
  if (!opt.logfile && (!opt.quiet || opt.serverresponse)) {
    std::string name;
    FILE *fp = unique_create("pelmo-log", false, &name);
    if (fp) {
      fclose(fp);
      opt.logfile = name;
      logfile_chosen = true;
    } else {
      fprintf(stderr, _("%s: %s; disabling logging.\n"), "pelmo-log", strerror(errno));
    }
  }
  // Whatever is buffered now would otherwise be written by both processes.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    exit(1);
  }
  if (pid != 0) {
    printf(_("Continuing in background, pid %d.\n"), static_cast<int>(pid));
    if (logfile_chosen) printf(_("Output will be written to %s.\n"), quote(*opt.logfile));
    exit(0);
  }
  // A new session cuts the child off from the terminal, so closing that terminal does not hang it
  // up. The child of a fork leads no process group, which setsid requires.
  setsid();
  if (!freopen("/dev/null", "r", stdin))
    debug_logprintf(_("Failed to redirect stdin to /dev/null.\n"));
  if (!freopen("/dev/null", "w", stdout))
    debug_logprintf(_("Failed to redirect stdout to /dev/null.\n"));
  if (!freopen("/dev/null", "w", stderr))
    debug_logprintf(_("Failed to redirect stderr to /dev/null.\n"));
}

// ---------------------------------------------------------------------------------------------
// Running out of memory

void memfatal(const char *context, long size) {
  if (in_memfatal) {
    // The report itself ran out of memory.
    static const char text[] = "memory exhausted\n";
    // write needs no allocation, and _exit skips the exit handlers, which might allocate again.
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    _exit(1);
  }
  in_memfatal = true;
  // Gives back the block set aside by install_memory_handler, so that formatting and translating
  // the message can succeed.
  memory_reserve.reset();
  log_set_save_context(false);
  if (size == MEMFATAL_SIZE_UNKNOWN)
    logprintf(LOG_ALWAYS_SHOWN, _("%s: %s: Failed to allocate enough memory; memory exhausted.\n"),
              exec_name, context);
  else
    logprintf(LOG_ALWAYS_SHOWN, _("%s: %s: Failed to allocate %ld bytes; memory exhausted.\n"),
              exec_name, context, size);
  exit(1);
}

void install_memory_handler() {
  // Set aside once, while memory is still plentiful; calling this again keeps the existing block.
  if (!memory_reserve) memory_reserve = std::make_unique<char[]>(64 * 1024);
  std::set_new_handler(out_of_memory);
}

// ---------------------------------------------------------------------------------------------
// Texts, lists and sets

std::string strdupdelim(const char *begin, const char *end) {
  return std::string(begin, end - begin);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (ascii_tolower(a[i]) != ascii_tolower(b[i])) return false;
  return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

bool ascii_iends_with(std::string_view text, std::string_view tail) {
  // The size test comes first because the subtraction would wrap around for a longer tail.
  return text.size() >= tail.size() && ascii_iequals(text.substr(text.size() - tail.size()), tail);
}

bool ascii_lowercase(std::string &s) {
  bool changed = false;
  for (char &c : s) {
    char lower = ascii_tolower(c);
    // Collects whether any letter changed, so callers learn it without keeping a copy to compare.
    changed |= lower != c;
    c = lower;
  }
  return changed;
}

std::string_view ascii_trim(std::string_view text) {
  while (!text.empty() && ascii_space_p(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space_p(text.back())) text.remove_suffix(1);
  return text;
}

std::string xstrdup_lower(std::string_view text) {
  std::string out(text);
  ascii_lowercase(out);
  return out;
}

std::string concat_strings(std::initializer_list<std::string_view> texts) {
  size_t total = 0;
  for (std::string_view t : texts) total += t.size();
  std::string out;
  out.reserve(total);
  for (std::string_view t : texts) out.append(t);
  return out;
}

std::string aprintf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. It uses up its argument list, hence the copy for it and the
  // original for the second pass.
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n < 0) {
    va_end(args);
    memfatal("aprintf", MEMFATAL_SIZE_UNKNOWN);
  }
  out.resize(n);
  vsnprintf(out.data(), n + 1, format, args);
  va_end(args);
  return out;
}

// Splits at commas and drops white space after each comma: "a, b" gives "a" and "b". Space before
// a comma stays, empty items are kept ("a," gives "a" and an empty one), and an empty text gives
// an empty list.
std::vector<std::string> sepstring(std::string_view text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    items.emplace_back(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
    while (start < text.size() && isspace(static_cast<unsigned char>(text[start]))) start++;
  }
  return items;
}

// Both lists are taken by value, so the strings can be moved; a caller that passes its lists with
// std::move copies nothing.
text_list merge_vecs(text_list list1, text_list list2) {
  list1.insert(list1.end(), std::make_move_iterator(list2.begin()),
               std::make_move_iterator(list2.end()));
  return list1;
}

void vec_append(text_list &list, std::string_view text) { list.emplace_back(text); }

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Each started group of three bytes takes four characters: for 4 bytes, (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    out += BASE64_ALPHABET[byte(i) >> 2];
    out += BASE64_ALPHABET[((byte(i) & 3) << 4) | (byte(i + 1) >> 4)];
    out += BASE64_ALPHABET[((byte(i + 1) & 0xf) << 2) | (byte(i + 2) >> 6)];
    out += BASE64_ALPHABET[byte(i + 2) & 0x3f];
  }
  // One byte left over gives two digits and "==": "A" is 65, so 65 >> 2 = 16 and (65 & 3) << 4 =
  // 16, which makes "QQ==".
  if (i + 1 == bytes.size()) {
    out += BASE64_ALPHABET[byte(i) >> 2];
    out += BASE64_ALPHABET[(byte(i) & 3) << 4];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    out += BASE64_ALPHABET[byte(i) >> 2];
    out += BASE64_ALPHABET[((byte(i) & 3) << 4) | (byte(i + 1) >> 4)];
    out += BASE64_ALPHABET[(byte(i + 1) & 0xf) << 2];
    out += '=';
  }
  return out;
}

// Decodes groups of four digits and ignores white space between characters. The text may end only
// between groups or after correct padding; anything else gives std::nullopt, as does a character
// outside the alphabet.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    int c1 = next_significant(text, &pos);
    if (c1 < 0) return out;
    int v1 = base64_value(c1);
    int v2 = base64_value(next_significant(text, &pos));
    if (v1 < 0 || v2 < 0) return std::nullopt;
    // The first two digits hold the first byte: for "QQ==" both are 16, and (16 << 2) | (16 >> 4)
    // = 65, the letter "A".
    out += static_cast<char>((v1 << 2) | (v2 >> 4));

    int c3 = next_significant(text, &pos);
    if (c3 == '=') {
      // One byte in this group: "==" must close it and end the text.
      if (next_significant(text, &pos) != '=' || next_significant(text, &pos) >= 0)
        return std::nullopt;
      return out;
    }
    int v3 = base64_value(c3);
    if (v3 < 0) return std::nullopt;
    out += static_cast<char>(((v2 & 0xf) << 4) | (v3 >> 2));

    int c4 = next_significant(text, &pos);
    if (c4 == '=') {
      if (next_significant(text, &pos) >= 0) return std::nullopt;
      return out;
    }
    int v4 = base64_value(c4);
    if (v4 < 0) return std::nullopt;
    out += static_cast<char>(((v3 & 3) << 6) | v4);
  }
}

std::string base32_encode(std::string_view bytes) {
  std::string out;
  uint32_t bits = 0;
  int nbits = 0;
  for (unsigned char c : bytes) {
    // Bits already written are not cleared: they move up and the mask below ignores them. At most
    // 12 bits are ever pending, so 32 are plenty.
    bits = (bits << 8) | c;
    nbits += 8;
    while (nbits >= 5) {
      out += BASE32_ALPHABET[(bits >> (nbits - 5)) & 31];
      nbits -= 5;
    }
  }
  // Leftover bits are filled with zeros on the right. For "A", 65 >> 3 = 8 gives "I", the
  // remaining three bits give (65 << 2) & 31 = 4, "E", and padding makes "IE======".
  if (nbits > 0) out += BASE32_ALPHABET[(bits << (5 - nbits)) & 31];
  while (out.size() % 8) out += '=';
  return out;
}

// Padding may be left out altogether; when present it must run to the end and bring the length to
// a multiple of 8.
std::optional<std::string> base32_decode(std::string_view text) {
  size_t data_length = text.find('=');
  if (data_length == std::string_view::npos) {
    data_length = text.size();
  } else if (text.find_first_not_of('=', data_length) != std::string_view::npos ||
             text.size() % 8 != 0) {
    return std::nullopt;
  }
  // Lengths that end in the middle of a byte group cannot come out of an encoder.
  switch (data_length % 8) {
    case 1:
    case 3:
    case 6:
      return std::nullopt;
  }
  std::string out;
  uint32_t bits = 0;
  int nbits = 0;
  for (char c : text.substr(0, data_length)) {
    int v = base32_value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 5) | v;
    nbits += 5;
    // At most one byte can be complete after each digit. Bits left at the end are dropped without
    // checking that they are zero.
    if (nbits >= 8) {
      out += static_cast<char>((bits >> (nbits - 8)) & 0xff);
      nbits -= 8;
    }
  }
  return out;
}

void stable_sort(void *base, size_t count, size_t size,
                 int (*compare)(const void *, const void *)) {
  if (count < 2) return;
  // Elements are moved with memcpy, so they must be trivially copyable; the scratch space is as
  // large as the whole array.
  std::vector<unsigned char> tmp(count * size);
  merge_sort(static_cast<unsigned char *>(base), tmp.data(), 0, count, size, compare);
}
