#include "recur.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "hash.h"
#include "html-url.h"
#include "options.h"
#include "iri.h"
#include "res.h"
#include "test_support.h"
#include "url.h"
#include "utils.h"

namespace {

// Settings restored after each test; robots rules and debug lines off unless a case asks.
class ChildFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    opt.robots = false;
    opt.debug = false;
    opt.reclevel = 5;
    res_cleanup();
  }
  void TearDown() override {
    res_cleanup();
    opt = saved_;
  }

  // Whether the link `text` (found on `parent_text` at `depth`, crawling from `start_text`) may
  // be queued; `relative` and `is_inline` are the link's flags.
  bool decide(const char *text, int depth = 0, bool relative = true, bool is_inline = false,
              const char *parent_text = "http://h/a/b/p.html",
              const char *start_text = "http://h/a/b/") {
    urlpos link;
    link.url = url_parse(text, nullptr, nullptr, false);
    EXPECT_NE(link.url, nullptr) << text;
    link.relative = relative;
    link.is_inline = is_inline;
    std::unique_ptr<url> parent = url_parse(parent_text, nullptr, nullptr, false);
    std::unique_ptr<url> start = url_parse(start_text, nullptr, nullptr, false);
    iri charsets = iri_new();
    return download_child_p(link, *parent, depth, *start, blacklist_, charsets);
  }

  string_set blacklist_;

 private:
  options saved_;
};

// One filter at a time: the settings it needs, a link it refuses and one it lets through.
struct filter_case {
  const char *name;
  std::function<void()> set;
  const char *refused;
  const char *accepted;
};

class EachFilter : public ChildFilter, public ::testing::WithParamInterface<filter_case> {};

TEST_P(EachFilter, RefusesOnlyWhatItMust) {
  const filter_case &c = GetParam();
  c.set();
  EXPECT_FALSE(decide(c.refused)) << c.refused;
  EXPECT_TRUE(decide(c.accepted)) << c.accepted;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, EachFilter,
    ::testing::Values(
        filter_case{"https_only", [] { opt.httpsonly = true; }, "http://h/a/b/x.html",
                    "https://h/a/b/x.html"},
        filter_case{"schemes", [] {}, "ftp://h/a/b/x.txt", "http://h/a/b/x.txt"},
        filter_case{"domains",
                    [] {
                      opt.domains = {"h"};
                      opt.spanhosts = true;
                    },
                    "http://other.org/x.html", "http://sub.h/x.html"},
        filter_case{"exclude_domains",
                    [] {
                      opt.excludedomains = {".bad.org"};
                      opt.spanhosts = true;
                    },
                    "http://www.bad.org/x.html", "http://www.good.org/x.html"},
        filter_case{"no_parent", [] { opt.noparent = true; }, "http://h/a/c.html",
                    "http://h/a/b/c/d.html"},
        filter_case{"exclude_directories", [] { opt.excludedirectories = {"/a/b/x"}; },
                    "http://h/a/b/x/y.html", "http://h/a/b/xy/z.html"},
        filter_case{"include_directories", [] { opt.includedirectories = {"/a/*/in"}; },
                    "http://h/a/b/out/y.html", "http://h/a/b/in/y.html"},
        filter_case{"accept_suffix", [] { opt.accept = {"png"}; }, "http://h/a/b/i.gif",
                    "http://h/a/b/i.png"},
        filter_case{"reject_pattern", [] { opt.reject = {"*-big.*"}; }, "http://h/a/b/i-big.png",
                    "http://h/a/b/i-small.png"},
        filter_case{"reject_regex",
                    [] {
                      opt.rejectregex_compiled = compile_posix_regex("\\?sort=");
                      opt.regex_match = match_posix_regex;
                    },
                    "http://h/a/b/list?sort=name", "http://h/a/b/list?page=2"},
        filter_case{"same_host", [] {}, "http://other/a/b/x.html", "http://H/a/b/x.html"},
        filter_case{"span_hosts_keeps_other_rules",
                    [] {
                      opt.spanhosts = true;
                      opt.reject = {"gif"};
                    },
                    "http://other/i.gif", "http://other/i.png"}),
    [](const ::testing::TestParamInfo<filter_case> &info) { return info.param.name; });

