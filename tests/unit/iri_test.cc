#include "iri.h"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>

#include "init.h"
#include "url.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Fresh default settings for every test, and the C locale afterwards.
class IriTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = opt; }
  void TearDown() override {
    opt = saved_;
    setlocale(LC_ALL, "C");
  }
  options saved_;
};

// Parameterised cases are named by their row number in the table.
const auto case_name = [](const auto &info) { return std::to_string(info.index); };

std::optional<std::string> opt_str(const char *s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

iri make_iri(const char *uri_encoding, bool use_utf8) {
  iri i;
  i.uri_encoding = opt_str(uri_encoding);
  i.use_utf8 = use_utf8;
  return i;
}

// --- The record and its setters ---

TEST_F(IriTest, NewRecordFollowsSettings) {
  iri i = iri_new();
  EXPECT_EQ(i.uri_encoding, std::nullopt);
  EXPECT_EQ(i.content_encoding, std::nullopt);
  EXPECT_EQ(i.source_url, std::nullopt);
  EXPECT_TRUE(i.use_utf8);

  opt.iri = false;
  opt.remoteencoding = "KOI8-R";
  i = iri_new();
  EXPECT_EQ(i.uri_encoding, "KOI8-R");
  EXPECT_FALSE(i.use_utf8);
}

TEST_F(IriTest, SettersAndRemoteEncodingPrecedence) {
  struct row {
    const char *remote;  // the remoteencoding setting
    const char *current;
    const char *charset;
    bool force;
    const char *uri_after;      // set_uri_encoding
    const char *content_after;  // set_content_encoding (force does not apply)
  } rows[] = {
      {nullptr, nullptr, "UTF-8", false, "UTF-8", "UTF-8"},
      {nullptr, "utf-8", "UTF-8", false, "utf-8", "utf-8"},  // same name: kept as it was
      {nullptr, "UTF-8", nullptr, false, nullptr, nullptr},
      {nullptr, "UTF-8", "KOI8-R", false, "KOI8-R", "KOI8-R"},
      {"KOI8-R", "UTF-8", "ISO-8859-1", false, "UTF-8", "UTF-8"},
      {"KOI8-R", "UTF-8", "ISO-8859-1", true, "ISO-8859-1", "UTF-8"},
      {"KOI8-R", nullptr, nullptr, true, nullptr, nullptr},
  };
  for (const row &r : rows) {
    opt.remoteencoding = opt_str(r.remote);
    iri i;
    i.uri_encoding = opt_str(r.current);
    i.content_encoding = opt_str(r.current);
    set_uri_encoding(i, opt_str(r.charset), r.force);
    set_content_encoding(i, opt_str(r.charset));
    EXPECT_EQ(i.uri_encoding, opt_str(r.uri_after)) << r.current << " <- " << r.charset;
    EXPECT_EQ(i.content_encoding, opt_str(r.content_after)) << r.current << " <- " << r.charset;
  }
}

TEST_F(IriTest, SettersLogInDebugMode) {
  opt.debug = true;
  iri i;
  CaptureStderr();
  set_uri_encoding(i, std::string("UTF-8"), true);
  set_content_encoding(i, std::nullopt);
  EXPECT_EQ(GetCapturedStderr(), "URI encoding = 'UTF-8'\nURI content encoding = None\n");
}

// --- Charset names ---

TEST_F(IriTest, ParseCharset) {
  struct row {
    const char *text;
    const char *charset;
    const char *log;
  } rows[] = {
      {"text/html; charset=utf-8", "utf-8", ""},
      {"text/html; CharSet=ISO-8859-1 more", "ISO-8859-1", ""},
      {"text/html;charset=koi8-r\tx", "koi8-r", ""},
      {"text/html", nullptr, ""},
      {"text/html; charset=", nullptr, ""},
      {"text/html; charset=caf\xc3\xa9", nullptr, "Encoding 'caf\\303\\251' isn't valid\n"},
  };
  for (const row &r : rows) {
    CaptureStderr();
    EXPECT_EQ(parse_charset(r.text), opt_str(r.charset)) << r.text;
    EXPECT_EQ(GetCapturedStderr(), r.log) << r.text;
  }
}

TEST_F(IriTest, CheckEncodingName) {
  EXPECT_TRUE(check_encoding_name("ISO-8859-1"));
  CaptureStderr();
  EXPECT_FALSE(check_encoding_name("utf 8"));
  EXPECT_FALSE(check_encoding_name("\xe9"));
  EXPECT_EQ(GetCapturedStderr(), "Encoding 'utf 8' isn't valid\nEncoding '\\351' isn't valid\n");
  // Quiet without verbose output, but still refused.
  opt.verbose = 0;
  CaptureStderr();
  EXPECT_FALSE(check_encoding_name("a b"));
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(IriTest, FindLocaleFollowsLcCtype) {
  EXPECT_EQ(find_locale(), "ANSI_X3.4-1968");
  ASSERT_TRUE(setlocale(LC_ALL, "C.UTF-8"));
  EXPECT_EQ(find_locale(), "UTF-8");
}

// --- Conversion of URL text ---

struct convert_case {
  const char *encoding;
  const char *text;
  bool converted;
  const char *out;  // when converted
};

// A URL's meaning never changes in conversion: escapes of ASCII bytes ("/", "?", "#", "@" and
// "%" among them) survive exactly, and a URL without bytes of 0x80 or above is never converted.
const convert_case convert_cases[] = {
    {nullptr, "http://h/caf%E9", false, nullptr},
    {"UTF-8", "http://h/a%2Fb", false, nullptr},
    {"UTF-8", "http://h/caf%C3%A9", false, nullptr},
    {"utf-8", "http://h/caf\xc3\xa9", true, "http://h/caf\xc3\xa9"},
    {"ISO-8859-1", "http://h/a%2Fb%3Fc%23d%40e%2541%25", false, nullptr},
    {"ANSI_X3.4-1968", "http://h/a%2Fb%3Fc%23d%40e%2541", false, nullptr},
    {"ISO-8859-1", "http://h/caf%E9", true, "http://h/caf\xc3\xa9"},
    {"ISO-8859-1", "http://h/caf%e9", true, "http://h/caf\xc3\xa9"},
    {"ISO-8859-1", "http://h/caf\xe9", true, "http://h/caf\xc3\xa9"},
    {"ISO-8859-1", "http://h/%2F%3F%23%40%2541%E9?q=%26%E9#%23", true,
     "http://h/%2F%3F%23%40%2541\xc3\xa9?q=%26\xc3\xa9#%23"},
    {"ISO-8859-1", "http://h/%%E9%", true, "http://h/%\xc3\xa9%"},
    {"KOI8-R", "http://h/%C1%C2", true, "http://h/\xd0\xb0\xd0\xb1"},
    // Shift_JIS: trail bytes may be ASCII; glibc reads a raw "\" or "~" as yen and overline,
    // which must not happen to the ASCII around the characters.
    {"SHIFT_JIS", "http://h/~\\%95%5C%83A", true, "http://h/~\\\xe8\xa1\xa8\xe3\x82\xa2"},
    {"SHIFT_JIS", "http://h/\x95\x5c", true, "http://h/\xe8\xa1\xa8"},
    // A raw delimiter never completes a character: the lead byte stays as written.
    {"SHIFT_JIS", "http://h/%95%5C/%83@x", true, "http://h/\xe8\xa1\xa8/%83@x"},
    {"GB18030", "http://h/%81%30%81%30", true, "http://h/\xc2\x80"},
    // Bytes invalid in the charset are kept as written; nothing left to convert means no change.
    {"ANSI_X3.4-1968", "http://h/caf%E9", false, nullptr},
    {"UTF-16", "http://h/%E9", false, nullptr},
    {"NO-SUCH-CHARSET", "http://h/%E9", false, nullptr},
};

class RemoteToUtf8 : public IriTest, public ::testing::WithParamInterface<convert_case> {};

TEST_P(RemoteToUtf8, ConvertsOnlyWhatNeedsIt) {
  const convert_case &c = GetParam();
  iri i = make_iri(c.encoding, true);
  std::string out = "untouched";
  EXPECT_EQ(remote_to_utf8(i, c.text, out), c.converted) << c.text;
  EXPECT_EQ(out, c.converted ? c.out : "untouched") << c.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoteToUtf8, ::testing::ValuesIn(convert_cases), case_name);

TEST_F(IriTest, ConversionMessages) {
  struct row {
    const char *encoding;
    const char *text;
    const char *log;
  } rows[] = {
      {"ISO-8859-1", "http://h/caf%E9",
       "converted 'http://h/caf%E9' (ISO-8859-1) -> 'http://h/caf\xc3\xa9' (UTF-8)\n"},
      // A text with "@" may hold a password: not shown.
      {"ISO-8859-1", "http://u:p@h/caf%E9", ""},
      // Nothing to convert: not a word.
      {"ANSI_X3.4-1968", "http://h/a%2Fb", ""},
      {"NO-SUCH-CHARSET", "http://h/%E9",
       "Conversion from 'NO-SUCH-CHARSET' to 'UTF-8' isn't supported\n"},
      {"ANSI_X3.4-1968", "http://h/%E9%E9",
       "Incomplete or invalid multibyte sequence encountered\n"
       "converted 'http://h/%E9%E9' (ANSI_X3.4-1968) -> 'http://h/%E9%E9' (UTF-8)\n"},
  };
  for (const row &r : rows) {
    iri i = make_iri(r.encoding, true);
    std::string out;
    CaptureStderr();
    remote_to_utf8(i, r.text, out);
    EXPECT_EQ(GetCapturedStderr(), r.log) << r.text;
  }
}

// --- url_parse with a charset context ---

// Command-line URLs get the locale's charset; in the C locale that is ASCII.
TEST_F(IriTest, ParseKeepsReservedEscapesInEveryLocale) {
  for (const char *locale : {"C", "C.UTF-8"}) {
    ASSERT_TRUE(setlocale(LC_ALL, locale));
    iri i = iri_new();
    set_uri_encoding(i, find_locale(), true);
    const char *text = "http://u%40x:p%3Aw@h/a%2Fb%3Fc%23d%40e%2541";
    CaptureStderr();
    std::unique_ptr<url> u = url_parse(text, nullptr, &i, true);
    EXPECT_EQ(GetCapturedStderr(), "") << locale;
    ASSERT_TRUE(u) << locale;
    EXPECT_EQ(u->url, text) << locale;
    EXPECT_EQ(u->user, "u@x");
    EXPECT_EQ(u->password, "p:w");
    EXPECT_EQ(u->host, "h");
    EXPECT_EQ(u->path, "a%2Fb%3Fc%23d%40e%2541");
    EXPECT_EQ(u->dir, "");
    EXPECT_EQ(u->file, "a/b?c#d@e%41");
    EXPECT_EQ(u->query, std::nullopt);
    EXPECT_EQ(u->fragment, std::nullopt);
    // Not converted, so no later retry without UTF-8 either.
    EXPECT_FALSE(i.use_utf8) << locale;
    EXPECT_EQ(i.source_url, std::nullopt) << locale;
  }
}

TEST_F(IriTest, ParseConvertsEscapedLatin1) {
  iri i = make_iri("ISO-8859-1", true);
  const char *text = "http://h/caf%E9/%2F?q=%E9%26x#frag";
  std::unique_ptr<url> u = url_parse(text, nullptr, &i, true);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->url, "http://h/caf%C3%A9/%2F?q=%C3%A9%26x");
  EXPECT_EQ(u->dir, "caf\xc3\xa9");
  EXPECT_EQ(u->file, "/");
  EXPECT_EQ(u->query, "q=%C3%A9%26x");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_TRUE(i.use_utf8);
  EXPECT_EQ(i.source_url, text);

  // Parsing the canonical text again with the same context gives the same URL, and the
  // context still remembers the text as first given.
  std::unique_ptr<url> again = url_parse(u->url, nullptr, &i, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->url, u->url);
  EXPECT_EQ(i.source_url, text);
}

TEST_F(IriTest, ParseInvalidInCharsetLeavesUrlAlone) {
  iri i = make_iri("ANSI_X3.4-1968", true);
  std::unique_ptr<url> u = url_parse("http://h/caf%E9", nullptr, &i, true);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->url, "http://h/caf%E9");
  EXPECT_FALSE(i.use_utf8);

  i = make_iri("NO-SUCH-CHARSET", true);
  u = url_parse("http://h/caf%E9", nullptr, &i, true);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->url, "http://h/caf%E9");
  EXPECT_FALSE(i.use_utf8);
}

