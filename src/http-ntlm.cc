// NTLM version 1 for HTTP: the challenge reader, the negotiate and authenticate messages, and
// the LM and NT responses (DES over the server challenge with keys made from the password).
//
// State kept: the MD4 digest and the DES-ECB cipher fetched from the crypto library on first use,
// alive until the process exits. The exchange state itself belongs to the caller (ntlm_data).
#include "http-ntlm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "log.h"
#include "utils.h"

namespace {

// Every message is built within this size, which bounds the domain and user that can be sent.
constexpr size_t NTLM_BUFFER_SIZE = 256;
constexpr size_t TYPE3_HEADER_SIZE = 64;
constexpr size_t RESPONSE_SIZE = 24;
constexpr size_t CHALLENGE_OFFSET = 24;
constexpr size_t MIN_CHALLENGE_MESSAGE = 48;

// The constant that the LM hash encrypts with the two halves of the password.
constexpr unsigned char LM_MAGIC[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};

struct md_freer {
  void operator()(EVP_MD *md) const { EVP_MD_free(md); }
};
struct cipher_freer {
  void operator()(EVP_CIPHER *cipher) const { EVP_CIPHER_free(cipher); }
};
struct cipher_ctx_freer {
  void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct md_ctx_freer {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

struct provider_unloader {
  void operator()(OSSL_PROVIDER *provider) const { OSSL_PROVIDER_unload(provider); }
};

struct ntlm_primitives {
  // First, so that it is unloaded after what was fetched from it is released.
  std::unique_ptr<OSSL_PROVIDER, provider_unloader> legacy;
  std::unique_ptr<EVP_MD, md_freer> md4;
  std::unique_ptr<EVP_CIPHER, cipher_freer> des;
  bool usable() const { return md4 && des; }
};

void fetch_primitives(ntlm_primitives &p) {
  p.md4.reset(EVP_MD_fetch(nullptr, "MD4", nullptr));
  p.des.reset(EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr));
}

ntlm_primitives load_primitives() {
  ntlm_primitives p;
  fetch_primitives(p);
  if (!p.usable()) {
    // OpenSSL 3 keeps MD4 and DES in its "legacy" provider; loading it with the fallbacks
    // retained leaves the "default" provider (and so TLS) as it was.
    p.legacy.reset(OSSL_PROVIDER_try_load(nullptr, "legacy", 1));
    if (p.legacy) fetch_primitives(p);
  }
  // Failed fetches leave errors queued that the TLS code must not mistake for its own.
  ERR_clear_error();
  if (!p.usable())
    logputs(LOG_UNLESS_QUIET,
            _("NTLM authentication is not available: the crypto library provides no MD4 or "
              "DES.\n"));
  return p;
}

const ntlm_primitives &primitives() {
  // Initialised first so that the library's exit-time clean-up runs after the release of what
  // was fetched from it.
  OPENSSL_init_crypto(0, nullptr);
  static const ntlm_primitives p = load_primitives();
  return p;
}

// Spreads 56 key bits over 8 bytes and gives each byte odd parity, as DES keys expect.
void des_key_from_7(const unsigned char *in, unsigned char key[8]) {
  key[0] = in[0];
  for (int i = 1; i < 7; ++i)
    key[i] = static_cast<unsigned char>((in[i - 1] << (8 - i)) | (in[i] >> i));
  key[7] = static_cast<unsigned char>(in[6] << 1);
  for (int i = 0; i < 8; ++i) {
    unsigned char b = key[i] & 0xFE;
    int ones = __builtin_popcount(b);
    key[i] = static_cast<unsigned char>(b | ((ones % 2 == 0) ? 1 : 0));
  }
}

bool des_encrypt(const unsigned char *key7, const unsigned char block[8], unsigned char out[8]) {
  unsigned char key[8];
  des_key_from_7(key7, key);
  std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_freer> ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  return ctx && EVP_EncryptInit_ex2(ctx.get(), primitives().des.get(), key, nullptr, nullptr) &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) &&
         EVP_EncryptUpdate(ctx.get(), out, &length, block, 8) && length == 8 &&
         EVP_EncryptFinal_ex(ctx.get(), out + length, &final_length);
}

// The 24-byte response: the 16-byte hash padded with zeros to three 7-byte keys, each of which
// encrypts the server challenge.
bool challenge_response(const unsigned char hash[16], const unsigned char challenge[8],
                        unsigned char out[RESPONSE_SIZE]) {
  unsigned char keys[21] = {};
  memcpy(keys, hash, 16);
  return des_encrypt(keys, challenge, out) && des_encrypt(keys + 7, challenge, out + 8) &&
         des_encrypt(keys + 14, challenge, out + 16);
}

bool lm_response(std::string_view password, const unsigned char challenge[8],
                 unsigned char out[RESPONSE_SIZE]) {
  unsigned char upper[14] = {};
  for (size_t i = 0; i < password.size() && i < sizeof upper; ++i)
    upper[i] = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(password[i])));
  unsigned char hash[16];
  return des_encrypt(upper, LM_MAGIC, hash) && des_encrypt(upper + 7, LM_MAGIC, hash + 8) &&
         challenge_response(hash, challenge, out);
}

