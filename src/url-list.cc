// Lists of URLs: the link record and the reader of plain URL lists (input files).
//
// State: none.
#include "url-list.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "exits.h"
#include "log.h"
#include "options.h"
#include "utils.h"

namespace {

// The URL text a list line stands for: merged with `base` when set, shorthands expanded.
std::string list_line_url(std::string_view line) {
  std::string text = opt.base ? uri_merge(*opt.base, line) : std::string(line);
  if (std::optional<std::string> rewritten = rewrite_shorthand_url(text)) return *rewritten;
  return text;
}

}  // namespace

urlpos::~urlpos() {
  // Unlink the tail one record at a time, so that a long list does not free itself recursively.
  std::unique_ptr<urlpos> rest = std::move(next);
  while (rest) rest = std::move(rest->next);
}

void free_urlpos(std::unique_ptr<urlpos> list) { list.reset(); }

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
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    line = ascii_trim(line);
    if (line.empty()) continue;

    std::string text = list_line_url(line);
    int error = 0;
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

std::unique_ptr<urlpos> url_file_list::entry(size_t index) const {
  auto [offset, length] = lines_.at(index);
  std::string text = list_line_url(std::string_view(image_->content + offset, length));
  auto record = std::make_unique<urlpos>();
  record->url = url_parse(text, nullptr, nullptr, false);
  return record;
}

std::unique_ptr<urlpos> get_urls_file(const char *file, bool *read_error) {
  std::optional<url_file_list> list = read_urls_file(file);
  if (read_error) *read_error = !list;
  if (!list) return nullptr;
  std::unique_ptr<urlpos> head;
  std::unique_ptr<urlpos> *tail = &head;
  for (size_t k = 0; k < list->size(); k++) {
    *tail = list->entry(k);
    tail = &(*tail)->next;
  }
  return head;
}