TEST_F(IriTest, ParseEncodesInternationalHosts) {
  struct row {
    const char *encoding;
    bool use_utf8;
    const char *text;
    const char *canonical;
  } rows[] = {
      {"ISO-8859-1", true, "http://caf%E9.example/", "http://xn--caf-dma.example/"},
      {"ISO-8859-1", true, "http://CAF%C9.example/", "http://xn--caf-dma.example/"},
      {"UTF-8", true, "http://caf\xc3\xa9.example/x", "http://xn--caf-dma.example/x"},
      // Without UTF-8 conversion of the whole URL the host is converted on its own.
      {"ISO-8859-1", false, "http://caf%E9.example/", "http://xn--caf-dma.example/"},
      // A host the IDNA rules refuse stays as it was (libidn2 alone would drop the "_").
      {"UTF-8", true, "http://a%5Fb%C3%A9.example/", "http://a_b%C3%A9.example/"},
      // An ASCII host is only unescaped and lower-cased.
      {"UTF-8", true, "http://A%5Fb.example/", "http://a_b.example/"},
  };
  for (const row &r : rows) {
    iri i = make_iri(r.encoding, r.use_utf8);
    std::unique_ptr<url> u = url_parse(r.text, nullptr, &i, true);
    ASSERT_TRUE(u) << r.text;
    EXPECT_EQ(u->url, r.canonical) << r.text;
  }
  // With the `iri` setting off, hosts are only unescaped.
  opt.iri = false;
  iri i = make_iri("UTF-8", false);
  std::unique_ptr<url> u = url_parse("http://caf%C3%A9.example/", nullptr, &i, true);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "caf\xc3\xa9.example");
}

