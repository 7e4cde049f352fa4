#include "host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "init.h"
#include "log.h"
#include "test_support.h"

// Lookup, the address cache and address lists.
namespace {

// Adds nothing to its base; it gives the lookup tests a suite name of their own.
class HostTest : public AddressCacheTest {};

std::vector<std::string> texts_of(const address_list *al) {
  std::vector<std::string> out;
  for (const ip_address &ip : al->addresses) out.push_back(print_address(&ip));
  return out;
}

std::string hex_pointer(const void *p) {
  char buf[40];
  // Pads to at least eight digits, so 0x1234 becomes "0x00001234"; longer addresses are printed in
  // full. The release messages below use this form.
  snprintf(buf, sizeof buf, "0x%0*lx", 8,
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// The match is on trailing characters, not on whole labels, so "mple" matches "sample". An empty
// entry matches nothing but does not end the search: with {"", "org"} the host x.org still matches
// through the second entry.
TEST(Sufmatch, MatchesTrailingCharactersIgnoringCase) {
  struct row {
    std::vector<std::string> list;
    const char *host;
    bool match;
  } rows[] = {
      {{"mple"}, "sample", true},
      {{""}, "sample", false},
      {{}, "sample", false},
      {{"EXAMPLE.com"}, "www.example.COM", true},
      {{"example.com"}, "example.co", false},
      {{"www.example.com"}, "example.com", false},
      {{"", "org"}, "x.org", true},
      {{"net", "edu"}, "x.org", false},
      {{"sample"}, "sample", true},
  };
  for (const row &r : rows) EXPECT_EQ(sufmatch(r.list, r.host), r.match) << r.host;
}

TEST_F(HostTest, AcceptDomainAppliesDomainsThenExclusions) {
  struct row {
    std::vector<std::string> domains;
    std::vector<std::string> excluded;
    const char *host;
    bool accepted;
  } rows[] = {
      {{}, {}, "any.host", true},
      {{"example.com"}, {}, "www.example.com", true},
      {{"example.com"}, {}, "www.example.org", false},
      {{}, {"example.com"}, "www.example.com", false},
      {{}, {"example.com"}, "www.example.org", true},
      {{"example.com"}, {"ads.example.com"}, "ads.example.com", false},
      {{"example.com"}, {"ads.example.com"}, "www.example.com", true},
  };
  for (const row &r : rows) {
    opt.domains = r.domains;
    opt.excludedomains = r.excluded;
    EXPECT_EQ(accept_domain(r.host), r.accepted) << r.host;
  }
}

TEST_F(HostTest, NumericHostsAreNeitherAnnouncedNorCached) {
  // Debug output is on so that a cache message would show up in the log, which has to stay empty.
  opt.debug = true;
  opt.dnstimeout = 30;
  for (const char *host : {"127.0.0.1", "::1"}) {
    LogCapture log;
    address_list_ptr first = lookup_host(host, 0);
    address_list_ptr second = lookup_host(host, 0);
    ASSERT_TRUE(first && second) << host;
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(texts_of(first.get()), std::vector<std::string>{host});
    // The caller's pointer is the sole reference, so the cache has kept none.
    EXPECT_EQ(first->refcount, 1);
    EXPECT_EQ(log.text(), "") << host;
  }
}

TEST_F(HostTest, NamesAreResolvedOnceAndCached) {
  LogCapture log;
  address_list_ptr first = lookup_host("localhost", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(log.text(), "Resolving localhost... 127.0.0.1\n");
  EXPECT_EQ(first->refcount, 2);  // the cache holds one

  opt.debug = true;
  LogCapture again;
  // The cached name is found whatever its case. The count of 3 below stands for the cache and the
  // two pointers held here.
  address_list_ptr second = lookup_host("LocalHost", 0);
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(first->refcount, 3);
  char found[100];
  snprintf(found, sizeof found, "Found LocalHost in host_name_addresses_map (%p)\n",
           static_cast<void *>(first.get()));
  EXPECT_EQ(again.text(), found);
}

TEST_F(HostTest, EveryLookupResolvesWithoutTheCache) {
  struct row {
    bool dnscache;
    // Either condition is enough to bypass the cache: the option switched off, or a lookup made
    // for binding while it is on.
    int flags;
  } rows[] = {{false, 0}, {true, LOOKUP_FOR_BIND}};
  for (const row &r : rows) {
    opt.dnscache = r.dnscache;
    opt.debug = true;
    LogCapture log;
    address_list_ptr first = lookup_host("localhost", r.flags);
    address_list_ptr second = lookup_host("localhost", r.flags);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->refcount, 1);
    EXPECT_EQ(log.text().find("Caching"), std::string::npos);
  }
}

TEST_F(HostTest, RefreshReplacesTheCachedList) {
  address_list_ptr old = lookup_host("localhost", 0);
  ASSERT_TRUE(old);
  // Marking the old list shows below that a refreshed list starts unconnected and does not inherit
  // the state.
  old->connected = true;
  LogCapture log;
  address_list_ptr fresh = lookup_host("localhost", LOOKUP_REFRESH);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.get(), old.get());
  EXPECT_EQ(log.text(), "Resolving localhost... 127.0.0.1\n");
  EXPECT_EQ(old->refcount, 1);  // the cache let go of it
  EXPECT_FALSE(address_list_connected_p(fresh.get()));
  // A plain lookup now returns the refreshed list, so the refresh did replace the cache entry.
  EXPECT_EQ(lookup_host("localhost", 0).get(), fresh.get());
}

TEST_F(HostTest, CachingIsLoggedInDebugMode) {
  opt.debug = true;
  LogCapture log;
  address_list_ptr al = lookup_host("localhost", 0);
  EXPECT_NE(log.text().find("Caching localhost => 127.0.0.1\n"), std::string::npos) << log.text();
}

TEST_F(HostTest, QuietLookupPrintsNothing) {
  LogCapture log;
  EXPECT_TRUE(lookup_host("localhost", LOOKUP_QUIET));
  // The .invalid domain is reserved and does not resolve, so this covers a failure, whose message
  // is suppressed too.
  EXPECT_FALSE(lookup_host("no-such-host.invalid", LOOKUP_QUIET));
  EXPECT_EQ(log.text(), "");
}

TEST_F(HostTest, FailedLookupSaysWhy) {
  struct row {
    const char *host;
    const char *announced;
  } rows[] = {
      {"no-such-host.invalid", "Resolving no-such-host.invalid... failed: "},
      {"bad\x01name.invalid", "Resolving bad\\001name.invalid... failed: "},
  };
  opt.dnstimeout = 5;
  for (const row &r : rows) {
    LogCapture log;
    EXPECT_FALSE(lookup_host(r.host, 0));
    std::string text = log.text();
    // The reason in the middle comes from the system and may vary, so the test checks just the
    // start and the end of the message. The control character in the second host has to appear
    // escaped.
    EXPECT_EQ(text.rfind(r.announced, 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 2), ".\n") << text;
  }
}

TEST_F(HostTest, FamilySettingsRestrictTheResolver) {
  // The restriction applies to numeric addresses as well as names. The first setting is cleared
  // before the other is set, so each is tested alone.
  opt.inet6only = true;
  EXPECT_FALSE(lookup_host("127.0.0.1", LOOKUP_QUIET));
  EXPECT_TRUE(lookup_host("::1", LOOKUP_QUIET));
  opt.inet6only = false;
  opt.inet4only = true;
  EXPECT_FALSE(lookup_host("::1", LOOKUP_QUIET));
  EXPECT_TRUE(lookup_host("127.0.0.1", LOOKUP_QUIET));
}

TEST(AddressList, SortByFamilyKeepsResolverOrderWithinEachFamily) {
  struct row {
    int family;
    std::vector<std::string> order;
  } rows[] = {
      {AF_INET6, {"::b", "::d", "10.0.0.1", "10.0.0.3"}},
      {AF_INET, {"10.0.0.1", "10.0.0.3", "::b", "::d"}},
  };
  for (const row &r : rows) {
    // The families alternate in the input, so a sort that was not stable could swap two addresses
    // of one family.
    address_list_ptr al = address_list_new(
        {make_ip("10.0.0.1"), make_ip("::b"), make_ip("10.0.0.3"), make_ip("::d")});
    address_list_sort_by_family(al.get(), r.family);
    EXPECT_EQ(texts_of(al.get()), r.order);
  }
}

TEST(AddressList, FaultyAdvancesAndWrapsOnceAllFailed) {
  address_list_ptr al = address_list_new({make_ip("10.0.0.1"), make_ip("10.0.0.2")});
  int start, end;
  address_list_get_bounds(al.get(), &start, &end);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 2);
  // The bounds are a half-open range of addresses still worth trying. A failure of the first one
  // moves start from 0 to 1.
  address_list_set_faulty(al.get(), 0);
  address_list_get_bounds(al.get(), &start, &end);
  EXPECT_EQ(start, 1);
  EXPECT_EQ(end, 2);
  // The index counts from the beginning of the list, not from the current start.
  EXPECT_STREQ(print_address(address_list_address_at(al.get(), 1)), "10.0.0.2");
  // Start would now be 2, equal to end, so it goes back to 0 and the whole list can be tried
  // again.
  address_list_set_faulty(al.get(), 1);
  address_list_get_bounds(al.get(), &start, &end);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 2);

