#include "log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "init.h"

namespace {

// The ring, the redirection request and the log stream are process state that only moves
// forward, so each case runs in a child process (a death test that exits 0 when all its checks
// hold and names the first failed one otherwise).
int report_fd = 2;  // the test's standard error, kept when the log's is silenced

#define CHECK_OR_FAIL(cond)                                                 \
  do {                                                                      \
    if (!(cond)) {                                                          \
      dprintf(report_fd, "check failed at line %d: %s\n", __LINE__, #cond); \
      _exit(1);                                                             \
    }                                                                       \
  } while (0)

using lines = std::vector<std::string>;

// Starts saving context as a terminal log would, with the written text kept off the test's
// own standard error.
void start_saving() {
  opt.verbose = 1;
  report_fd = dup(2);
  if (!freopen("/dev/null", "w", stderr)) _exit(2);
  log_set_save_context(true);
}

TEST(LogRing, LinesWrittenInPiecesShareOneSlot) {
  EXPECT_EXIT(
      {
        start_saving();
        logputs(LOG_ALWAYS_SHOWN, "one ");
        logprintf(LOG_ALWAYS_SHOWN, "%s ", "two");
        logputs(LOG_ALWAYS_SHOWN, "three\nfour");
        CHECK_OR_FAIL((log_saved_lines() == lines{"one two three\n", "four"}));
        logputs(LOG_ALWAYS_SHOWN, "\nfive\n");
        CHECK_OR_FAIL((log_saved_lines() == lines{"one two three\n", "four\n", "five\n"}));
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogRing, LongLinesAreKeptWhole) {
  EXPECT_EXIT(
      {
        start_saving();
        std::string long_line(300, 'x');
        logprintf(LOG_ALWAYS_SHOWN, "%s", long_line.c_str());
        logputs(LOG_ALWAYS_SHOWN, "y\n");
        CHECK_OR_FAIL((log_saved_lines() == lines{long_line + "y\n"}));
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogRing, OnlyTheRecentLinesStay) {
  EXPECT_EXIT(
      {
        start_saving();
        for (int i = 1; i <= 30; i++) logprintf(LOG_ALWAYS_SHOWN, "line %d\n", i);
        lines saved = log_saved_lines();
        CHECK_OR_FAIL(saved.size() == 23 || saved.size() == 24);
        CHECK_OR_FAIL(saved.back() == "line 30\n");
        for (size_t i = 1; i < saved.size(); i++)
          CHECK_OR_FAIL(saved[i - 1] == "line " + std::to_string(30 - saved.size() + i) + "\n");
        logputs(LOG_ALWAYS_SHOWN, "partial");
        saved = log_saved_lines();
        CHECK_OR_FAIL(saved.back() == "partial");
        CHECK_OR_FAIL(saved[saved.size() - 2] == "line 30\n");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogRing, FilteredMessagesAreNotSaved) {
  EXPECT_EXIT(
      {
        start_saving();
        opt.quiet = true;
        logputs(LOG_UNLESS_QUIET, "hidden\n");
        logputs(LOG_ALWAYS_SHOWN, "shown\n");
        CHECK_OR_FAIL((log_saved_lines() == lines{"shown\n"}));
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The redirection a signal asks for moves the log into a new file that begins with the saved
// lines; it happens once, and the next free numbered name is taken when "pelmo-log" exists.
class LogRedirect : public ::testing::TestWithParam<bool> {};

TEST_P(LogRedirect, MovesTheLogWithItsContext) {
  bool name_taken = GetParam();
  EXPECT_EXIT(
      {
        std::string dir = ::testing::TempDir() + "pelmo-log-test-XXXXXX";
        if (!mkdtemp(dir.data()) || chdir(dir.c_str()) != 0) _exit(2);
        if (name_taken) std::ofstream("pelmo-log") << "older run\n";
        start_saving();
        logputs(LOG_ALWAYS_SHOWN, "first\n");
        logputs(LOG_ALWAYS_SHOWN, "second\n");
        logputs(LOG_ALWAYS_SHOWN, "unfinished");
        log_request_redirect_output("SIGHUP");
        logputs(LOG_ALWAYS_SHOWN, " now finished\n");
        log_request_redirect_output("SIGUSR1");
        logputs(LOG_ALWAYS_SHOWN, "after\n");
        logflush();
        std::string name = name_taken ? "pelmo-log.1" : "pelmo-log";
        CHECK_OR_FAIL(read_file(name) == "first\nsecond\nunfinished now finished\nafter\n");
        CHECK_OR_FAIL(!name_taken || read_file("pelmo-log") == "older run\n");
        struct stat st;
        CHECK_OR_FAIL(stat(name_taken ? "pelmo-log.2" : "pelmo-log.1", &st) != 0);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(NameFreeOrTaken, LogRedirect, ::testing::Bool());

TEST(LogRedirectContext, EndingWithACompleteLine) {
  EXPECT_EXIT(
      {
        std::string dir = ::testing::TempDir() + "pelmo-log-test-XXXXXX";
        if (!mkdtemp(dir.data()) || chdir(dir.c_str()) != 0) _exit(2);
        start_saving();
        logputs(LOG_ALWAYS_SHOWN, "first\n");
        logputs(LOG_ALWAYS_SHOWN, "second\n");
        log_request_redirect_output("SIGUSR1");
        logputs(LOG_ALWAYS_SHOWN, "after\n");
        logflush();
        CHECK_OR_FAIL(read_file("pelmo-log") == "first\nsecond\nafter\n");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogRedirectRequest, IgnoredUnlessTheLogIsATerminal) {
  EXPECT_EXIT(
      {
        std::string dir = ::testing::TempDir() + "pelmo-log-test-XXXXXX";
        if (!mkdtemp(dir.data()) || chdir(dir.c_str()) != 0) _exit(2);
        opt.verbose = 1;
        log_init("run.log", false);
        log_request_redirect_output("SIGHUP");
        logputs(LOG_ALWAYS_SHOWN, "stays\n");
        logflush();
        struct stat st;
        CHECK_OR_FAIL(stat("pelmo-log", &st) != 0);
        CHECK_OR_FAIL(read_file("run.log") == "stays\n");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Quoting in the C locale (the tests run with LC_ALL=C): apostrophes around the value, and
// only unprintable bytes escaped.
TEST(Quote, EscapesOnlyUnprintableBytes) {
  struct row {
    std::string text, quoted;
  } rows[] = {
      {"plain", "'plain'"},
      {"a'b\\c", "'a'b\\c'"},
      {"tab\there", "'tab\\there'"},
      {std::string("nul\0x", 5), "'nul\\000x'"},
      {"esc\x1b[0m", "'esc\\033[0m'"},
      {"caf\xe9", "'caf\\351'"},
  };
  for (const row &r : rows) EXPECT_EQ(quote(r.text), r.quoted) << r.text;
}

TEST(Quote, NumberedSlotsStayValidTogether) {
  const char *first = quote_n(0, "one");
  const char *second = quote_n(1, "two");
  const char *fifth = quote_n(4, "five");  // growing the slots must not move the earlier ones
  EXPECT_STREQ(first, "'one'");
  EXPECT_STREQ(second, "'two'");
  EXPECT_STREQ(fifth, "'five'");
}

TEST(Escnonprint, SameTextWhenPrintableElseEscapedCopies) {
  const char *printable = "GET /x";
  EXPECT_EQ(escnonprint(printable), printable);
  EXPECT_EQ(escnonprint_uri(printable), printable);
  EXPECT_STREQ(escnonprint("a\tb\x1b"), "a\\011b\\033");
  EXPECT_STREQ(escnonprint_uri("a\tb\xff"), "a%09b%FF");
}

}  // namespace
