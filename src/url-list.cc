// Lists of URLs: the link record, the ordered list one document's links are built into, and the
// reader of plain URL lists.
//
// State: none.
#include "url-list.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "exits.h"
#include "iri.h"
#include "log.h"
#include "options.h"
#include "utils.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Plain URL lists

// The URL text a list line stands for: merged with `base` when set, shorthands expanded.
std::string list_line_url(std::string_view line) {
  // Merging comes first, so with a base set the shorthand check sees the merged text, not the line
  // as written.
  std::string text = opt.base ? uri_merge(*opt.base, line) : std::string(line);
  if (std::optional<std::string> rewritten = rewrite_shorthand_url(text)) return *rewritten;
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Link records and the list of a document

urlpos::~urlpos() {
  // Unlink the tail one record at a time, so that a long list does not free itself recursively.
  std::unique_ptr<urlpos> rest = std::move(next);
  while (rest) rest = std::move(rest->next);
}

void free_urlpos(std::unique_ptr<urlpos> list) { list.reset(); }

namespace {

// Puts `link` into the scan's list before the first record whose offset is not smaller.
urlpos *insert_link(std::unique_ptr<urlpos> link, link_scan &scan) {
  // The raw pointer is taken before ownership moves into the list; `link` is empty after that,
  // while the record keeps its address.
  urlpos *added = link.get();
  urlpos *prev = nullptr;
  // Strictly greater: an equal offset takes the walk and lands before its equal. With offsets 10
  // and 20 listed, another 20 goes between them and `tail` stays on the older 20.
  if (!scan.tail || added->offset > scan.tail->offset) {
    prev = scan.tail;
    (scan.tail ? scan.tail->next : scan.links) = std::move(link);
    scan.tail = added;
  } else {
    // Any record of a smaller offset is a valid place to start the walk; the hint usually is
    // the record just before the place.
    std::unique_ptr<urlpos> *slot = &scan.links;
    // A hint at an equal or larger offset may lie past the right place, and the list has no way
    // back, so the walk then starts at the head.
    if (scan.insert_hint && scan.insert_hint->offset < added->offset) {
      prev = scan.insert_hint;
      slot = &scan.insert_hint->next;
    }
    while (*slot && (*slot)->offset < added->offset) {
      prev = slot->get();
      slot = &(*slot)->next;
    }
    // The rest of the list must hang on the new record before the slot is overwritten, or that
    // assignment would destroy it.
    link->next = std::move(*slot);
    *slot = std::move(link);
  }
  scan.insert_hint = added;
  if (scan.keep) {
    scan.pending = added;
    scan.pending_prev = prev;
  }
  return added;
}

}  // namespace

// Does nothing when no record is pending, so repeated calls are harmless. `pending_prev` is still
// the direct predecessor because append_url settles before each insertion.
void settle_links(link_scan &scan) {
  urlpos *link = scan.pending;
  if (!link) return;
  scan.pending = nullptr;
  if (!scan.keep || (*scan.keep)(*link)) return;
  urlpos *prev = scan.pending_prev;
  std::unique_ptr<urlpos> &slot = prev ? prev->next : scan.links;
  // `dropped` owns the refused record until the return. Its `next` is moved out first, so only
  // this one record is freed.
  std::unique_ptr<urlpos> dropped = std::move(slot);
  slot = std::move(dropped->next);
  // When the only record is dropped, `prev` is null and so is `tail`; the next insertion then goes
  // to the head.
  if (scan.tail == link) scan.tail = prev;
  if (scan.insert_hint == link) scan.insert_hint = prev;
}

// Settling comes before any early return, so the previous record is judged even if this link
// fails. That may free it: a pointer from an earlier call must not be used afterwards when `keep`
// is set.
urlpos *append_url(std::string_view link_text, int offset, int length, link_scan &scan) {
  settle_links(scan);
  bool has_scheme = url_has_scheme(link_text);
  const std::optional<std::string> &base = scan.base_href ? scan.base_href : scan.document_url;
  iri i = iri_new();
  set_uri_encoding(i, opt.localencoding, true);
  i.use_utf8 = true;
  std::string link(link_text);

  std::unique_ptr<url> parsed;
  if (!base) {
    debug_logprintf("%s: no base, merge will use \"%s\".\n", scan.file_name.c_str(), link.c_str());
    if (!has_scheme) {
      logprintf(LOG_UNLESS_QUIET, _("%s: Cannot resolve incomplete link %s.\n"),
                scan.file_name.c_str(), link.c_str());
      return nullptr;
    }
    parsed = url_parse(link, nullptr, &i, false);
    if (!parsed) {
      debug_logprintf("%s: link \"%s\" doesn't parse.\n", scan.file_name.c_str(), link.c_str());
      return nullptr;
    }
  } else {
    std::string merged = uri_merge(*base, link);
    debug_logprintf("%s: merge(%s, %s) -> %s\n", scan.file_name.c_str(), base->c_str(),
                    link.c_str(), merged.c_str());
    parsed = url_parse(merged, nullptr, &i, false);
    if (!parsed) {
      debug_logprintf("%s: merged link \"%s\" doesn't parse.\n", scan.file_name.c_str(),
                      merged.c_str());
      return nullptr;
    }
  }
  debug_logprintf("appending %s to urlpos.\n", parsed->url.c_str());

  auto record = std::make_unique<urlpos>();
  record->url = std::move(parsed);
  record->offset = offset;
  record->length = length;
  record->relative = !has_scheme && !link_text.starts_with('/');
  record->complete = has_scheme;
  return insert_link(std::move(record), scan);
}

// ---------------------------------------------------------------------------------------------
// Plain URL lists

std::optional<url_file_list> read_urls_file(const char *file) {
  std::unique_ptr<file_image> image = pelmo_read_file(file);
  if (!image) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", file, strerror(errno));
    return std::nullopt;
  }
  debug_logprintf("Loaded %s (size %s).\n", file,
                  number_to_static_string(static_cast<int64_t>(image->content_length)));

  url_file_list list;
  std::string_view content(image->content, image->content_length);
  std::string_view rest = content;
  while (!rest.empty()) {
    size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    // A last line without a newline consumes everything left; npos + 1 would wrap to 0 and the
    // loop would never end.
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    line = ascii_trim(line);
    if (line.empty()) continue;

    std::string text = list_line_url(line);
    int error = 0;
    // Only validity matters here; the parsed URL is discarded and entry() builds it again.
    if (!url_parse(text, &error, nullptr, false)) {
      logprintf(LOG_UNLESS_QUIET, _("%s: Invalid URL %s: %s\n"), file,
                escnonprint_uri(url_mask_password_text(text).c_str()),
                url_error(text, error).c_str());
      inform_exit_status(ST_BAD_URL);
      continue;
    }
    list.lines_.emplace_back(line.data() - content.data(), line.size());
  }
  list.image_ = std::move(image);
  return list;
}

// Repeats the merge and rewrite of the first check, so it relies on `opt.base` being unchanged
// since. An index past the end throws std::out_of_range.
std::unique_ptr<urlpos> url_file_list::entry(size_t index) const {
  auto [offset, length] = lines_.at(index);
  std::string text = list_line_url(std::string_view(image_->content + offset, length));
  auto record = std::make_unique<urlpos>();
  record->url = url_parse(text, nullptr, nullptr, false);
  return record;
}

// A null result with `*read_error` false means the file was read but held no usable line.
std::unique_ptr<urlpos> get_urls_file(const char *file, bool *read_error) {
  std::optional<url_file_list> list = read_urls_file(file);
  if (read_error) *read_error = !list;
  if (!list) return nullptr;
  std::unique_ptr<urlpos> head;
  // `tail` addresses the empty slot at the end, so each record is added in file order without
  // walking the list.
  std::unique_ptr<urlpos> *tail = &head;
  for (size_t k = 0; k < list->size(); k++) {
    *tail = list->entry(k);
    tail = &(*tail)->next;
  }
  return head;
}
