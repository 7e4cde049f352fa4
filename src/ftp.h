// FTP retrieval: the entry point the dispatcher calls for an ftp:// URL. It fetches one file,
// the files a wildcard pattern matches, or a directory (its HTML index, or with recursion the
// whole tree), over one control connection and one login per URL.
//
// State kept across calls: the local paths of the symbolic links this run created from
// listings, so that no later file is written through one of them. The control connection, the
// session state and the recursion depth live for one ftp_loop call.
//
// Blocking: ftp_loop blocks for the whole retrieval (network under the connect and read time-outs,
// pauses between tries).
#pragma once

#include <optional>
#include <string>

#include "exits.h"

struct url;

// Retrieves the FTP URL `u`, through the FTP proxy `proxy` when one is given (logging in as
// user@host). `local_file` (may be null) receives the saved file of a single-file fetch or the
// written index page. `dt` receives DOC_RETRIEVED on ST_OK. `recursive` walks the tree;
// `glob` lets a wildcard in the last path element select files from the listing.
retr_status ftp_loop(const url &u, std::optional<std::string> *local_file, int *dt,
                     const url *proxy, bool recursive, bool glob);

// Whether a listed name could lead outside the local tree: it begins with "/" or has ".." as
// one of its "/"-separated parts.
bool has_insecure_name_p(const std::string &name);
