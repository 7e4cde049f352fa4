/*
 * Checks the program's general helpers against fixed expectations: paths and file reading,
 * accept/reject rules, regular expressions, number and time texts, timeouts, going to the
 * background, running out of memory, and text encodings. Many tests walk a local table of rows and
 * stream the row's input into the assertion, so that a failure names its case. The accept/reject
 * helpers read the global opt, so tests that change it in this process use a fixture that resets
 * it before and after, and the file tests add a scratch directory on top. Where standard
 * descriptors or the working directory are replaced, the test puts them back itself, and code that
 * ends its process runs in a forked child.
 */
#include "utils.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "init.h"

namespace {

// Every test starts from default settings; some need a scratch directory.
class Utils : public ::testing::Test {
 protected:
  // Assigns a whole fresh object, so a field added to options later is reset without a change
  // here.
  void SetUp() override { opt = options{}; }
  // Resets once more because plain TEST cases do not use this fixture and would otherwise see what
  // the last test left in opt.
  void TearDown() override { opt = options{}; }
};

// Gives each test a new directory that TearDown deletes with its content, so tests can reuse short
// names such as "file" or "a" without meeting each other's files.
class UtilsFiles : public Utils {
 protected:
  // Has no trailing slash, which path() relies on. It is assigned only after mkdtemp succeeded and
  // stays empty otherwise.
  std::string dir;

  void SetUp() override {
    Utils::SetUp();
    // An empty TMPDIR counts as unset; taken literally it would put the scratch directory directly
    // under the root.
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelmo-utils-XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer, and
    // the final name can be copied to dir only afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override {
    // The quotes keep a TMPDIR with spaces in it as one argument to rm.
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    Utils::TearDown();
  }
  std::string path(const std::string &name) const { return dir + "/" + name; }
  // The temporary stream is closed at the end of the statement, so the content is in the file
  // before the caller goes on. Inside UtilsFiles tests this member hides the write() system call.
  void write(const std::string &name, const std::string &content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  // Follows symbolic links, so a link to a directory counts as one; a failing stat gives false.
  static bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
};

// ---------------------------------------------------------------------------------------------
// Files and directories

TEST_F(UtilsFiles, MakeDirectoryCreatesMissingParents) {
  // Only "a" exists beforehand, so the next call has to step over an existing parent and then
  // create two levels.
  ASSERT_EQ(mkdir(path("a").c_str(), 0777), 0);
  EXPECT_EQ(make_directory(path("a/b/c").c_str()), 0);
  EXPECT_TRUE(is_dir(path("a/b")));
  EXPECT_TRUE(is_dir(path("a/b/c")));
  EXPECT_EQ(make_directory(path("a/b/c").c_str()), 0);  // already there
  // Doubled and trailing slashes must not produce an empty path component.
  EXPECT_EQ(make_directory(path("x//y/").c_str()), 0);
  EXPECT_TRUE(is_dir(path("x/y")));

  write("a/f", "");
  // Cleared so that the ENOTDIR below can only come from this call.
  errno = 0;
  EXPECT_EQ(make_directory(path("a/f/c").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(make_directory(path("a/f").c_str()), 0);  // an existing prefix is not type-checked
  EXPECT_EQ(make_directory(""), -1);

  // Relative paths start in the current directory.
  char cwd[PATH_MAX];
  // The working directory belongs to the whole process. It has to be restored before path() is
  // used again, because dir is itself relative when TMPDIR is, and TearDown depends on it too.
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir.c_str()), 0);
  EXPECT_EQ(make_directory("r/s"), 0);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(is_dir(path("r/s")));
}

TEST_F(UtilsFiles, ExistenceAndSizeTests) {
  write("file", "12345");
  ASSERT_EQ(mkdir(path("dir").c_str(), 0777), 0);
  ASSERT_EQ(symlink(path("dir").c_str(), path("dirlink").c_str()), 0);
  struct row {
    const char *name;
    bool exists, non_directory;
    // -1 is the result file_size must give for a missing file. -2 is this table's own mark for "do
    // not check", used where the size is that of a directory and depends on the file system.
    int64_t size;
  };
  const row rows[] = {{"file", true, true, 5},
                      {"dir", true, false, -2},
                      {"dirlink", true, true, -2},  // the link itself is not a directory
                      {"missing", false, false, -1}};
  for (const row &r : rows) {
    std::string p = path(r.name);
    EXPECT_EQ(file_exists_p(p.c_str()), r.exists) << r.name;
    EXPECT_EQ(file_non_directory_p(p.c_str()), r.non_directory) << r.name;
    if (r.size != -2) {
      EXPECT_EQ(file_size(p.c_str()), r.size) << r.name;
    }
  }
}

TEST_F(UtilsFiles, RemoveLinkRemovesOnlySymbolicLinks) {
  write("target", "data");
  ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(symlink(path("gone").c_str(), path("dangling").c_str()), 0);
  // A regular file is left alone and that counts as success, just like the missing name at the end
  // of this test.
  EXPECT_EQ(remove_link(path("target").c_str()), 0);
  EXPECT_TRUE(file_exists_p(path("target").c_str()));
  EXPECT_EQ(remove_link(path("link").c_str()), 0);
  // This predicate looks at the link itself, as the "dirlink" row above shows, so false means that
  // the link is gone and not merely its target.
  EXPECT_FALSE(file_non_directory_p(path("link").c_str()));
  EXPECT_TRUE(file_exists_p(path("target").c_str()));
  EXPECT_EQ(remove_link(path("dangling").c_str()), 0);
  EXPECT_FALSE(file_non_directory_p(path("dangling").c_str()));
  EXPECT_EQ(remove_link(path("missing").c_str()), 0);
}

TEST(RemoveLink, FailureIsReportedAndReturned) {
  // A link that nobody, not even root, may unlink.
  testing::internal::CaptureStderr();
  EXPECT_EQ(remove_link("/proc/self/cwd"), -1);
  // The part after the colon is the system's text for EPERM, so the message must be built before
  // another call can change errno.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to unlink symlink '/proc/self/cwd': Operation not permitted\n");
}

TEST_F(UtilsFiles, TouchSetsTheModificationTime) {
  write("f", "");
  touch(path("f").c_str(), 1000000000);
  struct stat st;
  ASSERT_EQ(stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  // Only the modification time takes the given value. The access time must be a later one, which
  // fails if both are set to the argument.
  EXPECT_GT(st.st_atime, 1000000000);

  testing::internal::CaptureStderr();
  touch(path("missing").c_str(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "utime(" + path("missing") + "): No such file or directory\n");
}

TEST(FileMerge, JoinsToTheDirectoryOfTheBase) {
  struct row {
    const char *base, *file, *expected;
  };
  // What is kept of the base is everything up to and including its last slash. "/top" therefore
  // gives "/c" and not "c", while "page.html" has no slash and contributes nothing.
  const row rows[] = {{"dir/page.html", "style.css", "dir/style.css"},
                      {"page.html", "x", "x"},
                      {"/a/b/", "c", "/a/b/c"},
                      {"/top", "c", "/c"},
                      {"a/b/c.html", "d/e", "a/b/d/e"}};
  for (const row &r : rows) EXPECT_EQ(file_merge(r.base, r.file), r.expected) << r.base;
}

TEST_F(UtilsFiles, ReadFileMapsOrCopiesTheWholeContent) {
  std::string content(5000, '\0');
  // 7 and 256 share no factor, so the low bytes run through all 256 values before repeating, NUL
  // included. Content that is treated as a C string anywhere would be cut short at its first byte.
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 7);
  write("data", content);
  auto image = pelmo_read_file(path("data").c_str());
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->is_mapped);
  ASSERT_EQ(image->content_length, content.size());
  EXPECT_EQ(std::string(image->content, image->content_length), content);
  image->content[0] = 'X';  // private and writable: the file stays as it was
  EXPECT_EQ(file_size(path("data").c_str()), 5000);
  std::ifstream in(path("data"), std::ios::binary);
  // Byte 0 was generated as 0 * 7 = 0; reading 'X' here would mean that the change to the image
  // reached the file.
  EXPECT_EQ(in.get(), 0);

  // mmap refuses a length of zero, so an empty file needs the copying path. It must still give an
  // image, because null is reserved for failure.
  write("empty", "");
  auto empty = pelmo_read_file(path("empty").c_str());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->is_mapped);
  EXPECT_EQ(empty->content_length, 0u);

