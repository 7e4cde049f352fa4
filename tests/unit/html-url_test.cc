#include "html-url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exits.h"
#include "init.h"
#include "iri.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// ---------------------------------------------------------------------------------------------
// HTML link extraction

// A link as one line: "URL@offset+length" and its flags (C conversion only, R relative,
// A complete, B from base, I inline, S from CSS, H expects HTML, Y expects CSS, F from refresh
// with its delay).
std::string render(const urlpos &link) {
  std::string line =
      link.url->url + "@" + std::to_string(link.offset) + "+" + std::to_string(link.length);
  std::string flags;
  if (link.conversion_only) flags += 'C';
  if (link.relative) flags += 'R';
  if (link.complete) flags += 'A';
  if (link.from_base) flags += 'B';
  if (link.is_inline) flags += 'I';
  if (link.from_css) flags += 'S';
  if (link.expects_html) flags += 'H';
  if (link.expects_css) flags += 'Y';
  if (link.from_refresh) flags += "F" + std::to_string(link.refresh_delay);
  if (!flags.empty()) line += " " + flags;
  return line;
}

std::vector<std::string> render_all(const urlpos *list) {
  std::vector<std::string> lines;
  for (const urlpos *p = list; p; p = p->next.get()) lines.push_back(render(*p));
  return lines;
}

class GetUrlsHtml : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    cleanup_html_url();
    meta_charset.reset();
  }
  void TearDown() override {
    opt = saved_;
    cleanup_html_url();
    meta_charset.reset();
  }
  // The links of `html` read as the document at `url`, with what was logged.
  std::vector<std::string> links(const std::string &html, const char *url = "http://h/d/p.html",
                                 std::string *log = nullptr, bool *no_follow = nullptr,
                                 iri *i = nullptr) {
    CaptureStderr();
    std::unique_ptr<urlpos> list = get_urls_html_text(html, "page.html", url, no_follow, i);
    std::string logged = GetCapturedStderr();
    if (log) *log = logged;
    return render_all(list.get());
  }
  bool no_follow_of(const std::string &html) {
    bool no_follow = false;
    links(html, "http://h/", nullptr, &no_follow);
    return no_follow;
  }
  options saved_;
};

using lines = std::vector<std::string>;

TEST_F(GetUrlsHtml, EveryRowOfTheTagTable) {
  struct row {
    const char *tag, *attribute, *flags;
  } rows[] = {
      {"a", "href", "RH"},           {"applet", "code", "RI"},     {"area", "href", "RH"},
      {"bgsound", "src", "RI"},      {"body", "background", "RI"}, {"embed", "href", "RH"},
      {"embed", "src", "RIH"},       {"fig", "src", "RI"},         {"frame", "src", "RIH"},
      {"iframe", "src", "RIH"},      {"img", "href", "RI"},        {"img", "lowsrc", "RI"},
      {"img", "src", "RI"},          {"input", "src", "RI"},       {"layer", "src", "RIH"},
      {"object", "data", "RI"},      {"overlay", "src", "RIH"},    {"script", "src", "RI"},
      {"table", "background", "RI"}, {"td", "background", "RI"},   {"th", "background", "RI"},
      {"video", "src", "RI"},        {"video", "poster", "RI"},    {"audio", "src", "RI"},
      {"audio", "poster", "RI"},     {"source", "src", "RI"},
  };
  for (const row &r : rows) {
    std::string html = std::string("<") + r.tag + " " + r.attribute + "=\"u\">";
    int offset = static_cast<int>(strlen(r.tag) + strlen(r.attribute) + 3);
    EXPECT_EQ(links(html), lines{"http://h/d/u@" + std::to_string(offset) + "+3 " + r.flags})
        << html;
  }
  // Attributes of the table on other tags, and other attributes of these tags, are no links.
  EXPECT_EQ(links("<div src=x><a src=x><img data=x><p background=x><embed code=x>"), lines{});
}

TEST_F(GetUrlsHtml, LinksResolveAgainstTheDocument) {
  EXPECT_EQ(links("<a href=\"b.html\"><A HREF=/x><a href='http://o/z'><a href=\"a&amp;b\">"),
            (lines{"http://h/d/b.html@8+8 RH", "http://h/x@25+2 H", "http://o/z@36+12 AH",
                   "http://h/d/a&b@57+9 RH"}));
  EXPECT_EQ(links("<img src=s.png lowsrc=l.png>"),
            (lines{"http://h/d/s.png@9+5 RI", "http://h/d/l.png@22+5 RI"}));
  EXPECT_EQ(links("<a href=../../up#frag>"), lines{"http://h/up@8+13 RH"});
}

