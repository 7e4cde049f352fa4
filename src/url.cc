// URLs: scheme table, character classes and %-escaping, parsing into the `url` record and
// printing it back, and the text-level operations on URL strings (merging, path simplification,
// comparison, shorthand rewriting), and the syntax of numeric host addresses. is_robots_txt_url
// lives here too, beside the comparison it rests on, so that modules below robots exclusion (the
// spider's report) can ask it.
//
// State: the scheme table; only its SCHF_DISABLED bits change, through scheme_disable.
#include "url.h"

#include <langinfo.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "iri.h"
#include "log.h"
#include "options.h"
#include "utils.h"

// ---------------------------------------------------------------------------------------------
// Numeric host addresses (RFC 3986 IPv4address and IPv6address, RFC 4291 section 2.2)

namespace {

constexpr int IPV6_BYTES = 16;
constexpr int IPV4_BYTES = 4;

bool hex_group_p(std::string_view group) {
  if (group.empty() || group.size() > 4) return false;
  for (char c : group)
    if (hex_digit_value(c) < 0) return false;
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

namespace {

std::array<scheme_entry, 4> supported_schemes = {{
    {"http", "http://", 80, SCHF_QUERY | SCHF_FRAGMENT},
    {"https", "https://", 443, SCHF_QUERY | SCHF_FRAGMENT},
    {"ftp", "ftp://", 21, SCHF_PARAMS | SCHF_FRAGMENT},
    {nullptr, nullptr, -1, 0},
}};

// Character classes of URL bytes.
enum { UC_RESERVED = 1, UC_UNSAFE = 2 };

constexpr std::array<unsigned char, 256> make_urlchr_table() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c <= 0x20; c++) table[c] = UC_UNSAFE;
  for (int c = 0x7F; c <= 0xFF; c++) table[c] = UC_UNSAFE;
  for (unsigned char c : std::string_view("\"%<>\\^{|}`")) table[c] = UC_UNSAFE;
  for (unsigned char c : std::string_view("$&+,/;=?")) table[c] = UC_RESERVED;
  for (unsigned char c : std::string_view("#:@[]")) table[c] = UC_RESERVED | UC_UNSAFE;
  return table;
}

constexpr std::array<unsigned char, 256> urlchr_table = make_urlchr_table();

bool urlchr_test(unsigned char c, int mask) { return (urlchr_table[c] & mask) != 0; }
bool reserved_char_p(unsigned char c) { return urlchr_test(c, UC_RESERVED); }
bool unsafe_char_p(unsigned char c) { return urlchr_test(c, UC_UNSAFE); }

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// The byte of the escape starting at `pos`, or -1 when no valid %XX starts there.
int escape_at(std::string_view s, size_t pos) {
  if (pos + 2 >= s.size() || s[pos] != '%') return -1;
  int hi = hex_digit_value(s[pos + 1]), lo = hex_digit_value(s[pos + 2]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

void append_escape(std::string &out, unsigned char c) {
  out += '%';
  out += HEX_DIGITS[c >> 4];
  out += HEX_DIGITS[c & 0xF];
}

bool escape_needed_p(std::string_view s, int mask) {
  for (unsigned char c : s)
    if (urlchr_test(c, mask)) return true;
  return false;
}

std::string escape_with_mask(std::string_view s, int mask) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (urlchr_test(c, mask))
      append_escape(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::optional<std::string> escape_with_mask_passthrough(std::string_view s, int mask) {
  if (!escape_needed_p(s, mask)) return std::nullopt;
  return escape_with_mask(s, mask);
}

std::string escaped_or_same(std::optional<std::string> escaped, std::string_view original) {
  return escaped ? std::move(*escaped) : std::string(original);
}

const char *const parse_error_messages[] = {
    N_("No error"),
    N_("Unsupported scheme %s"),
    N_("Scheme missing"),
    N_("Invalid host name"),
    N_("Bad port number"),
    N_("Invalid user name"),
    N_("Unterminated IPv6 numeric address"),
    N_("IPv6 addresses not supported"),
    N_("Invalid IPv6 numeric address"),
};

// Splits the (escaped) path at its last "/" into the unescaped dir and file.
void split_path(const std::string &path, std::string &dir, std::string &file) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir.clear();
    file = path;
  } else {
    dir = path.substr(0, slash);
    file = path.substr(slash + 1);
  }
  url_unescape(dir);
  url_unescape(file);
}

// The port text after ':' must be digits whose value never passes 65535; empty keeps `port`.
bool parse_port(std::string_view text, int &port) {
  if (text.empty()) return true;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > 65535) return false;
  }
  port = value;
  return true;
}

