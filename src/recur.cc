// The recursive crawler, and the walk over input files, whose entries go to the crawler or
// straight to retrieve_url.
//
// State: none at file level. One retrieve_tree call owns a FIFO queue of the URLs still to
// visit (each with its referer, depth, what it may be parsed as and its charsets) and a black
// list of the URL texts queued or refused so far, so that no URL is queued twice in one crawl.
// The referer text of a document is shared by all the children queued from it.
#include "recur.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "convert.h"
#include "css-url.h"
#include "hash.h"
#include "host.h"
#include "html-url.h"
#include "http-auth.h"
#include "iri.h"
#include "log.h"
#include "options.h"
#include "res.h"
#include "retr.h"
#include "transfer.h"
#include "url-list.h"
#include "url.h"
#include "utils.h"

namespace {

// One URL waiting in the queue.
struct queued_url {
  std::string url;
  std::shared_ptr<const std::string> referer;  // null for the start URL
  int depth;
  bool may_parse_html;
  bool may_parse_css;
  iri charsets;
};

class url_queue {
 public:
  void enqueue(iri charsets, std::string url, std::shared_ptr<const std::string> referer, int depth,
               bool html, bool css) {
    if (opt.debug) {
      debug_logprintf("Enqueuing %s at depth %d\n", escnonprint(url.c_str()), depth);
      debug_logprintf("Queue count %d, maxcount %d.\n", count() + 1,
                      std::max(maxcount_, count() + 1));
      debug_logprintf("[IRI Enqueuing %s with %s\n", quote_n(0, url),
                      quote_n(1, charsets.uri_encoding ? *charsets.uri_encoding : "None"));
    }
    items_.push_back(
        queued_url{std::move(url), std::move(referer), depth, html, css, std::move(charsets)});
    maxcount_ = std::max(maxcount_, count());
  }

  std::optional<queued_url> dequeue() {
    if (items_.empty()) return std::nullopt;
    queued_url item = std::move(items_.front());
    items_.pop_front();
    debug_logprintf("Dequeuing %s at depth %d\n", escnonprint(item.url.c_str()), item.depth);
    debug_logprintf("Queue count %d, maxcount %d.\n", count(), maxcount_);
    return item;
  }

 private:
  int count() const { return static_cast<int>(items_.size()); }

