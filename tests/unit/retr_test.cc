#include "retr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "convert.h"
#include "http.h"
#include "init.h"
#include "iri.h"
#include "test_support.h"
#include "transfer.h"
#include "url.h"

namespace {

class Retr : public TransferSettingsTest {};

class TempDir : public Retr {
 protected:
  TempDirectory tmp_;
  std::string dir_ = tmp_.path();
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Proxies

TEST(NoProxyMatch, SuffixesOfTheHost) {
  struct row {
    std::vector<std::string> list;
    const char *host;
    bool match;
  } rows[] = {
      {{".intra"}, "web.intra", true},
      {{"intra"}, "web.intra", true},
      {{"example.org", ".intra"}, "web.intra", true},
      {{"EXAMPLE.com"}, "www.example.COM", true},
      {{"web.intra"}, "web.intra", true},
      {{".web.intra"}, "web.intra", false},
      {{"example.com"}, "example.org", false},
      {{""}, "web.intra", false},
      {{}, "web.intra", false},
  };
  for (const row &r : rows)
    EXPECT_EQ(no_proxy_match(r.host, r.list), r.match) << r.host << " " << r.list.size();
}

class Proxy : public Retr {
 protected:
  void SetUp() override {
    Retr::SetUp();
    for (const char *name : {"http_proxy", "https_proxy", "ftp_proxy"}) unsetenv(name);
  }
  void TearDown() override {
    for (const char *name : {"http_proxy", "https_proxy", "ftp_proxy"}) unsetenv(name);
    Retr::TearDown();
  }
  static std::string proxy_of(const char *text) {
    std::unique_ptr<url> u = url_parse(text, nullptr, nullptr, true);
    if (!u) return "(bad url)";
    return getproxy(*u).value_or("(none)");
  }
};

TEST_F(Proxy, SettingThenEnvironmentPerScheme) {
  EXPECT_EQ(proxy_of("http://h/"), "(none)");
  setenv("http_proxy", "http://env-http:1/", 1);
  setenv("https_proxy", "http://env-https:2/", 1);
  setenv("ftp_proxy", "http://env-ftp:3/", 1);
  EXPECT_EQ(proxy_of("http://h/"), "http://env-http:1/");
  EXPECT_EQ(proxy_of("https://h/"), "http://env-https:2/");
  EXPECT_EQ(proxy_of("ftp://h/f"), "http://env-ftp:3/");

  opt.httpproxy = "http://set-http:4/";
  opt.httpsproxy = "http://set-https:5/";
  opt.ftpproxy = "http://set-ftp:6/";
  EXPECT_EQ(proxy_of("http://h/"), "http://set-http:4/");
  EXPECT_EQ(proxy_of("https://h/"), "http://set-https:5/");
  EXPECT_EQ(proxy_of("ftp://h/f"), "http://set-ftp:6/");

  opt.httpproxy = "";  // set but empty: no proxy, and no fallback to the environment
  EXPECT_EQ(proxy_of("http://h/"), "(none)");
  setenv("https_proxy", "", 1);
  opt.httpsproxy.reset();
  EXPECT_EQ(proxy_of("https://h/"), "(none)");
}

TEST_F(Proxy, ShorthandIsRewritten) {
  setenv("http_proxy", "proxy.lan:3128", 1);
  EXPECT_EQ(proxy_of("http://h/"), "http://proxy.lan:3128");
  setenv("http_proxy", "http://proxy.lan:3128/", 1);
  EXPECT_EQ(proxy_of("http://h/"), "http://proxy.lan:3128/");
}

TEST_F(Proxy, NoProxyAndUseProxySkipIt) {
  opt.httpproxy = "http://p:1/";
  opt.noproxy = {".intra"};
  EXPECT_EQ(proxy_of("http://web.intra/x"), "(none)");
  EXPECT_EQ(proxy_of("http://web.extra/x"), "http://p:1/");
  std::unique_ptr<url> u = url_parse("http://web.extra/x", nullptr, nullptr, true);
  ASSERT_TRUE(u);
  EXPECT_TRUE(url_uses_proxy(u.get()));
  opt.useproxy = false;
  EXPECT_EQ(proxy_of("http://web.extra/x"), "(none)");
  EXPECT_FALSE(url_uses_proxy(u.get()));
  EXPECT_FALSE(url_uses_proxy(nullptr));
}

// The flag is process-wide and changes once, so each run is a child of its own.
TEST(InputFileUrl, TrueOnceForTheFirstUrl) {
  EXPECT_EXIT(
      {
        bool ok = !input_file_url(nullptr) && !input_file_url("list.txt") &&
                  input_file_url("http://h/list") && !input_file_url("http://h/list") &&
                  !input_file_url("ftp://h/other");
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// retrieve_url against a loopback server

namespace {

class RetrieveUrl : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    opt.quiet = true;
    opt.verbose = 0;
    opt.useproxy = false;
    opt.tries = 1;
    convert_cleanup();
  }
  void TearDown() override {
    convert_cleanup();
    http_cleanup();
    EXPECT_EQ(chdir(old_cwd_), 0);
    TempDir::TearDown();
  }
  // retrieve_url on `text` with every output asked for.
  retr_status fetch(const std::string &text) {
    std::unique_ptr<url> u = url_parse(text, nullptr, nullptr, true);
    if (!u) return ST_BAD_URL;
    iri i = iri_new();
    file_.reset();
    location_.reset();
    dt_ = 0;
    return retrieve_url(*u, text.c_str(), &file_, &location_, nullptr, &dt_, false, i, false);
  }
  static std::string or_none(const char *text) { return text ? text : "(none)"; }

  char old_cwd_[4096];
  std::optional<std::string> file_, location_;
  int dt_ = 0;
};

const std::string html_page = LoopbackServer::reply("200 OK", "Content-Type: text/html\r\n", "<p>");

}  // namespace

TEST_F(RetrieveUrl, PlainDownloadIsRegisteredWithoutANewLocation) {
  LoopbackServer server(
      {{"/s.css", LoopbackServer::reply("200 OK", "Content-Type: text/css\r\n", "p{}")}});
  EXPECT_EQ(fetch(server.url("/s.css")), ST_OK);
  EXPECT_EQ(file_, "s.css");
  EXPECT_EQ(location_, std::nullopt);
  EXPECT_TRUE(dt_ & DOC_RETRIEVED);
  EXPECT_EQ(or_none(downloaded_url_file(server.url("/s.css").c_str())), "s.css");
  EXPECT_TRUE(downloaded_css_p("s.css"));
  EXPECT_FALSE(downloaded_html_p("s.css"));
}

TEST_F(RetrieveUrl, RedirectedFileIsRegisteredUnderBothUrls) {
  LoopbackServer server(
      {{"/start", LoopbackServer::reply("302 Found", "Location: /d/final\r\n", "")},
       {"/d/final", html_page}});
  EXPECT_EQ(fetch(server.url("/start")), ST_OK);
  EXPECT_EQ(file_, "start");
  EXPECT_EQ(location_, server.url("/d/final"));
  EXPECT_EQ(or_none(downloaded_file_url("start")), server.url("/d/final"));
  EXPECT_EQ(or_none(downloaded_url_file(server.url("/d/final").c_str())), "start");
  EXPECT_EQ(or_none(downloaded_url_file(server.url("/start").c_str())), "start");
  EXPECT_TRUE(downloaded_html_p("start"));
  EXPECT_TRUE(dt_ & DOC_HTML);
}

TEST_F(RetrieveUrl, FailedRetrievalRegistersNothing) {
  LoopbackServer server({});
  EXPECT_EQ(fetch(server.url("/missing")), ST_SERVER_ERROR_REPLY);
  EXPECT_EQ(file_, std::nullopt);
  EXPECT_EQ(or_none(downloaded_url_file(server.url("/missing").c_str())), "(none)");
}

TEST_F(RetrieveUrl, BodyIsSetAsideForGetAndRestoredOnEveryPath) {
  const std::string to_next = LoopbackServer::reply("302 Found", "Location: /next\r\n", "");
  LoopbackServer server({{"/form", to_next},
                         {"/next", html_page},
                         {"/loop", LoopbackServer::reply("302 Found", "Location: /loop\r\n", "")}});
  opt.method = "POST";
  opt.bodydata = "a=1";
  EXPECT_EQ(fetch(server.url("/form")), ST_OK);
  EXPECT_EQ(opt.method, "POST");
  EXPECT_EQ(opt.bodydata, "a=1");

  opt.maxredirect = 2;
  EXPECT_EQ(fetch(server.url("/loop")), ST_SERVER_ERROR_REPLY);
  EXPECT_EQ(opt.method, "POST");
  EXPECT_EQ(opt.bodydata, "a=1");
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"POST /form a=1", "GET /next ", "POST /loop a=1",
                                      "GET /loop ", "GET /loop "}));
}

TEST_F(RetrieveUrl, BadProxyEndsBeforeAnyConnection) {
  opt.useproxy = true;
  opt.httpproxy = "ftp://p/";
  LoopbackServer server({{"/a", html_page}});
  EXPECT_EQ(fetch(server.url("/a")), ST_BAD_PROXY);
  EXPECT_EQ(file_, std::nullopt);
  EXPECT_TRUE(server.requests().empty());
}
