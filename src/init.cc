// The startup-file command table and its value parsers, the startup files, and the end-of-run
// cleanup. The record they fill lives in options.cc.
//
// Every setting is reached through `commands`, sorted by name so that lookup can bisect. Each
// entry pairs a name with the field it writes (a member pointer, or nothing for the commands
// that write several fields) and the parser that checks and stores the text value. The typed
// builders below make a parser and its field agree at compile time. No state besides `opt`.
#include "init.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <variant>

#include "build_info.h"
#include "exits.h"
#include "files.h"
#include "log.h"
#include "progress.h"
#include "utils.h"
#include "warc.h"

namespace {

// Where a command stores its value; monostate for the commands that write fields themselves.
using setting_field =
    std::variant<std::monostate, bool options::*, int options::*, int64_t options::*,
                 double options::*, opt_text options::*, text_list options::*>;

// A value parser: checks `value` and stores it through `field`. On refusal it has printed one
// message naming `com` on standard error and returns false, leaving the field as it was unless
// its command says otherwise.
using value_parser = bool (*)(const char *com, std::string_view value, const setting_field &field);

// One row of the table. A parser takes its member pointer out of `field` with std::get, which
// throws std::bad_variant_access when the row holds another kind, so rows go through the typed
// builders rather than being written by hand.
struct command {
  const char *name;     // lower case, no "-" or "_"
  setting_field field;  // the field written, if there is exactly one
  value_parser parse;
};

// Three-way comparison, negative when `a` sorts first. It is constexpr because commands_sorted
// runs it while compiling; command_by_name uses the same function, so table order and search order
// cannot drift apart.
constexpr int compare_nocase(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    char ca = ascii_tolower(a[i]);
    char cb = ascii_tolower(b[i]);
    // Plain char may be signed, so the bytes are compared as unsigned; bytes above 127 then sort
    // after ASCII on every platform.
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb) ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  // When one name is a prefix of the other, the shorter sorts first: "user" comes before
  // "useragent" because the four shared letters match and 4 < 9.
  return a.size() < b.size() ? -1 : 1;
}

// Returns a narrower view of the same characters; nothing is copied, so the result lives no longer
// than the text passed in.
std::string_view trim_right(std::string_view text) {
  while (!text.empty() && ascii_space_p(text.back())) text.remove_suffix(1);
  return text;
}

// ---- Decoding of the value kinds

std::optional<bool> decode_boolean(std::string_view val) {
  // The words match in any letter case, the digits exactly. Everything else, an empty value
  // included, gives nullopt, so the caller can tell a bad value from "off".
  if (ascii_iequals(val, "on") || ascii_iequals(val, "yes") || val == "1") return true;
  if (ascii_iequals(val, "off") || ascii_iequals(val, "no") || val == "0") return false;
  return std::nullopt;
}

// Optional leading white space, an optional sign, decimal digits and nothing after; the result
// must fit an int.
std::optional<int> decode_int(std::string_view val) {
  size_t p = 0;
  while (p < val.size() && ascii_space_p(val[p])) p++;
  bool negative = false;
  // The sign is consumed here, so a second one, as in "--5", reaches the digit loop and is refused
  // there.
  if (p < val.size() && (val[p] == '-' || val[p] == '+')) negative = val[p++] == '-';
  // Refuses an empty value, pure white space and a lone sign, which would otherwise come out as 0.
  if (p == val.size()) return std::nullopt;
  int64_t result = 0;
  for (; p < val.size(); p++) {
    if (val[p] < '0' || val[p] > '9') return std::nullopt;
    result = result * 10 + (val[p] - '0');
    // Testing after each digit keeps the 64-bit sum far from overflow however long the input is.
    // The limit is one above the largest int because the sign is not applied yet: 2147483648 must
    // get through here for "-2147483648" to be accepted.
    if (result > static_cast<int64_t>(std::numeric_limits<int>::max()) + 1) return std::nullopt;
  }
  if (negative) result = -result;
  // Now that the sign counts, a positive 2147483648 that passed the loop is refused, while
  // -2147483648 fits.
  if (result < std::numeric_limits<int>::min() || result > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(result);
}

// Optional white space, an optional sign, digits with at most one "." and at least one digit;
// no exponent, nothing after.
std::optional<double> decode_decimal(std::string_view val) {
  size_t p = 0;
  while (p < val.size() && ascii_space_p(val[p])) p++;
  bool negative = false;
  if (p < val.size() && (val[p] == '-' || val[p] == '+')) negative = val[p++] == '-';
  // `divider` grows tenfold with each digit after the point. For "1.25" the result goes 1, then 1
  // + 2/10, then 1.2 + 5/100.
  double result = 0, divider = 1;
  bool seen_dot = false, seen_digit = false;
  for (; p < val.size(); p++) {
    char c = val[p];
    if (c >= '0' && c <= '9') {
      if (seen_dot)
        result += (c - '0') / (divider *= 10);
      else
        result = result * 10 + (c - '0');
      seen_digit = true;
    } else if (c == '.' && !seen_dot) {
      // A second "." falls through to the refusal below, because `seen_dot` is set by then.
      seen_dot = true;
    } else {
      return std::nullopt;
    }
  }
  // Without this test, "", "-" and "." would all read as zero.
  if (!seen_digit) return std::nullopt;
  return negative ? -result : result;
}

// A number with an optional unit letter at its end; `units` maps letters to multipliers.
struct unit {
  // Must be lower case: decode_with_unit lowers the input character, not this one, before
  // comparing.
  char letter;
  double multiplier;
};

// Takes a unit letter off the end and hands the rest to decode_decimal. "1.5k" becomes 1.5 times
// 1024, that is 1536; with no known letter at the end the multiplier stays 1.
template <size_t N>
std::optional<double> decode_with_unit(std::string_view val, const unit (&units)[N]) {
  val = trim_right(val);
  if (val.empty()) return std::nullopt;
  double multiplier = 1;
  for (const unit &u : units) {
    if (ascii_tolower(val.back()) == u.letter) {
      multiplier = u.multiplier;
      val.remove_suffix(1);
      // At most one letter is removed, so "1kk" leaves "1k", which decode_decimal refuses.
      break;
    }
  }
  // Allows white space between number and unit, as in "10 m"; decode_decimal accepts it in front
  // of a number but not behind.
  val = ascii_trim(val);
  // A unit with no number before it, such as "k", ends here.
  if (val.empty()) return std::nullopt;
  std::optional<double> number = decode_decimal(val);
  if (!number) return std::nullopt;
  return *number * multiplier;
}

// Powers of 1024. A double holds each of them exactly, so a whole count with a unit loses nothing
// until it exceeds the 53 bits of a double's mantissa.
constexpr unit BYTE_UNITS[] = {
    {'k', 1024.0}, {'m', 1048576.0}, {'g', 1073741824.0}, {'t', 1099511627776.0}};
// Multipliers to seconds, the unit in which time settings are stored.
constexpr unit TIME_UNITS[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}};

