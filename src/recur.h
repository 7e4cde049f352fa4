// The recursive crawler: a breadth-first walk from one start URL that retrieves every queued URL
// through retrieve_url, extracts the links of each HTML or CSS document it got, filters them
// (download_child_p: schemes, hosts and domains, directories, patterns, suffixes, robots.txt) and
// queues the accepted ones one level deeper.
//
// Also here: the walk over an input file (-i), whose entries are crawled like command-line URLs
// when recursion is asked for.
//
// State: none between calls. Each retrieve_tree owns its queue and its black list (URLs queued
// or refused in this crawl). What outlives a crawl is what the retrievals record: the registry of
// downloaded files (convert.h), the robots rules (res.h), the address cache, the exit status.
// Every call that retrieves blocks for the network.
#pragma once

#include "exits.h"

struct iri;
struct string_set;
struct url;
struct urlpos;

// Crawls from `start_url` down to the `reclevel` depth (with `pagerequisites`, the inline links
// of the last level's documents two levels further). `start_iri` (may be null) gives the start
// URL's charsets. A URL already in the registry is read again from its file, not fetched.
// Returns ST_QUOTA_EXCEEDED when `quota` was exceeded, else ST_FILE_WRITE_ERROR when the last
// retrieval could not write its file (both stop the crawl), else ST_OK; every retrieval's own
// status goes to the exit status.
retr_status retrieve_tree(const url &start_url, const iri *start_iri);

// Whether `link`, found in the document `parent` at depth `depth` of the crawl from
// `start_url`, may be queued. Refusals by robots.txt enter the link in `blacklist`. May fetch
// the robots.txt of the link's host and port (once per run), so it may block; `i` gives the URI
// encoding for that fetch. Every decision is written to the debug log.
bool download_child_p(const urlpos &link, const url &parent, int depth, const url &start_url,
                      string_set &blacklist, const iri &i);

// Whether the document that `requested` redirected to (`redirected`, a URL text that parses)
// may be descended into: download_child_p on a link record with no flags set, with `requested`
// as the parent.
bool descend_redirect_p(const char *redirected, const url &requested, int depth,
                        const url &start_url, string_set &blacklist, const iri &i);

// Retrieves every URL listed in `file` ("-" for standard input), or in the document a URL names
// (fetched first; it also becomes the `base` setting when that is unset). `html` reads the list
// as HTML. `*count` receives the number of entries walked, skipped ones included. Returns the
// status of the last entry handled, ST_QUOTA_EXCEEDED when the quota stopped the walk between two
// entries, or ST_FILE_OPEN_ERROR (after the read error was logged) when the list could not be
// read at all; an empty list is ST_OK with a count of 0. Applies `deleteafter` to every file
// saved. Blocks for every retrieval.
retr_status retrieve_from_file(const char *file, bool html, int *count);
