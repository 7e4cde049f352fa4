/*
 * Checks a process-wide registry that links downloaded URLs to the files they were saved in, and
 * the sets of files noted as HTML or CSS. The state is global and reached through free functions,
 * so each registry test starts empty and builds its own history. A file has one canonical URL but
 * can have further names, from equivalent URLs or redirections, and the order of registration
 * decides which URL is canonical. The last test covers backup names and needs no registry.
 */
#include "convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Registry : public ::testing::Test {
 protected:
  // Clearing both before and after keeps leftovers from elsewhere out of a test and its own
  // entries out of the next one.
  void SetUp() override { convert_cleanup(); }
  void TearDown() override { convert_cleanup(); }
};

// A failed lookup gives null, from which a std::string must not be built, so a visible marker
// stands in for it.
std::string file_of(const char *url) {
  const char *file = downloaded_url_file(url);
  return file ? file : "(none)";
}

std::string url_of(const char *file) {
  const char *url = downloaded_file_url(file);
  return url ? url : "(none)";
}

// "prefix" followed by the number (built by appending: GCC 12 misreads operator+ here).
std::string numbered(const char *prefix, int i) {
  std::string text = prefix;
  text += std::to_string(i);
  return text;
}

TEST_F(Registry, EmptyRegistryAnswersNothing) {
  EXPECT_EQ(downloaded_url_file("http://h/"), nullptr);
  EXPECT_EQ(downloaded_file_url("f"), nullptr);
  EXPECT_FALSE(downloaded_html_p("f"));
  EXPECT_FALSE(downloaded_css_p("f"));
  EXPECT_TRUE(downloaded_html_files().empty());
  EXPECT_EQ(downloaded_file(FILE_CHECK, "f"), FILE_NOT_SEEN);
}

TEST_F(Registry, SameUrlTwiceKeepsOneMapping) {
  register_download("http://h/a", "a");
  register_download("http://h/a", "a");
  EXPECT_EQ(file_of("http://h/a"), "a");
  EXPECT_EQ(url_of("a"), "http://h/a");
}

// A second URL saved to the same file: whether it is another name of the same document
// (match_except_index) decides whether the first URL keeps its mapping.
struct second_url_case {
  const char *first;
  const char *second;
  // True when the two differ only by a trailing slash or a final index.html, whichever comes
  // first.
  bool same_document;
};

// Registry already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class SecondUrlForFile : public Registry, public ::testing::WithParamInterface<second_url_case> {};

TEST_P(SecondUrlForFile, KeepsOrReplacesTheFirst) {
  const second_url_case &c = GetParam();
  register_download(c.first, "f");
  register_download(c.second, "f");
  EXPECT_EQ(file_of(c.second), "f");
  if (c.same_document) {
    EXPECT_EQ(file_of(c.first), "f");
    EXPECT_EQ(url_of("f"), c.first);  // the first stays canonical
  } else {
    EXPECT_EQ(file_of(c.first), "(none)");
    EXPECT_EQ(url_of("f"), c.second);
  }
}

// The false rows mark the limits of the match: index.htm, default.html and an index.html one
// directory deeper do not count, nor does another scheme. Cases are named by index because gtest
// names cannot hold the punctuation of a URL.
INSTANTIATE_TEST_SUITE_P(
    MatchExceptIndex, SecondUrlForFile,
    ::testing::Values(second_url_case{"http://h/d/", "http://h/d/index.html", true},
                      second_url_case{"http://h/d/index.html", "http://h/d/", true},
                      second_url_case{"http://h/d", "http://h/d/index.html", true},
                      second_url_case{"http://h/d", "http://h/d/", true},
                      second_url_case{"http://h/d/", "http://h/d", true},
                      second_url_case{"http://h/d", "http://h/dd", false},
                      second_url_case{"http://h/d/", "http://h/d/index.htm", false},
                      second_url_case{"http://h/d/", "http://h/d/x/index.html", false},
                      second_url_case{"http://h/d/", "http://h/d/default.html", false},
                      second_url_case{"http://h/a", "http://h/b", false},
                      second_url_case{"http://h/a", "ftp://h/a", false},
                      second_url_case{"x", "y", false}),
    [](const auto &info) { return std::to_string(info.index); });

TEST_F(Registry, MatchingUrlAlreadyMappedElsewhereTakesTheFile) {
  // "X/d/" belongs to another file already, so it is not just another name of 'f'.
  register_download("http://h/d/", "g");
  register_download("http://h/d/index.html", "f");
  // On its own this pair matches, and index.html would stay canonical. The earlier entry for "g"
  // makes the difference: the URL moves from "g" to "f" and pushes out the name that "f" had.
  register_download("http://h/d/", "f");
  EXPECT_EQ(url_of("f"), "http://h/d/");
  EXPECT_EQ(file_of("http://h/d/"), "f");
  EXPECT_EQ(file_of("http://h/d/index.html"), "(none)");
}

TEST_F(Registry, ReplacingTheUrlDropsEveryNameOfTheFile) {
  register_download("http://h/old", "f");
  register_redirection("http://h/r1", "http://h/old");
  register_download("http://h/new", "f");
  EXPECT_EQ(file_of("http://h/old"), "(none)");
  EXPECT_EQ(file_of("http://h/r1"), "(none)");
  EXPECT_EQ(file_of("http://h/new"), "f");
}

TEST_F(Registry, UrlSavedToAnotherFileMovesThere) {
  register_download("http://h/a", "a");
  register_download("http://h/a", "a.1");
  EXPECT_EQ(file_of("http://h/a"), "a.1");
  EXPECT_EQ(url_of("a.1"), "http://h/a");
}

