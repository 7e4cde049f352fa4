/*
 * Checks the URL functions mostly by tables: a row holds an input and the exact result wanted, and
 * a loop or a parameterised test compares the two. Text goes through url_parse into a url record,
 * and the tests then look at the record's fields, its printed forms or the local file name derived
 * from it. Escaping, merging, path simplification and address syntax are also tested directly on
 * strings. Parsing and file naming read the global opt, so tests that change it use a fixture that
 * restores it. The file name tests also run in a temporary directory of their own, because the
 * result depends on which files exist.
 */
#include "url.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "init.h"
#include "iri.h"

namespace {

// Every test starts from the default settings and leaves them so.
class UrlTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = opt; }
  void TearDown() override { opt = saved_; }
  // Copy of the global opt taken before the test body. A derived fixture that overrides SetUp or
  // TearDown must call the versions here, or its settings leak into later tests of the same
  // process.
  options saved_;
};

// Parameterised cases are named by their row number in the table.
const auto case_name = [](const auto &info) { return std::to_string(info.index); };

std::optional<std::string> opt_str(const char *s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

// --- Parsing ---

struct parse_case {
  const char *text;
  url_scheme_index scheme;
  const char *host;
  // When the text gives no port, or nothing after the colon, this is the default of the scheme:
  // 80, 443 or 21.
  int port;
  const char *path;
  // The part of the path before its last slash, without that slash. "a//b/" gives the directory
  // "a//b" and an empty file name.
  const char *dir;
  const char *file;
  const char *params;  // null: absent
  const char *query;
  const char *fragment;
  const char *user;
  // Unescaped, like the user. An empty password, as in "u:@h", differs from a missing one and
  // keeps its colon when printed.
  const char *password;
  // The text rebuilt from the parts: scheme and host in lower case, default port and fragment left
  // out, at least a "/" after the host. User and password are escaped again, so the password "a:b"
  // comes out as "a%3Ab".
  const char *canonical;
};

const parse_case parse_cases[] = {
    {"HTTP://WWW.Example.COM/Path", SCHEME_HTTP, "www.example.com", 80, "Path", "", "Path", nullptr,
     nullptr, nullptr, nullptr, nullptr, "http://www.example.com/Path"},
    {"http://h", SCHEME_HTTP, "h", 80, "", "", "", nullptr, nullptr, nullptr, nullptr, nullptr,
     "http://h/"},
    {"http://h/a#frag", SCHEME_HTTP, "h", 80, "a", "", "a", nullptr, nullptr, "frag", nullptr,
     nullptr, "http://h/a"},
    {"http://h#f", SCHEME_HTTP, "h", 80, "", "", "", nullptr, nullptr, "f", nullptr, nullptr,
     "http://h/"},
    {"http://h:/x", SCHEME_HTTP, "h", 80, "x", "", "x", nullptr, nullptr, nullptr, nullptr, nullptr,
     "http://h/x"},
    {"http://h:80/x", SCHEME_HTTP, "h", 80, "x", "", "x", nullptr, nullptr, nullptr, nullptr,
     nullptr, "http://h/x"},
    {"http://h:65535", SCHEME_HTTP, "h", 65535, "", "", "", nullptr, nullptr, nullptr, nullptr,
     nullptr, "http://h:65535/"},
    {"http://h:0/", SCHEME_HTTP, "h", 0, "", "", "", nullptr, nullptr, nullptr, nullptr, nullptr,
     "http://h:0/"},
    {"https://h/", SCHEME_HTTPS, "h", 443, "", "", "", nullptr, nullptr, nullptr, nullptr, nullptr,
     "https://h/"},
    {"https://h:443/", SCHEME_HTTPS, "h", 443, "", "", "", nullptr, nullptr, nullptr, nullptr,
     nullptr, "https://h/"},
    {"http://[::1]:8080/", SCHEME_HTTP, "::1", 8080, "", "", "", nullptr, nullptr, nullptr, nullptr,
     nullptr, "http://[::1]:8080/"},
    {"http://[::FFFF:1.2.3.4]/x", SCHEME_HTTP, "::ffff:1.2.3.4", 80, "x", "", "x", nullptr, nullptr,
     nullptr, nullptr, nullptr, "http://[::ffff:1.2.3.4]/x"},
    {"http://[::1]?q", SCHEME_HTTP, "::1", 80, "", "", "", nullptr, "q", nullptr, nullptr, nullptr,
     "http://[::1]/?q"},
    {"http://u:p%40w@h/", SCHEME_HTTP, "h", 80, "", "", "", nullptr, nullptr, nullptr, "u", "p@w",
     "http://u:p%40w@h/"},
    {"http://u@h/", SCHEME_HTTP, "h", 80, "", "", "", nullptr, nullptr, nullptr, "u", nullptr,
     "http://u@h/"},
    {"http://u:@h/", SCHEME_HTTP, "h", 80, "", "", "", nullptr, nullptr, nullptr, "u", "",
     "http://u:@h/"},
    {"http://u:a:b@h/", SCHEME_HTTP, "h", 80, "", "", "", nullptr, nullptr, nullptr, "u", "a:b",
     "http://u:a%3Ab@h/"},
    // The user-info ends at the first of @ / ? # ;, so an @ after them is part of the path.
    {"http://h/x@y", SCHEME_HTTP, "h", 80, "x@y", "", "x@y", nullptr, nullptr, nullptr, nullptr,
     nullptr, "http://h/x@y"},
    {"http://h/a;b?c", SCHEME_HTTP, "h", 80, "a;b", "", "a;b", nullptr, "c", nullptr, nullptr,
     nullptr, "http://h/a;b?c"},
    {"http://h?q", SCHEME_HTTP, "h", 80, "", "", "", nullptr, "q", nullptr, nullptr, nullptr,
     "http://h/?q"},
    {"http://h/p?a=1&b=2#top", SCHEME_HTTP, "h", 80, "p", "", "p", nullptr, "a=1&b=2", "top",
     nullptr, nullptr, "http://h/p?a=1&b=2"},
    {"http://h/p?", SCHEME_HTTP, "h", 80, "p", "", "p", nullptr, "", nullptr, nullptr, nullptr,
     "http://h/p?"},
    {"ftp://h/a;type=i", SCHEME_FTP, "h", 21, "a", "", "a", "type=i", nullptr, nullptr, nullptr,
     nullptr, "ftp://h/a;type=i"},
    {"ftp://h/a?b", SCHEME_FTP, "h", 21, "a?b", "", "a?b", nullptr, nullptr, nullptr, nullptr,
     nullptr, "ftp://h/a?b"},
    {"ftp://h;type=a", SCHEME_FTP, "h", 21, "", "", "", "type=a", nullptr, nullptr, nullptr,
     nullptr, "ftp://h/;type=a"},
    {"ftp://u:pw@h:2121/d/e/f;type=a#x", SCHEME_FTP, "h", 2121, "d/e/f", "d/e", "f", "type=a",
     nullptr, "x", "u", "pw", "ftp://u:pw@h:2121/d/e/f;type=a"},
    {"http://h/a/./b/../c", SCHEME_HTTP, "h", 80, "a/c", "a", "c", nullptr, nullptr, nullptr,
     nullptr, nullptr, "http://h/a/c"},
    {"http://h/../x", SCHEME_HTTP, "h", 80, "x", "", "x", nullptr, nullptr, nullptr, nullptr,
     nullptr, "http://h/x"},
    {"ftp://h/../x", SCHEME_FTP, "h", 21, "../x", "..", "x", nullptr, nullptr, nullptr, nullptr,
     nullptr, "ftp://h/../x"},
    // dir and file are unescaped, path stays escaped.
    {"http://h/%7Efoo/b%20c%2Fd", SCHEME_HTTP, "h", 80, "%7Efoo/b%20c%2Fd", "~foo", "b c/d",
     nullptr, nullptr, nullptr, nullptr, nullptr, "http://h/%7Efoo/b%20c%2Fd"},
    {"http://h/a//b/", SCHEME_HTTP, "h", 80, "a//b/", "a//b", "", nullptr, nullptr, nullptr,
     nullptr, nullptr, "http://h/a//b/"},
    // Host escapes are undone (and the host lower-cased); printing escapes what is unsafe.
    {"http://H%41ST/", SCHEME_HTTP, "hast", 80, "", "", "", nullptr, nullptr, nullptr, nullptr,
     nullptr, "http://hast/"},
};

// The parameter comes from WithParamInterface and not TestWithParam, since the latter is itself a
// Test and UrlTest already brings that base.
class UrlParse : public UrlTest, public ::testing::WithParamInterface<parse_case> {};

TEST_P(UrlParse, SplitsIntoComponents) {
  const parse_case &c = GetParam();
  // A value that stands for no result here, so the last check can show that success leaves the
  // output alone. It follows that a caller must judge success by the returned pointer and not by
  // the error variable.
  int error = -1;
  std::unique_ptr<url> u = url_parse(c.text, &error, nullptr, false);
  ASSERT_TRUE(u) << c.text << ": error " << error;
  EXPECT_EQ(u->scheme, c.scheme);
  EXPECT_EQ(u->host, c.host);
  EXPECT_EQ(u->port, c.port);
  EXPECT_EQ(u->path, c.path);
  EXPECT_EQ(u->dir, c.dir);
  EXPECT_EQ(u->file, c.file);
  EXPECT_EQ(u->params, opt_str(c.params));
  EXPECT_EQ(u->query, opt_str(c.query));
  EXPECT_EQ(u->fragment, opt_str(c.fragment));
  EXPECT_EQ(u->user, opt_str(c.user));
  EXPECT_EQ(u->password, opt_str(c.password));
  EXPECT_EQ(u->url, c.canonical);
  EXPECT_EQ(error, -1) << "error output touched on success";
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlParse, ::testing::ValuesIn(parse_cases), case_name);

// With the last argument true, the text goes through re-encoding before it is split. In "a b%zz"
// the space becomes %20, and the percent sign, which starts no valid escape, becomes %25, giving
// the path "a%20b%25zz". The file name is then unescaped once and reads "a b%zz" again, while path
// and query stay escaped.
TEST_F(UrlTest, PercentEncodeFlagReencodesFirst) {
  std::unique_ptr<url> u = url_parse("http://h/a b%zz?x y", nullptr, nullptr, true);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "a%20b%25zz");
  EXPECT_EQ(u->file, "a b%zz");
  EXPECT_EQ(u->query, "x%20y");
  EXPECT_EQ(u->url, "http://h/a%20b%25zz?x%20y");

  // Without the flag the text is taken as it is: the space stays in the path.
  u = url_parse("http://h/a b", nullptr, nullptr, false);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "a b");
}

