// Open-addressing hash table with linear probing and cluster repair on removal. Every table keeps
// its own state (cells, count, growth limit, position in the prime list); the module keeps none.
// Sizes come from a fixed prime list so that walk orders are the same on every platform. The
// owning text maps (hash.h) and the string sets built on them are here too; the sets' functions
// keep the names they have in the matching code that uses them.
#include "hash.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "utils.h"

namespace {

// Ascending, each roughly 1.3 times the one before.
constexpr unsigned PRIMES[] = {
    13,        19,        29,        41,         59,         79,         107,       149,
    197,       263,       347,       457,        599,        787,        1031,      1361,
    1777,      2333,      3037,      3967,       5167,       6719,       8737,      11369,
    14783,     19219,     24989,     32491,      42257,      54941,      71429,     92861,
    120721,    156941,    204047,    265271,     344857,     448321,     582821,    757693,
    985003,    1280519,   1664681,   2164111,    2813353,    3657361,    4754591,   6180989,
    8035301,   10445899,  13579681,  17653589,   22949669,   29834603,   38784989,  50420551,
    65546729,  85210757,  110774011, 144006217,  187208107,  243370577,  316381771, 411296309,
    534685237, 695090819, 903618083, 1174703521, 1527114613, 1837299131, 2147483647};

constexpr double HASH_MAX_FULLNESS = 0.75;

bool cell_empty_p(const hash_cell &cell) { return hash_cell_empty_p(cell); }

// A function rather than a constant: tables may be built during other modules' static
// initialisation, before a dynamically initialised constant would be set.
hash_cell empty_cell() { return {reinterpret_cast<const void *>(EMPTY_KEY), nullptr}; }

void clear_cells(std::vector<hash_cell> &cells) {
  for (hash_cell &cell : cells) cell = empty_cell();
}

// The first listed prime at least `wanted`, searching from `*prime_index`, which then points past
// it. Running off the list means a table of over two billion cells was asked for.
unsigned prime_size(unsigned long wanted, unsigned *prime_index) {
  for (unsigned i = *prime_index; i < std::size(PRIMES); i++) {
    if (PRIMES[i] >= wanted) {
      *prime_index = i + 1;
      return PRIMES[i];
    }
  }
  abort();
}

unsigned home_cell(const hash_table &table, const void *key) {
  return table.hash_fn(key) % table.size;
}

unsigned next_cell(const hash_table &table, unsigned i) { return i + 1 < table.size ? i + 1 : 0; }

// The cell holding a key equal to `key`, or the empty cell where it would go. The table always
// has an empty cell, since it grows before the last one could be taken.
unsigned find_cell(const hash_table &table, const void *key) {
  unsigned i = home_cell(table, key);
  while (!cell_empty_p(table.cells[i]) && !table.test_fn(key, table.cells[i].key))
    i = next_cell(table, i);
  return i;
}

void set_size(hash_table &table, unsigned size) {
  table.size = size;
  table.grow_limit = static_cast<int>(size * HASH_MAX_FULLNESS);
  table.cells.assign(size, empty_cell());
}

// Rehashes into a table of about twice the size. Keys are distinct already, so each only needs
// the first empty cell of its probe sequence.
void grow_hash_table(hash_table &table) {
  std::vector<hash_cell> old_cells = std::move(table.cells);
  set_size(table, prime_size(2UL * table.size, &table.prime_index));
  for (const hash_cell &cell : old_cells) {
    if (cell_empty_p(cell)) continue;
    unsigned i = home_cell(table, cell.key);
    while (!cell_empty_p(table.cells[i])) i = next_cell(table, i);
    table.cells[i] = cell;
  }
}

// After cell `removed` was emptied, moves each later entry of its cluster to the first empty cell
// of its own probe sequence, so that every remaining key stays reachable without tombstones.
void repair_cluster(hash_table &table, unsigned removed) {
  for (unsigned i = next_cell(table, removed); !cell_empty_p(table.cells[i]);
       i = next_cell(table, i)) {
    const void *key = table.cells[i].key;
    unsigned j = home_cell(table, key);
    while (!cell_empty_p(table.cells[j]) && table.cells[j].key != key) j = next_cell(table, j);
    if (j == i) continue;
    table.cells[j] = table.cells[i];
    table.cells[i] = empty_cell();
  }
}

// Bytes are taken as signed values, as the hash was defined on platforms with a signed char.
uint32_t signed_byte(unsigned char c) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
}

