// URLs: the scheme table, the parsed `url` record, %-escaping, parsing and printing, merging of
// relative links, path simplification, comparison and the shorthand forms typed by users. Also
// the syntax of numeric host addresses, which URL parsing needs first: host lookup (host.h) sits
// in the network layer above this module and asks here.
//
// State: the scheme table, whose only mutable part is the "disabled" flag set by scheme_disable
// (for HTTPS when the TLS library cannot start). Everything else is pure string work: nothing
// here blocks, logs (except the IRI conversions url_parse asks for) or keeps other state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct iri;

enum url_scheme_index { SCHEME_HTTP = 0, SCHEME_HTTPS = 1, SCHEME_FTP = 2, SCHEME_UNKNOWN = 3 };

enum scheme_flags {
  SCHF_DISABLED = 1,  // switched off at run time
  SCHF_PARAMS = 2,    // ";params" after the path
  SCHF_QUERY = 4,     // "?query" after the path
  SCHF_FRAGMENT = 8   // "#fragment" at the end
};

struct scheme_entry {
  const char *name;    // "http"; null for SCHEME_UNKNOWN
  const char *prefix;  // "http://"; null for SCHEME_UNKNOWN
  int default_port;    // -1 for SCHEME_UNKNOWN
  int flags;           // scheme_flags
};

// Parse error codes, in the order of their messages.
enum url_error_code {
  URLERR_NONE = 0,
  URLERR_SCHEME_UNSUPPORTED = 1,
  URLERR_SCHEME_MISSING = 2,
  URLERR_BAD_HOST = 3,
  URLERR_BAD_PORT = 4,
  URLERR_BAD_USER = 5,
  URLERR_IPV6_UNTERMINATED = 6,
  URLERR_IPV6_UNSUPPORTED = 7,  // never produced: IPv6 is always built in
  URLERR_IPV6_INVALID = 8
};

// How url_string prints the user-info.
enum url_auth_mode { URL_SHOW_AUTH = 0, URL_MASK_PASSWORD = 1, URL_NO_AUTH = 2 };

// A parsed URL. Made by url_parse and owned by its caller. Texts are escaped where noted;
// std::nullopt means the component was absent, which differs from present and empty.
struct url {
  std::string url;  // canonical text (no fragment; "/" after a bare host)
  url_scheme_index scheme = SCHEME_HTTP;
  std::string host;                   // lower-case, unescaped, IDNA form; IPv6 without brackets
  int port = 0;                       // given port, else the scheme's default
  std::string path;                   // escaped, without its leading "/", dot-segments removed
  std::optional<std::string> params;  // FTP only, escaped
  std::optional<std::string> query;   // HTTP/HTTPS only, escaped
  std::optional<std::string> fragment;
  std::string dir;                      // unescaped: `path` before its last "/"
  std::string file;                     // unescaped: `path` after its last "/"
  std::optional<std::string> user;      // unescaped
  std::optional<std::string> password;  // unescaped
};

// --- Schemes ---

// The table row of `scheme` (SCHEME_UNKNOWN included). Lives as long as the program.
const scheme_entry &scheme_info(url_scheme_index scheme);
// The first scheme whose prefix starts `text` (case-insensitively); SCHEME_UNKNOWN when none
// matches or the matching one is disabled.
url_scheme_index url_scheme(std::string_view text);
// `text` starts with one or more of [A-Za-z0-9+-] followed by ':' (any scheme at all).
bool url_has_scheme(std::string_view text);
bool url_valid_scheme(std::string_view text);
int scheme_default_port(url_scheme_index scheme);
// From now on URLs of `scheme` fail to parse with URLERR_SCHEME_UNSUPPORTED.
void scheme_disable(url_scheme_index scheme);
// Equal schemes, or HTTP and HTTPS in either order.
bool schemes_are_similar_p(url_scheme_index a, url_scheme_index b);

// --- Numeric host addresses ---
// The URL grammar's address forms; host lookup and certificate matching ask these too.

// Dotted-quad IPv4: four decimal fields of one or more digits, each at most 255 (leading zeros
// allowed), separated by single dots, nothing else.
bool is_valid_ipv4_address(std::string_view text);
// Textual IPv6 (RFC 4291, section 2.2) without a zone suffix: hex groups of 1-4 digits, at most
// one "::", optionally ending in a dotted IPv4 address.
bool is_valid_ipv6_address(std::string_view text);
// Either of the above on the whole text.
bool is_valid_ip_address(std::string_view text);

