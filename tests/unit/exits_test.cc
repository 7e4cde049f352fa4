/*
 * Checks how retrieval statuses turn into the exit code of the process, into the verdicts of the
 * HTTP and FTP retry loops, and into log messages. Each status has an internal class, and the
 * statuses reported during a run are folded into one exit code. The tables pin down the expected
 * result status by status, so a changed or added status needs its rows here changed too.
 */
#include "exits.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "options.h"
#include "test_support.h"

// The accumulated exit status is process state, so each case runs in a fresh process.
struct fold_case {
  std::vector<retr_status> statuses;
  int exit_status;
};

class ExitFold : public ::testing::TestWithParam<fold_case> {};

TEST_P(ExitFold, SmallestSpecificClassWins) {
  const fold_case &c = GetParam();
  // gtest runs the block in a child process, so the statuses reported there never reach the parent
  // or the next case. The empty pattern accepts whatever is written to stderr. The block has to
  // end in exit, or the check fails.
  EXPECT_EXIT(
      {
        for (retr_status s : c.statuses) inform_exit_status(s);
        exit(get_exit_status());
      },
      ::testing::ExitedWithCode(c.exit_status), "");
}

// Order must not matter: a server error (8) and an unresolved host (4) give 4 either way round.
// ST_BAD_URL has internal class 9, which loses to 8 but becomes exit code 1 when it stands alone.
// A success after a rejected certificate does not clear the 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitFold,
    ::testing::Values(fold_case{{}, 0}, fold_case{{ST_OK, ST_OK}, 0},
                      fold_case{{ST_SERVER_ERROR_REPLY, ST_HOST_UNRESOLVED}, 4},
                      fold_case{{ST_HOST_UNRESOLVED, ST_SERVER_ERROR_REPLY}, 4},
                      fold_case{{ST_QUOTA_EXCEEDED}, 1}, fold_case{{ST_BAD_URL}, 1},
                      fold_case{{ST_SERVER_ERROR_REPLY, ST_BAD_URL}, 8},
                      fold_case{{ST_BAD_URL, ST_SERVER_ERROR_REPLY}, 8},
                      fold_case{{ST_CERT_REJECTED, ST_OK}, 5},
                      fold_case{{ST_NO_RESPONSE, ST_SEND_FAILED}, 3}),
    [](const ::testing::TestParamInfo<fold_case> &info) { return std::to_string(info.index); });

// These are the classes before folding, which is why 9 appears here although the process never
// exits with it in the cases above.
TEST(ExitClass, EachStatusMapsToItsClass) {
  struct row {
    retr_status status;
    int internal_class;
  } rows[] = {
      {ST_OK, 0},
      {ST_UNSET, 4},
      {ST_HOST_UNRESOLVED, 4},
      {ST_TLS_FAILED, 4},
      {ST_REDIRECT, 9},
      {ST_FTP_LOGIN_BAD, 6},
      {ST_FTP_PORT_BAD, 8},
      {ST_FTP_BAD_REPLY, 4},
      {ST_BAD_URL, 9},
      {ST_FILE_APPEARED, 3},
      {ST_NO_RESPONSE, 7},
      {ST_DEPTH_EXCEEDED, 9},
      {ST_NOTHING_TO_DO, 9},
      {ST_TRIES_EXHAUSTED, 4},
      {ST_BODY_FILE_MISSING, 3},
      {ST_RANGE_MISMATCH, 8},
      {ST_AUTH_FAILED, 6},
      {ST_SEND_FAILED, 3},
      {ST_TLS_INIT_FAILED, 9},
      {ST_CERT_REJECTED, 5},
      {ST_CLOSE_FAILED, 3},
      {ST_AUTH_ATTR_MISSING, 7},
      {ST_AUTH_QOP_UNUSABLE, 9},
      {ST_WARC_TEMP_WRITE_FAILED, 9},
  };
  for (const row &r : rows) EXPECT_EQ(get_status_for_err(r.status), r.internal_class) << r.status;
  // Bare numbers are accepted as well, and 29 and 1000 must land in the general class 9.
  EXPECT_EQ(get_status_for_err(29), 9);
  EXPECT_EQ(get_status_for_err(1000), 9);
}

