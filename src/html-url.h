// HTML link extraction: the extractor (tags through the tokenizer of html-parse.h, style
// attributes and style elements through css-url.h) that fills the link lists of url-list.h, and
// the HTML quoting that pages written by this program use.
//
// Layer: content, above url-list and css-url.
//
// State: the tag and attribute filters built from the `ignoretags` and `followtags` settings on
// the first HTML extraction (freed by cleanup_html_url), and `meta_charset`. The readers block
// while they read their file (standard input for "-") and log what they cannot use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "url-list.h"

struct iri;

// ---------------------------------------------------------------------------------------------
// HTML link extraction

// The links of the HTML file `file` ("-" for standard input), in offset order; null when there
// is none or the file cannot be read ("%s: %s" with the system error, logged; `*read_error` is
// then set when given, and cleared otherwise). `url` is the document's URL (null for a local
// input file: the `base` setting, when set, stands in). `no_follow` (may be null) receives
// whether a robots meta tag forbids following the links. `i` (may be null) receives the charset
// of a meta content-type tag when it has no content encoding yet. With `keep`, only the links it
// accepts (judged with their flags set, in document order) are in the list: the others are
// dropped as the document is read, so that they take no memory. Blocks while reading.
std::unique_ptr<urlpos> get_urls_html(const char *file, const char *url, bool *no_follow, iri *i,
                                      bool *read_error = nullptr,
                                      const link_filter *keep = nullptr);
// The same over a document already in memory; `file_name` is used in messages only.
std::unique_ptr<urlpos> get_urls_html_text(std::string_view text, const char *file_name,
                                           const char *url, bool *no_follow, iri *i,
                                           const link_filter *keep = nullptr);

// The charset named by the last meta content-type tag seen in any document of the run; each
// later one replaces it, and nothing clears it between documents.
extern std::optional<std::string> meta_charset;

// Frees the tag and attribute filters; the next extraction builds them again from the settings.
void cleanup_html_url();

// `text` with "&", "<", ">", the double quote and the space written as "&amp;", "&lt;", "&gt;",
// "&quot;" and "&#32;"; every other byte as it is.
std::string html_quote_string(std::string_view text);
