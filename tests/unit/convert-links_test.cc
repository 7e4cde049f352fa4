/*
 * Checks how links in saved pages and style sheets are rewritten, from the building of relative
 * names and the quoting of a local name up to whole files. The file tests write a page into a
 * temporary directory, build a list of link positions by hand, run convert_links on it and compare
 * the text, log, backups and inodes that result. They share the global options and a registry of
 * downloaded files, so the fixtures save the options and clear the registry around each test. A
 * test that expects a backup has to register its file with downloaded_file before the conversion.
 */
#include "convert-links.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "convert.h"
#include "html-url.h"
#include "options.h"
#include "test_support.h"
#include "url.h"

namespace {

struct relative_case {
  const char *base;
  const char *link;
  const char *relative;
};

class ConstructRelative : public ::testing::TestWithParam<relative_case> {};

// Only the directory part of the base counts. From a/b/c.html to a/d/e.png the common part is
// "a/"; the directory b is left over in the base and gives one "../", followed by the rest of the
// link, d/e.png.
TEST_P(ConstructRelative, WalksUpFromTheBaseDirectory) {
  const relative_case &c = GetParam();
  EXPECT_EQ(construct_relative(c.base, c.link), c.relative);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ConstructRelative,
    ::testing::Values(relative_case{"a/b/c.html", "a/d/e.png", "../d/e.png"},
                      relative_case{"a/b.html", "a/b.html", "b.html"},
                      relative_case{"x.html", "y/z.html", "y/z.html"},
                      relative_case{"h/a/b/c.html", "h/x.png", "../../x.png"},
                      relative_case{"h/d/p.html", "h/d/sub/q.html", "sub/q.html"},
                      // A common beginning that is not a whole directory name counts for nothing.
                      relative_case{"ab/c.html", "a/d.html", "../a/d.html"},
                      relative_case{"h/d/", "h/d/index.html", "index.html"}));

struct quote_case {
  const char *text;
  bool is_css;
  bool adjust_extension;
  const char *quoted;
};

class LocalQuote : public ::testing::TestWithParam<quote_case> {
 protected:
  // The tests change the global options, so the values from before are put back even when a check
  // fails.
  void SetUp() override { saved_ = opt; }
  void TearDown() override { opt = saved_; }

