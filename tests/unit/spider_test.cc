#include "spider.h"

#include <gtest/gtest.h>

#include "options.h"
#include "test_support.h"

namespace {

class BrokenLinks : public ::testing::Test {
 protected:
  LogFileCapture log_file_;  // keeps the reports out of the test's output

  void SetUp() override {
    saved_ = opt;
    opt.quiet = false;
    opt.verbose = 1;
    spider_cleanup();
  }
  void TearDown() override {
    spider_cleanup();
    opt = saved_;
  }

 private:
  options saved_;
};

TEST_F(BrokenLinks, NoneRecorded) {
  LogCapture log;
  print_broken_links();
  EXPECT_EQ(log.text(), "Found no broken links.\n\n");
}

TEST_F(BrokenLinks, EachUrlOnceAndNoRobotsTxt) {
  nonexisting_url("http://h/missing.html");
  nonexisting_url("http://h/missing.html");
  nonexisting_url("http://h/robots.txt");
  nonexisting_url("http://h:8080/robots.txt");
  LogCapture log;
  print_broken_links();
  EXPECT_EQ(log.text(), "Found 1 broken link.\n\nhttp://h/missing.html\n\n");
}

TEST_F(BrokenLinks, PluralAndMaskedPasswords) {
  nonexisting_url("http://user:secret@h/a.html");
  nonexisting_url("http://h/dir/robots.txt");
  LogCapture log;
  print_broken_links();
  std::string text = log.text();
  EXPECT_EQ(text.rfind("Found 2 broken links.\n\n", 0), 0u) << text;
  EXPECT_NE(text.find("http://user:*password*@h/a.html\n"), std::string::npos) << text;
  EXPECT_NE(text.find("http://h/dir/robots.txt\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

TEST_F(BrokenLinks, QuietRunPrintsNothing) {
  opt.quiet = true;
  nonexisting_url("http://h/a.html");
  LogCapture log;
  print_broken_links();
  EXPECT_EQ(log.text(), "");
}

}  // namespace