// With the `iri` setting off the canonical text is rebuilt only when something was normalised.
TEST_F(UrlTest, CanonicalTextKeptUnlessNormalised) {
  // With the setting on, the text would be rebuilt from its parts regardless, and the first row
  // could not keep its ":80".
  opt.iri = false;
  struct row {
    const char *text;
    bool percent_encode;
    const char *canonical;
  } rows[] = {
      {"http://h:80/a?q", false, "http://h:80/a?q"},        // kept as written
      {"http://h/a b", true, "http://h/a%20b"},             // the re-encoded text
      {"http://H/a", false, "http://h/a"},                  // host lower-cased
      {"http://h/./a", false, "http://h/a"},                // path simplified
      {"http://h/a#f", false, "http://h/a"},                // fragment dropped
      {"http://h", false, "http://h/"},                     // empty path
      {"http://u:p%40w@h/a", false, "http://u:p%40w@h/a"},  // kept
  };
  for (const row &r : rows) {
    std::unique_ptr<url> u = url_parse(r.text, nullptr, nullptr, r.percent_encode);
    ASSERT_TRUE(u) << r.text;
    EXPECT_EQ(u->url, r.canonical) << r.text;
  }
}

struct error_case {
  const char *text;
  int code;
};

// The port rows sit at the edges of the range: 65536 is the first value refused, and 65535 parses
// in parse_cases. A number too long for an integer type must give the same error and not wrap
// round. After a bracketed address only a separator of the scheme or a port may follow, which is
// why "?" is accepted for HTTP but is a bad host for FTP. "%2F" in a host is a valid escape, so
// re-encoding leaves it, and undoing it would put a slash inside the name.
const error_case error_cases[] = {
    {"foo://h/", URLERR_SCHEME_UNSUPPORTED},
    {"mailto:x@y", URLERR_SCHEME_UNSUPPORTED},
    {"h/x", URLERR_SCHEME_MISSING},
    {"", URLERR_SCHEME_MISSING},
    {"http:/h", URLERR_SCHEME_UNSUPPORTED},  // a scheme, but not the http:// prefix
    {"http://", URLERR_BAD_HOST},
    {"http:///x", URLERR_BAD_HOST},
    {"http://:80/", URLERR_BAD_HOST},
    {"http://u@/", URLERR_BAD_HOST},
    {"http://h:65536/", URLERR_BAD_PORT},
    {"http://h:8x/", URLERR_BAD_PORT},
    {"http://h:-1/", URLERR_BAD_PORT},
    {"http://h:99999999999999999999/", URLERR_BAD_PORT},
    {"http://h:80:90/", URLERR_BAD_PORT},
    {"http://@h/", URLERR_BAD_USER},
    {"http://:p@h/", URLERR_BAD_USER},
    {"http://[::1/", URLERR_IPV6_UNTERMINATED},
    {"http://[zz]/", URLERR_IPV6_INVALID},
    {"http://[]/", URLERR_IPV6_INVALID},
    {"http://[1.2.3.4]/", URLERR_IPV6_INVALID},
    {"http://[::1]x/", URLERR_BAD_HOST},
    {"ftp://[::1]?x", URLERR_BAD_HOST},  // "?" separates nothing in FTP
    // Escaped separators in a host would be printed as separators and name another host.
    {"http://evil.example%2F.good.example/", URLERR_BAD_HOST},
    {"http://evil.example%3F.good.example/", URLERR_BAD_HOST},
    {"ftp://evil.example%3B.good.example/", URLERR_BAD_HOST},
};

