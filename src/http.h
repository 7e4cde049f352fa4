// The HTTP client: one transaction over a direct, proxied or kept-alive connection, and the retry
// loop that the dispatcher calls for every HTTP/HTTPS URL (and any URL through an HTTP proxy).
// The messages themselves (requests, response heads, header values) are http-message.h.
//
// Layer: protocols, above http-message, http-auth and the cookie jar; the retrieval driver
// (retr.h) calls http_loop.
//
// State kept across calls: the single kept-alive connection (socket, endpoint host and port,
// whether it carries TLS), reused by later transactions to the same endpoint until it is
// replaced, found closed or invalidated; http_cleanup closes it.
//
// Blocking: http_loop waits on the network under the `readtimeout` setting (connections under
// `connecttimeout` and `dnstimeout`) and sleeps between tries (`wait`, `waitretry`).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exits.h"
#include "transfer.h"

struct url;
struct iri;

// ---------------------------------------------------------------------------------------------
// One URL's transfer state, shared by the loop and each transaction.

struct xfer_stat {
  int64_t got_bytes = 0;        // bytes the local file holds after this try
  int64_t expected_total = -1;  // full length of the resource, -1 when unknown
  int64_t resume_from = 0;      // restart offset requested in this try
  int read_status = -1;         // result of the body read; -1 before any read
  std::optional<std::string> read_error;
  std::optional<std::string> location;
  std::optional<std::string> last_modified;
  std::optional<std::string> error_text;  // reason for messages, "(no description)" if none
  int status_code = 0;
  std::optional<std::string> reason;
  int64_t bytes_read = 0;  // body bytes received in this try
  double seconds = 0;      // duration of the body transfer
  const char *referer = nullptr;
  std::optional<std::string> local_file;  // decided once, kept across tries
  bool name_checked = false;
  bool stamp_checked = false;
  std::optional<std::string> orig_name;  // file whose size and time were gathered
  int64_t orig_size = 0;
  time_t orig_mtime = 0;
  // Resource offset up to which the output holds the resource's bytes, from the last try that
  // wrote a body; -1 while none has. Retries resume from here.
  int64_t held = -1;
  bool backups_rotated = false;  // numbered backups were made for this URL already
  bool own_file = false;         // local_file is a numbered name a try created beside a kept file
};

// Appends `suffix` (".html" or ".css") to hs.local_file unless it already ends with it (any case;
// ".htm" counts for ".html"), choosing "name.N.html" when the name is taken and no setting allows
// reusing it. Sets DOC_EXT_ADDED in `*dt` when something was appended.
void ensure_extension(xfer_stat &hs, const char *suffix, int *dt);

// ---------------------------------------------------------------------------------------------
// The retrieval loop

// Retrieves one HTTP/HTTPS URL (or any URL through an HTTP proxy) to a local file.
// new_location receives the Location of the last answer (if any); local_file, when given,
// receives the local name on ST_OK (it stays empty for an answer without content). dt holds the
// DOC_* flags in and out. Blocks on the network and between tries.
retr_status http_loop(const url &u, const url &original_url,
                      std::optional<std::string> *new_location,
                      std::optional<std::string> *local_file, const char *referer, int *dt,
                      const url *proxy, iri &i);
// Closes the kept-alive connection.
void http_cleanup();
