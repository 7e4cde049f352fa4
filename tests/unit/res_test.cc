#include "res.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "convert.h"
#include "exits.h"
#include "http.h"
#include "init.h"
#include "iri.h"
#include "test_support.h"

namespace {

// The rules as "A path" / "D path", with "!" for a rule from the group naming this program.
std::vector<std::string> parse(const std::string &text) {
  std::unique_ptr<robots_rules> rules = res_parse(text.data(), text.size());
  std::vector<std::string> out;
  for (const robots_rule &r : rules->rules)
    out.push_back(std::string(r.allowed ? "A" : "D") + (r.exact_agent ? "!" : "") + " " + r.path);
  return out;
}

using lines = std::vector<std::string>;

TEST(ResParse, Groups) {
  struct row {
    const char *what;
    std::string text;
    lines rules;
  } rows[] = {
      {"empty", "", {}},
      {"star group", "User-agent: *\nDisallow: /private\nAllow: /pub\n", {"D private", "A pub"}},
      {"other agents' rules are left out",
       "User-agent: other\nDisallow: /a\n\nUser-agent: *\nDisallow: /b\n",
       {"D b"}},
      {"our group drops every star rule, earlier ones too",
       "User-agent: *\nDisallow: /star\nUser-agent: other\nDisallow: /o\n"
       "User-agent: PELMO\nDisallow: /mine\nUser-agent: *\nDisallow: /late\n",
       {"D! mine"}},
      {"a longer name does not name us", "User-agent: pelmo/1.0\nDisallow: /x\n", {}},
      {"consecutive agent lines are one group",
       "User-agent: *\nUser-agent: other\nDisallow: /x\n",
       {"D x"}},
      {"after a rule, an agent line starts a new group",
       "User-agent: *\nDisallow: /x\nUser-agent: other\nDisallow: /y\n",
       {"D x"}},
      {"rules before any agent line apply to nobody", "Disallow: /x\nUser-agent: *\n", {}},
      {"an empty disallow allows", "User-agent: *\nDisallow:\nDisallow: /\n", {"A ", "D "}},
      {"one slash is removed", "User-agent: *\nDisallow: //x\nAllow: y\n", {"D /x", "A y"}},
      {"field names in any case, blanks around the colon",
       "USER-AGENT :*\nDISALLOW\t:  /a\nallow:/b\n",
       {"D a", "A b"}},
  };
  for (const row &r : rows) EXPECT_EQ(parse(r.text), r.rules) << r.what;
}

TEST(ResParse, LinesCommentsAndJunk) {
  struct row {
    const char *what;
    std::string text;
    lines rules;
  } rows[] = {
      {"comment after blanks", "User-agent: * # all\nDisallow: /private # secret\n", {"D private"}},
      {"a # inside text is text", "User-agent: *\nDisallow: /a#b\n", {"D a#b"}},
      {"comment lines and indentation",
       "# c\n  User-agent: *\n\t# c2\n  Disallow: /x  \n",
       {"D x"}},
      {"CR LF line ends", "User-agent: *\r\nDisallow: /x\r\n", {"D x"}},
      {"no final newline", "User-agent: *\nDisallow: /x", {"D x"}},
      {"malformed and unknown lines change nothing",
       "User-agent: *\nDisallow /x\n: y\nfoo\nCrawl-delay: 10\nSitemap: http://h/s\nDisallow: /z\n",
       {"D z"}},
      {"an unknown field keeps the group going",
       "User-agent: *\nCrawl-delay: 1\nUser-agent: o\n"
       "Disallow: /x\n",
       {"D x"}},
      {"a value stopping at a blank-# comment", "User-agent: *\nDisallow: #x\n", {"A "}},
  };
  for (const row &r : rows) EXPECT_EQ(parse(r.text), r.rules) << r.what;
}

TEST(ResParse, SkippedLinesAreNamedInTheDebugLog) {
  options saved = opt;
  opt.debug = true;
  std::string text = "User-agent: *\nno colon here\nCrawl-delay: 5\n";
  LogCapture log;
  res_parse(text.data(), text.size());
  EXPECT_EQ(log.text(), "Ignoring malformed line 2\nIgnoring unknown field at line 3\n");
  opt = saved;
}

bool allowed(const std::string &robots, const char *path) {
  std::unique_ptr<robots_rules> rules = res_parse(robots.data(), robots.size());
  return res_match_path(rules.get(), path);
}

TEST(ResMatchPath, FirstMatchingRuleDecides) {
  struct row {
    const char *robots, *path;
    bool allowed;
  } rows[] = {
      {"Disallow: /", "", false},
      {"Disallow: /", "any/thing", false},
      {"Disallow:\nDisallow: /", "x", true},
      {"Disallow: /priv", "private/x", false},
      {"Disallow: /priv", "pri", true},                   // the path ends first: no match...
      {"Disallow: /priv\nDisallow: /pri", "pri", false},  // ...a shorter rule does match
      {"Allow: /a/b\nDisallow: /a", "a/b/c", true},
      {"Disallow: /a\nAllow: /a/b", "a/b/c", false},
      {"Disallow: /Admin", "admin/", true},
      {"Disallow: /a%2Fb", "a/b", true},
      {"Disallow: /a%2fb", "a/b", true},
      {"Disallow: /a%2Fb", "a%2Fb", false},
      {"Disallow: /%7Euser", "~user/x", false},
      {"Disallow: /~user", "%7euser/x", false},
      {"Disallow: /%41", "%61", true},
      {"Disallow: /x%", "x%", false},
      {"Disallow: /x%4", "x%4", false},
      {"Disallow: /x%zz", "x%zz", false},
      {"Disallow: /cgi", "cg", true},
      {"Allow: /x", "y", true},
  };
  for (const row &r : rows)
    EXPECT_EQ(allowed(std::string("User-agent: *\n") + r.robots, r.path), r.allowed)
        << r.robots << " / " << r.path;
  EXPECT_TRUE(res_match_path(nullptr, "anything"));
}

TEST(ResMatchPath, DecisionIsNamedInTheDebugLog) {
  options saved = opt;
  opt.debug = true;
  std::string text = "User-agent: *\nDisallow: /x\nAllow: /\n";
  std::unique_ptr<robots_rules> rules = res_parse(text.data(), text.size());
  LogCapture log;
  res_match_path(rules.get(), "x/1");
  res_match_path(rules.get(), "y");
  EXPECT_EQ(log.text(),
            "Rejecting path x/1 because of rule 'x'.\nAllowing path y because of rule ''.\n");
  opt = saved;
}

TEST(ResSpecs, RegisteredPerHostAndPortIgnoringCase) {
  res_cleanup();
  EXPECT_EQ(res_get_specs("h", 80), nullptr);
  std::string text = "User-agent: *\nDisallow: /a\n";
  res_register_specs("h", 80, res_parse(text.data(), text.size()));
  res_register_specs("other", 80, res_parse("", 0));
  ASSERT_NE(res_get_specs("H", 80), nullptr);
  EXPECT_EQ(res_get_specs("H", 80)->rules.size(), 1u);
  EXPECT_EQ(res_get_specs("h", 8080), nullptr);
  ASSERT_NE(res_get_specs("other", 80), nullptr);  // an empty set counts as registered
  EXPECT_TRUE(res_get_specs("other", 80)->rules.empty());
  // A second registration replaces the first.
  res_register_specs("H", 80, res_parse("", 0));
  EXPECT_TRUE(res_get_specs("h", 80)->rules.empty());
  res_cleanup();
  EXPECT_EQ(res_get_specs("h", 80), nullptr);
}

TEST(ResParseFromFile, ReadsTheFileOrSaysWhyNot) {
  char name[] = "/tmp/pelmo-robots-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  std::string text = "User-agent: pelmo\nDisallow: /m\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::unique_ptr<robots_rules> rules = res_parse_from_file(name);
  ASSERT_NE(rules, nullptr);
  EXPECT_FALSE(res_match_path(rules.get(), "m"));
  unlink(name);

  LogCapture log;
  EXPECT_EQ(res_parse_from_file(name), nullptr);
  EXPECT_EQ(log.text(), std::string("Cannot open ") + name + ": No such file or directory");
}

TEST(ResParseFromFile, ReadsOnlyTheLinesWithinTheLimit) {
  char name[] = "/tmp/pelmo-robots-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // Rules, padding up to just before the limit, a rule cut by the limit, and rules beyond it.
  std::string text = "User-agent: *\nDisallow: /a\n";
  text += std::string(robots_read_limit - text.size() - 20, '#') + "\n";
  text += "Disallow: /cut-by-the-limit\nDisallow: /after\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  LogCapture log;
  std::unique_ptr<robots_rules> rules = res_parse_from_file(name);
  unlink(name);
  ASSERT_NE(rules, nullptr);
  ASSERT_EQ(rules->rules.size(), 1u);
  EXPECT_EQ(rules->rules[0].path, "a");
  EXPECT_EQ(log.text(), std::string(name) + ": only its first 512 KiB are read.\n");

  // A file of exactly the limit is read whole and silently.
  char exact[] = "/tmp/pelmo-robots-XXXXXX";
  fd = mkstemp(exact);
  ASSERT_GE(fd, 0);
  text = "User-agent: *\nDisallow: /a\n";
  text += std::string(robots_read_limit - text.size() - 13, '#') + "\nDisallow: /b";
  ASSERT_EQ(text.size(), robots_read_limit);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  LogCapture quiet;
  rules = res_parse_from_file(exact);
  unlink(exact);
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(rules->rules.size(), 2u);
  EXPECT_EQ(quiet.text(), "");
}

// ---------------------------------------------------------------------------------------------
// res_retrieve_file against a loopback server

class ResRetrieveFile : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    opt.useproxy = false;
    opt.tries = 1;
    opt.verbose = 1;
    convert_cleanup();
  }
  void TearDown() override {
    convert_cleanup();
    http_cleanup();
    opt = saved_;
  }
  ScratchDir dir_;
  options saved_;
};

