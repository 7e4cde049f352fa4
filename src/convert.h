// The registry of downloaded files: which URL was saved to which local file, which files are HTML
// or CSS, and how each file was first saved. The crawler reads it to avoid fetching a URL twice
// and to re-read pages already on disk; the HTTP and FTP loops record how they saved a file; link
// conversion (at the end of the run) reads it to decide which links can point at local copies.
//
// State: four maps and two sets, created on first use and alive until convert_cleanup (or the
// end of the process). They hold their own copies of every URL and file name. Nothing here blocks
// or logs.
#pragma once

#include <string>
#include <vector>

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

// The name under which link conversion keeps the downloaded text of `file` (-K): `file` +
// ".orig", or, for a file saved with an added extension (`ext_added`), the name without its
// final ".html" or ".css" + ".orig" ('page.php.html' -> 'page.php.orig', 'x.css' -> 'x.orig').
// The time-stamp checks of a later run look for the backup under the same name.
std::string converted_backup_name(const std::string &file, bool ext_added);

// Frees the registry; later calls start with an empty one.
void convert_cleanup();
