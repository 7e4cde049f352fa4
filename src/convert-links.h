// Link conversion for offline browsing: at the end of the run the saved HTML pages and style
// sheets are rewritten so that links to downloaded files point at the local copies and the other
// links at complete URLs. Reads the downloaded-file registry (convert.h) as the run left it.
//
// State: the set of files backed up in this run (alive until convert_links_cleanup). Reads and
// writes files, logs what it does, never blocks on the network.
#pragma once

#include <string>
#include <string_view>

struct urlpos;

// Rewrites every registered HTML file, then every CSS file, each set in its walk order, and logs
// "Converted %d files in %s seconds.". A file whose URL is no longer registered (it was deleted)
// is skipped. Per-file failures are logged and the next file is taken.
void convert_all_links();

// Rewrites the links of `file` as their convert_mode says (CONVERT_TO_RELATIVE needs local_name).
// `links` is in offset order with texts that do not overlap. With nothing to convert the file is
// left alone ("nothing to do."). Otherwise the new text goes to a new file beside it that is then
// renamed over it; with `backupconverted` the file as it was also keeps a name of its own, once
// per run: name + ".orig", or, for a file saved with an added ".html" or ".css", the name without
// it + ".orig" (a second name made before the rename, replacing an older backup). A write that
// fails ("Cannot convert links in %s: %s") changes nothing, backups included.
void convert_links(const char *file, const urlpos *links);

// The path that leads from the directory of `base_file` to `link_file`; both are relative to
// the same directory: ('a/b/c.html', 'a/d/e.png') gives '../d/e.png'.
std::string construct_relative(std::string_view base_file, std::string_view link_file);

// A local file name as it may stand in a link: "#", "%", ";" (and "?" with `adjustextension`)
// as %XX escapes; in CSS also the blank, the quotes, the parentheses and the backslash that would
// end url(...); outside CSS then HTML-quoted (html_quote_string).
std::string local_quote_string(std::string_view text, bool is_css);

// Forgets which files were backed up in this run.
void convert_links_cleanup();
