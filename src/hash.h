// One general-purpose map from keys to values for every dictionary and set of the program: open
// addressing with linear probing in one array of key/value cells, prime sizes from a fixed list,
// growth at three quarters load, and removal that repairs the probe cluster (no tombstones).
//
// The table stores references only: it never copies, frees or compares keys and values by itself;
// the caller supplies the hash and equality functions and owns the memory. Cell order is
// observable (walks and iteration visit cells in array order), so sizes, growth points and the
// probe order are part of the contract. Nothing here blocks; no state is kept outside a table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Hash of a key; equality of (searched key, stored key).
using hash_fn_t = uint32_t (*)(const void *key);
using test_fn_t = bool (*)(const void *searched, const void *stored);

// The bits of the key of an empty cell: the reference with all bits set. No caller may use it
// as a key (an integer key cast to a pointer must therefore not be -1).
constexpr uintptr_t EMPTY_KEY = ~static_cast<uintptr_t>(0);

struct hash_cell {
  const void *key;
  void *value;  // meaningless while the cell is empty
};

inline bool hash_cell_empty_p(const hash_cell &cell) {
  return reinterpret_cast<uintptr_t>(cell.key) == EMPTY_KEY;
}

struct hash_table {
  hash_fn_t hash_fn;
  test_fn_t test_fn;
  std::vector<hash_cell> cells;  // `size` cells
  unsigned size;                 // a prime from the size list
  int count;                     // occupied cells
  int grow_limit;                // size * 0.75, truncated; reaching it makes the next new key grow
  unsigned prime_index;          // the next size search starts at this position of the list
};

struct hash_table_iter {
  const void *key;
  void *value;
  const hash_cell *pos;  // next cell to look at
  const hash_cell *end;
};

// A new empty table sized for `items` entries without growth. Null functions mean hash_pointer and
// cmp_pointer. The table is freed with its unique_ptr; keys and values stay the caller's.
std::unique_ptr<hash_table> hash_table_new(int items, hash_fn_t hash_fn = nullptr,
                                           test_fn_t test_fn = nullptr);
// Tables for NUL-terminated text keys: case-sensitive, and ASCII case-insensitive.
std::unique_ptr<hash_table> make_string_hash_table(int items);
std::unique_ptr<hash_table> make_nocase_string_hash_table(int items);

// The value stored under an equal key, or null.
void *hash_table_get(const hash_table &table, const void *key);
// True when found; then the stored key (not `key`) and its value go to the outputs given.
bool hash_table_get_pair(const hash_table &table, const void *key, const void **stored_key,
                         void **value);
bool hash_table_contains(const hash_table &table, const void *key);
// Stores the pair; an equal stored key is replaced together with its value (the count stays).
// The caller frees a replaced key it owns, reaching it first through hash_table_get_pair.
void hash_table_put(hash_table &table, const void *key, void *value);
// True when an equal key was found and removed.
bool hash_table_remove(hash_table &table, const void *key);
// Empties every cell; the size stays.
void hash_table_clear(hash_table &table);
int hash_table_count(const hash_table &table);

// Calls `fn(key, value, arg)` for every entry in cell order; a non-zero return stops the walk.
// The callback may remove the entry it was given (an entry that the cluster repair moves into its
// cell is then visited too); any other change to the table during the walk is unsupported.
using hash_walk_fn = int (*)(const void *key, void *value, void *arg);
void hash_table_for_each(hash_table &table, hash_walk_fn fn, void *arg);

// The same walk with any callable `fn(const void *key, void *value)` returning true to stop.
template <class F>
void hash_table_for_each(hash_table &table, F &&fn) {
  using callable = std::remove_reference_t<F>;
  hash_table_for_each(
      table,
      [](const void *key, void *value, void *arg) -> int {
        return (*static_cast<callable *>(arg))(key, value) ? 1 : 0;
      },
      const_cast<void *>(static_cast<const void *>(&fn)));
}

// Prepares `iter` at the first cell; the table must not change while it is in use.
void hash_table_iterate(const hash_table &table, hash_table_iter &iter);
// Moves to the next occupied cell: true with key/value set, or false at the end.
bool hash_table_iter_next(hash_table_iter &iter);