class UrlParseError : public UrlTest, public ::testing::WithParamInterface<error_case> {};

TEST_P(UrlParseError, FailsWithCode) {
  const error_case &c = GetParam();
  // A failing parse must overwrite this, unlike a successful one.
  int error = -1;
  EXPECT_FALSE(url_parse(c.text, &error, nullptr, true)) << c.text;
  EXPECT_EQ(error, c.code) << c.text;
  // The error output may be absent.
  EXPECT_FALSE(url_parse(c.text, nullptr, nullptr, true));
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlParseError, ::testing::ValuesIn(error_cases), case_name);

// The length is given because a string built from the literal alone would end at the NUL: 19 bytes
// before it, the NUL, and 14 after it make 34. Unescaping leaves "%00" as it is, so the re-encoded
// form never brings a NUL back into the host.
TEST(UrlParse, HostWithNulIsRefused) {
  // A link taken from a page as written: the lookup would see only "evil.example".
  const std::string text("http://evil.example\0.good.example/", 34);
  int error = -1;
  EXPECT_FALSE(url_parse(text, &error, nullptr, false));
  EXPECT_EQ(error, URLERR_BAD_HOST);
  // Re-encoded first, the NUL is an escape that stays in the name as written.
  std::unique_ptr<url> u = url_parse(text, &error, nullptr, true);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "evil.example%00.good.example");
}

TEST_F(UrlTest, HostThatConvertsToNothingIsRefused) {
  // The conversion to the ASCII form stops at the NUL and gives an empty name.
  opt.iri = true;
  iri charsets;
  charsets.uri_encoding = "SHIFT_JIS";
  const std::string text("http://\0\0\xda\xda%/x", 14);
  int error = -1;
  EXPECT_FALSE(url_parse(text, &error, &charsets, false));
  EXPECT_EQ(error, URLERR_BAD_HOST);
}

// The text matters for the unsupported scheme alone, where the message names what stood before the
// colon. HTTPS gets wording of its own there, matched without regard to case and without asking
// whether the scheme is enabled. The other rows pass a bare "x" because their messages are fixed.
TEST(UrlError, MessageTexts) {
  struct row {
    const char *text;
    int code;
    const char *message;
  } rows[] = {
      {"x", URLERR_NONE, "No error"},
      {"foo://h", URLERR_SCHEME_UNSUPPORTED, "Unsupported scheme 'foo'"},
      {"HTTPS://h", URLERR_SCHEME_UNSUPPORTED, "HTTPS support not compiled in"},
      {"x", URLERR_SCHEME_MISSING, "Scheme missing"},
      {"x", URLERR_BAD_HOST, "Invalid host name"},
      {"x", URLERR_BAD_PORT, "Bad port number"},
      {"x", URLERR_BAD_USER, "Invalid user name"},
      {"x", URLERR_IPV6_UNTERMINATED, "Unterminated IPv6 numeric address"},
      {"x", URLERR_IPV6_UNSUPPORTED, "IPv6 addresses not supported"},
      {"x", URLERR_IPV6_INVALID, "Invalid IPv6 numeric address"},
  };
  for (const row &r : rows) EXPECT_EQ(url_error(r.text, r.code), r.message) << r.code;
}

