#include "ftp-opie.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace {

// The MD5 vectors of RFC 2289 whose seeds are lower-case, so that the seed as received is the
// seed the RFC hashes.
TEST(OneTimePassword, Rfc2289Vectors) {
  struct vector_case {
    const char *passphrase;
    const char *seed;
    int sequence;
    const char *words;
  } cases[] = {
      {"This is a test.", "test", 0, "INCH SEA ANNE LONG AHEM TOUR"},
      {"AbCdEfGhIjK", "alpha1", 0, "FULL PEW DOWN ONCE MORT ARC"},
      {"AbCdEfGhIjK", "alpha1", 1, "FACT HOOF AT FIST SITE KENT"},
      {"AbCdEfGhIjK", "alpha1", 99, "BODE HOP JAKE STOW JUT RAP"},
      {"OTP's are good", "correct", 0, "ULAN NEW ARMY FUSE SUIT EYED"},
      {"OTP's are good", "correct", 1, "SKIM CULT LOB SLAM POE HOWL"},
      {"OTP's are good", "correct", 99, "LONG IVY JULY AJAR BOND LEE"},
  };
  for (const vector_case &vc : cases)
    EXPECT_STREQ(skey_response(vc.sequence, vc.seed, vc.passphrase), vc.words)
        << vc.seed << " " << vc.sequence;
  // The seed is not folded to lower case.
  EXPECT_STRNE(skey_response(0, "TeSt", "This is a test."), "INCH SEA ANNE LONG AHEM TOUR");
}

TEST(OneTimePassword, SequenceZeroIsTheFoldedDigest) {
  std::string secret = std::string("seed") + "pass";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(secret.data(), secret.size(), digest, &len, EVP_md5(), nullptr);
  unsigned char key[8];
  for (int i = 0; i < 8; i++) key[i] = digest[i] ^ digest[i + 8];
  EXPECT_EQ(std::string(skey_response(0, "seed", "pass")), btoe(key));
}

TEST(OneTimePassword, ResponsesAreSixShortWords) {
  for (int sequence : {0, 1, 2, 50, 499}) {
    std::string words = skey_response(sequence, "ke1234", "a long enough passphrase");
    int spaces = 0, letters = 0;
    for (char c : words) {
      if (c == ' ')
        spaces++;
      else if (c >= 'A' && c <= 'Z')
        letters++;
      else
        ADD_FAILURE() << words;
    }
    EXPECT_EQ(spaces, 5) << words;
    EXPECT_GE(letters, 6) << words;
    EXPECT_LE(letters, 24) << words;
  }
}

TEST(OneTimePassword, BitsAndChecksum) {
  const unsigned char bytes[] = {0xA5, 0x0F, 0xF0, 0x00, 0x00};
  EXPECT_EQ(extract(bytes, 0, 4), 0xAu);
  EXPECT_EQ(extract(bytes, 4, 8), 0x50u);
  EXPECT_EQ(extract(bytes, 5, 11), 0x50Fu);
  EXPECT_EQ(extract(bytes, 12, 16), 0xFF00u);
  // All-zero key: six times the first word, checksum 0. All ones: the checksum (32 groups of 3,
  // 96 mod 4 = 0) clears the last word's two low bits, 2047 - 3 = 2044.
  const unsigned char zeros[8] = {};
  EXPECT_EQ(btoe(zeros), "A A A A A A");
  const unsigned char ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(btoe(ones), "YOKE YOKE YOKE YOKE YOKE YEAR");
}

}  // namespace