// --- Escaping ---
// The *_allow_passthrough, url_escape_dir and reencode_escapes forms return std::nullopt when
// the text needs no change: the caller then keeps using its argument.

// Every unsafe byte (controls, space, " % < > \ ^ ` { | } # : @ [ ], 0x7F-0xFF) as %XX.
std::string url_escape(std::string_view s);
// Unsafe and reserved bytes ($ & + , / ; = ? besides the above) as %XX.
std::string url_escape_unsafe_and_reserved(std::string_view s);
std::optional<std::string> url_escape_allow_passthrough(std::string_view s);
// As url_escape_unsafe_and_reserved, but "/" survives.
std::optional<std::string> url_escape_dir(std::string_view s);
// Makes a loosely written URL well-formed without changing its meaning: escapes unsafe bytes
// that are not also reserved, and "%" not starting a valid escape.
std::optional<std::string> reencode_escapes(std::string_view s);
// In place: every %XX becomes its byte, except %00; a "%" without two hex digits stays.
void url_unescape(std::string &s);
// In place: only the escapes "%" + upper-case hex of `c` become `c`.
void unescape_single_char(std::string &s, char c);

// --- Parsing and printing ---

// Parses `text` into a new record, or returns null and stores the reason in `*error` (when
// `error` is given). `i` (may be null) is the charset context: when its use_utf8 flag is set
// the text is first converted to UTF-8, and the flag then tells whether that happened.
// `percent_encode` applies reencode_escapes to the text first. Logs only through the IRI
// conversions; never blocks.
std::unique_ptr<url> url_parse(std::string_view text, int *error, iri *i, bool percent_encode);
// The message for a parse error of `text` (translated). `code` must be a url_error_code.
std::string url_error(std::string_view text, int code);
// The URL as text: prefix, user-info per `mode`, host (bracketed when it holds ':'), the port
// when not the default, and url_full_path. Never the fragment.
std::string url_string(const url &u, url_auth_mode mode);
// A URL text that may not parse, as it can be shown in a message: the text between the first ":"
// of its user-info and the "@" ending it becomes "*password*". The user-info starts after "://"
// (or at the start) and ends at the last "@"; a text without both is returned as it is. Over-masks
// a path that holds ":" and "@" rather than ever showing a password.
std::string url_mask_password_text(std::string_view text);
// "/" + path [+ ";" + params] [+ "?" + query]: the target of an HTTP request.
std::string url_full_path(const url &u);
// Replace the unescaped dir or file and rebuild `path` and `url` from them.
void url_set_dir(url &u, std::string_view dir);
void url_set_file(url &u, std::string_view file);

// --- Merging, simplification, comparison, shorthands ---

// `link` resolved against the complete URL `base` by text surgery; dot-segments are left for
// url_parse to remove.
std::string uri_merge(std::string_view base, std::string_view link);
// Offset in `text` of the first character ending the path: "?" or "#" for HTTP-like and
// unknown schemes, ";" or "#" for FTP; text.size() when there is none.
size_t path_end(std::string_view text);
// Removes "." and ".." segments from `path` (a URL path without its leading "/") in place;
// returns whether it changed. For FTP a leading ".." is kept, elsewhere it is dropped.
bool path_simplify(url_scheme_index scheme, std::string &path);
// Case-insensitive comparison in which an escape of a non-reserved byte equals the byte itself.
bool are_urls_equal(std::string_view a, std::string_view b);
// Whether `url` is the robots.txt URL of its own site ("/robots.txt" merged onto it is equal).
bool is_robots_txt_url(std::string_view url);
// "host", "host:port[/...]" and "host/path" become http:// URLs, "host:path" an ftp:// URL
// ("host:dir/file" -> "ftp://host/dir/file"). std::nullopt when `text` needs no rewriting.
std::optional<std::string> rewrite_shorthand_url(std::string_view text);

// --- Local file names ---

// The local path under which `u` is saved: the directory prefix, the scheme and host directories,
// the URL's directories minus the cut ones, and the file (or `replacement`, e.g. a name from
// Content-Disposition), each escaped for the local file system; shortened when over-long; made
// unique when no setting allows overwriting. Relative to the current directory unless the prefix
// is absolute. Logs the three shortening lines when it cuts a name.
std::string url_file_name(const url &u, const char *replacement);
// Creates the directories leading to `path` (the part before its last "/"), first removing a
// plain file that stands where a directory must go. 0 on success, -1 (after a log line) when a
// directory cannot be made.
int mkalldirs(const char *path);