// The text parsing starts from: converted to UTF-8 when the IRI context asks for it (and
// then always re-encoded), else re-encoded only on request. Updates the context.
std::string working_text(std::string_view text, iri *i, bool percent_encode) {
  if (i && i->use_utf8) {
    std::string converted;
    std::string_view source = i->source_url ? std::string_view(*i->source_url) : text;
    i->use_utf8 = remote_to_utf8(*i, source, converted);
    if (i->use_utf8) {
      // When the source text was the one converted, it already is the original text.
      if (!i->source_url) i->source_url = std::string(text);
      return escaped_or_same(reencode_escapes(converted), converted);
    }
  }
  if (percent_encode) return escaped_or_same(reencode_escapes(text), text);
  return std::string(text);
}

// Components of a URL text as offsets, filled by split_url.
struct url_parts {
  url_scheme_index scheme = SCHEME_UNKNOWN;
  std::optional<std::string_view> userinfo;
  std::string_view host;
  int port = 0;
  std::string_view path;
  std::optional<std::string_view> params, query, fragment;
};

// Steps through `w` (which starts with the prefix of `scheme`) component by component.
// Returns URLERR_NONE or the code of the first fault.
int split_url(std::string_view w, url_scheme_index scheme, url_parts &parts) {
  const scheme_entry &entry = scheme_info(scheme);
  parts.scheme = scheme;
  size_t pos = strlen(entry.prefix);
  const size_t n = w.size();

  size_t userinfo_end = w.find_first_of("@/?#;", pos);
  if (userinfo_end != std::string_view::npos && w[userinfo_end] == '@') {
    parts.userinfo = w.substr(pos, userinfo_end - pos);
    pos = userinfo_end + 1;
  }

  // The separators, in the order in which their components may follow one another.
  std::string seps = ":/";
  if (entry.flags & SCHF_PARAMS) seps += ';';
  if (entry.flags & SCHF_QUERY) seps += '?';
  if (entry.flags & SCHF_FRAGMENT) seps += '#';
  auto find_sep = [&](size_t from, size_t skip) {
    size_t end = w.find_first_of(std::string_view(seps).substr(skip), from);
    return end == std::string_view::npos ? n : end;
  };

  if (pos < n && w[pos] == '[') {
    size_t close = w.find(']', pos + 1);
    if (close == std::string_view::npos) return URLERR_IPV6_UNTERMINATED;
    parts.host = w.substr(pos + 1, close - pos - 1);
    if (!is_valid_ipv6_address(parts.host)) return URLERR_IPV6_INVALID;
    pos = close + 1;
    if (pos < n && seps.find(w[pos]) == std::string::npos) return URLERR_BAD_HOST;
  } else {
    size_t end = find_sep(pos, 0);
    parts.host = w.substr(pos, end - pos);
    pos = end;
  }
  if (parts.host.empty()) return URLERR_BAD_HOST;

  parts.port = entry.default_port;
  if (pos < n && w[pos] == ':') {
    size_t end = find_sep(pos + 1, 1);
    if (!parse_port(w.substr(pos + 1, end - pos - 1), parts.port)) return URLERR_BAD_PORT;
    pos = end;
  }

  if (pos < n && w[pos] == '/') {
    size_t end = find_sep(pos + 1, 2);
    parts.path = w.substr(pos + 1, end - pos - 1);
    pos = end;
  }

  if ((entry.flags & SCHF_PARAMS) && pos < n && w[pos] == ';') {
    size_t end = find_sep(pos + 1, seps.find(';') + 1);
    parts.params = w.substr(pos + 1, end - pos - 1);
    pos = end;
  }
  if ((entry.flags & SCHF_QUERY) && pos < n && w[pos] == '?') {
    size_t end = w.find('#', pos + 1);
    if (end == std::string_view::npos) end = n;
    parts.query = w.substr(pos + 1, end - pos - 1);
    pos = end;
  }
  if ((entry.flags & SCHF_FRAGMENT) && pos < n && w[pos] == '#') {
    parts.fragment = w.substr(pos + 1);
    pos = n;
  }
  assert(pos == n);

  if (parts.userinfo && (parts.userinfo->empty() || (*parts.userinfo)[0] == ':'))
    return URLERR_BAD_USER;
  return URLERR_NONE;
}

