/*
 * Checks how answers to HTTP authentication challenges are built, from the Basic and Digest
 * encoders up to the choice of a challenge after a 401 and the sending of Basic credentials
 * unasked. A Digest answer holds a client nonce the tests cannot predict, so they split the answer
 * into fields, take the nonce from it and recompute the response with digest_response, which is
 * itself checked against published values. Multi-step exchanges keep their state in ntlm_data and
 * auth_exchange objects that the caller passes to call after call. The fixture resets only the
 * global options, so tests that register servers use host names of their own.
 */
#include "http-auth.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "init.h"
#include "url.h"
#include "utils.h"

namespace {

// A text that does not parse is recorded as a failure but still returned as null. Callers
// dereference the result at once, so they may pass only URLs that parse.
std::unique_ptr<url> parse(const char *text) {
  int error = 0;
  std::unique_ptr<url> u = url_parse(text, &error, nullptr, false);
  EXPECT_TRUE(u) << text;
  return u;
}

// The parameters of an answer "Digest a="x", b=y, ..." (quotes removed, quoted pairs resolved).
std::map<std::string, std::string> digest_fields(const std::string &value) {
  std::map<std::string, std::string> fields;
  EXPECT_EQ(value.rfind("Digest ", 0), 0u) << value;
  // Seven is the length of "Digest " including the blank; parsing starts at the first parameter
  // name.
  size_t pos = 7;
  while (pos < value.size()) {
    size_t eq = value.find('=', pos);
    std::string name = value.substr(pos, eq - pos);
    std::string v;
    pos = eq + 1;
    if (value[pos] == '"') {
      for (++pos; value[pos] != '"'; ++pos) {
        // A backslash is skipped and the character after it is taken literally, so an escaped
        // quote is added to the value instead of ending it. The text a\"b\\c between quotes
        // becomes a"b\c.
        if (value[pos] == '\\') ++pos;
        v += value[pos];
      }
      ++pos;
    } else {
      // An unquoted value runs to the next comma. Without one, find returns npos, substr takes the
      // rest, and pos is set to the size so that the loop ends.
      size_t end = value.find(',', pos);
      v = value.substr(pos, end - pos);
      pos = end == std::string::npos ? value.size() : end;
    }
    // The map assignment below would silently overwrite an earlier value, so a parameter sent
    // twice has to be caught here.
    EXPECT_FALSE(fields.count(name)) << "repeated " << name << " in " << value;
    fields[name] = v;
    // Just the exact separator of comma and blank is skipped. With any other spacing the leftover
    // character would become part of the next name and the lookups by name would fail. At the end
    // of the text pos equals the size, which compare accepts.
    if (value.compare(pos, 2, ", ") == 0) pos += 2;
  }
  return fields;
}

class Auth : public ::testing::Test {
 protected:
  // The options are global and some tests switch on debug or authnochallenge. Resetting them
  // before and after keeps these settings from reaching a neighbouring test.
  void SetUp() override { opt = options(); }
  void TearDown() override { opt = options(); }
};

// The colon is encoded even when both parts are empty, which gives "Og==". A colon inside the user
// name is not escaped, and bytes above 0x7f are encoded as they are.
TEST_F(Auth, BasicValueIsBase64OfUserColonPassword) {
  struct row {
    const char *user, *password, *value;
  } rows[] = {
      {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},  // RFC 7617
      {"user", "", "Basic dXNlcjo="},
      {"", "", "Basic Og=="},
      {"a:b", "c\xc3\xa9", "Basic YTpiOmPDqQ=="},
  };
  for (const row &r : rows)
    EXPECT_EQ(basic_authentication_encode(r.user, r.password), r.value) << r.user;
}

// The scheme name is compared without case and must be followed by white space or the end of the
// challenge. A longer word that merely begins with a known name, such as "Basicx", does not count,
// nor does a shortened one such as "NTL".
TEST_F(Auth, KnownSchemes) {
  struct row {
    const char *challenge;
    bool known;
  } rows[] = {
      {"Basic realm=\"x\"", true},
      {"basic realm=x", true},
      {"BASIC", true},
      {"Digest realm=x", true},
      {"dIgEsT\trealm=x", true},
      {"NTLM", true},
      {"ntlm TlRMTVNTUAAC", true},
      {"Basicx", false},
      {"Negotiate", false},
      {"Bearer realm=x", false},
      {"", false},
      {"NTL", false},
      {"Digestrealm=x", false},
  };
  for (const row &r : rows)
    EXPECT_EQ(known_authentication_scheme_p(r.challenge), r.known) << r.challenge;
}

TEST_F(Auth, DumpHashIsLowerCaseHex) {
  unsigned char digest[16];
  // Multiplying by 17 repeats the hex digit: 10 * 17 is 170, or aa. The largest value, 15 * 17 =
  // 255, still fits a byte, and the first byte shows that leading zeros are kept.
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(i * 17);
  EXPECT_EQ(dump_hash(digest), "00112233445566778899aabbccddeeff");
}

// The first two rows differ only in whether the algorithm is named and expect the same response,
// so an empty algorithm means MD5. MD5-sess, with otherwise equal input, must give a different
// one.
TEST_F(Auth, DigestResponseMatchesPublishedExamples) {
  struct row {
    const char *source, *user, *password, *realm, *nonce, *cnonce, *algorithm, *expected;
  } rows[] = {
      {"RFC 2617 section 3.5", "Mufasa", "Circle Of Life", "testrealm@host.com",
       "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "", "6629fae49393a05397450978507c4ef1"},
      {"RFC 2617 section 3.5, algorithm named", "Mufasa", "Circle Of Life", "testrealm@host.com",
       "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "MD5", "6629fae49393a05397450978507c4ef1"},
      {"RFC 7616 section 3.9.1, MD5", "Mufasa", "Circle of Life", "http-auth@example.org",
       "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
       "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "MD5", "8ca523f5e9506fed4657c9700eebdbec"},
      // HA1 = MD5(MD5(user:realm:password) in hex ":" nonce ":" cnonce), the RFC 7616 reading;
      // the value was computed independently with Python's hashlib.
      {"RFC 2617 example as MD5-sess", "Mufasa", "Circle Of Life", "testrealm@host.com",
       "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "MD5-sess",
       "8e3825c57e897f5a0dec6c2d4e5059d0"},
  };
  for (const row &r : rows)
    EXPECT_EQ(digest_response(r.user, r.password, r.realm, r.nonce, r.cnonce, r.algorithm, "GET",
                              "/dir/index.html"),
              r.expected)
        << r.source;
}

// The four challenges carry the same realm and nonce but vary in quoting, spacing, order and
// optional parameters. Parameter names are matched with case, so "Realm" in the last row must not
// replace "realm", and "auth" has to be found anywhere in a qop list.
TEST_F(Auth, DigestAnswerCarriesTheChallengeAndItsOwnResponse) {
  struct row {
    const char *challenge;
    const char *algorithm;  // expected algorithm field, or null for none
    bool opaque;
  } rows[] = {
      {"Digest realm=\"testrealm@host.com\", qop=\"auth\", "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
       nullptr, true},
      {"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", algorithm=MD5-sess",
       "MD5-sess", false},
      {"Digest realm=testrealm@host.com,qop=\"auth-int , auth\",nonce="
       "dcd98b7102dd2f0e8b11d0f600bfb0c093,algorithm=\"MD5\"",
       "MD5", false},
      {"Digest nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", Realm=\"ignored\", "
       "realm=\"testrealm@host.com\", domain=\"/x\", stale=false, qop=\"auth\"",
       nullptr, false},
  };
  for (const row &r : rows) {
    // Starts as ST_OK, which a successful call must leave in place.
    retr_status error = ST_OK;
    std::optional<std::string> value = digest_authentication_encode(
        r.challenge, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", error);
    ASSERT_TRUE(value) << r.challenge;
    EXPECT_EQ(error, ST_OK);
    std::map<std::string, std::string> f = digest_fields(*value);
    EXPECT_EQ(f["username"], "Mufasa");
    EXPECT_EQ(f["realm"], "testrealm@host.com");
    EXPECT_EQ(f["nonce"], "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    EXPECT_EQ(f["uri"], "/dir/index.html");
    EXPECT_EQ(f["qop"], "auth");
    EXPECT_EQ(f["nc"], "00000001");
    // An assertion rather than an expectation, because the character check and the recomputed
    // response below are meaningful only with a complete client nonce.
    ASSERT_EQ(f["cnonce"].size(), 8u);
    EXPECT_EQ(f["cnonce"].find_first_not_of("0123456789abcdef"), std::string::npos);
    // The response has to fit the nonce in the same answer, and a challenge without an algorithm
    // is recomputed with an empty one.
    EXPECT_EQ(f["response"],
              digest_response("Mufasa", "Circle Of Life", "testrealm@host.com",
                              "dcd98b7102dd2f0e8b11d0f600bfb0c093", f["cnonce"],
                              r.algorithm ? r.algorithm : "", "GET", "/dir/index.html"));
    // Presence is tested with count before the value is read: operator[] would insert an empty
    // entry for a missing name and so spoil the size check at the end of the loop.
    EXPECT_EQ(f.count("opaque"), r.opaque ? 1u : 0u);
    if (r.opaque) {
      EXPECT_EQ(f["opaque"], "5ccc069c403ebaf9f0171e9517f40e41");
    }
    EXPECT_EQ(f.count("algorithm"), r.algorithm ? 1u : 0u);
    if (r.algorithm) {
      EXPECT_EQ(f["algorithm"], r.algorithm);
    }
    // Eight parameters are fixed; opaque and algorithm add one each when the challenge had them.
    // The first row thus gives 9 and the last gives 8, which proves that domain and stale are not
    // echoed.
    EXPECT_EQ(f.size(), 8u + r.opaque + (r.algorithm != nullptr)) << *value;
  }
}

// The field map hides order and quoting, so this test compares the whole string. The qop and nc
// values go out bare, while the algorithm is quoted although the challenge sent it bare.
TEST_F(Auth, DigestAnswerLayout) {
  retr_status error = ST_OK;
  std::optional<std::string> value = digest_authentication_encode(
      "Digest realm=\"r\", nonce=\"n\", qop=\"auth\", opaque=\"o\", algorithm=MD5", "u", "p", "GET",
      "/a?b=c", error);
  ASSERT_TRUE(value);
  std::string cnonce = digest_fields(*value)["cnonce"];
  std::string response = digest_response("u", "p", "r", "n", cnonce, "MD5", "GET", "/a?b=c");
  EXPECT_EQ(*value, "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/a?b=c\", response=\"" +
                        response + "\", qop=auth, nc=00000001, cnonce=\"" + cnonce +
                        "\", opaque=\"o\", algorithm=\"MD5\"");
}

TEST_F(Auth, DigestUserWithQuoteIsSentAsQuotedPair) {
  retr_status error = ST_OK;
  std::optional<std::string> value = digest_authentication_encode(
      "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", "a\"b\\c", "p", "GET", "/", error);
  ASSERT_TRUE(value);
  // The name a"b\c must go out as a\"b\\c, because a bare quote would end the parameter early.
  EXPECT_NE(value->find("username=\"a\\\"b\\\\c\", "), std::string::npos) << *value;
  std::map<std::string, std::string> f = digest_fields(*value);
  EXPECT_EQ(f["username"], "a\"b\\c");
  // Escaping belongs to the header syntax alone: the hash is taken over the user name as given.
  EXPECT_EQ(f["response"], digest_response("a\"b\\c", "p", "r", "n", f["cnonce"], "", "GET", "/"));
}

// An empty message means that nothing may be logged. Tokens are matched whole and with case, so
// "authx" is not "auth" and "md5" is not "MD5". An unsupported algorithm is reported even when the
// qop is missing. Line breaks are refused in the user name as well as in server values, since in a
// header they would begin a new line.
TEST_F(Auth, DigestChallengesThatCannotBeAnswered) {
  struct row {
    const char *challenge;
    const char *user;
    retr_status error;
    const char *message;
  } rows[] = {
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", "u", ST_AUTH_QOP_UNUSABLE,
       "Unsupported quality of protection 'auth-int'.\n"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int, auth-conf\"", "u", ST_AUTH_QOP_UNUSABLE,
       "Unsupported quality of protection 'auth-int, auth-conf'.\n"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"authx\"", "u", ST_AUTH_QOP_UNUSABLE,
       "Unsupported quality of protection 'authx'.\n"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=SHA-256", "u",
       ST_AUTH_QOP_UNUSABLE, "Unsupported algorithm 'SHA-256'.\n"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=md5", "u", ST_AUTH_QOP_UNUSABLE,
       "Unsupported algorithm 'md5'.\n"},
      {"Digest realm=\"r\", nonce=\"n\"", "u", ST_AUTH_QOP_UNUSABLE, ""},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", "u", ST_AUTH_QOP_UNUSABLE,
       "Unsupported algorithm 'SHA-256'.\n"},
      {"Digest qop=\"auth\", nonce=\"n\"", "u", ST_AUTH_ATTR_MISSING, ""},
      {"Digest realm=\"r\", qop=\"auth\"", "u", ST_AUTH_ATTR_MISSING, ""},
      {"Digest", "u", ST_AUTH_QOP_UNUSABLE, ""},
      // The qop is missing too: its status wins.
      {"Digest nonce=\"n\"", "u", ST_AUTH_QOP_UNUSABLE, ""},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", "u\r\nX-Injected: 1", ST_AUTH_FAILED,
       "Cannot answer the Digest challenge: a value holds a line break.\n"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", opaque=\"a\nb\"", "u", ST_AUTH_FAILED,
       "Cannot answer the Digest challenge: a value holds a line break.\n"},
      // A server-sent value is shown with its unprintable bytes escaped.
      {"Digest realm=\"r\", nonce=\"n\", qop=\"\x1b[2J\"", "u", ST_AUTH_QOP_UNUSABLE,
       "Unsupported quality of protection '\\033[2J'.\n"},
  };
  for (const row &r : rows) {
    // A fresh status for each row, so that a failure left over from the previous row cannot pass
    // for this one.
    retr_status error = ST_OK;
    // Capturing begins right before the call and ends right after it, so the comparison sees just
    // what this challenge logged.
    testing::internal::CaptureStderr();
    std::optional<std::string> value =
        digest_authentication_encode(r.challenge, r.user, "p", "GET", "/", error);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(value) << r.challenge;
    EXPECT_EQ(error, r.error) << r.challenge;
    EXPECT_EQ(log, r.message) << r.challenge;
  }
}

// The function has three results to be read together: the returned value, finished and error.
// Basic and Digest finish with one answer, whereas NTLM needs further rounds.
TEST_F(Auth, CreateAuthorizationLineDispatchesOnTheScheme) {
  // The same object passes through the Basic and Digest calls first; the later NTLM call must
  // still begin with its first message.
  ntlm_data ntlm;
  bool finished = false;
  retr_status error = ST_OK;
  EXPECT_EQ(create_authorization_line("basic realm=x", "u", "p", "GET", "/", ntlm, finished, error),
            std::optional<std::string>("Basic dTpw"));
  EXPECT_TRUE(finished);
  EXPECT_EQ(error, ST_OK);

  // Set back to false so that the next call has to set it itself.
  finished = false;
  std::optional<std::string> digest = create_authorization_line(
      "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", "u", "p", "GET", "/", ntlm, finished, error);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->rfind("Digest username=\"u\"", 0), 0u);
  EXPECT_TRUE(finished);

  finished = false;
  // Both nonce and qop are missing here, and the status for the qop is the one expected.
  EXPECT_FALSE(
      create_authorization_line("Digest realm=\"r\"", "u", "p", "GET", "/", ntlm, finished, error));
  EXPECT_EQ(error, ST_AUTH_QOP_UNUSABLE);

  // NTLM: the bare challenge gives the negotiate message and expects more; "ntlm" in lower case
  // is a known scheme but not an NTLM message, which ends the exchange.
  error = ST_OK;
  finished = false;
  std::optional<std::string> type1 =
      create_authorization_line("NTLM", "u", "p", "GET", "/", ntlm, finished, error);
  ASSERT_TRUE(type1);
  EXPECT_EQ(type1->rfind("NTLM ", 0), 0u);
  EXPECT_FALSE(finished);
  EXPECT_EQ(ntlm.state, NTLM_TYPE1);
  // A fresh state, so the refusal comes from the lower-case spelling and not from the message
  // already sent above. No value together with ST_OK means that the exchange ended without an
  // encoding error.
  ntlm_data other;
  EXPECT_FALSE(create_authorization_line("ntlm", "u", "p", "GET", "/", other, finished, error));
  EXPECT_TRUE(finished);
  EXPECT_EQ(error, ST_OK);
}

TEST_F(Auth, BasicBeforeAnyChallenge) {
  std::unique_ptr<url> given = parse("http://given.example/a");
  std::unique_ptr<url> other_port = parse("http://given.example:8080/a");
  std::unique_ptr<url> other_scheme = parse("https://given.example/a");
  std::unique_ptr<url> reached = parse("http://reached.example/a");
  // Registration alone must not be enough, as the first check below shows; the authnochallenge
  // setting is needed too.
  register_user_given_url(*given);

  // Without the setting nothing goes out to a server that never asked.
  EXPECT_FALSE(maybe_send_basic_creds(*given, "u", "p"));

  opt.authnochallenge = true;
  EXPECT_EQ(maybe_send_basic_creds(*given, "u", "p"), std::optional<std::string>("Basic dTpw"));
  // The host is compared without case and the path plays no part. The expected text is base64 of
  // the three bytes "u:p", hence no padding.
  EXPECT_EQ(maybe_send_basic_creds(*parse("http://GIVEN.example/other"), "u", "p"),
            std::optional<std::string>("Basic dTpw"));
  // Another port, another scheme or another host is another server.
  EXPECT_FALSE(maybe_send_basic_creds(*other_port, "u", "p"));
  EXPECT_FALSE(maybe_send_basic_creds(*other_scheme, "u", "p"));
  EXPECT_FALSE(maybe_send_basic_creds(*reached, "u", "p"));
}

TEST_F(Auth, BasicForServersThatAskedBefore) {
  std::unique_ptr<url> asked = parse("http://asked.example:8000/x");
  std::unique_ptr<url> same_host_other_port = parse("http://asked.example:8001/x");
  EXPECT_FALSE(maybe_send_basic_creds(*asked, "u", "p"));

  // The messages compared below appear only in debug output.
  opt.debug = true;
  testing::internal::CaptureStderr();
  register_basic_auth_host(*asked);
  // A second registration of the same server must be a silent no-op, so the log shows a single
  // insertion.
  register_basic_auth_host(*asked);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "Inserted 'asked.example' into basic_authed_hosts\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(maybe_send_basic_creds(*asked, "u", "p"), std::optional<std::string>("Basic dTpw"));
  // The log names only the host, but the port takes part in the lookup: 8001 is refused although
  // 8000 on the same host is known.
  EXPECT_FALSE(maybe_send_basic_creds(*same_host_other_port, "u", "p"));
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "Found 'asked.example' in basic_authed_hosts.\n"
            "Host 'asked.example' has not issued a general basic challenge.\n");
}

// The 401 branch: which challenge is answered and what ends the transaction.
TEST_F(Auth, AnsweringA401) {
  // Optional members keep a missing password apart from an empty one, which is a valid credential.
  struct user_password {
    std::optional<std::string> user, password;
  } creds{"u", "p"};
  struct row {
    const char *name;
    std::vector<std::string_view> challenges;
    user_password credentials;
    // State of the exchange before the call. In the rows, {true, false, false} means that Basic
    // was already sent and {false, true, false} that a final answer was given. Earlier Basic
    // blocks only another Basic: the Digest row gets as far as its missing qop and fails with that
    // status instead.
    auth_exchange before;
    retr_status status;
    std::optional<std::string> authorization;
    const char *message;
  } rows[] = {
      {"only an unknown scheme",
       {"Negotiate"},
       creds,
       {},
       ST_AUTH_FAILED,
       std::nullopt,
       "Unknown authentication scheme.\n"},
      {"first known scheme wins",
       {"Negotiate", "Basic realm=x", "Digest realm=y"},
       creds,
       {},
       ST_OK,
       "Basic dTpw",
       ""},
      {"no credentials",
       {"Basic realm=x"},
       {"u", std::nullopt},
       {},
       ST_AUTH_FAILED,
       std::nullopt,
       ""},
      {"no credentials, unknown scheme", {"Negotiate"}, {}, {}, ST_AUTH_FAILED, std::nullopt, ""},
      {"Basic refused after Basic was sent",
       {"Basic realm=x"},
       creds,
       {true, false, false},
       ST_AUTH_FAILED,
       std::nullopt,
       ""},
      {"Digest after Basic was sent",
       {"Digest realm=\"r\""},
       creds,
       {true, false, false},
       ST_AUTH_QOP_UNUSABLE,
       std::nullopt,
       ""},
      {"second challenge after an answer",
       {"Basic realm=x"},
       creds,
       {false, true, false},
       ST_AUTH_FAILED,
       std::nullopt,
       ""},
  };
  std::unique_ptr<url> u = parse("http://answer401.example/p");
  for (const row &r : rows) {
    // The call changes the exchange, so it works on a copy and the table stays as written.
    auth_exchange exchange = r.before;
    ntlm_data ntlm;
    // Starts with a leftover value to prove that failing calls clear it; otherwise the caller
    // might send an old answer again.
    std::optional<std::string> authorization = "stale";
    // Missing credentials fail silently even with an unknown scheme, so they must be looked at
    // before the scheme is judged.
    testing::internal::CaptureStderr();
    retr_status status =
        answer_auth_challenge(r.challenges, *u, r.credentials.user, r.credentials.password, "GET",
                              ntlm, exchange, authorization);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, r.status) << r.name;
    EXPECT_EQ(authorization, r.authorization) << r.name;
    EXPECT_EQ(log, r.message) << r.name;
  }
}

