// Host names and addresses: syntax checks for numeric addresses. No module state.
#include "host.h"

namespace {

constexpr int IPV6_BYTES = 16;
constexpr int IPV4_BYTES = 4;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_group_p(std::string_view group) {
  if (group.empty() || group.size() > 4) return false;
  for (char c : group)
    if (hex_value(c) < 0) return false;
  return true;
}

}  // namespace

bool is_valid_ipv4_address(std::string_view text) {
  int fields = 0;
  int value = 0;
  bool have_digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (value > 255) return false;
      have_digit = true;
    } else if (c == '.') {
      if (!have_digit || ++fields == IPV4_BYTES) return false;
      value = 0;
      have_digit = false;
    } else {
      return false;
    }
  }
  return have_digit && fields == IPV4_BYTES - 1;
}

bool is_valid_ipv6_address(std::string_view text) {
  if (text.empty()) return false;
  size_t pos = 0;
  bool double_colon = false;
  if (text[0] == ':') {
    if (text.size() < 2 || text[1] != ':') return false;
    double_colon = true;
    pos = 2;
  }
  int bytes = 0;
  while (pos < text.size()) {
    size_t colon = text.find(':', pos);
    size_t end = colon == std::string_view::npos ? text.size() : colon;
    std::string_view group = text.substr(pos, end - pos);
    if (group.find('.') != std::string_view::npos) {
      // An embedded IPv4 address can only be the last 32 bits.
      if (end != text.size() || bytes > IPV6_BYTES - IPV4_BYTES) return false;
      if (!is_valid_ipv4_address(group)) return false;
      bytes += IPV4_BYTES;
      break;
    }
    if (!hex_group_p(group) || bytes + 2 > IPV6_BYTES) return false;
    bytes += 2;
    if (end == text.size()) break;
    if (end + 1 == text.size()) return false;  // a single trailing colon
    if (text[end + 1] == ':') {
      if (double_colon) return false;
      double_colon = true;
      pos = end + 2;
    } else {
      pos = end + 1;
    }
  }
  return double_colon ? bytes < IPV6_BYTES : bytes == IPV6_BYTES;
}

bool is_valid_ip_address(std::string_view text) {
  return is_valid_ipv4_address(text) || is_valid_ipv6_address(text);
}