bool nt_response(std::string_view password, const unsigned char challenge[8],
                 unsigned char out[RESPONSE_SIZE]) {
  // Each byte widened to UTF-16LE, without any charset conversion.
  std::string wide;
  for (char c : password) {
    wide += c;
    wide += '\0';
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hash_length = 0;
  std::unique_ptr<EVP_MD_CTX, md_ctx_freer> ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestInit_ex2(ctx.get(), primitives().md4.get(), nullptr) &&
         EVP_DigestUpdate(ctx.get(), wide.data(), wide.size()) &&
         EVP_DigestFinal_ex(ctx.get(), hash, &hash_length) && hash_length == 16 &&
         challenge_response(hash, challenge, out);
}

void put16(std::string &message, size_t at, size_t value) {
  message[at] = static_cast<char>(value & 0xFF);
  message[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string &message, size_t at, size_t value) {
  put16(message, at, value & 0xFFFF);
  put16(message, at + 2, (value >> 16) & 0xFFFF);
}

// A security buffer: length, allocated length (the same) and offset.
void put_buffer(std::string &message, size_t at, size_t length, size_t offset) {
  put16(message, at, length);
  put16(message, at + 2, length);
  put16(message, at + 4, offset);
}

std::string negotiate_message() {
  std::string message(32, '\0');
  memcpy(message.data(), "NTLMSSP", 8);
  put32(message, 8, 1);
  put32(message, 12, 0x0202);      // OEM strings, NTLM
  put_buffer(message, 16, 0, 32);  // no domain
  put_buffer(message, 24, 0, 32);  // no host
  return message;
}

std::optional<std::string> authenticate_message(const ntlm_data &ntlm, std::string_view user,
                                                std::string_view password) {
  std::string_view domain;
  size_t split = user.find('\\');
  if (split == std::string_view::npos) split = user.find('/');
  if (split != std::string_view::npos) {
    domain = user.substr(0, split);
    user = user.substr(split + 1);
  }
  const size_t lm_offset = TYPE3_HEADER_SIZE + domain.size() + user.size();
  const size_t nt_offset = lm_offset + RESPONSE_SIZE;
  const size_t total = nt_offset + RESPONSE_SIZE;
  if (total > NTLM_BUFFER_SIZE) {
    debug_logprintf("NTLM domain and user name too long for the type-3 message.\n");
    return std::nullopt;
  }
  unsigned char lm[RESPONSE_SIZE];
  unsigned char nt[RESPONSE_SIZE];
  if (!lm_response(password, ntlm.nonce, lm) || !nt_response(password, ntlm.nonce, nt))
    return std::nullopt;

  std::string message(TYPE3_HEADER_SIZE, '\0');
  memcpy(message.data(), "NTLMSSP", 8);
  put32(message, 8, 3);
  put_buffer(message, 12, RESPONSE_SIZE, lm_offset);
  put_buffer(message, 20, RESPONSE_SIZE, nt_offset);
  put_buffer(message, 28, domain.size(), TYPE3_HEADER_SIZE);
  put_buffer(message, 36, user.size(), TYPE3_HEADER_SIZE + domain.size());
  put_buffer(message, 44, 0, lm_offset);  // no host
  put16(message, 56, total);
  message[60] = '\x01';
  message[61] = '\x82';
  message.append(domain);
  message.append(user);
  message.append(reinterpret_cast<const char *>(lm), RESPONSE_SIZE);
  message.append(reinterpret_cast<const char *>(nt), RESPONSE_SIZE);
  return message;
}

}  // namespace

bool ntlm_crypto_available_p() { return primitives().usable(); }

bool ntlm_input(ntlm_data &ntlm, std::string_view header) {
  if (header.substr(0, 4) != "NTLM") return false;
  header.remove_prefix(4);
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t'))
    header.remove_prefix(1);

  if (!header.empty()) {
    debug_logprintf("Received a type-2 NTLM message.\n");
    std::optional<std::string> message = base64_decode(header);
    if (!message) return false;
    ntlm.state = NTLM_TYPE2;
    if (message->size() >= MIN_CHALLENGE_MESSAGE)
      memcpy(ntlm.nonce, message->data() + CHALLENGE_OFFSET, sizeof ntlm.nonce);
    return true;
  }
  if (ntlm.state != NTLM_NONE) {
    debug_logprintf("Unexpected empty NTLM message.\n");
    return false;
  }
  debug_logprintf("Empty NTLM message, starting transaction.\n");
  ntlm.state = NTLM_TYPE1;
  return true;
}

std::optional<std::string> ntlm_output(ntlm_data &ntlm, std::string_view user,
                                       std::string_view password, bool &finished) {
  switch (ntlm.state) {
    case NTLM_NONE:
    case NTLM_TYPE1:
      debug_logprintf("Creating a type-1 NTLM message.\n");
      return "NTLM " + base64_encode(negotiate_message());
    case NTLM_TYPE2: {
      debug_logprintf("Creating a type-3 NTLM message.\n");
      finished = true;
      std::optional<std::string> message = authenticate_message(ntlm, user, password);
      if (!message) return std::nullopt;
      ntlm.state = NTLM_TYPE3;
      return "NTLM " + base64_encode(*message);
    }
    case NTLM_TYPE3:
      break;
  }
  finished = true;
  return std::nullopt;
}
