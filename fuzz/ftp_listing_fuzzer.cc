// FTP directory listings as a server sends them: the Unix, Windows NT and VMS parsers (with and
// without permissions), and the HTML index page made from what they found. No parser may crash
// or hang on any text; a listed name sent back in a command stays one command; the index page is
// made for any entries, and the check that keeps listed names inside the tree refuses what climbs
// out.
#include <fuzzer/FuzzedDataProvider.h>

#include "ftp-basic.h"
#include "ftp-ls.h"
#include "ftp.h"
#include "fuzz_support.h"
#include "url.h"

namespace {

void check_listing(const listing &entries) {
  for (const listing_entry &e : entries) {
    // A name may hold CR or LF (a VMS "^0A" escape is one): sent back in a command they must
    // not end it early.
    std::string request = ftp_request("RETR", e.name);
    fuzz_check(request.find('\n') == request.size() - 1 && request.ends_with("\r\n"),
               "a listed name sent back is one command");
    fuzz_check(e.size >= 0, "sizes are not negative");
    if (e.name.starts_with("/") || e.name == ".." || e.name.starts_with("../") ||
        e.name.find("/../") != std::string::npos || e.name.ends_with("/.."))
      fuzz_check(has_insecure_name_p(e.name), "a name that climbs out is insecure");
    if (e.link_target && (e.link_target->starts_with("/") || *e.link_target == ".."))
      fuzz_check(has_insecure_name_p(*e.link_target), "a link target that climbs out is insecure");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  uint8_t which = in.ConsumeIntegral<uint8_t>();
  std::string text = in.ConsumeRemainingBytesAsString();
  // A fixed "now" keeps runs reproducible: 2026-06-15 12:00 UTC.
  const time_t now = 1781524800;
  listing entries;
  switch (which % 4) {
    case 0:
      entries = ftp_parse_unix_ls_text(text, false, now);
      break;
    case 1:
      entries = ftp_parse_unix_ls_text(text, true, now);
      break;
    case 2:
      entries = ftp_parse_winnt_ls_text(text);
      break;
    case 3:
      entries = ftp_parse_vms_ls_text(text, now);
      break;
  }
  check_listing(entries);
  static const std::unique_ptr<url> u =
      url_parse("ftp://127.0.0.1/pub/dir/", nullptr, nullptr, false);
  (void)ftp_index_text(*u, entries);
  return 0;
}