  // Callers learn the reason for a null result from errno, so it is cleared first and compared
  // after each failing call.
  errno = 0;
  EXPECT_EQ(pelmo_read_file(path("missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(pelmo_read_file(dir.c_str()), nullptr);  // a directory cannot be read
  EXPECT_EQ(errno, EISDIR);
}

TEST(ReadFile, StandardInputIsReadToTheEndAndLeftOpen) {
  std::string content;
  for (int i = 0; i < 40000; i++) content += static_cast<char>('a' + i % 26);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The writer is a separate process so that the data arrives in pieces while the reader is
  // already running, and its exit is what ends the input.
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(fds[0]);
    for (size_t off = 0; off < content.size(); off += 1000)  // many short writes
      if (write(fds[1], content.data() + off, 1000) != 1000) _exit(1);
    // _exit skips exit handlers and the flushing of stdio buffers inherited from the test process,
    // which would otherwise print their content twice.
    _exit(0);
  }
  // The end of the input is seen only when every write end is closed; keeping this one open would
  // block the read below forever.
  close(fds[1]);
  int saved_stdin = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  close(fds[0]);
  auto image = pelmo_read_file("-");
  // Must be tested before standard input is restored, since dup2 makes the descriptor valid again
  // in either case.
  bool still_open = fcntl(STDIN_FILENO, F_GETFD) != -1;
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
  int status;
  waitpid(writer, &status, 0);
  // Assertions wait until standard input is back and the writer is reaped, because a failing
  // ASSERT leaves the test at once.
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->is_mapped);
  EXPECT_EQ(std::string(image->content, image->content_length), content);
  EXPECT_TRUE(still_open);
}

TEST_F(UtilsFiles, MaxLengthClimbsToAnExistingDirectory) {
  // The limit of the scratch directory is the reference: paths that do not exist below it must
  // give the same number.
  long here = get_max_length(dir.c_str(), dir.size(), _PC_NAME_MAX);
  ASSERT_GT(here, 0);
  std::string deep = path("no/such/dir");
  EXPECT_EQ(get_max_length(deep.c_str(), deep.size(), _PC_NAME_MAX), here);
  EXPECT_EQ(get_max_length(deep.c_str(), dir.size(), _PC_NAME_MAX), here);  // only the prefix
  // A null path of length 0 and a relative name without any slash offer no parent to climb to, yet
  // both must still yield a usable positive limit.
  EXPECT_GT(get_max_length(nullptr, 0, _PC_NAME_MAX), 0);
  EXPECT_GT(get_max_length("no-such-relative", 16, _PC_NAME_MAX), 0);

  testing::internal::CaptureStderr();
  write("file", "");
  std::string below_file = path("file/x");
  // A plain file where a directory would be: the answer comes from above it, silently (the
  // failure to make the directory is reported where that is tried).
  EXPECT_EQ(get_max_length(below_file.c_str(), below_file.size(), _PC_NAME_MAX), here);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------------------------------------
// Accept/reject rules

TEST_F(Utils, AcceptListUsesSuffixesAndPatterns) {
  // Entries without wildcard characters are compared as suffixes, the others as patterns against
  // the name.
  opt.accept = {"gif", "jpg", "*.htm*"};
  struct row {
    const char *name;
    bool plain, ignorecase;
  };
  // A suffix needs no dot before it, so "agif" passes. Only the last path component counts:
  // "dir.gif/c.png" fails although its directory ends in "gif".
  const row rows[] = {{"a.gif", true, true},         {"b.JPG", false, true},
                      {"c.png", false, false},       {"x.html", true, true},
                      {"agif", true, true},          {"dir.gif/c.png", false, false},
                      {"dir/sub/a.gif", true, true}, {"X.HTML", false, true}};
  for (const row &r : rows) {
    // Both settings are tried on the same lists, so the flag has to take effect at the time of the
    // call and not when the lists are filled.
    opt.ignorecase = false;
    EXPECT_EQ(acceptable(r.name), r.plain) << r.name;
    opt.ignorecase = true;
    EXPECT_EQ(acceptable(r.name), r.ignorecase) << r.name << " (ignorecase)";
  }
}

TEST_F(Utils, RejectListAndBothLists) {
  opt.reject = {"*.exe"};
  EXPECT_FALSE(acceptable("setup.exe"));
  EXPECT_TRUE(acceptable("setup.EXE"));
  EXPECT_TRUE(acceptable("readme.txt"));
  // "*.exe" contains a wildcard and must match as a pattern, dot included; as a plain suffix "exe"
  // would have rejected this name.
  EXPECT_TRUE(acceptable("exe"));
  opt.ignorecase = true;
  EXPECT_FALSE(acceptable("setup.EXE"));

  opt.ignorecase = false;
  opt.accept = {"txt", "exe"};
  EXPECT_TRUE(acceptable("readme.txt"));
  EXPECT_FALSE(acceptable("setup.exe"));  // accepted, then rejected
  // Matches neither list: once an accept list exists, a name that is not on it is refused without
  // any reject rule.
  EXPECT_FALSE(acceptable("image.png"));

  opt.outputdocument = "setup.exe";  // the single output document is always acceptable
  EXPECT_TRUE(acceptable("setup.exe"));
  // The exemption compares the complete name as passed in. With a directory in front it does not
  // apply, and the reject pattern decides again.
  EXPECT_FALSE(acceptable("dir/setup.exe"));
  EXPECT_TRUE(acceptable("x.txt"));
  opt.accept.clear();
  opt.reject.clear();
  EXPECT_TRUE(acceptable("anything"));
}

TEST_F(Utils, InAcclistWithoutSuffixModeNeedsTheWholeName) {
  // The last argument affects plain entries: with true, "index.html" may match as the tail of
  // "myindex.html"; with false the names must be equal. The pattern entry matches in the mode
  // without suffixes as well.
  text_list list = {"index.html", "*.css"};
  EXPECT_TRUE(in_acclist(list, "index.html", false));
  EXPECT_FALSE(in_acclist(list, "myindex.html", false));
  EXPECT_TRUE(in_acclist(list, "myindex.html", true));
  EXPECT_TRUE(in_acclist(list, "a.css", false));
  EXPECT_FALSE(in_acclist(list, "INDEX.HTML", false));
  opt.ignorecase = true;
  EXPECT_TRUE(in_acclist(list, "INDEX.HTML", false));
  EXPECT_TRUE(in_acclist(list, "A.CSS", false));
  // An empty list matches nothing, so the rule that a missing accept list lets everything through
  // cannot come from here.
  EXPECT_FALSE(in_acclist({}, "x", true));
}

TEST_F(Utils, DirectoryListsByPrefixAndByPattern) {
  // A leading slash makes no difference on either side. A plain entry covers itself and what lies
  // below it, up to a component border, so "pub/documents" is outside "/pub/doc". The star in a
  // pattern stays within one component, which excludes "pub/a/b/old".
  opt.includedirectories = {"/pub/doc", "pub/*/old"};
  struct row {
    const char *dir;
    bool plain, ignorecase;
  };
  const row rows[] = {{"pub/doc", true, true},    {"/pub/doc", true, true},
                      {"pub/doc/x", true, true},  {"pub/documents", false, false},
                      {"pub/a/old", true, true},  {"pub/a/b/old", false, false},
                      {"Pub/Doc/x", false, true}, {"PUB/A/OLD", false, true},
                      {"pub", false, false},      {"", false, false}};
  for (const row &r : rows) {
    opt.ignorecase = false;
    EXPECT_EQ(accdir(r.dir), r.plain) << r.dir;
    opt.ignorecase = true;
    EXPECT_EQ(accdir(r.dir), r.ignorecase) << r.dir << " (ignorecase)";
  }

  // Drops the include list and the ignorecase left set by the loop, so that the exclude list is
  // tested alone.
  opt = options{};
  opt.excludedirectories = {"tmp", "*/cache"};
  EXPECT_FALSE(accdir("tmp"));
  EXPECT_FALSE(accdir("/tmp/x"));
  EXPECT_TRUE(accdir("tmpfiles"));
  EXPECT_FALSE(accdir("a/cache"));
  EXPECT_TRUE(accdir("a/b/cache"));
  EXPECT_TRUE(accdir("anything"));

  // With both lists a directory has to pass the include list first: "b" is refused without any
  // exclude entry matching it.
  opt.includedirectories = {"a"};
  EXPECT_FALSE(accdir("a/cache"));  // included, then excluded
  EXPECT_TRUE(accdir("a/b"));
  EXPECT_FALSE(accdir("b"));
}

TEST_F(Utils, SubdirAndSmallPredicates) {
  struct subdir_row {
    const char *d1, *d2;
    bool expected;
  };
  // The first argument is the possible parent and the second the directory tested; the empty
  // parent contains everything. A trailing slash on the parent is not stripped: after "a/" the
  // next character of "a/b" is 'b', neither a slash nor the end.
  const subdir_row subdirs[] = {{"", "anything", true}, {"a", "a", true},    {"a", "a/b", true},
                                {"a", "ab", false},     {"a/b", "a", false}, {"a/", "a/b", false},
                                {"A", "a/b", false}};
  for (const subdir_row &r : subdirs) EXPECT_EQ(subdir_p(r.d1, r.d2), r.expected) << r.d1 << r.d2;
  opt.ignorecase = true;
  EXPECT_TRUE(subdir_p("A", "a/b"));

  EXPECT_TRUE(match_tail("file.GIF", "gif", true));
  // opt.ignorecase is still true from above, so this row also proves that match_tail obeys its own
  // argument and not the global setting.
  EXPECT_FALSE(match_tail("file.GIF", "gif", false));
  // The tail is longer than the text; comparing from the end must stop at the start of the text.
  EXPECT_FALSE(match_tail("if", "gif", false));
  EXPECT_TRUE(match_tail("x", "", false));

  // A closing bracket alone is enough to make an entry a pattern, as "x]" shows.
  for (const char *w : {"*", "a?", "[ab]", "x]"}) EXPECT_TRUE(has_wildcards_p(w)) << w;
  EXPECT_FALSE(has_wildcards_p("plain.name-1_2"));

  EXPECT_TRUE(fnmatch_nocase("*.HTML", "Index.html", 0));
  EXPECT_FALSE(fnmatch_nocase("a/*", "A/B/C", FNM_PATHNAME));
  EXPECT_TRUE(fnmatch_nocase("a/*", "A/B", FNM_PATHNAME));
}

TEST(Suffix, LastDotOfTheLastComponent) {
  struct row {
    const char *name;
    const char *suffix;  // null: none
    bool html;
  };
  // "file." has an empty suffix, which is different from having none. A dot in a directory name
  // does not count, as in "dir.d/file". For HTML, one character may stand before "html": "shtml"
  // and "xhtml" qualify, "sshtml" does not.
  const row rows[] = {
      {"index.html", "html", true}, {"a.HTM", "HTM", true},         {"a.shtml", "shtml", true},
      {"a.xhtml", "xhtml", true},   {"a.sshtml", "sshtml", false},  {"a.tar.gz", "gz", false},
      {"noext", nullptr, false},    {"dir.d/file", nullptr, false}, {"file.", "", false},
      {".hidden", "hidden", false}, {"a.htmlx", "htmlx", false}};
  for (const row &r : rows) {
    std::optional<std::string_view> s = suffix(r.name);
    if (r.suffix) {
      ASSERT_TRUE(s) << r.name;
      EXPECT_EQ(*s, r.suffix) << r.name;
    } else {
      EXPECT_FALSE(s) << r.name;
    }
    EXPECT_EQ(has_html_suffix_p(r.name), r.html) << r.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Regular expressions

TEST(Regex, BothDialectsCompileAndMatch) {
  struct row {
    const regex_dialect *dialect;
    const char *pattern, *text;
    bool matches;
  };
  // Patterns are searched for anywhere in the text unless anchored: "\\d{3}" finds "123" inside
  // "x1234", while "a12b" has only two digits in a row and fails the POSIX row.
  const row rows[] = {
      {&posix_regex_dialect, "\\.html?$", "http://x/a.htm", true},
      {&posix_regex_dialect, "\\.html?$", "http://x/a.html.gz", false},
      {&posix_regex_dialect, "^(ab)+c", "ababc", true},
      {&posix_regex_dialect, "[[:digit:]]{3}", "a12b", false},
      {&pcre_regex_dialect, "\\d{3}", "x1234", true},
      {&pcre_regex_dialect, "foo(?=bar)", "foobar", true},
      {&pcre_regex_dialect, "foo(?=bar)", "foobaz", false},
      {&pcre_regex_dialect, "^a.c$", "abc", true},
  };
  for (const row &r : rows) {
    regex_handle h = r.dialect->compile(r.pattern);
    ASSERT_TRUE(h) << r.dialect->name << " " << r.pattern;
    EXPECT_EQ(r.dialect->match(h, r.text), r.matches) << r.pattern << " ~ " << r.text;
  }
  // Addresses are compared: the lookup must hand out the shared dialect objects themselves.
  EXPECT_EQ(&regex_dialect_for(REGEX_TYPE_PCRE), &pcre_regex_dialect);
  EXPECT_EQ(&regex_dialect_for(REGEX_TYPE_POSIX), &posix_regex_dialect);
  EXPECT_STREQ(pcre_regex_dialect.name, "pcre");
  EXPECT_STREQ(posix_regex_dialect.name, "posix");
}

TEST(Regex, PcreMatchesOverTextWithMoreGroupsThanReported) {
  // pcre2_match returns 0 when a match has more groups than its match data can hold. That is still
  // a match, so only negative results may be taken as none.
  regex_handle h = compile_pcre_regex("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)");
  ASSERT_TRUE(h);
  EXPECT_TRUE(match_pcre_regex(h, "xabcdefghijklx"));
}

TEST(Regex, InvalidPatternsAreReportedOnStandardError) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(compile_pcre_regex("a("), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Invalid regular expression 'a(', missing closing parenthesis\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(compile_posix_regex("foo(?=bar)"), nullptr);  // not extended POSIX syntax
  std::string err = testing::internal::GetCapturedStderr();
  const std::string prefix = "Invalid regular expression 'foo(?=bar)', ";
  // The reason after the prefix is worded by the C library and differs between systems, so the
  // test asks only that some text stands between the prefix and the newline.
  EXPECT_EQ(err.substr(0, prefix.size()), prefix);
  EXPECT_GT(err.size(), prefix.size() + 1);
  EXPECT_EQ(err.back(), '\n');
}

TEST(Regex, PcreMatchingErrorIsLoggedAndCountsAsNoMatch) {
  // The text contains no 'c', which the library's start optimizations could notice and answer with
  // a plain "no match". NO_START_OPT makes the matcher really run, so that it hits the limit of 5.
  regex_handle h = compile_pcre_regex("(*NO_START_OPT)(*LIMIT_MATCH=5)(?:a|b)+c");
  ASSERT_TRUE(h);
  std::string text = "abababababababab";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(match_pcre_regex(h, text.c_str()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Error while matching '" + text + "': -47\n");  // PCRE2_ERROR_MATCHLIMIT
}

TEST_F(Utils, AcceptUrlAppliesBothPatterns) {
  EXPECT_TRUE(accept_url("http://h/anything"));
  for (const regex_dialect *d : {&posix_regex_dialect, &pcre_regex_dialect}) {
    // A compiled handle is only meaningful to the dialect that made it, so both functions are
    // switched together before any pattern is compiled.
    opt.regex_compile = d->compile;
    opt.regex_match = d->match;
    opt.acceptregex_compiled = d->compile("/docs/");
    opt.rejectregex_compiled = nullptr;
    EXPECT_TRUE(accept_url("http://h/docs/a.html")) << d->name;
    EXPECT_FALSE(accept_url("http://h/img/a.png")) << d->name;
    // From here both patterns are set: the PDF under /docs/ passes the accept pattern and is then
    // refused by the other one.
    opt.rejectregex_compiled = d->compile("\\.pdf$");
    EXPECT_FALSE(accept_url("http://h/docs/a.pdf")) << d->name;
    EXPECT_TRUE(accept_url("http://h/docs/a.html")) << d->name;
    // A null handle means that there is no such rule, so only the reject pattern decides below.
    opt.acceptregex_compiled = nullptr;
    EXPECT_TRUE(accept_url("http://h/img/a.png")) << d->name;
    EXPECT_FALSE(accept_url("http://h/img/a.pdf")) << d->name;
  }
}

// ---------------------------------------------------------------------------------------------
// Numbers, sizes and time texts

TEST(Numbers, HumanReadable) {
  struct row {
    int64_t n;
    int accuracy, decimals;
    const char *expected;
  };
  // The value is divided by 1024 until it fits a unit, and decimals appear only while the result
  // is below the accuracy. 1536 is 1.5 and prints as "1.5K"; 1500000 is about 1.4305 mega and
  // gives "1.43M". 1048575 is just under 1024 kilo and rounds to "1024K": the unit is chosen
  // before rounding.
  const row rows[] = {
      {0, 10, 1, "0"},
      {1023, 10, 1, "1023"},
      {1024, 10, 1, "1.0K"},
      {1536, 10, 1, "1.5K"},
      {10240, 10, 1, "10K"},  // not below the accuracy: no decimals
      {1500000, 1000, 2, "1.43M"},
      {1048575, 10, 1, "1024K"},
      {1048576, 10, 1, "1.0M"},
      {5LL << 30, 10, 1, "5.0G"},
      {3LL << 40, 10, 1, "3.0T"},
      {INT64_MAX, 10, 1, "8.0E"},
      {-5, 10, 1, "-5"},
  };
  for (const row &r : rows) {
    EXPECT_EQ(human_readable(r.n, r.accuracy, r.decimals), r.expected) << r.n;
    EXPECT_LE(human_readable(r.n, r.accuracy, r.decimals).size(), 7u);
  }
}

TEST(Numbers, PrintDecimal) {
  struct row {
    double x;
    const char *expected;
  };
  // The rows sit where the number of decimals changes. 1.25 and 12.5 are exact in binary and round
  // half to even, giving "1.2" and "12". 0.95 is stored slightly below its decimal value and gives
  // "0.9". 9.95 already belongs to the whole numbers and prints as "10", never "9.9" or "10.0".
  const row rows[] = {{0.0003, "0"},  {0.0005, "0.001"}, {0.0007, "0.001"}, {0.003, "0.003"},
                      {0.05, "0.05"}, {0.94, "0.9"},     {0.95, "0.9"},     {1.25, "1.2"},
                      {9.94, "9.9"},  {9.95, "10"},      {12.5, "12"},      {1234.6, "1235"},
                      {-2.5, "-2.5"}, {-12.0, "-12"},    {0, "0"}};
  for (const row &r : rows) EXPECT_EQ(print_decimal(r.x), r.expected) << r.x;
}

TEST(Numbers, ThousandSeparatorsInTheCLocale) {
  struct row {
    int64_t n;
    const char *expected;
  };
  // The C locale defines no separator of its own, yet commas are expected. -100 checks that none
  // follows the sign directly, and INT64_MIN has no positive counterpart in int64_t, so simply
  // negating it would overflow.
  const row rows[] = {{0, "0"},
                      {999, "999"},
                      {1000, "1,000"},
                      {1234567, "1,234,567"},
                      {-1234567, "-1,234,567"},
                      {-100, "-100"},
                      {INT64_MAX, "9,223,372,036,854,775,807"},
                      {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const row &r : rows) EXPECT_EQ(with_thousand_seps(r.n), r.expected) << r.n;
}

TEST(Numbers, DecimalTextsAndDigitCounts) {
  struct row {
    int64_t n;
    const char *text;
    int digits;
  };
  // The minus sign counts as a digit: -10 needs 3 characters, INT64_MIN needs 20.
  const row rows[] = {{0, "0", 1},
                      {7, "7", 1},
                      {10, "10", 2},
                      {-1, "-1", 2},
                      {-10, "-10", 3},
                      {999999, "999999", 6},
                      {INT64_MAX, "9223372036854775807", 19},
                      {INT64_MIN, "-9223372036854775808", 20}};
  for (const row &r : rows) {
    // Has to hold the 20 characters of INT64_MIN and the terminating NUL, so at least 21 bytes.
    char buf[NUMBER_BUFFER_SIZE];
    // The returned pointer is the position of the terminating NUL, which lets a caller append
    // there without measuring the text.
    char *end = number_to_string(buf, r.n);
    EXPECT_STREQ(buf, r.text);
    EXPECT_EQ(end, buf + strlen(r.text));
    EXPECT_EQ(numdigit(r.n), r.digits) << r.n;
  }
  const char *a = number_to_static_string(1);
  const char *b = number_to_static_string(22);
  const char *c = number_to_static_string(-333);
  EXPECT_STREQ(a, "1");  // three results stay valid at once
  EXPECT_STREQ(b, "22");
  EXPECT_STREQ(c, "-333");
  // EXPECT_EQ on two char pointers compares addresses, unlike EXPECT_STREQ above. After this call
  // a reads "4", so a result must be copied if it is to outlive three further calls.
  EXPECT_EQ(number_to_static_string(4), a);  // the fourth reuses the first buffer
}

TEST_F(Utils, BitsWhenReportingSpeedInBits) {
  EXPECT_EQ(convert_to_bits(1000), 1000);
  // Without the flag the value passes through unchanged; with it, bytes are multiplied by 8.
  opt.reportspeed = true;
  EXPECT_EQ(convert_to_bits(1000), 8000);
}

TEST(TimeTexts, LocalTime) {
  // Zone strings of this form need no time zone database. tzset has to follow each change of TZ so
  // that the C library takes it up.
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(time_str(1000000000), "01:46:40");
  EXPECT_EQ(datetime_str(1000000000), "2001-09-09 01:46:40");
  // In this notation the sign is the offset that leads back to UTC, so minus lies east: 01:46:40
  // becomes 04:46:40.
  setenv("TZ", "XST-3", 1);  // three hours east of UTC
  tzset();
  EXPECT_EQ(datetime_str(1000000000), "2001-09-09 04:46:40");
  unsetenv("TZ");
  tzset();
}

// ---------------------------------------------------------------------------------------------
// Randomness, time limits, terminal width, background

TEST(Random, StaysInRange) {
  // The upper bound is exclusive, so for 1 the only permitted result is 0.
  for (int max : {1, 2, 7, 1000}) {
    for (int i = 0; i < 2000; i++) {
      int r = random_number(max);
      ASSERT_GE(r, 0);
      ASSERT_LT(r, max);
    }
  }
  // A generator stuck at one value would pass the range checks. That 2000 even draws all fall into
  // the same half is practically impossible.
  bool seen_low = false, seen_high = false;
  for (int i = 0; i < 2000; i++) {
    double f = random_float();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
    seen_low |= f < 0.5;
    seen_high |= f >= 0.5;
  }
  EXPECT_TRUE(seen_low && seen_high);
}

// Argument block for read_pipe, needed because the timed function receives just one untyped
// pointer.
struct pipe_read {
  int fd;
  ssize_t result;
};

// Blocks until a byte or the end of input arrives. If the timeout cuts in first, control never
// comes back here and result keeps its old value.
void read_pipe(void *arg) {
  pipe_read *p = static_cast<pipe_read *>(arg);
  char c;
  p->result = read(p->fd, &c, 1);
}

// Counts its calls and leaves a known errno, so the tests can see both that it ran and that its
// errno got through.
void fail_with_enoent(void *arg) {
  ++*static_cast<int *>(arg);
  errno = ENOENT;
}

TEST(RunWithTimeout, CutsOffABlockedReadAndRestoresTheAlarm) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // the write end stays open and silent
  // The last limit truncates to no time at all and still arms the timer.
  for (double limit : {0.2, 0.2, 1e-9}) {
    // read never returns -7, so finding it unchanged proves that the assignment in read_pipe was
    // not reached.
    pipe_read p{fds[0], -7};
    // True means that the time ran out. The second 0.2 fails to end if the first run left SIGALRM
    // blocked. 1e-9 seconds is 0 whole microseconds, and a timer set to zero is switched off,
    // which would leave the read waiting forever.
    EXPECT_TRUE(run_with_timeout(limit, read_pipe, &p));
    EXPECT_EQ(p.result, -7);  // the read never returned
    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGALRM, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
    sigset_t mask;
    // With a null set this only queries the current mask; the first argument is then ignored.
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGALRM));  // not left blocked by the jump
  }
  // Now a byte is waiting, so the same read finishes well within its 5 seconds and the result must
  // be false.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  pipe_read p{fds[0], -7};
  EXPECT_FALSE(run_with_timeout(5, read_pipe, &p));
  EXPECT_EQ(p.result, 1);
  close(fds[0]);
  close(fds[1]);
}

TEST(RunWithTimeout, ReturningCallKeepsItsErrnoAndDisarmsTheTimer) {
  int calls = 0;
  errno = 0;
  EXPECT_FALSE(run_with_timeout(30, fail_with_enoent, &calls));
  EXPECT_EQ(errno, ENOENT);
  // A timer still running after the call would deliver SIGALRM up to 30 seconds later, when its
  // default action ends the process.
  itimerval itv;
  getitimer(ITIMER_REAL, &itv);
  EXPECT_EQ(itv.it_value.tv_sec, 0);
  EXPECT_EQ(itv.it_value.tv_usec, 0);

  errno = 0;
  EXPECT_FALSE(run_with_timeout(0, fail_with_enoent, &calls));  // no limit: a plain call
  EXPECT_EQ(errno, ENOENT);
  // Counts both calls: the run without a limit must still execute the function, and exactly once.
  EXPECT_EQ(calls, 2);
}

TEST_F(Utils, ScreenWidthOfATerminalOnStandardError) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  winsize ws{};
  ws.ws_col = 123;
  ws.ws_row = 40;
  ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &ws), 0);

  // Flushed first so that buffered output goes to the real standard error and not into the
  // pseudo-terminal.
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(slave, STDERR_FILENO);
  int width = determine_screen_width();
  // Standard error is still the terminal here, so a width of 0 can only come from the log file
  // being set.
  opt.logfile = "log";
  int width_with_log = determine_screen_width();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(slave);
  close(master);

  EXPECT_EQ(width, 123);
  EXPECT_EQ(width_with_log, 0);
  // Has to be cleared, or the 0 expected below would prove nothing about /dev/null.
  opt.logfile.reset();
  int devnull = open("/dev/null", O_WRONLY);
  saved = dup(STDERR_FILENO);
  dup2(devnull, STDERR_FILENO);
  width = determine_screen_width();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(devnull);
  EXPECT_EQ(width, 0);
}

// Runs fork_to_background in a child whose standard output is a pipe. The background process
// reports its state on a second pipe and exits; both pipes end when every process is done.
struct background_run {
  // The raw status from waitpid, to be decoded with WIFEXITED and WEXITSTATUS.
  int parent_status;
  std::string parent_output;  // what the foreground process printed
  std::string report;         // "logfile|session leader|stdout is /dev/null" from the background
};

// Reads until the end of input or an error. On a pipe the end comes only when every process
// holding a write end has closed it, so this also waits for the background process.
std::string read_all(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

// st_rdev is the device a node stands for, which identifies a character device such as /dev/null.
// A failing fstat or stat gives false, so a closed descriptor is reported as "other".
bool same_file(int fd, const char *path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_rdev == b.st_rdev &&
         a.st_ino == b.st_ino;
}

background_run run_in_background(const std::string &dir, bool quiet, bool with_logfile) {
  int out[2], report[2];
  if (pipe(out) != 0 || pipe(report) != 0) abort();
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    close(report[0]);
    dup2(out[1], STDOUT_FILENO);
    close(out[1]);
    // A separate exit code, so that a missing directory shows up in parent_status and not as
    // strange output.
    if (chdir(dir.c_str()) != 0) _exit(3);
    opt = options{};
    opt.quiet = quiet;
    if (with_logfile) opt.logfile = "given.log";
    // The foreground process prints its messages and exits inside this call. Only the background
    // process comes back, so the report below is written once.
    fork_to_background();
    // Four fields joined by bars: log file, session role, standard output, standard input. A
    // complete one reads "pelmo-log|leader|null|null".
    std::string state = opt.logfile.value_or("(none)") + "|" +
                        (getsid(0) == getpid() ? "leader" : "member") + "|" +
                        (same_file(STDOUT_FILENO, "/dev/null") ? "null" : "other") + "|" +
                        (same_file(STDIN_FILENO, "/dev/null") ? "null" : "other");
    ssize_t ignored = write(report[1], state.data(), state.size());
    (void)ignored;
    _exit(0);
  }
  // The test process must give up its own write ends, or read_all would never see the end of
  // either pipe.
  close(out[1]);
  close(report[1]);
  background_run run;
  // Both pipes are drained before waiting, since a child blocked on a full pipe could not exit.
  run.parent_output = read_all(out[0]);
  run.report = read_all(report[0]);
  close(out[0]);
  close(report[0]);
  // Reaps the foreground process only. The background one is not a child of this process; the end
  // of the report pipe has already shown that it is done.
  waitpid(child, &run.parent_status, 0);
  return run;
}

TEST_F(UtilsFiles, ForkToBackgroundPrintsPidAndChosenLog) {
  background_run first = run_in_background(dir, false, false);
  ASSERT_TRUE(WIFEXITED(first.parent_status));
  EXPECT_EQ(WEXITSTATUS(first.parent_status), 0);
  std::istringstream lines(first.parent_output);
  std::string line;
  std::getline(lines, line);
  int pid = 0;
  // The pid cannot be known in advance, so it is parsed out and the line rebuilt from it. sscanf
  // alone would not notice a missing final dot or extra text.
  ASSERT_EQ(sscanf(line.c_str(), "Continuing in background, pid %d.", &pid), 1) << line;
  EXPECT_EQ(line, "Continuing in background, pid " + std::to_string(pid) + ".");
  std::getline(lines, line);
  EXPECT_EQ(line, "Output will be written to 'pelmo-log'.");
  EXPECT_EQ(first.report, "pelmo-log|leader|null|null");
  EXPECT_TRUE(file_exists_p(path("pelmo-log").c_str()));

  // Same directory again: "pelmo-log" is taken by the first run, so the next name gets the number
  // 1.
  background_run second = run_in_background(dir, false, false);
  EXPECT_NE(second.parent_output.find("Output will be written to 'pelmo-log.1'.\n"),
            std::string::npos);
  EXPECT_EQ(second.report.substr(0, 12), "pelmo-log.1|");

  // Quiet drops the message about the log and also the choice of one, as "(none)" shows, but the
  // pid line is still printed.
  background_run quiet = run_in_background(dir, true, false);
  EXPECT_EQ(quiet.parent_output.find("Output will be written"), std::string::npos);
  EXPECT_EQ(quiet.parent_output.rfind("Continuing in background, pid ", 0), 0u);
  EXPECT_EQ(quiet.report.substr(0, 7), "(none)|");

  background_run given = run_in_background(dir, false, true);
  EXPECT_EQ(given.parent_output.find("Output will be written"), std::string::npos);
  EXPECT_EQ(given.report.substr(0, 10), "given.log|");
  // The next free name was not used, so neither the quiet run nor the one with a given log created
  // a default log file.
  EXPECT_FALSE(file_exists_p(path("pelmo-log.2").c_str()));
}

// ---------------------------------------------------------------------------------------------
// Running out of memory

TEST(Memory, MemfatalReportsAndExitsWithOne) {
  // EXPECT_EXIT runs its statement in a child process, so the change to opt does not reach later
  // tests although this one has no fixture. The expression is matched against the child's standard
  // error.
  EXPECT_EXIT(
      {
        opt.quiet = true;  // shown whatever the verbosity
        memfatal("url_parse", MEMFATAL_SIZE_UNKNOWN);
      },
      ::testing::ExitedWithCode(1),
      "^pelmo: url_parse: Failed to allocate enough memory; memory exhausted\\.\n$");
  EXPECT_EXIT(memfatal("xstrdup", 4096), ::testing::ExitedWithCode(1),
              "^pelmo: xstrdup: Failed to allocate 4096 bytes; memory exhausted\\.\n$");
}

TEST(Memory, NewHandlerGoesThroughMemfatal) {
  // Calls the installed handler directly instead of using up memory. If none is installed, or if
  // it returns, exit(0) makes the expected code 1 fail.
  EXPECT_EXIT(
      {
        install_memory_handler();
        std::new_handler handler = std::get_new_handler();
        if (handler) handler();
        exit(0);
      },
      ::testing::ExitedWithCode(1),
      "^pelmo: new: Failed to allocate enough memory; memory exhausted");
}

// ---------------------------------------------------------------------------------------------
// Texts, lists and sets

TEST(Texts, Sepstring) {
  struct row {
    const char *text;
    std::vector<std::string> items;
  };
  // White space is dropped only after a comma: "b " keeps its blank, and so does the leading one
  // in " a". Empty items are kept, also after a final comma, but an empty text gives no items at
  // all.
  const row rows[] = {
      {"a, b ,c", {"a", "b ", "c"}}, {"", {}},       {"one", {"one"}},  {"a,,b", {"a", "", "b"}},
      {"a, \t\nb", {"a", "b"}},      {" a", {" a"}}, {"a,", {"a", ""}}, {"a , ", {"a ", ""}}};
  for (const row &r : rows) EXPECT_EQ(sepstring(r.text), r.items) << '"' << r.text << '"';
}

TEST(Texts, SmallHelpers) {
  const char text[] = "Hello, World";
  // The end pointer is exclusive: "World" occupies positions 7 to 11, so 12 is passed. Equal
  // pointers give an empty string.
  EXPECT_EQ(strdupdelim(text + 7, text + 12), "World");
  EXPECT_EQ(strdupdelim(text, text), "");
  EXPECT_EQ(xstrdup_lower("MiXeD-ÄSCII 42"), "mixed-Äscii 42");
  EXPECT_EQ(concat_strings({"a", "", "bc", "d"}), "abcd");
  EXPECT_EQ(aprintf("%s=%d%%", "x", 42), "x=42%");
  // Long enough to outgrow a small fixed buffer, so the result must be sized to the formatted
  // text.
  EXPECT_EQ(aprintf("%s", std::string(5000, 'z').c_str()).size(), 5000u);

  EXPECT_EQ(merge_vecs({"a", "b"}, {"c"}), (text_list{"a", "b", "c"}));
  EXPECT_EQ(merge_vecs({}, {"c"}), (text_list{"c"}));
  EXPECT_EQ(merge_vecs({"a"}, {}), (text_list{"a"}));
  text_list v;
  vec_append(v, "x");
  vec_append(v, "y");
  EXPECT_EQ(v, (text_list{"x", "y"}));
}

// Pairs one bit (0x20) apart that are not letters, Latin-1 letters and embedded NULs must not
// be folded or cut short.
TEST(Texts, AsciiCaseFolding) {
  using namespace std::string_view_literals;
  struct row {
    std::string_view a, b;
    bool equal;
  };
  const row rows[] = {
      {"Content-TYPE", "content-type", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"@[\\]^", "`{|}~", false},
      {"\xc9", "\xe9", false},
      {"a\0X"sv, "A\0x"sv, true},
      {"a\0b"sv, "a\0c"sv, false},
  };
  for (const row &r : rows) {
    EXPECT_EQ(ascii_iequals(r.a, r.b), r.equal) << r.a;
    // Tested in both orders, because folding only one side would still pass a row whose other side
    // is already in lower case.
    EXPECT_EQ(ascii_iequals(r.b, r.a), r.equal) << r.a;
  }

  EXPECT_TRUE(ascii_istarts_with("HTTPS://x", "https://"));
  EXPECT_TRUE(ascii_istarts_with("x", ""));
  EXPECT_FALSE(ascii_istarts_with("http", "https"));
  EXPECT_FALSE(ascii_istarts_with("xhttps", "https"));
  EXPECT_TRUE(ascii_iends_with("www.Example.COM", ".com"));
  EXPECT_TRUE(ascii_iends_with("com", "COM"));
  // The suffix is longer than the text, so the start of the comparison must not be computed below
  // zero.
  EXPECT_FALSE(ascii_iends_with("om", ".com"));
  EXPECT_FALSE(ascii_iends_with("example.comx", ".com"));

  std::string s = "MiXeD-\xc4Z@[";
  EXPECT_TRUE(ascii_lowercase(s));
  EXPECT_EQ(s, "mixed-\xc4z@[");
  // The result tells whether anything was changed, so a second pass over the same text returns
  // false.
  EXPECT_FALSE(ascii_lowercase(s));
  EXPECT_EQ(s, "mixed-\xc4z@[");
}

// The classes are the C locale's, byte by byte: no byte above 0x7f belongs to any of them
// (0xa0 and 0x85 are spaces in some locales), and NUL is none of them.
TEST(Texts, AsciiCharacterClasses) {
  std::string spaces, digits, hex;
  // Covers every byte, including those that are negative where char is signed. Matches are
  // collected in byte order, which is why the expected strings are ascending and 'A' comes before
  // 'a'.
  for (int b = 0; b < 256; b++) {
    char c = static_cast<char>(b);
    if (ascii_space_p(c)) spaces += c;
    if (ascii_digit_p(c)) digits += c;
    if (hex_digit_value(c) >= 0) hex += c;
  }
  EXPECT_EQ(spaces, "\t\n\v\f\r ");
  EXPECT_EQ(digits, "0123456789");
  EXPECT_EQ(hex, "0123456789ABCDEFabcdef");
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);

