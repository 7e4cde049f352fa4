// The retrieval driver: retrieve_url, which picks the proxy, runs the protocol loop of the URL's
// scheme, follows redirections and registers the saved file; and the proxy choice. It sits above
// the protocol modules (http, ftp) and below the crawler and the program driver, which call it.
// The walk over an input file hands entries to the crawler as well, so it lives with the crawler
// (recur.h).
//
// No module state: a retrieval owns its URL records and the suspended request body for its own
// duration only.
#include "retr.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "convert.h"
#include "exits.h"
#include "ftp.h"
#include "host.h"
#include "http.h"
#include "iri.h"
#include "log.h"
#include "options.h"
#include "transfer.h"
#include "url.h"
#include "utils.h"

// -------------------------------------------------------------------------------------------------
// Proxies

bool no_proxy_match(std::string_view host, const std::vector<std::string> &list) {
  return !list.empty() && sufmatch(list, host);
}

std::optional<std::string> getproxy(const url &u) {
  if (!opt.useproxy || no_proxy_match(u.host, opt.noproxy)) return std::nullopt;
  const opt_text *setting = nullptr;
  const char *variable = nullptr;
  switch (u.scheme) {
    case SCHEME_HTTP:
      setting = &opt.httpproxy;
      variable = "http_proxy";
      break;
    case SCHEME_HTTPS:
      setting = &opt.httpsproxy;
      variable = "https_proxy";
      break;
    case SCHEME_FTP:
      setting = &opt.ftpproxy;
      variable = "ftp_proxy";
      break;
    default:
      return std::nullopt;
  }
  const char *value = *setting ? (*setting)->c_str() : getenv(variable);
  if (!value || !*value) return std::nullopt;
  if (std::optional<std::string> rewritten = rewrite_shorthand_url(value)) return rewritten;
  return std::string(value);
}

bool url_uses_proxy(const url *u) { return u && getproxy(*u).has_value(); }

// -------------------------------------------------------------------------------------------------
// Retrieving a URL

namespace {

// The request body set aside while a redirection has turned the request into a GET; the settings
// get their values back when this goes out of scope, on every path out of retrieve_url.
class suspended_body {
 public:
  suspended_body() = default;
  suspended_body(const suspended_body &) = delete;
  suspended_body &operator=(const suspended_body &) = delete;
  ~suspended_body() { restore(); }

  bool active() const { return active_; }
  void suspend() {
    method_ = std::exchange(opt.method, std::nullopt);
    bodydata_ = std::exchange(opt.bodydata, std::nullopt);
    bodyfile_ = std::exchange(opt.bodyfile, std::nullopt);
    active_ = true;
  }
  void restore() {
    if (!active_) return;
    opt.method = std::exchange(method_, std::nullopt);
    opt.bodydata = std::exchange(bodydata_, std::nullopt);
    opt.bodyfile = std::exchange(bodyfile_, std::nullopt);
    active_ = false;
  }

 private:
  bool active_ = false;
  opt_text method_, bodydata_, bodyfile_;
};

// The proxy record for `u`: null without a proxy; ST_BAD_PROXY (logged) in `*status` when the
// proxy text does not parse or cannot carry `u`.
std::unique_ptr<url> proxy_for(const url &u, retr_status *status) {
  *status = ST_OK;
  std::optional<std::string> proxy = getproxy(u);
  if (!proxy) return nullptr;
  int error = 0;
  std::unique_ptr<url> parsed = url_parse(*proxy, &error, nullptr, true);
  if (!parsed) {
    logprintf(LOG_UNLESS_QUIET, _("Error parsing proxy URL %s: %s.\n"),
              escnonprint_uri(url_mask_password_text(*proxy).c_str()),
              url_error(*proxy, error).c_str());
    *status = ST_BAD_PROXY;
    return nullptr;
  }
  if (parsed->scheme != SCHEME_HTTP && parsed->scheme != u.scheme) {
    logprintf(LOG_UNLESS_QUIET, _("Error in proxy URL %s: Must be HTTP.\n"),
              url_string(*parsed, URL_MASK_PASSWORD).c_str());
    *status = ST_BAD_PROXY;
    return nullptr;
  }
  return parsed;
}

// One pass of retrieve_url: the protocol loop for `u`.
retr_status dispatch(const url &u, const url &first_u, const url *proxy, bool redirected,
                     bool recursive, std::optional<std::string> *new_location,
                     std::optional<std::string> *local_file, const char *referer, int *dt, iri &i) {
  if (u.scheme == SCHEME_HTTP || u.scheme == SCHEME_HTTPS ||
      (proxy && proxy->scheme == SCHEME_HTTP))
    return http_loop(u, first_u, new_location, local_file, referer, dt, proxy, i);
  if (u.scheme != SCHEME_FTP) return ST_UNSET;
  retr_status status =
      ftp_loop(u, local_file, dt, proxy, recursive && !redirected, opt.glob && !redirected);
  if (redirected && *local_file && has_html_suffix_p(**local_file)) *dt |= DOC_HTML;
  return status;
}

void register_saved_file(const char *first_text, const url &final_u, const std::string &file,
                         bool redirected, int dt) {
  register_download(final_u.url.c_str(), file.c_str());
  if (!opt.spider && redirected && final_u.url != first_text)
    register_redirection(first_text, final_u.url.c_str());
  if (dt & DOC_HTML) register_html(file.c_str());
  if (dt & DOC_CSS) register_css(file.c_str());
}

}  // namespace