// --- IDNA ---

TEST_F(IriTest, IdnEncode) {
  struct row {
    const char *encoding;
    bool use_utf8;
    const char *host;
    const char *ascii;  // null: none
  } rows[] = {
      {nullptr, true, "caf\xc3\xa9.com", "xn--caf-dma.com"},
      {nullptr, true, "CAF\xc3\x89.COM", "xn--caf-dma.com"},
      {nullptr, true, "xn--caf-dma.com", "xn--caf-dma.com"},
      {"ISO-8859-1", false, "caf\xe9.com", "xn--caf-dma.com"},
      {"UTF-8", false, "caf\xc3\xa9.com", "xn--caf-dma.com"},
      {nullptr, false, "caf\xc3\xa9.com", nullptr},  // no charset to convert from
      {"ISO-8859-1", false, "plain.com", nullptr},   // nothing to convert
      {nullptr, true, "-x.com", nullptr},
      // STD3 rules refuse these; they must not lose characters instead.
      {nullptr, true, "a_b.com", nullptr},
      {nullptr, true, "caf\xc3\xa9 x.com", nullptr},
      {nullptr, true, "a/b\xc3\xa9.com", nullptr},
      {nullptr, true, "\xe9x.com", nullptr},  // not UTF-8
  };
  opt.verbose = 0;
  for (const row &r : rows) {
    iri i = make_iri(r.encoding, r.use_utf8);
    EXPECT_EQ(idn_encode(i, r.host), opt_str(r.ascii)) << r.host;
  }
}

