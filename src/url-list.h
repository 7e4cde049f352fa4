// Lists of URLs: the link record `urlpos` that link extraction produces and the crawler and link
// conversion consume, the building of one document's list of links that the HTML and the CSS
// extractors share (link_scan, append_url), and the reader of plain URL lists (input files).
//
// Layer: content, below both extractors (html-url, css-url), so that neither includes the other
// for the record they both fill.
//
// State: none. The readers block while they read their file (standard input for "-") and log what
// they cannot use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "url.h"
#include "utils.h"

// How link conversion rewrites one link.
enum link_conversion {
  CONVERT_NONE = 0,         // leave the text alone
  CONVERT_TO_RELATIVE = 1,  // point at the local file
  CONVERT_TO_COMPLETE = 2,  // write the complete URL
  CONVERT_BLANK_BASE = 3    // empty the base element's href
};

// One link found in a document. A list is singly linked through `next`, sorted by `offset`; each
// record owns its URL and the rest of the list. Destroying the head frees the whole list without
// recursion.
struct urlpos {
  std::unique_ptr<struct url> url;        // the link resolved against the base and parsed
  std::optional<std::string> local_name;  // file the target was saved to (link conversion)

  bool conversion_only = false;  // not to be downloaded, only converted (base href, form action)
  bool relative = false;         // the link text had no scheme and did not begin with "/"
  bool complete = false;         // the link text had a scheme
  bool from_base = false;        // the href of a base tag
  bool is_inline = false;        // needed to display the page
  bool from_css = false;         // found in CSS
  bool expects_html = false;     // the target is expected to be HTML
  bool expects_css = false;      // the target is expected to be CSS
  bool from_refresh = false;     // taken from a meta refresh
  int refresh_delay = 0;         // seconds of the meta refresh

  link_conversion convert_mode = CONVERT_NONE;

  int offset = 0;  // byte position of the link text in the file
  int length = 0;  // byte length of the link text in the file

  std::unique_ptr<urlpos> next;

  urlpos() = default;
  urlpos(const urlpos &) = delete;
  urlpos &operator=(const urlpos &) = delete;
  ~urlpos();
};

// Releases a link list with the URL records it holds (the same as dropping the pointer).
void free_urlpos(std::unique_ptr<urlpos> list);

// A plain URL list, read and checked once: every line that does not parse has been reported
// (see get_urls_file) and the others are parsed again one at a time by entry(), so that walking
// a long list never holds all of its records at once. Lines keep their file order.
class url_file_list {
 public:
  size_t size() const { return lines_.size(); }
  // Line `index` of the good ones as a record with only `url` set.
  std::unique_ptr<urlpos> entry(size_t index) const;

 private:
  friend std::optional<url_file_list> read_urls_file(const char *file);
  std::unique_ptr<file_image> image_;
  std::vector<std::pair<size_t, size_t>> lines_;  // offset and length of each good line
};

// Reads and checks `file` as get_urls_file does; nullopt when it cannot be read (logged).
std::optional<url_file_list> read_urls_file(const char *file);

// The URLs listed in `file` ("-" for standard input), one record with only `url` set per line
// that parses, in file order; null when there is none. Each line is trimmed of blanks, empty
// lines are skipped, a set `base` setting is merged in front and shorthand forms are rewritten.
// A line that does not parse logs "Invalid URL" (password masked) and records ST_BAD_URL in the
// exit status; the reading goes on. A file that cannot be read logs its error, gives null and
// sets `*read_error` (when given; it is cleared otherwise).
std::unique_ptr<urlpos> get_urls_file(const char *file, bool *read_error = nullptr);

// ---------------------------------------------------------------------------------------------
// Building a document's list of links

// Whether a record, its flags all set, stays in the list being built.
using link_filter = std::function<bool(const urlpos &)>;

// The state of one document's extraction, shared by the HTML and the CSS extractor.
struct link_scan {
  std::string_view text;                    // the document bytes
  std::optional<std::string> base_href;     // set by a base tag: later links resolve against it
  std::optional<std::string> document_url;  // the document's URL, or the `base` setting
  std::string file_name;                    // for messages
  bool no_follow = false;                   // a robots meta tag forbids following the links
  std::unique_ptr<urlpos> links;            // sorted by offset
  urlpos *tail = nullptr;                   // last record of `links`
  urlpos *insert_hint = nullptr;            // a record where insertion walks may start
  const link_filter *keep = nullptr;        // when set, only the records it accepts stay
  urlpos *pending = nullptr;                // the record added last and not yet judged by `keep`
  urlpos *pending_prev = nullptr;           // the record before it (null: it is the head)
};

// Resolves `link_text` against the scan's base (or parses it alone when there is none) and adds
// the record, at `offset` and `length` in the document, to the scan's list: after every record of
// a smaller offset and before those of an equal or larger one. Returns the record (owned by the
// list, so the caller may set its flags) or null when the link cannot be resolved ("Cannot resolve
// incomplete link", logged) or does not parse (debug line). Parses with the `localencoding`
// charset and UTF-8 conversion on. Appending in offset order costs constant time. With a `keep`
// filter the record is judged once its flags are set: at the next append_url or settle_links,
// whichever comes first; so the caller sets the flags before either.
urlpos *append_url(std::string_view link_text, int offset, int length, link_scan &scan);
// Judges the record that append_url added last with the scan's `keep` filter and drops it from
// the list when the filter refuses it. The extractors call it when they are done with a tag or a
// region, so that a document's list holds only what its reader wants, however many links it has.
void settle_links(link_scan &scan);
