// Credentials from the user's ".netrc": the parser of the file format and the lookup that fills
// in a missing user name or password for a host.
//
// State: the list read from "~/.netrc", loaded on the first search_netrc call of the run (one
// attempt, whatever its outcome) and kept until netrc_cleanup. Only that first call blocks, on
// reading the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One "machine" or "default" block.
struct netrc_entry {
  std::optional<std::string> machine;  // host of a "machine" block; none for "default"
  std::optional<std::string> login;    // always set in a parsed list
  std::optional<std::string> password;
};
// Entries in file order; the caller owns the list.
using netrc_list = std::vector<netrc_entry>;

// Reads the file at `path`. Unknown tokens and credentials before the first block are reported
// on standard error and skipped; a file that cannot be read is reported there too and gives the
// empty list. Blocks without a login are dropped.
netrc_list parse_netrc(const char *path);

// Fills in what is missing of `user` and `password` from the entry for `host` (compared without
// regard to case), or, when `use_default` is set and no entry names the host, from the "default"
// entry. A user name the caller already has must match the entry's login for its password to be
// taken. Nothing changes when the `netrc` setting is off or both are already set.
void search_netrc(std::string_view host, std::optional<std::string> &user,
                  std::optional<std::string> &password, bool use_default);

// Drops the loaded list; later lookups find nothing (the file is not read again).
void netrc_cleanup();
