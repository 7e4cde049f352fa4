#include "http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "init.h"

namespace {

// Restores the settings this file changes.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = opt; }
  void TearDown() override { opt = saved_; }
  options saved_;
};

// A scratch directory that is the current directory for the test.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/http_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    char buf[4096];
    old_ = getcwd(buf, sizeof buf);
    if (chdir(dir_.c_str()) != 0) abort();
  }
  ~ScratchDir() {
    if (chdir(old_.c_str()) != 0) abort();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) abort();
  }
  static void touch(const std::string &name) { std::ofstream(name) << "x"; }

 private:
  std::string dir_, old_;
};

// ---------------------------------------------------------------------------------------------
// Local names

TEST_F(HttpTest, EnsureExtension) {
  ScratchDir dir;
  struct row {
    const char *name;
    const char *suffix;
    const char *result;
    bool added;
  } rows[] = {
      {"page.php", ".html", "page.php.html", true},
      {"index.htm", ".html", "index.htm", false},
      {"index.HTML", ".html", "index.HTML", false},
      {"style.CSS", ".css", "style.CSS", false},
      {"style", ".css", "style.css", true},
      {"a.htmlx", ".html", "a.htmlx.html", true},
      {"taken", ".html", "taken.1.html", true},
      {"dir.d/file", ".html", "dir.d/file.html", true},
  };
  ScratchDir::touch("taken.html");
  for (const row &r : rows) {
    xfer_stat hs;
    hs.local_file = r.name;
    int dt = DOC_HTML;
    ensure_extension(hs, r.suffix, &dt);
    EXPECT_EQ(*hs.local_file, r.result) << r.name;
    EXPECT_EQ((dt & DOC_EXT_ADDED) != 0, r.added) << r.name;
    EXPECT_TRUE(dt & DOC_HTML);
  }
  // Numbered alternatives only when no setting lets an existing file be reused.
  ScratchDir::touch("taken.1.html");
  xfer_stat hs;
  hs.local_file = "taken";
  int dt = 0;
  ensure_extension(hs, ".html", &dt);
  EXPECT_EQ(*hs.local_file, "taken.2.html");
  opt.noclobber = true;
  hs.local_file = "taken";
  ensure_extension(hs, ".html", &dt);
  EXPECT_EQ(*hs.local_file, "taken.html");
}

}  // namespace
