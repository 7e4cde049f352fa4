// Startup-file lines: the line reader of run_pelmorc, the "name = value" split, the command
// lookup and every value parser behind the command table, as a startup file or --execute text
// would reach them. Settings go back to their defaults after each input.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    parsed_line line = parse_line(text.substr(start, nl - start));
    fuzz_check((line.kind == LINE_OK) == (line.index >= 0), "a known command has its index");
    start = nl + 1;
  }
  memory_file file(text);
  (void)run_pelmorc(file.path());
  defaults();
  return 0;
}