 private:
  options saved_;
};

// Two layers of escaping meet here. Characters with a meaning in a URL become percent codes, as
// "#" becomes %23; in HTML, characters with a meaning in markup become entities, so a space is
// &#32; there but %20 in CSS.
TEST_P(LocalQuote, EscapesWhatWouldChangeTheLink) {
  const quote_case &c = GetParam();
  opt.adjustextension = c.adjust_extension;
  EXPECT_EQ(local_quote_string(c.text, c.is_css), c.quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LocalQuote,
    ::testing::Values(
        quote_case{"d/p.html", false, false, "d/p.html"},
        quote_case{"a#b%c;d.html", false, false, "a%23b%25c%3Bd.html"},
        // "?" starts a query only in a name the browser would otherwise read as one.
        quote_case{"p.php?x=1.html", false, false, "p.php?x=1.html"},
        quote_case{"p.php?x=1.html", false, true, "p.php%3Fx=1.html"},
        quote_case{"a b&c\"<d>.html", false, false, "a&#32;b&amp;c&quot;&lt;d&gt;.html"},
        // An apostrophe is left to the attribute writer, which knows the quote in use.
        quote_case{"it's.html", false, false, "it's.html"},
        // In CSS nothing is HTML-quoted, and what would end url(...) is escaped.
        quote_case{"a b&c.png", true, false, "a%20b&c.png"},
        quote_case{"x'(1)\"\\.png", true, false, "x%27%281%29%22%5C.png"},
        quote_case{"a#b;c?.png", true, true, "a%23b%3Bc%3F.png"}));

// A file that cannot be opened yields an empty string, so a comparison with expected text fails
// without any extra check.
std::string read_file(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void write_file(const std::string &name, const std::string &content) {
  // The temporary stream is closed at the end of the statement, so the content is complete in the
  // file before the caller goes on. An existing file is replaced.
  std::ofstream(name, std::ios::binary) << content;
}

// One link of a hand-made list: where its text is, what it points at and how to convert it.
struct link_entry {
  // For an HTML attribute the text includes its quotes, because the converter replaces them along
  // with the value. For CSS and for unquoted attributes it is the bare link.
  const char *text;  // the link text as it stands in the file (found by its first occurrence)
  const char *url;
  link_conversion mode;
  // Set for links converted to a relative name; the other modes take their text from url or leave
  // the link as it is.
  const char *local_name = nullptr;
  bool from_css = false;
  bool from_refresh = false;
  int refresh_delay = 0;
};

// Runs each test in a directory of its own, with the settings and the registry restored after;
// the log goes to a file rather than to the test's output.
class Conversion : public ::testing::Test {
 protected:
  LogFileCapture log_file_;

  void SetUp() override {
    saved_ = opt;
    opt.verbose = 1;
    opt.quiet = false;
    opt.debug = false;
    opt.adjustextension = false;
    opt.backupconverted = false;
    // The registry outlives a single test. An entry left for "p.html" would make a later test
    // write a backup it does not expect, so it is cleared before and after each one.
    convert_cleanup();
    convert_links_cleanup();
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/pelmo_convert_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_cwd_ = std::filesystem::current_path();
    // Names such as "p.html" in the tests and in the expected log lines are relative to this
    // directory.
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The process leaves the directory before it is deleted; otherwise later relative names would
    // have nothing to refer to.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
    convert_cleanup();
    convert_links_cleanup();
    opt = saved_;
  }

  // The list for `content`, in offset order as the extractor makes it.
  static std::unique_ptr<urlpos> make_links(const std::string &content,
                                            const std::vector<link_entry> &entries) {
    std::unique_ptr<urlpos> head;
    // tail points at the empty slot where the next link goes: first head, then the next member of
    // the last node. Links are thus appended in the order of the entries, which therefore have to
    // follow the order of the text.
    std::unique_ptr<urlpos> *tail = &head;
    for (const link_entry &entry : entries) {
      auto link = std::make_unique<urlpos>();
      link->url = url_parse(entry.url, nullptr, nullptr, false);
      EXPECT_NE(link->url, nullptr) << entry.url;
      // The search starts at the beginning for every entry, so a text that also occurs earlier in
      // the page would give the wrong offset. The tests choose texts whose first occurrence is the
      // link.
      size_t at = content.find(entry.text);
      EXPECT_NE(at, std::string::npos) << entry.text;
      link->offset = static_cast<int>(at);
      link->length = static_cast<int>(strlen(entry.text));
      link->convert_mode = entry.mode;
      if (entry.local_name) link->local_name = entry.local_name;
      link->from_css = entry.from_css;
      link->from_refresh = entry.from_refresh;
      link->refresh_delay = entry.refresh_delay;
      *tail = std::move(link);
      tail = &(*tail)->next;
    }
    return head;
  }

  std::string convert(const std::string &file, const std::string &content,
                      const std::vector<link_entry> &entries) {
    write_file(file, content);
    std::unique_ptr<urlpos> links = make_links(content, entries);
    // The list is built from the same content that was written, so its offsets fit the file. They
    // would no longer fit after a conversion that changed a length.
    convert_links(file.c_str(), links.get());
    return read_file(file);
  }

 private:
  options saved_;
  std::string dir_;
  std::filesystem::path old_cwd_;
};

TEST_F(Conversion, AttributesKeepTheirQuotesAndFragments) {
  const std::string page =
      "<a href=\"b.html#sec\">b</a> <img src=i.png> <a href='it.html'>x</a>\n"
      "<a href=\"c.html\">c</a> <a href=\"http://o/x.html\">o</a>\n";
  // The fragment #sec survives the change of name, an unquoted value gains double quotes, and a
  // single-quoted one keeps its quotes, with the apostrophe in the name written as &#39;. The
  // complete link takes its text from the url, query included, and not from the page.
  std::string converted =
      convert("p.html", page,
              {{"\"b.html#sec\"", "http://h/d/b.html#sec", CONVERT_TO_RELATIVE, "sub/b.html"},
               {"i.png", "http://h/d/i.png", CONVERT_TO_RELATIVE, "img/i.png"},
               {"'it.html'", "http://h/d/it.html", CONVERT_TO_RELATIVE, "it's here.html"},
               {"\"c.html\"", "http://h/d/c.html?x=1&y=2", CONVERT_TO_COMPLETE},
               {"\"http://o/x.html\"", "http://o/x.html", CONVERT_NONE}});
  EXPECT_EQ(converted,
            "<a href=\"sub/b.html#sec\">b</a> <img src=\"img/i.png\"> "
            "<a href='it&#39;s&#32;here.html'>x</a>\n"
            "<a href=\"http://h/d/c.html?x=1&amp;y=2\">c</a> <a href=\"http://o/x.html\">o</a>\n");
}

TEST_F(Conversion, RelativeNamesClimbFromThePagesDirectory) {
  std::filesystem::create_directories("h/a/b");
  const std::string page = "<link href=\"/s.css\" rel=stylesheet>";
  // The page lies in h/a/b and the sheet in h, so two directories have to be climbed:
  // "../../s.css".
  EXPECT_EQ(convert("h/a/b/p.html", page,
                    {{"\"/s.css\"", "http://h/s.css", CONVERT_TO_RELATIVE, "h/s.css"}}),
            "<link href=\"../../s.css\" rel=stylesheet>");
}

TEST_F(Conversion, BaseIsBlankedAndRefreshRebuilt) {
  const std::string page =
      "<base href=\"http://h/d/#top\"><base href=x/>"
      "<meta http-equiv=refresh content=\"5; url=old.html\">"
      "<meta http-equiv=refresh content='0;URL=gone.html'>";
  // Blanking a base removes the address but keeps the fragment, so "#top" remains. A refresh is
  // put together again from refresh_delay and the new link, which is why "0;URL=" comes back as
  // "0; URL=".
  std::string converted = convert(
      "p.html", page,
      {{"\"http://h/d/#top\"", "http://h/d/", CONVERT_BLANK_BASE},
       {"x/", "http://h/x/", CONVERT_BLANK_BASE},
       {"\"5; url=old.html\"", "http://h/old.html", CONVERT_TO_RELATIVE, "new.html", false, true,
        5},
       {"'0;URL=gone.html'", "http://h/gone.html", CONVERT_TO_COMPLETE, nullptr, false, true, 0}});
  EXPECT_EQ(converted,
            "<base href=\"#top\"><base href=\"\">"
            "<meta http-equiv=refresh content=\"5; URL=new.html\">"
            "<meta http-equiv=refresh content='0; URL=http://h/gone.html'>");
}

TEST_F(Conversion, CssTextIsReplacedAloneWithoutFragments) {
  // The spaces inside url( ... ) and the quotes lie outside the replaced range and stay. The
  // fragment #f is part of the range and is not carried over, unlike in HTML.
  const std::string sheet = "a{background:url( 'i.png#f' )} @import \"x.css\";b{c:url(o.gif)}";
  std::string converted =
      convert("s.css", sheet,
              {{"i.png#f", "http://h/i.png", CONVERT_TO_RELATIVE, "a b(1).png", true},
               {"x.css", "http://h/x.css", CONVERT_TO_RELATIVE, "x.css", true},
               {"o.gif", "http://h/o.gif", CONVERT_TO_COMPLETE, nullptr, true}});
  EXPECT_EQ(converted,
            "a{background:url( 'a%20b%281%29.png' )} @import \"x.css\";b{c:url(http://h/o.gif)}");
}

TEST_F(Conversion, LinkBeyondTheEndStopsTheWalkAndKeepsTheRest) {
  const std::string page = "<a href=a.html>";
  write_file("p.html", page);
  std::unique_ptr<urlpos> links =
      make_links(page, {{"a.html", "http://h/a.html", CONVERT_TO_RELATIVE, "b.html"}});
  auto beyond = std::make_unique<urlpos>();
  beyond->url = url_parse("http://h/z.html", nullptr, nullptr, false);
  // The page is 15 bytes long, so this range lies wholly outside it. The link before it has been
  // converted by then, and its result is still written.
  beyond->offset = 1000;
  beyond->length = 4;
  beyond->convert_mode = CONVERT_TO_COMPLETE;
  links->next = std::move(beyond);
  convert_links("p.html", links.get());
  EXPECT_EQ(read_file("p.html"), "<a href=\"b.html\">");
}

TEST_F(Conversion, NothingToConvertLeavesTheFileAlone) {
  // Backups are switched on and the file is registered below, so a missing backup can only mean
  // that the conversion stopped before that step.
  opt.backupconverted = true;
  const std::string page = "<a href=\"http://o/\">";
  write_file("p.html", page);
  downloaded_file(FILE_SAVED, "p.html");
  struct stat before;
  ASSERT_EQ(stat("p.html", &before), 0);
  std::unique_ptr<urlpos> links = make_links(page, {{"\"http://o/\"", "http://o/", CONVERT_NONE}});
  LogCapture log;
  convert_links("p.html", links.get());
  convert_links("p.html", nullptr);
  EXPECT_EQ(log.text(),
            "Converting p.html... nothing to do.\nConverting p.html... nothing to do.\n");
  struct stat after;
  ASSERT_EQ(stat("p.html", &after), 0);
  // Replacing the page by a renamed file would give it another inode number, so an equal number
  // shows that it was not replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(std::filesystem::exists("p.html.orig"));
}

TEST_F(Conversion, ConvertedFileKeepsItsPermissionsAndLogsTheCounts) {
  const std::string page = "<a href=a.html><a href=b.html>";
  write_file("p.html", page);
  // Set explicitly because the mode of a new file depends on the umask. The replacement file has
  // to take over exactly these bits.
  ASSERT_EQ(chmod("p.html", 0640), 0);
  std::unique_ptr<urlpos> links =
      make_links(page, {{"a.html", "http://h/a.html", CONVERT_TO_RELATIVE, "a.html"},
                        {"b.html", "http://h/b.html", CONVERT_TO_COMPLETE}});
  LogCapture log;
  convert_links("p.html", links.get());
  // The first number counts links made relative, the second those made complete.
  EXPECT_EQ(log.text(), "Converting p.html... 1-1\n");
  struct stat st;
  ASSERT_EQ(stat("p.html", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing but the page is left in the directory: the new text was renamed over it.
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(".")) names.push_back(entry.path());
  EXPECT_EQ(names, std::vector<std::string>{"./p.html"});
}

TEST_F(Conversion, PageThatComesOutTheSameIsNotWrittenAgain) {
  const std::string page = "<a href=\"a.html\">";
  write_file("p.html", page);
  struct stat before;
  ASSERT_EQ(stat("p.html", &before), 0);
  std::unique_ptr<urlpos> links =
      make_links(page, {{"\"a.html\"", "http://h/a.html", CONVERT_TO_RELATIVE, "a.html"}});
  LogCapture log;
  convert_links("p.html", links.get());
  EXPECT_EQ(log.text(), "Converting p.html... 1-0\n");
  struct stat after;
  ASSERT_EQ(stat("p.html", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // With a backup the page is written anew all the same: page and backup never share a file,
  // so that a later write to the page cannot change the backup.
  opt.backupconverted = true;
  downloaded_file(FILE_SAVED, "p.html");
  convert_links("p.html", links.get());
  EXPECT_EQ(read_file("p.html"), page);
  EXPECT_EQ(read_file("p.html.orig"), page);
  struct stat page_stat, backup_stat;
  ASSERT_EQ(stat("p.html", &page_stat), 0);
  ASSERT_EQ(stat("p.html.orig", &backup_stat), 0);
  EXPECT_NE(page_stat.st_ino, backup_stat.st_ino);
  // The backup is the downloaded file itself under its new name, while the page is a new file. The
  // link count of 1 confirms that no second name leads to the backup.
  EXPECT_EQ(backup_stat.st_ino, before.st_ino);
  EXPECT_EQ(backup_stat.st_nlink, 1u);
}

struct backup_case {
  const char *file;
  downloaded_file_state state;
  const char *backup;
};

// Joins the temporary directory and the helpers of Conversion with a parameter, so each row runs
// in a directory of its own.
class Backup : public Conversion, public ::testing::WithParamInterface<backup_case> {};

TEST_P(Backup, KeepsTheDownloadedTextOnce) {
  const backup_case &c = GetParam();
  opt.backupconverted = true;
  const std::string page = "<a href=a.html>";
  // The state is registered before convert, because it decides both whether a backup is made and
  // what it is called.
  downloaded_file(c.state, c.file);
  EXPECT_EQ(convert(c.file, page, {{"a.html", "http://h/a.html", CONVERT_TO_COMPLETE}}),
            "<a href=\"http://h/a.html\">");
  EXPECT_EQ(read_file(c.backup), page);
  // Converted again in the same run, the page is not backed up a second time.
  std::string converted = read_file(c.file);
  // The first conversion moved and lengthened the link, so a new list is built from the text as it
  // now stands.
  std::unique_ptr<urlpos> links = make_links(
      converted, {{"\"http://h/a.html\"", "http://h/a.html", CONVERT_TO_RELATIVE, "a.html"}});
  convert_links(c.file, links.get());
  EXPECT_EQ(read_file(c.file), "<a href=\"a.html\">");
  // A second backup would have stored the page with its complete link here; the file must still
  // hold the text as downloaded.
  EXPECT_EQ(read_file(c.backup), page);
}

TEST_F(Conversion, BackupReplacesTheOneOfAnEarlierRun) {
  opt.backupconverted = true;
  write_file("p.html.orig", "an earlier backup");
  downloaded_file(FILE_SAVED, "p.html");
  EXPECT_EQ(convert("p.html", "<a href=abc>", {{"abc", "http://h/abc", CONVERT_TO_COMPLETE}}),
            "<a href=\"http://h/abc\">");
  EXPECT_EQ(read_file("p.html.orig"), "<a href=abc>");
  size_t files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(".")) files += entry.exists();
  // Just the page and its backup are left, so no temporary file was forgotten.
  EXPECT_EQ(files, 2u);
}

// A plainly saved file gets ".orig" appended. If an extension was added when it was saved, ".orig"
// takes the place of that last extension only: page.php.1.html becomes page.php.1.orig.
INSTANTIATE_TEST_SUITE_P(Names, Backup,
                         ::testing::Values(backup_case{"x.html", FILE_SAVED, "x.html.orig"},
                                           backup_case{"x.html", FILE_SAVED_EXT_ADDED, "x.orig"},
                                           backup_case{"x.css", FILE_SAVED_EXT_ADDED, "x.orig"},
                                           backup_case{"page.php.1.html", FILE_SAVED_EXT_ADDED,
                                                       "page.php.1.orig"},
                                           backup_case{"x.css", FILE_SAVED, "x.css.orig"}));

TEST_F(Conversion, FileNotFromThisRunIsNotBackedUp) {
  opt.backupconverted = true;
  // Without a call of downloaded_file the registry does not know the page, so it is converted but
  // no backup is made, although the option is on.
  EXPECT_EQ(convert("p.html", "<a href=abc>", {{"abc", "http://h/abc", CONVERT_TO_COMPLETE}}),
            "<a href=\"http://h/abc\">");
  EXPECT_FALSE(std::filesystem::exists("p.html.orig"));
}

// Writes fail with EFBIG beyond `limit` bytes while it lives (SIGXFSZ ignored), even for root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // Ignored before the limit is lowered: the default action of SIGXFSZ ends the process, whereas
    // with the signal ignored the write returns an error that can be handled.
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights.
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    // The limit is restored first, so the signal is ignored for as long as the low limit applies.
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_;
  sighandler_t old_handler_;
};

TEST_F(Conversion, FailedWriteKeepsThePageAndItsBackup) {
  // A page bigger than the limit: its converted text cannot be written. Nothing changes, the
  // backup of an earlier run included: the page is still the text it would hold.
  const std::string page = "<a href=a.html>" + std::string(8192, 'x');
  for (bool backup : {false, true}) {
    SCOPED_TRACE(backup);
    // The second round uses the same file name, so what the first round recorded about it has to
    // go.
    convert_cleanup();
    convert_links_cleanup();
    opt.backupconverted = backup;
    write_file("p.html", page);
    if (backup) write_file("p.html.orig", "an earlier backup");
    downloaded_file(FILE_SAVED, "p.html");
    std::unique_ptr<urlpos> links =
        make_links(page, {{"a.html", "http://h/a.html", CONVERT_TO_COMPLETE}});
    LogCapture log;
    {
      // The inner scope lifts the limit right after the conversion. The page is 8207 bytes long,
      // so write_file in the next round could not store it under a limit of 4096.
      FileSizeLimit limit(4096);
      convert_links("p.html", links.get());
    }
    EXPECT_EQ(log.text(), "Converting p.html... Cannot convert links in p.html: File too large\n");
    EXPECT_EQ(read_file("p.html"), page);
    if (backup) {
      EXPECT_EQ(read_file("p.html.orig"), "an earlier backup");
    }
    // remove does nothing when the file is absent, as in the first round. The count below then
    // shows that the failed attempt left no partly written file behind.
    std::filesystem::remove("p.html.orig");
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(".")) files += entry.exists();
    EXPECT_EQ(files, 1u);
  }
}

}  // namespace