std::optional<std::string> optional_copy(std::optional<std::string_view> part) {
  if (!part) return std::nullopt;
  return std::string(*part);
}

// Host as stored: unescaped, lower-case, in IDNA form when the IRI rules ask for it. Tells
// whether it differs from the text in the URL.
bool normalize_host(std::string &host, const iri *i) {
  const std::string original = host;
  if (host.find('%') != std::string::npos) {
    url_unescape(host);
    if (opt.iri && i) {
      if (std::optional<std::string> ascii = idn_encode(*i, host)) host = std::move(*ascii);
    }
  }
  ascii_lowercase(host);
  return host != original;
}

void sync_path(url &u) {
  std::string dir = escaped_or_same(url_escape_dir(u.dir), u.dir);
  std::string file =
      escaped_or_same(escape_with_mask_passthrough(u.file, UC_UNSAFE | UC_RESERVED), u.file);
  u.path = dir.empty() ? file : dir + "/" + file;
  u.url = url_string(u, URL_SHOW_AUTH);
}

}  // namespace

// --- Schemes ---

const scheme_entry &scheme_info(url_scheme_index scheme) { return supported_schemes[scheme]; }

url_scheme_index url_scheme(std::string_view text) {
  for (int k = 0; supported_schemes[k].prefix; k++) {
    const scheme_entry &entry = supported_schemes[k];
    if (!ascii_istarts_with(text, entry.prefix)) continue;
    if (entry.flags & SCHF_DISABLED) return SCHEME_UNKNOWN;
    return static_cast<url_scheme_index>(k);
  }
  return SCHEME_UNKNOWN;
}

bool url_has_scheme(std::string_view text) {
  size_t k = 0;
  while (k < text.size()) {
    char c = text[k];
    bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '+';
    if (!scheme_char) break;
    k++;
  }
  return k > 0 && k < text.size() && text[k] == ':';
}

bool url_valid_scheme(std::string_view text) { return url_scheme(text) != SCHEME_UNKNOWN; }

int scheme_default_port(url_scheme_index scheme) { return supported_schemes[scheme].default_port; }

void scheme_disable(url_scheme_index scheme) { supported_schemes[scheme].flags |= SCHF_DISABLED; }

bool schemes_are_similar_p(url_scheme_index a, url_scheme_index b) {
  if (a == b) return true;
  return (a == SCHEME_HTTP && b == SCHEME_HTTPS) || (a == SCHEME_HTTPS && b == SCHEME_HTTP);
}

// --- Escaping ---

std::string url_escape(std::string_view s) { return escape_with_mask(s, UC_UNSAFE); }

std::string url_escape_unsafe_and_reserved(std::string_view s) {
  return escape_with_mask(s, UC_UNSAFE | UC_RESERVED);
}

std::optional<std::string> url_escape_allow_passthrough(std::string_view s) {
  return escape_with_mask_passthrough(s, UC_UNSAFE);
}

std::optional<std::string> url_escape_dir(std::string_view s) {
  // Directory separators survive, so only the other bytes decide whether anything changes.
  bool needed = false;
  for (unsigned char c : s) needed |= c != '/' && urlchr_test(c, UC_UNSAFE | UC_RESERVED);
  if (!needed) return std::nullopt;
  std::string escaped = escape_with_mask(s, UC_UNSAFE | UC_RESERVED);
  unescape_single_char(escaped, '/');
  return escaped;
}

std::optional<std::string> reencode_escapes(std::string_view s) {
  auto needs_escape = [&](size_t k) {
    unsigned char c = s[k];
    if (c == '%') return escape_at(s, k) < 0;
    return unsafe_char_p(c) && !reserved_char_p(c);
  };
  size_t k = 0;
  while (k < s.size() && !needs_escape(k)) k++;
  if (k == s.size()) return std::nullopt;
  std::string out(s.substr(0, k));
  for (; k < s.size(); k++) {
    if (needs_escape(k))
      append_escape(out, s[k]);
    else
      out += s[k];
  }
  return out;
}

void url_unescape(std::string &s) {
  size_t t = 0;
  for (size_t h = 0; h < s.size(); h++, t++) {
    int value = escape_at(s, h);
    if (value > 0) {
      s[t] = static_cast<char>(value);
      h += 2;
    } else {
      s[t] = s[h];
    }
  }
  s.resize(t);
}

