// Host names and addresses. For now this module holds only the syntax checks for numeric
// addresses that URL parsing and certificate matching need; it keeps no state.
#pragma once

#include <string_view>

// Dotted-quad IPv4: four decimal fields of one or more digits, each at most 255 (leading zeros
// allowed), separated by single dots, nothing else.
bool is_valid_ipv4_address(std::string_view text);
// Textual IPv6 (RFC 4291, section 2.2) without a zone suffix: hex groups of 1-4 digits, at most
// one "::", optionally ending in a dotted IPv4 address.
bool is_valid_ipv6_address(std::string_view text);
// Either of the above on the whole text.
bool is_valid_ip_address(std::string_view text);