template <bool FOLD>
uint32_t hash_text(const void *key) {
  const unsigned char *p = static_cast<const unsigned char *>(key);
  auto byte = [](unsigned char c) {
    return signed_byte(FOLD ? static_cast<unsigned char>(ascii_tolower(static_cast<char>(c))) : c);
  };
  uint32_t h = byte(*p);
  if (*p)
    for (p++; *p; p++) h = h * 31 + byte(*p);
  return h;
}

}  // namespace

std::unique_ptr<hash_table> hash_table_new(int items, hash_fn_t hash_fn, test_fn_t test_fn) {
  auto table = std::make_unique<hash_table>();
  table->hash_fn = hash_fn ? hash_fn : hash_pointer;
  table->test_fn = test_fn ? test_fn : cmp_pointer;
  table->prime_index = 0;
  table->count = 0;
  unsigned long wanted = static_cast<unsigned long>(1 + items / HASH_MAX_FULLNESS);
  set_size(*table, prime_size(wanted, &table->prime_index));
  return table;
}

std::unique_ptr<hash_table> make_string_hash_table(int items) {
  return hash_table_new(items, hash_string, cmp_string);
}

std::unique_ptr<hash_table> make_nocase_string_hash_table(int items) {
  return hash_table_new(items, hash_string_nocase, string_cmp_nocase);
}

void *hash_table_get(const hash_table &table, const void *key) {
  const hash_cell &cell = table.cells[find_cell(table, key)];
  return cell_empty_p(cell) ? nullptr : cell.value;
}

bool hash_table_get_pair(const hash_table &table, const void *key, const void **stored_key,
                         void **value) {
  const hash_cell &cell = table.cells[find_cell(table, key)];
  if (cell_empty_p(cell)) return false;
  if (stored_key) *stored_key = cell.key;
  if (value) *value = cell.value;
  return true;
}

bool hash_table_contains(const hash_table &table, const void *key) {
  return !cell_empty_p(table.cells[find_cell(table, key)]);
}

void hash_table_put(hash_table &table, const void *key, void *value) {
  unsigned i = find_cell(table, key);
  if (cell_empty_p(table.cells[i])) {
    if (table.count >= table.grow_limit) {
      grow_hash_table(table);
      i = find_cell(table, key);
    }
    table.count++;
  }
  table.cells[i] = hash_cell{key, value};
}

bool hash_table_remove(hash_table &table, const void *key) {
  unsigned i = find_cell(table, key);
  if (cell_empty_p(table.cells[i])) return false;
  table.cells[i] = empty_cell();
  table.count--;
  repair_cluster(table, i);
  return true;
}

void hash_table_clear(hash_table &table) {
  clear_cells(table.cells);
  table.count = 0;
}

int hash_table_count(const hash_table &table) { return table.count; }

void hash_table_for_each(hash_table &table, hash_walk_fn fn, void *arg) {
  for (unsigned i = 0; i < table.size; i++) {
    const void *key;
    do {
      hash_cell &cell = table.cells[i];
      if (cell_empty_p(cell)) break;
      key = cell.key;
      if (fn(key, cell.value, arg)) return;
    } while (table.cells[i].key != key);
  }
}

void hash_table_iterate(const hash_table &table, hash_table_iter &iter) {
  iter.key = nullptr;
  iter.value = nullptr;
  iter.pos = table.cells.data();
  iter.end = table.cells.data() + table.size;
}

