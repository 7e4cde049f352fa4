// The HTTP cookie jar: Set-Cookie parsing and the acceptance rules (domain, path, expiry), the
// selection of cookies and the text of the Cookie header for a request, and the tab-separated
// "# HTTP cookie file." format for loading and saving.
//
// A jar owns every cookie in it. The module keeps one more piece of state: the run's jar, which
// the HTTP transaction reaches through load_cookies / run_cookie_jar and which lives until
// cookies_cleanup (or the end of the process). Jar operations read the clock once when they
// start and take every expiry decision of that call against that instant. Nothing here blocks
// except the file reads and writes of loading and saving.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct cookie_jar;
struct cookie_jar_deleter {
  void operator()(cookie_jar *jar) const;  // frees every cookie and domain entry of the jar
};
using cookie_jar_ptr = std::unique_ptr<cookie_jar, cookie_jar_deleter>;

// A new empty jar, owned by the caller.
cookie_jar_ptr cookie_jar_new();

// Parses one Set-Cookie value received from `host`:`port` in answer to the request path `path`
// (without its leading "/"), checks it against that origin and stores it, replaces a stored
// cookie, or removes one (an expiry in the past or Max-Age 0). A refused cookie is reported in
// the log and changes nothing. Values holding control characters are refused.
void cookie_handle_set_cookie(cookie_jar &jar, std::string_view host, int port,
                              std::string_view path, std::string_view set_cookie);

// The value of the Cookie header for a request to `host`:`port` for `path` (without its leading
// "/"), over HTTPS when `secure`; none when no stored cookie applies.
std::optional<std::string> cookie_header(const cookie_jar &jar, std::string_view host, int port,
                                         std::string_view path, bool secure);

// Adds the cookies of a cookie file to the jar (unreadable files and malformed lines are
// reported or skipped); writes every permanent cookie that has not expired (session cookies too
// with the `keepsessioncookies` setting) to `file`, replacing its content. A regular file (the
// target of a symbolic link) is replaced by renaming a complete new file over it, so a failed
// save leaves it untouched; a device or FIFO is written in place.
void cookie_jar_load(cookie_jar &jar, const char *file);
void cookie_jar_save(const cookie_jar &jar, const char *file);

// The run's jar. load_cookies creates it on first use and, the first time only, fills it from
// the `loadcookies` file when that is set; it returns the jar, which stays owned by this module.
// run_cookie_jar is the jar or null before the first load_cookies. save_cookies writes it to the
// `savecookies` file when both exist; cookies_cleanup frees it.
cookie_jar &load_cookies();
cookie_jar *run_cookie_jar();
void save_cookies();
void cookies_cleanup();
