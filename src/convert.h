// The registry of downloaded files and the conversion of links in them. The registry records
// which URL was saved to which local file, which files are HTML or CSS, and how each file was
// first saved: the crawler reads it to avoid fetching a URL twice and to re-read pages already on
// disk, the HTTP and FTP loops record how they saved a file. At the end of the run link conversion
// reads it to rewrite every saved HTML and CSS file for offline browsing: links to downloaded
// files become relative paths to the local copies, other links complete URLs.
//
// State: four maps and two sets, created on first use and alive until convert_cleanup (or the
// end of the process); they hold their own copies of every URL and file name. Conversion adds the
// set of files backed up in this run. The registry neither blocks nor logs; conversion reads and
// writes files and logs what it does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct urlpos;

enum downloaded_file_state {
  FILE_NOT_SEEN = 0,         // never stored for a file
  FILE_SAVED = 1,            // saved under the name derived from the URL
  FILE_SAVED_EXT_ADDED = 2,  // saved with an extension added by `adjustextension`
  FILE_CHECK = 3             // a query mode of downloaded_file, never stored
};

// Records that `url` was saved to `file`. A file has one canonical URL; a second URL for the same
// file replaces it unless the two differ only by a trailing "/" or "/index.html".
void register_download(const char *url, const char *file);
// Records `from` as another name of the file that `to` was saved to. `to` must be registered
// already. An existing entry for `from` is kept.
void register_redirection(const char *from, const char *to);
// Forgets every URL that maps to `file` (after the file was deleted). The HTML and CSS sets keep
// the name.
void register_delete_file(const char *file);
void register_html(const char *file);
void register_css(const char *file);

// With FILE_CHECK: the state stored for `file`, or FILE_NOT_SEEN. With another state: when the
// file has a state already, that state (unchanged: the first registration wins); otherwise
// `mode` is stored and FILE_NOT_SEEN comes back.
downloaded_file_state downloaded_file(downloaded_file_state mode, const char *file);

// The file `url` was saved to, or null. The text belongs to the registry and stays valid until
// the entry changes.
const char *downloaded_url_file(const char *url);
// The canonical URL of `file`, or null; owned by the registry as above.
const char *downloaded_file_url(const char *file);
bool downloaded_html_p(const char *file);
bool downloaded_css_p(const char *file);
// The files registered as HTML (or CSS), in the sets' walk order.
std::vector<std::string> downloaded_html_files();
std::vector<std::string> downloaded_css_files();

// ---------------------------------------------------------------------------------------------
// Link conversion

// Rewrites every registered HTML file, then every CSS file, each set in its walk order, and logs
// "Converted %d files in %s seconds.". A file whose URL is no longer registered (it was deleted)
// is skipped. Per-file failures are logged and the next file is taken.
void convert_all_links();

// Rewrites the links of `file` as their convert_mode says (CONVERT_TO_RELATIVE needs local_name).
// `links` is in offset order with texts that do not overlap. With nothing to convert the file is
// left alone ("nothing to do."). Otherwise, with `backupconverted`, the file is first backed up
// (once per run: name + ".orig", or, for a file saved with an added ".html" or ".css", the name
// without it + ".orig"); the new text goes to a new file beside it that is renamed over it, so a
// failed write ("Cannot convert links in %s: %s") leaves the page, or its backup, as it was.
void convert_links(const char *file, const urlpos *links);

// The path that leads from the directory of `base_file` to `link_file`; both are relative to
// the same directory: ('a/b/c.html', 'a/d/e.png') gives '../d/e.png'.
std::string construct_relative(std::string_view base_file, std::string_view link_file);

// A local file name as it may stand in a link: "#", "%", ";" (and "?" with `adjustextension`)
// as %XX escapes; in CSS also the blank, the quotes, the parentheses and the backslash that would
// end url(...); outside CSS then HTML-quoted (html_quote_string).
std::string local_quote_string(std::string_view text, bool is_css);

// Frees the registry and the record of backed-up files; later calls start with empty ones.
void convert_cleanup();