void unescape_single_char(std::string &s, char c) {
  const unsigned char uc = c;
  const char hi = HEX_DIGITS[uc >> 4], lo = HEX_DIGITS[uc & 0xF];
  size_t t = 0;
  for (size_t h = 0; h < s.size(); h++, t++) {
    if (s[h] == '%' && h + 2 < s.size() && s[h + 1] == hi && s[h + 2] == lo) {
      s[t] = c;
      h += 2;
    } else {
      s[t] = s[h];
    }
  }
  s.resize(t);
}

// --- Parsing and printing ---

std::unique_ptr<url> url_parse(std::string_view text, int *error, iri *i, bool percent_encode) {
  auto fail = [error](int code) -> std::unique_ptr<url> {
    if (error) *error = code;
    return nullptr;
  };
  url_scheme_index scheme = url_scheme(text);
  if (scheme == SCHEME_UNKNOWN)
    return fail(url_has_scheme(text) ? URLERR_SCHEME_UNSUPPORTED : URLERR_SCHEME_MISSING);

  const std::string w = working_text(text, i, percent_encode);
  // A converted source text could in theory carry another scheme than `text`.
  scheme = url_scheme(w);
  if (scheme == SCHEME_UNKNOWN)
    return fail(url_has_scheme(w) ? URLERR_SCHEME_UNSUPPORTED : URLERR_SCHEME_MISSING);

  url_parts parts;
  if (int code = split_url(w, scheme, parts); code != URLERR_NONE) return fail(code);

  auto u = std::make_unique<url>();
  u->scheme = scheme;
  u->port = parts.port;
  if (parts.userinfo) {
    size_t colon = parts.userinfo->find(':');
    u->user = std::string(parts.userinfo->substr(0, colon));
    url_unescape(*u->user);
    if (colon != std::string_view::npos) {
      u->password = std::string(parts.userinfo->substr(colon + 1));
      url_unescape(*u->password);
    }
  }
  u->path = std::string(parts.path);
  bool path_modified = path_simplify(scheme, u->path);
  split_path(u->path, u->dir, u->file);
  u->host = std::string(parts.host);
  bool host_modified = normalize_host(u->host, i);
  // No host holds these. A NUL would end the name that is looked up before the name that is
  // compared and shown; "/", "?" and ";" (from "%2F", "%3F", "%3B") are printed as they are, so
  // the canonical text would name another host ("http://evil%2F.good/" -> "http://evil/.good/").
  // Nor is a host that the IDNA conversion left empty one that can be looked up.
  if (u->host.empty() || u->host.find_first_of(std::string_view("/?;\0", 4)) != std::string::npos)
    return fail(URLERR_BAD_HOST);
  u->params = optional_copy(parts.params);
  u->query = optional_copy(parts.query);
  u->fragment = optional_copy(parts.fragment);

  if (opt.iri || path_modified || u->fragment || host_modified || u->path.empty())
    u->url = url_string(*u, URL_SHOW_AUTH);
  else
    u->url = w;
  return u;
}

std::string url_error(std::string_view text, int code) {
  assert(code >= URLERR_NONE && code <= URLERR_IPV6_INVALID);
  if (code == URLERR_SCHEME_UNSUPPORTED) {
    std::string_view scheme = text.substr(0, text.find(':'));
    if (ascii_iequals(scheme, "https")) return _("HTTPS support not compiled in");
    return aprintf(_("Unsupported scheme %s"), quote(scheme));
  }
  return _(parse_error_messages[code]);
}

std::string url_string(const url &u, url_auth_mode mode) {
  const scheme_entry &entry = scheme_info(u.scheme);
  std::string out = entry.prefix;
  if (u.user && mode != URL_NO_AUTH) {
    out += escaped_or_same(url_escape_allow_passthrough(*u.user), *u.user);
    if (u.password) {
      out += ':';
      if (mode == URL_MASK_PASSWORD)
        out += "*password*";
      else
        out += escaped_or_same(url_escape_allow_passthrough(*u.password), *u.password);
    }
    out += '@';
  }
  std::string host = escaped_or_same(url_escape_allow_passthrough(u.host), u.host);
  unescape_single_char(host, ':');
  if (host.find(':') != std::string::npos)
    out.append("[").append(host).append("]");
  else
    out += host;
  if (u.port != entry.default_port) out.append(":").append(std::to_string(u.port));
  out += url_full_path(u);
  return out;
}

