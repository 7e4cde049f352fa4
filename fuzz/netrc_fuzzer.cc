// The .netrc file: tokens, quoting, "macdef" blocks and the machine/default entries. Every entry
// of a parsed list has a login.
#include "fuzz_support.h"
#include "netrc.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  memory_file file(std::string_view(reinterpret_cast<const char *>(data), size));
  netrc_list list = parse_netrc(file.path());
  for (const netrc_entry &entry : list)
    fuzz_check(entry.login.has_value(), "every entry has a login");
  return 0;
}