TEST_F(IriTest, IdnEncodeFailureMessage) {
  iri i = make_iri(nullptr, true);
  CaptureStderr();
  EXPECT_EQ(idn_encode(i, "a_b.com"), std::nullopt);
  EXPECT_EQ(idn_encode(i, "caf\xc3\xa9 x.com"), std::nullopt);
  EXPECT_EQ(idn_encode(i, "-x.com"), std::nullopt);
  EXPECT_EQ(GetCapturedStderr(),
            "idn_encode failed (-304): 'string contains a disallowed character'\n"
            "idn_encode failed (-304): 'string contains a disallowed character'\n"
            "idn_encode failed (-302): 'string start/ends with forbidden hyphen'\n");
}

TEST_F(IriTest, IdnDecodeToLocaleCharset) {
  ASSERT_TRUE(setlocale(LC_ALL, "C.UTF-8"));
  EXPECT_EQ(idn_decode("xn--caf-dma.com"), "caf\xc3\xa9.com");
  EXPECT_EQ(idn_decode("example.com"), "example.com");
  setlocale(LC_ALL, "C");
  // No ASCII form of the name: display falls back to the ASCII name.
  CaptureStderr();
  EXPECT_EQ(idn_decode("xn--caf-dma.com"), std::nullopt);
  EXPECT_EQ(idn_decode("xn--zz.com"), std::nullopt);
  EXPECT_EQ(GetCapturedStderr(),
            "idn_decode failed (-200): 'string encoding error'\n"
            "idn_decode failed (-202): 'string contains invalid punycode data'\n");
}

}  // namespace