TEST_F(GetUrlsHtml, BaseTag) {
  EXPECT_EQ(links("<a href=c><base href=\"http://o/base/\"><a href=c>"),
            (lines{"http://h/d/c@8+1 RH", "http://o/base/@21+16 CAB", "http://o/base/c@46+1 RH"}));
  // A relative base becomes the document URL merged with it, not the earlier base merged
  // with it (which its own record is resolved against).
  EXPECT_EQ(
      links("<base href=http://o/x/><base href=sub/><a href=c>"),
      (lines{"http://o/x/@11+11 CAB", "http://o/x/sub/@34+4 CRB", "http://h/d/sub/c@47+1 RH"}));
  // Without a document URL a base that does not resolve changes nothing.
  std::string log;
  EXPECT_EQ(
      links("<base href=sub/><a href=http://o/a><base href=http://b/><a href=c>", nullptr, &log),
      (lines{"http://o/a@24+10 AH", "http://b/@46+9 CAB", "http://b/c@64+1 RH"}));
  EXPECT_EQ(log, "page.html: Cannot resolve incomplete link sub/.\n");
}

TEST_F(GetUrlsHtml, LocalFileWithoutBase) {
  std::string log;
  EXPECT_EQ(links("<a href=rel.html><img src=/abs.png><a href=\"http://o/x\">", nullptr, &log),
            lines{"http://o/x@43+12 AH"});
  EXPECT_EQ(log,
            "page.html: Cannot resolve incomplete link rel.html.\n"
            "page.html: Cannot resolve incomplete link /abs.png.\n");
  // The base setting stands in for the document URL.
  opt.base = "http://b/dir/";
  EXPECT_EQ(links("<a href=rel.html>", nullptr), lines{"http://b/dir/rel.html@8+8 RH"});
}

TEST_F(GetUrlsHtml, FormAndLink) {
  EXPECT_EQ(links("<form action=\"/cgi\" method=post>"), lines{"http://h/cgi@13+6 C"});
  struct row {
    const char *html, *flags;
  } rows[] = {
      {"<link href=u rel=stylesheet>", "IY"},
      {"<link href=u rel=StyleSheet type=text/plain>", "IY"},
      {"<link href=u rel=\"shortcut icon\">", "I"},
      {"<link href=u rel=alternate type=application/rss+xml>", ""},
      {"<link href=u rel=alternate type=TEXT/HTML>", "H"},
      {"<link href=u rel=next>", "H"},
      {"<link href=u>", ""},
  };
  for (const row &r : rows)
    EXPECT_EQ(links(r.html), lines{std::string("http://h/d/u@11+1 R") + r.flags}) << r.html;
}

TEST_F(GetUrlsHtml, MetaRefresh) {
  EXPECT_EQ(links("<meta http-equiv=\"Refresh\" content=\"5; url=next.html\">"),
            lines{"http://h/d/next.html@35+18 RHF5"});
  EXPECT_EQ(links("<meta content='0;URL=  /x' http-equiv=refresh>"), lines{"http://h/x@14+12 HF0"});
  EXPECT_EQ(links("<meta http-equiv=refresh content=\";url=y\">"), lines{"http://h/d/y@33+8 RHF0"});
  for (const char *ignored : {"5,url=x", "5 ; url=x", "5; urlx=y", "5; uri=x", "x; url=y", "5"})
    EXPECT_EQ(links(std::string("<meta http-equiv=refresh content=\"") + ignored + "\">"), lines{})
        << ignored;
  EXPECT_EQ(links("<meta http-equiv=refresh>"), lines{});
}

TEST_F(GetUrlsHtml, MetaRobots) {
  for (const char *yes : {"noindex, nofollow", "NONE", "NoFollow", " nofollow", "nofollow junk",
                          "index,nofollow", "a b,nofollow"})
    EXPECT_TRUE(no_follow_of(std::string("<meta name=robots content=\"") + yes + "\">")) << yes;
  for (const char *no : {"nofollowing", "no", "index, follow", "a nofollow", "none,", ""})
    EXPECT_FALSE(no_follow_of(std::string("<meta name=robots content=\"") + no + "\">")) << no;
  EXPECT_FALSE(no_follow_of("<meta name=googlebot content=nofollow>"));
  EXPECT_FALSE(no_follow_of("<meta name=robots>"));
  EXPECT_TRUE(no_follow_of("<META NAME=ROBOTS CONTENT=NOFOLLOW>"));
}