  using namespace std::string_view_literals;
  EXPECT_EQ(ascii_trim(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(ascii_trim(" \t "), "");
  EXPECT_EQ(ascii_trim("\xa0x\xa0"), "\xa0x\xa0");
  EXPECT_EQ(ascii_trim("\0x\0"sv), "\0x\0"sv);
}

TEST(Base64, EncodesTheRfcVectors) {
  struct row {
    std::string plain, encoded;
  };
  // Three bytes become four characters. "f" is 01100110: the first six bits are 25, 'Z', the other
  // two padded with zeros are 32, 'g', and "==" fills the group. The last row splits into 0, 15,
  // 63 and 62, which brings in both '/' and '+'.
  const row rows[] = {{"", ""},
                      {"f", "Zg=="},
                      {"fo", "Zm8="},
                      {"foo", "Zm9v"},
                      {"foob", "Zm9vYg=="},
                      {"fooba", "Zm9vYmE="},
                      {"foobar", "Zm9vYmFy"},
                      {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const row &r : rows) {
    EXPECT_EQ(base64_encode(r.plain), r.encoded) << r.plain;
    std::optional<std::string> back = base64_decode(r.encoded);
    ASSERT_TRUE(back) << r.encoded;
    EXPECT_EQ(*back, r.plain);
  }
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, DecodingSkipsWhiteSpaceAndRefusesBadInput) {
  EXPECT_EQ(base64_decode(" Zm9v\r\n YmFy \t"), "foobar");
  EXPECT_EQ(base64_decode("Zm 8 ="), "fo");
  // White space alone decodes to an empty string, which is a valid result and not a refusal.
  EXPECT_EQ(base64_decode("  "), "");
  // Refused are incomplete groups, which includes leaving out the padding ("Zm9vYg"), characters
  // outside the alphabet, and padding that is misplaced or followed by more data.
  for (const char *bad : {"Zm9", "Z", "Zm9v!", "=Zm9", "Z=9v", "Zg=a",
                          "Zg==Zg==", "Zm8=Zm8=", "Zg=", "Zm9v*YmFy", "Zm9vYg"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Base32, RfcVectorsBothWays) {
  struct row {
    std::string plain, encoded;
  };
  // Five bytes become eight characters of five bits each. "f" is 01100 and 110, padded to 11000,
  // so 12 and 24: "MY". Twenty bytes are 160 bits, exactly 32 characters without padding.
  const row rows[] = {{"", ""},
                      {"f", "MY======"},
                      {"fo", "MZXQ===="},
                      {"foo", "MZXW6==="},
                      {"foob", "MZXW6YQ="},
                      {"fooba", "MZXW6YTB"},
                      {"foobar", "MZXW6YTBOI======"},
                      {std::string(20, '\xff'), std::string(32, '7')}};  // a SHA-1 digest
  for (const row &r : rows) {
    EXPECT_EQ(base32_encode(r.plain), r.encoded) << r.plain;
    EXPECT_EQ(base32_decode(r.encoded), r.plain) << r.encoded;
    // Padding may be left out here, unlike in base64. Where there is none, find gives npos and
    // substr keeps the whole text.
    std::string unpadded = r.encoded.substr(0, r.encoded.find('='));
    EXPECT_EQ(base32_decode(unpadded), r.plain) << unpadded;
  }
  // One or three characters cannot end an encoding, since no number of whole bytes yields them.
  // Lower case and '1' are outside the alphabet, and padding must be complete and last.
  for (const char *bad : {"MY=====", "M=======", "MZXW6=Y=", "mzxw6===", "MZX1====", "MZX"})
    EXPECT_FALSE(base32_decode(bad)) << bad;
}

// key is what gets compared; seq holds the original position, so the order among equal keys stays
// visible after sorting.
struct record {
  int key;
  int seq;
};

// Subtraction cannot overflow here because the keys lie between 0 and 4. seq is left out on
// purpose, or there would be no ties to test.
int compare_keys(const void *a, const void *b) {
  return static_cast<const record *>(a)->key - static_cast<const record *>(b)->key;
}

TEST(StableSort, KeepsTheOrderOfEqualElements) {
  // A fixed seed gives the same data in each run, so a failure can be repeated.
  std::mt19937 gen(12345);
  // 0 covers an empty array, whose data pointer may be null. With five keys, 1000 elements are
  // bound to contain long runs of equal ones.
  for (size_t n : {0, 1, 2, 3, 10, 17, 1000}) {
    std::vector<record> v(n);
    for (size_t i = 0; i < n; i++) v[i] = {static_cast<int>(gen() % 5), static_cast<int>(i)};
    std::vector<record> expected = v;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const record &a, const record &b) { return a.key < b.key; });
    // The function under test takes untyped elements like qsort; the standard algorithm above
    // supplies the reference order.
    stable_sort(v.data(), v.size(), sizeof(record), compare_keys);
    for (size_t i = 0; i < n; i++) {
      EXPECT_EQ(v[i].key, expected[i].key) << n << " " << i;
      EXPECT_EQ(v[i].seq, expected[i].seq) << n << " " << i;
    }
  }
}

}  // namespace
