// HTTP authentication for the transaction: Basic credentials sent before any challenge, and the
// choice and answer of a "WWW-Authenticate" challenge (Basic, Digest with MD5 or MD5-sess and
// qop "auth", NTLM through http-ntlm).
//
// State: two sets of servers, each keyed by scheme, host and port, made on first use and kept
// until the process exits: the servers the user named (the URLs of the command line and of the
// input file), and the servers that asked for Basic credentials. Nothing here blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exits.h"
#include "http-ntlm.h"
#include "url.h"

// "Basic " and the Base64 of user ":" password.
std::string basic_authentication_encode(std::string_view user, std::string_view password);

// Records the server of a URL the user gave (command line or input file): with the
// `authnochallenge` setting, only such servers get Basic credentials before they ask. The driver
// calls it for every such URL before retrieving it; URLs reached by redirection or by following
// links must not be registered.
void register_user_given_url(const url &u);

// The "Authorization" value to send with the first request to `u`'s server before any challenge,
// or none: with the `authnochallenge` setting for a server the user named, or for a server that
// asked for Basic credentials earlier in the run (register_basic_auth_host). The caller asks only
// when it has both credentials and the URL carries no user of its own or `authnochallenge` is on.
std::optional<std::string> maybe_send_basic_creds(const url &u, std::string_view user,
                                                  std::string_view password);

// Remembers that `u`'s server (scheme, host and port) asked for Basic credentials.
void register_basic_auth_host(const url &u);

// The challenge begins with "Basic", "Digest" or "NTLM" in any case, followed by white space or
// its end.
bool known_authentication_scheme_p(std::string_view challenge);

// The answer to a known challenge, by its scheme: Basic and Digest set `finished` (no further
// challenge is expected); NTLM advances `ntlm` and sets `finished` once its last message is made,
// or when the challenge is rejected (then no value comes back). `error`, ST_OK on entry, receives
// the status of a challenge that cannot be answered; no value comes back then either.
std::optional<std::string> create_authorization_line(std::string_view challenge,
                                                     std::string_view user,
                                                     std::string_view password,
                                                     std::string_view method, std::string_view path,
                                                     ntlm_data &ntlm, bool &finished,
                                                     retr_status &error);

// The Digest answer to `challenge` (a "Digest ..." value) for a request of `method` on `path`,
// with a fresh client nonce. None, with `error` set to ST_AUTH_QOP_UNUSABLE (no usable qop, or an
// algorithm other than MD5 and MD5-sess; both logged) or ST_AUTH_ATTR_MISSING (no realm or
// nonce), or ST_AUTH_FAILED (a value that cannot be carried in a header).
std::optional<std::string> digest_authentication_encode(std::string_view challenge,
                                                        std::string_view user,
                                                        std::string_view password,
                                                        std::string_view method,
                                                        std::string_view path, retr_status &error);

// The Digest "response" value for qop "auth" and nonce count 00000001 (RFC 2617, 3.2.2.1);
// `algorithm` "MD5-sess" makes the session form of HA1, anything else the plain MD5 form.
std::string digest_response(std::string_view user, std::string_view password,
                            std::string_view realm, std::string_view nonce, std::string_view cnonce,
                            std::string_view algorithm, std::string_view method,
                            std::string_view path);

// A 16-byte digest as 32 lower-case hexadecimal digits.
std::string dump_hash(const unsigned char *digest);

// What one transaction has done about authentication so far.
struct auth_exchange {
  bool basic_sent = false;  // Basic credentials went out before any challenge
  bool finished = false;    // an answer was sent after which no further challenge is expected
  bool ntlm_used = false;   // an NTLM message was sent
};

// The answer to a 401: `challenges` are the "WWW-Authenticate" values in the order received.
// ST_OK means that the request is to be sent again, with `authorization` (when it has a value)
// as its "Authorization" header; any other status ends the transaction with it. A Basic answer
// for a URL without a user of its own remembers the server (register_basic_auth_host).
retr_status answer_auth_challenge(const std::vector<std::string_view> &challenges, const url &u,
                                  const std::optional<std::string> &user,
                                  const std::optional<std::string> &password,
                                  std::string_view method, ntlm_data &ntlm, auth_exchange &exchange,
                                  std::optional<std::string> &authorization);