TEST_F(GetUrlsHtml, MetaCharsetIsKeptAcrossDocuments) {
  iri i;
  links("<meta http-equiv=Content-Type content=\"text/html; charset=ISO-8859-2\">", "http://h/",
        nullptr, nullptr, &i);
  EXPECT_EQ(meta_charset, "ISO-8859-2");
  EXPECT_EQ(i.content_encoding, "ISO-8859-2");

  iri encoded;
  encoded.content_encoding = "UTF-8";  // from the HTTP header: it stays
  links("<p>", "http://h/", nullptr, nullptr, &encoded);
  EXPECT_EQ(encoded.content_encoding, "UTF-8");

  iri later;  // a later document without its own meta tag gets the last one seen
  links("<p>", "http://h/", nullptr, nullptr, &later);
  EXPECT_EQ(later.content_encoding, "ISO-8859-2");

  links("<meta http-equiv=content-type content=\"text/html\">", "http://h/");
  EXPECT_EQ(meta_charset, "ISO-8859-2");  // no charset named: nothing replaced
}

TEST_F(GetUrlsHtml, StyleAttributesAndElements) {
  EXPECT_EQ(links("<div style=\"background: url(a.png)\">"), lines{"http://h/d/a.png@28+5 RIS"});
  EXPECT_EQ(links("<p style=background:url('b.png')>"), lines{"http://h/d/b.png@25+5 RIS"});
  EXPECT_EQ(links("<p style=\"\"><p style>"), lines{});
  EXPECT_EQ(links("<style>@import \"x.css\"; p{background:url(i.png)}</style>"),
            (lines{"http://h/d/x.css@16+5 RISY", "http://h/d/i.png@41+5 RIS"}));
  EXPECT_EQ(links("</style><style></style>"), lines{});
  // Links of one tag come out in position order whatever order they were found in.
  EXPECT_EQ(links("<td style=\"background:url(s.png)\" background=b.png>"),
            (lines{"http://h/d/s.png@26+5 RIS", "http://h/d/b.png@45+5 RI"}));
  // Style elements inside style elements: each piece of CSS is scanned once, its links in order.
  EXPECT_EQ(links("<style>url(a)<style>url(b)</style>url(c)</style>"),
            (lines{"http://h/d/a@11+1 RIS", "http://h/d/b@24+1 RIS", "http://h/d/c@38+1 RIS"}));
  EXPECT_EQ(links("<a href=0><style>url(a)<style>x<style>url(b)</style>"
                  "<a href=1></style><style>url(c)</style>url(d)</style>"),
            (lines{"http://h/d/0@8+1 RH", "http://h/d/a@21+1 RIS", "http://h/d/b@42+1 RIS",
                   "http://h/d/1@60+1 RH", "http://h/d/c@81+1 RIS", "http://h/d/d@95+1 RIS"}));
  // A tag inside a style element is found before the element's CSS is scanned.
  EXPECT_EQ(links("<a href=0><style>url(a)<a href=x>url(b)</style><a href=z>"),
            (lines{"http://h/d/0@8+1 RH", "http://h/d/a@21+1 RIS", "http://h/d/x@31+1 RH",
                   "http://h/d/b@37+1 RIS", "http://h/d/z@55+1 RH"}));
}

TEST_F(GetUrlsHtml, FollowTagsAndIgnoreTags) {
  std::string html = "<base href=http://o/><a href=a><img src=i><link href=l><form action=f>";
  opt.followtags = {"a", "IMG"};
  EXPECT_EQ(links(html), (lines{"http://h/d/a@29+1 RH", "http://h/d/i@40+1 RI"}));
  cleanup_html_url();
  opt.followtags.clear();
  opt.ignoretags = {"img", "base"};
  EXPECT_EQ(links(html),
            (lines{"http://h/d/a@29+1 RH", "http://h/d/l@53+1 R", "http://h/d/f@68+1 CR"}));
  cleanup_html_url();
  opt.followtags = {"a", "img"};
  EXPECT_EQ(links(html), lines{"http://h/d/a@29+1 RH"});
  // Style attributes are read on every tag.
  EXPECT_EQ(links("<p style=\"x:url(s)\">"), lines{"http://h/d/s@16+1 RIS"});
}

TEST_F(GetUrlsHtml, StrictCommentsSetting) {
  std::string html = "<!-- a -- > <a href=x> -->";
  EXPECT_EQ(links(html), lines{});
  opt.strictcomments = true;
  EXPECT_EQ(links(html), lines{"http://h/d/x@20+1 RH"});
}