// Turns a size into whole bytes, cutting off any fraction: "1.3k" is 1331.2 and gives 1331. "inf",
// in lower case only, gives 0.
std::optional<int64_t> decode_bytes(std::string_view val) {
  if (val == "inf") return 0;
  std::optional<double> bytes = decode_with_unit(val, BYTE_UNITS);
  // A count beyond the 64-bit range has no truncated value worth storing.
  if (!bytes || *bytes < 0 || *bytes >= 9223372036854775808.0) return std::nullopt;
  // The range test above has to come first, because converting a double that does not fit an
  // int64_t is undefined behaviour. Its upper limit is 2 to the power 63, the first value that no
  // longer fits.
  return static_cast<int64_t>(*bytes);
}

// The result is in seconds and keeps its fraction: "1.5h" gives 5400 and "0.5" gives half a
// second.
std::optional<double> decode_time(std::string_view val) {
  return decode_with_unit(val, TIME_UNITS);
}

// Ties a word the user may write to the constant stored for it. decode_choice goes from word to
// value, name_of from value back to word.
struct choice {
  const char *name;
  int value;
};

// Scans in order and ignores letter case. Several words may share one value, as "der" and "asn1"
// do.
template <size_t N>
std::optional<int> decode_choice(std::string_view val, const choice (&choices)[N]) {
  for (const choice &c : choices)
    if (ascii_iequals(val, c.name)) return c.value;
  return std::nullopt;
}

// Returns false in every case, so a parser can print the message and fail in one statement.
bool refuse_value(const char *com, std::string_view val) {
  fprintf(stderr, _("%s: %s: Invalid value %s.\n"), exec_name, com, quote(val));
  return false;
}

// Prints the complaint itself, so a caller that gets nullopt should just return false; a second
// message would report the same mistake twice.
std::optional<bool> parse_boolean(const char *com, std::string_view val) {
  std::optional<bool> value = decode_boolean(val);
  if (!value)
    fprintf(stderr, _("%s: %s: Invalid boolean %s; use `on' or `off'.\n"), exec_name, com,
            quote(val));
  return value;
}

// Like parse_boolean, it has already reported a bad value when it returns nullopt.
std::optional<double> parse_time(const char *com, std::string_view val) {
  std::optional<double> value = decode_time(val);
  if (!value) fprintf(stderr, _("%s: %s: Invalid time period %s\n"), exec_name, com, quote(val));
  return value;
}

// ---- Plain parsers

bool cmd_boolean(const char *com, std::string_view val, const setting_field &field) {
  std::optional<bool> value = parse_boolean(com, val);
  if (!value) return false;
  // The row holds a pointer to a member, not an address, so it is applied to the global `opt` at
  // the time of the call.
  opt.*std::get<bool options::*>(field) = *value;
  return true;
}

// Accepts 0 to 2147483647. decode_int lets negative numbers through, so they are refused here,
// before the field is touched.
bool cmd_number(const char *com, std::string_view val, const setting_field &field) {
  std::optional<int> value = decode_int(val);
  if (!value || *value < 0) {
    fprintf(stderr, _("%s: %s: Invalid number %s.\n"), exec_name, com, quote(val));
    return false;
  }
  opt.*std::get<int options::*>(field) = *value;
  return true;
}

// "inf" in any letter case is stored as 0, so it and a plain "0" cannot be told apart later;
// command_value_text shows both as "inf".
bool cmd_number_inf(const char *com, std::string_view val, const setting_field &field) {
  if (ascii_iequals(val, "inf")) {
    opt.*std::get<int options::*>(field) = 0;
    return true;
  }
  return cmd_number(com, val, field);
}

// Shares decode_bytes with the quota, so both take the k, m, g and t units and turn "inf" into 0.
bool cmd_bytes(const char *com, std::string_view val, const setting_field &field) {
  std::optional<int64_t> value = decode_bytes(val);
  if (!value) {
    fprintf(stderr, _("%s: %s: Invalid byte value %s\n"), exec_name, com, quote(val));
    return false;
  }
  opt.*std::get<int64_t options::*>(field) = *value;
  return true;
}

// Sums (the quota) read exactly as byte counts; the parser of its own keeps the table telling
// which settings are sums.
bool cmd_bytes_sum(const char *com, std::string_view val, const setting_field &field) {
  return cmd_bytes(com, val, field);
}

// Stores seconds as a double, so fractions of a second survive.
bool cmd_time(const char *com, std::string_view val, const setting_field &field) {
  std::optional<double> value = parse_time(com, val);
  if (!value) return false;
  opt.*std::get<double options::*>(field) = *value;
  return true;
}

// Accepts any text. An empty value is stored as a present but empty string, which is not the same
// as an unset field.
bool cmd_string(const char *, std::string_view val, const setting_field &field) {
  opt.*std::get<opt_text options::*>(field) = std::string(val);
  return true;
}