// Disabling a scheme is permanent for the process, so it runs in a child.
TEST(SchemeDisable, HttpsThenFailsAsUnsupported) {
  // The conditions are joined with && because their order counts: url_parse has to fill in error
  // before the next two operands read it. The last one makes sure that plain HTTP still parses
  // after HTTPS is gone. The child reports the combined result through its exit code.
  EXPECT_EXIT(
      {
        scheme_disable(SCHEME_HTTPS);
        int error = 0;
        bool ok =
            !url_parse("https://h/", &error, nullptr, true) && error == URLERR_SCHEME_UNSUPPORTED &&
            url_error("https://h/", error) == "HTTPS support not compiled in" &&
            url_scheme("https://h/") == SCHEME_UNKNOWN && !url_valid_scheme("https://h/") &&
            !rewrite_shorthand_url("https://h/") && url_parse("http://h/", nullptr, nullptr, true);
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- Printing ---

TEST_F(UrlTest, UrlStringModes) {
  // User and password are held unescaped, as "us er" and "p@ss", and escaped again on printing.
  // Without that the "@" in the password would print like the one that ends the user-info. The
  // fragment is missing from the output in the three modes.
  std::unique_ptr<url> u = url_parse("http://us%20er:p%40ss@h:8080/a?q#f", nullptr, nullptr, true);
  ASSERT_TRUE(u);
  EXPECT_EQ(url_string(*u, URL_SHOW_AUTH), "http://us%20er:p%40ss@h:8080/a?q");
  EXPECT_EQ(url_string(*u, URL_MASK_PASSWORD), "http://us%20er:*password*@h:8080/a?q");
  EXPECT_EQ(url_string(*u, URL_NO_AUTH), "http://h:8080/a?q");

  // A user without a password: nothing to mask.
  u = url_parse("ftp://anon@h/", nullptr, nullptr, true);
  ASSERT_TRUE(u);
  EXPECT_EQ(url_string(*u, URL_MASK_PASSWORD), "ftp://anon@h/");

  // The host is stored without brackets, so printing has to add them; otherwise the colons of the
  // address would read as a port separator. Port 443 is the default and is left out.
  u = url_parse("https://[fe80::1]:443/x", nullptr, nullptr, true);
  ASSERT_TRUE(u);
  EXPECT_EQ(url_string(*u, URL_SHOW_AUTH), "https://[fe80::1]/x");
}

TEST(UrlMaskPasswordText, Table) {
  struct row {
    const char *text;
    const char *shown;
  } rows[] = {
      {"http://u:secret@h:99999/", "http://u:*password*@h:99999/"},
      {"http://u:@h/", "http://u:*password*@h/"},
      {"http://u:a:b@c@[::1/", "http://u:*password*@[::1/"},  // first ':' to last '@'
      {"u:secret@proxy:3128", "u:*password*@proxy:3128"},     // no scheme
      {"http://u@h:bad/", "http://u@h:bad/"},                 // no password
      {"http://h:80/x", "http://h:80/x"},                     // no user-info
      {"http://h/p@q", "http://h/p@q"},
      {"", ""},
  };
  for (const row &r : rows) EXPECT_EQ(url_mask_password_text(r.text), r.shown) << r.text;
}

// The leading slash is added here, since the record's path does not hold it. The query follows
// even when empty, so "/a?" keeps its question mark. The fragment is left out.
TEST_F(UrlTest, FullPathIsTheRequestTarget) {
  struct row {
    const char *text;
    const char *full_path;
  } rows[] = {
      {"http://h", "/"},       {"http://h/a;b?c#d", "/a;b?c"},
      {"http://h/a?", "/a?"},  {"ftp://h/a;type=i#x", "/a;type=i"},
      {"ftp://h/a?b", "/a?b"},
  };
  for (const row &r : rows) {
    std::unique_ptr<url> u = url_parse(r.text, nullptr, nullptr, true);
    ASSERT_TRUE(u) << r.text;
    EXPECT_EQ(url_full_path(*u), r.full_path) << r.text;
  }
}

TEST_F(UrlTest, SetDirAndFileRebuildPathAndText) {
  std::unique_ptr<url> u = url_parse("ftp://u:p@h/d/f", nullptr, nullptr, true);
  ASSERT_TRUE(u);
  // The setters take unescaped names and rebuild both path and url. "?" and ";" must be escaped
  // here, or the new text would parse back with a query or with params in place of part of the
  // file name.
  url_set_file(*u, "x y?;");
  EXPECT_EQ(u->file, "x y?;");
  EXPECT_EQ(u->path, "d/x%20y%3F%3B");
  EXPECT_EQ(u->url, "ftp://u:p@h/d/x%20y%3F%3B");
  // Slashes in a directory separate its elements and stay, while the space becomes %20. An empty
  // directory, as set below, leaves no slash in front of the file.
  url_set_dir(*u, "a/b c");
  EXPECT_EQ(u->path, "a/b%20c/x%20y%3F%3B");
  EXPECT_EQ(u->url, "ftp://u:p@h/a/b%20c/x%20y%3F%3B");
  url_set_dir(*u, "");
  EXPECT_EQ(u->path, "x%20y%3F%3B");
  url_set_dir(*u, "/pub");  // an absolute FTP directory
  url_set_file(*u, "f");
  EXPECT_EQ(u->path, "/pub/f");
  EXPECT_EQ(u->url, "ftp://u:p@h//pub/f");
  // The record parses back to the same dir and file.
  std::unique_ptr<url> back = url_parse(u->url, nullptr, nullptr, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dir, "/pub");
  EXPECT_EQ(back->file, "f");
}

// --- Escaping ---

TEST(Escape, Classes) {
  struct row {
    const char *in;
    const char *unsafe;      // url_escape
    const char *unsafe_res;  // url_escape_unsafe_and_reserved
  } rows[] = {
      {"abcXYZ019!'()*-._~", "abcXYZ019!'()*-._~", "abcXYZ019!'()*-._~"},
      {"$&+,/;=?", "$&+,/;=?", "%24%26%2B%2C%2F%3B%3D%3F"},
      {"#:@[]", "%23%3A%40%5B%5D", "%23%3A%40%5B%5D"},
      {" \"%<>\\^`{|}", "%20%22%25%3C%3E%5C%5E%60%7B%7C%7D", "%20%22%25%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\x01\x1f\x7f\xc3\xa9\xff", "%01%1F%7F%C3%A9%FF", "%01%1F%7F%C3%A9%FF"},
      {"", "", ""},
  };
  for (const row &r : rows) {
    EXPECT_EQ(url_escape(r.in), r.unsafe) << r.in;
    EXPECT_EQ(url_escape_unsafe_and_reserved(r.in), r.unsafe_res) << r.in;
  }
}

// nullopt means that the input needed no change and the caller can go on using its own string. It
// is not an error. url_escape_dir keeps "/" but escapes "?", which url_escape_allow_passthrough
// leaves alone.
TEST(Escape, PassthroughFormsSayWhenNothingChanged) {
  EXPECT_EQ(url_escape_allow_passthrough("a/b?c"), std::nullopt);
  EXPECT_EQ(url_escape_allow_passthrough("a b"), "a%20b");
  EXPECT_EQ(url_escape_dir("a/b"), std::nullopt);
  EXPECT_EQ(url_escape_dir("a/b c"), "a/b%20c");
  EXPECT_EQ(url_escape_dir("a/b?"), "a/b%3F");
  EXPECT_EQ(url_escape_dir("100%/x"), "100%25/x");
}

// A percent sign is escaped only when two hex digits do not follow it, so "%zz%4" becomes
// "%25zz%254" while "%41" stays. This makes a second run harmless: "100%" turns into "100%25",
// which is then left as it is. The opposite choice would turn "%41" into "%2541" and change what
// the URL means.
TEST(Escape, ReencodeEscapes) {
  struct row {
    const char *in;
    const char *out;  // null: unchanged (nothing to do)
  } rows[] = {
      {"http://h/a/b?c=d&e#f", nullptr},
      {"http://u:p@[::1]/%41%2f", nullptr},  // both-class bytes and valid escapes stay
      {"http://h/a b", "http://h/a%20b"},
      {"100%", "100%25"},
      {"%zz%4", "%25zz%254"},
      {"a\"<>\\^`{|}b", "a%22%3C%3E%5C%5E%60%7B%7C%7Db"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"", nullptr},
  };
  for (const row &r : rows) EXPECT_EQ(reencode_escapes(r.in), opt_str(r.out)) << r.in;
}

// Decodes in place and in a single pass: "%2541" gives "%41" and is not decoded further. In "%%41"
// the first percent sign starts no valid escape and is copied, then "%41" becomes "A". "%00" is
// kept as text, so decoding brings no NUL into the string.
TEST(Escape, Unescape) {
  struct row {
    const char *in;
    const char *out;
  } rows[] = {
      {"%41%42c", "ABc"}, {"a%2fb%2Fc", "a/b/c"},
      {"%00", "%00"},     {"x%4", "x%4"},
      {"%", "%"},         {"%%41", "%A"},
      {"%zz", "%zz"},     {"%C3%A9", "\xc3\xa9"},
      {"%2541", "%41"},   {"", ""},
  };
  for (const row &r : rows) {
    std::string s = r.in;
    url_unescape(s);
    EXPECT_EQ(s, r.out) << r.in;
  }
}

// Undoes just the escape of the given character, and only when written with upper-case hex digits,
// the form the escaping functions produce. "%2f" therefore stays although it stands for the same
// character, and so does "%3A" when "/" is asked for.
TEST(Escape, UnescapeSingleChar) {
  std::string s = "a%2Fb%2fc%3Ad%2F";
  unescape_single_char(s, '/');
  EXPECT_EQ(s, "a/b%2fc%3Ad/");
  s = "%3A%3a:";
  unescape_single_char(s, ':');
  EXPECT_EQ(s, ":%3a:");
}

// --- Schemes ---

TEST(Scheme, Recognition) {
  struct row {
    const char *text;
    url_scheme_index scheme;
    bool has_scheme;
  } rows[] = {
      {"http://h", SCHEME_HTTP, true},    {"HtTpS://h", SCHEME_HTTPS, true},
      {"FTP://h", SCHEME_FTP, true},      {"http:/h", SCHEME_UNKNOWN, true},
      {"mailto:x", SCHEME_UNKNOWN, true}, {"svn+ssh://h", SCHEME_UNKNOWN, true},
      {"a-1:x", SCHEME_UNKNOWN, true},    {"h/x:y", SCHEME_UNKNOWN, false},
      {":x", SCHEME_UNKNOWN, false},      {"", SCHEME_UNKNOWN, false},
      {"http", SCHEME_UNKNOWN, false},    {"a.b:c", SCHEME_UNKNOWN, false},
  };
  for (const row &r : rows) {
    EXPECT_EQ(url_scheme(r.text), r.scheme) << r.text;
    EXPECT_EQ(url_has_scheme(r.text), r.has_scheme) << r.text;
    // Holds because no scheme is disabled in this process; the test that disables HTTPS does so in
    // a child.
    EXPECT_EQ(url_valid_scheme(r.text), r.scheme != SCHEME_UNKNOWN) << r.text;
  }
  EXPECT_EQ(scheme_default_port(SCHEME_HTTP), 80);
  EXPECT_EQ(scheme_default_port(SCHEME_HTTPS), 443);
  EXPECT_EQ(scheme_default_port(SCHEME_FTP), 21);
  EXPECT_STREQ(scheme_info(SCHEME_FTP).name, "ftp");
}

// HTTP and HTTPS count as alike in both directions, while FTP is similar to itself alone.
TEST(Scheme, Similarity) {
  EXPECT_TRUE(schemes_are_similar_p(SCHEME_HTTP, SCHEME_HTTP));
  EXPECT_TRUE(schemes_are_similar_p(SCHEME_HTTP, SCHEME_HTTPS));
  EXPECT_TRUE(schemes_are_similar_p(SCHEME_HTTPS, SCHEME_HTTP));
  EXPECT_TRUE(schemes_are_similar_p(SCHEME_FTP, SCHEME_FTP));
  EXPECT_FALSE(schemes_are_similar_p(SCHEME_HTTP, SCHEME_FTP));
  EXPECT_FALSE(schemes_are_similar_p(SCHEME_FTP, SCHEME_HTTPS));
}

// --- Merging ---

TEST(UriMerge, Table) {
  struct row {
    // May lack a scheme. There is then nothing to lend to "//g/p" and no host to put in front of
    // "/p", so these links come back unchanged.
    const char *base;
    // An empty link gives the base. "#y" replaces the fragment but keeps the query, "?x" replaces
    // both, and a link with a scheme of its own ignores the base.
    const char *link;
    const char *result;
  } rows[] = {
      {"http://h/a/b?q#f", "?x", "http://h/a/b?x"},
      {"http://h/a/b?q#f", "#y", "http://h/a/b?q#y"},
      {"http://h/a/b", "#y", "http://h/a/b#y"},
      {"http://h/a/b", "//g/p", "http://g/p"},
      {"https://h/a?x//y", "//g", "https://g"},
      {"h/a/b", "//g/p", "//g/p"},
      {"http://h/a/b", "/p", "http://h/p"},
      {"http://h?q", "/p", "http://h/p"},
      {"http://h", "/p", "http://h/p"},
      {"http://h/a?x/y", "/p", "http://h/p"},
      {"a/b", "/p", "/p"},
      {"http://h/a/b", "c", "http://h/a/c"},
      {"http://h/a/", "c", "http://h/a/c"},
      {"http://h", "c", "http://h/c"},
      {"http://h?q", "c", "http://h/c"},
      {"http://h/a?x/y", "c", "http://h/c"},
      {"http://h/a/b", "../c", "http://h/a/../c"},
      {"http://h/a/b", "", "http://h/a/b"},
      {"http://h/a/b", "mailto:x", "mailto:x"},
      {"http://h/a/b", "FTP://g/", "FTP://g/"},
      {"ftp://h/d;type=a", "c", "ftp://h/c"},
      {"ftp://h/d/f?x/y", "c", "ftp://h/d/f?x/c"},  // "?" is part of an FTP path
      {"nobase", "c", "c"},
  };
  for (const row &r : rows)
    EXPECT_EQ(uri_merge(r.base, r.link), r.result) << r.base << " + " << r.link;
}

TEST_F(UrlTest, MergedDotSegmentsGoAwayWhenParsed) {
  std::unique_ptr<url> u = url_parse(uri_merge("http://h/a/b", "../x"), nullptr, nullptr, false);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->url, "http://h/x");
}

TEST(PathEnd, BySchemes) {
  struct row {
    const char *text;
    size_t end;
  } rows[] = {
      {"http://h/a;b?c#d", 12}, {"http://h/a#d?c", 10}, {"ftp://h/a?b;c#d", 11},
      {"ftp://h/a#b;c", 9},     {"foo://h/a?b", 9},     {"http://h/a", 10},
  };
  for (const row &r : rows) EXPECT_EQ(path_end(r.text), r.end) << r.text;
}

// A ".." removes the element before it, and the schemes differ when there is none: HTTP drops the
// "..", FTP keeps it, as it may lead above the login directory. So "x/../../a" becomes "a" for
// HTTP and "../a" for FTP. A kept ".." must not be removed by the next one, hence "../../a" stays
// whole. Empty elements count, so the ".." in "a//../b" takes away only the empty one. Names that
// merely contain dots are left alone.
TEST(PathSimplify, Table) {
  struct row {
    url_scheme_index scheme;
    const char *in;
    const char *out;
    bool changed;
  } rows[] = {
      {SCHEME_HTTP, "a/./b", "a/b", true},
      {SCHEME_FTP, "a/./b", "a/b", true},
      {SCHEME_HTTP, "a/b/../c", "a/c", true},
      {SCHEME_FTP, "a/b/../c", "a/c", true},
      {SCHEME_HTTP, "a/b/..", "a/", true},
      {SCHEME_HTTP, "a/..", "", true},
      {SCHEME_HTTP, "a//b", "a//b", false},
      {SCHEME_HTTP, "../b", "b", true},
      {SCHEME_FTP, "../b", "../b", false},
      {SCHEME_FTP, "x/../../a", "../a", true},
      {SCHEME_FTP, "../../a", "../../a", false},
      {SCHEME_FTP, "../x/../y", "../y", true},
      {SCHEME_HTTP, "x/../../a", "a", true},
      {SCHEME_HTTP, "./a", "a", true},
      {SCHEME_HTTP, "a/.", "a/", true},
      {SCHEME_HTTP, ".", "", true},
      {SCHEME_HTTP, "..", "", true},
      {SCHEME_HTTP, "a/b/../../..", "", true},
      {SCHEME_HTTP, "a//../b", "a/b", true},
      {SCHEME_HTTP, "..a/.b/c..", "..a/.b/c..", false},
      {SCHEME_HTTP, "a/...", "a/...", false},
      {SCHEME_HTTP, "", "", false},
  };
  for (const row &r : rows) {
    // The path is changed in place, so a fresh copy is needed, and the return value must agree
    // with whether the text changed.
    std::string path = r.in;
    EXPECT_EQ(path_simplify(r.scheme, path), r.changed) << r.in;
    EXPECT_EQ(path, r.out) << r.in;
  }
}

// Case is ignored throughout, path included, and escapes are decoded before comparing, except
// those of reserved characters: "%2F" is data and "/" a separator, so they differ.
TEST(AreUrlsEqual, Table) {
  struct row {
    const char *a;
    const char *b;
    bool equal;
  } rows[] = {
      {"http://h/~x", "http://h/%7Ex", true},
      {"http://h/%7ex", "http://h/~X", true},
      {"http://h/a%2Fb", "http://h/a/b", false},
      {"http://h/a%2Fb", "http://h/a%2fb", true},  // reserved escapes compare literally
      {"http://HOST/A", "http://host/a", true},
      {"http://h/a", "http://h/ab", false},
      {"http://h/ab", "http://h/a", false},
      {"http://h/%25", "http://h/%", true},
      {"", "", true},
  };
  for (const row &r : rows) {
    EXPECT_EQ(are_urls_equal(r.a, r.b), r.equal) << r.a << " vs " << r.b;
    EXPECT_EQ(are_urls_equal(r.b, r.a), r.equal) << r.b << " vs " << r.a;
  }
}

TEST(RewriteShorthand, Table) {
  struct row {
    const char *in;
    const char *out;  // null: no rewriting
  } rows[] = {
      {"host", "http://host"},
      {"host/x", "http://host/x"},
      {"host:8080", "http://host:8080"},
      {"host:8080/x", "http://host:8080/x"},
      {"host:dir/file", "ftp://host/dir/file"},
      {"host:/dir", "ftp://host//dir"},
      {"host:80x", "ftp://host/80x"},
      {"host:", "ftp://host/"},
      {"/x", nullptr},
      {":x", nullptr},
      {"http://h/", nullptr},
      {"HTTPS://h/", nullptr},
      {"foo://h/", nullptr},
  };
  for (const row &r : rows) EXPECT_EQ(rewrite_shorthand_url(r.in), opt_str(r.out)) << r.in;
}

}  // namespace

// --- Local file names ---

namespace {

// Runs in a fresh temporary directory so that existence checks see only what a case creates.
class FileNameTest : public UrlTest {
 protected:
  void SetUp() override {
    // Comes first so that saved_ is filled before an assertion below can leave this function;
    // TearDown runs in that case too.
    UrlTest::SetUp();
    char tmpl[] = "/tmp/pelmo-fname-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Must be read before the chdir below, as TearDown has no other record of where to return. On
    // success getcwd returns the buffer it was given.
    ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // Leaves the directory before removing it, so that the process is not left with a working
    // directory that no longer exists.
    ASSERT_EQ(chdir(old_cwd_), 0);
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
    UrlTest::TearDown();
  }
  // Parses without re-encoding and returns the local name under the current opt and working
  // directory. A fatal assertion is not possible in a function that returns a value, so a failed
  // parse is recorded and gives an empty name.
  static std::string name_of(const char *text, const char *replacement = nullptr) {
    int err = 0;
    auto u = url_parse(text, &err, nullptr, false);
    EXPECT_TRUE(u) << text << " " << err;
    return u ? url_file_name(*u, replacement) : std::string();
  }
  std::string dir_;
  char old_cwd_[4096];
};

struct file_name_case {
  const char *url;
  // D sets the default page to "home.htm". An empty string leaves the settings as they are.
  const char *settings;  // letters: d dirstruct, p protocol dirs, w windows, a ascii, l lowercase,
                         // u uppercase, n nocontrol, H no host dir, 1/5 cut dirs, P prefix "pre"
  const char *expected;
};

// Letters combine in any order, except that those writing the same field, such as 1 and 5,
// override each other and the last one wins. Unknown letters are ignored. Call it after the
// fixture has saved opt.
void apply_settings(const char *settings) {
  for (const char *s = settings; *s; s++) {
    switch (*s) {
      case 'd': opt.dirstruct = true; break;
      case 'p': opt.protocoldirectories = true; break;
      case 'w': opt.restrict_os = RESTRICT_OS_WINDOWS; break;
      case 'a': opt.restrict_nonascii = true; break;
      case 'l': opt.restrict_case = RESTRICT_CASE_LOWER; break;
      case 'u': opt.restrict_case = RESTRICT_CASE_UPPER; break;
      case 'n': opt.restrict_control = false; break;
      case 'H': opt.addhostdir = false; break;
      case '1': opt.cutdirs = 1; break;
      case '5': opt.cutdirs = 5; break;
      case 'P': opt.dirprefix = "pre"; break;
      case 'D': opt.defaultpage = "home.htm"; break;
    }
  }
}

// Cutting removes leading directories but neither the host nor the file: for "/a/b/c.html", d1
// leaves "h/b/c.html" and d5 leaves "h/c.html". A port other than the default joins the host
// directory, with "+" instead of ":" under the Windows rules. The case setting also applies to the
// digits of escapes, hence "caf%e9" with l. A name is escaped for being "." or ".." only if that
// is the whole name, so ".?q" passes as it is.
const file_name_case file_name_cases[] = {
    {"http://h/a/b/c.html", "", "c.html"},
    {"http://h/a/b/c.html", "d", "h/a/b/c.html"},
    {"http://h/a/b/c.html", "d1", "h/b/c.html"},
    {"http://h/a/b/c.html", "d5", "h/c.html"},
    {"http://h//a/b/c.html", "d1", "h/a/b/c.html"},  // the empty element uses up the cut
    {"http://h/a/b/c.html", "dH", "a/b/c.html"},
    {"http://h/a/b/c.html", "dP", "pre/h/a/b/c.html"},
    {"http://h/a/b/c.html", "P", "pre/c.html"},
    {"http://h:8080/x", "d", "h:8080/x"},
    {"http://h:8080/x", "dw", "h+8080/x"},
    {"http://h:8080/x", "dp", "http/h:8080/x"},
    {"https://h:443/x", "dp", "https/h/x"},
    {"http://h/dir/", "d", "h/dir/index.html"},
    {"http://h/dir/", "dD", "h/dir/home.htm"},
    {"http://h/p?a=1", "", "p?a=1"},
    {"http://h/p?a=1", "w", "p@a=1"},
    {"http://h/p?a=%2F", "", "p?a=%2F"},  // the query's escapes stay as sent
    {"http://h/a%2Fb", "", "a%2Fb"},      // an escaped slash never makes a directory
    {"http://h/d%2Fe/f", "d", "h/d%2Fe/f"},
    {"http://h/%2E%2E/f", "d", "h/%2E%2E/f"},
    {"http://h/%2E%2E", "", "%2E%2E"},
    {"http://h/%2e", "d", "h/%2E"},  // "." would name the directory itself
    {"http://h/%2e?q", "", ".?q"},
    {"http://h/caf%E9", "", "caf\xE9"},
    {"http://h/caf%E9", "a", "caf%E9"},
    {"http://h/caf%E9", "al", "caf%e9"},
    {"http://h/Caf%E9", "au", "CAF%E9"},
    {"http://h/a%07b", "", "a%07b"},
    {"http://h/a%07b", "n", "a\x07" "b"},
    {"http://h/a:b*c", "", "a:b*c"},
    {"http://h/a:b*c", "w", "a%3Ab%2Ac"},
    // The host directory is escaped like any other name: it was unescaped when parsed.
    {"http://a\\..\\x/f", "dw", "a%5C..%5Cx/f"},
    {"http://%2E%2E/f", "d", "%2E%2E/f"},
    {"http://ex%16ample/f", "d", "ex%16ample/f"},
    {"http://ex%16ample/f", "dn", "ex\x16" "ample/f"},
    {"http://[::1]:8080/f", "d", "::1:8080/f"},
    {"http://[::1]:8080/f", "dw", "%3A%3A1+8080/f"},
};

class FileNameTable : public FileNameTest, public ::testing::WithParamInterface<file_name_case> {};

TEST_P(FileNameTable, BuildsLocalPath) {
  const file_name_case &c = GetParam();
  // Runs in the test body, after SetUp has saved opt, so one row's settings do not reach the next.
  apply_settings(c.settings);
  EXPECT_EQ(name_of(c.url), c.expected) << c.url << " [" << c.settings << "]";
}

INSTANTIATE_TEST_SUITE_P(Cases, FileNameTable, ::testing::ValuesIn(file_name_cases), case_name);

}  // namespace

// In a UTF-8 locale the bytes of a well-formed character are kept, 0x80..0x9F included; the
// C1 controls themselves, broken sequences and every such byte in other locales are escaped.
TEST_F(FileNameTest, Utf8CharactersStayWholeInAUtf8Locale) {
  struct row {
    // The name wanted in a UTF-8 locale, then the one wanted in the plain C locale.
    const char *url, *utf8, *c_locale;
  };
  // In the C locale bytes are judged singly: of E2 82 AC only 82 lies in 0x80..0x9F, so it alone
  // is escaped. Malformed sequences get this treatment in either locale, which is why their two
  // columns agree: in ED A0 80 the A0 lies outside that range and stays, and the 80 is escaped.
  const row rows[] = {
      {"http://h/%E2%82%ACuro.txt", "\xE2\x82\xAC" "uro.txt", "\xE2%82\xAC" "uro.txt"},
      {"http://h/na%C3%AFve", "na\xC3\xAF" "ve", "na\xC3\xAF" "ve"},
      {"http://h/%F0%9F%98%80", "\xF0\x9F\x98\x80", "\xF0%9F%98%80"},
      {"http://h/c1%C2%85x", "c1\xC2%85x", "c1\xC2%85x"},         // U+0085 is a control
      {"http://h/cut%E2%82", "cut\xE2%82", "cut\xE2%82"},           // sequence cut short
      {"http://h/over%C0%80", "over\xC0%80", "over\xC0%80"},        // overlong form
      {"http://h/sur%ED%A0%80", "sur\xED\xA0%80", "sur\xED\xA0%80"},  // a surrogate
      {"http://h/lone%85", "lone%85", "lone%85"},
  };
  for (const row &r : rows) EXPECT_EQ(name_of(r.url), r.c_locale) << r.url;
  // A program starts in the C locale, so the first loop has to run before this call. The locale
  // belongs to the whole process and is set back at the end for later tests.
  ASSERT_TRUE(setlocale(LC_ALL, "C.UTF-8"));
  for (const row &r : rows) EXPECT_EQ(name_of(r.url), r.utf8) << r.url;
  // With control escaping off, even the C1 control U+0085 is written as its two raw bytes.
  opt.restrict_control = false;
  EXPECT_EQ(name_of("http://h/c1%C2%85x"), "c1\xC2\x85x");
  opt.restrict_control = true;
  // This setting wins over the UTF-8 handling: the whole character is escaped even though the
  // locale could show it.
  opt.restrict_nonascii = true;
  EXPECT_EQ(name_of("http://h/%E2%82%AC"), "%E2%82%AC");
  setlocale(LC_ALL, "C");
}

// The replacement stands in for the file part; the directories still come from the URL. Its "%41"
// is taken literally, neither decoded nor escaped again, but a slash becomes "%2F" so that it
// cannot add a directory level, and ".." as a whole name is escaped.
TEST_F(FileNameTest, ReplacementNameIsEscapedButNotUnescaped) {
  opt.dirstruct = true;
  EXPECT_EQ(name_of("http://h/d/x.cgi", "a%41/b..c"), "h/d/a%41%2Fb..c");
  EXPECT_EQ(name_of("http://h/d/x.cgi", ".."), "h/d/%2E%2E");
}

TEST_F(FileNameTest, HostileUrlsStayUnderThePrefix) {
  opt.dirstruct = true;
  opt.dirprefix = "pre";
  // The dots are dealt with at different stages. Plain ".." elements vanish when the URL is
  // parsed. "%2E%2E" survives that step, is decoded into the directory and is escaped again when
  // the name is built. "..%2F..%2Fx" is a single file name whose slashes are escaped.
  for (const char *text : {"http://h/../../etc/passwd", "http://h/%2E%2E/%2E%2E/x",
                           "http://h/a/%2e%2e/%2e%2e/x", "http://h/..%2F..%2Fx"}) {
    std::string name = name_of(text);
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the name.
    EXPECT_EQ(name.rfind("pre/h/", 0), 0u) << text << " -> " << name;
    EXPECT_EQ(name.find("/../"), std::string::npos) << text << " -> " << name;
  }
}

TEST_F(FileNameTest, NumberedNamesUnlessOverwritingIsAllowed) {
  // Relies on the temporary directory being empty. Later steps build on the files made by earlier
  // ones: the suffix is the first number whose name is still free.
  EXPECT_EQ(name_of("http://h/"), "index.html");
  ASSERT_EQ(system("touch index.html"), 0);
  EXPECT_EQ(name_of("http://h/"), "index.html.1");
  ASSERT_EQ(system("touch index.html.1"), 0);
  EXPECT_EQ(name_of("http://h/"), "index.html.2");
  // From here on an existing plain file no longer leads to a number, and the caller gets the name
  // of a file that is already there.
  opt.noclobber = true;
  EXPECT_EQ(name_of("http://h/"), "index.html");
  // A directory in the way is never reused, whatever the settings.
  ASSERT_EQ(system("mkdir x"), 0);
  EXPECT_EQ(name_of("http://h/x"), "x.1");
}

TEST_F(FileNameTest, OverlongNamesAreCut) {
  std::string long_name(300, 'n');
  std::string text = "http://h/" + long_name;
  // The limit is that of the file system holding the temporary directory, less 19. Where names may
  // have 255 bytes, 236 of the 300 are kept.
  long limit = pathconf(".", _PC_NAME_MAX) - 19;
  // pathconf returns -1 on failure or when there is no limit. The negative result would turn into
  // a huge length when the expected string is built.
  ASSERT_GT(limit, 0);
  EXPECT_EQ(name_of(text.c_str()), std::string(limit, 'n'));
}

TEST_F(FileNameTest, MkalldirsCreatesParentsAndReplacesAPlainFile) {
  // The last element is taken as the file's own name and is not created, so a path without a slash
  // has nothing to do and succeeds.
  EXPECT_EQ(mkalldirs("file-without-dir"), 0);
  EXPECT_EQ(mkalldirs("a/b/c/file"), 0);
  struct stat st;
  ASSERT_EQ(stat("a/b/c", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A plain file standing where a directory is needed gives way to it, so its contents are lost.
  ASSERT_EQ(system("touch plain"), 0);
  EXPECT_EQ(mkalldirs("plain/file"), 0);
  ASSERT_EQ(stat("plain", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(system("touch a/f && chmod 500 a"), 0);
  // Root is not held back by permission bits, so the failure can be expected only for other users.
  if (geteuid() != 0) {
    EXPECT_NE(mkalldirs("a/new/file"), 0);
  }
}

// The path as a whole has to be "robots.txt" after unescaping, where "%72" is "r". Scheme case,
// host and port do not matter; a directory in front or a query makes it another resource.
TEST(IsRobotsTxtUrl, OnlyTheSitesOwnRobotsFile) {
  EXPECT_TRUE(is_robots_txt_url("http://h/robots.txt"));
  EXPECT_TRUE(is_robots_txt_url("HTTP://H:80/robots.txt"));
  EXPECT_TRUE(is_robots_txt_url("http://h:8080/%72obots.txt"));
  EXPECT_FALSE(is_robots_txt_url("http://h/dir/robots.txt"));
  EXPECT_FALSE(is_robots_txt_url("http://h/robots.txt?x"));
  EXPECT_FALSE(is_robots_txt_url("http://h/"));
}

// Numeric host addresses
namespace {

// Four decimal numbers with single dots between them and nothing around them. The value is
// limited, not the number of digits: "00000255" is 255 and passes, while 2550 and 256 are too
// large.
TEST(AddressSyntax, Ipv4) {
  struct row {
    const char *text;
    bool valid;
  } rows[] = {
      {"1.2.3.4", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"001.02.0003.4", true},
      {"00000255.1.1.1", true},
      {"1.2.3", false},
      {"1.2.3.4.", false},
      {".1.2.3.4", false},
      {"1..2.3", false},
      {"1.2.3.4.5", false},
      {"256.1.1.1", false},
      {"1.2.3.2550", false},
      {"1.2.3.a", false},
      {"1.2.3.-4", false},
      {" 1.2.3.4", false},
      {"", false},
      {"...", false},
      {"::1", false},
  };
  for (const row &r : rows) EXPECT_EQ(is_valid_ipv4_address(r.text), r.valid) << r.text;
}

TEST(AddressSyntax, Ipv6) {
  struct row {
    const char *text;
    bool valid;
  } rows[] = {
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"1:2:3:4:5:6:7:8", true},
      {"FFFF:ffff:0:00:000:0000:1:2", true},
      {"1::8", true},
      {"1:2:3:4:5:6:7::", true},
      {"::2:3:4:5:6:7:8", true},
      {"1::2:3.4.5.6", true},
      {"::ffff:1.2.3.4", true},
      {"::1.2.3.4", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"", false},
      {":", false},
      {":1::", false},
      {"1:", false},
      {"1::2:", false},
      {":::", false},
      {"1:::2", false},
      {"1::2::3", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7", false},
      {"1::2:3:4:5:6:7:8", false},  // "::" must stand for at least one group
      {"12345::", false},
      {"g::", false},
      {"1:2:3:4:5:6:7:1.2.3.4", false},  // more than 12 bytes before the IPv4 part
      {"::1.2.3", false},
      {"::1.2.3.4:5", false},
      {"::256.1.1.1", false},
      {"fe80::1%eth0", false},
      {"1.2.3.4", false},
      {"[::1]", false},
  };
  for (const row &r : rows) EXPECT_EQ(is_valid_ipv6_address(r.text), r.valid) << r.text;
}

// Syntax alone decides: "localhost" is refused although it usually resolves, and a port is not
// accepted.
TEST(AddressSyntax, EitherFamily) {
  EXPECT_TRUE(is_valid_ip_address("127.0.0.1"));
  EXPECT_TRUE(is_valid_ip_address("::1"));
  EXPECT_FALSE(is_valid_ip_address("localhost"));
  EXPECT_FALSE(is_valid_ip_address("1.2.3.4:80"));
}

// The checks look only at the characters they are given, so a slice of a longer text works.
TEST(AddressSyntax, SliceOfLongerText) {
  std::string_view text = "[::1]:80";
  // The slice is "::1" and the next character in memory is "]", so a check that read on to the
  // terminating NUL would fail here.
  EXPECT_TRUE(is_valid_ipv6_address(text.substr(1, 3)));
  std::string_view dotted = "1.2.3.45";
  EXPECT_TRUE(is_valid_ipv4_address(dotted.substr(0, 7)));
}

}  // namespace
