/*
 * Checks a hash table that keeps its entries in one array of cells with linear probing, and the
 * owning text maps and sets. Many tests read the cells directly, because walks go in cell order
 * and that order follows from the hash values, the table size and the history of insertions. The
 * helpers build integer keys with a known home cell, so that collisions and wraps can be laid out
 * by hand. The later tests use text keys to check case rules, ownership of copies and moves.
 */
#include "hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

// Integer keys whose home cell is chosen by the test: key = home * 100 + serial.
const void *key(uintptr_t home, uintptr_t serial = 0) {
  // The serial must stay below 100, or it would spill into the next home. Home 0 is used with
  // serials from 1, since key(0, 0) is the null pointer.
  return reinterpret_cast<const void *>(home * 100 + serial);
}
uint32_t home_hash(const void *k) {
  // The division drops the serial, and the table takes the result modulo its size: key(25, 1) is
  // 2501, hashes to 25 and has home cell 12 among 13 cells but cell 25 among 29.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(k) / 100);
}
void *val(uintptr_t v) { return reinterpret_cast<void *>(v); }

std::unique_ptr<hash_table> home_table(int items = 0) { return hash_table_new(items, home_hash); }

// The cell index of every key, found by scanning the array.
int cell_of(const hash_table &t, const void *k) {
  // Compares raw pointers without hashing or probing, so it reports where a key really lies even
  // if a lookup would miss it.
  for (unsigned i = 0; i < t.size; i++)
    if (t.cells[i].key == k) return static_cast<int>(i);
  return -1;
}

TEST(HashTableSize, CreationPicksPrimeAndLimit) {
  struct row {
    int items;
    unsigned size;
    int grow_limit;
  };
  // The limit is three quarters of the cells, rounded down: 13 cells give 9, so 9 items still fit,
  // while 10 items need the next size, 19, with a limit of 14.
  const row rows[] = {{0, 13, 9},   {1, 13, 9},      {8, 13, 9},        {9, 13, 9},
                      {10, 19, 14}, {100, 149, 111}, {1000, 1361, 1020}};
  for (const row &r : rows) {
    auto t = hash_table_new(r.items);
    EXPECT_EQ(t->size, r.size) << r.items;
    EXPECT_EQ(t->grow_limit, r.grow_limit) << r.items;
    EXPECT_EQ(t->cells.size(), r.size);
    EXPECT_EQ(hash_table_count(*t), 0);
  }
}

TEST(HashTableSize, GrowsOnlyWhenANewKeyMeetsTheLimit) {
  auto t = hash_table_new(0);
  // Nine keys reach the limit of 13 cells exactly, which does not yet make the table grow.
  for (uintptr_t i = 1; i <= 9; i++) hash_table_put(*t, key(i), val(i));
  EXPECT_EQ(t->size, 13u);
  EXPECT_EQ(hash_table_count(*t), 9);
  hash_table_put(*t, key(3), val(33));  // replacing at the limit does not grow
  EXPECT_EQ(t->size, 13u);

  // A tenth distinct key does. Growth goes from 13 to 29 cells, not to the 19 that a table created
  // for 10 items gets.
  hash_table_put(*t, key(10), val(10));
  EXPECT_EQ(t->size, 29u);
  EXPECT_EQ(t->grow_limit, 21);
  EXPECT_EQ(hash_table_count(*t), 10);
  // Key 21 fills the table to its new limit, and key 22 takes it to 59 cells.
  for (uintptr_t i = 11; i <= 22; i++) hash_table_put(*t, key(i), val(i));
  EXPECT_EQ(t->size, 59u);
  EXPECT_EQ(t->grow_limit, 44);
  // Each key must have survived both rebuilds, and key 3 must still have its replaced value.
  for (uintptr_t i = 1; i <= 22; i++)
    EXPECT_EQ(hash_table_get(*t, key(i)), val(i == 3 ? 33 : i)) << i;
}