  std::deque<queued_url> items_;
  int maxcount_ = 0;
};

// What one pass learnt about the document of its URL.
struct visit {
  std::string url;                  // after redirections
  std::optional<std::string> file;  // the local file, if any
  bool retrieved = false;           // fetched in this pass (not read back from the registry)
  bool descend = false;             // its links are to be followed
  bool is_css = false;              // parse it as CSS rather than HTML
  bool leaf_requisites_only = false;
};

// The file of a URL saved earlier in the run, read again instead of fetched.
bool reuse_download(const queued_url &item, visit &v) {
  const char *file = downloaded_url_file(item.url.c_str());
  if (!file) return false;
  v.url = item.url;
  v.file = file;
  debug_logprintf("Already downloaded \"%s\", reusing it from \"%s\".\n", item.url.c_str(), file);
  v.is_css = item.may_parse_css && downloaded_css_p(file);
  v.descend = v.is_css || (item.may_parse_html && downloaded_html_p(file));
  return true;
}

// Retrieves the URL of `item`; the result is the retrieval's status.
retr_status fetch(queued_url &item, const url &start_url, string_set &blacklist, visit &v) {
  std::unique_ptr<url> parsed = url_parse(item.url, nullptr, &item.charsets, true);
  if (!parsed) {
    // It parsed when it was extracted; only a charset conversion can make it fail now.
    v.url = item.url;
    return ST_BAD_URL;
  }
  std::optional<std::string> redirected;
  int dt = 0;
  retr_status status =
      retrieve_url(*parsed, item.url.c_str(), &v.file, &redirected,
                   item.referer ? item.referer->c_str() : nullptr, &dt, false, item.charsets, true);
  v.retrieved = true;
  if (status == ST_OK && v.file && (dt & DOC_RETRIEVED)) {
    if (item.may_parse_html && (dt & DOC_HTML)) {
      v.descend = true;
      v.is_css = false;
    }
    if ((dt & DOC_CSS) || item.may_parse_css) {
      v.descend = true;
      v.is_css = true;
    }
  }
  if (!redirected) {
    v.url = parsed->url;
    return status;
  }
  if (v.descend) {
    if (!descend_redirect_p(redirected->c_str(), *parsed, item.depth, start_url, blacklist,
                            item.charsets))
      v.descend = false;
    else
      string_set_add(blacklist, parsed->url.c_str());
  }
  v.url = std::move(*redirected);
  return status;
}

// Depth limit: below the last level only the page requisites of a document are followed, and
// those for two more levels at most.
void apply_depth_limit(int depth, visit &v) {
  if (!v.descend || opt.reclevel == -1 || depth < opt.reclevel) return;
  if (opt.pagerequisites && (depth == opt.reclevel || depth == opt.reclevel + 1)) {
    v.leaf_requisites_only = true;
    return;
  }
  debug_logprintf("Not descending further; at depth %d, max. %d.\n", depth, opt.reclevel);
  v.descend = false;
}

bool passes_rules(const urlpos &link, const url &u, const url &parent, int depth,
                  const url &start_url, const string_set &blacklist);

// Queues the acceptable links of the document of `v`.
void queue_children(url_queue &queue, const queued_url &item, const visit &v, const url &start_url,
                    string_set &blacklist) {
  std::unique_ptr<url> parent = url_parse(v.url, nullptr, nullptr, true);
  assert(parent != nullptr);
  if (!parent) return;

  // The links the walk below refuses for certain are dropped while the document is read, so that
  // a page of a million links that lead nowhere is never held whole: those it skips, those the
  // rules before robots.txt refuse (they depend on nothing that changes during the walk but the
  // black list, which only grows), and repeats of a link kept before (the walk puts the first on
  // the black list, whatever it decides). With debug on, every link goes through the walk, which
  // logs its decision on each.
  std::unordered_set<std::string_view> kept;
  const link_filter keep = [&](const urlpos &link) {
    if (link.conversion_only || (v.leaf_requisites_only && !link.is_inline)) return false;
    if (!passes_rules(link, *link.url, *parent, item.depth, start_url, blacklist)) return false;
    return kept.insert(link.url->url).second;
  };
  const link_filter *filter = opt.debug ? nullptr : &keep;

  bool meta_nofollow = false;
  iri charsets = item.charsets;
  std::unique_ptr<urlpos> children =
      v.is_css ? get_urls_css_file(v.file->c_str(), v.url.c_str(), filter)
               : get_urls_html(v.file->c_str(), v.url.c_str(), &meta_nofollow, &charsets,
                               nullptr, filter);
  if (opt.robots && meta_nofollow) children.reset();
  if (!children) return;
  // A password in the page's URL must not travel to other sites in a Referer.
  auto referer =
      std::make_shared<const std::string>(parent->user ? url_string(*parent, URL_NO_AUTH) : v.url);
  for (const urlpos *child = children.get(); child; child = child->next.get()) {
    if (child->conversion_only) continue;
    if (v.leaf_requisites_only && !child->is_inline) continue;
    if (!download_child_p(*child, *parent, item.depth, start_url, blacklist, charsets)) continue;
    iri child_charsets = iri_new();
    set_uri_encoding(child_charsets, charsets.content_encoding, false);
    queue.enqueue(std::move(child_charsets), child->url->url, referer, item.depth + 1,
                  child->expects_html, child->expects_css);
    string_set_add(blacklist, child->url->url.c_str());
  }
}

// Whether `file` is one this run wrote and is still there. A name that a HEAD answer,
// --no-clobber or --timestamping left alone names a file that was there before, perhaps the
// user's own; and the FTP loop removes what it saved under --delete-after itself.
bool written_by_this_run(const std::string &file) {
  return downloaded_file(FILE_CHECK, file.c_str()) != FILE_NOT_SEEN &&
         file_exists_p(file.c_str());
}

// Removes the file of a document that was fetched only to be mined for links.
void remove_if_unwanted(const visit &v) {
  if (!v.file || !v.retrieved) return;
  bool rejected = !acceptable(v.file->c_str());
  if (!opt.deleteafter && !opt.spider && !rejected) return;
  if (written_by_this_run(*v.file)) {
    debug_logprintf("Removing file due to %s in recursive_retrieve():\n",
                    opt.deleteafter ? "--delete-after"
                    : opt.spider    ? "--spider"
                                    : "recursive rejection criteria");
    logprintf(LOG_IF_VERBOSE,
              opt.deleteafter || opt.spider ? _("Removing %s.\n")
                                            : _("Removing %s since it should be rejected.\n"),
              v.file->c_str());
    if (unlink(v.file->c_str()) != 0) logprintf(LOG_UNLESS_QUIET, "unlink: %s\n", strerror(errno));
    logputs(LOG_IF_VERBOSE, "\n");
  }
  register_delete_file(v.file->c_str());
}

// The robots rules of the host and port of `u`, fetched and registered on first use. A site
// whose robots.txt cannot be had (or read) gets an empty rule set, so it is asked only once.
const robots_rules *robots_for(const url &u, const iri &i) {
  if (robots_rules *known = res_get_specs(u.host.c_str(), u.port)) return known;
  std::unique_ptr<robots_rules> rules;
  std::optional<std::string> file;
  if (res_retrieve_file(u.url.c_str(), &file, &i)) {
    rules = res_parse_from_file(file->c_str());
    if ((opt.deleteafter || opt.spider) && written_by_this_run(*file)) {
      logprintf(LOG_IF_VERBOSE, _("Removing %s.\n"), file->c_str());
      if (unlink(file->c_str()) != 0) logprintf(LOG_UNLESS_QUIET, "unlink: %s\n", strerror(errno));
      register_delete_file(file->c_str());
    }
  }
  if (!rules) rules = res_parse("", 0);
  res_register_specs(u.host.c_str(), u.port, std::move(rules));
  return res_get_specs(u.host.c_str(), u.port);
}

// The tests of download_child_p before robots.txt, in their order; true when `u` passes them.
bool passes_rules(const urlpos &link, const url &u, const url &parent, int depth,
                  const url &start_url, const string_set &blacklist) {
  const char *text = u.url.c_str();
  if (string_set_contains(blacklist, text)) {
    if (opt.spider && opt.debug)
      debug_logprintf("download_child_p: parent->url is: %s\n", quote(parent.url));
    debug_logprintf("Already on the black list.\n");
    return false;
  }
  if (opt.httpsonly && u.scheme != SCHEME_HTTPS) {
    debug_logprintf("Not following non-HTTPS links.\n");
    return false;
  }
  bool http_like = schemes_are_similar_p(u.scheme, SCHEME_HTTP);
  if (!http_like && !(u.scheme == SCHEME_FTP && opt.followftp)) {
    debug_logprintf("Not following non-HTTP schemes.\n");
    return false;
  }
  if (http_like && opt.relativeonly && !link.relative) {
    debug_logprintf("It doesn't really look like a relative link.\n");
    return false;
  }
  if (!accept_domain(u.host)) {
    debug_logprintf("The domain was not accepted.\n");
    return false;
  }
  if (opt.noparent && schemes_are_similar_p(u.scheme, start_url.scheme) &&
      ascii_iequals(u.host, start_url.host) &&
      (u.scheme != start_url.scheme || u.port == start_url.port) &&
      !(opt.pagerequisites && link.is_inline) && !subdir_p(start_url.dir, u.dir)) {
    debug_logprintf("Going to \"%s\" would escape \"%s\" with no_parent on.\n", u.dir.c_str(),
                    start_url.dir.c_str());
    return false;
  }
  if ((!opt.includedirectories.empty() || !opt.excludedirectories.empty()) &&
      !accdir(u.dir.c_str())) {
    debug_logprintf("%s (%s) is excluded/not-included.\n", text, u.dir.c_str());
    return false;
  }
  if (!accept_url(text)) {
    debug_logprintf("%s is excluded/not-included through regex.\n", text);
    return false;
  }
  // An HTML page is fetched whatever its name when it may lead to files that are wanted; only at
  // the last level does its own name decide.
  bool html_may_lead_on = has_html_suffix_p(u.file) &&
                          (opt.reclevel == -1 || depth < opt.reclevel - 1 || opt.pagerequisites);
  if (!u.file.empty() && !html_may_lead_on && !acceptable(u.file.c_str())) {
    debug_logprintf("%s (%s) does not match acc/rej rules.\n", text, u.file.c_str());
    return false;
  }
  if (schemes_are_similar_p(u.scheme, parent.scheme) && !opt.spanhosts &&
      !ascii_iequals(u.host, parent.host)) {
    debug_logprintf("This is not the same hostname as the parent's (%s and %s).\n", u.host.c_str(),
                    parent.host.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool download_child_p(const urlpos &link, const url &parent, int depth, const url &start_url,
                      string_set &blacklist, const iri &i) {
  const url &u = *link.url;
  debug_logprintf("Deciding whether to enqueue \"%s\".\n", u.url.c_str());
  bool accepted = passes_rules(link, u, parent, depth, start_url, blacklist);
  if (accepted && opt.robots && schemes_are_similar_p(u.scheme, SCHEME_HTTP) &&
      !res_match_path(robots_for(u, i), u.path)) {
    debug_logprintf("Not following %s because robots.txt forbids it.\n", u.url.c_str());
    string_set_add(blacklist, u.url.c_str());
    accepted = false;
  }
  debug_logprintf(accepted ? "Decided to load it.\n" : "Decided NOT to load it.\n");
  return accepted;
}

bool descend_redirect_p(const char *redirected, const url &requested, int depth,
                        const url &start_url, string_set &blacklist, const iri &i) {
  urlpos blank;
  blank.url = url_parse(redirected, nullptr, nullptr, true);
  assert(blank.url != nullptr);
  if (!blank.url) return false;
  bool accepted = download_child_p(blank, requested, depth, start_url, blacklist, i);
  if (!accepted) debug_logprintf("Redirection \"%s\" failed the test.\n", redirected);
  return accepted;
}

retr_status retrieve_tree(const url &start_url, const iri *start_iri) {
  iri crawl_iri = iri_new();
  if (start_iri) {
    crawl_iri.uri_encoding = start_iri->uri_encoding;
    crawl_iri.content_encoding = start_iri->content_encoding;
    crawl_iri.use_utf8 = start_iri->use_utf8;
  } else {
    set_uri_encoding(crawl_iri, opt.localencoding, true);
  }
  url_queue queue;
  string_set blacklist;
  queue.enqueue(crawl_iri, start_url.url, nullptr, 0, true, false);
  string_set_add(blacklist, start_url.url.c_str());

  retr_status status = ST_OK;
  for (;;) {
    if (opt.quota && total_downloaded_bytes > opt.quota) break;
    if (status == ST_FILE_WRITE_ERROR) break;
    std::optional<queued_url> item = queue.dequeue();
    if (!item) break;
    visit v;
    if (!reuse_download(*item, v)) status = fetch(*item, start_url, blacklist, v);
    apply_depth_limit(item->depth, v);
    if (v.descend) queue_children(queue, *item, v, start_url, blacklist);
    remove_if_unwanted(v);
  }
  if (opt.quota && total_downloaded_bytes > opt.quota) return ST_QUOTA_EXCEEDED;
  if (status == ST_FILE_WRITE_ERROR) return ST_FILE_WRITE_ERROR;
  return ST_OK;
}

// ---------------------------------------------------------------------------------------------
// Input files

namespace {

// Fetches the list that the URL `text` names. ST_OK with the local file in `*list_file`, else the
// status to end with. `*html` is set when the answer is HTML; `i` takes the document's charset.
retr_status fetch_input_document(const char *text, iri &i, std::string *list_file, bool *html) {
  int error = 0;
  std::unique_ptr<url> parsed = url_parse(text, &error, &i, true);
  if (!parsed) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s.\n", escnonprint_uri(url_mask_password_text(text).c_str()),
              url_error(text, error).c_str());
    return ST_BAD_URL;
  }
  if (!opt.base) opt.base = text;
  std::optional<std::string> local_file;
  int dt = 0;
  retr_status status =
      retrieve_url(*parsed, text, &local_file, nullptr, nullptr, &dt, false, i, true);
  if (status != ST_OK || !local_file) return status;
  if (dt & DOC_HTML) *html = true;
  if (i.content_encoding != opt.localencoding) set_uri_encoding(i, i.content_encoding, false);
  i.use_utf8 = opt.iri;
  i.source_url.reset();
  *list_file = *local_file;
  return ST_OK;
}

void delete_after_retrieval(const std::optional<std::string> &file) {
  if (!opt.deleteafter || !file || !file_exists_p(file->c_str())) return;
  // A file that -nc or -N left in place, or a HEAD answer's name, is not this run's to remove.
  if (downloaded_file(FILE_CHECK, file->c_str()) == FILE_NOT_SEEN) return;
  debug_logprintf("Removing file due to --delete-after in retrieve_from_file():\n");
  logprintf(LOG_IF_VERBOSE, _("Removing %s.\n"), file->c_str());
  if (unlink(file->c_str()) != 0) logprintf(LOG_UNLESS_QUIET, "unlink: %s\n", strerror(errno));
}

// One entry of an input file.
retr_status retrieve_entry(const urlpos &entry, const iri &list_iri) {
  iri i = list_iri;
  std::unique_ptr<url> reparsed = url_parse(entry.url->url, nullptr, &i, true);
  const url &target = reparsed ? *reparsed : *entry.url;
  register_user_given_url(target);
  bool through_proxy = url_uses_proxy(entry.url.get());
  if ((opt.recursive || opt.pagerequisites) && (entry.url->scheme != SCHEME_FTP || through_proxy)) {
    bool followftp = opt.followftp;
    if (entry.url->scheme == SCHEME_FTP) opt.followftp = true;
    retr_status status = retrieve_tree(target, &i);
    opt.followftp = followftp;
    return status;
  }
  std::optional<std::string> local_file, new_location;
  int dt = 0;
  retr_status status = retrieve_url(target, entry.url->url.c_str(), &local_file, &new_location,
                                    nullptr, &dt, opt.recursive, i, true);
  delete_after_retrieval(local_file);
  return status;
}

}  // namespace

retr_status retrieve_from_file(const char *file, bool html, int *count) {
  iri i = iri_new();
  set_uri_encoding(i, opt.localencoding, true);
  set_content_encoding(i, opt.localencoding);
  *count = 0;

  std::string list_file = file;
  if (url_valid_scheme(file)) {
    retr_status status = fetch_input_document(file, i, &list_file, &html);
    if (status != ST_OK) return status;
  }

  if (html) {
    // Links of an HTML list resolve against the `base` setting; base hrefs and form actions are
    // there only for link conversion.
    bool read_error = false;
    std::unique_ptr<urlpos> links =
        get_urls_html(list_file.c_str(), nullptr, nullptr, &i, &read_error);
    if (read_error) return ST_FILE_OPEN_ERROR;
    retr_status status = ST_OK;
    for (const urlpos *link = links.get(); link; link = link->next.get()) {
      ++*count;
      if (link->conversion_only) continue;
      if (opt.quota && total_downloaded_bytes > opt.quota) return ST_QUOTA_EXCEEDED;
      status = retrieve_entry(*link, i);
    }
    return status;
  }
  std::optional<url_file_list> list = read_urls_file(list_file.c_str());
  if (!list) return ST_FILE_OPEN_ERROR;

  retr_status status = ST_OK;
  // Entries are parsed as they come, so that a long list and the registry entries its files
  // add are not held in memory together.
  for (size_t k = 0; k < list->size(); k++) {
    ++*count;
    if (opt.quota && total_downloaded_bytes > opt.quota) {
      status = ST_QUOTA_EXCEEDED;
      break;
    }
    status = retrieve_entry(*list->entry(k), i);
  }
  return status;
}
