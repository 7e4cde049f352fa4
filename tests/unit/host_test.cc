#include "host.h"

#include <gtest/gtest.h>

namespace {

TEST(AddressSyntax, Ipv4) {
  struct row {
    const char *text;
    bool valid;
  } rows[] = {
      {"1.2.3.4", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"001.02.0003.4", true},
      {"00000255.1.1.1", true},
      {"1.2.3", false},
      {"1.2.3.4.", false},
      {".1.2.3.4", false},
      {"1..2.3", false},
      {"1.2.3.4.5", false},
      {"256.1.1.1", false},
      {"1.2.3.2550", false},
      {"1.2.3.a", false},
      {"1.2.3.-4", false},
      {" 1.2.3.4", false},
      {"", false},
      {"...", false},
      {"::1", false},
  };
  for (const row &r : rows) EXPECT_EQ(is_valid_ipv4_address(r.text), r.valid) << r.text;
}

TEST(AddressSyntax, Ipv6) {
  struct row {
    const char *text;
    bool valid;
  } rows[] = {
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"1:2:3:4:5:6:7:8", true},
      {"FFFF:ffff:0:00:000:0000:1:2", true},
      {"1::8", true},
      {"1:2:3:4:5:6:7::", true},
      {"::2:3:4:5:6:7:8", true},
      {"1::2:3.4.5.6", true},
      {"::ffff:1.2.3.4", true},
      {"::1.2.3.4", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"", false},
      {":", false},
      {":1::", false},
      {"1:", false},
      {"1::2:", false},
      {":::", false},
      {"1:::2", false},
      {"1::2::3", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7", false},
      {"1::2:3:4:5:6:7:8", false},  // "::" must stand for at least one group
      {"12345::", false},
      {"g::", false},
      {"1:2:3:4:5:6:7:1.2.3.4", false},  // more than 12 bytes before the IPv4 part
      {"::1.2.3", false},
      {"::1.2.3.4:5", false},
      {"::256.1.1.1", false},
      {"fe80::1%eth0", false},
      {"1.2.3.4", false},
      {"[::1]", false},
  };
  for (const row &r : rows) EXPECT_EQ(is_valid_ipv6_address(r.text), r.valid) << r.text;
}

TEST(AddressSyntax, EitherFamily) {
  EXPECT_TRUE(is_valid_ip_address("127.0.0.1"));
  EXPECT_TRUE(is_valid_ip_address("::1"));
  EXPECT_FALSE(is_valid_ip_address("localhost"));
  EXPECT_FALSE(is_valid_ip_address("1.2.3.4:80"));
}

// The checks look only at the characters they are given, so a slice of a longer text works.
TEST(AddressSyntax, SliceOfLongerText) {
  std::string_view text = "[::1]:80";
  EXPECT_TRUE(is_valid_ipv6_address(text.substr(1, 3)));
  std::string_view dotted = "1.2.3.45";
  EXPECT_TRUE(is_valid_ipv4_address(dotted.substr(0, 7)));
}

}  // namespace