TEST(HashTableProbe, LinearProbeWrapsAndGrowthRehashesInOrder) {
  auto t = home_table();
  hash_table_put(*t, key(12, 1), val(1));  // home 12 (last cell)
  hash_table_put(*t, key(12, 2), val(2));  // wraps to 0
  hash_table_put(*t, key(0, 1), val(3));   // home 0 is taken: 1
  hash_table_put(*t, key(25, 1), val(4));  // 25 % 13 = 12: next free after the wrap is 2
  EXPECT_EQ(cell_of(*t, key(12, 1)), 12);
  EXPECT_EQ(cell_of(*t, key(12, 2)), 0);
  EXPECT_EQ(cell_of(*t, key(0, 1)), 1);
  EXPECT_EQ(cell_of(*t, key(25, 1)), 2);

  // With the four keys above, serial 5 is the ninth key and fits; serial 6 is the tenth and makes
  // the table grow before it is placed.
  for (uintptr_t i = 1; i <= 6; i++) hash_table_put(*t, key(3, i), val(10 + i));
  ASSERT_EQ(t->size, 29u);  // the 10th key grew it
  // Old cells are re-placed in array order: 0 (12,2), 1 (0,1), 2 (25,1), 3.. then 12 (12,1).
  EXPECT_EQ(cell_of(*t, key(0, 1)), 0);
  // Two keys with the same home change places here. Key (12, 2) had wrapped to cell 0, so it is
  // met first and takes cell 12, and key (12, 1) has to move on to 13.
  EXPECT_EQ(cell_of(*t, key(12, 2)), 12);
  EXPECT_EQ(cell_of(*t, key(12, 1)), 13);
  EXPECT_EQ(cell_of(*t, key(25, 1)), 25);
  EXPECT_EQ(cell_of(*t, key(3, 1)), 3);
  // Serials 1 to 5 were re-placed in cells 3 to 7, so the key that caused the growth finds 8 free.
  EXPECT_EQ(cell_of(*t, key(3, 6)), 8);
}

TEST(HashTableRemove, RepairMovesClusterEntriesBack) {
  auto t = home_table();
  hash_table_put(*t, key(1, 1), val(1));  // cell 1
  hash_table_put(*t, key(1, 2), val(2));  // cell 2
  hash_table_put(*t, key(2, 1), val(3));  // cell 3
  hash_table_put(*t, key(4, 1), val(4));  // cell 4, at home
  hash_table_put(*t, key(3, 1), val(5));  // cell 5
  // A lookup stops at the first empty cell, so a removal has to close the gap: with cell 1 merely
  // emptied, key(1, 2) in cell 2 could no longer be found.
  ASSERT_TRUE(hash_table_remove(*t, key(1, 1)));
  EXPECT_EQ(cell_of(*t, key(1, 2)), 1);
  EXPECT_EQ(cell_of(*t, key(2, 1)), 2);
  EXPECT_EQ(cell_of(*t, key(4, 1)), 4);  // already at home: stays
  // This key passes the one at home in cell 4 and lands in cell 3, which key(2, 1) has just left.
  EXPECT_EQ(cell_of(*t, key(3, 1)), 3);
  EXPECT_TRUE(hash_cell_empty_p(t->cells[5]));
  EXPECT_EQ(hash_table_count(*t), 4);
}

