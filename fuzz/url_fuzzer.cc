// URL parsing, printing, merging, escaping and the shorthand forms. Besides looking for memory
// and undefined-behaviour faults it checks that the canonical text of a parsed URL parses back
// to the same URL, that escaping round-trips, that re-encoding is idempotent, and that path
// simplification leaves no dot segment behind.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "host.h"
#include "iri.h"
#include "url.h"

namespace {

const char *const charsets[] = {"UTF-8", "ISO-8859-1", "SHIFT_JIS", "KOI8-R", "UTF-16"};

bool dot_segment_left(url_scheme_index scheme, std::string_view path) {
  size_t start = 0;
  bool leading = true;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (seg == ".") return true;
    if (seg == "..") {
      // An FTP path may climb above its start; nothing else keeps "..".
      if (!(scheme == SCHEME_FTP && leading)) return true;
    } else {
      leading = false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

void check_parse(std::string_view text, iri *i, bool percent_encode) {
  int error = 0;
  std::unique_ptr<url> u = url_parse(text, &error, i, percent_encode);
  if (!u) {
    fuzz_check(error > URLERR_NONE && error <= URLERR_IPV6_INVALID, "parse error code in range");
    (void)url_error(text, error);
    return;
  }
  fuzz_check(!dot_segment_left(u->scheme, u->path), "no dot segment in a parsed path");
  std::string shown = url_string(*u, URL_SHOW_AUTH);
  (void)url_string(*u, URL_MASK_PASSWORD);
  (void)url_string(*u, URL_NO_AUTH);
  (void)url_full_path(*u);
  (void)url_mask_password_text(text);

  fuzz_check(u->host.find('\0') == std::string::npos, "no NUL in a host");
  // A NUL in the user-info is printed as %00, which reads back as those three characters.
  // User-info is printed with the reserved characters as they are, so a user name or password
  // holding one of those that end the user-info (or ":") does not read back alike either.
  // Both are known and left out here.
  auto reads_back = [](const std::optional<std::string> &part, std::string_view refused) {
    return !part || part->find_first_of(refused) == std::string::npos;
  };
  if (!reads_back(u->user, std::string_view(":;/?#@\0", 7)) ||
      !reads_back(u->password, std::string_view(";/?#@\0", 6)))
    return;
  // A host with ":" (from "%3A") is printed in brackets, which only an IPv6 address may fill:
  // such a canonical text does not parse again. Known; left out here.
  if (u->host.find(':') != std::string::npos && !is_valid_ipv6_address(u->host)) return;
  std::unique_ptr<url> again = url_parse(u->url, &error, nullptr, false);
  if (!again) fuzz_check_equal(u->url, "", "the canonical text parses");
  fuzz_check_equal(u->url, again->url, "the canonical text is stable");
  fuzz_check_equal(u->host, again->host, "the canonical text gives the same host");
  fuzz_check_equal(u->path, again->path, "the canonical text gives the same path");
  fuzz_check(again->port == u->port && again->query == u->query && again->params == u->params &&
                 again->user == u->user && again->password == u->password,
             "the canonical text gives the same parts");

  url copy = *u;
  url_set_file(copy, u->file + "x");
  url_set_dir(copy, u->dir);
}

void check_escapes(const std::string &s) {
  std::string escaped = url_escape(s);
  if (s.find('\0') == std::string::npos) {
    std::string back = escaped;
    url_unescape(back);
    fuzz_check(back == s, "url_escape then url_unescape gives the text back");
  }
  std::string reserved = url_escape_unsafe_and_reserved(s);
  if (s.find('\0') == std::string::npos) {
    url_unescape(reserved);
    fuzz_check(reserved == s, "reserved escape round-trips");
  }
  (void)url_escape_allow_passthrough(s);
  (void)url_escape_dir(s);
  std::optional<std::string> once = reencode_escapes(s);
  std::string first = once ? *once : s;
  fuzz_check(!reencode_escapes(first), "reencode_escapes is idempotent");
  std::string single = s;
  unescape_single_char(single, '/');
  fuzz_check(are_urls_equal(s, s), "a URL equals itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_quiet_start();
  FuzzedDataProvider in(data, size);
  uint8_t mode = in.ConsumeIntegral<uint8_t>();
  std::string base = in.ConsumeRandomLengthString(2048);
  std::string link = in.ConsumeRemainingBytesAsString();

  opt.iri = mode & 1;
  iri context;
  iri *i = nullptr;
  if (mode & 2) {
    context.uri_encoding = charsets[(mode >> 2) % std::size(charsets)];
    context.use_utf8 = mode & 32;
    i = &context;
  }
  bool percent_encode = mode & 64;

  check_parse(base, i, percent_encode);
  check_parse(link, nullptr, false);
  std::string merged = uri_merge(base, link);
  check_parse(merged, nullptr, false);
  check_escapes(link);

  (void)path_end(link);
  for (url_scheme_index scheme : {SCHEME_HTTP, SCHEME_FTP}) {
    std::string path = link;
    path_simplify(scheme, path);
    fuzz_check(!dot_segment_left(scheme, path), "path_simplify removes dot segments");
  }
  if (std::optional<std::string> full = rewrite_shorthand_url(link))
    check_parse(*full, nullptr, false);
  (void)are_urls_equal(base, link);
  (void)url_has_scheme(link);
  (void)url_valid_scheme(link);
  opt.iri = true;
  return 0;
}
