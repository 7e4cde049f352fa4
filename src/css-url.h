// CSS link extraction: the URLs of url(...) values and of @import rules in a style sheet, a style
// element or a style attribute, recorded through append_url (url-list.h) with their exact
// positions so that link conversion can replace them. The tokens come from a scanner generated at
// build time from the CSS 2.1 lexical grammar (css-scanner.re).
//
// State: none kept between calls; each call scans its region afresh, in place. Nothing here
// blocks except get_urls_css_file's read of its file.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "url-list.h"

// Adds the links found in the `length` bytes of `scan.text` at `offset` to the scan's list, at
// their absolute positions in `scan.text`: url(...) values (inline, from CSS) and @import targets
// (inline, from CSS, expecting CSS).
void get_urls_css(link_scan &scan, int offset, int length);

// The links of the style sheet `file`, in offset order; null when there is none or the file
// cannot be read ("%s: %s" with the system error, logged). `url` is the style sheet's URL (null:
// the `base` setting, when set, is the base). With `keep`, only the links it accepts are kept, as
// for get_urls_html. Blocks while reading.
std::unique_ptr<urlpos> get_urls_css_file(const char *file, const char *url,
                                          const link_filter *keep = nullptr);

// The URL inside the URI token (url(...)) at `*offset`, `*length` in `text`, without url( ),
// surrounding blanks and quotes; `*offset` and `*length` then describe exactly that text. None
// when the token does not start with "url(" (any case) or holds only blanks. CSS escapes are not
// decoded.
std::optional<std::string> get_uri_string(const char *text, int *offset, int *length);
