// Link conversion: at the end of the run every saved HTML page and style sheet is rewritten for
// offline browsing. Links to files that were downloaded point at the local copies by relative
// path, links to files that were not become complete URLs, and a base href is emptied. Which
// files were saved under which names comes from the downloaded-file registry (convert.h), which
// sits below the protocols that fill it; this half needs the link extractors, so it stands above
// them, with the rest of the retrieval driver.
//
// State: `converted_files`, the files backed up in this run, so that a file converted twice keeps
// the backup of its downloaded text; made on first use, freed by convert_links_cleanup. Reads
// and writes files and logs what it does; nothing waits on the network.
#include "convert-links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "convert.h"
#include "css-url.h"
#include "hash.h"
#include "html-url.h"
#include "iri.h"
#include "log.h"
#include "options.h"
#include "ptimer.h"
#include "url.h"
#include "utils.h"

namespace {

std::unique_ptr<string_set> converted_files;

// The "#..." at the end of an attribute value, or an empty view. A "#" right after "&" starts a
// character reference such as "&#32;", not a fragment.
std::string_view find_fragment(std::string_view text) {
  for (size_t i = 0; i < text.size(); i++)
    if (text[i] == '#' && (i == 0 || text[i - 1] != '&')) return text.substr(i);
  return {};
}

// Writes `replacement` in place of the attribute value `old` (with its quotes when it was
// quoted), keeping the old value's fragment. An unquoted value comes out double-quoted; in a
// single-quoted one an apostrophe of the new text, which html_quote_string leaves alone, is
// written as a character reference so that it does not end the value.
void replace_attr(std::string_view old, std::string &out, std::string_view replacement) {
  char quote = '"';
  std::string_view inner = old;
  if (!old.empty() && (old[0] == '"' || old[0] == '\'')) {
    quote = old[0];
    inner = old.size() >= 2 ? old.substr(1, old.size() - 2) : std::string_view();
  }
  out += quote;
  if (quote == '\'') {
    for (char c : replacement) {
      if (c == '\'')
        out += "&#39;";
      else
        out += c;
    }
  } else {
    out += replacement;
  }
  out += find_fragment(inner);
  out += quote;
}

// The refresh directive's content rebuilt around the new target.
void replace_attr_refresh_hack(std::string_view old, std::string &out, std::string_view replacement,
                               int delay) {
  std::string content = aprintf("%d; URL=", delay);
  content += replacement;
  replace_attr(old, out, content);
}

// The backup name of `file` when the file is to be backed up now (with `backupconverted`, once per
// run, for a file this run saved), else nothing.
std::optional<std::string> backup_due(const std::string &file) {
  if (!opt.backupconverted) return std::nullopt;
  downloaded_file_state state = downloaded_file(FILE_CHECK, file.c_str());
  if (state == FILE_NOT_SEEN) return std::nullopt;
  if (converted_files && string_set_contains(*converted_files, file.c_str())) return std::nullopt;
  return converted_backup_name(file, state == FILE_SAVED_EXT_ADDED);
}

// How the backup of a page was made.
enum class backup_made { NONE, LINKED, MOVED };

// Gives the text of `file` its backup name. A second name, made beside it and renamed over any
// older backup, keeps the page under its own name all along; only where the file system makes
// no second names is the page moved, and then the caller puts a file back under its name.
// Failures are logged; either way the file counts as backed up for the rest of the run.
backup_made write_backup_file(const std::string &file, const std::string &backup) {
  if (!converted_files) converted_files = std::make_unique<string_set>();
  string_set_add(*converted_files, file.c_str());
  std::string staged = backup + ".tmp";
  for (int n = 1; link(file.c_str(), staged.c_str()) != 0; n++) {
    if (errno != EEXIST) {
      if (rename(file.c_str(), backup.c_str()) == 0) return backup_made::MOVED;
      logprintf(LOG_UNLESS_QUIET, _("Cannot back up %s as %s: %s\n"), file.c_str(),
                backup.c_str(), strerror(errno));
      return backup_made::NONE;
    }
    staged = aprintf("%s.tmp.%d", backup.c_str(), n);
  }
  if (rename(staged.c_str(), backup.c_str()) != 0) {
    logprintf(LOG_UNLESS_QUIET, _("Cannot back up %s as %s: %s\n"), file.c_str(), backup.c_str(),
              strerror(errno));
    unlink(staged.c_str());
    return backup_made::NONE;
  }
  return backup_made::LINKED;
}

bool anything_to_convert(const urlpos *links) {
  for (const urlpos *link = links; link; link = link->next.get())
    if (link->convert_mode != CONVERT_NONE) return true;
  return false;
}

// The converted text of `content` and the counts of links made to point at files and at URLs.
struct conversion {
  std::string text;
  int to_file = 0;
  int to_url = 0;
};

conversion rewrite_links(const char *file, std::string_view content, const urlpos *links) {
  conversion result;
  result.text.reserve(content.size() + content.size() / 8);
  size_t cursor = 0;
  for (const urlpos *link = links; link; link = link->next.get()) {
    if (link->offset < 0 || static_cast<size_t>(link->offset) >= content.size()) {
      debug_logprintf("Something strange is going on.  Please investigate.");
      break;
    }
    size_t offset = link->offset;
    if (link->convert_mode == CONVERT_NONE || offset < cursor) {
      debug_logprintf("Skipping %s at position %d.\n", link->url->url.c_str(), link->offset);
      continue;
    }
    size_t length =
        std::min(static_cast<size_t>(std::max(link->length, 0)), content.size() - offset);
    std::string_view old = content.substr(offset, length);
    result.text.append(content.substr(cursor, offset - cursor));
    switch (link->convert_mode) {
      case CONVERT_TO_RELATIVE: {
        std::string relative = construct_relative(file, link->local_name.value_or(""));
        std::string quoted = local_quote_string(relative, link->from_css);
        if (link->from_css)
          result.text += quoted;
        else if (link->from_refresh)
          replace_attr_refresh_hack(old, result.text, quoted, link->refresh_delay);
        else
          replace_attr(old, result.text, quoted);
        debug_logprintf("TO_RELATIVE: %s to %s at position %d in %s.\n", link->url->url.c_str(),
                        relative.c_str(), link->offset, file);
        result.to_file++;
        break;
      }
      case CONVERT_TO_COMPLETE: {
        const std::string &complete = link->url->url;
        if (link->from_css) {
          result.text += complete;
        } else {
          std::string quoted = html_quote_string(complete);
          if (link->from_refresh)
            replace_attr_refresh_hack(old, result.text, quoted, link->refresh_delay);
          else
            replace_attr(old, result.text, quoted);
        }
        debug_logprintf("TO_COMPLETE: <something> to %s at position %d in %s.\n", complete.c_str(),
                        link->offset, file);
        result.to_url++;
        break;
      }
      case CONVERT_BLANK_BASE:
        replace_attr(old, result.text, "");
        break;
      case CONVERT_NONE:
        break;
    }
    cursor = offset + length;
  }
  result.text.append(content.substr(cursor));
  return result;
}

// Writes all of `text` to the descriptor `fd`; false with errno set when a write fails.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes `text` to a new file beside `file` with the permission bits `mode`; its name, or nothing
// with errno set (and no new file left) when it cannot be written whole.
std::optional<std::string> write_beside(const std::string &file, std::string_view text,
                                        mode_t mode) {
  std::string temp = file + ".tmp";
  int fd;
  for (int n = 1; (fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)) < 0; n++) {
    if (errno != EEXIST) return std::nullopt;
    temp = aprintf("%s.tmp.%d", file.c_str(), n);
  }
  bool ok = fchmod(fd, mode) == 0 && write_all(fd, text);
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    errno = err;
    return std::nullopt;
  }
  return temp;
}

