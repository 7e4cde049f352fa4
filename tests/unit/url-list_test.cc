/*
 * Feeds get_urls_file a temporary file and compares the list it returns, the text it logs and the
 * resulting exit status with what is expected. A typical test writes the file with write_list,
 * then calls read, which walks the linked urlpos records into a vector of strings that is easy to
 * compare. The global opt steers the parsing, so the fixture saves it before a test and puts it
 * back afterwards.
 */
#include "url-list.h"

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

class GetUrlsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    // mkstemp fills in the X's in place, so the name has to be a writable array.
    char name[] = "/tmp/pelmo-urls-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
  }
  void TearDown() override {
    unlink(path_.c_str());
    opt = saved_;
  }
  void write_list(const std::string &content) {
    // Mode "wb" truncates, so one temporary file serves a whole table of rows without the tail of
    // a longer row surviving into a shorter one.
    FILE *f = fopen(path_.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  // The URLs read, and what was logged meanwhile.
  std::vector<std::string> read(std::string *log = nullptr) {
    CaptureStderr();
    std::unique_ptr<urlpos> list = get_urls_file(path_.c_str());
    std::string logged = GetCapturedStderr();
    if (log) *log = logged;
    std::vector<std::string> urls;
    for (const urlpos *p = list.get(); p; p = p->next.get()) urls.push_back(p->url->url);
    return urls;
  }

  options saved_;
  std::string path_;
};

TEST_F(GetUrlsFile, LinesTrimmedRewrittenAndInOrder) {
  struct row {
    const char *content;
    std::vector<std::string> urls;
  } rows[] = {
      {" \th/x  \r\n\nsite:dir/f\n", {"http://h/x", "ftp://site/dir/f"}},
      {"http://a/1\n\n\n   \nhttp://a/2", {"http://a/1", "http://a/2"}},  // no final newline
      {"http://a/%7Ex y\n", {"http://a/%7Ex y"}},  // parsed without re-encoding
      {"", {}},
      {"\n \n\t\n", {}},
  };
  for (const row &r : rows) {
    write_list(r.content);
    std::string log;
    EXPECT_EQ(read(&log), r.urls) << r.content;
    EXPECT_EQ(log, "") << r.content;
  }
}

TEST_F(GetUrlsFile, BaseIsMergedInFront) {
  opt.base = "http://b/dir/page.html";
  write_list("other.html\n/root\nhttp://c/abs\n../up\n");
  EXPECT_EQ(read(), (std::vector<std::string>{"http://b/dir/other.html", "http://b/root",
                                              "http://c/abs", "http://b/up"}));
}

TEST_F(GetUrlsFile, BadLinesAreReportedAndSkipped) {
  write_list("http://ok/1\nhttp://[::1/x\nfoo://h/\nhttp://u:secret@h:99999/\nhttp://ok/2\n");
  std::string log;
  EXPECT_EQ(read(&log), (std::vector<std::string>{"http://ok/1", "http://ok/2"}));
  EXPECT_EQ(log, path_ + ": Invalid URL http://[::1/x: Unterminated IPv6 numeric address\n" +
                     path_ + ": Invalid URL foo://h/: Unsupported scheme 'foo'\n" + path_ +
                     ": Invalid URL http://u:*password*@h:99999/: Bad port number\n");
}

TEST_F(GetUrlsFile, BadLineRaisesTheExitStatus) {
  write_list("http://[::1/x\n");
  // The raised exit status belongs to the process, so the block runs in a child and later tests do
  // not see it.
  EXPECT_EXIT(
      {
        opt.quiet = true;
        get_urls_file(path_.c_str());
        exit(get_exit_status());
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(GetUrlsFile, UnreadableFileSaysSoAndGivesNothing) {
  std::string missing = path_ + ".missing";
  bool read_error = false;
  CaptureStderr();
  std::unique_ptr<urlpos> list = get_urls_file(missing.c_str(), &read_error);
  std::string log = GetCapturedStderr();
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(read_error);
  EXPECT_EQ(log, missing + ": No such file or directory\n");

  // read_error is still true from the missing file, so the last check also proves that a
  // successful read clears it.
  write_list("");
  CaptureStderr();
  list = get_urls_file(path_.c_str(), &read_error);
  GetCapturedStderr();
  EXPECT_EQ(list, nullptr);
  EXPECT_FALSE(read_error);  // empty, not unreadable
}

TEST(Urlpos, LongListFreesWithoutDeepRecursion) {
  std::unique_ptr<urlpos> head;
  // Each new node takes over the old head. Left to unique_ptr alone, destroying such a chain nests
  // one destructor call per node, which can exhaust the stack.
  for (int i = 0; i < 1000000; i++) {
    auto p = std::make_unique<urlpos>();
    p->next = std::move(head);
    head = std::move(p);
  }
  free_urlpos(std::move(head));
  EXPECT_EQ(head, nullptr);
}

}  // namespace
