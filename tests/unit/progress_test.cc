/*
 * Checks the download progress display: the text that dot rows and bar images put in the log, how
 * the display type is chosen, and how times and rates are worded. A typical test chooses a
 * display, starts capturing the log, then calls progress_create, progress_update and
 * progress_finish and compares the captured text. An update takes the bytes received since the
 * previous call but the time since the start, so the clock is simulated and no test has to wait.
 * The display settings live in the global opt, so they must be in place before the indicator that
 * is to use them is created.
 */
#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "init.h"
#include "log.h"
#include "test_support.h"

namespace {

// Selecting a display writes to the global opt (dot sizes, noscroll), so each test works on
// settings that are copied first and put back afterwards.
class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    opt.showprogress = true;
    opt.verbose = 1;
    // A TERM of "emacs" rules out the bar, so the environment the tests are started from must not
    // decide which display they get.
    unsetenv("TERM");
  }
  void TearDown() override { opt = saved_; }
  options saved_;
};

// The images a bar drew, in order (the text after each "\r" up to the next "\r" or "\n").
std::vector<std::string> images(const std::string &log) {
  // Splits at carriage returns: "\n\rab\rcd\n\n" gives "ab" and "cd". The search resumes right
  // after each "\r", because the character that ends one image may be the one that starts the
  // next. With no terminator the rest of the log is taken.
  std::vector<std::string> out;
  for (size_t pos = log.find('\r'); pos != std::string::npos; pos = log.find('\r', pos + 1)) {
    size_t end = log.find_first_of("\r\n", pos + 1);
    out.push_back(log.substr(pos + 1, end == std::string::npos ? end : end - pos - 1));
  }
  return out;
}

// The blank leads the group, so a row of five groups of ten takes 55 columns.
std::string dots_group(char c, int n) { return " " + std::string(n, c); }