TEST_F(GetUrlsHtml, EscapesAndNonAsciiBytesSurviveInEveryLocale) {
  // Reserved escapes, "%25" and raw bytes of 0x80 and above as a page may hold them. The
  // escapes stay as written; the raw bytes stay the same bytes (raw, or escaped as %XX) unless
  // the local charset says they are other characters.
  const std::string escapes = "/p%2Fq%3Fr%23s%26t%3Du%40v%25w/";
  struct row {
    const char *encoding;
    std::string url;
  } rows[] = {
      {"ANSI_X3.4-1968", "http://h" + escapes + "\xe9t\xc3\xa9"},
      {"UTF-8", "http://h" + escapes + "%E9t%C3%A9"},
      {"ISO-8859-1", "http://h" + escapes + "%C3%A9t%C3%83%C2%A9"},
  };
  for (const row &r : rows) {
    opt.localencoding = r.encoding;
    std::vector<std::string> found =
        links("<a href=\"" + escapes + "\xe9t\xc3\xa9\">", "http://h/");
    ASSERT_EQ(found.size(), 1u) << r.encoding;
    EXPECT_EQ(found[0].substr(0, found[0].find('@')), r.url) << r.encoding;
  }
}

TEST_F(GetUrlsHtml, UnreadableFile) {
  bool read_error = false;
  CaptureStderr();
  std::unique_ptr<urlpos> list =
      get_urls_html("/nonexistent/page.html", nullptr, nullptr, nullptr, &read_error);
  EXPECT_EQ(GetCapturedStderr(), "/nonexistent/page.html: No such file or directory\n");
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(read_error);
}

TEST_F(GetUrlsHtml, ManyLinksStayInOrder) {
  std::string html;
  for (int k = 0; k < 20000; k++) html += "<a href=" + std::to_string(k) + " style=\"url(s)\">";
  std::unique_ptr<urlpos> list = get_urls_html_text(html, "p", "http://h/", nullptr, nullptr);
  int count = 0, last = -1;
  for (const urlpos *p = list.get(); p; p = p->next.get(), count++) {
    EXPECT_GT(p->offset, last);
    last = p->offset;
  }
  EXPECT_EQ(count, 40000);
}

TEST_F(GetUrlsHtml, FilterJudgesEachLinkWithItsFlagsAndKeepsTheOrder) {
  // Links found out of position order (a style attribute before its tag's URL attribute, a style
  // element's CSS after the tags inside it), several per tag, a base href and a form action.
  const std::string html =
      "<base href=http://h/b/><td style=\"x:url(s1)\" background=k1>"
      "<style>url(s2)<a href=a1><img src=i1 lowsrc=k2>url(s3)</style>"
      "<form action=f1><a href=k3><link rel=stylesheet href=c1><meta http-equiv=refresh "
      "content=\"1; URL=r1\"><p style=\"x:url(k4)\"><a href=a2>";
  auto wanted = [](const urlpos &link) {
    return link.is_inline != link.url->url.ends_with("1") || link.conversion_only;
  };
  std::unique_ptr<urlpos> all = get_urls_html_text(html, "p", "http://h/", nullptr, nullptr);
  lines expected;
  int count = 0;
  for (const urlpos *p = all.get(); p; p = p->next.get(), count++)
    if (wanted(*p)) expected.push_back(render(*p));
  ASSERT_EQ(count, 14);
  ASSERT_GT(expected.size(), 4u);
  ASSERT_LT(expected.size(), 12u);

  int judged = 0;
  const link_filter keep = [&](const urlpos &link) {
    judged++;
    return wanted(link);
  };
  std::unique_ptr<urlpos> kept =
      get_urls_html_text(html, "p", "http://h/", nullptr, nullptr, &keep);
  EXPECT_EQ(render_all(kept.get()), expected);
  EXPECT_EQ(judged, count);

  // A filter that refuses everything leaves nothing, a page of nothing but links included.
  const link_filter none = [](const urlpos &) { return false; };
  EXPECT_EQ(get_urls_html_text(html, "p", "http://h/", nullptr, nullptr, &none), nullptr);
}

TEST(HtmlQuoteString, MarkupCharactersAndSpaceBecomeReferences) {
  EXPECT_EQ(html_quote_string("a&b<c>d\"e f'g"), "a&amp;b&lt;c&gt;d&quot;e&#32;f'g");
  EXPECT_EQ(html_quote_string("/dir/\xc3\xa9t\xe9/%20?q=1"), "/dir/\xc3\xa9t\xe9/%20?q=1");
  EXPECT_EQ(html_quote_string(""), "");
  EXPECT_EQ(html_quote_string(std::string("a\0b", 3)), std::string("a\0b", 3));
}

}  // namespace