TEST_F(ResRetrieveFile, SavesTheFileWithoutTimestampingOrSpiderAndRestoresThem) {
  LoopbackServer server(
      {{"/robots.txt",
        LoopbackServer::reply("200 OK", "Content-Type: text/plain\r\n", "User-agent: *\n")}});
  opt.timestamping = true;
  opt.spider = true;
  std::optional<std::string> file;
  iri i = iri_new();
  LogCapture log;
  EXPECT_TRUE(res_retrieve_file(server.url("/dir/page.html").c_str(), &file, &i));
  EXPECT_EQ(file, "robots.txt");
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /robots.txt "});
  EXPECT_EQ(log.text().rfind("Loading robots.txt; please ignore errors.\n", 0), 0u) << log.text();
  std::ifstream saved("robots.txt");
  std::string content((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "User-agent: *\n");
  EXPECT_TRUE(opt.timestamping);
  EXPECT_TRUE(opt.spider);
  // Registered like any download.
  ASSERT_NE(downloaded_url_file(server.url("/robots.txt").c_str()), nullptr);
  EXPECT_STREQ(downloaded_url_file(server.url("/robots.txt").c_str()), "robots.txt");
}

TEST_F(ResRetrieveFile, AFailureGivesNoFileAndLeavesTheExitStatusAlone) {
  LoopbackServer server({});
  opt.quiet = true;
  int status_before = get_exit_status();
  std::optional<std::string> file = "stale";
  EXPECT_FALSE(res_retrieve_file(server.url("/x").c_str(), &file, nullptr));
  EXPECT_EQ(file, std::nullopt);
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /robots.txt "});
  EXPECT_EQ(get_exit_status(), status_before);
}

TEST_F(ResRetrieveFile, AnUnparsableRobotsUrlIsReported) {
  std::optional<std::string> file;
  LogCapture log;
  EXPECT_FALSE(res_retrieve_file("http://u:secret@127.0.0.1:99999/x", &file, nullptr));
  EXPECT_EQ(file, std::nullopt);
  EXPECT_NE(log.text().find("http://u:*password*@127.0.0.1:99999/robots.txt: Bad port number.\n"),
            std::string::npos)
      << log.text();
}

}  // namespace