// A bar made with a terminal of `cols` columns on standard error.
struct bar_run {
  explicit bar_run(int cols) : term(cols) {
    // A width measured by an earlier test is kept until a SIGWINCH says otherwise.
    progress_handle_sigwinch(SIGWINCH);
    // The type is chosen while term is already in place, since members are constructed before the
    // constructor's body runs. Without a terminal at this moment a plain "bar" would turn into
    // dots.
    set_progress_implementation("bar");
  }
  StderrAs term;
  LogFileCapture log;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dots

TEST_F(Progress, DotsResumedDownloadSkipsFullRowsAndDrawsCommas) {
  StderrAs no_terminal(0);
  set_progress_implementation("dot:default");
  LogFileCapture log;
  progress_ptr p = progress_create("f", 120 * 1024, 0);
  progress_update(*p, 30 * 1024, 1.0);
  progress_finish(std::move(p), 1.5);
  // Rows are 50K, so the 120K already present make two skipped rows (100K) and 20 commas, and the
  // 30K received add 30 dots that fill the row. The next row has been started but is empty: 50
  // missing dots and 5 group blanks give the 55 spaces.
  std::string expected = "\n        [ skipping 100K ]\n   100K" + dots_group(',', 10) +
                         dots_group(',', 10) + dots_group('.', 10) + dots_group('.', 10) +
                         dots_group('.', 10) + " 30.0K" + "\n   150K" + std::string(55, ' ') +
                         " 0.00 =1.5s\n\n";
  EXPECT_EQ(log.text(), expected);
}

TEST_F(Progress, DotsRowStatsAndPaddedLastRow) {
  StderrAs no_terminal(0);
  set_progress_implementation("dot");
  LogFileCapture log;
  progress_ptr p = progress_create("f", 0, 100 * 1024);
  progress_update(*p, 50 * 1024, 2.0);  // one full row: 50%, 25K/s, 2 s to go
  // The 100 bytes beyond 25K do not complete a dot, yet they count in the rate: 25700 bytes in the
  // 0.5 s since the previous row is 50.2K. The final row shows its own rate but the time of the
  // whole transfer.
  progress_update(*p, 25 * 1024 + 100, 2.5);
  progress_finish(std::move(p), 2.5);
  std::string row1 = "\n     0K";
  for (int i = 0; i < 5; i++) row1 += dots_group('.', 10);
  row1 += " 50% 25.0K 2s";
  // The 27 spaces stand for 25 missing dots and the leading blanks of the two empty groups, which
  // keeps the percentage aligned with the row above.
  std::string row2 = "\n    50K" + dots_group('.', 10) + dots_group('.', 10) + dots_group('.', 5) +
                     std::string(27, ' ') + " 75% 50.2K=2.5s\n\n";
  EXPECT_EQ(log.text(), row1 + row2);
}

TEST_F(Progress, RowsCompletedByOneReadShareItsTime) {
  StderrAs no_terminal(0);
  set_progress_implementation("dot");
  LogFileCapture log;
  progress_ptr p = progress_create("f", 0, 300 * 1024);
  // One call completes three 50K rows. Charging the whole second to the first would leave the
  // others with no time to divide by, so all three show 150K. The estimates follow from what is
  // left after each row: 250K, 200K and 150K at 150K/s round to 2 s, 1 s and 1 s.
  progress_update(*p, 150 * 1024, 1.0);
  progress_finish(std::move(p), 1.0);
  std::string text = log.text();
  EXPECT_NE(text.find(" 16%  150K 2s\n    50K"), std::string::npos) << text;
  EXPECT_NE(text.find(" 33%  150K 1s\n   100K"), std::string::npos) << text;
  EXPECT_NE(text.find(" 50%  150K 1s\n   150K"), std::string::npos) << text;
}

TEST_F(Progress, DotsLongTransferShowsCondensedTimes) {
  StderrAs no_terminal(0);
  set_progress_implementation("dot:mega");  // 64K dots, 48 a row: 3M rows
  LogFileCapture log;
  progress_ptr p = progress_create("f", 0, 30 * 3 * 1024 * 1024);
  // Exactly one row of 3072K in 100 s, hence 30.7K and 1/30 = 3%. The remaining 29 rows need 2900
  // s, which is 48m20s.
  progress_update(*p, 3 * 1024 * 1024, 100);
  progress_finish(std::move(p), 3725);
  std::string text = log.text();
  // 29 rows to go at 100 s a row, printed without the blank.
  EXPECT_NE(text.find("  3% 30.7K 48m20s\n  3072K"), std::string::npos) << text;
  EXPECT_NE(text.find("  3% 0.00 =62m5s\n\n"), std::string::npos) << text;
}

TEST_F(Progress, DotStylesSetTheDotSettings) {
  // The rows also cover the spelling of the setting: the style name is matched without regard to
  // case, and the type may be shortened to a prefix.
  struct row {
    const char *setting;
    int64_t dotbytes;
    int dotspacing;
    int dotsinline;
  } rows[] = {
      {"dot:binary", 8192, 16, 48},
      {"dot:MEGA", 65536, 8, 48},
      {"d:giga", 1048576, 8, 32},
      {"dot:default", 1024, 10, 50},
  };
  StderrAs no_terminal(0);
  for (const row &r : rows) {
    set_progress_implementation(r.setting);
    EXPECT_EQ(opt.dotbytes, r.dotbytes) << r.setting;
    EXPECT_EQ(opt.dotspacing, r.dotspacing) << r.setting;
    EXPECT_EQ(opt.dotsinline, r.dotsinline) << r.setting;
  }
  // A setting without a style of its own takes the one from opt.dotstyle.
  opt.dotstyle = "binary";
  set_progress_implementation("dot");
  EXPECT_EQ(opt.dotbytes, 8192);
}

TEST_F(Progress, UnknownDotStyleIsReportedAndChangesNothing) {
  opt.dotbytes = 1024;
  ::testing::internal::CaptureStderr();
  set_progress_implementation("dot:huge");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Invalid dot style specification 'huge'; leaving unchanged.\n");
  EXPECT_EQ(opt.dotbytes, 1024);
}

TEST_F(Progress, DotsSurviveZeroDotSettings) {
  StderrAs no_terminal(0);
  set_progress_implementation("dot");
  // The zeros are stored after the selection and before the creation, so the indicator itself has
  // to cope with them. Used as they are, they would be divisors of zero or rows that never fill.
  opt.dotbytes = 0;
  opt.dotspacing = 0;
  opt.dotsinline = 0;
  LogFileCapture log;
  progress_ptr p = progress_create("f", 5, 10);
  progress_update(*p, 5, 1);
  progress_finish(std::move(p), 1);
  EXPECT_NE(log.text().find("100%"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Selection

TEST(ProgressSelection, ValidTypesArePrefixes) {
  // Only the part before the first colon is judged, and case matters: it must be a beginning of
  // "dot" or "bar", so "dots" is too long. What follows the colon is not checked here.
  struct row {
    const char *setting;
    bool valid;
  } rows[] = {
      {"", true},      {"d", true},           {"dot", true},   {"dot:mega", true},
      {"b", true},     {"bar:force", true},   {":giga", true}, {"x", false},
      {"dots", false}, {"bars:force", false}, {"Bar", false},
  };
  for (const row &r : rows) EXPECT_EQ(valid_progress_implementation_p(r.setting), r.valid) << r.setting;
}

TEST_F(Progress, BarFallsBackToDotsWhereItCannotBeDrawn) {
  {
    StderrAs no_terminal(0);
    set_progress_implementation("b");
    EXPECT_FALSE(progress_interactive_p());
    set_progress_implementation("bar:force");
    EXPECT_TRUE(progress_interactive_p());
  }
  StderrAs term(80);
  // A null setting stands for the default, which is the bar when standard error is a terminal.
  set_progress_implementation(nullptr);
  EXPECT_TRUE(progress_interactive_p());
  setenv("TERM", "emacs", 1);
  set_progress_implementation("bar");
  EXPECT_FALSE(progress_interactive_p());
  unsetenv("TERM");
  opt.logfile = "log";
  set_progress_implementation("bar");
  EXPECT_FALSE(progress_interactive_p());
  // opt.logfile is still set here, so it is the force parameter that brings the bar back.
  // Parameters are separated by colons, and force works in second place too.
  set_progress_implementation("bar:noscroll:force");
  EXPECT_TRUE(progress_interactive_p());
  EXPECT_TRUE(opt.progress_noscroll);
}

TEST_F(Progress, RedirectionSwitchesTheNextIndicatorToDotsUnlessForced) {
  StderrAs no_terminal(0);
  set_progress_implementation("bar:force");
  // The request takes effect when an indicator is created, which is why each half of the test
  // creates and finishes one before looking at the type.
  progress_schedule_redirect();
  LogFileCapture log;
  progress_finish(progress_create("f", 0, 0), 0);
  EXPECT_TRUE(progress_interactive_p());

  StderrAs term(80);
  set_progress_implementation("bar");
  EXPECT_TRUE(progress_interactive_p());
  progress_schedule_redirect();
  progress_finish(progress_create("f", 0, 0), 0);
  EXPECT_FALSE(progress_interactive_p());
}

TEST(ProgressSelectionDeath, UnknownTypeIsAnInternalError) {
  // The type has to be checked with valid_progress_implementation_p beforehand, because an unknown
  // one ends the process. The statement runs in a child process, so the test program itself
  // survives.
  EXPECT_DEATH(set_progress_implementation("x"), "");
}

// ---------------------------------------------------------------------------------------------
// Bar

TEST_F(Progress, BarImagesOnAnEightyColumnTerminal) {
  bar_run run(80);
  progress_ptr p = progress_create("file.bin", 0, 1000000);
  progress_update(*p, 500000, 4);
  progress_update(*p, 500000, 8);
  progress_finish(std::move(p), 8);
  std::vector<std::string> shown = images(run.log.text());
  // Fatal on a mismatch, because the lines below index into the vector. The four images come from
  // the creation, the two updates and the finish.
  ASSERT_EQ(shown.size(), 4u);
  const std::string name = "file.bin" + std::string(12, ' ');
  EXPECT_EQ(shown[0],
            name + "  0%[" + std::string(22, ' ') + "]       0  --.-KB/s" + std::string(13, ' '));
  // 500000 of 1000000 bytes fill 11 of the 22 bar columns, the last of them with the arrow head.
  // The rate is 125000 B/s, or 122KB/s, so the other half needs 4 s.
  EXPECT_EQ(shown[1], name + " 50%[==========>           ] 488.28K   122KB/s   eta 4s    ");
  EXPECT_EQ(shown[3], name + "100%[=====================>] 976.56K   122KB/s   in 8.0s   ");
  for (const std::string &image : shown) EXPECT_EQ(image.size(), 79u) << image;
  EXPECT_EQ(run.log.text().substr(0, 2), "\n\r");
  EXPECT_EQ(run.log.text().substr(run.log.text().size() - 2), "\n\n");
}

TEST_F(Progress, BarRedrawsAtMostFiveTimesASecond) {
  bar_run run(80);
  progress_ptr p = progress_create("f", 0, 0);
  // Multiples of 1/64 are exact in binary, so rounding cannot shift a redraw. Redraws fall on
  // every 13th update, and 128 / 13 gives 9 of them.
  for (int i = 1; i <= 128; i++) progress_update(*p, 10, i / 64.0);  // two seconds
  progress_finish(std::move(p), 2);
  // The first image, one whenever 0.2 s have passed (at 13/64 s, 26/64 s, ...), and the last.
  EXPECT_EQ(images(run.log.text()).size(), 1u + 9u + 1u);
}

TEST_F(Progress, BarFieldsFollowTheScreenWidth) {
  {
    bar_run run(300);
    // The name field, with its closing blank, is a quarter of the width: 75 of 300 columns, as it
    // is 20 of 80.
    progress_finish(progress_create(std::string(100, 'n').c_str(), 0, 100), 1);
    std::string image = images(run.log.text()).at(0);
    EXPECT_EQ(image.substr(0, 75), std::string(74, 'n') + " ");
    EXPECT_EQ(image.size(), 299u);
  }
  bar_run run(40);  // taken as 45 columns: the name gets 11 and there is no room for a bar
  progress_finish(progress_create("abcdefghijklmnop", 0, 100), 1);
  std::string image = images(run.log.text()).at(0);
  EXPECT_EQ(image.substr(0, 16), "abcdefghijk   0%");
  EXPECT_EQ(image.find('['), std::string::npos);
}

// A line as wide as the terminal wraps, and every redraw then leaves a line behind: whatever
// the width and however long the estimate, no image may reach the last column. The graphic
// shrinks first; on the narrowest terminals the estimate gives way.
TEST_F(Progress, BarLinesNeverReachTheLastColumn) {
  // Bytes received after 4 s out of 10^9: estimates of about 11 minutes, 27 hours and 92 days.
  for (int64_t got : {6000000, 40000, 500}) {
    // The widths from 45 to 49 lie close together because that is where fields start to be
    // dropped, and one column too many would show there first.
    for (int cols : {45, 46, 47, 48, 49, 52, 60, 80, 81, 120}) {
      bar_run run(cols);
      progress_ptr p = progress_create("some-file.iso", 0, 1000000000);
      progress_update(*p, got, 4);
      progress_update(*p, got, 8);
      progress_finish(std::move(p), 8);
      for (const std::string &image : images(run.log.text()))
        EXPECT_EQ(image.size(), static_cast<size_t>(cols - 1)) << cols << ": " << image;
    }
  }
  // Where it fits, the estimate stays; on 45 columns it cannot.
  {
    bar_run run(80);
    progress_ptr p = progress_create("f", 0, 1000000000);
    progress_update(*p, 6000000, 4);
    // 994000000 bytes at 1500000 B/s take 662.67 s, which rounds to 663 s or 11m 3s.
    EXPECT_NE(images(run.log.text()).back().find("   eta 11m 3s"), std::string::npos);
    progress_finish(std::move(p), 4);
  }
  bar_run run(45);
  progress_ptr p = progress_create("f", 0, 1000000000);
  progress_update(*p, 6000000, 4);
  EXPECT_EQ(images(run.log.text()).back().find("eta"), std::string::npos);
  progress_finish(std::move(p), 4);
}

TEST_F(Progress, LongNamesScrollOneColumnPerImageUnlessNoscroll) {
  std::string name = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 columns, field 19
  {
    bar_run run(80);
    progress_ptr p = progress_create(name.c_str(), 0, 0);
    // The updates are half a second apart, beyond the 0.2 s refresh interval, so each one draws an
    // image and moves the name by one column.
    progress_update(*p, 1, 0.5);
    progress_update(*p, 1, 1.0);
    progress_finish(std::move(p), 1.0);
    std::vector<std::string> shown = images(run.log.text());
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].substr(0, 20), name.substr(0, 19) + " ");
    EXPECT_EQ(shown[1].substr(0, 20), name.substr(1, 19) + " ");
    EXPECT_EQ(shown[2].substr(0, 20), name.substr(2, 19) + " ");
    EXPECT_EQ(shown[3].substr(0, 20), name.substr(0, 19) + " ");  // done: from the start
  }
  // Set before bar_run selects a plain "bar", which leaves the option as it is.
  opt.progress_noscroll = true;
  bar_run run(80);
  progress_ptr p = progress_create(name.c_str(), 0, 0);
  progress_update(*p, 1, 0.5);
  progress_finish(std::move(p), 1.0);
  for (const std::string &image : images(run.log.text()))
    EXPECT_EQ(image.substr(0, 20), name.substr(0, 19) + " ");
}

TEST_F(Progress, WideCharactersAreCountedInDisplayColumns) {
  // Without a UTF-8 locale the bytes of the name would not be decoded into characters, and no
  // column widths could be found. The locale belongs to the whole process and is not part of opt,
  // so the test sets it back itself.
  ASSERT_TRUE(setlocale(LC_ALL, "C.UTF-8"));
  {
    bar_run run(80);
    std::string wide;
    for (int i = 0; i < 12; i++) wide += "\xe6\x97\xa5";  // 12 characters of 2 columns
    progress_finish(progress_create(wide.c_str(), 0, 100), 1);
    std::string image = images(run.log.text()).at(0);
    // 9 characters fill 18 of the 19 columns; the 10th would overflow.
    std::string nine;
    for (int i = 0; i < 9; i++) nine += "\xe6\x97\xa5";
    EXPECT_EQ(image.substr(0, nine.size() + 2), nine + "  ");
    EXPECT_EQ(image.size(), 79u + 9);  // 79 columns; each character has one byte more

    bar_run short_name(80);
    progress_finish(progress_create("\xc3\xa9t\xc3\xa9", 0, 100), 1);  // 3 columns, 5 bytes
    image = images(short_name.log.text()).at(0);
    EXPECT_EQ(image.substr(0, 5 + 17), "\xc3\xa9t\xc3\xa9" + std::string(17, ' '));
  }
  setlocale(LC_ALL, "C");
}

TEST_F(Progress, UnprintableCharactersOfTheNameAreNotSentToTheTerminal) {
  {
    bar_run run(80);
    // The literal is split because a hex escape takes in every hex digit that follows, and "\x07b"
    // would be read as a single escape.
    progress_finish(progress_create("a\x1b]0;x\x07"
                                    "b\x9b",
                                    0, 100),
                    1);
    EXPECT_EQ(images(run.log.text()).at(0).substr(0, 20), "a?]0;x?b?" + std::string(11, ' '));
  }
  ASSERT_TRUE(setlocale(LC_ALL, "C.UTF-8"));
  bar_run run(80);
  progress_finish(progress_create("\xc3\xa9\xc2\x9b", 0, 100), 1);  // e-acute, then CSI
  // The accented letter passes and the two-byte control character becomes one question mark: 2
  // columns and 18 blanks make the 20-column field, in 21 bytes.
  EXPECT_EQ(images(run.log.text()).at(0).substr(0, 21), "\xc3\xa9?" + std::string(18, ' '));
  setlocale(LC_ALL, "C");
}

TEST_F(Progress, UnknownSizeShowsTheMovingMarkerAndNoEstimate) {
  bar_run run(80);  // bar of 22 columns: the marker's period is 38 images
  progress_ptr p = progress_create("f", 0, 0);
  // Steps of 0.25 s exceed the refresh interval, so image i belongs to update i. The three-column
  // marker has 20 positions in 22 columns and turns round at offset 19.
  for (int i = 1; i <= 21; i++) progress_update(*p, 1000, i * 0.25);
  progress_finish(std::move(p), 5.25);
  std::vector<std::string> shown = images(run.log.text());
  ASSERT_EQ(shown.size(), 23u);
  // The bar's inside starts at column 25, after 20 columns of name, 4 of percentage and the
  // bracket.
  auto bar = [&](size_t i) { return shown[i].substr(25, 22); };
  EXPECT_EQ(shown[0].substr(20, 4), "    ");
  EXPECT_EQ(bar(0), "<=>" + std::string(19, ' '));
  EXPECT_EQ(bar(1), " <=>" + std::string(18, ' '));
  EXPECT_EQ(bar(19), std::string(19, ' ') + "<=>");   // the right end
  EXPECT_EQ(bar(20), std::string(18, ' ') + "<=> ");  // and back
  EXPECT_EQ(shown[5].find("eta"), std::string::npos);
  EXPECT_EQ(shown[21].substr(48), "  20.51K  3.91KB/s" + std::string(13, ' '));
}

TEST_F(Progress, ResumedDownloadOfUnknownLengthHasNoPercentage) {
  bar_run run(80);
  // The 5000 bytes already present exceed a total of 0, which still has to mean an unknown length
  // and not a finished download.
  progress_ptr p = progress_create("f", 5000, 0);
  progress_update(*p, 1000, 0.5);
  progress_finish(std::move(p), 0.5);
  for (const std::string &image : images(run.log.text())) {
    EXPECT_EQ(image.substr(20, 4), "    ") << image;
    EXPECT_NE(image.find("<=>"), std::string::npos) << image;
  }
}

TEST_F(Progress, MoreDataThanAnnouncedEndsAtHundredPercent) {
  bar_run run(80);
  progress_ptr p = progress_create("f", 0, 1000);
  // Both the percentage and the bar stop at their full value, while the size shows what really
  // arrived: 1500 bytes are 1.46K.
  progress_update(*p, 1500, 0.5);
  progress_finish(std::move(p), 0.5);
  std::vector<std::string> shown = images(run.log.text());
  EXPECT_EQ(shown.back().substr(0, 56),
            "f" + std::string(19, ' ') + "100%[" + std::string(21, '=') + ">]   1.46K");
}

TEST_F(Progress, ResumedPartIsDrawnWithPlusSigns) {
  bar_run run(80);
  progress_ptr p = progress_create("f", 500, 1000);
  progress_update(*p, 250, 0.5);
  progress_finish(std::move(p), 0.5);
  std::vector<std::string> shown = images(run.log.text());
  EXPECT_EQ(shown[0].substr(20, 28), " 50%[+++++++++++           ]");
  // 750 of 1000 bytes give 16.5 columns, cut to 16: 11 for the resumed half, then four equals
  // signs and the arrow head.
  EXPECT_EQ(shown.back().substr(20, 28), " 75%[+++++++++++====>      ]");
}

TEST_F(Progress, StallResetsTheSpeedHistory) {
  bar_run run(80);
  progress_ptr p = progress_create("f", 0, 0);
  progress_update(*p, 100000, 1);
  // An update of zero bytes reports silence. The speed becomes unknown and the old samples are
  // dropped; averaged over the whole transfer, the next image would show about 12.5KB/s.
  progress_update(*p, 0, 7);  // six silent seconds
  progress_update(*p, 2048, 8);
  progress_finish(std::move(p), 8);
  std::vector<std::string> shown = images(run.log.text());
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[1].substr(57, 9), " 97.7KB/s");
  EXPECT_EQ(shown[2].substr(57, 9), " --.-KB/s");
  EXPECT_EQ(shown[3].substr(57, 9), " 2.00KB/s");  // the new data counts as one second's worth
}

TEST_F(Progress, EstimateIsKeptForASecondAndTimesUseTheSpacedForm) {
  bar_run run(80);
  progress_ptr p = progress_create("f", 0, 10000000);
  progress_update(*p, 10000, 4);    // 3996 s to go: 66m 36s
  // At this point a new estimate would be about 37 minutes, but the previous one is only 0.5 s old
  // and stays. At 5.0 s it is a full second old: 9970000 bytes at 6000 B/s give 1662 s.
  progress_update(*p, 10000, 4.5);  // recomputed only after 0.99 s
  progress_update(*p, 10000, 5.0);  // 1662 s
  progress_finish(std::move(p), 12.4);
  std::vector<std::string> shown = images(run.log.text());
  ASSERT_EQ(shown.size(), 5u);
  // A seven-column estimate takes a column from the bar, not the terminal's last one.
  EXPECT_EQ(shown[1].substr(65), "   eta 66m 36s");
  EXPECT_EQ(shown[2].substr(65), "   eta 66m 36s");
  EXPECT_EQ(shown[3].substr(65), "   eta 27m 42s");
  // Starts one column later than the estimates above, since this shorter text gives the column
  // back to the bar.
  EXPECT_EQ(shown[4].substr(66), "   in 12s    ");
  for (const std::string &image : shown) EXPECT_EQ(image.size(), 79u) << image;
}

TEST_F(Progress, WindowChangeRedrawsAtTheNewWidth) {
  bar_run run(80);
  progress_ptr p = progress_create("f", 0, 100);
  run.term.resize(120);
  // Called directly in place of a real signal. The new width is not looked up until this has run,
  // so resizing the terminal alone would leave the images at 79 columns.
  progress_handle_sigwinch(SIGWINCH);
  progress_update(*p, 10, 0.05);  // within the refresh interval, but the width changed
  progress_finish(std::move(p), 0.1);
  std::vector<std::string> shown = images(run.log.text());
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].size(), 79u);
  EXPECT_EQ(shown[1].size(), 119u);
  EXPECT_EQ(shown[2].size(), 119u);
}

