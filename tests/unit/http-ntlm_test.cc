/*
 * Checks the NTLM exchange both as a sequence of states and as exact message bytes. ntlm_input
 * takes the server's header value, moves ntlm_data on and keeps the 8-byte challenge; ntlm_output
 * builds the answer that the state calls for and reports through finished whether it was the last.
 * The helpers assemble a server message by hand and take the client's messages apart at fixed
 * little-endian offsets, so the checks do not rely on the layout code under test. Expected
 * responses are written out as hex strings.
 */
#include "http-ntlm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "utils.h"

namespace {

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Taken as unsigned char because a plain char of 0x80 or more may be negative, and c >> 4 would
  // then index before the table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Works on pairs of digits; an odd one at the end is dropped.
std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

// The low byte comes first: 01 82 reads as 0x8201. Both bytes must lie inside m, since operator[]
// does not check.
unsigned get16(const std::string &m, size_t at) {
  return static_cast<unsigned char>(m[at]) | static_cast<unsigned char>(m[at + 1]) << 8;
}

unsigned get32(const std::string &m, size_t at) { return get16(m, at) | get16(m, at + 2) << 16; }

// A server challenge message of `size` bytes (at least 32) carrying `challenge` at offset 24.
std::string challenge_header(const std::string &challenge, size_t size = 48) {
  std::string m(size, '\0');
  // The explicit length keeps the NUL that ends the signature; built from the bare literal, the
  // string would stop after seven characters.
  m.replace(0, 8, std::string("NTLMSSP\0", 8));
  // Low byte of the 32-bit message type; the other three are zero from the fill.
  m[8] = 2;
  // With the next byte this makes the flags 0x8201, the same value AuthenticateMessage expects to
  // find at offset 60 of the reply.
  m[20] = '\x01';
  m[21] = '\x82';
  // The challenge must be 8 bytes long, because replace would otherwise change the size of the
  // message.
  m.replace(24, 8, challenge);
  return "NTLM " + base64_encode(m);
}

// Decodes an "NTLM <base64>" value.
std::string message_of(const std::optional<std::string> &value) {
  // gtest's fatal assertions need a function that returns void, so a missing value is recorded
  // here and the early return keeps it from being dereferenced.
  EXPECT_TRUE(value);
  if (!value) return "";
  EXPECT_EQ(value->rfind("NTLM ", 0), 0u) << *value;
  std::optional<std::string> m = base64_decode(value->substr(5));
  EXPECT_TRUE(m) << *value;
  return m.value_or("");
}

// The text of a security buffer (length, allocated, offset at `at`) of `m`.
std::string buffer_at(const std::string &m, size_t at) {
  EXPECT_EQ(get16(m, at), get16(m, at + 2)) << "allocated length at " << at;
  size_t offset = get16(m, at + 4);
  size_t length = get16(m, at);
  // This does not stop the helper: if it fails, substr shortens the result, or throws when the
  // offset itself lies past the end.
  EXPECT_LE(offset + length, m.size()) << "buffer at " << at;
  return m.substr(offset, length);
}

TEST(Ntlm, NegotiateMessage) {
  ntlm_data ntlm;
  bool finished = false;
  std::string m = message_of(ntlm_output(ntlm, "user", "password", finished));
  EXPECT_EQ(hex(m),
            "4e544c4d53535000"  // "NTLMSSP" NUL
            "01000000"          // type 1
            "02020000"          // flags
            "0000000020000000"  // domain: none, offset 32
            "0000000020000000"  // host: none, offset 32
  );
  EXPECT_FALSE(finished);
  EXPECT_EQ(ntlm.state, NTLM_NONE);
  // Building the first message leaves the state alone; it is ntlm_input that moves on to
  // NTLM_TYPE1. The message is the same in both states and does not depend on user or password.
  ntlm.state = NTLM_TYPE1;
  EXPECT_EQ(message_of(ntlm_output(ntlm, "", "", finished)), m);
  EXPECT_FALSE(finished);
  EXPECT_EQ(ntlm.state, NTLM_TYPE1);
}

TEST(Ntlm, ReadingChallenges) {
  const std::string challenge = unhex("0123456789abcdef");
  const std::string zero(8, '\0');
  // A refused header changes neither state nor nonce. Bare "NTLM" starts the exchange from
  // NTLM_NONE but is refused in the two later states tried. A 40-byte message still leads to
  // NTLM_TYPE2, yet the nonce keeps its old zeros; the 48-byte one fills it.
  struct row {
    const char *name;
    ntlm_state before;
    std::string header;
    bool accepted;
    ntlm_state after;
    std::string nonce;
  } rows[] = {
      {"bare NTLM starts", NTLM_NONE, "NTLM", true, NTLM_TYPE1, zero},
      {"bare NTLM with blanks", NTLM_NONE, "NTLM  \t", true, NTLM_TYPE1, zero},
      {"bare NTLM again", NTLM_TYPE1, "NTLM", false, NTLM_TYPE1, zero},
      {"bare NTLM after the end", NTLM_TYPE3, "NTLM", false, NTLM_TYPE3, zero},
      {"challenge message", NTLM_TYPE1, challenge_header(challenge), true, NTLM_TYPE2, challenge},
      {"challenge without a negotiation", NTLM_NONE, challenge_header(challenge), true, NTLM_TYPE2,
       challenge},
      {"short message keeps the old challenge", NTLM_TYPE1, challenge_header(challenge, 40), true,
       NTLM_TYPE2, zero},
      {"undecodable", NTLM_TYPE1, "NTLM ***", false, NTLM_TYPE1, zero},
      {"case matters", NTLM_NONE, "ntlm", false, NTLM_NONE, zero},
      {"other scheme", NTLM_NONE, "Negotiate", false, NTLM_NONE, zero},
  };
  for (const row &r : rows) {
    ntlm_data ntlm;
    ntlm.state = r.before;
    EXPECT_EQ(ntlm_input(ntlm, r.header), r.accepted) << r.name;
    EXPECT_EQ(ntlm.state, r.after) << r.name;
    // The length is given because the nonce is raw bytes and may contain zeros.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ntlm.nonce), 8), r.nonce) << r.name;
  }
}

// Responses to the server challenge 0123456789abcdef from two published sources: the examples
// of "The NTLM Authentication Protocol and Security Support Provider" (E. Glass, sections on
// the LM and NTLM responses, password "SecREt01") and Microsoft's [MS-NLMP] 4.2.2 (NTLM v1
// authentication, user "User", domain "Domain", password "Password").
TEST(Ntlm, AuthenticateMessage) {
  ASSERT_TRUE(ntlm_crypto_available_p());
  struct row {
    const char *user, *password;
    // The two halves of the user argument. "a/b\\c" is split at the backslash, so the slash before
    // it stays in the domain.
    const char *domain_sent, *user_sent;
    const char *lm, *nt;
  } rows[] = {
      {"user", "SecREt01", "", "user", "c3bb291ad913cd8702723beaecf82ff9eb0b8a50debdf883",
       "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6"},
      {"Domain\\User", "Password", "Domain", "User",
       "98f0c4d0369b4567fea66138811999832e6e9354604419db",
       "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"},
      {"DOM\\user1", "SecREt01", "DOM", "user1", "c3bb291ad913cd8702723beaecf82ff9eb0b8a50debdf883",
       "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6"},
      {"DOM/user1", "Password", "DOM", "user1", "98f0c4d0369b4567fea66138811999832e6e9354604419db",
       "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"},
      {"a/b\\c", "Password", "a/b", "c", "98f0c4d0369b4567fea66138811999832e6e9354604419db",
       "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"},
  };
  for (const row &r : rows) {
    ntlm_data ntlm;
    ASSERT_TRUE(ntlm_input(ntlm, challenge_header(unhex("0123456789abcdef"))));
    bool finished = false;
    std::string m = message_of(ntlm_output(ntlm, r.user, r.password, finished));
    EXPECT_TRUE(finished);
    EXPECT_EQ(ntlm.state, NTLM_TYPE3);
    // The separator is not sent. For "Domain\\User" the names take 10 bytes: the domain is at 64,
    // the user at 70, the LM response at 74 and the NT response at 98, and the message ends at
    // 122.
    size_t names = strlen(r.domain_sent) + strlen(r.user_sent);
    ASSERT_EQ(m.size(), 64 + names + 48) << r.user;
    EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(get32(m, 8), 3u);
    EXPECT_EQ(get16(m, 32), 64u) << "domain offset";
    EXPECT_EQ(get16(m, 40), 64 + strlen(r.domain_sent)) << "user offset";
    EXPECT_EQ(get16(m, 16), 64 + names) << "LM offset";
    EXPECT_EQ(get16(m, 24), 64 + names + 24) << "NT offset";
    EXPECT_EQ(buffer_at(m, 28), r.domain_sent);
    EXPECT_EQ(buffer_at(m, 36), r.user_sent);
    EXPECT_EQ(hex(buffer_at(m, 12)), r.lm) << r.password;
    EXPECT_EQ(hex(buffer_at(m, 20)), r.nt) << r.password;
    EXPECT_EQ(buffer_at(m, 44), "") << "host";
    EXPECT_EQ(get16(m, 48), 64 + names) << "host offset";
    EXPECT_EQ(get16(m, 56), m.size()) << "total length";
    EXPECT_EQ(hex(m.substr(60, 4)), "01820000") << "flags";
    // The offsets and the total length were read as 16 bits above. The two bytes after each must
    // be zero, so that reading them as 32 bits gives the same numbers.
    for (size_t at : {18, 26, 34, 42, 50, 52, 54, 58})
      EXPECT_EQ(get16(m, at), 0u) << "reserved at " << at;
  }
}

TEST(Ntlm, LmResponseIgnoresCaseAndLengthBeyondFourteen) {
  ASSERT_TRUE(ntlm_crypto_available_p());
  // Gives the LM response first and the NT response second, both for the same challenge, so that
  // differences come from the password alone.
  auto lm_of = [](const char *password) {
    ntlm_data ntlm;
    EXPECT_TRUE(ntlm_input(ntlm, challenge_header(unhex("0123456789abcdef"))));
    bool finished = false;
    std::string m = message_of(ntlm_output(ntlm, "u", password, finished));
    return std::make_pair(buffer_at(m, 12), buffer_at(m, 20));
  };
  EXPECT_EQ(lm_of("secret01").first, lm_of("SecREt01").first);
  EXPECT_NE(lm_of("secret01").second, lm_of("SecREt01").second);
  // Cut to 14 characters and put in upper case, the first password becomes the second.
  EXPECT_EQ(lm_of("abcdefghijklmnXYZ").first, lm_of("ABCDEFGHIJKLMN").first);
  EXPECT_NE(lm_of("").first, lm_of("a").first);
}

TEST(Ntlm, NothingToSendAfterTheLastMessageOrWhenTooLong) {
  ntlm_data ntlm;
  ntlm.state = NTLM_TYPE3;
  bool finished = false;
  EXPECT_FALSE(ntlm_output(ntlm, "u", "p", finished));
  // finished is set although nothing is returned, so the caller knows that the exchange is over.
  EXPECT_TRUE(finished);

  // 64 header bytes, the names and two 24-byte responses must fit in 256 bytes.
  for (size_t names : {144u, 145u}) {
    ntlm_data fresh;
    ASSERT_TRUE(ntlm_input(fresh, challenge_header(unhex("0123456789abcdef"))));
    finished = false;
    // The domain takes one byte and the user the other names - 1. With 144 the message is 64 + 144
    // + 48 = 256 bytes and just fits; with 145 no value comes back, but finished is still set.
    std::string user = "D\\" + std::string(names - 1, 'u');
    std::optional<std::string> value = ntlm_output(fresh, user, "p", finished);
    EXPECT_TRUE(finished) << names;
    EXPECT_EQ(value.has_value(), names == 144) << names;
    if (value) {
      EXPECT_EQ(message_of(value).size(), 256u);
    }
  }
}

}  // namespace
