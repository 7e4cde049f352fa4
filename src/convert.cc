// The downloaded-file registry (link conversion joins it in this module later).
//
// State: the maps file -> canonical URL and URL -> file, the sets of HTML and CSS files and the
// map file -> how it was first saved. All are owning text maps and sets on case-sensitive string
// hash tables (hash.h), made on first use and freed by convert_cleanup.
#include "convert.h"

#include <cassert>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "hash.h"

namespace {

struct registry {
  string_map file_url;  // local file -> its canonical URL
  string_map url_file;  // URL -> local file; several URLs may share a file
  string_set html_files;
  string_set css_files;
  text_map<downloaded_file_state> file_states;
};

std::unique_ptr<registry> the_registry;

registry &reg() {
  if (!the_registry) the_registry = std::make_unique<registry>();
  return *the_registry;
}

// Whether the URL texts `a` and `b` name the same document because one only adds "/" or
// "/index.html" to the other.
bool match_except_index(const char *a, const char *b) {
  size_t i = 0;
  while (a[i] && a[i] == b[i]) i++;
  if (!a[i] && !b[i]) return true;
  if (i == 0 || (a[i] && b[i])) return false;
  const char *rest = a[i] ? a + i : b + i;
  if (*rest != '/') rest--;
  return strcmp(rest, "/") == 0 || strcmp(rest, "/index.html") == 0;
}

// Removes every URL that maps to `file` (a full scan: the map is keyed by URL).
void dissociate_urls_from_file(const char *file) {
  reg().url_file.remove_if(
      [file](const char *, const char *saved) { return strcmp(saved, file) == 0; });
}

}  // namespace

void register_download(const char *url_arg, const char *file_arg) {
  // Copies: the arguments may be texts that this call frees.
  const std::string url(url_arg), file(file_arg);
  registry &r = reg();
  if (const char *old = r.file_url.get(file.c_str())) {
    if (url == old) return;
    bool another_name = match_except_index(url.c_str(), old) && !r.url_file.contains(url.c_str());
    if (!another_name) {
      r.file_url.remove(file.c_str());
      dissociate_urls_from_file(file.c_str());
      r.file_url.put(file.c_str(), url);
    }
  } else {
    r.file_url.put(file.c_str(), url);
  }
  r.url_file.put(url.c_str(), file);
}

void register_redirection(const char *from, const char *to) {
  registry &r = reg();
  const char *file = r.url_file.get(to);
  assert(file != nullptr);
  if (!file || r.url_file.contains(from)) return;
  const std::string file_copy(file);
  r.url_file.put(from, file_copy);
}

void register_delete_file(const char *file_arg) {
  const std::string file(file_arg);
  registry &r = reg();
  if (!r.file_url.remove(file.c_str())) return;
  dissociate_urls_from_file(file.c_str());
}

void register_html(const char *file) { string_set_add(reg().html_files, file); }

void register_css(const char *file) { string_set_add(reg().css_files, file); }

downloaded_file_state downloaded_file(downloaded_file_state mode, const char *file) {
  text_map<downloaded_file_state> &states = reg().file_states;
  if (std::optional<downloaded_file_state> stored = states.get(file)) return *stored;
  if (mode == FILE_CHECK) return FILE_NOT_SEEN;
  states.put(file, mode);
  return FILE_NOT_SEEN;
}

const char *downloaded_url_file(const char *url) {
  return the_registry ? the_registry->url_file.get(url) : nullptr;
}

const char *downloaded_file_url(const char *file) {
  return the_registry ? the_registry->file_url.get(file) : nullptr;
}

bool downloaded_html_p(const char *file) {
  return the_registry && string_set_contains(the_registry->html_files, file);
}

bool downloaded_css_p(const char *file) {
  return the_registry && string_set_contains(the_registry->css_files, file);
}

std::vector<std::string> downloaded_html_files() {
  return the_registry ? string_set_to_array(the_registry->html_files) : std::vector<std::string>{};
}

std::vector<std::string> downloaded_css_files() {
  return the_registry ? string_set_to_array(the_registry->css_files) : std::vector<std::string>{};
}

std::string converted_backup_name(const std::string &file, bool ext_added) {
  if (ext_added) {
    for (std::string_view ext : {std::string_view(".html"), std::string_view(".css")}) {
      if (file.size() > ext.size() && file.ends_with(ext))
        return file.substr(0, file.size() - ext.size()) + ".orig";
    }
  }
  return file + ".orig";
}

void convert_cleanup() { the_registry.reset(); }
