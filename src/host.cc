// Host name lookup through the system resolver under `dnstimeout`, the per-run address cache,
// the reference-counted address lists and the domain filter. The syntax of numeric addresses is
// URL grammar and lives in url.cc, below this module.
//
// State: `host_name_addresses_map`, a case-insensitive table from host name to cache entry,
// created at the first cached lookup. Each entry owns its lower-cased key text and holds one
// reference on its list; host_cleanup frees them all.
#include "host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "hash.h"
#include "iri.h"
#include "log.h"
#include "options.h"
#include "url.h"
#include "utils.h"

namespace {

// Pointers in the release lines are shown with at least this many hex digits.
constexpr int POINTER_DIGITS = 8;

// Goes through uintptr_t so that the value has the unsigned long type the %lx conversions in the
// release lines expect.
unsigned long pointer_value(const void *p) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// The table stores only a pointer to the characters of `key`, so an entry lives on the heap and
// its key must stay unchanged for as long as its cell is occupied.
struct cache_entry {
  std::string key;  // the lower-cased host name the table is keyed on
  address_list *list;
};

// Null before the first store and again after host_cleanup; cache_find treats that as a miss.
std::unique_ptr<hash_table> host_name_addresses_map;

// The entry stays the cache's, and its list's refcount is not raised here; a caller that hands the
// list on must add its own reference.
cache_entry *cache_find(const std::string &host) {
  if (!host_name_addresses_map) return nullptr;
  return static_cast<cache_entry *>(hash_table_get(*host_name_addresses_map, host.c_str()));
}

// Takes the entry out of the cache and gives back the cache's reference.
void cache_remove(cache_entry *entry) {
  // Keeps the key text alive through the removal below, which hashes and compares it; the entry is
  // freed on return.
  std::unique_ptr<cache_entry> owned(entry);
  hash_table_remove(*host_name_addresses_map, owned->key.c_str());
  address_list_release(owned->list);
}

// No entry for an equal name may be present: hash_table_put would overwrite the pointer to it, and
// nothing could free it any more. lookup_host ensures this by storing only after a miss or a
// cache_remove.
void cache_store(std::string_view host, address_list *al) {
  // Zero expected items still gives 13 cells with a growth limit of 9, so the tenth host is the
  // first to make the table grow, to 29 cells.
  if (!host_name_addresses_map) host_name_addresses_map = make_nocase_string_hash_table(0);
  auto entry = std::make_unique<cache_entry>(cache_entry{xstrdup_lower(host), al});
  // The cache's own reference, on top of the caller's, so the list outlives the caller's release.
  ++al->refcount;
  hash_table_put(*host_name_addresses_map, entry->key.c_str(), entry.get());
  // Given up only once the put has returned, since growing the table allocates and may throw. From
  // here cache_remove or host_cleanup frees the entry.
  entry.release();
  if (opt.debug) {
    std::string host_text(host);
    debug_logprintf("Caching %s =>", host_text.c_str());
    for (const ip_address &ip : al->addresses) debug_logprintf(" %s", print_address(&ip));
    debug_logprintf("\n");
  }
}

// The getaddrinfo() call run under the time limit. The alarm may leave this frame by a long
// jump, so it holds nothing that needs destroying.
struct resolver_call {
  const char *host;
  const addrinfo *hints;
  addrinfo *result;
  int status;
  // A copy of errno, consulted only when `status` is EAI_SYSTEM.
  int error;
};

void resolver_guarded(void *arg) {
  auto *call = static_cast<resolver_call *>(arg);
  call->status = getaddrinfo(call->host, nullptr, call->hints, &call->result);
  call->error = errno;
}

struct addrinfo_deleter {
  void operator()(addrinfo *ai) const { freeaddrinfo(ai); }
};
using addrinfo_ptr = std::unique_ptr<addrinfo, addrinfo_deleter>;

// Runs the resolver; on failure prints the reason (unless `quiet`) and returns null.
addrinfo_ptr resolve(const std::string &host, int flags, bool numeric, bool quiet) {
  addrinfo hints = {};
  // Naming one socket type keeps the resolver from listing every address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = opt.inet4only ? AF_INET : opt.inet6only ? AF_INET6 : AF_UNSPEC;
  if (flags & LOOKUP_FOR_BIND) hints.ai_flags |= AI_PASSIVE;
  if (numeric) hints.ai_flags |= AI_NUMERICHOST;

  resolver_call call = {host.c_str(), &hints, nullptr, 0, 0};
  // A numeric address is only parsed, with no query to wait for, so `dnstimeout` is not applied to
  // it.
  double timeout = numeric ? 0 : opt.dnstimeout;
  bool timed_out = run_with_timeout(timeout, resolver_guarded, &call);
  // The resolver stores its list only once it is complete, so a set result is always whole.
  addrinfo_ptr result(call.result);
  // An interrupted call never set its status, which would still read 0. The pair set here makes
  // the message below report a time-out, and a list completed just before the alarm is dropped.
  if (timed_out) {
    result.reset();
    call.status = EAI_SYSTEM;
    call.error = ETIMEDOUT;
  }
  if (call.status == 0 && result) return result;
  if (!quiet) {
    // Three cases: a system error is described by the saved errno, another resolver error by its
    // own text, and success without a list as an unknown name.
    const char *reason = call.status == EAI_SYSTEM ? strerror(call.error)
                         : call.status != 0        ? gai_strerror(call.status)
                                                   : gai_strerror(EAI_NONAME);
    logprintf(LOG_IF_VERBOSE, _("failed: %s.\n"), reason);
  }
  return nullptr;
}

// Keeps the resolver's order and the network byte order of the addresses. Entries of other
// families are skipped, so the result can be empty even for a non-empty list.
std::vector<ip_address> addresses_of(const addrinfo *ai) {
  std::vector<ip_address> out;
  for (; ai; ai = ai->ai_next) {
    ip_address ip = {};
    if (ai->ai_family == AF_INET) {
      ip.family = AF_INET;
      std::memcpy(ip.address, &reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);
      ip.family = AF_INET6;
      std::memcpy(ip.address, &sin6->sin6_addr, 16);
      ip.scope = static_cast<int>(sin6->sin6_scope_id);
    } else {
      continue;
    }
    out.push_back(ip);
  }
  return out;
}

// Shows at most three addresses unless `showalldnsentries` asks for all.
constexpr size_t SHOWN_DNS_ENTRIES = 3;

void print_resolved(const address_list *al) {
  size_t count = al->addresses.size();
  // With five addresses and the option off, three are printed, followed by ", ...".
  size_t shown = opt.showalldnsentries ? count : std::min(count, SHOWN_DNS_ENTRIES);
  for (size_t i = 0; i < shown; i++) {
    if (i) logputs(LOG_IF_VERBOSE, ", ");
    logputs(LOG_IF_VERBOSE, print_address(&al->addresses[i]));
  }
  if (shown < count) logputs(LOG_IF_VERBOSE, ", ...");
  logputs(LOG_IF_VERBOSE, "\n");
}

// Ends without a newline: print_resolved or a failure message completes the line.
void announce_lookup(const std::string &host) {
  std::string shown = escnonprint(host.c_str());
  if (opt.iri) {
    if (std::optional<std::string> decoded = idn_decode(host))
      shown = *decoded + " (" + shown + ")";
  }
  logprintf(LOG_IF_VERBOSE, _("Resolving %s... "), shown.c_str());
}

}  // namespace

