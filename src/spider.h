// The spider's report of broken links: every URL that answered with an error during a
// `--spider` run is remembered once, and a recursive spider run ends with the list.
//
// State: one set of URL texts (owned copies), made on the first broken link and alive until
// spider_cleanup or the end of the process. Nothing here blocks.
#pragma once

// Remembers `url` as broken, once however often it fails. A robots.txt URL is not recorded: a
// site without one has no broken link.
void nonexisting_url(const char *url);

// Logs (unless quiet) "Found no broken links." or the count and every recorded URL, its
// password masked, in the set's walk order, followed by an empty line.
void print_broken_links();

// Forgets every recorded URL.
void spider_cleanup();
