/*
 * Feeds short HTML strings to map_html_tags and compares the tags it reports, in order, with an
 * expected list. The scanner calls render once per reported tag; render flattens the tag to one
 * line and appends it to the vector that scan passed through the untyped arg pointer, and check
 * runs a table of such cases. Positions are byte offsets into the input with exclusive ends, so
 * the expected strings pin both the parsed values and where they stood. The growth test brings its
 * own callback because it inspects the strings directly.
 */
#include "html-parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hash.h"

namespace {

// A reported tag as one line: "<a href='x.html'@8+8>[0,17]" with "/" for end tags and
// "(content_start,content_end)" when the end tag carries a content span.
void render(const html_tag &tag, void *arg) {
  std::string line = tag.is_end_tag ? "</" : "<";
  line += tag.name;
  for (int k = 0; k < tag.attr_count; k++) {
    const html_attr &a = tag.attrs[k];
    // Appended piece by piece: "literal" + std::string trips a false -Wrestrict in GCC 12.
    line.append(" ").append(a.name).append("='").append(a.value).append("'@");
    // The raw range covers the value as written, quotes included, while the text before it is the
    // decoded value. In <a href="x.html"> the opening quote is at offset 8 and the six characters
    // plus two quotes give 8+8.
    line.append(std::to_string(a.raw_start)).append("+").append(std::to_string(a.raw_length));
  }
  line.append(">[").append(std::to_string(tag.tag_start)).append(",");
  line.append(std::to_string(tag.tag_end)).append("]");
  // An end tag can have a content end without a content start, namely when its start tag was
  // abandoned halfway; that prints as "-", as in "(-,6)" for <b =x></b>.
  if (tag.content_end) {
    line.append("(").append(tag.content_start ? std::to_string(*tag.content_start) : "-");
    line.append(",").append(std::to_string(*tag.content_end)).append(")");
  }
  static_cast<std::vector<std::string> *>(arg)->push_back(line);
}

std::vector<std::string> scan(const std::string &text, int flags = HTML_TRIM_VALUES,
                              const hash_table *tags = nullptr, const hash_table *attrs = nullptr) {
  std::vector<std::string> lines;
  // The address of lines must stay a pointer to a vector of strings, since render casts arg back
  // to exactly that type without a check.
  map_html_tags(text.data(), text.size(), render, &lines, flags, tags, attrs);
  return lines;
}

struct row {
  const char *what;
  // A std::string rather than a C string, so that a case can hold a NUL byte by giving its length
  // explicitly.
  std::string text;
  std::vector<std::string> tags;
};

void check(const std::vector<row> &rows, int flags = HTML_TRIM_VALUES) {
  for (const row &r : rows) EXPECT_EQ(scan(r.text, flags), r.tags) << r.what;
}

// A malformed tag is dropped and scanning goes on behind its start, so many rows end in a
// well-formed tag that shows where it resumed. An attribute without a value gets its own
// lower-case name as value and the name's position as raw range: CHECKED at offset 7 gives 7+7.
// When a tag is ended by the next "<", that character counts for both tags: <a href=x<b> yields
// [0,10] and [9,12].
TEST(MapHtmlTags, TagsAttributesAndPositions) {
  check({
      {"quoted value", "<a href=\"x.html\">", {"<a href='x.html'@8+8>[0,17]"}},
      {"capitals, unquoted", "<A HREF=X>", {"<a href='X'@8+1>[0,10]"}},
      {"single quotes, blanks around =",
       "..<img  SRC = 'i.png' alt=\"\">",
       {"<img src='i.png'@14+7 alt=''@26+2>[2,29]"}},
      {"attribute without value",
       "<input CHECKED name=x>",
       {"<input checked='checked'@7+7 name='x'@20+1>[0,22]"}},
      {"unquoted value runs into the slash", "<img src=a.gif/>", {"<img src='a.gif/'@9+6>[0,16]"}},
      {"empty-element slash", "<br />", {"<br>[0,6]"}},
      {"slash not followed by the end", "<br / x><p>", {"<p>[8,11]"}},
      {"value glued to the next attribute", "<a b=\"1\"c=2>", {"<a b='1'@5+3 c='2'@10+1>[0,12]"}},
      {"tag ended by the next tag", "<a href=x<b>", {"<a href='x'@8+1>[0,10]", "<b>[9,12]"}},
      {"end tag with an attribute", "<p></p x><i>", {"<p>[0,3]", "<i>[9,12]"}},
      {"end tag", "<p>t</P >", {"<p>[0,3]", "</p>[4,9](3,4)"}},
      {"no name", "< a><=b><i>", {"<i>[8,11]"}},
      {"empty unquoted value", "<a href=><i>", {"<i>[9,12]"}},
      {"attribute name missing", "<a =x><i>", {"<i>[6,9]"}},
      {"quotes are name characters", "<a \"x\"><i>", {"<a \"x\"='\"x\"'@3+3>[0,7]", "<i>[7,10]"}},
      {"stray character after a name",
       "<a b\x01"
       "c><i>",
       {"<i>[7,10]"}},
      {"text only", "a < b > c", {}},
      {"end of text inside a tag", "<p><a href=\"x", {"<p>[0,3]"}},
      {"end of text in an unquoted value", "<p><a href=x", {"<p>[0,3]"}},
      {"end of text after the name", "<p><a", {"<p>[0,3]"}},
      {"lone <", "<", {}},
      {"lone </", "</", {}},
  });
}

// A line end inside a quoted value makes the quote suspect: a "<" or ">" before the closing quote
// then abandons the tag. Without a line end the same ">" is plain value text, as in "a>b".
TEST(MapHtmlTags, ForgottenQuotes) {
  check({
      {"newline, then the quote",
       "<a title=\"x\ny\" href=z>",
       {"<a title='xy'@9+5 href='z'@20+1>[0,22]"}},
      {"newline, then a >: the tag is dropped and scanning goes on from there",
       "<a href=\"x\n>t<b>",
       {"<b>[13,16]"}},
      {"newline, then a <: scanning goes on at it", "<a href='x\n<b>'>", {"<b>[11,14]"}},
      {"no newline: the quote runs over the >",
       "<a title=\"a>b\" x><i>",
       {"<a title='a>b'@9+5 x='x'@15+1>[0,17]", "<i>[17,20]"}},
  });
}

// The raw length counts source bytes, not decoded ones: the first value is 14 bytes long in the
// text but decodes to four characters. Its &#10; survives as a newline because only literal line
// ends are removed. A named reference followed by a letter stays as written (&ampx), whereas a
// numeric one ends at the first non-digit (&#65a gives "Aa"). Codes 0 and 200 are left undecoded,
// 127 is decoded.
TEST(MapHtmlTags, ValuesAreTrimmedAndDecoded) {
  check({
      {"trim, reference kept, literal CR/LF dropped",
       "<a t=\" a&#10;b\r\nc\n\">",
       {"<a t='a\nbc'@5+14>[0,20]"}},
      {"amp with and without semicolon, decimal 38",
       "<a t=\"&amp;|&amp|&#38;|&#038\">",
       {"<a t='&|&|&|&'@5+24>[0,30]"}},
      {"names followed by a letter, other names, upper case",
       "<a t='&ampx &nbsp; &AMP; &lt'>",
       {"<a t='&ampx &nbsp; &AMP; <'@5+24>[0,30]"}},
      {"all five names", "<a t='&lt;&gt;&amp;&quot;&apos;'>", {"<a t='<>&\"''@5+27>[0,33]"}},
      {"numbers: range and digits",
       "<a t='&#200;&#0;&#127;&#65a&#x4a;&#x4A&#X41;&#x;&#'>",
       {"<a t='&#200;&#0;\x7f"
        "AaJJ&#X41;&#x;&#'@5+46>[0,52]"}},
      {"a digit run past 255 stays", "<a t='&#0000000065;&#650;'>", {"<a t='A&#650;'@5+21>[0,27]"}},
      {"unquoted values are decoded, not trimmed", "<a t=a&amp;b>", {"<a t='a&b'@5+7>[0,13]"}},
      {"a NUL ends the copy", std::string("<a t=\"x\0y\">", 11), {"<a t='x'@5+5>[0,11]"}},
  });
  // Without HTML_TRIM_VALUES the blanks and line ends stay.
  EXPECT_EQ(scan("<a t=\" x\r\n \">", 0), std::vector<std::string>{"<a t=' x\r\n '@5+7>[0,13]"});
}

// In this mode a comment ends at the first unbroken "-->", so "-- >" does not close it. The search
// begins at offset 4, behind the opening dashes, which is why <!--> stays open until the later
// "-->" at offset 6 and <i> at 9 is the first tag seen.
TEST(MapHtmlTags, LooseComments) {
  check({
      {"a comment hides its tags", "<!-- <a href=x> --><i>", {"<i>[19,22]"}},
      {"the first --> ends it", "<!-- a -- > <b> --> <c>", {"<c>[20,23]"}},
      {"the search starts after the opening dashes", "<!-->x--><i>", {"<i>[9,12]"}},
      {"unterminated: scanning resumes after the <", "<!-- <b>", {"<b>[5,8]"}},
      {"every later unclosed comment too",
       "<!-- x --><!-- <b><!-- <i><!--",
       {"<b>[15,18]", "<i>[23,26]"}},
      {"a declaration", "<!DOCTYPE html><p>", {"<p>[15,18]"}},
      {"quotes in a declaration", "<!x \"a<b>\"><p>", {"<p>[11,14]"}},
      {"a declaration that backs out", "<!x = <b>", {"<b>[6,9]"}},
      {"<! at the end", "<!", {}},
  });
}

// Here pairs of dashes toggle the comment, and a ">" ends the declaration only outside one. In the
// third row three pairs precede the ">" at offset 15 and five precede the one at 26, both odd, so
// no end is found and the tags inside are reported after all.
TEST(MapHtmlTags, StrictComments) {
  check(
      {
          {"a comment hides its tags", "<!-- <a href=x> --><i>", {"<i>[19,22]"}},
          {"an even number of dash pairs ends at the next >",
           "<!-- a -- > <b> -->",
           {"<b>[12,15]"}},
          {"an odd number does not; no end: back out",
           "<!-- x -- y -- > <b> -- --> <c>",
           {"<b>[17,20]", "<c>[28,31]"}},
          {"a single dash in a declaration backs out", "<!x -y><b>", {"<b>[7,10]"}},
          {"a declaration", "<!DOCTYPE html><p>", {"<p>[15,18]"}},
          {"quotes in a declaration", "<!x 'a<b>'><p>", {"<p>[11,14]"}},
          {"a name with a comment inside", "<!x--<b>-->y><p>", {"<p>[13,16]"}},
      },
      HTML_TRIM_VALUES | HTML_STRICT_COMMENTS);
}

// A span runs from the end of the matching start tag to the beginning of the end tag. Closing an
// outer tag also discards the tags still open inside it: after </div> the open <b> is gone, so the
// following </b> is reported without a span.
TEST(MapHtmlTags, ContentSpans) {
  check({
      {"style element", "<style>a{}</style>", {"<style>[0,7]", "</style>[10,18](7,10)"}},
      {"unclosed tags inside are dropped with it",
       "<div><b><i></div></b>",
       {"<div>[0,5]", "<b>[5,8]", "<i>[8,11]", "</div>[11,17](5,11)", "</b>[17,21]"}},
      {"the nearest open tag of the name",
       "<b>1<b>2</b>3</b>",
       {"<b>[0,3]", "<b>[4,7]", "</b>[8,12](7,8)", "</b>[13,17](3,13)"}},
      {"names compare without case", "<STYLE>x</style>", {"<style>[0,7]", "</style>[8,16](7,8)"}},
      {"an abandoned start tag is open without content start", "<b =x></b>", {"</b>[6,10](-,6)"}},
      {"a start tag ended by <", "<b<i></b>", {"<b>[0,3]", "<i>[2,5]", "</b>[5,9](3,5)"}},
  });
}

TEST(MapHtmlTags, FiltersStillParseWhatTheyHide) {
  std::unique_ptr<hash_table> tags = make_nocase_string_hash_table(0);
  // The values are null because the tables serve as sets of names here.
  hash_table_put(*tags, "style", nullptr);
  hash_table_put(*tags, "a", nullptr);
  std::unique_ptr<hash_table> attrs = make_nocase_string_hash_table(0);
  hash_table_put(*attrs, "href", nullptr);
  // The hidden <b> holds a quoted ">" at offset 17, so its attributes must still be parsed to find
  // its real end at 20. That is also where the reported style content ends. The rel attribute and
  // the img tag are in neither table and must not appear.
  std::string text = "<style><b title='>'></style><A Href=1 rel=x><img src=2>";
  EXPECT_EQ(scan(text, HTML_TRIM_VALUES, tags.get(), attrs.get()),
            (std::vector<std::string>{"<style>[0,7]", "</style>[20,28](7,20)",
                                      "<a href='1'@36+1>[28,44]"}));
}

TEST(MapHtmlTags, LargeTagsGrowTheirStorage) {
  std::string text = "<t";
  // One tag with 40 attributes and 2,000 bytes of values. If storage moved while growing and
  // earlier pointers were not carried along, the first names or values would come out wrong, so
  // the callback compares them all.
  for (int k = 0; k < 40; k++)
    text += " a" + std::to_string(k) + "=\"" + std::string(50, 'v') + "\"";
  text += ">";
  struct result {
    int count = 0;
    bool values_intact = true;
  } seen;
  // The lambda captures nothing; its results leave through arg, which has to point to the struct
  // it casts to.
  map_html_tags(
      text.data(), text.size(),
      [](const html_tag &tag, void *arg) {
        auto *r = static_cast<result *>(arg);
        r->count = tag.attr_count;
        for (int k = 0; k < tag.attr_count; k++)
          if (std::string(tag.attrs[k].value) != std::string(50, 'v') ||
              std::string(tag.attrs[k].name) != std::string("a").append(std::to_string(k)))
            r->values_intact = false;
      },
      &seen, HTML_TRIM_VALUES, nullptr, nullptr);
  // The count also proves that the callback ran, since values_intact starts out true and would
  // pass without any call.
  EXPECT_EQ(seen.count, 40);
  EXPECT_TRUE(seen.values_intact);
}

// Covers both a length of zero and text that contains no "<" at all.
TEST(MapHtmlTags, EmptyInputReportsNothing) {
  EXPECT_TRUE(scan("").empty());
  EXPECT_TRUE(scan("no tags at all").empty());
}

}  // namespace
