// Internationalized URLs: the `iri` charset context, conversion of URL text to UTF-8 with
// iconv, IDNA host names with libidn2, and charset-name parsing and checking.
//
// No module state: every conversion opens its own iconv descriptor and closes it.
//
// URL conversion never touches the ASCII structure of a URL. Only characters that start with a
// byte of 0x80 or above (raw or %-escaped) are converted; everything else, escapes of "/", "?",
// "#", "@" and "%" included, is copied exactly as written, so converting cannot change what a
// URL means however the locale is set.
#include "iri.h"

#include <iconv.h>
#include <idn2.h>
#include <langinfo.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "log.h"
#include "options.h"
#include "utils.h"

namespace {

// Bytes that delimit URL components; written raw, they never join a multibyte character.
constexpr std::string_view URL_RESERVED = "$&+,/;=?#:@[]";
// The longest character, in bytes, of any charset iconv knows (GB18030, UTF-8: 4).
constexpr size_t MAX_CHAR_BYTES = 6;

constexpr int IDN_FLAGS = IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES;

bool same_charset_p(const std::optional<std::string> &a, const std::optional<std::string> &b) {
  if (!a || !b) return !a && !b;
  return ascii_iequals(*a, *b);
}

// One byte of a URL text: written raw, or as a %XX escape.
struct url_unit {
  unsigned char byte;
  size_t offset;  // where it is written in the text
  size_t length;  // 1, or 3 for an escape
  bool escaped;
};

std::vector<url_unit> split_units(std::string_view text) {
  std::vector<url_unit> units;
  for (size_t k = 0; k < text.size();) {
    if (text[k] == '%' && k + 2 < text.size()) {
      int hi = hex_digit_value(text[k + 1]), lo = hex_digit_value(text[k + 2]);
      if (hi >= 0 && lo >= 0) {
        units.push_back({static_cast<unsigned char>(hi * 16 + lo), k, 3, true});
        k += 3;
        continue;
      }
    }
    units.push_back({static_cast<unsigned char>(text[k]), k, 1, false});
    k++;
  }
  return units;
}

bool high_byte_p(const url_unit &u) { return u.byte >= 0x80; }

// A unit that may continue a multibyte character begun by a high byte (the trail bytes of
// Shift_JIS, Big5 or GBK can be ASCII): anything but a raw delimiter or a raw "%".
bool trail_unit_p(const url_unit &u) {
  if (u.escaped || high_byte_p(u)) return true;
  return u.byte != '%' && URL_RESERVED.find(static_cast<char>(u.byte)) == std::string_view::npos;
}

bool has_high_byte_p(std::string_view text) {
  for (const url_unit &u : split_units(text))
    if (high_byte_p(u)) return true;
  return false;
}

bool has_raw_high_byte_p(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return true;
  return false;
}

class converter {
 public:
  converter(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
  ~converter() {
    if (ok()) iconv_close(cd_);
  }
  converter(const converter &) = delete;
  converter &operator=(const converter &) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

enum char_result { CHAR_CONVERTED, CHAR_INVALID, CHAR_ERROR };

// Converts the one character that starts at units[first], taking as few units as make a
// complete character. On CHAR_CONVERTED, `used` is the number of units taken and the converted
// bytes are appended to `out`; CHAR_ERROR leaves errno set.
char_result convert_char(iconv_t cd, const std::vector<url_unit> &units, size_t first, size_t &used,
                         std::string &out) {
  std::string bytes;
  std::vector<char> buffer(4 * MAX_CHAR_BYTES + 1);
  for (size_t k = first; k < units.size() && bytes.size() < MAX_CHAR_BYTES; k++) {
    if (k > first && !trail_unit_p(units[k])) break;
    bytes += static_cast<char>(units[k].byte);
    for (;;) {
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      char *in = bytes.data();
      size_t in_left = bytes.size();
      char *o = buffer.data();
      size_t o_left = buffer.size();
      size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
      if (rc != static_cast<size_t>(-1)) rc = iconv(cd, nullptr, nullptr, &o, &o_left);
      if (rc != static_cast<size_t>(-1)) {
        out.append(buffer.data(), o - buffer.data());
        used = k - first + 1;
        return CHAR_CONVERTED;
      }
      if (errno != E2BIG) break;
      buffer.resize(buffer.size() * 2 + 1);
    }
    if (errno == EILSEQ) return CHAR_INVALID;
    if (errno != EINVAL) return CHAR_ERROR;
    // EINVAL: an incomplete character; try again with the next unit.
  }
  return CHAR_INVALID;
}

}  // namespace

iri iri_new() {
  iri i;
  i.uri_encoding = opt.remoteencoding;
  i.use_utf8 = opt.iri;
  return i;
}

void set_uri_encoding(iri &i, const std::optional<std::string> &charset, bool force) {
  // Asked once per extracted link: the quoting is not worth doing for a log that is off.
  if (opt.debug) debug_logprintf("URI encoding = %s\n", charset ? quote(*charset) : "None");
  if (!force && opt.remoteencoding) return;
  if (same_charset_p(i.uri_encoding, charset)) return;
  i.uri_encoding = charset;
}

void set_content_encoding(iri &i, const std::optional<std::string> &charset) {
  if (opt.debug) debug_logprintf("URI content encoding = %s\n", charset ? quote(*charset) : "None");
  if (opt.remoteencoding) return;
  if (same_charset_p(i.content_encoding, charset)) return;
  i.content_encoding = charset;
}

std::optional<std::string> parse_charset(std::string_view text) {
  constexpr std::string_view key = "charset=";
  size_t found = std::string_view::npos;
  for (size_t k = 0; k + key.size() <= text.size(); k++) {
    if (ascii_iequals(text.substr(k, key.size()), key)) {
      found = k;
      break;
    }
  }
  if (found == std::string_view::npos) return std::nullopt;
  std::string_view name = text.substr(found + key.size());
  size_t end = 0;
  while (end < name.size() && !ascii_space_p(name[end])) end++;
  name = name.substr(0, end);
  // An empty name would make iconv take the locale's charset: treat it as no charset.
  if (name.empty() || !check_encoding_name(name)) return std::nullopt;
  return std::string(name);
}

bool check_encoding_name(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80 || ascii_space_p(c)) {
      logprintf(LOG_IF_VERBOSE, _("Encoding %s isn't valid\n"), quote(name));
      return false;
    }
  }
  return true;
}