std::string url_mask_password_text(std::string_view text) {
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return concat_strings({text.substr(0, colon + 1), "*password*", text.substr(at)});
}

std::string url_full_path(const url &u) {
  std::string out = "/";
  out += u.path;
  if (u.params) out.append(";").append(*u.params);
  if (u.query) out.append("?").append(*u.query);
  return out;
}

void url_set_dir(url &u, std::string_view dir) {
  u.dir = dir;
  sync_path(u);
}

void url_set_file(url &u, std::string_view file) {
  u.file = file;
  sync_path(u);
}

// --- Merging, simplification, comparison, shorthands ---

size_t path_end(std::string_view text) {
  const char *enders = url_scheme(text) == SCHEME_FTP ? ";#" : "?#";
  size_t end = text.find_first_of(enders);
  return end == std::string_view::npos ? text.size() : end;
}

std::string uri_merge(std::string_view base, std::string_view link) {
  if (url_has_scheme(link)) return std::string(link);
  const size_t end = path_end(base);
  if (link.empty()) return std::string(base);

  std::string_view head = base.substr(0, end);
  if (link[0] == '?') return std::string(head) + std::string(link);
  if (link[0] == '#') return std::string(base.substr(0, base.find('#'))) + std::string(link);

  if (link.size() >= 2 && link[0] == '/' && link[1] == '/') {
    // Network-path reference: keep only the scheme and its colon.
    size_t slash = head.find('/');
    if (slash != std::string_view::npos && slash + 1 < head.size() && head[slash + 1] == '/')
      return std::string(base.substr(0, slash)) + std::string(link);
    return std::string(link);
  }

  if (link[0] == '/') {
    size_t slash = head.find('/');
    bool seen_double_slash = false;
    if (slash != std::string_view::npos && slash + 1 < head.size() && head[slash + 1] == '/') {
      seen_double_slash = true;
      slash = head.find('/', slash + 2);
    }
    size_t insert_at = 0;
    if (seen_double_slash) insert_at = slash == std::string_view::npos ? end : slash;
    return std::string(base.substr(0, insert_at)) + std::string(link);
  }

  size_t last_slash = head.rfind('/');
  if (last_slash == std::string_view::npos) return std::string(link);
  if (last_slash >= 2 && base[last_slash - 1] == '/' && base[last_slash - 2] == ':') {
    // The base has no path: its host is followed by "/" and the link, and its query drops.
    return std::string(base.substr(0, end)) + "/" + std::string(link);
  }
  return std::string(base.substr(0, last_slash + 1)) + std::string(link);
}

bool path_simplify(url_scheme_index scheme, std::string &path) {
  char *p = path.data();
  const size_t end = path.size();
  size_t h = 0, t = 0, beg = 0;
  auto at_end_or_slash = [&](size_t k) { return k >= end || p[k] == '/'; };
  while (h < end) {
    bool regular = false;
    if (p[h] == '.' && at_end_or_slash(h + 1)) {
      h += 2;
    } else if (p[h] == '.' && h + 1 < end && p[h + 1] == '.' && at_end_or_slash(h + 2)) {
      if (t > beg) {
        for (--t; t > beg && p[t - 1] != '/'; --t) {
        }
        h += 3;
      } else if (scheme == SCHEME_FTP) {
        // A leading ".." means something to an FTP server: keep it, and never remove it later.
        beg = t + 3;
        regular = true;
      } else {
        h += 3;
      }
    } else {
      regular = true;
    }
    if (!regular) continue;
    if (t == h) {
      while (h < end && p[h] != '/') h++;
      if (h < end) h++;
      t = h;
    } else {
      while (h < end && p[h] != '/') p[t++] = p[h++];
      if (h < end) p[t++] = p[h++];
    }
  }
  if (t == h) return false;
  path.resize(t);
  return true;
}

