// NTLM (version 1) authentication over one kept-alive HTTP connection: reading the server's
// challenges and making the negotiate (type 1) and authenticate (type 3) messages with their LM
// and NT responses.
//
// The exchange state lives in the caller's connection record (ntlm_data); this module keeps only
// the MD4 and DES implementations fetched from the crypto library on first use (loading its
// "legacy" provider when the defaults lack them), alive until the process exits. Nothing here
// blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

enum ntlm_state {
  NTLM_NONE = 0,   // nothing yet
  NTLM_TYPE1 = 1,  // a bare "NTLM" challenge came: the negotiate message is to be sent
  NTLM_TYPE2 = 2,  // the server's challenge message arrived
  NTLM_TYPE3 = 3   // the authenticate message was sent
};

struct ntlm_data {
  ntlm_state state = NTLM_NONE;
  unsigned char nonce[8] = {};  // the server challenge of the last type-2 message
};

// Takes one "WWW-Authenticate" value that must begin with "NTLM" (case-sensitive). A bare
// "NTLM" starts an exchange (only from NTLM_NONE); "NTLM <base64>" is the server's challenge
// message. False when the value is rejected: not NTLM, undecodable, or an unexpected bare one.
bool ntlm_input(ntlm_data &ntlm, std::string_view header);

// The "Authorization" value for the current state ("NTLM " and the Base64 of the message), or
// none. Before a challenge message it is the negotiate message and `finished` is untouched;
// after one it is the authenticate message, the state becomes NTLM_TYPE3 and `finished` is set.
// A user "DOMAIN\user" (else "DOMAIN/user") is split into domain and user. From NTLM_TYPE3, and
// when the domain and user do not fit the 256-byte message, none comes back and `finished` is set.
// The authenticate message needs ntlm_crypto_available_p().
std::optional<std::string> ntlm_output(ntlm_data &ntlm, std::string_view user,
                                       std::string_view password, bool &finished);

// True when the crypto library provides MD4 and DES-ECB. The first call fetches them (loading
// the "legacy" provider if needed); when that fails it logs why once, and every call is false.
bool ntlm_crypto_available_p();
