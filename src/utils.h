// Shared helpers that are not about one protocol: file utilities, accept/reject rules, pattern
// dialects, number and time texts, sleeping, randomness, time limits, backgrounding, and small
// text/list helpers.
//
// Layer: base, above files and log (it logs) and below everything that retrieves. The rules that
// read settings (acceptable, accdir, accept_url) read the plain record of options.h, which sits
// below this module; the string sets built on hash tables live in hash.h, which sits above it.
//
// State kept across calls: the three rotating buffers of number_to_static_string, the compiled
// patterns (alive until the process exits), the random generator's seed flag, the jump context of
// run_with_timeout, the memory reserve of install_memory_handler and the home directory. Calls
// that block: xsleep, run_with_timeout (up to its limit), pelmo_read_file (reading standard
// input), and fork_to_background, which ends the parent process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "options.h"

// ---------------------------------------------------------------------------------------------
// Files and directories

// True when `path` can be stat'ed (symbolic links followed).
bool file_exists_p(const char *path);
// True when lstat succeeds and the object is not a directory.
bool file_non_directory_p(const char *path);
// Size in bytes found by opening with "rb" and seeking to the end; -1 when it cannot be opened.
int64_t file_size(const char *path);

// Creates the directory and every missing parent (mode 0777 before the umask). Existing
// prefixes are accepted whatever their type. 0 on success; -1 with errno when the last component
// cannot be made.
int make_directory(const char *path);
// Sets the modification time to `mtime` and the access time to now; failure is logged.
void touch(const char *path, time_t mtime);
// Removes `path` when it is a symbolic link (not what it points to). 0 when it was not a link or
// was removed; -1 (logged) when the removal failed.
int remove_link(const char *path);
// The directory part of `base` (through its last "/") followed by `file`; `file` alone when
// `base` has no "/".
std::string file_merge(std::string_view base, std::string_view file);

// A whole file in memory: a private read-write mapping of the file, or a heap copy. The content
// is not NUL-terminated. Destroying the record unmaps or frees the content.
struct file_image {
  char *content = nullptr;
  size_t content_length = 0;
  bool is_mapped = false;
  std::vector<char> heap;  // the storage when not mapped

  file_image() = default;
  file_image(const file_image &) = delete;
  file_image &operator=(const file_image &) = delete;
  ~file_image();
};
// The whole content of `path` ("-" reads standard input, which stays open), or null with errno
// set when it cannot be opened or read. Blocks until the end of the input.
std::unique_ptr<file_image> pelmo_read_file(const char *path);

// The file-system limit `name` (a _PC_* constant) for the first `length` bytes of `path` ("."
// when absent or empty). A path that does not exist is cut at its last "/" and asked again, down
// to "/" (or "." for a relative path). Any other failure prints the system error for "pathconf"
// and gives 0; a file system without such a limit gives 0 as well.
long get_max_length(const char *path, size_t length, int name);

// The home directory: "HOME", else the password entry's. Looked up once; lives for the run.
const std::optional<std::string> &home_dir();

// ---------------------------------------------------------------------------------------------
// Accept/reject rules. All honour the `ignorecase` setting.

