// One-time password responses (RFC 2289, MD5 variant) for FTP servers that answer USER with an
// S/Key or OPIE challenge: the key computed from seed, passphrase and sequence number, and its
// six-word form from the standard dictionary.
//
// State: the text of the last response, kept for skey_response's callers. Nothing blocks.
#pragma once

#include <string>
#include <string_view>

// The response to the challenge (`sequence`, `seed`) for `passphrase`: six dictionary words
// separated by single spaces. The seed is hashed exactly as received. The text lives here and
// stays valid until the next call.
const char *skey_response(int sequence, std::string_view seed, std::string_view passphrase);

// The six-word form of the 8-byte `key`, with its two checksum bits.
std::string btoe(const unsigned char key[8]);

// `length` bits (at most 16) of `bytes` starting at bit `start`, most significant bit first.
// `bytes` must hold the byte after the last bit read as well.
unsigned extract(const unsigned char *bytes, int start, int length);
