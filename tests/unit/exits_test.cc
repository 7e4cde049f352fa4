#include "exits.h"

#include <gtest/gtest.h>

#include <vector>

// The accumulated exit status is process state, so each case runs in a fresh process.
struct fold_case {
  std::vector<retr_status> statuses;
  int exit_status;
};

class ExitFold : public ::testing::TestWithParam<fold_case> {};

TEST_P(ExitFold, SmallestSpecificClassWins) {
  const fold_case &c = GetParam();
  EXPECT_EXIT(
      {
        for (retr_status s : c.statuses) inform_exit_status(s);
        exit(get_exit_status());
      },
      ::testing::ExitedWithCode(c.exit_status), "");
}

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
  EXPECT_EQ(get_status_for_err(29), 9);
  EXPECT_EQ(get_status_for_err(1000), 9);
}
