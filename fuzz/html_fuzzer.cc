// HTML documents: the tokenizer and the link extractor over what a server sends as a page. Every
// position reported (tags, attribute values, element contents, link texts) must lie inside the
// document, links must come sorted by offset with a parsed URL each, and the extractor's
// positions must be where link conversion can replace the link text.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "html-parse.h"
#include "html-url.h"
#include "iri.h"

namespace {

void check_tag(const html_tag &tag, void *arg) {
  size_t size = *static_cast<size_t *>(arg);
  fuzz_check(tag.name != nullptr && tag.tag_start < tag.tag_end && tag.tag_end <= size,
             "a tag lies inside the document");
  for (int k = 0; k < tag.attr_count; k++) {
    const html_attr &a = tag.attrs[k];
    fuzz_check(a.name && a.value, "an attribute has a name and a value");
    fuzz_check(a.raw_start >= tag.tag_start && a.raw_start + a.raw_length <= tag.tag_end,
               "an attribute lies inside its tag");
  }
  // A start tag cut short by the next "<" counts as ending just after that "<", so its content
  // may begin one byte past the end tag's "<"; the extractor skips such an empty element.
  if (tag.content_start && tag.content_end)
    fuzz_check(*tag.content_start <= tag.tag_start + 1 && *tag.content_end == tag.tag_start,
               "element content ends at its end tag");
}

void check_links(const urlpos *links, size_t size) {
  int last = -1;
  for (const urlpos *p = links; p; p = p->next.get()) {
    fuzz_check(p->url != nullptr, "every link has a URL");
    fuzz_check(p->offset >= 0 && p->length >= 0 &&
                   static_cast<size_t>(p->offset) + static_cast<size_t>(p->length) <= size,
               "a link lies inside the document");
    fuzz_check(p->offset >= last, "links are sorted by offset");
    last = p->offset;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int flags = data[0] & (HTML_STRICT_COMMENTS | HTML_TRIM_VALUES);
  opt.strictcomments = flags & HTML_STRICT_COMMENTS;
  std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
  size_t length = text.size();
  map_html_tags(text.data(), text.size(), check_tag, &length, flags, nullptr, nullptr);

  bool no_follow = false;
  iri charsets;
  std::unique_ptr<urlpos> links = get_urls_html_text(
      text, "page.html", "http://127.0.0.1/dir/page.html", &no_follow, &charsets);
  check_links(links.get(), text.size());

  // A filter drops exactly the links it refuses, judged with their flags, and keeps the order.
  auto wanted = [](const urlpos &link) { return (link.offset + link.is_inline) % 3 != 0; };
  const link_filter keep = wanted;
  std::unique_ptr<urlpos> kept = get_urls_html_text(
      text, "page.html", "http://127.0.0.1/dir/page.html", nullptr, nullptr, &keep);
  const urlpos *k = kept.get();
  for (const urlpos *p = links.get(); p; p = p->next.get()) {
    if (!wanted(*p)) continue;
    fuzz_check(k && k->offset == p->offset && k->url->url == p->url->url,
               "a filter keeps the links it accepts, in order");
    k = k ? k->next.get() : nullptr;
  }
  fuzz_check(k == nullptr, "a filter keeps nothing it refuses");
  (void)html_quote_string(text.substr(0, 256));
  return 0;
}
