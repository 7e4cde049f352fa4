/*
 * Checks link extraction from CSS at three levels: the scanner that splits bytes into tokens, the
 * helper that strips the url( ) wrapping from one token, and the functions that collect resolved
 * links from a text or a file. Links are compared as short strings holding the resolved URL, its
 * place in the source and its flags. The places matter as much as the URLs, because they count
 * bytes of the original text, without quotes or blanks around the link.
 */
#include "css-url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "css-scanner.h"
#include "html-url.h"
#include "init.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using lines = std::vector<std::string>;

// "URL@offset+length" with I (inline), S (from CSS) and Y (expects CSS).
lines render_all(const urlpos *list) {
  lines out;
  // The list owns its nodes through the next pointers; this walk only borrows them, so the owner
  // has to outlive the call.
  for (const urlpos *p = list; p; p = p->next.get()) {
    std::string line =
        p->url->url + "@" + std::to_string(p->offset) + "+" + std::to_string(p->length) + " ";
    if (p->is_inline) line += 'I';
    if (p->from_css) line += 'S';
    if (p->expects_css) line += 'Y';
    out.push_back(line);
  }
  return out;
}

// The links of the `length` bytes at `offset` of `text` (all of it by default).
lines css_links(const std::string &text, int offset = 0, int length = -1) {
  link_scan scan;
  scan.text = text;
  scan.file_name = "s.css";
  scan.document_url = "http://h/css/s.css";
  // A negative length means the rest of the text from offset on.
  get_urls_css(scan, offset, length < 0 ? static_cast<int>(text.size()) - offset : length);
  return render_all(scan.links.get());
}

// In "p { background: url( 'i.png' ) }" the name starts at byte 22, after the blank and the quote,
// hence @22+5. Length is that of the source text, not of the resolved URL: the row of unquoted
// characters counts 30 bytes including the final #, which the URL no longer has. The NUL row
// passes its size of 15, since a plain literal would end at the NUL.
TEST(GetUrlsCss, UrlValues) {
  struct row {
    const char *what;
    std::string css;
    lines links;
  } rows[] = {
      {"quoted, blanks inside", "p { background: url( 'i.png' ) }", {"http://h/css/i.png@22+5 IS"}},
      {"double quotes", "p{b:url(\"d.png\")}", {"http://h/css/d.png@9+5 IS"}},
      {"capitals", "p{b:URL( z.gif )}", {"http://h/css/z.gif@9+5 IS"}},
      {"a blank inside", "p{b:url(a b)}", {}},
      {"a quote inside", "p{b:url(a\"b)}", {}},
      {"a parenthesis inside", "p{b:url(a(b)}", {}},
      {"empty: the base itself", "p{b:url()}", {"http://h/css/s.css@8+0 IS"}},
      {"only a blank", "p{b:url( )}", {}},
      {"in a comment", "/* url(c.png) */ p{}", {}},
      {"in a string", "p{content:\"url(s.png)\"}", {}},
      {"after an unterminated string on its line",
       "p{a:\"x url(n.png)\n;b:url(y.png)}",
       {"http://h/css/y.png@25+5 IS"}},
      {"glued to an identifier", "p{b:xurl(a.png);c:-url(b.png);d:#url(c);e:1url(d)}", {}},
      {"unquoted URL characters",
       "p{b:url(!$%&*+,-./:;<=>@[\\]^_`{|}~\xa0\xff?#)}",
       {"http://h/css/!$%&*+,-./:;<=>@[\\]^_`{|}~\xa0\xff?@8+30 IS"}},
      {"an escaped parenthesis", "p{b:url(a\\)b)}", {"http://h/css/a\\)b@8+4 IS"}},
      {"a control byte",
       "p{b:url(a\x01"
       "b)}",
       {}},
      {"several, in order",
       "a{b:url(1)}c{d:url(2) url(3)}",
       {"http://h/css/1@8+1 IS", "http://h/css/2@19+1 IS", "http://h/css/3@26+1 IS"}},
      {"after comments that nothing closes",
       "/* url(a.png) /* url(b.png) /*",
       {"http://h/css/a.png@7+5 IS", "http://h/css/b.png@21+5 IS"}},
      {"after a closed comment, one that is not",
       "/* url(x) */ /* url(c.png)",
       {"http://h/css/c.png@20+5 IS"}},
      {"a NUL byte is an ordinary byte",
       std::string("p{a:\0;b:url(q)}", 15),
       {"http://h/css/q@12+1 IS"}},
  };
  for (const row &r : rows) EXPECT_EQ(css_links(r.css), r.links) << r.what;
}