namespace {

// Where retrieve_url stands: the URL of the current pass and how it got there.
struct retrieval_pass {
  std::string url_text;        // the current URL's text
  std::unique_ptr<url> owned;  // the current URL once it is no longer the caller's
  const url *u = nullptr;
  int redirections = 0;
  bool fell_back = false;  // the non-UTF-8 form of the first URL was taken

  void move_to(std::unique_ptr<url> next) {
    url_text = next->url;
    owned = std::move(next);
    u = owned.get();
  }
};

// The URL a redirection leads to: `location` merged with the current URL (servers send relative
// locations too) and parsed with the charset context reset; null after logging why it does not
// parse.
std::unique_ptr<url> redirection_target(const std::string &current, const std::string &location,
                                        iri &i) {
  std::string target = uri_merge(current, location);
  i.use_utf8 = opt.iri;
  set_content_encoding(i, std::nullopt);
  i.source_url.reset();
  int error = 0;
  std::unique_ptr<url> parsed = url_parse(target, &error, &i, true);
  if (!parsed)
    logprintf(LOG_UNLESS_QUIET, "%s: %s.\n",
              escnonprint_uri(url_mask_password_text(target).c_str()),
              url_error(target, error).c_str());
  return parsed;
}

// After a pass that did not retrieve the document with the URL converted to UTF-8: the URL as
// first given, parsed again without the conversion; null when that does not parse (both noted in
// the debug log).
std::unique_ptr<url> non_utf8_fallback(const char *first_text, const std::string &current, iri &i) {
  i.use_utf8 = false;
  std::unique_ptr<url> again = url_parse(first_text, nullptr, &i, true);
  if (again)
    debug_logprintf("[IRI fallbacking to non-utf8 for %s\n",
                    quote(url_mask_password_text(current)));
  else
    debug_logprintf("[Couldn't fallback to non-utf8 for %s\n",
                    quote(url_mask_password_text(current)));
  return again;
}

}  // namespace

retr_status retrieve_url(const url &orig_parsed, const char *origurl,
                         std::optional<std::string> *file, std::optional<std::string> *newloc,
                         const char *refurl, int *dt, bool recursive, iri &i,
                         bool register_status) {
  if (file) file->reset();
  if (newloc) newloc->reset();
  int dummy_dt = 0;
  if (!dt) dt = &dummy_dt;
  if (!refurl && opt.referer) refurl = opt.referer->c_str();
  auto finish = [register_status](retr_status status) {
    return register_status ? inform_exit_status(status) : status;
  };

  suspended_body body;
  retrieval_pass pass;
  pass.url_text = origurl;
  pass.u = &orig_parsed;
  retr_status result;
  std::optional<std::string> local_file;
  for (;;) {
    std::optional<std::string> location;
    local_file.reset();
    std::unique_ptr<url> proxy = proxy_for(*pass.u, &result);
    if (result == ST_BAD_PROXY) return finish(result);
    result = dispatch(*pass.u, orig_parsed, proxy.get(), pass.redirections > 0, recursive,
                      &location, &local_file, refurl, dt, i);
    proxy.reset();

    if (result == ST_REDIRECT || result == ST_REDIRECT_KEEP_METHOD) {
      assert(location);
      local_file.reset();
      std::unique_ptr<url> next = redirection_target(pass.url_text, *location, i);
      if (!next) return finish(result);
      if (++pass.redirections > opt.maxredirect) {
        logprintf(LOG_UNLESS_QUIET, _("%d redirections exceeded.\n"), opt.maxredirect);
        return finish(ST_SERVER_ERROR_REPLY);
      }
      pass.move_to(std::move(next));
      if (result == ST_REDIRECT && !body.active()) body.suspend();
      continue;
    }
    if (!(*dt & DOC_RETRIEVED) && i.use_utf8) {
      if (std::unique_ptr<url> again = non_utf8_fallback(origurl, pass.url_text, i)) {
        pass.move_to(std::move(again));
        pass.fell_back = true;
        continue;
      }
    }
    break;
  }

  if (local_file && (*dt & DOC_RETRIEVED))
    register_saved_file(origurl, *pass.u, *local_file, pass.redirections > 0, *dt);
  if (file) *file = std::move(local_file);
  if (newloc && (pass.redirections > 0 || pass.fell_back)) *newloc = pass.url_text;
  body.restore();
  return finish(result);
}
