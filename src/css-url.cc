// CSS link extraction: walks the tokens of a region of CSS text and records url(...) values and
// @import targets through append_url, at absolute positions in the scan's text.
//
// State: none between calls. The scanner reads each region in place.
#include "css-url.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "css-scanner.h"
#include "log.h"
#include "options.h"
#include "url-list.h"
#include "utils.h"

namespace {

// The tokens of one region of the scan's text, read in place, with the absolute position of each.
class token_stream {
 public:
  token_stream(const link_scan &scan, int offset, int length)
      : begin_(reinterpret_cast<const unsigned char *>(scan.text.data()) + offset),
        end_(begin_ + length),
        cursor_(begin_),
        offset_(offset) {}
  // The next token; its position and length go to `*start` and `*length`.
  int next(int *start, int *length) {
    const unsigned char *from = cursor_;
    int token = unclosed_comment_p(from) ? *cursor_++ : css_next_token(&cursor_, end_);
    *start = offset_ + static_cast<int>(from - begin_);
    *length = static_cast<int>(cursor_ - from);
    return token;
  }

 private:
  // Whether a "/*" opens at `p` that no "*/" closes: the scanner then gives the "/" alone, but
  // only after reading to the end of the region for the close. Once a search found none, no
  // later "/*" needs one, so a region full of unclosed comments costs one pass, not one each.
  bool unclosed_comment_p(const unsigned char *p) {
    if (end_ - p < 2 || p[0] != '/' || p[1] != '*') return false;
    const unsigned char *body = p + 2;
    if (unclosed_from_ && body >= unclosed_from_) return true;
    std::string_view rest(reinterpret_cast<const char *>(body), end_ - body);
    if (rest.find("*/") != std::string_view::npos) return false;
    unclosed_from_ = body;
    return true;
  }

  const unsigned char *begin_;
  const unsigned char *end_;
  const unsigned char *cursor_;
  int offset_;
  const unsigned char *unclosed_from_ = nullptr;  // no "*/" lies at or after this position
};

std::string token_text(const link_scan &scan, int start, int length) {
  return std::string(scan.text.substr(start, length));
}

// The link of a URI token at `start`, `length`.
void add_uri(link_scan &scan, int region, int start, int length) {
  int url_start = start, url_length = length;
  std::optional<std::string> text = get_uri_string(scan.text.data(), &url_start, &url_length);
  if (!text) return;
  debug_logprintf("Found URI: [%s] at %d [%s]\n", token_text(scan, start, length).c_str(),
                  start - region, text->c_str());
  if (urlpos *link = append_url(*text, url_start, url_length, scan)) {
    link->is_inline = true;
    link->from_css = true;
  }
}

// The target of an @import: the next token that is not blank, when it is a string or a URI.
void add_import(link_scan &scan, token_stream &tokens, int region) {
  int start = 0, length = 0;
  int token;
  do token = tokens.next(&start, &length);
  while (token == CSS_S);

  int url_start = start, url_length = length;
  std::optional<std::string> text;
  if (token == CSS_STRING) {
    url_start = start + 1;
    url_length = length - 2;
    text = token_text(scan, url_start, url_length);
  } else if (token == CSS_URI) {
    text = get_uri_string(scan.text.data(), &url_start, &url_length);
  }
  if (!text) return;
  debug_logprintf("Found @import: [%s] at %d [%s]\n", token_text(scan, start, length).c_str(),
                  start - region, text->c_str());
  if (urlpos *link = append_url(*text, url_start, url_length, scan)) {
    link->is_inline = true;
    link->from_css = true;
    link->expects_css = true;
  }
}

}  // namespace

void get_urls_css(link_scan &scan, int offset, int length) {
  if (length < 0) return;
  token_stream tokens(scan, offset, length);
  for (;;) {
    int start = 0, token_length = 0;
    int token = tokens.next(&start, &token_length);
    if (token == CSS_END) break;
    if (token == CSS_URI)
      add_uri(scan, offset, start, token_length);
    else if (token == CSS_IMPORT_SYM)
      add_import(scan, tokens, offset);
  }
  settle_links(scan);
  debug_logprintf("\n");
}

std::unique_ptr<urlpos> get_urls_css_file(const char *file, const char *url,
                                          const link_filter *keep) {
  std::unique_ptr<file_image> image = pelmo_read_file(file);
  if (!image) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", file, strerror(errno));
    return nullptr;
  }
  debug_logprintf("Loaded %s (size %s).\n", file,
                  number_to_static_string(static_cast<int64_t>(image->content_length)));
  link_scan scan;
  scan.keep = keep;
  scan.text = std::string_view(image->content, image->content_length);
  scan.file_name = file;
  if (url)
    scan.document_url = url;
  else
    scan.document_url = opt.base;
  // Record positions are ints: a larger style sheet is scanned as far as they reach.
  size_t length = std::min(scan.text.size(), static_cast<size_t>(INT_MAX));
  get_urls_css(scan, 0, static_cast<int>(length));
  return std::move(scan.links);
}

std::optional<std::string> get_uri_string(const char *text, int *offset, int *length) {
  std::string_view token(text + *offset, *length);
  if (token.size() < 5 || !ascii_istarts_with(token, "url(")) return std::nullopt;
  int start = *offset + 4;
  int size = *length - 5;
  if (size > 0 && ascii_space_p(text[start])) {
    while (size > 0 && ascii_space_p(text[start])) {
      start++;
      size--;
    }
    if (size == 0) return std::nullopt;
  }
  while (size > 0 && ascii_space_p(text[start + size - 1])) size--;
  if (size >= 2 && (text[start] == '\'' || text[start] == '"')) {
    start++;
    size -= 2;
  }
  *offset = start;
  *length = size;
  return std::string(text + start, size);
}