// Hash and equality functions. Text keys are NUL-terminated char arrays.
uint32_t hash_string(const void *key);         // signed bytes, h = h * 31 + byte, 32-bit wrap
uint32_t hash_string_nocase(const void *key);  // the same over ASCII-lower-cased bytes
uint32_t hash_pointer(const void *key);        // mixes the low 32 bits of the reference
bool cmp_string(const void *a, const void *b);
bool string_cmp_nocase(const void *a, const void *b);
bool cmp_pointer(const void *a, const void *b);

// ---------------------------------------------------------------------------------------------
// Owning maps and sets of texts, on the table above (so that walks visit entries in its cell
// order, as a plain string table would).

// A map from NUL-terminated texts to values of type V that owns a copy of every key and its value.
// Each entry lives in its own allocation, so a stored key never moves while it is in the table.
template <class V>
class text_map {
 public:
  // `fold_case` compares keys ignoring ASCII case (make_nocase_string_hash_table).
  explicit text_map(int expected_items = 0, bool fold_case = false)
      : table_(fold_case ? make_nocase_string_hash_table(expected_items)
                         : make_string_hash_table(expected_items)) {}
  text_map(text_map &&other) noexcept = default;
  text_map &operator=(text_map &&other) noexcept {
    if (this != &other) {
      free_entries();
      table_ = std::move(other.table_);
    }
    return *this;
  }
  ~text_map() { free_entries(); }

  // The value stored under a key equal to `key`, or null; valid until that entry changes.
  V *get(const char *key) const {
    void *found = hash_table_get(*table_, key);
    return found ? &static_cast<entry *>(found)->value : nullptr;
  }
  bool contains(const char *key) const { return hash_table_contains(*table_, key); }
  int count() const { return hash_table_count(*table_); }
  // Stores a copy of `value` under `key`; an equal key keeps its entry and takes the new value.
  void put(const char *key, V value) {
    if (V *stored = get(key)) {
      *stored = std::move(value);
      return;
    }
    auto fresh = std::make_unique<entry>(entry{key, std::move(value)});
    hash_table_put(*table_, fresh->key.c_str(), fresh.get());
    fresh.release();  // the table's cell holds it now; free_entries and remove give it back
  }
  // True when an entry equal to `key` was there and is gone.
  bool remove(const char *key) {
    const void *stored_key = nullptr;
    void *found = nullptr;
    if (!hash_table_get_pair(*table_, key, &stored_key, &found)) return false;
    hash_table_remove(*table_, stored_key);
    delete_entry(found);
    return true;
  }
  // Calls `fn(key, value)` for every entry in cell order.
  template <class F>
  void for_each(F &&fn) const {
    hash_table_iter iter;
    hash_table_iterate(*table_, iter);
    while (hash_table_iter_next(iter)) {
      const entry &e = *static_cast<const entry *>(iter.value);
      fn(e.key.c_str(), e.value);
    }
  }
  // Removes every entry for which `pred(key, value)` holds, in one walk.
  template <class P>
  void remove_if(P &&pred) {
    hash_table &table = *table_;
    hash_table_for_each(table, [&table, &pred](const void *key, void *found) {
      entry *e = static_cast<entry *>(found);
      if (!pred(e->key.c_str(), std::as_const(e->value))) return false;
      hash_table_remove(table, key);
      delete_entry(e);
      return false;
    });
  }

 private:
  struct entry {
    std::string key;
    V value;
  };
  static void delete_entry(void *found) {
    std::unique_ptr<entry> gone(static_cast<entry *>(found));
  }
  void free_entries() {
    if (!table_) return;
    for (const hash_cell &cell : table_->cells)
      if (!hash_cell_empty_p(cell)) delete_entry(cell.value);
    hash_table_clear(*table_);
  }

  std::unique_ptr<hash_table> table_;  // keys: entry::key of the value; values: the entry
};

// A set of texts (case-sensitive) that owns copies of its members; walk order is the table's.
// These are the string sets of the matching and listing code, kept here with the tables they are
// built on.
struct string_set {
  struct member {};
  text_map<member> members;

  explicit string_set(int expected_items = 0) : members(expected_items) {}
};
void string_set_add(string_set &set, const char *text);  // nothing when already present
bool string_set_contains(const string_set &set, const char *text);
std::vector<std::string> string_set_to_array(const string_set &set);  // table order
int string_set_count(const string_set &set);
