// The downloaded-file registry (link conversion joins it in this module later).
//
// State: the maps file -> canonical URL and URL -> file, the sets of HTML and CSS files and the
// map file -> how it was first saved. All live on case-sensitive string hash tables whose keys
// and values are malloc'ed copies owned here (the state values point at shared constants), made
// on first use and freed by convert_cleanup.
#include "convert.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "hash.h"
#include "utils.h"

namespace {

// A string -> string map owning copies of its keys and values.
struct text_map {
  std::unique_ptr<hash_table> table = make_string_hash_table(0);

  text_map() = default;
  text_map(const text_map &) = delete;
  text_map &operator=(const text_map &) = delete;
  ~text_map() { free_keys_and_values(*table); }
};

const char *map_get(const text_map &map, const char *key) {
  return static_cast<const char *>(hash_table_get(*map.table, key));
}

void map_put(text_map &map, const char *key, const char *value) {
  const void *old_key = nullptr;
  void *old_value = nullptr;
  bool replaced = hash_table_get_pair(*map.table, key, &old_key, &old_value);
  hash_table_put(*map.table, xstrdup(key), xstrdup(value));
  if (!replaced) return;
  free(const_cast<void *>(old_key));
  free(old_value);
}

void map_remove(text_map &map, const char *key) {
  const void *old_key = nullptr;
  void *old_value = nullptr;
  if (!hash_table_get_pair(*map.table, key, &old_key, &old_value)) return;
  hash_table_remove(*map.table, old_key);
  free(const_cast<void *>(old_key));
  free(old_value);
}

// File -> state; the keys are owned, the values point into `saved_states`.
struct state_map {
  std::unique_ptr<hash_table> table = make_string_hash_table(0);

  state_map() = default;
  state_map(const state_map &) = delete;
  state_map &operator=(const state_map &) = delete;
  ~state_map() {
    for (const hash_cell &cell : table->cells)
      if (!hash_cell_empty_p(cell)) free(const_cast<void *>(cell.key));
  }
};

downloaded_file_state saved_states[] = {FILE_NOT_SEEN, FILE_SAVED, FILE_SAVED_EXT_ADDED,
                                        FILE_CHECK};

struct registry {
  text_map file_url;  // local file -> its canonical URL
  text_map url_file;  // URL -> local file; several URLs may share a file
  string_set html_files;
  string_set css_files;
  state_map file_states;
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
  hash_table &table = *reg().url_file.table;
  hash_table_for_each(table, [&table, file](const void *key, void *value) {
    if (strcmp(static_cast<const char *>(value), file) != 0) return false;
    hash_table_remove(table, key);
    free(const_cast<void *>(key));
    free(value);
    return false;
  });
}

}  // namespace

void register_download(const char *url_arg, const char *file_arg) {
  // Copies: the arguments may be texts that this call frees.
  const std::string url(url_arg), file(file_arg);
  registry &r = reg();
  if (const char *old = map_get(r.file_url, file.c_str())) {
    if (url == old) return;
    bool another_name = match_except_index(url.c_str(), old) &&
                        !hash_table_contains(*r.url_file.table, url.c_str());
    if (!another_name) {
      map_remove(r.file_url, file.c_str());
      dissociate_urls_from_file(file.c_str());
      map_put(r.file_url, file.c_str(), url.c_str());
    }
  } else {
    map_put(r.file_url, file.c_str(), url.c_str());
  }
  map_put(r.url_file, url.c_str(), file.c_str());
}

void register_redirection(const char *from, const char *to) {
  registry &r = reg();
  const char *file = map_get(r.url_file, to);
  assert(file != nullptr);
  if (!file || hash_table_contains(*r.url_file.table, from)) return;
  const std::string file_copy(file);
  map_put(r.url_file, from, file_copy.c_str());
}

void register_delete_file(const char *file_arg) {
  const std::string file(file_arg);
  registry &r = reg();
  if (!map_get(r.file_url, file.c_str())) return;
  map_remove(r.file_url, file.c_str());
  dissociate_urls_from_file(file.c_str());
}

void register_html(const char *file) { string_set_add(reg().html_files, file); }

void register_css(const char *file) { string_set_add(reg().css_files, file); }

downloaded_file_state downloaded_file(downloaded_file_state mode, const char *file) {
  hash_table &table = *reg().file_states.table;
  if (void *stored = hash_table_get(table, file))
    return *static_cast<downloaded_file_state *>(stored);
  if (mode == FILE_CHECK) return FILE_NOT_SEEN;
  hash_table_put(table, xstrdup(file), &saved_states[mode]);
  return FILE_NOT_SEEN;
}

const char *downloaded_url_file(const char *url) {
  return the_registry ? map_get(the_registry->url_file, url) : nullptr;
}

const char *downloaded_file_url(const char *file) {
  return the_registry ? map_get(the_registry->file_url, file) : nullptr;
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

void convert_cleanup() { the_registry.reset(); }
