// Shared helpers that are not about one protocol: file utilities, accept/reject rules, pattern
// dialects, number and time texts, sleeping, randomness, time limits, backgrounding, and small
// text/list/set functions.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// True when `path` can be stat'ed (symbolic links followed).
bool file_exists_p(const char *path);

// `path` itself when it does not exist, else `path` + "." + the smallest free number from 1.
std::string unique_name(const std::string &path);

// Opens `path` for writing with exclusive creation (fails when it exists), mode bits 0666 before
// the umask; the stream is "wb" when `binary`, else "w". Null with errno set on failure.
FILE *fopen_excl(const char *path, bool binary);

// Creates and opens a file that did not exist, named by unique_name(base), retrying when another
// process takes the name first. On success `*name_out` (if given) receives the name used; on
// failure it is cleared, errno tells why, and the result is null. The caller closes the stream.
FILE *unique_create(const std::string &base, bool binary, std::string *name_out);

// Splits at every ","; white space after each comma is skipped, white space before one stays.
// An empty text gives the empty list.
std::vector<std::string> sepstring(std::string_view text);