std::string find_locale() { return nl_langinfo(CODESET); }

bool do_conversion(const char *to_charset, const char *from_charset, std::string_view text,
                   std::string &out) {
  converter cd(to_charset, from_charset);
  if (!cd.ok()) {
    logprintf(LOG_IF_VERBOSE, _("Conversion from %s to %s isn't supported\n"),
              quote_n(0, from_charset), quote_n(1, to_charset));
    return false;
  }
  const std::vector<url_unit> units = split_units(text);
  std::string result;
  bool invalid_reported = false;
  for (size_t k = 0; k < units.size();) {
    const url_unit &u = units[k];
    if (!high_byte_p(u)) {
      result.append(text.substr(u.offset, u.length));
      k++;
      continue;
    }
    size_t used = 0;
    char_result r = convert_char(cd.get(), units, k, used, result);
    if (r == CHAR_ERROR) {
      logprintf(LOG_IF_VERBOSE, _("Unhandled errno %d\n"), errno);
      return false;
    }
    if (r == CHAR_INVALID) {
      if (!invalid_reported) {
        logputs(LOG_IF_VERBOSE, _("Incomplete or invalid multibyte sequence encountered\n"));
        invalid_reported = true;
      }
      // Kept as written: an escape stays an escape.
      result.append(text.substr(u.offset, u.length));
      used = 1;
    }
    k += used;
  }
  // A text with "@" may carry a password.
  if (text.find('@') == std::string_view::npos && result.find('@') == std::string::npos) {
    const std::string input(text);
    logprintf(LOG_IF_VERBOSE, _("converted '%s' (%s) -> '%s' (%s)\n"), input.c_str(), from_charset,
              result.c_str(), to_charset);
  }
  out = std::move(result);
  return true;
}

bool remote_to_utf8(const iri &i, std::string_view text, std::string &out) {
  if (!i.uri_encoding) return false;
  // Pure ASCII is the same text in every charset this is used with.
  if (!has_high_byte_p(text)) return false;
  if (ascii_iequals(*i.uri_encoding, "UTF-8")) {
    // Already UTF-8; a raw byte still makes the host name go through IDNA after re-encoding.
    if (!has_raw_high_byte_p(text)) return false;
    out = std::string(text);
    return true;
  }
  std::string converted;
  if (!do_conversion("UTF-8", i.uri_encoding->c_str(), text, converted)) return false;
  if (converted == text) return false;
  out = std::move(converted);
  return true;
}

std::optional<std::string> idn_encode(const iri &i, std::string_view host) {
  std::string utf8;
  if (i.use_utf8)
    utf8 = host;
  else if (!remote_to_utf8(i, host, utf8))
    return std::nullopt;

  auto to_ascii = [&utf8](int flags, std::string &ascii) {
    char *out = nullptr;
    int rc = idn2_to_ascii_8z(utf8.c_str(), &out, flags);
    if (rc == IDN2_OK) ascii = out;
    idn2_free(out);
    return rc;
  };
  std::string ascii;
  int rc = to_ascii(IDN_FLAGS, ascii);
  if (rc == IDN2_OK) {
    // libidn2 drops the characters the STD3 rules forbid ("a_b" gives "ab") instead of
    // refusing the name; a host must never silently become another one.
    std::string unrestricted;
    if (to_ascii(IDN_FLAGS & ~IDN2_USE_STD3_ASCII_RULES, unrestricted) != IDN2_OK ||
        unrestricted != ascii)
      rc = IDN2_DISALLOWED;
  }
  if (rc != IDN2_OK) {
    logprintf(LOG_IF_VERBOSE, _("idn_encode failed (%d): %s\n"), rc, quote(idn2_strerror(rc)));
    return std::nullopt;
  }
  return ascii;
}

std::optional<std::string> idn_decode(std::string_view host) {
  const std::string name(host);
  char *out = nullptr;
  int rc = idn2_to_unicode_8zlz(name.c_str(), &out, IDN2_USE_STD3_ASCII_RULES);
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
  if (rc != IDN2_OK) {
    logprintf(LOG_IF_VERBOSE, _("idn_decode failed (%d): %s\n"), rc, quote(idn2_strerror(rc)));
    return std::nullopt;
  }
  return std::string(out);
}