TEST_F(Registry, RedirectionAddsANameButNeverReplacesOne) {
  register_download("http://h/final", "final");
  register_download("http://h/other", "other");
  register_redirection("http://h/start", "http://h/final");
  EXPECT_EQ(file_of("http://h/start"), "final");
  EXPECT_EQ(url_of("final"), "http://h/final");

  register_redirection("http://h/other", "http://h/final");
  EXPECT_EQ(file_of("http://h/other"), "other");
}

TEST_F(Registry, DeletingAFileForgetsEveryUrlOfIt) {
  register_download("http://h/d/", "d/index.html");
  register_download("http://h/d/index.html", "d/index.html");
  register_redirection("http://h/r", "http://h/d/");
  register_download("http://h/keep", "keep");
  register_html("d/index.html");

  // Three names lead to this file by now, so removing just the canonical URL would not be enough.
  register_delete_file("d/index.html");
  EXPECT_EQ(file_of("http://h/d/"), "(none)");
  EXPECT_EQ(file_of("http://h/d/index.html"), "(none)");
  EXPECT_EQ(file_of("http://h/r"), "(none)");
  EXPECT_EQ(url_of("d/index.html"), "(none)");
  EXPECT_EQ(file_of("http://h/keep"), "keep");
  EXPECT_TRUE(downloaded_html_p("d/index.html"));  // the sets keep the name

  register_delete_file("never-saved");  // harmless
  EXPECT_EQ(file_of("http://h/keep"), "keep");
}

TEST_F(Registry, ManyUrlsOfOneFileAllGoWhenItIsReplaced) {
  // Enough entries to make the table grow and the removals repair probe clusters.
  register_download("http://h/base", "f");
  std::vector<std::string> names;
  for (int i = 0; i < 200; i++) names.push_back(numbered("http://h/r", i));
  for (const std::string &name : names) register_redirection(name.c_str(), "http://h/base");
  // The strings built here die at the end of each call, so the later lookups can succeed only if
  // the registry keeps its own copies.
  for (int i = 0; i < 50; i++)
    register_download((numbered("http://h/o", i)).c_str(), (numbered("o", i)).c_str());
  // This URL does not match /base, so all 201 names of "f" must go. The 50 unrelated entries share
  // the table with them, and a removal that broke a probe sequence would make some of those
  // unfindable, which the last loop would show.
  register_download("http://h/other", "f");
  for (const std::string &name : names) EXPECT_EQ(file_of(name.c_str()), "(none)") << name;
  for (int i = 0; i < 50; i++)
    EXPECT_EQ(file_of((numbered("http://h/o", i)).c_str()), numbered("o", i));
}

TEST_F(Registry, HtmlAndCssSets) {
  register_html("a.html");
  register_html("a.html");
  register_css("s.css");
  EXPECT_TRUE(downloaded_html_p("a.html"));
  EXPECT_FALSE(downloaded_css_p("a.html"));
  EXPECT_TRUE(downloaded_css_p("s.css"));
  EXPECT_EQ(downloaded_html_files(), std::vector<std::string>{"a.html"});
  EXPECT_EQ(downloaded_css_files(), std::vector<std::string>{"s.css"});
}

// The call returns the state held before it and stores a new one only for a name not yet seen. For
// "p" the answers are therefore not seen, not seen, saved, saved: the later FILE_SAVED_EXT_ADDED
// does not overwrite FILE_SAVED.
TEST_F(Registry, FirstSavedStateWins) {
  EXPECT_EQ(downloaded_file(FILE_CHECK, "p"), FILE_NOT_SEEN);
  EXPECT_EQ(downloaded_file(FILE_SAVED, "p"), FILE_NOT_SEEN);
  EXPECT_EQ(downloaded_file(FILE_SAVED_EXT_ADDED, "p"), FILE_SAVED);
  EXPECT_EQ(downloaded_file(FILE_CHECK, "p"), FILE_SAVED);

  EXPECT_EQ(downloaded_file(FILE_SAVED_EXT_ADDED, "q.html"), FILE_NOT_SEEN);
  EXPECT_EQ(downloaded_file(FILE_CHECK, "q.html"), FILE_SAVED_EXT_ADDED);
  EXPECT_EQ(downloaded_file(FILE_CHECK, "never"), FILE_NOT_SEEN);
  EXPECT_EQ(downloaded_file(FILE_CHECK, "never"), FILE_NOT_SEEN);  // a check stores nothing
}

TEST_F(Registry, ArgumentsMayBeTheRegistrysOwnTexts) {
  register_download("http://h/a", "f");
  // Both arguments are texts the registry handed out, so an entry must not be freed while they are
  // still being read or copied.
  register_download(downloaded_file_url("f"), downloaded_url_file("http://h/a"));
  register_download("http://h/b", downloaded_url_file("http://h/a"));
  EXPECT_EQ(url_of("f"), "http://h/b");
  register_delete_file(downloaded_url_file("http://h/b"));
  EXPECT_EQ(url_of("f"), "(none)");
}

// With the flag set, a final .html or .css is cut before .orig is added, and only one:
// "page.php.1.html" gives "page.php.1.orig". A name that is nothing but ".html" stays whole, as
// does one ending in .htm.
TEST(ConvertedBackupName, DropsOnlyAnAddedExtension) {
  EXPECT_EQ(converted_backup_name("x.html", false), "x.html.orig");
  EXPECT_EQ(converted_backup_name("x.html", true), "x.orig");
  EXPECT_EQ(converted_backup_name("d/x.css", true), "d/x.orig");
  EXPECT_EQ(converted_backup_name("page.php.1.html", true), "page.php.1.orig");
  EXPECT_EQ(converted_backup_name(".html", true), ".html.orig");
  EXPECT_EQ(converted_backup_name("x.htm", true), "x.htm.orig");
}

}  // namespace
