// The spider's report of broken links.
//
// State: `nonexisting_urls`, a string set of the URL texts that failed, null until the first
// one; the report is empty ("Found no broken links.") while it is null.
#include "spider.h"

#include <memory>
#include <string>

#include "hash.h"
#include "log.h"
#include "url.h"

namespace {

std::unique_ptr<string_set> nonexisting_urls;

}  // namespace

void nonexisting_url(const char *url) {
  if (is_robots_txt_url(url)) return;
  if (!nonexisting_urls) nonexisting_urls = std::make_unique<string_set>();
  string_set_add(*nonexisting_urls, url);
}

void print_broken_links() {
  if (!nonexisting_urls) {
    logprintf(LOG_UNLESS_QUIET, _("Found no broken links.\n\n"));
    return;
  }
  int count = string_set_count(*nonexisting_urls);
  logprintf(LOG_UNLESS_QUIET,
            ngettext("Found %d broken link.\n\n", "Found %d broken links.\n\n", count), count);
  for (const std::string &url : string_set_to_array(*nonexisting_urls))
    logprintf(LOG_UNLESS_QUIET, "%s\n", url_mask_password_text(url).c_str());
  logputs(LOG_UNLESS_QUIET, "\n");
}

void spider_cleanup() { nonexisting_urls.reset(); }
