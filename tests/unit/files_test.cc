// File handles and exclusive creation under free names.
#include "files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class Files : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelmo-files-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const std::string &name) const { return dir + "/" + name; }
  void write(const std::string &name, const std::string &content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }
};

bool open_p(int fd) { return fcntl(fd, F_GETFD) != -1; }

int closes = 0;
void counting_close(int fd) {
  closes++;
  close(fd);
}

}  // namespace

// A descriptor is closed exactly once: when its holder goes, takes another or is moved over;
// never after release; and closing keeps errno for the failure being reported.
TEST(UniqueFd, ClosesOnceAndKeepsErrno) {
  using counted_fd = basic_unique_fd<counting_close>;
  closes = 0;
  int raw;
  {
    counted_fd fd(open("/dev/null", O_RDONLY));
    raw = fd.get();
    ASSERT_TRUE(fd);
    counted_fd other(std::move(fd));
    EXPECT_FALSE(fd);
    EXPECT_EQ(other.get(), raw);
    errno = ENOSPC;
    other.reset(open("/dev/null", O_RDONLY));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(open_p(raw));
    raw = other.get();
  }
  EXPECT_EQ(closes, 2);
  EXPECT_FALSE(open_p(raw));

  counted_fd kept(open("/dev/null", O_RDONLY));
  int given = kept.release();
  kept.reset();
  EXPECT_EQ(closes, 2);
  EXPECT_TRUE(open_p(given));
  close(given);
}

TEST_F(Files, UniqueNameTakesTheSmallestFreeNumber) {
  EXPECT_EQ(unique_name(path("index.html")), path("index.html"));
  write("index.html", "");
  EXPECT_EQ(unique_name(path("index.html")), path("index.html.1"));
  write("index.html.1", "");
  write("index.html.3", "");
  EXPECT_EQ(unique_name(path("index.html")), path("index.html.2"));
  ASSERT_EQ(mkdir(path("sub").c_str(), 0777), 0);  // a directory takes the name too
  EXPECT_EQ(unique_name(path("sub")), path("sub.1"));
}

TEST_F(Files, UniqueCreateNeverReusesAName) {
  std::string base = path("pelmo-log"), first, second;
  FILE *a = unique_create(base, false, &first);
  FILE *b = unique_create(base, true, &second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(first, base);
  EXPECT_EQ(second, base + ".1");
  fclose(a);
  fclose(b);
  // A dangling link is a taken name for exclusive creation although stat does not see it. The
  // alarm ends the test process should the name search loop on it.
  alarm(60);
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("link").c_str()), 0);
  std::string name;
  FILE *c = unique_create(path("link"), false, &name);
  ASSERT_TRUE(c);
  alarm(0);
  EXPECT_EQ(name, path("link.1"));
  EXPECT_FALSE(access(path("nowhere").c_str(), F_OK) == 0);
  fclose(c);

  name = "stale";
  EXPECT_EQ(unique_create(path("missing/dir/log"), false, &name), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(name, "");
}

TEST_F(Files, FopenExclRefusesAnExistingFile) {
  write("taken", "keep");
  errno = 0;
  EXPECT_EQ(fopen_excl(path("taken").c_str(), true), nullptr);
  EXPECT_EQ(errno, EEXIST);
  std::ifstream in(path("taken"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");

  mode_t old = umask(022);
  FILE *fp = fopen_excl(path("new").c_str(), false);
  umask(old);
  ASSERT_TRUE(fp);
  fclose(fp);
  struct stat st;
  ASSERT_EQ(stat(path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}