// The Y flag appears only when the string or URI follows @import with nothing but blanks and
// comments between. In "@import foo url(q.png);" the identifier ends the import, so the link is
// still found but as a plain one.
TEST(GetUrlsCss, Imports) {
  struct row {
    const char *what;
    std::string css;
    lines links;
  } rows[] = {
      {"a string", "@import \"x.css\";", {"http://h/css/x.css@9+5 ISY"}},
      {"a URI and a media list, counted once",
       "@import url(y.css) screen;",
       {"http://h/css/y.css@12+5 ISY"}},
      {"any case, comment and blanks before",
       "@IMPORT /* c */\n 'z.css';",
       {"http://h/css/z.css@18+5 ISY"}},
      {"something else ends it; a later url() is plain",
       "@import foo url(q.png);",
       {"http://h/css/q.png@16+5 IS"}},
      {"nothing after it", "@import", {}},
      {"an identifier right after it ends it", "@importx \"x.css\";", {}},
  };
  for (const row &r : rows) EXPECT_EQ(css_links(r.css), r.links) << r.what;
}

TEST(GetUrlsCss, PositionsAreAbsoluteInTheText) {
  std::string text = "<p style=\"b:url(a.png)\">";
  // The region covers bytes 10 to 21, "b:url(a.png)", yet the link is reported at 16, counted from
  // the start of the whole text. One byte less cuts off the closing parenthesis, and no link is
  // left.
  EXPECT_EQ(css_links(text, 10, 12), lines{"http://h/css/a.png@16+5 IS"});
  // The region ends where it is told to, even inside a token.
  EXPECT_EQ(css_links(text, 10, 11), lines{});
}

TEST(GetUriString, StripsTheWrapping) {
  struct row {
    std::string token;
    std::optional<std::string> url;
    int offset, length;
  } rows[] = {
      {"url(a)", "a", 4, 1},        {"URL( 'b c' )", "b c", 6, 3},   {"url(\"\")", "", 5, 0},
      {"url()", "", 4, 0},          {"url(  )", std::nullopt, 0, 0}, {"uri(a)", std::nullopt, 0, 0},
      {"url(", std::nullopt, 0, 0},
  };
  for (const row &r : rows) {
    // Two bytes of padding make sure that the offset is moved on from its starting value rather
    // than set from zero: for "url(a)" it goes from 2 to 6.
    std::string text = "xx" + r.token;
    int offset = 2, length = static_cast<int>(r.token.size());
    EXPECT_EQ(get_uri_string(text.c_str(), &offset, &length), r.url) << r.token;
    if (r.url) {
      EXPECT_EQ(offset, 2 + r.offset) << r.token;
      EXPECT_EQ(length, r.length) << r.token;
    }
  }
}