bool are_urls_equal(std::string_view a, std::string_view b) {
  // One logical character: an escape of a non-reserved byte stands for that byte.
  auto next = [](std::string_view s, size_t &k) -> char {
    int value = escape_at(s, k);
    if (value >= 0 && !reserved_char_p(static_cast<unsigned char>(value))) {
      k += 3;
      return static_cast<char>(value);
    }
    return s[k++];
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (ascii_tolower(next(a, i)) != ascii_tolower(next(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

bool is_robots_txt_url(std::string_view url) {
  return are_urls_equal(url, uri_merge(url, "/robots.txt"));
}

std::optional<std::string> rewrite_shorthand_url(std::string_view text) {
  if (url_scheme(text) != SCHEME_UNKNOWN) return std::nullopt;
  size_t sep = text.find_first_of(":/");
  if (sep == 0) return std::nullopt;
  if (sep == std::string_view::npos || text[sep] == '/') return "http://" + std::string(text);
  std::string_view rest = text.substr(sep + 1);
  if (rest.substr(0, 2) == "//") return std::nullopt;
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') digits++;
  if (digits > 0 && (digits == rest.size() || rest[digits] == '/'))
    return "http://" + std::string(text);
  std::string out = "ftp://" + std::string(text);
  out[strlen("ftp://") + sep] = '/';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Local file names

namespace {

// Which bytes a local file name may not hold.
enum { FC_UNIX = 1, FC_WINDOWS = 2, FC_CONTROL = 4 };

constexpr std::array<unsigned char, 256> make_filechr_table() {
  std::array<unsigned char, 256> table{};
  for (int c = 0x01; c <= 0x1F; c++) table[c] = FC_CONTROL;
  for (int c = 0x7F; c <= 0x9F; c++) table[c] = FC_CONTROL;
  for (unsigned char c : std::string_view("\"*:<>?\\|")) table[c] = FC_WINDOWS;
  table['/'] = FC_UNIX | FC_WINDOWS;
  table[0] = FC_UNIX | FC_WINDOWS | FC_CONTROL;
  return table;
}

constexpr std::array<unsigned char, 256> filechr_table = make_filechr_table();

int file_name_escape_mask() {
  int mask = opt.restrict_os == RESTRICT_OS_WINDOWS ? FC_WINDOWS : FC_UNIX;
  if (opt.restrict_control) mask |= FC_CONTROL;
  return mask;
}

bool locale_is_utf8_p() {
  const char *codeset = nl_langinfo(CODESET);
  return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0;
}

// The length of the well-formed UTF-8 sequence of two to four bytes that starts `text` and
// encodes a character above U+009F, or 0. The C1 controls U+0080..U+009F, overlong forms,
// surrogates and values beyond U+10FFFF give 0, so their bytes are judged one by one.
size_t utf8_printable_sequence(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || text.size() < length) return 0;
  uint32_t cp = lead & (0x7F >> length);
  for (size_t i = 1; i < length; i++) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (byte(i) & 0x3F);
  }
  static const uint32_t smallest[] = {0, 0, 0xA0, 0x800, 0x10000};
  if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

// Appends one name to `dest` with every byte the local file system (or the naming mode) refuses
// written as %XX. "." and ".." never reach the file system as such: the one is the directory
// itself, the other its parent.
void append_file_name_bytes(std::string_view name, std::string &dest) {
  std::string_view pathel = name;
  if (pathel == "..")
    pathel = "%2E%2E";
  else if (pathel == ".")
    pathel = "%2E";
  int mask = file_name_escape_mask();
  // In a UTF-8 locale the bytes 0x80..0x9F inside a character are not control characters.
  bool utf8_names = (mask & FC_CONTROL) && !opt.restrict_nonascii && locale_is_utf8_p();
  for (size_t i = 0; i < pathel.size();) {
    unsigned char c = pathel[i];
    if (utf8_names && c >= 0x80) {
      if (size_t n = utf8_printable_sequence(pathel.substr(i))) {
        dest.append(pathel, i, n);
        i += n;
        continue;
      }
    }
    if ((opt.restrict_nonascii && c >= 0x80) || (filechr_table[c] & mask))
      append_escape(dest, c);
    else
      dest += static_cast<char>(c);
    i++;
  }
}

// Appends one path element to `dest`, unescaped first when `escaped`, escaped for the local file
// system and then changed to the chosen case.
void append_uri_pathel(std::string_view element, bool escaped, std::string &dest) {
  std::string pathel(element);
  if (escaped) url_unescape(pathel);
  size_t start = dest.size();
  append_file_name_bytes(pathel, dest);
  if (opt.restrict_case == RESTRICT_CASE_NONE) return;
  for (size_t i = start; i < dest.size(); i++) {
    char &c = dest[i];
    if (opt.restrict_case == RESTRICT_CASE_LOWER) c = ascii_tolower(c);
    if (opt.restrict_case == RESTRICT_CASE_UPPER && c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  }
}

void append_component_separator(std::string &dest) {
  if (!dest.empty()) dest += '/';
}

// The scheme, host and directory components of the local name, after the prefix.
void append_dir_structure(const url &u, std::string &dest) {
  if (opt.protocoldirectories) {
    append_component_separator(dest);
    dest += scheme_info(u.scheme).name;
  }
  if (opt.addhostdir) {
    append_component_separator(dest);
    // The host was unescaped when parsed: a "%2F" in it is a "/" now, which must not make a
    // directory (nor climb out of the tree with "/../").
    append_file_name_bytes(u.host, dest);
    if (u.port != scheme_default_port(u.scheme)) {
      dest += opt.restrict_os == RESTRICT_OS_WINDOWS ? '+' : ':';
      dest += std::to_string(u.port);
    }
  }
  // Every element followed by "/" is a directory; the last one is the file.
  std::string_view path = u.path;
  int cut = opt.cutdirs;
  for (size_t slash; (slash = path.find('/')) != std::string_view::npos;
       path.remove_prefix(slash + 1)) {
    std::string_view element = path.substr(0, slash);
    if (cut > 0) {
      cut--;
      continue;
    }
    if (element.empty()) continue;
    append_component_separator(dest);
    append_uri_pathel(element, true, dest);
  }
}

bool name_may_be_reused_p() {
  return opt.noclobber || opt.alwaysrest || opt.timestamping || opt.dirstruct ||
         opt.outputdocument || opt.backups > 0;
}

bool directory_p(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string url_file_name(const url &u, const char *replacement) {
  std::string dir;
  if (opt.dirprefix) dir = *opt.dirprefix;
  if (opt.dirstruct) append_dir_structure(u, dir);

  std::string file_text;
  if (replacement) {
    file_text = replacement;
  } else {
    file_text = u.file;
    if (file_text.empty()) file_text = opt.defaultpage ? *opt.defaultpage : "index.html";
    if (u.query) {
      file_text += opt.restrict_os == RESTRICT_OS_WINDOWS ? '@' : '?';
      file_text += *u.query;
    }
  }
  std::string file;
  append_uri_pathel(file_text, false, file);

  long max_length = get_max_length(dir.c_str(), dir.size(), _PC_NAME_MAX) - 19;
  if (max_length > 0 && file.size() > static_cast<size_t>(max_length)) {
    logprintf(LOG_UNLESS_QUIET, _("The name is too long, %lu chars total.\n"),
              static_cast<unsigned long>(file.size()));
    logprintf(LOG_UNLESS_QUIET, _("Trying to shorten...\n"));
    file.resize(max_length);
    logprintf(LOG_UNLESS_QUIET, _("New name is %s.\n"), file.c_str());
  }

  std::string path = dir.empty() ? file : dir + "/" + file;
  if (name_may_be_reused_p() && !directory_p(path)) return path;
  return unique_name(path);
}

namespace {

// Whether `dir` is the directory prefix the user chose, or one of its parents: those are the
// user's own and are never replaced, even when a plain file stands there.
bool within_user_prefix_p(std::string_view dir) {
  if (!opt.dirprefix || opt.dirprefix->empty()) return false;
  std::string_view prefix = *opt.dirprefix;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  if (!prefix.starts_with(dir)) return false;
  return prefix.size() == dir.size() || prefix[dir.size()] == '/';
}

}  // namespace

int mkalldirs(const char *path) {
  const char *slash = strrchr(path, '/');
  if (!slash) return 0;
  std::string dir(path, slash - path);
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    if (within_user_prefix_p(dir)) {
      logprintf(LOG_UNLESS_QUIET, "%s: %s\n", dir.c_str(), strerror(ENOTDIR));
      errno = ENOTDIR;
      return -1;
    }
    // Inside the download tree a file may stand where a directory is needed now; it goes,
    // but never silently.
    logprintf(LOG_UNLESS_QUIET, _("Removing %s because of directory danger!\n"), dir.c_str());
    unlink(dir.c_str());
  }
  int result = make_directory(dir.c_str());
  if (result < 0) logprintf(LOG_UNLESS_QUIET, "%s: %s\n", dir.c_str(), strerror(errno));
  return result;
}
