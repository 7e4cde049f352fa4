// Link extraction from HTML: every tag of a document goes through the tokenizer; the tags of the
// table below yield links through their handlers, style attributes and style elements through the
// CSS extractor, and all links land in one list ordered by position (url-list.h). Also the HTML
// quoting of texts.
//
// State: the filters `interesting_tags` (tag name -> table row) and `interesting_attributes`,
// built from the `ignoretags` and `followtags` settings on the first extraction and kept until
// cleanup_html_url; `meta_charset`, the charset of the last meta content-type tag of the run.
#include "html-url.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "css-url.h"
#include "hash.h"
#include "html-parse.h"
#include "iri.h"
#include "log.h"
#include "options.h"
#include "utils.h"

std::optional<std::string> meta_charset;

namespace {

// ---------------------------------------------------------------------------------------------
// The tag table

enum tag_id {
  TAG_A,
  TAG_APPLET,
  TAG_AREA,
  TAG_BASE,
  TAG_BGSOUND,
  TAG_BODY,
  TAG_EMBED,
  TAG_FIG,
  TAG_FORM,
  TAG_FRAME,
  TAG_IFRAME,
  TAG_IMG,
  TAG_INPUT,
  TAG_LAYER,
  TAG_LINK,
  TAG_META,
  TAG_OBJECT,
  TAG_OVERLAY,
  TAG_SCRIPT,
  TAG_TABLE,
  TAG_TD,
  TAG_TH,
  TAG_VIDEO,
  TAG_AUDIO,
  TAG_SOURCE
};

// Flags of a URL attribute.
enum { TA_INLINE = 1, TA_EXPECT_HTML = 2 };

struct html_scan;
using tag_handler = void (*)(tag_id id, const html_tag &tag, html_scan &scan);

struct known_tag {
  tag_id id;
  const char *name;
  tag_handler handler;
};

struct url_attribute {
  tag_id id;
  const char *name;
  int flags;
};

void url_attributes_handler(tag_id id, const html_tag &tag, html_scan &scan);
void base_handler(tag_id id, const html_tag &tag, html_scan &scan);
void form_handler(tag_id id, const html_tag &tag, html_scan &scan);
void link_handler(tag_id id, const html_tag &tag, html_scan &scan);
void meta_handler(tag_id id, const html_tag &tag, html_scan &scan);

const known_tag known_tags[] = {
    {TAG_A, "a", url_attributes_handler},
    {TAG_APPLET, "applet", url_attributes_handler},
    {TAG_AREA, "area", url_attributes_handler},
    {TAG_BASE, "base", base_handler},
    {TAG_BGSOUND, "bgsound", url_attributes_handler},
    {TAG_BODY, "body", url_attributes_handler},
    {TAG_EMBED, "embed", url_attributes_handler},
    {TAG_FIG, "fig", url_attributes_handler},
    {TAG_FORM, "form", form_handler},
    {TAG_FRAME, "frame", url_attributes_handler},
    {TAG_IFRAME, "iframe", url_attributes_handler},
    {TAG_IMG, "img", url_attributes_handler},
    {TAG_INPUT, "input", url_attributes_handler},
    {TAG_LAYER, "layer", url_attributes_handler},
    {TAG_LINK, "link", link_handler},
    {TAG_META, "meta", meta_handler},
    {TAG_OBJECT, "object", url_attributes_handler},
    {TAG_OVERLAY, "overlay", url_attributes_handler},
    {TAG_SCRIPT, "script", url_attributes_handler},
    {TAG_TABLE, "table", url_attributes_handler},
    {TAG_TD, "td", url_attributes_handler},
    {TAG_TH, "th", url_attributes_handler},
    {TAG_VIDEO, "video", url_attributes_handler},
    {TAG_AUDIO, "audio", url_attributes_handler},
    {TAG_SOURCE, "source", url_attributes_handler},
};

// The attributes that hold a URL, grouped by tag in the order of known_tags.
const url_attribute tag_url_attributes[] = {
    {TAG_A, "href", TA_EXPECT_HTML},
    {TAG_APPLET, "code", TA_INLINE},
    {TAG_AREA, "href", TA_EXPECT_HTML},
    {TAG_BGSOUND, "src", TA_INLINE},
    {TAG_BODY, "background", TA_INLINE},
    {TAG_EMBED, "href", TA_EXPECT_HTML},
    {TAG_EMBED, "src", TA_INLINE | TA_EXPECT_HTML},
    {TAG_FIG, "src", TA_INLINE},
    {TAG_FRAME, "src", TA_INLINE | TA_EXPECT_HTML},
    {TAG_IFRAME, "src", TA_INLINE | TA_EXPECT_HTML},
    {TAG_IMG, "href", TA_INLINE},
    {TAG_IMG, "lowsrc", TA_INLINE},
    {TAG_IMG, "src", TA_INLINE},
    {TAG_INPUT, "src", TA_INLINE},
    {TAG_LAYER, "src", TA_INLINE | TA_EXPECT_HTML},
    {TAG_OBJECT, "data", TA_INLINE},
    {TAG_OVERLAY, "src", TA_INLINE | TA_EXPECT_HTML},
    {TAG_SCRIPT, "src", TA_INLINE},
    {TAG_TABLE, "background", TA_INLINE},
    {TAG_TD, "background", TA_INLINE},
    {TAG_TH, "background", TA_INLINE},
    {TAG_VIDEO, "src", TA_INLINE},
    {TAG_VIDEO, "poster", TA_INLINE},
    {TAG_AUDIO, "src", TA_INLINE},
    {TAG_AUDIO, "poster", TA_INLINE},
    {TAG_SOURCE, "src", TA_INLINE},
};

// Attributes the special handlers read besides the URL attributes.
const char *const additional_attributes[] = {"rel",     "type",   "http-equiv", "name",
                                             "content", "action", "style"};

std::unique_ptr<hash_table> interesting_tags;        // name -> const known_tag *
std::unique_ptr<hash_table> interesting_attributes;  // name -> nothing

bool listed_p(const text_list &list, const char *name) {
  for (const std::string &item : list)
    if (ascii_iequals(item, name)) return true;
  return false;
}

void init_interesting() {
  if (interesting_tags) return;
  interesting_tags = make_nocase_string_hash_table(std::size(known_tags));
  for (const known_tag &tag : known_tags) {
    if (listed_p(opt.ignoretags, tag.name)) continue;
    if (!opt.followtags.empty() && !listed_p(opt.followtags, tag.name)) continue;
    hash_table_put(*interesting_tags, tag.name, const_cast<known_tag *>(&tag));
  }
  interesting_attributes = make_nocase_string_hash_table(0);
  for (const url_attribute &attr : tag_url_attributes)
    hash_table_put(*interesting_attributes, attr.name, nullptr);
  for (const char *name : additional_attributes)
    hash_table_put(*interesting_attributes, name, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Tag handlers

// One document's extraction: the shared scan state and what only the HTML side needs.
struct html_scan {
  link_scan links;
  // The style start tags not matched yet: their content start and the last record before them.
  std::vector<std::pair<size_t, urlpos *>> open_styles;
  // The style element contents scanned so far, in position order. Each element's content either
  // holds or follows those before it, since an end tag closes every tag opened after its own.
  std::vector<std::pair<size_t, size_t>> scanned_styles;
};

const html_attr *find_attr(const html_tag &tag, std::string_view name) {
  for (int k = 0; k < tag.attr_count; k++)
    if (ascii_iequals(tag.attrs[k].name, name)) return &tag.attrs[k];
  return nullptr;
}

// Positions of this program's records are ints; a link beyond them is left alone.
bool fits_int_p(size_t start, size_t length) {
  return start <= INT_MAX && length <= static_cast<size_t>(INT_MAX) - start;
}

urlpos *append_attr_url(const html_attr &attr, link_scan &scan) {
  if (!fits_int_p(attr.raw_start, attr.raw_length)) return nullptr;
  return append_url(attr.value, static_cast<int>(attr.raw_start), static_cast<int>(attr.raw_length),
                    scan);
}

void url_attributes_handler(tag_id id, const html_tag &tag, html_scan &scan) {
  const url_attribute *first = std::begin(tag_url_attributes);
  while (first != std::end(tag_url_attributes) && first->id != id) ++first;
  for (int k = 0; k < tag.attr_count; k++) {
    const html_attr &attr = tag.attrs[k];
    for (const url_attribute *row = first; row != std::end(tag_url_attributes) && row->id == id;
         ++row) {
      if (!ascii_iequals(row->name, attr.name)) continue;
      urlpos *link = append_attr_url(attr, scan.links);
      if (!link) continue;
      if (row->flags & TA_INLINE) link->is_inline = true;
      if (row->flags & TA_EXPECT_HTML) link->expects_html = true;
    }
  }
}

void base_handler(tag_id, const html_tag &tag, html_scan &scan) {
  const html_attr *href = find_attr(tag, "href");
  if (!href) return;
  urlpos *link = append_attr_url(*href, scan.links);
  if (!link) return;
  link->conversion_only = true;
  link->from_base = true;
  link_scan &s = scan.links;
  s.base_href = s.document_url ? uri_merge(*s.document_url, href->value) : href->value;
}

void form_handler(tag_id, const html_tag &tag, html_scan &scan) {
  const html_attr *action = find_attr(tag, "action");
  if (!action) return;
  if (urlpos *link = append_attr_url(*action, scan.links)) link->conversion_only = true;
}

void link_handler(tag_id, const html_tag &tag, html_scan &scan) {
  const html_attr *href = find_attr(tag, "href");
  if (!href) return;
  urlpos *link = append_attr_url(*href, scan.links);
  if (!link) return;
  const html_attr *rel = find_attr(tag, "rel");
  if (!rel) return;
  if (ascii_iequals(rel->value, "stylesheet")) {
    link->is_inline = true;
    link->expects_css = true;
  } else if (ascii_iequals(rel->value, "shortcut icon")) {
    link->is_inline = true;
  } else {
    const html_attr *type = find_attr(tag, "type");
    if (!type || ascii_iequals(type->value, "text/html")) link->expects_html = true;
  }
}

// The URL of a refresh content "delay; URL=target", with the delay; none when the text has
// another form.
std::optional<std::string_view> refresh_target(std::string_view content, int *delay) {
  size_t p = 0;
  int seconds = 0;
  for (; p < content.size() && ascii_digit_p(content[p]); p++)
    seconds = seconds > (INT_MAX - 9) / 10 ? INT_MAX : seconds * 10 + (content[p] - '0');
  if (p >= content.size() || content[p] != ';') return std::nullopt;
  for (++p; p < content.size() && ascii_space_p(content[p]);) p++;
  if (!ascii_istarts_with(content.substr(p), "url=")) return std::nullopt;
  for (p += 4; p < content.size() && ascii_space_p(content[p]);) p++;
  *delay = seconds;
  return content.substr(p);
}

// Whether a robots meta content forbids following links: "none", or a "nofollow" item.
bool robots_nofollow_p(std::string_view content) {
  if (ascii_iequals(content, "none")) return true;
  size_t p = 0;
  while (p < content.size()) {
    while (p < content.size() && ascii_space_p(content[p])) p++;
    size_t start = p;
    while (p < content.size() && content[p] != ',' && !ascii_space_p(content[p])) p++;
    if (ascii_iequals(content.substr(start, p - start), "nofollow")) return true;
    while (p < content.size() && content[p] != ',') p++;  // the rest of the item
    if (p < content.size()) p++;
  }
  return false;
}

void meta_handler(tag_id, const html_tag &tag, html_scan &scan) {
  const html_attr *equiv = find_attr(tag, "http-equiv");
  const html_attr *content = find_attr(tag, "content");
  if (equiv && ascii_iequals(equiv->value, "refresh")) {
    if (!content) return;
    int delay = 0;
    std::optional<std::string_view> target = refresh_target(content->value, &delay);
    if (!target || !fits_int_p(content->raw_start, content->raw_length)) return;
    urlpos *link = append_url(*target, static_cast<int>(content->raw_start),
                              static_cast<int>(content->raw_length), scan.links);
    if (!link) return;
    link->from_refresh = true;
    link->expects_html = true;
    link->refresh_delay = delay;
  } else if (equiv && ascii_iequals(equiv->value, "content-type")) {
    if (!content) return;
    if (std::optional<std::string> charset = parse_charset(content->value))
      meta_charset = std::move(charset);
  } else if (const html_attr *name = find_attr(tag, "name")) {
    if (ascii_iequals(name->value, "robots") && content && robots_nofollow_p(content->value))
      scan.links.no_follow = true;
  }
}

// CSS in the span of `text`, when it fits the records' positions.
void scan_css(link_scan &scan, size_t start, size_t length) {
  if (fits_int_p(start, length))
    get_urls_css(scan, static_cast<int>(start), static_cast<int>(length));
}

// The CSS of a style element whose content runs from `start` to `end`. Of the contents of the style
// elements inside it, scanned already, only the text around them is scanned now: their links are
// in the list, and scanning them once per element around them costs the square of the page for
// a page of nested style tags.
void scan_style_content(html_scan &scan, size_t start, size_t end) {
  // Its links go after the records that precede its start tag.
  urlpos *hint = nullptr;
  while (!scan.open_styles.empty() && scan.open_styles.back().first >= start) {
    if (scan.open_styles.back().first == start) hint = scan.open_styles.back().second;
    scan.open_styles.pop_back();
  }
  std::vector<std::pair<size_t, size_t>> &done = scan.scanned_styles;
  size_t inner = done.size();
  while (inner > 0 && done[inner - 1].first >= start) inner--;
  scan.links.insert_hint = hint;
  size_t from = start;
  for (size_t k = inner; k < done.size(); k++) {
    if (done[k].first > from) scan_css(scan.links, from, done[k].first - from);
    from = done[k].second;
  }
  if (end > from) scan_css(scan.links, from, end - from);
  settle_links(scan.links);
  done.resize(inner);
  done.emplace_back(start, end);
}

void collect_tags_callback(const html_tag &tag, void *arg) {
  html_scan &scan = *static_cast<html_scan *>(arg);
  // Links of this tag lie after every record so far; start insertion walks at the tail.
  scan.links.insert_hint = scan.links.tail;
  if (auto *row = static_cast<const known_tag *>(hash_table_get(*interesting_tags, tag.name)))
    row->handler(row->id, tag, scan);

  if (const html_attr *style = find_attr(tag, "style")) {
    size_t start = style->raw_start, length = style->raw_length;
    if (length > 0 && (scan.links.text[start] == '"' || scan.links.text[start] == '\'')) {
      start++;
      length = length >= 2 ? length - 2 : 0;
    }
    if (length > 0) scan_css(scan.links, start, length);
  }
  // The tag's links have their flags: those the reader does not want go now, before the tail
  // is remembered for a style element.
  settle_links(scan.links);

  if (std::string_view(tag.name) == "style") {
    if (!tag.is_end_tag)
      scan.open_styles.emplace_back(tag.tag_end, scan.links.tail);
    else if (tag.content_start && tag.content_end && *tag.content_end >= *tag.content_start)
      scan_style_content(scan, *tag.content_start, *tag.content_end);
  }
}

}  // namespace

std::unique_ptr<urlpos> get_urls_html_text(std::string_view text, const char *file_name,
                                           const char *url, bool *no_follow, iri *i,
                                           const link_filter *keep) {
  html_scan scan;
  scan.links.keep = keep;
  scan.links.text = text;
  scan.links.file_name = file_name;
  if (url)
    scan.links.document_url = url;
  else
    scan.links.document_url = opt.base;
  init_interesting();

  int flags = HTML_TRIM_VALUES | (opt.strictcomments ? HTML_STRICT_COMMENTS : 0);
  map_html_tags(text.data(), text.size(), collect_tags_callback, &scan, flags, nullptr,
                interesting_attributes.get());
  settle_links(scan.links);

  if (i && !i->content_encoding && meta_charset) set_content_encoding(*i, meta_charset);
  debug_logprintf("no-follow in %s: %d\n", file_name, scan.links.no_follow ? 1 : 0);
  if (no_follow) *no_follow = scan.links.no_follow;
  return std::move(scan.links.links);
}

std::unique_ptr<urlpos> get_urls_html(const char *file, const char *url, bool *no_follow, iri *i,
                                      bool *read_error, const link_filter *keep) {
  std::unique_ptr<file_image> image = pelmo_read_file(file);
  if (read_error) *read_error = !image;
  if (!image) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", file, strerror(errno));
    return nullptr;
  }
  debug_logprintf("Loaded %s (size %s).\n", file,
                  number_to_static_string(static_cast<int64_t>(image->content_length)));
  return get_urls_html_text(std::string_view(image->content, image->content_length), file, url,
                            no_follow, i, keep);
}

void cleanup_html_url() {
  interesting_tags.reset();
  interesting_attributes.reset();
}

std::string html_quote_string(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        quoted += "&amp;";
        break;
      case '<':
        quoted += "&lt;";
        break;
      case '>':
        quoted += "&gt;";
        break;
      case '"':
        quoted += "&quot;";
        break;
      case ' ':
        quoted += "&#32;";
        break;
      default:
        quoted += c;
    }
  }
  return quoted;
}