TEST(CssScanner, TokenKinds) {
  struct row {
    std::string text;
    std::vector<int> tokens;
  } rows[] = {
      {" \t\r\n\f/* x */", {CSS_S, CSS_S}},
      {"<!---->", {CSS_CDO, CSS_CDC}},
      {"~=|=", {CSS_INCLUDES, CSS_DASHMATCH}},
      {"  {  +  >,", {CSS_LBRACE, CSS_PLUS, CSS_GREATER, CSS_COMMA}},
      {"\"a\\\"b\"'c\\\nd'", {CSS_STRING, CSS_STRING}},
      {"\"open\nx", {CSS_INVALID, CSS_S, CSS_IDENT}},
      {"-ab_\xa0\\31 c #n1", {CSS_IDENT, CSS_S, CSS_HASH}},
      {"@import@PAGE@media@charset x",
       {CSS_IMPORT_SYM, CSS_PAGE_SYM, CSS_MEDIA_SYM, CSS_CHARSET_SYM, CSS_IDENT}},
      {"! important", {CSS_IMPORTANT_SYM}},
      {"1em 2EX 3px 4deg 5ms 6khz 7foo 8% 9 .5",
       {CSS_EMS, CSS_S, CSS_EXS, CSS_S, CSS_LENGTH, CSS_S, CSS_ANGLE, CSS_S, CSS_TIME, CSS_S,
        CSS_FREQ, CSS_S, CSS_DIMENSION, CSS_S, CSS_PERCENTAGE, CSS_S, CSS_NUMBER, CSS_S,
        CSS_NUMBER}},
      {"url(x)rgb(", {CSS_URI, CSS_FUNCTION}},
      {"url(a b)", {CSS_FUNCTION, CSS_IDENT, CSS_S, CSS_IDENT, ')'}},
      {"/* open", {'/', '*', CSS_S, CSS_IDENT}},
      {";\x01", {';', 1}},
  };
  for (const row &r : rows) {
    std::vector<unsigned char> buffer(r.text.begin(), r.text.end());
    // The added zero lies at the limit, outside the text, so it must not show up as a token.
    buffer.push_back(0);
    const unsigned char *cursor = buffer.data(), *limit = buffer.data() + r.text.size();
    std::vector<int> tokens;
    for (int t; (t = css_next_token(&cursor, limit)) != CSS_END;) tokens.push_back(t);
    EXPECT_EQ(tokens, r.tokens) << r.text;
  }
}

TEST(CssScanner, NothingAtOrPastTheLimitIsRead) {
  // The region "url(x" of "url(x)": the ")" beyond the limit does not make a URI.
  const std::string text = "url(x)";
  const auto *cursor = reinterpret_cast<const unsigned char *>(text.data());
  const unsigned char *limit = cursor + 5;
  std::vector<int> tokens;
  for (int t; (t = css_next_token(&cursor, limit)) != CSS_END;) tokens.push_back(t);
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(tokens, (std::vector<int>{CSS_FUNCTION, CSS_IDENT}));
  EXPECT_EQ(cursor, limit);
}

TEST(GetUrlsCssFile, ReadsTheFileAgainstItsUrlOrTheBase) {
  // A writable array, because mkstemp puts the chosen name in place of the X characters.
  char name[] = "/tmp/pelmo-css-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  std::string css = "@import 'a.css';\nb{c:url(/i.png)}";
  ASSERT_EQ(write(fd, css.data(), css.size()), static_cast<ssize_t>(css.size()));
  close(fd);

  EXPECT_EQ(render_all(get_urls_css_file(name, "http://h/d/s.css").get()),
            (lines{"http://h/d/a.css@9+5 ISY", "http://h/i.png@25+6 IS"}));
  // The base is a global option, so it is saved and put back; the next check relies on there being
  // no base again.
  options saved = opt;
  opt.base = "http://b/x/";
  EXPECT_EQ(render_all(get_urls_css_file(name, nullptr).get()),
            (lines{"http://b/x/a.css@9+5 ISY", "http://b/i.png@25+6 IS"}));
  opt = saved;
  CaptureStderr();
  EXPECT_EQ(get_urls_css_file(name, nullptr), nullptr);  // nothing resolves without a base
  EXPECT_EQ(GetCapturedStderr(), std::string(name) + ": Cannot resolve incomplete link a.css.\n" +
                                     name + ": Cannot resolve incomplete link /i.png.\n");
  unlink(name);

  // The file is gone by now, so this covers the failure to open it: a null list and one message.
  CaptureStderr();
  EXPECT_EQ(get_urls_css_file(name, "http://h/"), nullptr);
  EXPECT_EQ(GetCapturedStderr(), std::string(name) + ": No such file or directory\n");
}

}  // namespace