void address_list_release(address_list *al) {
  if (!al) return;
  --al->refcount;
  debug_logprintf("Releasing 0x%0*lx (new refcount %d).\n", POINTER_DIGITS, pointer_value(al),
                  al->refcount);
  // The holder that drops the last reference deletes the list; earlier releases only lower the
  // count.
  if (al->refcount < 1) {
    debug_logprintf("Deleting unused 0x%0*lx.\n", POINTER_DIGITS, pointer_value(al));
    std::unique_ptr<address_list> owned(al);
  }
}

address_list_ptr address_list_new(std::vector<ip_address> addresses) {
  assert(!addresses.empty());
  auto al = std::make_unique<address_list>();
  al->addresses = std::move(addresses);
  return address_list_ptr(al.release());
}

// A hit in the cache returns the shared list itself, so its faulty position and connected mark
// carry over from one caller to the next. Failures return null and are not cached, so the next
// call asks the resolver again.
address_list_ptr lookup_host(std::string_view host_view, int flags) {
  std::string host(host_view);
  bool numeric = is_valid_ip_address(host);
  bool use_cache = opt.dnscache && !(flags & LOOKUP_FOR_BIND) && !numeric;
  bool quiet = flags & LOOKUP_QUIET;

  if (use_cache) {
    std::string key = xstrdup_lower(host);
    if (cache_entry *entry = cache_find(key)) {
      if (!(flags & LOOKUP_REFRESH)) {
        ++entry->list->refcount;
        debug_logprintf("Found %s in host_name_addresses_map (%p)\n", host.c_str(),
                        static_cast<void *>(entry->list));
        return address_list_ptr(entry->list);
      }
      // Done before resolving, so a failed refresh leaves the host uncached. Others still holding
      // the old list keep it through their own references.
      cache_remove(entry);
    }
  }

  if (!quiet && !numeric) announce_lookup(host);
  addrinfo_ptr res = resolve(host, flags, numeric, quiet);
  if (!res) return nullptr;
  std::vector<ip_address> addresses = addresses_of(res.get());
  if (addresses.empty()) {
    logputs(LOG_IF_VERBOSE, _("failed: No IPv4/IPv6 addresses for host.\n"));
    return nullptr;
  }
  address_list_ptr al = address_list_new(std::move(addresses));
  // Sorting comes before printing and storing, so later cache hits get the preferred order without
  // sorting again.
  if (al->addresses.size() > 1 && opt.preferfamily != PREFER_NONE)
    address_list_sort_by_family(al.get(), opt.preferfamily == PREFER_IPV6 ? AF_INET6 : AF_INET);
  if (!quiet && !numeric) print_resolved(al.get());
  if (use_cache) cache_store(host, al.get());
  return al;
}