// Marks each link of `file` for conversion: to the local copy when its URL was downloaded, to
// the complete URL otherwise (a link written complete stays as it is), a base href blanked.
void choose_conversions(urlpos *links) {
  for (urlpos *link = links; link; link = link->next.get()) {
    if (link->from_base) {
      link->convert_mode = CONVERT_BLANK_BASE;
      continue;
    }
    iri charsets = iri_new();
    set_uri_encoding(charsets, opt.localencoding, true);
    std::unique_ptr<url> parsed = url_parse(link->url->url, nullptr, &charsets, true);
    if (!parsed) continue;
    if (const char *local = downloaded_url_file(parsed->url.c_str())) {
      link->convert_mode = CONVERT_TO_RELATIVE;
      link->local_name = local;
      debug_logprintf("will convert url %s to local %s\n", parsed->url.c_str(), local);
    } else {
      if (!link->complete) link->convert_mode = CONVERT_TO_COMPLETE;
      link->local_name.reset();
      debug_logprintf("will convert url %s to complete\n", parsed->url.c_str());
    }
  }
}

// The conversion of `file`, whose text is `content` and whose permission bits are `mode`. The new
// text goes to a file beside the page and takes the page's name only once it is whole, so that a
// write that fails (a full disk, a file-size limit), or a run cut short at any moment, leaves the
// page as it was, and its backup whole.
void convert_text(const std::string &file, std::string_view content, mode_t mode,
                  const urlpos *links) {
  logprintf(LOG_IF_VERBOSE, _("Converting %s... "), file.c_str());
  if (!anything_to_convert(links)) {
    logprintf(LOG_IF_VERBOSE, _("nothing to do.\n"));
    return;
  }
  conversion converted = rewrite_links(file.c_str(), content, links);
  std::optional<std::string> backup = backup_due(file);
  // Links that already name the local files come out as they were written; the page on disk is
  // then the converted page. A backup still gets a page of its own beside it, so that a later
  // write to the page cannot reach the backup through a shared file.
  if (!backup && converted.text == content) {
    logprintf(LOG_IF_VERBOSE, "%d-%d\n", converted.to_file, converted.to_url);
    return;
  }
  std::optional<std::string> temp = write_beside(file, converted.text, mode);
  if (!temp) {
    logprintf(LOG_UNLESS_QUIET, _("Cannot convert links in %s: %s\n"), file.c_str(),
              strerror(errno));
    return;
  }
  backup_made made = backup ? write_backup_file(file, *backup) : backup_made::NONE;
  if (rename(temp->c_str(), file.c_str()) != 0) {
    int err = errno;
    unlink(temp->c_str());
    // A page moved to its backup a moment ago gets its name back.
    if (made == backup_made::MOVED) link(backup->c_str(), file.c_str());
    logprintf(LOG_UNLESS_QUIET, _("Cannot convert links in %s: %s\n"), file.c_str(),
              strerror(err));
    return;
  }
  logprintf(LOG_IF_VERBOSE, "%d-%d\n", converted.to_file, converted.to_url);
}

