// Throughput of link extraction on large generated documents: the HTML tokenizer, HTML link
// extraction and the CSS scanner, each at a base size and at twice that size, so that the ratio
// of the two times shows whether the work grows linearly (about 2.0) or worse.
//
//   links_bench [RUNS] [SCALE]   RUNS timed runs per row (median shown, default 3); SCALE
//                                multiplies every base size (default 1)
//
// Rows: the tokenizer over a 50 MB page of links (every tag and attribute reported), link
// extraction over the same page (tags, URL parsing and the list), the tokenizer over a page of
// 1,000,000 unclosed tags followed by 100,000 end tags that match none of them, the CSS scanner
// alone over a 20 MB style sheet of url() values, and CSS link extraction over it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "css-scanner.h"
#include "css-url.h"
#include "html-parse.h"
#include "html-url.h"
#include "init.h"

namespace {

std::string page_of_links(size_t bytes) {
  std::string page = "<html><head><title>Links</title></head><body>\n";
  for (size_t n = 0; page.size() < bytes; n++) {
    std::string k = std::to_string(n);
    page += "<p class=\"item\">Entry " + k + ": <a href=\"/section/" + std::to_string(n % 97) +
            "/page-" + k + ".html\" title='Page " + k + "'>read more</a>";
    page += (n % 10 == 0) ? " <img src=\"img/" + k + ".png\" alt=\"\"></p>\n" : "</p>\n";
  }
  return page + "</body></html>\n";
}

std::string page_of_unclosed_tags(size_t tags) {
  std::string page;
  for (size_t n = 0; n < tags; n++) page += "<b>";
  for (size_t n = 0; n < tags / 10; n++) page += "</i>";
  return page;
}

std::string style_sheet(size_t bytes) {
  std::string css;
  for (size_t n = 0; css.size() < bytes; n++) {
    std::string k = std::to_string(n);
    css += ".c" + k + " { background: url(img/" + k + ".png) no-repeat; margin: 0 " +
           std::to_string(n % 17) + "px; }\n";
    if (n % 50 == 0) css += "@import url(\"sheet-" + k + ".css\");\n";
  }
  return css;
}

void count_tag(const html_tag &, void *arg) { ++*static_cast<size_t *>(arg); }

double seconds_of(const std::function<void()> &work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median_seconds(int runs, const std::function<void()> &work) {
  std::vector<double> times;
  for (int k = 0; k < runs; k++) times.push_back(seconds_of(work));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// One row: `work` over the document made by `make(size)` at size and twice the size.
void row(const char *name, int runs, size_t size, const std::function<std::string(size_t)> &make,
         const std::function<void(const std::string &)> &work) {
  std::string small = make(size), large = make(2 * size);
  double t1 = median_seconds(runs, [&] { work(small); });
  double t2 = median_seconds(runs, [&] { work(large); });
  double mb = small.size() / 1e6;
  printf("%-34s %8.1f MB %9.3f s %9.1f MB/s %8.2f\n", name, mb, t1, mb / t1, t2 / t1);
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  double scale = argc > 2 ? atof(argv[2]) : 1.0;
  if (scale <= 0) scale = 1.0;
  opt.localencoding = "UTF-8";
  opt.quiet = true;

  printf("%-34s %11s %11s %14s %8s\n", "row", "size", "median", "speed", "2x time");
  auto sized = [scale](double mb) { return static_cast<size_t>(mb * scale * 1e6); };

  size_t tags = 0;
  row("tokenizer, page of links", runs, sized(50), page_of_links, [&](const std::string &page) {
    map_html_tags(page.data(), page.size(), count_tag, &tags, HTML_TRIM_VALUES, nullptr, nullptr);
  });
  row("link extraction, page of links", runs, sized(50), page_of_links,
      [](const std::string &page) {
        get_urls_html_text(page, "page.html", "http://example.org/dir/index.html", nullptr,
                           nullptr);
      });
  row("tokenizer, 1,000,000 unclosed tags", runs, static_cast<size_t>(1000000 * scale),
      page_of_unclosed_tags, [&](const std::string &page) {
        map_html_tags(page.data(), page.size(), count_tag, &tags, HTML_TRIM_VALUES, nullptr,
                      nullptr);
      });
  row("CSS scanner, url() values", runs, sized(20), style_sheet, [](const std::string &css) {
    std::string copy = css + '\0';
    auto cursor = reinterpret_cast<const unsigned char *>(copy.data());
    auto limit = cursor + css.size();
    size_t tokens = 0;
    while (css_next_token(&cursor, limit) != CSS_END) tokens++;
    if (tokens == 0) abort();
  });
  row("CSS link extraction, url() values", runs, sized(20), style_sheet,
      [](const std::string &css) {
        link_scan scan;
        scan.text = css;
        scan.file_name = "s.css";
        scan.document_url = "http://example.org/css/s.css";
        get_urls_css(scan, 0, static_cast<int>(css.size()));
      });
  if (tags == 0) abort();
  return 0;
}