// The range is half-open: with four addresses and `faulty` at 1, positions 1, 2 and 3 remain to be
// tried.
void address_list_get_bounds(const address_list *al, int *start, int *end) {
  *start = al->faulty;
  *end = static_cast<int>(al->addresses.size());
}

const ip_address *address_list_address_at(const address_list *al, int pos) {
  assert(pos >= al->faulty && pos < static_cast<int>(al->addresses.size()));
  return &al->addresses[pos];
}

// Searches the whole list, including addresses already marked faulty. IPv6 addresses must also
// agree in scope, as the same link-local address can exist on several interfaces.
bool address_list_contains(const address_list *al, const ip_address *ip) {
  for (const ip_address &cur : al->addresses) {
    if (cur.family != ip->family) continue;
    if (cur.family == AF_INET && std::memcmp(cur.address, ip->address, 4) == 0) return true;
    if (cur.family == AF_INET6 && std::memcmp(cur.address, ip->address, 16) == 0 &&
        cur.scope == ip->scope)
      return true;
  }
  return false;
}

// Addresses must be marked in order, each time the one at `faulty`. With three addresses, marking
// 0 and 1 moves the start to 2; marking 2 wraps it to 0, so the range is never empty and all are
// offered again.
void address_list_set_faulty(address_list *al, [[maybe_unused]] int index) {
  assert(index == al->faulty);
  if (++al->faulty >= static_cast<int>(al->addresses.size())) al->faulty = 0;
}

void address_list_set_connected(address_list *al) { al->connected = true; }

bool address_list_connected_p(const address_list *al) { return al->connected; }

void address_list_sort_by_family(address_list *al, int family) {
  // Stable, so the resolver's order survives within the chosen family and among the rest: v6a,
  // v4a, v6b, v4b sorted for AF_INET becomes v4a, v4b, v6a, v6b.
  std::stable_partition(al->addresses.begin(), al->addresses.end(),
                        [family](const ip_address &ip) { return ip.family == family; });
}

// The result sits in one static buffer that the next call overwrites, so it must be used or copied
// before then.
const char *print_address(const ip_address *ip) {
  static char buf[64];
  if (!inet_ntop(ip->family, ip->address, buf, sizeof buf))
    snprintf(buf, sizeof buf, "<error: %s>", strerror(errno));
  return buf;
}

bool sufmatch(const std::vector<std::string> &list, std::string_view host) {
  for (const std::string &entry : list) {
    // An empty entry is skipped because it would be a suffix of every host.
    if (!entry.empty() && ascii_iends_with(host, entry)) return true;
  }
  return false;
}

// An empty list sets no restriction; a host matching both lists is rejected.
bool accept_domain(std::string_view host) {
  if (!opt.domains.empty() && !sufmatch(opt.domains, host)) return false;
  if (!opt.excludedomains.empty() && sufmatch(opt.excludedomains, host)) return false;
  return true;
}

void host_cleanup() {
  if (!host_name_addresses_map) return;
  std::vector<cache_entry *> entries;
  hash_table_for_each(*host_name_addresses_map, [&](const void *, void *value) {
    entries.push_back(static_cast<cache_entry *>(value));
    return false;
  });
  for (cache_entry *entry : entries) {
    std::unique_ptr<cache_entry> owned(entry);
    // Every caller must have released its lists by now, leaving the cache's reference as the last,
    // so the release below deletes the list.
    assert(owned->list->refcount == 1);
    address_list_release(owned->list);
  }
  // The cells still point at freed keys here, which is harmless because destroying the table does
  // not read them.
  host_name_addresses_map.reset();
}