// Both URLs get an answer, but credentials for a URL that names a user are not carried over to
// later requests for that server.
TEST_F(Auth, BasicAnswerRemembersTheServerOnlyForAUrlWithoutUser) {
  const std::optional<std::string> user = "u", password = "p";
  std::unique_ptr<url> with_user = parse("http://x@remember-no.example/");
  std::unique_ptr<url> without_user = parse("http://remember-yes.example/");
  for (const url *u : {with_user.get(), without_user.get()}) {
    auth_exchange exchange;
    ntlm_data ntlm;
    std::optional<std::string> authorization;
    EXPECT_EQ(answer_auth_challenge({"Basic realm=x"}, *u, user, password, "GET", ntlm, exchange,
                                    authorization),
              ST_OK);
    EXPECT_TRUE(exchange.finished);
    EXPECT_FALSE(exchange.ntlm_used);
  }
  // The authnochallenge setting is off here, so a value can come only from the server having been
  // remembered. Both lookups use URLs without a user, which leaves the earlier answer as the sole
  // difference.
  EXPECT_FALSE(maybe_send_basic_creds(*parse("http://remember-no.example/"), "u", "p"));
  EXPECT_TRUE(maybe_send_basic_creds(*parse("http://remember-yes.example/"), "u", "p"));
}