bool cmd_string_uppercase(const char *, std::string_view val, const setting_field &field) {
  std::string upper(val);
  // Changes ASCII letters only, so the result does not depend on the locale.
  for (char &c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  opt.*std::get<opt_text options::*>(field) = std::move(upper);
  return true;
}

// An HTTP method is a token (RFC 9110): one or more of the letters, digits and
// "!#$%&'*+-.^_`|~". Anything else would put a malformed request line on the wire.
bool http_token_p(std::string_view text) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  for (char c : text) {
    // The letter ranges are spelled out because isalnum depends on the locale and could admit
    // bytes that are not allowed in a token.
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii_digit_p(c);
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The token test runs first, so a refused value leaves the earlier method in place. An accepted
// one is stored in upper case: "post" becomes "POST".
bool cmd_http_method(const char *com, std::string_view val, const setting_field &field) {
  if (!http_token_p(val)) return refuse_value(com, val);
  return cmd_string_uppercase(com, val, field);
}

// A path is stored as given; being a parser of its own marks it for tilde expansion in
// startup files.
bool cmd_file(const char *com, std::string_view val, const setting_field &field) {
  return cmd_string(com, val, field);
}

// Drops every trailing slash, so "/tmp//" is stored as "/tmp". setval_internal_tilde recognises
// rows by this parser too, so directories also take a leading "~/" in startup files.
bool cmd_directory(const char *, std::string_view val, const setting_field &field) {
  while (!val.empty() && val.back() == '/') val.remove_suffix(1);
  opt.*std::get<opt_text options::*>(field) = std::string(val);
  return true;
}

// An empty value clears the list; otherwise its items are appended.
void set_list(text_list &list, std::string_view val, bool directories) {
  if (val.empty()) {
    list.clear();
    return;
  }
  // Appending lets repeated settings add up, for instance a system file and then a user file. To
  // replace a list, the user first sets it to nothing.
  for (std::string &item : sepstring(val)) {
    // Removes one trailing slash, so "/pub/" becomes "/pub". The size test keeps the root "/" from
    // turning into an empty item.
    if (directories && item.size() > 1 && item.back() == '/') item.pop_back();
    list.push_back(std::move(item));
  }
}

bool cmd_vector(const char *, std::string_view val, const setting_field &field) {
  set_list(opt.*std::get<text_list options::*>(field), val, false);
  return true;
}

// Differs from cmd_vector only in having set_list drop a trailing slash from each item.
bool cmd_directory_vector(const char *, std::string_view val, const setting_field &field) {
  set_list(opt.*std::get<text_list options::*>(field), val, true);
  return true;
}

bool cmd_cert_type(const char *com, std::string_view val, const setting_field &field) {
  // "der" and "asn1" store the same value, so reading the setting back gives "der" for both.
  static const choice types[] = {
      {"pem", CERT_TYPE_PEM}, {"der", CERT_TYPE_ASN1}, {"asn1", CERT_TYPE_ASN1}};
  std::optional<int> value = decode_choice(val, types);
  if (!value) return refuse_value(com, val);
  opt.*std::get<int options::*>(field) = *value;
  return true;
}

// ---- Special commands: they ignore `field` and write the settings they concern.

bool cmd_spec_dirstruct(const char *com, std::string_view val, const setting_field &) {
  std::optional<bool> value = parse_boolean(com, val);
  if (!value) return false;
  opt.dirstruct = *value;
  // Remembers an explicit "off", so that a later `recursive` or `mirror` does not turn directories
  // back on; an explicit "on" lifts the refusal. "dirstruct=off" followed by "recursive=on"
  // therefore leaves `dirstruct` false.
  opt.dirstruct_refused = !*value;
  return true;
}

// A header line: a name of characters other than white space and ":", then ":", and no
// newline anywhere (it would let a value inject further header lines).
bool header_line_p(std::string_view val) {
  size_t colon = 0;
  while (colon < val.size() && val[colon] != ':' && !ascii_space_p(val[colon])) colon++;
  // The scan stops at the first colon or white space. ":x" has no name, "Name" has no colon, and
  // "My Name: x" stops at the space, so all three are refused.
  if (colon == 0 || colon == val.size() || val[colon] != ':') return false;
  return val.find('\n') == std::string_view::npos;
}

// Shared by the HTTP and WARC header commands. `format` must take three strings: program name,
// command and quoted value. The value is appended whole and not split at commas as set_list would
// do, since a header value may contain them.
bool set_header_list(text_list &list, const char *format, const char *com, std::string_view val) {
  if (val.empty()) {
    list.clear();
    return true;
  }
  if (!header_line_p(val)) {
    fprintf(stderr, format, exec_name, com, quote(val));
    return false;
  }
  list.emplace_back(val);
  return true;
}

bool cmd_spec_header(const char *com, std::string_view val, const setting_field &) {
  return set_header_list(opt.header, _("%s: %s: Invalid header %s.\n"), com, val);
}

bool cmd_spec_warc_header(const char *com, std::string_view val, const setting_field &) {
  return set_header_list(opt.warcheader, _("%s: %s: Invalid WARC header %s.\n"), com, val);
}

bool cmd_spec_htmlify(const char *com, std::string_view val, const setting_field &) {
  std::optional<bool> value = parse_boolean(com, val);
  if (!value) return false;
  opt.htmlify = *value;
  // Turning `htmlify` off clears `removelisting` too. Turning it on again does not bring that
  // back, so the order of the two settings matters.
  if (!*value) opt.removelisting = false;
  return true;
}

// A shorthand that writes several settings at once. Later commands can still change each of them.
bool cmd_spec_mirror(const char *com, std::string_view val, const setting_field &) {
  std::optional<bool> value = parse_boolean(com, val);
  if (!value) return false;
  // "off" is accepted but changes nothing; it does not undo an earlier "on".
  if (!*value) return true;
  opt.recursive = true;
  if (!opt.dirstruct_refused) opt.dirstruct = true;
  opt.timestamping = true;
  // -1 stands for unlimited depth. The `reclevel` command cannot store it, since its parser
  // refuses negative numbers and turns "inf" into 0.
  opt.reclevel = -1;
  opt.removelisting = false;
  return true;
}

bool cmd_spec_prefer_family(const char *com, std::string_view val, const setting_field &) {
  static const choice families[] = {
      {"IPv4", PREFER_IPV4}, {"IPv6", PREFER_IPV6}, {"none", PREFER_NONE}};
  std::optional<int> value = decode_choice(val, families);
  // The field is written even when the word is unknown: it falls back to PREFER_NONE and the
  // command still reports failure. An earlier choice is therefore lost, unlike with most parsers
  // here.
  opt.preferfamily = value.value_or(PREFER_NONE);
  return value ? true : refuse_value(com, val);
}

bool cmd_spec_progress(const char *com, std::string_view val, const setting_field &) {
  // The progress code decides which names and parameters are valid; the text is then stored
  // unchanged.
  if (!valid_progress_implementation_p(val)) {
    fprintf(stderr, _("%s: %s: Invalid progress type %s.\n"), exec_name, com, quote(val));
    return false;
  }
  opt.progress = std::string(val);
  return true;
}

bool cmd_spec_recursive(const char *com, std::string_view val, const setting_field &) {
  std::optional<bool> value = parse_boolean(com, val);
  if (!value) return false;
  opt.recursive = *value;
  // Recursion brings directories with it unless they were explicitly refused. Turning recursion
  // off leaves `dirstruct` as it is.
  if (*value && !opt.dirstruct_refused) opt.dirstruct = true;
  return true;
}

bool cmd_spec_regex_type(const char *com, std::string_view val, const setting_field &) {
  static const choice types[] = {{"posix", REGEX_TYPE_POSIX}, {"pcre", REGEX_TYPE_PCRE}};
  std::optional<int> value = decode_choice(val, types);
  // As with `preferfamily`, an unknown word resets the field, here to POSIX, before the failure is
  // reported.
  opt.regextype = value.value_or(REGEX_TYPE_POSIX);
  return value ? true : refuse_value(com, val);
}

bool cmd_spec_report_speed(const char *com, std::string_view val, const setting_field &) {
  // "bits" is the one accepted word. Any other value clears the flag and is refused, so no value
  // switches it off without an error.
  opt.reportspeed = ascii_iequals(val, "bits");
  return opt.reportspeed ? true : refuse_value(com, val);
}

// A comma-separated list of restriction words; the fields change only when every word is known.
bool cmd_spec_restrict_file_names(const char *com, std::string_view val, const setting_field &) {
  // Work happens on copies that start from the current settings. A group the list does not mention
  // keeps its value, and an unknown word halfway through leaves `opt` untouched.
  int os = opt.restrict_os, letter_case = opt.restrict_case;
  bool control = opt.restrict_control, nonascii = opt.restrict_nonascii;
  std::string_view rest = val;
  for (;;) {
    size_t comma = rest.find(',');
    // Without a comma, `comma` is npos and substr returns all that is left. The words are compared
    // exactly, so "Unix" is refused here although decode_choice would ignore the case.
    std::string_view word = rest.substr(0, comma);
    if (word == "unix") {
      os = RESTRICT_OS_UNIX;
    } else if (word == "windows") {
      // Within a group the last word wins: "unix,windows" ends up as windows.
      os = RESTRICT_OS_WINDOWS;
    } else if (word == "lowercase") {
      letter_case = RESTRICT_CASE_LOWER;
    } else if (word == "uppercase") {
      letter_case = RESTRICT_CASE_UPPER;
    } else if (word == "nocontrol") {
      control = false;
    } else if (word == "ascii") {
      nonascii = true;
    } else {
      // Quotes the text from the bad word onwards: for "unix,foo,ascii" the message shows
      // "foo,ascii". An empty value also ends here, as an empty word.
      fprintf(stderr,
              _("%s: %s: Invalid restriction %s,\n"
                "    use [unix|windows],[lowercase|uppercase],[nocontrol],[ascii].\n"),
              exec_name, com, quote(rest));
      return false;
    }
    // A single trailing comma ends the list.
    if (comma == std::string_view::npos || comma + 1 == rest.size()) break;
    // Skips the word and its comma. Two commas in a row leave an empty word, which the next round
    // refuses.
    rest.remove_prefix(comma + 1);
  }
  // Reached only when every word was known, so the four fields change together or not at all.
  opt.restrict_os = os;
  opt.restrict_case = letter_case;
  opt.restrict_control = control;
  opt.restrict_nonascii = nonascii;
  return true;
}

bool cmd_spec_secure_protocol(const char *com, std::string_view val, const setting_field &) {
  static const choice protocols[] = {
      {"auto", SECURE_PROTOCOL_AUTO},       {"sslv2", SECURE_PROTOCOL_SSLV2},
      {"sslv3", SECURE_PROTOCOL_SSLV3},     {"tlsv1", SECURE_PROTOCOL_TLSV1},
      {"tlsv1_1", SECURE_PROTOCOL_TLSV1_1}, {"tlsv1_2", SECURE_PROTOCOL_TLSV1_2},
      {"tlsv1_3", SECURE_PROTOCOL_TLSV1_3}, {"pfs", SECURE_PROTOCOL_PFS}};
  std::optional<int> value = decode_choice(val, protocols);
  // Unlike `preferfamily` and `regextype`, an unknown word leaves the earlier protocol in force.
  if (!value) return refuse_value(com, val);
  opt.secureprotocol = *value;
  return true;
}

bool cmd_spec_timeout(const char *com, std::string_view val, const setting_field &) {
  std::optional<double> value = parse_time(com, val);
  if (!value) return false;
  // One value goes into three settings. A later `readtimeout`, `connecttimeout` or `dnstimeout`
  // overrides just its own, after which special_value_text has no single value to show for
  // `timeout`.
  opt.readtimeout = opt.connecttimeout = opt.dnstimeout = *value;
  return true;
}

// A newline would end the User-Agent header early and start another.
bool cmd_spec_useragent(const char *com, std::string_view val, const setting_field &) {
  if (val.find('\n') != std::string_view::npos) return refuse_value(com, val);
  opt.useragent = std::string(val);
  return true;
}

bool cmd_spec_verbose(const char *com, std::string_view val, const setting_field &) {
  std::optional<bool> value = parse_boolean(com, val);
  if (!value) return false;
  // The field is an int because it has a third state: special_value_text reads a negative value as
  // "not chosen". This command stores 0 or 1.
  opt.verbose = *value ? 1 : 0;
  return true;
}

// ---- The table

constexpr command boolean(const char *name, bool options::*field) {
  return {name, field, cmd_boolean};
}
constexpr command number(const char *name, int options::*field) {
  return {name, field, cmd_number};
}
// For settings where "inf" is allowed. command_value_text also checks for this parser to decide
// whether to print "inf".
constexpr command number_inf(const char *name, int options::*field) {
  return {name, field, cmd_number_inf};
}
constexpr command cert_type(const char *name, int options::*field) {
  return {name, field, cmd_cert_type};
}
constexpr command bytes(const char *name, int64_t options::*field) {
  return {name, field, cmd_bytes};
}
// Same field type and same reading as `bytes`; only the parser recorded in the row differs.
constexpr command bytes_sum(const char *name, int64_t options::*field) {
  return {name, field, cmd_bytes_sum};
}
constexpr command seconds(const char *name, double options::*field) {
  return {name, field, cmd_time};
}
constexpr command text(const char *name, opt_text options::*field) {
  return {name, field, cmd_string};
}
constexpr command http_method(const char *name, opt_text options::*field) {
  return {name, field, cmd_http_method};
}
// Use this rather than `text` for file names: setval_internal_tilde looks at the parser, so a
// `text` row would keep a leading "~/" literally.
constexpr command path(const char *name, opt_text options::*field) {
  return {name, field, cmd_file};
}
constexpr command directory(const char *name, opt_text options::*field) {
  return {name, field, cmd_directory};
}
constexpr command list(const char *name, text_list options::*field) {
  return {name, field, cmd_vector};
}
constexpr command directory_list(const char *name, text_list options::*field) {
  return {name, field, cmd_directory_vector};
}
// The empty field tells command_value_text to ask special_value_text, so each new special command
// needs a branch there as well as a parser.
constexpr command special(const char *name, value_parser parse) {
  return {name, std::monostate{}, parse};
}

// Sorted by name (checked below): command_by_name bisects.
constexpr command commands[] = {
    list("accept", &options::accept),
    text("acceptregex", &options::acceptregex),
    boolean("addhostdir", &options::addhostdir),
    boolean("adjustextension", &options::adjustextension),
    boolean("alwaysrest", &options::alwaysrest),
    boolean("askpassword", &options::askpassword),
    boolean("authnochallenge", &options::authnochallenge),
    boolean("background", &options::background),
    boolean("backupconverted", &options::backupconverted),
    number("backups", &options::backups),
    text("base", &options::base),
    text("bindaddress", &options::bindaddress),
    text("bodydata", &options::bodydata),
    text("bodyfile", &options::bodyfile),
    path("cacertificate", &options::cacertificate),
    boolean("cache", &options::cache),
    directory("cadirectory", &options::cadirectory),
    path("certificate", &options::certificate),
    cert_type("certificatetype", &options::certificatetype),
    boolean("checkcertificate", &options::checkcertificate),
    path("chooseconfig", &options::chooseconfig),
    seconds("connecttimeout", &options::connecttimeout),
    boolean("contentdisposition", &options::contentdisposition),
    boolean("contentonerror", &options::contentonerror),
    boolean("continue", &options::alwaysrest),
    boolean("convertlinks", &options::convertlinks),
    boolean("cookies", &options::cookies),
    number("cutdirs", &options::cutdirs),
    boolean("debug", &options::debug),
    text("defaultpage", &options::defaultpage),
    boolean("deleteafter", &options::deleteafter),
    directory("dirprefix", &options::dirprefix),
    special("dirstruct", cmd_spec_dirstruct),
    boolean("dnscache", &options::dnscache),
    seconds("dnstimeout", &options::dnstimeout),
    list("domains", &options::domains),
    bytes("dotbytes", &options::dotbytes),
    number("dotsinline", &options::dotsinline),
    number("dotspacing", &options::dotspacing),
    text("dotstyle", &options::dotstyle),
    path("egdfile", &options::egdfile),
    directory_list("excludedirectories", &options::excludedirectories),
    list("excludedomains", &options::excludedomains),
    boolean("followftp", &options::followftp),
    list("followtags", &options::followtags),
    boolean("forcehtml", &options::forcehtml),
    text("ftppasswd", &options::ftppassword),
    text("ftppassword", &options::ftppassword),
    text("ftpproxy", &options::ftpproxy),
    text("ftpuser", &options::ftpuser),
    boolean("glob", &options::glob),
    special("header", cmd_spec_header),
    boolean("htmlextension", &options::adjustextension),
    special("htmlify", cmd_spec_htmlify),
    boolean("httpkeepalive", &options::httpkeepalive),
    text("httppasswd", &options::httppassword),
    text("httppassword", &options::httppassword),
    text("httpproxy", &options::httpproxy),
    boolean("httpsonly", &options::httpsonly),
    text("httpsproxy", &options::httpsproxy),
    text("httpuser", &options::httpuser),
    boolean("ignorecase", &options::ignorecase),
    boolean("ignorelength", &options::ignorelength),
    list("ignoretags", &options::ignoretags),
    directory_list("includedirectories", &options::includedirectories),
    boolean("inet4only", &options::inet4only),
    boolean("inet6only", &options::inet6only),
    path("input", &options::input),
    boolean("iri", &options::iri),
    boolean("keepsessioncookies", &options::keepsessioncookies),
    bytes("limitrate", &options::limitrate),
    path("loadcookies", &options::loadcookies),
    text("localencoding", &options::localencoding),
    path("logfile", &options::logfile),
    text("login", &options::ftpuser),
    number("maxredirect", &options::maxredirect),
    http_method("method", &options::method),
    special("mirror", cmd_spec_mirror),
    boolean("netrc", &options::netrc),
    boolean("noclobber", &options::noclobber),
    boolean("noconfig", &options::noconfig),
    boolean("noparent", &options::noparent),
    list("noproxy", &options::noproxy),
    number_inf("numtries", &options::tries),
    path("outputdocument", &options::outputdocument),
    boolean("pagerequisites", &options::pagerequisites),
    boolean("passiveftp", &options::passiveftp),
    text("passwd", &options::ftppassword),
    text("password", &options::password),
    text("postdata", &options::postdata),
    path("postfile", &options::postfile),
    special("preferfamily", cmd_spec_prefer_family),
    boolean("preservepermissions", &options::preservepermissions),
    path("privatekey", &options::privatekey),
    cert_type("privatekeytype", &options::privatekeytype),
    special("progress", cmd_spec_progress),
    boolean("protocoldirectories", &options::protocoldirectories),
    text("proxypasswd", &options::proxypassword),
    text("proxypassword", &options::proxypassword),
    text("proxyuser", &options::proxyuser),
    boolean("quiet", &options::quiet),
    bytes_sum("quota", &options::quota),
    path("randomfile", &options::randomfile),
    boolean("randomwait", &options::randomwait),
    seconds("readtimeout", &options::readtimeout),
    number_inf("reclevel", &options::reclevel),
    special("recursive", cmd_spec_recursive),
    text("referer", &options::referer),
    special("regextype", cmd_spec_regex_type),
    list("reject", &options::reject),
    text("rejectregex", &options::rejectregex),
    boolean("relativeonly", &options::relativeonly),
    text("remoteencoding", &options::remoteencoding),
    boolean("removelisting", &options::removelisting),
    special("reportspeed", cmd_spec_report_speed),
    special("restrictfilenames", cmd_spec_restrict_file_names),
    boolean("retrsymlinks", &options::retrsymlinks),
    boolean("retryconnrefused", &options::retryconnrefused),
    boolean("robots", &options::robots),
    path("savecookies", &options::savecookies),
    boolean("saveheaders", &options::saveheaders),
    special("secureprotocol", cmd_spec_secure_protocol),
    boolean("serverresponse", &options::serverresponse),
    boolean("showalldnsentries", &options::showalldnsentries),
    boolean("showprogress", &options::showprogress),
    boolean("spanhosts", &options::spanhosts),
    boolean("spider", &options::spider),
    bytes("startpos", &options::startpos),
    boolean("strictcomments", &options::strictcomments),
    special("timeout", cmd_spec_timeout),
    boolean("timestamping", &options::timestamping),
    number_inf("tries", &options::tries),
    boolean("trustservernames", &options::trustservernames),
    boolean("unlink", &options::unlink),
    boolean("useproxy", &options::useproxy),
    text("user", &options::user),
    special("useragent", cmd_spec_useragent),
    boolean("useservertimestamps", &options::useservertimestamps),
    special("verbose", cmd_spec_verbose),
    seconds("wait", &options::wait),
    seconds("waitretry", &options::waitretry),
    boolean("warccdx", &options::warccdx),
    path("warccdxdedup", &options::warccdxdedup),
    boolean("warccompression", &options::warccompression),
    boolean("warcdigests", &options::warcdigests),
    path("warcfile", &options::warcfile),
    special("warcheader", cmd_spec_warc_header),
    boolean("warckeeplog", &options::warckeeplog),
    bytes("warcmaxsize", &options::warcmaxsize),
    directory("warctempdir", &options::warctempdir),
};

constexpr int command_count = static_cast<int>(std::size(commands));

// Demands strictly rising names, so a duplicate fails the test just as a misplaced row does;
// bisection could reach only one of two equal names.
constexpr bool commands_sorted() {
  for (int i = 1; i < command_count; i++)
    if (compare_nocase(commands[i - 1].name, commands[i].name) >= 0) return false;
  return true;
}
static_assert(commands_sorted(), "the command table must stay sorted for bisection");

// Password values never appear in the debug log.
bool secret_field_p(const setting_field &field) {
  // Compares the field written, not the command name, so aliases such as "passwd", "login" style
  // spellings or "ftppasswd" need no list of their own when they write a password field. A new
  // password setting has to be added here.
  return field == setting_field{&options::password} ||
         field == setting_field{&options::ftppassword} ||
         field == setting_field{&options::httppassword} ||
         field == setting_field{&options::proxypassword};
}

// For mistakes in the program, such as an option tied to a missing command. It aborts, whereas bad
// user input leads to a message and an ordinary exit.
[[noreturn]] void internal_error(const char *what, std::string_view detail) {
  fprintf(stderr, "%s: internal error: %s %s\n", exec_name, what, quote(detail));
  abort();
}

// Brings a user's spelling to the form of the table: "http-keep_alive" becomes "httpkeepalive".
// Letter case is left alone because command_by_name ignores it.
std::string command_key(std::string_view name) {
  std::string key;
  for (char c : name)
    if (c != '-' && c != '_') key += c;
  return key;
}

// Decides where a name ends in parse_line. Dashes and underscores count as part of it and are
// dropped later by command_key.
bool name_char_p(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// getline(3) with its buffer released on every path. A line lives until the next call.
struct line_reader {
  // Borrowed: the destructor frees the buffer but does not close the stream, which must outlive
  // the reader.
  FILE *fp;
  // getline allocates and enlarges this block and updates `capacity` with it, so it must be
  // released with free, not delete.
  char *buffer = nullptr;
  size_t capacity = 0;
  int read_error = 0;  // errno of a failed read, 0 at a plain end of file
  explicit line_reader(FILE *stream) : fp(stream) {}
  ~line_reader() { free(buffer); }
  // Copying is forbidden because two readers would free the same buffer.
  line_reader(const line_reader &) = delete;
  line_reader &operator=(const line_reader &) = delete;
  std::optional<std::string_view> next() {
    // Cleared so that an error left by some earlier call is not taken for the cause of a failed
    // read.
    errno = 0;
    ssize_t n = getline(&buffer, &capacity, fp);
    if (n < 0) {
      // getline returns -1 both at the end of the file and on failure; ferror tells them apart.
      // EIO stands in when no errno was set, so a failure is never recorded as 0.
      if (ferror(fp)) read_error = errno ? errno : EIO;
      return std::nullopt;
    }
    // The view includes the line's newline, which parse_line trims. The length comes from getline,
    // so a NUL byte does not cut the line short.
    return std::string_view(buffer, static_cast<size_t>(n));
  }
};

// `format` must take exactly one string, the path. The exit code 2 is also what initialize uses
// for errors in the user's file.
[[noreturn]] void system_file_failed(const char *format, const char *path) {
  fprintf(stderr, format, path);
  exit(2);
}

}  // namespace

// ---- Lookup and setting

int command_by_name(std::string_view name) {
  // If the name is in the table, its index lies between `lo` and `hi`, both inclusive. Every step
  // excludes `mid`, so the loop ends, with `lo` above `hi` when there is no such name.
  int lo = 0, hi = command_count - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    // Ignores letter case but not dashes or underscores; text typed by a user must go through
    // command_key first, as parse_line does.
    int cmp = compare_nocase(name, commands[mid].name);
    if (cmp < 0)
      hi = mid - 1;
    else if (cmp > 0)
      lo = mid + 1;
    else
      return mid;
  }
  // Callers must test for -1 before using the result as an index; setval_internal aborts on it.
  return -1;
}

// The common path for startup files, --execute and command-line options. `shown_name` is the
// spelling the user gave and appears in error messages, while the table's own name is added in the
// debug log.
bool setval_internal(int index, const char *shown_name, std::string_view value) {
  if (index < 0 || index >= command_count) internal_error("no command with index", "");
  const command &c = commands[index];
  if (secret_field_p(c.field))
    debug_logprintf("Setting %s (%s) to %s\n", shown_name, c.name, "*password*");
  else
    debug_logprintf("Setting %s (%s) to %.*s\n", shown_name, c.name, static_cast<int>(value.size()),
                    value.data());
  return c.parse(shown_name, value, c.field);
}

// The variant for startup files. setoptval and run_command call setval_internal directly, so a
// "~/" that reaches them is stored literally.
bool setval_internal_tilde(int index, const char *shown_name, std::string_view value) {
  // The value is stored as written first. If no expansion applies, or no home directory is known,
  // that stored value simply stands.
  if (!setval_internal(index, shown_name, value)) return false;
  const command &c = commands[index];
  if (c.parse != cmd_file && c.parse != cmd_directory) return true;
  // Expands only a leading "~/". A bare "~" and the "~name/" form are left as they are.
  if (value.size() < 2 || value[0] != '~' || value[1] != '/') return true;
  const std::optional<std::string> &home = home_dir();
  if (!home) return true;
  // Slashes are stripped on both sides of the join so that exactly one remains: a home of
  // "/home/a/" with "~//x" gives "/home/a/x". A home of "/" becomes empty and gives "/x".
  std::string_view base = *home;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view rest = value.substr(1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string expanded(base);
  expanded += '/';
  expanded += rest;
  opt.*std::get<opt_text options::*>(c.field) = std::move(expanded);
  return true;
}

// Entry point for command-line options. `command` must be spelled as in the table, since no dashes
// are removed here; an unknown one is a programming error and aborts, while a bad value exits with
// 2.
void setoptval(const char *command, std::string_view value, const char *long_option_name) {
  int index = command_by_name(command);
  if (index < 0) internal_error("option names no command", command);
  std::string shown = std::string("--") + long_option_name;
  if (!setval_internal(index, shown.c_str(), value)) exit(2);
}

void run_command(std::string_view text) {
  parsed_line line = parse_line(text);
  // Stricter than a startup file: a blank or comment text is refused here as well, together with
  // syntax errors and unknown commands.
  if (line.kind != LINE_OK) {
    fprintf(stderr, _("%s: Invalid --execute command %s\n"), exec_name, quote(text));
    exit(2);
  }
  if (!setval_internal(line.index, line.name.c_str(), line.value)) exit(2);
}

// Splits "name = value" and looks the name up, but stores nothing; the caller acts on `kind`. For
// "wait = 5" it yields the name "wait", the value "5" and the index of that command.
parsed_line parse_line(std::string_view text) {
  parsed_line line;
  text = ascii_trim(text);
  // Blank and comment lines return the record as constructed, with nothing filled in. A "#" counts
  // only at the start, so one inside a value is kept.
  if (text.empty() || text.front() == '#') return line;
  size_t end = 0;
  while (end < text.size() && name_char_p(text[end])) end++;
  line.name.assign(text.substr(0, end));
  size_t p = end;
  while (p < text.size() && ascii_space_p(text[p])) p++;
  // Something other than "=" follows the name, as in "wait 5", or nothing follows it at all.
  if (p == text.size() || text[p] != '=') {
    line.kind = LINE_SYNTAX_ERROR;
    return line;
  }
  p++;
  while (p < text.size() && ascii_space_p(text[p])) p++;
  // The value is all the remaining text, inner spaces and further "=" signs included. It may be
  // empty: "accept =" is valid and clears that list.
  line.value.assign(text.substr(p));
  // Only the lookup uses the reduced spelling; `line.name` stays as typed for messages. A line
  // that starts with "=" has an empty name and is reported as an unknown command.
  line.index = command_by_name(command_key(line.name));
  line.kind = line.index < 0 ? LINE_UNKNOWN_COMMAND : LINE_OK;
  return line;
}

// ---- Defaults and startup files

void defaults() {
  // Replaces the whole record, so this has to run before startup files and options are read, or
  // their values are lost.
  opt = options{};
  // The environment supplies the starting list. A `noproxy` line read later appends to it, and an
  // empty one clears it.
  if (const char *no_proxy = getenv("no_proxy")) opt.noproxy = sepstring(no_proxy);
}

std::optional<std::string> pelmorc_env_file_name() {
  const char *env = getenv("PELMORC");
  // A variable that is set but empty counts as unset, so the file in the home directory is tried
  // instead.
  if (!env || !*env) return std::nullopt;
  if (!file_exists_p(env)) {
    fprintf(stderr, _("%s: PELMORC points to %s, which doesn't exist.\n"), exec_name, env);
    // A file named explicitly must exist, so a wrong path ends the program instead of being passed
    // over. A missing file in the home directory is no error.
    exit(1);
  }
  return env;
}

std::optional<std::string> pelmorc_user_file_name() {
  const std::optional<std::string> &home = home_dir();
  if (!home) return std::nullopt;
  std::string file = *home + "/.pelmorc";
  if (!file_exists_p(file.c_str())) return std::nullopt;
  return file;
}

// The environment variable wins outright: when it names a file, the one in the home directory is
// not read as well.
std::optional<std::string> pelmorc_file_name() {
  if (std::optional<std::string> env = pelmorc_env_file_name()) return env;
  return pelmorc_user_file_name();
}

// Applies a startup file line by line. False means that at least one line was wrong. A file that
// cannot be opened gets a message but returns true, so the run goes on without it.
bool run_pelmorc(const std::string &path) {
  file_ptr fp(fopen(path.c_str(), "r"));
  if (!fp) {
    fprintf(stderr, _("%s: Cannot read %s (%s).\n"), exec_name, path.c_str(), strerror(errno));
    return true;
  }
  line_reader reader(fp.get());
  // Errors are counted rather than ending the loop, so one run reports every bad line. The good
  // lines take effect even when the result is false.
  int errors = 0;
  int number = 0;
  while (std::optional<std::string_view> text = reader.next()) {
    // Counts blank and comment lines too, so the number in a message matches what an editor shows.
    number++;
    parsed_line line = parse_line(*text);
    switch (line.kind) {
      case LINE_OK:
        if (!setval_internal_tilde(line.index, line.name.c_str(), line.value)) {
          fprintf(stderr, _("%s: Error in %s at line %d.\n"), exec_name, path.c_str(), number);
          errors++;
        }
        break;
      case LINE_EMPTY:
        break;
      case LINE_SYNTAX_ERROR:
        fprintf(stderr, _("%s: Syntax error in %s at line %d.\n"), exec_name, path.c_str(), number);
        errors++;
        break;
      case LINE_UNKNOWN_COMMAND:
        fprintf(stderr, _("%s: Unknown command %s in %s at line %d.\n"), exec_name,
                quote(line.name), path.c_str(), number);
        errors++;
        break;
    }
  }
  // A file that opens but cannot be read (a directory, an I/O error) is treated like one that
  // cannot be opened, rather than as an empty file.
  if (reader.read_error)
    fprintf(stderr, _("%s: Cannot read %s (%s).\n"), exec_name, path.c_str(),
            strerror(reader.read_error));
  return errors == 0;
}

// Reads the system file first and the user's second, so for single values the user's setting wins,
// while list settings from both files add up.
void initialize() {
  const char *env = getenv("SYSTEM_PELMORC");
  // When the variable names a file that does not exist, the built-in system path is tried instead,
  // without a message.
  if (env && file_exists_p(env)) {
    if (!run_pelmorc(env))
      system_file_failed(_("Parsing system pelmorc file (env SYSTEM_PELMORC) failed.  Please "
                           "check\n'%s',\nor specify a different file using --config.\n"),
                         env);
  } else if (file_exists_p(system_pelmorc)) {
    if (!run_pelmorc(system_pelmorc))
      system_file_failed(_("Parsing system pelmorc file failed.  Please check\n'%s',\nor specify "
                           "a different file using --config.\n"),
                         system_pelmorc);
  }
  std::optional<std::string> user_file = pelmorc_file_name();
  if (!user_file) return;
  // Compares the path texts. Reading the same file again would append its list items and headers a
  // second time.
  if (*user_file == system_pelmorc) {
    fprintf(stderr, _("%s: Warning: Both system and user pelmorc point to %s.\n"), exec_name,
            quote(*user_file));
    return;
  }
  if (!run_pelmorc(*user_file)) exit(2);
}

void cleanup() {
  if (opt.warcfile) warc_close();
  log_close();
  if (output_stream) {
    // fclose writes out what is still buffered, so a full disk may show up only here; the failure
    // goes into the exit status.
    if (fclose(output_stream) == EOF) inform_exit_status(ST_CLOSE_FAILED);
    // Lets a second call skip the stream, since closing it twice is undefined behaviour.
    output_stream = nullptr;
  }
}

// ---- Reading the table back

namespace {

// Both words are ones that decode_boolean accepts, so the text can be fed back to the same
// command.
const char *on_off(bool value) { return value ? "on" : "off"; }

// A decimal without exponent, which is what the time parser reads.
std::string decimal_text(double value) {
  // The six decimals put a point in the text, so stripping zeros stops there at the latest:
  // "1.500000" becomes "1.5", while "10.000000" becomes "10." and then "10", keeping its own zero.
  std::string text = aprintf("%.6f", value);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

std::optional<std::string> list_text(const text_list &list) {
  // An empty list has no text to show, so it is reported as no value.
  if (list.empty()) return std::nullopt;
  std::string text;
  for (const std::string &item : list) text += (text.empty() ? "" : ",") + item;
  return text;
}

// Header lists take one line per entry.
std::optional<std::string> header_text(const text_list &list) {
  // Without exactly one entry there is no single line to return; joining several with commas, as
  // list_text does, would read back as one header.
  if (list.size() != 1) return std::nullopt;
  return list.front();
}

// Builds a list from the words that cmd_spec_restrict_file_names reads, such as
// "unix,lowercase,nocontrol". The system word is present in every result; the others appear only
// where they apply.
std::string restriction_text() {
  std::string text = opt.restrict_os == RESTRICT_OS_WINDOWS ? "windows" : "unix";
  if (opt.restrict_case == RESTRICT_CASE_LOWER) text += ",lowercase";
  if (opt.restrict_case == RESTRICT_CASE_UPPER) text += ",uppercase";
  if (!opt.restrict_control) text += ",nocontrol";
  if (opt.restrict_nonascii) text += ",ascii";
  return text;
}

// The first match wins, so where words share a value the list passed in decides which one is
// shown. A value not listed gives nullopt.
std::optional<std::string> name_of(int value, std::initializer_list<choice> choices) {
  for (const choice &c : choices)
    if (c.value == value) return c.name;
  return std::nullopt;
}

// The commands that write fields of their own.
std::optional<std::string> special_value_text(value_parser parse) {
  // Special rows have no field to read, so the parser's address tells them apart.
  if (parse == cmd_spec_dirstruct) return on_off(opt.dirstruct);
  if (parse == cmd_spec_header) return header_text(opt.header);
  if (parse == cmd_spec_warc_header) return header_text(opt.warcheader);
  if (parse == cmd_spec_htmlify) return on_off(opt.htmlify);
  // Shown as on when the settings it writes still agree, however they came to be set. `dirstruct`
  // is left out because an explicit refusal keeps it off even under `mirror`.
  if (parse == cmd_spec_mirror)
    return on_off(opt.recursive && opt.timestamping && opt.reclevel == -1 && !opt.removelisting);
  if (parse == cmd_spec_prefer_family)
    return name_of(opt.preferfamily,
                   {{"IPv4", PREFER_IPV4}, {"IPv6", PREFER_IPV6}, {"none", PREFER_NONE}});
  if (parse == cmd_spec_progress) return opt.progress;
  if (parse == cmd_spec_recursive) return on_off(opt.recursive);
  if (parse == cmd_spec_regex_type)
    return name_of(opt.regextype, {{"posix", REGEX_TYPE_POSIX}, {"pcre", REGEX_TYPE_PCRE}});
  // No accepted word means "not bits", so there is nothing to show in that case.
  if (parse == cmd_spec_report_speed)
    return opt.reportspeed ? std::optional<std::string>("bits") : std::nullopt;
  if (parse == cmd_spec_restrict_file_names) return restriction_text();
  if (parse == cmd_spec_secure_protocol)
    return name_of(opt.secureprotocol, {{"auto", SECURE_PROTOCOL_AUTO},
                                        {"SSLv2", SECURE_PROTOCOL_SSLV2},
                                        {"SSLv3", SECURE_PROTOCOL_SSLV3},
                                        {"TLSv1", SECURE_PROTOCOL_TLSV1},
                                        {"TLSv1_1", SECURE_PROTOCOL_TLSV1_1},
                                        {"TLSv1_2", SECURE_PROTOCOL_TLSV1_2},
                                        {"TLSv1_3", SECURE_PROTOCOL_TLSV1_3},
                                        {"PFS", SECURE_PROTOCOL_PFS}});
  if (parse == cmd_spec_timeout) {
    // One figure can describe `timeout` only while all three settings are equal.
    if (opt.readtimeout != opt.connecttimeout || opt.readtimeout != opt.dnstimeout)
      return std::nullopt;
    return decimal_text(opt.readtimeout);
  }
  if (parse == cmd_spec_useragent) return opt.useragent;
  if (parse == cmd_spec_verbose)
    return opt.verbose < 0 ? std::nullopt : std::optional<std::string>(on_off(opt.verbose));
  // Reached when a special command was added to the table without a branch above.
  internal_error("no way to show the value of a special command", "");
}

}  // namespace

int command_table_size() { return command_count; }

// Valid indices run from 0 to command_table_size() - 1; others abort. The name returned belongs to
// the table and must not be freed.
const char *command_table_name(int index) {
  if (index < 0 || index >= command_count) internal_error("no command with index", "");
  return commands[index].name;
}

// Gives a setting's current value as text, or nullopt when it is unset or has no single textual
// form. Plain rows are handled by the type of their field.
std::optional<std::string> command_value_text(int index) {
  if (index < 0 || index >= command_count) internal_error("no command with index", "");
  const command &c = commands[index];
  if (std::holds_alternative<std::monostate>(c.field)) return special_value_text(c.parse);
  // Has to come before the general int case, which would print the constant's number instead of
  // its word.
  if (c.parse == cmd_cert_type)
    return name_of(opt.*std::get<int options::*>(c.field),
                   {{"pem", CERT_TYPE_PEM}, {"der", CERT_TYPE_ASN1}});
  // get_if returns a pointer to the stored member pointer, hence the two stars: one reaches the
  // member pointer, the other applies it to `opt`.
  if (auto field = std::get_if<bool options::*>(&c.field)) return on_off(opt.**field);
  if (auto field = std::get_if<int options::*>(&c.field)) {
    int value = opt.**field;
    // 0 means unlimited, and so does the -1 that start-up makes of an unlimited depth.
    if (c.parse == cmd_number_inf && value <= 0) return "inf";
    // A negative number is not something cmd_number would accept, so it is shown as no value.
    if (value < 0) return std::nullopt;
    return std::to_string(value);
  }
  if (auto field = std::get_if<int64_t options::*>(&c.field)) {
    int64_t value = opt.**field;
    if (value < 0) return std::nullopt;  // `startpos` unset
    // Prints the plain count without a unit: a setting given as "1k" comes back as "1024".
    return std::to_string(value);
  }
  if (auto field = std::get_if<double options::*>(&c.field)) return decimal_text(opt.**field);
  if (auto field = std::get_if<opt_text options::*>(&c.field)) return opt.**field;
  // A text list is the one kind left at this point, so std::get cannot throw.
  return list_text(opt.*std::get<text_list options::*>(c.field));
}