// Every removal order of a cluster that wraps past the last cell keeps the rest findable.
TEST(HashTableRemove, AnyOrderInAWrappingClusterKeepsTheRestFindable) {
  // Inserted in this order the keys fill cells 11, 12, 0, 1, 2 and 3, one unbroken cluster across
  // the end of the array.
  std::vector<const void *> keys = {key(11, 1), key(11, 2), key(12, 1),
                                    key(11, 3), key(0, 1),  key(12, 2)};
  // next_permutation ends after the last order in sorting sequence, so it must start from the
  // sorted one to go through all 6! = 720.
  std::vector<int> order = {0, 1, 2, 3, 4, 5};
  int permutations = 0;
  do {
    auto t = home_table();
    for (size_t i = 0; i < keys.size(); i++) hash_table_put(*t, keys[i], val(i + 1));
    std::vector<bool> present(keys.size(), true);
    for (int victim : order) {
      ASSERT_TRUE(hash_table_remove(*t, keys[victim]));
      present[victim] = false;
      for (size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(hash_table_contains(*t, keys[i]), present[i]);
        if (present[i]) {
          EXPECT_EQ(hash_table_get(*t, keys[i]), val(i + 1));
        }
      }
    }
    EXPECT_EQ(hash_table_count(*t), 0);
    // Removal leaves no markers behind: once the last key is gone, the cells are as empty as in a
    // new table.
    for (const hash_cell &c : t->cells) EXPECT_TRUE(hash_cell_empty_p(c));
    permutations++;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(permutations, 720);
}

TEST(HashTableRemove, AbsentKeyChangesNothing) {
  auto t = home_table();
  hash_table_put(*t, key(1, 1), val(1));
  hash_table_put(*t, key(1, 2), val(2));
  std::vector<hash_cell> before = t->cells;
  // This search runs through the occupied cells 1 and 2 before it meets an empty one; the next
  // finds its home cell empty at once.
  EXPECT_FALSE(hash_table_remove(*t, key(1, 3)));
  EXPECT_FALSE(hash_table_remove(*t, key(5, 1)));
  EXPECT_EQ(hash_table_count(*t), 2);
  for (unsigned i = 0; i < t->size; i++) EXPECT_EQ(t->cells[i].key, before[i].key);
}

TEST(HashTablePut, EqualKeyReplacesKeyAndValue) {
  auto t = make_string_hash_table(0);
  // Equal text at two addresses shows which pointer the table keeps. It stores the key pointer as
  // given, so a caller that owns its keys must know that the newer one takes over.
  char first[] = "name", second[] = "name";
  hash_table_put(*t, first, val(1));
  hash_table_put(*t, second, val(2));
  EXPECT_EQ(hash_table_count(*t), 1);
  const void *stored = nullptr;
  void *value = nullptr;
  ASSERT_TRUE(hash_table_get_pair(*t, "name", &stored, &value));
  EXPECT_EQ(stored, second);
  EXPECT_EQ(value, val(2));
  EXPECT_TRUE(hash_table_get_pair(*t, "name", nullptr, nullptr));
  EXPECT_FALSE(hash_table_get_pair(*t, "other", &stored, &value));
  EXPECT_EQ(stored, second);  // outputs untouched when absent
}

TEST(HashTableWalk, CallbackRemovingEveryEntryVisitsEachOnce) {
  auto t = home_table(20);  // 29 cells
  std::vector<const void *> keys;
  for (uintptr_t s = 1; s <= 5; s++) keys.push_back(key(27, s));  // wraps to cells 0..2
  // Together with the next four keys this makes a cluster over cells 27, 28 and 0 to 6.
  for (uintptr_t s = 1; s <= 4; s++) keys.push_back(key(1, s));   // pushed along behind them
  for (uintptr_t s = 1; s <= 3; s++) keys.push_back(key(10 + s, s));
  for (const void *k : keys) hash_table_put(*t, k, val(1));
  ASSERT_EQ(t->size, 29u);

  struct walk {
    hash_table *table;
    std::map<const void *, int> seen;
  } w{t.get(), {}};
  hash_table_for_each(
      *t,
      [](const void *k, void *, void *arg) {
        walk *w = static_cast<walk *>(arg);
        w->seen[k]++;
        // Removal can pull a later entry into the current cell: taking key(27, 3) out of cell 0
        // brings key(27, 4) there. A walk that moved straight on would skip it.
        hash_table_remove(*w->table, k);
        return 0;
      },
      &w);
  EXPECT_EQ(hash_table_count(*t), 0);
  // Checked before the loop below, because seen[k] adds an entry for a key that was missed.
  EXPECT_EQ(w.seen.size(), keys.size());
  for (const void *k : keys) EXPECT_EQ(w.seen[k], 1);
}

TEST(HashTableWalk, NonZeroStopsAndOrderIsCellOrder) {
  auto t = home_table();
  hash_table_put(*t, key(9, 1), val(1));
  hash_table_put(*t, key(2, 1), val(2));
  hash_table_put(*t, key(12, 1), val(3));
  hash_table_put(*t, key(12, 2), val(4));  // wraps to cell 0
  std::vector<const void *> walked;
  // This form takes a callable that returns true to stop; the form with an extra argument stops on
  // a nonzero int.
  hash_table_for_each(*t, [&](const void *k, void *) {
    walked.push_back(k);
    return false;
  });
  std::vector<const void *> expected = {key(12, 2), key(2, 1), key(9, 1), key(12, 1)};
  EXPECT_EQ(walked, expected);

  std::vector<const void *> iterated;
  hash_table_iter it;
  hash_table_iterate(*t, it);
  while (hash_table_iter_next(it)) iterated.push_back(it.key);
  EXPECT_EQ(iterated, expected);

  int calls = 0;
  hash_table_for_each(*t, [&](const void *, void *) { return ++calls == 2; });
  EXPECT_EQ(calls, 2);
}

TEST(HashTableClear, EmptiesButKeepsSize) {
  auto t = hash_table_new(0);
  for (uintptr_t i = 1; i <= 12; i++) hash_table_put(*t, key(i), val(i));
  // The tenth of the twelve keys made the table grow, so a clear that went back to the initial 13
  // cells would show.
  ASSERT_EQ(t->size, 29u);
  hash_table_clear(*t);
  EXPECT_EQ(hash_table_count(*t), 0);
  EXPECT_EQ(t->size, 29u);
  EXPECT_FALSE(hash_table_contains(*t, key(5)));
  hash_table_iter it;
  hash_table_iterate(*t, it);
  EXPECT_FALSE(hash_table_iter_next(it));
}

TEST(HashTableStrings, CaseRulesOfTheTwoStringTables) {
  auto nocase = make_nocase_string_hash_table(0);
  hash_table_put(*nocase, "HOST", val(1));
  EXPECT_EQ(hash_table_get(*nocase, "Host"), val(1));
  EXPECT_EQ(hash_table_get(*nocase, "host"), val(1));
  // Neither a longer nor a shorter text matches, so the comparison covers the full length.
  EXPECT_FALSE(hash_table_contains(*nocase, "hosts"));
  EXPECT_FALSE(hash_table_contains(*nocase, "HOS"));

  auto exact = make_string_hash_table(0);
  hash_table_put(*exact, "HOST", val(1));
  EXPECT_FALSE(hash_table_contains(*exact, "Host"));
  // The text is at another address, so it is found by content and not by pointer.
  EXPECT_TRUE(hash_table_contains(*exact, std::string("HOST").c_str()));
}

// Walk orders depend on these exact values.
TEST(HashFunctions, KnownValues) {
  struct row {
    const char *text;
    uint32_t hash;
  };
  // Each step multiplies by 31 and adds the character: "ab" is 97 * 31 + 98 = 3105. Byte 0xe9
  // counts as -23, so with "a" after it the sum is -23 * 31 + 97 = -616, which is 4294966680
  // modulo 2^32. The literal is split because the "a" would otherwise be read as part of the hex
  // escape.
  const row rows[] = {{"", 0},
                      {"a", 97},
                      {"ab", 3105},
                      {"Host", 2255304},
                      {"index.html", 701549383},
                      {"\xe9"
                       "a",
                       4294966680u},  // bytes above 127 count as negative
                      {"\xff", 4294967295u}};
  for (const row &r : rows) EXPECT_EQ(hash_string(r.text), r.hash) << r.text;
  EXPECT_EQ(hash_string_nocase("HoSt"), hash_string("host"));
  EXPECT_EQ(hash_string_nocase("\xe9"
                               "A"),
            4294966680u);

  EXPECT_EQ(hash_pointer(reinterpret_cast<const void *>(0)), 0u);
  EXPECT_EQ(hash_pointer(reinterpret_cast<const void *>(1)), 2938272695u);
  EXPECT_EQ(hash_pointer(reinterpret_cast<const void *>(2)), 1582626671u);
  EXPECT_EQ(hash_pointer(reinterpret_cast<const void *>(0x12345678)), 988841048u);
  EXPECT_TRUE(string_cmp_nocase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(string_cmp_nocase("Content-Type", "Content-Typ"));
  EXPECT_FALSE(cmp_string("a", "A"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Owning text maps and sets

TEST(TextMap, OwnsCopiesAndWalksInThePlainTablesOrder) {
  text_map<int> map;
  auto plain = make_string_hash_table(0);  // the same keys on a table that owns nothing
  std::vector<std::string> keys;
  // The list is complete before the first insertion, because the plain table keeps pointers into
  // these strings and a reallocation of the vector could leave them dangling.
  for (int i = 0; i < 40; i++) keys.push_back("http://host/" + std::to_string(i * 7));  // grows
  for (size_t i = 0; i < keys.size(); i++) {
    map.put(keys[i].c_str(), static_cast<int>(i));
    hash_table_put(*plain, keys[i].c_str(), nullptr);
  }
  std::string probe = keys[3];
  keys[3][0] = 'X';  // the map holds its own copy of the key
  EXPECT_EQ(map.get(probe.c_str()), 3);
  EXPECT_EQ(map.get("http://host/1"), std::nullopt);
  // The plain table still points at this text, so it must read as before when the two walks are
  // compared.
  keys[3][0] = 'h';

  std::vector<std::string> walked, expected;
  map.for_each([&](const char *k, int) { walked.emplace_back(k); });
  hash_table_iter iter;
  hash_table_iterate(*plain, iter);
  while (hash_table_iter_next(iter)) expected.emplace_back(static_cast<const char *>(iter.key));
  EXPECT_EQ(walked, expected);

  map.put(probe.c_str(), -1);  // an equal key takes the new value and keeps its place
  EXPECT_EQ(map.count(), 40);
  EXPECT_EQ(map.get(probe.c_str()), -1);
  EXPECT_TRUE(map.remove(probe.c_str()));
  EXPECT_FALSE(map.remove(probe.c_str()));
  EXPECT_EQ(map.count(), 39);

  text_map<bool> folded(0, true);
  folded.put("Host", true);
  EXPECT_TRUE(folded.contains("hOST"));
  folded.put("HOST", false);
  EXPECT_EQ(folded.count(), 1);
  // A missing key would give an empty optional, which does not equal false, so this also shows
  // that the entry exists.
  EXPECT_EQ(folded.get("host"), false);
}

// Replacing, removing and removing during a walk: the sanitizer build reports any text that is
// leaked or freed twice.
TEST(StringMap, OwnsKeysAndValuesThroughReplaceAndRemove) {
  string_map map;
  std::string value = "1";
  map.put("a", value);
  value = "changed";  // the map holds its own copy
  // Replacing a value must free the old text, since the map owns it.
  map.put("a", "2");
  EXPECT_EQ(map.count(), 1);
  EXPECT_STREQ(map.get("a"), "2");
  EXPECT_EQ(map.get("zz"), nullptr);
  for (const char *k : {"b", "c", "d", "e"}) map.put(k, k[0] == 'c' || k[0] == 'e' ? "x" : "y");
  EXPECT_TRUE(map.remove("b"));
  EXPECT_FALSE(map.remove("b"));
  // The predicate returns true for entries to drop: "c" and "e" hold "x" and go, while "a" and "d"
  // stay.
  map.remove_if([](const char *, const char *v) { return std::string(v) == "x"; });
  EXPECT_EQ(map.count(), 2);
  EXPECT_TRUE(map.contains("a"));
  EXPECT_TRUE(map.contains("d"));
  EXPECT_FALSE(map.contains("c"));
  EXPECT_FALSE(map.contains("e"));
  string_map other;
  other.put("gone", "with the move");
  other = std::move(map);
  EXPECT_EQ(other.count(), 2);
  EXPECT_FALSE(other.contains("gone"));
}

TEST(StringSet, OwnsCopiesAndWalksInTableOrder) {
  string_set set;
  std::string member = "http://a/";
  string_set_add(set, member.c_str());
  member[7] = 'b';  // the set holds its own copy
  string_set_add(set, "http://a/");
  string_set_add(set, "http://c/");
  EXPECT_EQ(string_set_count(set), 2);
  EXPECT_TRUE(string_set_contains(set, "http://a/"));
  EXPECT_FALSE(string_set_contains(set, "http://b/"));
  EXPECT_TRUE(string_set_contains(set, "http://c/"));

  std::vector<std::string> walked;
  set.members.for_each([&](const char *k, string_set::member) { walked.emplace_back(k); });
  EXPECT_EQ(string_set_to_array(set), walked);
  // Walk order follows the hash values, so the members are sorted before they are compared with a
  // fixed list.
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, (std::vector<std::string>{"http://a/", "http://c/"}));

  for (int i = 0; i < 50; i++) string_set_add(set, std::to_string(i).c_str());  // grows
  EXPECT_EQ(string_set_count(set), 52);
  string_set other(10);
  string_set_add(other, "kept");
  other = std::move(set);  // the old members of `other` are freed, not leaked
  EXPECT_EQ(string_set_count(other), 52);
  EXPECT_FALSE(string_set_contains(other, "kept"));
}
