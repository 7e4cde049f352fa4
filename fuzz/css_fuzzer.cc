// Style sheets: the generated CSS scanner and the url(...)/@import extraction over what a server
// sends. The scanner must move forward on every token and stop at the end of the region (a
// url( or a string without its end included); each link must lie inside the sheet.
#include <fuzzer/FuzzedDataProvider.h>

#include "css-scanner.h"
#include "css-url.h"
#include "fuzz_support.h"
#include "html-url.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The scanner reads the input in place: a read at or past its end is the sanitizer's to see.
  std::string_view text(reinterpret_cast<const char *>(data), size);
  const auto *cursor = reinterpret_cast<const unsigned char *>(data);
  const auto *limit = cursor + size;
  for (;;) {
    const unsigned char *before = cursor;
    int token = css_next_token(&cursor, limit);
    if (token == CSS_END) break;
    fuzz_check(cursor > before && cursor <= limit, "every token moves the cursor forward");
    if (token == CSS_URI) {
      int offset = static_cast<int>(before - reinterpret_cast<const unsigned char *>(data));
      int length = static_cast<int>(cursor - before);
      if (std::optional<std::string> uri = get_uri_string(text.data(), &offset, &length))
        fuzz_check(offset >= 0 && length >= 0 && static_cast<size_t>(offset + length) <= size,
                   "the URI lies inside its token");
    }
  }

  link_scan scan;
  scan.text = text;
  scan.document_url = "http://127.0.0.1/css/style.css";
  scan.file_name = "style.css";
  get_urls_css(scan, 0, static_cast<int>(text.size()));
  int last = -1;
  for (const urlpos *p = scan.links.get(); p; p = p->next.get()) {
    fuzz_check(p->url != nullptr, "every link has a URL");
    fuzz_check(p->offset >= 0 && p->length >= 0 &&
                   static_cast<size_t>(p->offset) + static_cast<size_t>(p->length) <= size,
               "a link lies inside the sheet");
    fuzz_check(p->offset >= last, "links are sorted by offset");
    last = p->offset;
  }
  return 0;
}
