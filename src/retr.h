// The retrieval driver: one URL through the protocol loop of its scheme (or a proxy), with its
// redirections and the registration of the saved file; the walk over an input file; the proxy
// choice. Layer: retrieval driver, above the protocol modules and below the crawler and the
// program driver.
//
// No state kept across calls. Every call here that retrieves blocks for the whole retrieval,
// pauses between tries included.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exits.h"

struct iri;
struct url;

// ---------------------------------------------------------------------------------------------
// Retrieving a URL

// Retrieves one URL through the protocol loop of its scheme (or through the proxy that getproxy
// gives), following redirections up to `maxredirect`. `u` is the parsed URL and `url_text` its
// text as the caller has it. `local_file` (may be null) receives the saved file's name or nothing;
// `new_location` (may be null) receives the final URL text when a redirection was followed (or
// the non-UTF-8 fallback taken), else nothing; both are the caller's. `referer` null means the
// `referer` setting. `dt` (may be null) receives the DOC_* flags. `recursive` goes to the FTP
// loop. `i` is the URL's charset context; redirections reset it. With `register_status` the
// result is folded into the exit status. Every saved file is entered in the downloaded-file
// registry under the final URL. While a redirection turns a request into GET, the `method`,
// `bodydata` and `bodyfile` settings are cleared; they hold their values again on return. Blocks
// for the whole retrieval.
retr_status retrieve_url(const url &u, const char *url_text, std::optional<std::string> *local_file,
                         std::optional<std::string> *new_location, const char *referer, int *dt,
                         bool recursive, iri &i, bool register_status);

// The proxy URL text to use for `u` (from the scheme's setting, else its environment variable,
// shorthands rewritten), or nothing when `useproxy` is off, the host is in `noproxy` or none is
// set.
std::optional<std::string> getproxy(const url &u);
// Whether getproxy gives a proxy for `u`; false for null.
bool url_uses_proxy(const url *u);
// Whether some non-empty entry of `list` ends `host` (ignoring case); an empty list matches
// nothing.
bool no_proxy_match(std::string_view host, const std::vector<std::string> &list);