// The verdicts of the two retry loops, as the loops' own descriptions give them.
TEST(StatusTable, LoopVerdicts) {
  struct row {
    retr_status status;
    loop_verdict http, ftp;
  } rows[] = {
      {ST_HOST_UNRESOLVED, VERDICT_END, VERDICT_END},
      {ST_CONNECT_FATAL, VERDICT_END, VERDICT_END},
      {ST_SOCKET_ERROR, VERDICT_RETRY, VERDICT_RETRY},
      {ST_CONNECT_RETRYABLE, VERDICT_RETRY, VERDICT_RETRY},
      {ST_FILE_APPEARED, VERDICT_RETRY, VERDICT_RETRY},
      {ST_SEND_FAILED, VERDICT_RETRY, VERDICT_RETRY},
      {ST_TLS_FAILED, VERDICT_END, VERDICT_NONE},
      {ST_REDIRECT, VERDICT_END, VERDICT_NONE},
      {ST_REDIRECT_KEEP_METHOD, VERDICT_END, VERDICT_NONE},
      {ST_FTP_LOGIN_BAD, VERDICT_NONE, VERDICT_END},
      {ST_FTP_NO_SUCH, VERDICT_NONE, VERDICT_END},
      {ST_FTP_PASV_REFUSED, VERDICT_NONE, VERDICT_END},
      {ST_FTP_LOGIN_REFUSED, VERDICT_NONE, VERDICT_RETRY},
      {ST_FTP_PORT_BAD, VERDICT_NONE, VERDICT_RETRY},
      {ST_BIND_ERROR, VERDICT_NONE, VERDICT_RETRY},
      {ST_FTP_BAD_TYPE, VERDICT_NONE, VERDICT_RETRY},
      {ST_FTP_BAD_REPLY, VERDICT_NONE, VERDICT_RETRY},
      {ST_FTP_SERVER_ERROR, VERDICT_NONE, VERDICT_RETRY},
      {ST_FTP_PASV_UNPARSABLE, VERDICT_NONE, VERDICT_RETRY},
      {ST_FTP_TRANSFER_CUT, VERDICT_NONE, VERDICT_JUDGE},
      {ST_FILE_OPEN_ERROR, VERDICT_END, VERDICT_END},
      {ST_FILE_WRITE_ERROR, VERDICT_END, VERDICT_END},
      {ST_UNLINK_FAILED, VERDICT_END, VERDICT_END},
      {ST_NO_RESPONSE, VERDICT_RETRY, VERDICT_NONE},
      {ST_HEAD_READ_ERROR, VERDICT_RETRY, VERDICT_NONE},
      {ST_RANGE_MISMATCH, VERDICT_RETRY, VERDICT_NONE},
      {ST_NOTHING_TO_DO, VERDICT_SUCCESS, VERDICT_NONE},
      {ST_TRANSFER_DONE, VERDICT_JUDGE, VERDICT_SUCCESS},
      {ST_BODY_FILE_MISSING, VERDICT_END, VERDICT_NONE},
      {ST_TLS_INIT_FAILED, VERDICT_END, VERDICT_NONE},
      {ST_CERT_REJECTED, VERDICT_END, VERDICT_NONE},
      {ST_AUTH_QOP_UNUSABLE, VERDICT_END, VERDICT_NONE},
      {ST_AUTH_FAILED, VERDICT_END, VERDICT_NONE},
      {ST_AUTH_ATTR_MISSING, VERDICT_END, VERDICT_NONE},
      {ST_WARC_WRITE_FAILED, VERDICT_END, VERDICT_NONE},
      {ST_WARC_TEMP_OPEN_FAILED, VERDICT_END, VERDICT_NONE},
      {ST_WARC_TEMP_WRITE_FAILED, VERDICT_END, VERDICT_END},
      {ST_OK, VERDICT_NONE, VERDICT_NONE},
      {ST_QUOTA_EXCEEDED, VERDICT_NONE, VERDICT_NONE},
  };
  for (const row &r : rows) {
    const status_info &info = status_info_for(r.status);
    // Comparing the record's own status catches a lookup that lands on a neighbour, which the
    // verdicts alone could miss because many rows share them.
    EXPECT_EQ(info.status, r.status);
    EXPECT_EQ(info.http, r.http) << r.status;
    EXPECT_EQ(info.ftp, r.ftp) << r.status;
  }
  EXPECT_EQ(status_info_for(32).http, VERDICT_NONE);
  // A negative number must give a fallback record rather than index in front of the table.
  EXPECT_EQ(status_info_for(-1).exit_class, 9);
}

// The message each ending status writes, with the bare line break before all but the TLS one.
TEST(StatusTable, MessagesTheHttpLoopWritesBeforeItEnds) {
  // Messages depend on the verbosity options, so these are set to let them through.
  opt.verbose = 1;
  opt.quiet = false;
  struct row {
    retr_status status;
    const char *text;
  } rows[] = {
      {ST_TLS_FAILED, "Unable to establish SSL connection.\n"},
      {ST_FILE_OPEN_ERROR, "\nCannot write to 'out.bin' (No space left on device).\n"},
      {ST_FILE_WRITE_ERROR, "\nCannot write to 'out.bin' (No space left on device).\n"},
      {ST_UNLINK_FAILED, "\nCannot unlink 'out.bin' (No space left on device).\n"},
      {ST_AUTH_FAILED, "\nUsername/Password Authentication Failed.\n"},
      {ST_AUTH_ATTR_MISSING, "\nRequired attribute missing from Header received.\n"},
      {ST_WARC_WRITE_FAILED, "\nCannot write to WARC file.\n"},
      {ST_WARC_TEMP_OPEN_FAILED, "\nCannot write to temporary WARC file.\n"},
      {ST_WARC_TEMP_WRITE_FAILED, "\nCannot write to temporary WARC file.\n"},
      {ST_HOST_UNRESOLVED, ""},
      {ST_CERT_REJECTED, ""},
  };
  for (const row &r : rows) {
    // A fresh capture for each row, so its text holds only the message of that row.
    LogCapture log;
    // Set after the capture starts and right before the call, so that nothing in between can
    // change it. The file messages append its text, here "No space left on device", while the
    // authentication and WARC ones ignore it.
    errno = ENOSPC;
    log_status_message(status_info_for(r.status), "out.bin");
    EXPECT_EQ(log.text(), r.text) << r.status;
  }
}
