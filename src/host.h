// Host names and addresses: name lookup with the per-run address cache, the address lists that
// remember which addresses failed, and the `domains`/`excludedomains` filter. (Whether a text is
// a numeric address is URL syntax: url.h.)
//
// State: the cache from lower-cased host name to address list, created at the first cached
// lookup and freed by host_cleanup. A list is shared by the cache and every caller holding a
// reference, so its `faulty` and `connected` marks persist across connections within the run.
//
// Blocking: lookup_host of a name blocks in the system resolver for up to `dnstimeout` seconds
// (without limit when that is 0); the time limit jumps out of the resolver call. Everything else
// here returns at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Flags of lookup_host (a bit set).
enum {
  LOOKUP_QUIET = 1,     // print nothing
  LOOKUP_FOR_BIND = 2,  // a local address to bind to; bypasses the cache
  LOOKUP_REFRESH = 4    // ignore and replace the cached entry
};

struct ip_address {
  int family;                 // AF_INET or AF_INET6
  unsigned char address[16];  // network byte order; an IPv4 address fills the first 4 bytes
  int scope;                  // IPv6 scope identifier, 0 for IPv4
};

// The addresses of one host. Made only by address_list_new (or lookup_host) and freed by the
// release that drops `refcount` below 1.
struct address_list {
  std::vector<ip_address> addresses;  // never empty; resolver order, then by `preferfamily`
  int faulty = 0;                     // addresses before this index failed to connect
  bool connected = false;             // a connection to one of them has succeeded
  int refcount = 1;                   // holders: the cache and every caller with a reference
};

// Gives back one reference (debug lines "Releasing ..." and, at the last one, "Deleting ...").
void address_list_release(address_list *al);

struct address_list_releaser {
  void operator()(address_list *al) const { address_list_release(al); }
};
// One counted reference to a list; destroying it (or reset()) gives the reference back.
using address_list_ptr = std::unique_ptr<address_list, address_list_releaser>;

// A new list of `addresses` (at least one) with one reference for the caller.
address_list_ptr address_list_new(std::vector<ip_address> addresses);

// Resolves `host` (a name or a numeric address) with the LOOKUP_* `flags`, printing the
// "Resolving" line unless quiet or numeric. Returns a reference for the caller, or null after
// the failure has been printed. Names are cached when `dnscache` is on; numeric hosts never are.
address_list_ptr lookup_host(std::string_view host, int flags);

// *start = the first address not known to have failed, *end = the number of addresses.
void address_list_get_bounds(const address_list *al, int *start, int *end);
// The address at `pos`, which must lie in the bounds above; valid while the list lives.
const ip_address *address_list_address_at(const address_list *al, int pos);
// Whether some address equals `ip` (family and bytes, for IPv6 also the scope).
bool address_list_contains(const address_list *al, const ip_address *ip);
// Marks the address at `index` (which must be the first one not known to have failed) as
// failed; once every address has failed, all are tried again from the first.
void address_list_set_faulty(address_list *al, int index);
void address_list_set_connected(address_list *al);
bool address_list_connected_p(const address_list *al);
// Moves the addresses of `family` (AF_INET or AF_INET6) before the others, keeping the order
// within each family. lookup_host applies it for the `preferfamily` setting.
void address_list_sort_by_family(address_list *al, int family);

// The address in the system's notation, or "<error: ...>"; in a static buffer that the next
// call overwrites.
const char *print_address(const ip_address *ip);

// Whether some non-empty entry of `list` ends `host`, ignoring ASCII case (characters only, not
// whole labels: "mple" ends "sample").
bool sufmatch(const std::vector<std::string> &list, std::string_view host);
// Whether `host` passes the `domains` (must match when set) and `excludedomains` (must not match)
// settings.
bool accept_domain(std::string_view host);

// Frees the address cache; every cached list must be held by the cache alone by then. Later
// lookups start a new cache.
void host_cleanup();
