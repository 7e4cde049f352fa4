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
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// Owning maps and sets of texts, on the table above: walks visit entries in its cell order, as a
// plain string table's would. Each key (and each text value) is one exact-size copy, so a map
// costs what a table of malloc'ed copies did, and the copies are freed by the map alone.

namespace hash_detail {
// An owned NUL-terminated copy of `text`; give it back with free_text.
char *copy_text(std::string_view text);
void free_text(const void *text);
// The table that owns its keys (copy_text); values are the derived map's business.
struct owned_key_table {
  explicit owned_key_table(int expected_items, bool fold_case);
  owned_key_table(owned_key_table &&) noexcept = default;
  // Takes `other`'s table; what this one held must have been cleared first.
  owned_key_table &operator=(owned_key_table &&other) noexcept = default;
  // Frees every key, and each value through `free_value` when given; the table stays, empty.
  void clear(void (*free_value)(void *));
  // The cell's value of a key equal to `key`: false when there is none.
  bool find(const char *key, const void **stored_key, void **value) const;
  // Stores `value` under a copy of `key` (no equal key may be stored).
  void insert(const char *key, void *value);
  // Removes the entry of `stored_key` (a key as stored) and frees that key.
  void erase(const void *stored_key);

  std::unique_ptr<hash_table> table;
};
}  // namespace hash_detail

// A map from texts to small values: V must be trivially copyable and fit a pointer (an enum, a
// flag), and is kept in the table's value slot itself. The map owns copies of its keys.
template <class V>
class text_map {
  static_assert(std::is_trivially_copyable_v<V> && sizeof(V) <= sizeof(void *),
                "text_map keeps its values in the table's value slot");

 public:
  // `fold_case` compares keys ignoring ASCII case (make_nocase_string_hash_table).
  explicit text_map(int expected_items = 0, bool fold_case = false)
      : keys_(expected_items, fold_case) {}
  text_map(text_map &&) noexcept = default;
  text_map &operator=(text_map &&other) noexcept {
    if (this != &other) {
      keys_.clear(nullptr);
      keys_ = std::move(other.keys_);
    }
    return *this;
  }
  ~text_map() {
    if (keys_.table) keys_.clear(nullptr);
  }

  // The value stored under a key equal to `key`, or none.
  std::optional<V> get(const char *key) const {
    void *slot;
    if (!keys_.find(key, nullptr, &slot)) return std::nullopt;
    return from_slot(slot);
  }
  bool contains(const char *key) const { return hash_table_contains(*keys_.table, key); }
  int count() const { return hash_table_count(*keys_.table); }
  // Stores `value` under `key`; an equal key keeps its stored copy and takes the new value.
  void put(const char *key, V value) {
    const void *stored;
    if (keys_.find(key, &stored, nullptr))
      hash_table_put(*keys_.table, stored, to_slot(value));
    else
      keys_.insert(key, to_slot(value));
  }
  // True when an entry equal to `key` was there and is gone.
  bool remove(const char *key) {
    const void *stored;
    if (!keys_.find(key, &stored, nullptr)) return false;
    keys_.erase(stored);
    return true;
  }
  // Calls `fn(key, value)` for every entry in cell order.
  template <class F>
  void for_each(F &&fn) const {
    hash_table_iter iter;
    hash_table_iterate(*keys_.table, iter);
    while (hash_table_iter_next(iter))
      fn(static_cast<const char *>(iter.key), from_slot(iter.value));
  }

 private:
  static void *to_slot(V value) {
    void *slot = nullptr;
    std::memcpy(&slot, &value, sizeof value);
    return slot;
  }
  static V from_slot(void *slot) {
    V value;
    std::memcpy(&value, &slot, sizeof value);
    return value;
  }

  hash_detail::owned_key_table keys_;
};

// A map from texts to texts that owns copies of both.
class string_map {
 public:
  explicit string_map(int expected_items = 0) : keys_(expected_items, false) {}
  string_map(string_map &&) noexcept = default;
  string_map &operator=(string_map &&other) noexcept;
  ~string_map();

  // The text stored under a key equal to `key`, or null; valid until that entry changes.
  const char *get(const char *key) const;
  bool contains(const char *key) const { return hash_table_contains(*keys_.table, key); }
  int count() const { return hash_table_count(*keys_.table); }
  // Stores a copy of `value` under `key`; an equal key keeps its stored copy.
  void put(const char *key, std::string_view value);
  // True when an entry equal to `key` was there and is gone.
  bool remove(const char *key);
  // Removes every entry for which `pred(key, value)` holds, in one walk.
  template <class P>
  void remove_if(P &&pred) {
    hash_table &table = *keys_.table;
    hash_table_for_each(table, [this, &pred](const void *key, void *value) {
      if (pred(static_cast<const char *>(key), static_cast<const char *>(value))) {
        hash_detail::free_text(value);
        keys_.erase(key);
      }
      return false;
    });
  }

 private:
  hash_detail::owned_key_table keys_;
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