// The text of `file` and its permission bits, or null with errno set.
std::unique_ptr<file_image> read_page(const std::string &file, mode_t *mode) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return nullptr;
  *mode = st.st_mode & 07777;
  return pelmo_read_file(file.c_str());
}

void convert_file(const std::string &file, const std::string &url, bool is_css) {
  mode_t mode = 0;
  std::unique_ptr<file_image> image;
  // A page is read once for its links and its conversion; a style sheet, and a page that cannot
  // be read (the extractor says why), go the long way.
  if (!is_css) image = read_page(file, &mode);
  if (!image) {
    std::unique_ptr<urlpos> links =
        is_css ? get_urls_css_file(file.c_str(), url.c_str())
               : get_urls_html(file.c_str(), url.c_str(), nullptr, nullptr);
    choose_conversions(links.get());
    convert_links(file.c_str(), links.get());
    return;
  }
  debug_logprintf("Loaded %s (size %s).\n", file.c_str(),
                  number_to_static_string(static_cast<int64_t>(image->content_length)));
  std::string_view content(image->content, image->content_length);
  std::unique_ptr<urlpos> links =
      get_urls_html_text(content, file.c_str(), url.c_str(), nullptr, nullptr);
  choose_conversions(links.get());
  convert_text(file, content, mode, links.get());
}

void convert_links_in_set(const std::vector<std::string> &files, bool is_css, int *count) {
  for (const std::string &file : files) {
    const char *found = downloaded_file_url(file.c_str());
    if (!found) {
      debug_logprintf("Apparently %s has been removed.\n", file.c_str());
      continue;
    }
    const std::string url(found);
    debug_logprintf("Scanning %s (from %s)\n", file.c_str(), url.c_str());
    convert_file(file, url, is_css);
    ++*count;
  }
}

}  // namespace

std::string construct_relative(std::string_view base_file, std::string_view link_file) {
  size_t common = 0;
  for (size_t i = 0; i < base_file.size() && i < link_file.size() && base_file[i] == link_file[i];
       i++)
    if (base_file[i] == '/') common = i + 1;
  size_t ups = 0;
  for (size_t i = common; i < base_file.size(); i++)
    if (base_file[i] == '/') ups++;
  std::string result;
  for (size_t k = 0; k < ups; k++) result += "../";
  result += link_file.substr(common);
  return result;
}

std::string local_quote_string(std::string_view text, bool is_css) {
  std::string escaped;
  for (char c : text) {
    bool escape = c == '#' || c == '%' || c == ';' || (c == '?' && opt.adjustextension);
    if (is_css)
      escape = escape || c == ' ' || c == '\'' || c == '"' || c == '(' || c == ')' || c == '\\';
    if (escape)
      escaped += aprintf("%%%02X", static_cast<unsigned char>(c));
    else
      escaped += c;
  }
  return is_css ? escaped : html_quote_string(escaped);
}

void convert_links(const char *file_arg, const urlpos *links) {
  const std::string file(file_arg);
  if (!anything_to_convert(links)) {
    convert_text(file, {}, 0, links);
    return;
  }
  mode_t mode = 0;
  std::unique_ptr<file_image> image = read_page(file, &mode);
  if (!image) {
    logprintf(LOG_IF_VERBOSE, _("Converting %s... "), file.c_str());
    logprintf(LOG_UNLESS_QUIET, _("Cannot convert links in %s: %s\n"), file.c_str(),
              strerror(errno));
    return;
  }
  convert_text(file, std::string_view(image->content, image->content_length), mode, links);
}

void convert_all_links() {
  std::unique_ptr<ptimer> timer = ptimer_new();
  int count = 0;
  convert_links_in_set(downloaded_html_files(), false, &count);
  convert_links_in_set(downloaded_css_files(), true, &count);
  logprintf(LOG_IF_VERBOSE, _("Converted %d files in %s seconds.\n"), count,
            print_decimal(ptimer_measure(*timer)).c_str());
}

void convert_links_cleanup() { converted_files.reset(); }
