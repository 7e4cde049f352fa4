// HTTP authentication: Basic credentials before any challenge, and the answers to Basic, Digest
// and NTLM challenges.
//
// State kept, each a set of "scheme://host:port" keys made on first use and alive until the
// process exits: the servers of the URLs the user gave, and the servers that asked for Basic
// credentials. Credentials go out unasked only to those, so that neither a redirection nor a
// followed link carries them to a server that never asked for them.
#include "http-auth.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>

#include "hash.h"
#include "http-message.h"
#include "log.h"
#include "options.h"
#include "utils.h"

namespace {

// A set of server keys compared ignoring case; made on first use.
struct server_set {
  // Stays without a map until the first add, so a lookup before any registration answers false.
  std::optional<text_map<bool>> keys;
};

server_set user_given_servers;
server_set basic_authed_hosts;

std::string server_key(const url &u) {
  return aprintf("%s://%s:%d", scheme_info(u.scheme).name ? scheme_info(u.scheme).name : "",
                 u.host.c_str(), u.port);
}

bool server_set_contains(const server_set &set, const std::string &key) {
  return set.keys && set.keys->contains(key.c_str());
}

// True when the key was not there yet.
bool server_set_add(server_set &set, const std::string &key) {
  if (!set.keys) set.keys.emplace(1, true);
  // The false result for a known key lets register_basic_auth_host log a server only the first
  // time.
  if (set.keys->contains(key.c_str())) return false;
  set.keys->put(key.c_str(), true);
  return true;
}

// The cast matters for bytes above 127: a negative char passed to isspace is undefined behaviour.
bool space_p(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string md5_hex(std::string_view data) {
  // Sized for the largest digest OpenSSL can produce; MD5 fills 16 bytes, exactly what dump_hash
  // reads.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  return dump_hash(digest);
}

// Matches the scheme as a whole word: "basic realm=x" and "Basic" match "Basic", but "Basically"
// does not. Once the prefix has matched and the sizes differ, a character is known to follow it,
// so the index is in range.
bool scheme_is_p(std::string_view challenge, std::string_view scheme) {
  if (!ascii_istarts_with(challenge, scheme)) return false;
  return challenge.size() == scheme.size() || space_p(challenge[scheme.size()]);
}

// Only the first letter counts, so "Bearer" gives 'B' just as "Basic" does. The challenge must
// therefore have passed known_authentication_scheme_p before a choice is based on this letter.
char scheme_letter(std::string_view challenge) {
  return challenge.empty()
             ? '\0'
             : static_cast<char>(std::toupper(static_cast<unsigned char>(challenge[0])));
}

// The fields own no text, so what they point into must outlive them. An empty optional means the
// parameter was absent, which differs from one present with an empty value: an empty qop is logged
// as unsupported, an absent one is not.
struct digest_challenge {
  std::optional<std::string_view> realm, opaque, nonce, qop, algorithm;
};

digest_challenge parse_digest_challenge(std::string_view challenge) {
  digest_challenge d;
  // Skips the 6 characters of "Digest"; the minimum keeps substr from throwing on a shorter text.
  std::string_view cursor = challenge.substr(std::min<size_t>(6, challenge.size()));
  std::string_view name, value;
  // Unknown parameters are passed over, and when a name is repeated its last value wins.
  while (extract_param(cursor, &name, &value, ',', nullptr)) {
    if (name == "realm")
      d.realm = value;
    else if (name == "opaque")
      d.opaque = value;
    else if (name == "nonce")
      d.nonce = value;
    else if (name == "qop")
      d.qop = value;
    else if (name == "algorithm")
      d.algorithm = value;
  }
  return d;
}

// A qop list ("auth,auth-int") offers "auth" when one of its items, without blanks, is "auth".
bool qop_offers_auth_p(std::string_view qop) {
  // For "auth-int, auth" the first item fails and 9 characters are removed, then " auth" is
  // trimmed and matches. Whole items are compared, so "auth-int" alone does not count as "auth".
  while (true) {
    size_t comma = qop.find(',');
    // Without a comma the position is npos, and substr then takes all the rest as the last item.
    std::string_view item = qop.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "auth") return true;
    if (comma == std::string_view::npos) return false;
    qop.remove_prefix(comma + 1);
  }
}

// A value that would end the header line early cannot go into the answer.
bool header_safe_p(std::string_view text) {
  // The length 3 is given because the set includes a NUL byte, at which a view built from the bare
  // literal would end.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The text of a quoted-string: a double quote or a backslash is written as a quoted pair.
std::string quoted_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string dump_hash(const unsigned char *digest) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 16; ++i) {
    // The high half comes first: byte 0x3f gives "3f".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::string basic_authentication_encode(std::string_view user, std::string_view password) {
  return "Basic " + base64_encode(concat_strings({user, ":", password}));
}

void register_user_given_url(const url &u) { server_set_add(user_given_servers, server_key(u)); }

std::optional<std::string> maybe_send_basic_creds(const url &u, std::string_view user,
                                                  std::string_view password) {
  std::string key = server_key(u);
  // The setting is needed only for servers the user named; a server in basic_authed_hosts gets
  // credentials whether it is on or not.
  if (opt.authnochallenge && server_set_contains(user_given_servers, key)) {
    debug_logprintf("Auth-without-challenge set, sending Basic credentials.\n");
  } else if (server_set_contains(basic_authed_hosts, key)) {
    debug_logprintf("Found %s in basic_authed_hosts.\n", quote(u.host));
  } else {
    if (opt.authnochallenge)
      debug_logprintf("Auth-without-challenge set, but %s was not named by the user.\n",
                      quote(u.host));
    debug_logprintf("Host %s has not issued a general basic challenge.\n", quote(u.host));
    return std::nullopt;
  }
  return basic_authentication_encode(user, password);
}

void register_basic_auth_host(const url &u) {
  if (server_set_add(basic_authed_hosts, server_key(u)))
    debug_logprintf("Inserted %s into basic_authed_hosts\n", quote(u.host));
}

bool known_authentication_scheme_p(std::string_view challenge) {
  return scheme_is_p(challenge, "Basic") || scheme_is_p(challenge, "Digest") ||
         scheme_is_p(challenge, "NTLM");
}

std::string digest_response(std::string_view user, std::string_view password,
                            std::string_view realm, std::string_view nonce, std::string_view cnonce,
                            std::string_view algorithm, std::string_view method,
                            std::string_view path) {
  std::string ha1 = md5_hex(concat_strings({user, ":", realm, ":", password}));
  // The session form hashes the 32 hexadecimal digits of the first hash, not its 16 raw bytes.
  if (algorithm == "MD5-sess") ha1 = md5_hex(concat_strings({ha1, ":", nonce, ":", cnonce}));
  std::string ha2 = md5_hex(concat_strings({method, ":", path}));
  // The count 00000001 and the qop "auth" are hashed here and also written out by
  // digest_authentication_encode; the two places must change together, or the server computes a
  // different response.
  return md5_hex(concat_strings({ha1, ":", nonce, ":00000001:", cnonce, ":auth:", ha2}));
}

std::optional<std::string> digest_authentication_encode(std::string_view challenge,
                                                        std::string_view user,
                                                        std::string_view password,
                                                        std::string_view method,
                                                        std::string_view path, retr_status &error) {
  digest_challenge d = parse_digest_challenge(challenge);
  // Both branches drop the qop after logging, so an unsupported algorithm ends in the same status
  // below as an unusable or absent qop.
  if (d.qop && !qop_offers_auth_p(*d.qop)) {
    logprintf(LOG_UNLESS_QUIET, _("Unsupported quality of protection '%s'.\n"),
              escnonprint(std::string(*d.qop).c_str()));
    d.qop.reset();
  } else if (d.algorithm && *d.algorithm != "MD5" && *d.algorithm != "MD5-sess") {
    logprintf(LOG_UNLESS_QUIET, _("Unsupported algorithm '%s'.\n"),
              escnonprint(std::string(*d.algorithm).c_str()));
    d.qop.reset();
  }
  if (!d.qop) {
    error = ST_AUTH_QOP_UNUSABLE;
    return std::nullopt;
  }
  if (!d.realm || !d.nonce) {
    error = ST_AUTH_ATTR_MISSING;
    return std::nullopt;
  }
  // Covers the outside texts that are copied into the header. The password enters only through the
  // hash, and the client nonce and response consist of hexadecimal digits. Absent parameters are
  // passed over.
  for (std::optional<std::string_view> part :
       {std::optional(user), d.realm, d.nonce, std::optional(path), d.opaque, d.algorithm}) {
    if (part && !header_safe_p(*part)) {
      logputs(LOG_UNLESS_QUIET,
              _("Cannot answer the Digest challenge: a value holds a line break.\n"));
      error = ST_AUTH_FAILED;
      return std::nullopt;
    }
  }

  // A new client nonce for each answer goes with the nonce count, which is always 1.
  std::string cnonce = aprintf("%08x", static_cast<unsigned>(random_number(INT_MAX)));
  std::string response = digest_response(user, password, *d.realm, *d.nonce, cnonce,
                                         d.algorithm.value_or(""), method, path);
  // The hash above took the values unescaped; quoting applies only to the header text. The path
  // must be the same in both.
  std::string value = concat_strings(
      {"Digest username=", quoted_string(user), ", realm=", quoted_string(*d.realm),
       ", nonce=", quoted_string(*d.nonce), ", uri=", quoted_string(path), ", response=\"",
       response, "\", qop=auth, nc=00000001, cnonce=\"", cnonce, "\""});
  // Opaque and algorithm are returned only when the challenge carried them.
  if (d.opaque) value += ", opaque=" + quoted_string(*d.opaque);
  if (d.algorithm) value += ", algorithm=" + quoted_string(*d.algorithm);
  return value;
}

std::optional<std::string> create_authorization_line(std::string_view challenge,
                                                     std::string_view user,
                                                     std::string_view password,
                                                     std::string_view method, std::string_view path,
                                                     ntlm_data &ntlm, bool &finished,
                                                     retr_status &error) {
  // Relies on the three known schemes having different first letters.
  switch (scheme_letter(challenge)) {
    case 'B':
      finished = true;
      return basic_authentication_encode(user, password);
    case 'D':
      finished = true;
      return digest_authentication_encode(challenge, user, password, method, path, error);
    case 'N':
      if (!ntlm_crypto_available_p()) {
        finished = true;
        error = ST_AUTH_FAILED;
        return std::nullopt;
      }
      // A rejected message leaves `error` untouched, so answer_auth_challenge still returns ST_OK,
      // with no authorization value.
      if (!ntlm_input(ntlm, challenge)) {
        finished = true;
        return std::nullopt;
      }
      // NTLM takes several rounds, so `finished` is left to ntlm_output, and the caller must pass
      // the same `ntlm` each time.
      return ntlm_output(ntlm, user, password, finished);
    default:
      finished = true;
      return std::nullopt;
  }
}

retr_status answer_auth_challenge(const std::vector<std::string_view> &challenges, const url &u,
                                  const std::optional<std::string> &user,
                                  const std::optional<std::string> &password,
                                  std::string_view method, ntlm_data &ntlm, auth_exchange &exchange,
                                  std::optional<std::string> &authorization) {
  // Cleared first, so that no early return leaves the value of a previous round behind.
  authorization.reset();
  // A further challenge after a finished exchange means that the answer was refused, so it is not
  // repeated.
  if (exchange.finished || !user || !password) return ST_AUTH_FAILED;

  const std::string_view *chosen = nullptr;
  // The server's order decides, not the strength of the scheme: with "Basic" before "Digest",
  // Basic is answered. If the chosen one cannot be answered, later ones are not tried.
  for (const std::string_view &challenge : challenges) {
    if (known_authentication_scheme_p(challenge)) {
      chosen = &challenge;
      break;
    }
  }
  if (!chosen) {
    logputs(LOG_UNLESS_QUIET, _("Unknown authentication scheme.\n"));
    return ST_AUTH_FAILED;
  }
  char scheme = scheme_letter(*chosen);
  // Basic credentials that were sent unasked and refused would only be refused again.
  if (scheme == 'B' && exchange.basic_sent) return ST_AUTH_FAILED;

  // Must start as ST_OK, since create_authorization_line writes it only on some failures.
  retr_status error = ST_OK;
  authorization = create_authorization_line(*chosen, *user, *password, method, url_full_path(u),
                                            ntlm, exchange.finished, error);
  if (error != ST_OK) {
    authorization.reset();
    return error;
  }
  if (scheme == 'N') exchange.ntlm_used = true;
  // When the URL carries its own user, the server is not remembered here, so this answer does not
  // cause credentials to go out unasked for other URLs on it.
  if (scheme == 'B' && !u.user) register_basic_auth_host(u);
  return ST_OK;
}