bool hash_table_iter_next(hash_table_iter &iter) {
  for (; iter.pos < iter.end; iter.pos++) {
    if (cell_empty_p(*iter.pos)) continue;
    iter.key = iter.pos->key;
    iter.value = iter.pos->value;
    iter.pos++;
    return true;
  }
  return false;
}

uint32_t hash_string(const void *key) { return hash_text<false>(key); }

uint32_t hash_string_nocase(const void *key) { return hash_text<true>(key); }

uint32_t hash_pointer(const void *key) {
  uint32_t x = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
  x *= 4097;
  x ^= x >> 22;
  x *= 17;
  x ^= x >> 9;
  x *= 1025;
  x ^= x >> 2;
  x *= 129;
  x ^= x >> 12;
  return x;
}

bool cmp_string(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

bool string_cmp_nocase(const void *a, const void *b) {
  const char *p = static_cast<const char *>(a);
  const char *q = static_cast<const char *>(b);
  for (; *p && ascii_tolower(*p) == ascii_tolower(*q); p++, q++) {
  }
  return ascii_tolower(*p) == ascii_tolower(*q);
}

bool cmp_pointer(const void *a, const void *b) { return a == b; }

void string_set_add(string_set &set, const char *text) {
  if (!set.members.contains(text)) set.members.put(text, string_set::member{});
}

bool string_set_contains(const string_set &set, const char *text) {
  return set.members.contains(text);
}

std::vector<std::string> string_set_to_array(const string_set &set) {
  std::vector<std::string> items;
  items.reserve(set.members.count());
  set.members.for_each([&items](const char *key, string_set::member) { items.emplace_back(key); });
  return items;
}

int string_set_count(const string_set &set) { return set.members.count(); }

// ---------------------------------------------------------------------------------------------
// Owning maps

namespace hash_detail {

char *copy_text(std::string_view text) {
  auto copy = std::make_unique_for_overwrite<char[]>(text.size() + 1);
  memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = '\0';
  return copy.release();  // owned by the map that stores it until free_text
}

void free_text(const void *text) {
  std::unique_ptr<const char[]> gone(static_cast<const char *>(text));
}

owned_key_table::owned_key_table(int expected_items, bool fold_case)
    : table(fold_case ? make_nocase_string_hash_table(expected_items)
                      : make_string_hash_table(expected_items)) {}

void owned_key_table::clear(void (*free_value)(void *)) {
  if (!table) return;
  for (const hash_cell &cell : table->cells) {
    if (hash_cell_empty_p(cell)) continue;
    free_text(cell.key);
    if (free_value) free_value(cell.value);
  }
  hash_table_clear(*table);
}

bool owned_key_table::find(const char *key, const void **stored_key, void **value) const {
  return hash_table_get_pair(*table, key, stored_key, value);
}

void owned_key_table::insert(const char *key, void *value) {
  hash_table_put(*table, copy_text(key), value);
}

void owned_key_table::erase(const void *stored_key) {
  hash_table_remove(*table, stored_key);
  free_text(stored_key);
}

}  // namespace hash_detail

namespace {

void free_text_value(void *value) { hash_detail::free_text(value); }

}  // namespace

string_map &string_map::operator=(string_map &&other) noexcept {
  if (this != &other) {
    keys_.clear(free_text_value);
    keys_ = std::move(other.keys_);
  }
  return *this;
}

string_map::~string_map() { keys_.clear(free_text_value); }

const char *string_map::get(const char *key) const {
  void *value;
  return keys_.find(key, nullptr, &value) ? static_cast<const char *>(value) : nullptr;
}

void string_map::put(const char *key, std::string_view value) {
  const void *stored;
  void *old;
  if (!keys_.find(key, &stored, &old)) {
    keys_.insert(key, hash_detail::copy_text(value));
    return;
  }
  hash_table_put(*keys_.table, stored, hash_detail::copy_text(value));
  hash_detail::free_text(old);
}

bool string_map::remove(const char *key) {
  const void *stored;
  void *value;
  if (!keys_.find(key, &stored, &value)) return false;
  keys_.erase(stored);
  hash_detail::free_text(value);
  return true;
}