TEST(ProgressTimes, EtaToHumanShort) {
  // The pairs sit on both sides of each change of units: 100 seconds, 100 minutes, 48 hours and
  // 100 days. Smaller units are cut off, not rounded, so 172799 s stays at 47h 59m.
  struct row {
    int secs;
    const char *spaced;
    const char *condensed;
  } rows[] = {
      {0, "0s", "0s"},           {99, "99s", "99s"},
      {100, "1m 40s", "1m40s"},  {5999, "99m 59s", "99m59s"},
      {6000, "1h 40m", "1h40m"}, {172799, "47h 59m", "47h59m"},
      {172800, "2d 0h", "2d0h"}, {8639999, "99d 23h", "99d23h"},
      {8640000, "100d", "100d"},
  };
  for (const row &r : rows) {
    EXPECT_EQ(eta_to_human_short(r.secs, false), r.spaced) << r.secs;
    EXPECT_EQ(eta_to_human_short(r.secs, true), r.condensed) << r.secs;
  }
}

// ---------------------------------------------------------------------------------------------
// Rates

TEST_F(Progress, RateTexts) {
  // Bytes are scaled by 1024 and bits by 1000: 1023 B/s keeps its unit, and 1000 bytes are 8000
  // bits or 8.00 Kb/s. Decimals shrink as the number grows, to keep three digits. GB/s is the
  // largest unit, so 10 * 2^40 bytes a second read 10240 GB/s.
  struct row {
    int64_t bytes;
    double secs;
    bool bits;
    const char *text;
    int units;
  } rows[] = {
      {2048, 1, false, "2.00 KB/s", 1},
      {150000, 1, false, "146 KB/s", 1},
      {1023, 1, false, "1023 B/s", 0},
      {15, 1, false, "15.0 B/s", 0},
      {5 * 1024 * 1024, 2, false, "2.50 MB/s", 2},
      {3LL << 30, 1, false, "3.00 GB/s", 3},
      {10LL << 40, 1, false, "10240 GB/s", 3},
      {1000, 1, true, "8.00 Kb/s", 1},
      {124, 1, true, "992 b/s", 0},
      {125000000, 1, true, "1.00 Gb/s", 3},
  };
  for (const row &r : rows) {
    opt.reportspeed = r.bits;
    EXPECT_EQ(retr_rate(r.bytes, r.secs), r.text) << r.bytes;
    // Starts at a value that is not a valid unit, so a call that failed to set it would be
    // noticed.
    int units = -1;
    calc_rate(r.bytes, r.secs, &units);
    EXPECT_EQ(units, r.units) << r.bytes;
  }
  opt.reportspeed = false;
  int units;
  // A zero duration is taken as half the clock's resolution rather than dividing by zero.
  double rate = calc_rate(1, 0, &units);
  EXPECT_TRUE(std::isfinite(rate) && rate > 0);
}