// The query belongs to the uri parameter and to the hash, and so does the method. HEAD is used
// here so that a hard-coded GET would give a wrong response.
TEST_F(Auth, DigestAnswerUsesTheFullPath) {
  auth_exchange exchange;
  ntlm_data ntlm;
  std::optional<std::string> authorization;
  EXPECT_EQ(answer_auth_challenge({"Digest realm=\"r\", nonce=\"n\", qop=\"auth\""},
                                  *parse("http://digest.example/dir/f.txt?q=1"), "u", "p", "HEAD",
                                  ntlm, exchange, authorization),
            ST_OK);
  ASSERT_TRUE(authorization);
  std::map<std::string, std::string> f = digest_fields(*authorization);
  EXPECT_EQ(f["uri"], "/dir/f.txt?q=1");
  EXPECT_EQ(f["response"],
            digest_response("u", "p", "r", "n", f["cnonce"], "", "HEAD", "/dir/f.txt?q=1"));
  EXPECT_TRUE(exchange.finished);
}

TEST_F(Auth, NtlmAnswersMarkTheExchange) {
  auth_exchange exchange;
  // Both this state and the exchange are shared by the three calls below, whose results depend on
  // their order: first message sent, exchange ended, further challenge refused.
  ntlm_data ntlm;
  std::optional<std::string> authorization;
  std::unique_ptr<url> u = parse("http://ntlm.example/");
  EXPECT_EQ(answer_auth_challenge({"NTLM"}, *u, "u", "p", "GET", ntlm, exchange, authorization),
            ST_OK);
  EXPECT_TRUE(authorization);
  EXPECT_TRUE(exchange.ntlm_used);
  EXPECT_FALSE(exchange.finished);
  // An unexpected bare challenge ends the exchange without an answer; the next 401 fails.
  EXPECT_EQ(answer_auth_challenge({"NTLM"}, *u, "u", "p", "GET", ntlm, exchange, authorization),
            ST_OK);
  // The first call left its message in authorization, so this also checks that an exchange ending
  // with ST_OK but no answer clears the old value.
  EXPECT_FALSE(authorization);
  EXPECT_TRUE(exchange.finished);
  EXPECT_EQ(answer_auth_challenge({"NTLM"}, *u, "u", "p", "GET", ntlm, exchange, authorization),
            ST_AUTH_FAILED);
}

}  // namespace