TEST_F(ChildFilter, FollowFtpLetsFtpLinksThrough) {
  opt.followftp = true;
  EXPECT_TRUE(decide("ftp://h/a/b/x.txt"));
}

TEST_F(ChildFilter, BlackListedUrlIsRefused) {
  string_set_add(blacklist_, "http://h/a/b/x.html");
  EXPECT_FALSE(decide("http://h/a/b/x.html"));
  EXPECT_TRUE(decide("http://h/a/b/y.html"));
}

TEST_F(ChildFilter, RelativeOnlyLooksAtTheLinksFlag) {
  opt.relativeonly = true;
  EXPECT_FALSE(decide("http://h/a/b/x.html", 0, false));
  EXPECT_TRUE(decide("http://h/a/b/x.html", 0, true));
}

TEST_F(ChildFilter, NoParentSparesRequisitesAndOtherSites) {
  opt.noparent = true;
  EXPECT_FALSE(decide("http://h/a/style.css", 0, true, true));
  opt.pagerequisites = true;
  EXPECT_TRUE(decide("http://h/a/style.css", 0, true, true));
  EXPECT_FALSE(decide("http://h/a/page.html", 0, true, false));
  // Another port of the same host is another site.
  EXPECT_TRUE(decide("http://h:8080/a/page.html"));
}

// HTML pages pass the suffix rules while they may lead further; at the last level their own
// name decides.
TEST_F(ChildFilter, RejectedHtmlPageIsFetchedUntilTheLastLevel) {
  opt.reject = {"html"};
  opt.reclevel = 3;
  EXPECT_TRUE(decide("http://h/a/b/x.html", 1));
  EXPECT_FALSE(decide("http://h/a/b/y.html", 2));
  opt.reclevel = -1;
  EXPECT_TRUE(decide("http://h/a/b/z.html", 50));
  opt.reclevel = 1;
  opt.pagerequisites = true;
  EXPECT_TRUE(decide("http://h/a/b/w.html", 3));
  // A directory URL has no file name for the rules to look at.
  opt.pagerequisites = false;
  opt.accept = {"png"};
  EXPECT_TRUE(decide("http://h/a/b/dir/", 3));
}

TEST_F(ChildFilter, RobotsRulesRefuseAndBlackList) {
  opt.robots = true;
  const char rules[] = "User-agent: *\nDisallow: /a/b/private\n";
  res_register_specs("h", 80, res_parse(rules, strlen(rules)));
  EXPECT_FALSE(decide("http://h/a/b/private/x.html"));
  EXPECT_TRUE(string_set_contains(blacklist_, "http://h/a/b/private/x.html"));
  EXPECT_TRUE(decide("http://h/a/b/public.html"));
  EXPECT_FALSE(string_set_contains(blacklist_, "http://h/a/b/public.html"));
  opt.robots = false;
  EXPECT_TRUE(decide("http://h/a/b/private/y.html"));
}

TEST_F(ChildFilter, DebugLinesTellTheDecision) {
  opt.debug = true;
  opt.noparent = true;
  LogCapture log;
  EXPECT_FALSE(decide("http://h/a/c.html"));
  EXPECT_EQ(log.text(),
            "Deciding whether to enqueue \"http://h/a/c.html\".\n"
            "Going to \"a\" would escape \"a/b\" with no_parent on.\n"
            "Decided NOT to load it.\n");
}

TEST_F(ChildFilter, RedirectionIsJudgedAsABlankLink) {
  std::unique_ptr<url> requested = url_parse("http://h/a/b/r.html", nullptr, nullptr, false);
  std::unique_ptr<url> start = url_parse("http://h/a/b/", nullptr, nullptr, false);
  iri charsets = iri_new();
  EXPECT_TRUE(
      descend_redirect_p("http://h/a/b/new.html", *requested, 0, *start, blacklist_, charsets));
  EXPECT_FALSE(
      descend_redirect_p("http://elsewhere/new.html", *requested, 0, *start, blacklist_, charsets));
  // The blank record is not relative, so -L follows no redirection at all.
  opt.relativeonly = true;
  EXPECT_FALSE(
      descend_redirect_p("http://h/a/b/new.html", *requested, 0, *start, blacklist_, charsets));
}

}  // namespace