// The `accept`/`reject` lists applied to the part of `name` after its last "/"; a name equal to
// the `outputdocument` setting is always acceptable.
bool acceptable(const char *name);
// True when some entry matches `text`: an entry with wildcards as a shell pattern over the whole
// text; otherwise, when `backward`, the text must end with the entry, else equal it.
bool in_acclist(const text_list &list, const char *text, bool backward);
bool match_tail(std::string_view text, std::string_view tail, bool fold_case);
// The `includedirectories`/`excludedirectories` lists applied to `directory` (leading "/"
// ignored).
bool accdir(const char *directory);
// True when some entry (leading "/" ignored) matches: a wildcard entry as a path-name pattern
// ("*" does not cross "/"), any other as a leading path of `directory` (subdir_p).
bool dir_matches_p(const text_list &list, const char *directory);
// True when `d1` is empty, or `d2` begins with `d1` followed by the end or a "/".
bool subdir_p(std::string_view d1, std::string_view d2);
// The `acceptregex`/`rejectregex` patterns applied to a URL text.
bool accept_url(const char *url);
// fnmatch after ASCII-lower-casing both texts; true on a match.
bool fnmatch_nocase(const char *pattern, const char *text, int flags);
bool has_wildcards_p(std::string_view text);
// The text after the last ".", or none when there is no "." or a "/" follows it. The view points
// into `name`.
std::optional<std::string_view> suffix(std::string_view name);
// Suffix "html" or "htm" in any case, or one character followed by "html" (as in shtml).
bool has_html_suffix_p(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Regular-expression dialects, chosen by the `regextype` setting.

// Compiled patterns stay alive until the process exits.
regex_handle compile_posix_regex(const char *pattern);  // POSIX extended, no sub-matches
regex_handle compile_pcre_regex(const char *pattern);   // PCRE2, no options
bool match_posix_regex(regex_handle compiled, const char *text);
bool match_pcre_regex(regex_handle compiled, const char *text);

struct regex_dialect {
  const char *name;  // "posix" or "pcre"
  // Compiles `pattern`; on failure prints "Invalid regular expression ..." on standard error and
  // returns null.
  regex_compile_fn compile;
  // True on a match; no match and matching errors (logged at LOG_IF_VERBOSE) are false.
  regex_match_fn match;
};
extern const regex_dialect posix_regex_dialect;
extern const regex_dialect pcre_regex_dialect;
// The dialect for a `regextype` value (REGEX_TYPE_PCRE or REGEX_TYPE_POSIX).
const regex_dialect &regex_dialect_for(int regextype);

// ---------------------------------------------------------------------------------------------
// Numbers, sizes and time texts

// Bytes needed for any number_to_string result, with its NUL.
constexpr size_t NUMBER_BUFFER_SIZE = 24;
// Writes the decimal text of `n` and a NUL into `buffer` (NUMBER_BUFFER_SIZE bytes); returns the
// position of the NUL.
char *number_to_string(char *buffer, int64_t n);
// The same in the next of three rotating static buffers: the last three results stay valid.
const char *number_to_static_string(int64_t n);
// Decimal digits of `n`, plus one for a minus sign.
int numdigit(int64_t n);
// `n` with the locale's thousands separator and grouping ("," in groups of 3 when the locale has
// no separator, "." when its decimal point is ",").
std::string with_thousand_seps(int64_t n);
// `n` below 1024 in plain digits, else scaled to K, M, G, T, P or E with `decimals` decimals
// while the scaled value is below `accuracy` (else none): 1536, 10, 1 gives "1.5K".
std::string human_readable(int64_t n, int accuracy, int decimals);
// A duration or ratio with as many decimals as its magnitude deserves ("12", "1.5", "0.003").
std::string print_decimal(double x);
// Bytes times 8 when the `reportspeed` setting is on, else unchanged.
int64_t convert_to_bits(int64_t bytes);
// Local time as "%H:%M:%S" and as "%Y-%m-%d %H:%M:%S".
std::string time_str(time_t t);
std::string datetime_str(time_t t);

// ---------------------------------------------------------------------------------------------
// Waiting, randomness, time limits, background

// Sleeps for `seconds` (fractional), resuming after interruptions by signals.
void xsleep(double seconds);
// Pseudo-random integer in [0, max) and double in [0, 1) from the 48-bit generator, seeded once
// per process from the time and the process id.
int random_number(int max);
double random_float();

// Calls `fn(arg)` under a time limit of `seconds` (0 or less: no limit) and returns true when the
// limit cut it off, false when it returned (errno as `fn` left it). The cut-off is a jump out of
// a SIGALRM handler, so `fn` must be a plain function that owns nothing with a destructor on its
// stack and leaves no lock or half-built shared state when abandoned at any point (a name lookup,
// a connect, a TLS handshake). Not reentrant: never nest it.
bool run_with_timeout(double seconds, void (*fn)(void *), void *arg);

// Column count of the terminal on standard error; 0 when a log file is set or the query fails.
int determine_screen_width();
// Detaches into the background: the parent prints the child's pid (and the log name it chose
// when there was none) and exits 0; the child returns with its standard streams on /dev/null.
void fork_to_background();

// ---------------------------------------------------------------------------------------------
// Running out of memory

constexpr long MEMFATAL_SIZE_UNKNOWN = -3;
// Logs "...: memory exhausted." for `context` (and `size` unless MEMFATAL_SIZE_UNKNOWN) and exits
// with status 1.
[[noreturn]] void memfatal(const char *context, long size);
// Makes a failed operator new end the program through memfatal. Call once at start.
void install_memory_handler();

// ---------------------------------------------------------------------------------------------
// Texts, lists and sets

// ASCII case: only A-Z and a-z are folded, whatever the locale, so protocol words, host names
// and setting values compare alike everywhere; other bytes compare as they are.
constexpr char ascii_tolower(char c) {  // `c` with A-Z mapped to a-z
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Same length and the same bytes after ascii_tolower; embedded NULs are ordinary bytes.
bool ascii_iequals(std::string_view a, std::string_view b);
// `text` begins with `prefix`, ASCII case ignored.
bool ascii_istarts_with(std::string_view text, std::string_view prefix);
// `text` ends with `tail`, ASCII case ignored.
bool ascii_iends_with(std::string_view text, std::string_view tail);
// Lower-cases the ASCII letters of `s` in place; true when anything changed.
bool ascii_lowercase(std::string &s);
constexpr bool ascii_digit_p(char c) { return c >= '0' && c <= '9'; }
// The white space of the C locale: space, \t, \n, \v, \f and \r.
constexpr bool ascii_space_p(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// `text` without its leading and trailing ascii_space_p characters; a view into `text`.
std::string_view ascii_trim(std::string_view text);
// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string strdupdelim(const char *begin, const char *end);
// An owned copy of `text` with its ASCII letters lower-cased.
std::string xstrdup_lower(std::string_view text);
std::string concat_strings(std::initializer_list<std::string_view> texts);
std::string aprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Splits at every ","; white space after each comma is skipped, white space before one stays.
// An empty text gives the empty list.
std::vector<std::string> sepstring(std::string_view text);
// `list1` followed by the items of `list2`.
text_list merge_vecs(text_list list1, text_list list2);
void vec_append(text_list &list, std::string_view text);

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::string_view bytes);
// The decoded bytes, skipping white space between characters; none on a character outside the
// alphabet, a misplaced "=", or a final group of fewer than four characters.
std::optional<std::string> base64_decode(std::string_view text);

// RFC 4648 base32 (upper-case alphabet, "=" padding), as WARC payload digests use it.
std::string base32_encode(std::string_view bytes);
// The decoded bytes of upper-case base32 text, with or without its padding; none on a character
// outside the alphabet, a misplaced "=", or a length that no encoding produces.
std::optional<std::string> base32_decode(std::string_view text);

// Stable top-down merge sort of `count` trivially copyable elements of `size` bytes; of two
// equal elements the earlier one stays first.
void stable_sort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *));