  EXPECT_FALSE(address_list_connected_p(al.get()));
  address_list_set_connected(al.get());
  EXPECT_TRUE(address_list_connected_p(al.get()));
}

TEST(AddressList, ContainsComparesFamilyBytesAndScope) {
  address_list_ptr al = address_list_new({make_ip("10.0.0.1"), make_ip("fe80::1", 2)});
  struct row {
    ip_address ip;
    bool contained;
  } rows[] = {
      {make_ip("10.0.0.1"), true},         {make_ip("10.0.0.2"), false},
      {make_ip("::ffff:10.0.0.1"), false}, {make_ip("fe80::1", 2), true},
      {make_ip("fe80::1", 3), false},      {make_ip("fe80::2", 2), false},
  };
  for (const row &r : rows)
    EXPECT_EQ(address_list_contains(al.get(), &r.ip), r.contained) << print_address(&r.ip);
}

TEST_F(HostTest, ReleaseCountsDownAndDeletesTheLastReference) {
  opt.debug = true;
  address_list_ptr al = address_list_new({make_ip("10.0.0.1")});
  address_list *raw = al.get();
  std::string p = hex_pointer(raw);
  // With the count raised by hand, the first release leaves the list alive for al, whose reset
  // then drops the last reference and deletes it.
  ++raw->refcount;  // a second holder
  LogCapture log;
  address_list_release(raw);
  EXPECT_EQ(log.text(), "Releasing " + p + " (new refcount 1).\n");
  al.reset();
  EXPECT_EQ(log.text(), "Releasing " + p + " (new refcount 1).\nReleasing " + p +
                            " (new refcount 0).\nDeleting unused " + p + ".\n");
}

TEST(PrintAddress, SystemNotationOrError) {
  ip_address v4 = make_ip("192.168.0.254");
  EXPECT_STREQ(print_address(&v4), "192.168.0.254");
  ip_address v6 = make_ip("2001:db8:0:0:0:0:0:1");
  EXPECT_STREQ(print_address(&v6), "2001:db8::1");
  // The address stays zeroed and its family is one that has no IP notation, so the result is an
  // error text and not a null pointer.
  ip_address bad = {};
  bad.family = AF_UNIX;
  EXPECT_EQ(std::string(print_address(&bad)).rfind("<error: ", 0), 0u);
}

TEST_F(HostTest, CleanupEmptiesTheCache) {
  // The returned pointer is dropped at once, which leaves the cache as the sole holder. After the
  // cleanup the name has to be resolved again, as the log shows.
  lookup_host("localhost", 0).reset();
  host_cleanup();
  LogCapture log;
  EXPECT_TRUE(lookup_host("localhost", 0));
  EXPECT_EQ(log.text(), "Resolving localhost... 127.0.0.1\n");
}

}  // namespace
