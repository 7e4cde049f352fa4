// Internationalized URLs: the `iri` record that says which charsets apply to one URL or one
// document, conversion of URL text to UTF-8 (iconv), IDNA conversion of host names (libidn2),
// and the charset-name helpers used by the driver, HTTP and HTML parsing.
//
// No module state. The conversions log at verbose level (and the setters in debug output);
// nothing here blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The charset context travelling with a URL. A plain value: copy it to duplicate.
struct iri {
  std::optional<std::string> uri_encoding;      // charset the URL text is written in
  std::optional<std::string> content_encoding;  // charset of the document it came from
  std::optional<std::string> source_url;        // URL text before conversion to UTF-8
  bool use_utf8 = false;                        // convert URL texts to UTF-8 before parsing
};

// uri_encoding from the `remoteencoding` setting, use_utf8 from the `iri` setting.
iri iri_new();
// Sets uri_encoding to `charset` (absent allowed) unless `remoteencoding` is set and `force` is
// off, or the charset is already the current one (case-insensitively).
void set_uri_encoding(iri &i, const std::optional<std::string> &charset, bool force);
// Sets content_encoding likewise; a set `remoteencoding` always wins.
void set_content_encoding(iri &i, const std::optional<std::string> &charset);

// The charset named after "charset=" (case-insensitive) up to the first blank, when it passes
// check_encoding_name and is not empty.
std::optional<std::string> parse_charset(std::string_view text);
// Every byte is ASCII and not white space; otherwise logs "Encoding ... isn't valid".
bool check_encoding_name(std::string_view name);
// The charset of the current LC_CTYPE locale ("ANSI_X3.4-1968" in the C locale).
std::string find_locale();

// Converts the URL `text` from i.uri_encoding to UTF-8. True when `out` received a text that
// differs from `text`. Only the bytes of 0x80 and above (raw, or %-escaped, together with the
// trail bytes of their characters) are converted; ASCII, and every escape of an ASCII byte that
// is not part of such a character, stay exactly as written. A text without such bytes is never
// converted.
bool remote_to_utf8(const iri &i, std::string_view text, std::string &out);
// Converts `text` from `from_charset` to `to_charset` in the way remote_to_utf8 describes.
// A byte that is invalid in `from_charset` is copied as written (logged once). False, with
// `out` untouched, when the pair is not supported or iconv fails otherwise.
bool do_conversion(const char *to_charset, const char *from_charset, std::string_view text,
                   std::string &out);

// The ASCII (IDNA) form of `host`, converted first from i.uri_encoding unless i.use_utf8 is on.
// std::nullopt, with a verbose message for an IDNA error, when it cannot be made.
std::optional<std::string> idn_encode(const iri &i, std::string_view host);
// The Unicode form of the ASCII host name `host` in the locale's charset, for display only.
std::optional<std::string> idn_decode(std::string_view host);
