// The status table and the accumulated exit status of the run.
//
// State: `final_exit_status` (anonymous namespace). The table is constant.
#include "exits.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "log.h"

namespace {

// Held above the highest specific class, 8, so the "smaller class wins" test in inform_exit_status
// needs no special case. EXIT_CLASS_GENERIC itself is 1 and would beat every specific class there.
constexpr int INTERNAL_GENERIC = 9;
// Zero means that no failure is recorded yet; as it is also the smallest number, the folding tests
// for it separately.
int final_exit_status = 0;

// Exit classes as held inside.
constexpr int OK = EXIT_CLASS_OK, IO = EXIT_CLASS_IO, NET = EXIT_CLASS_NETWORK,
              SSL = EXIT_CLASS_SSL, AUTH = EXIT_CLASS_AUTH, PROTO = EXIT_CLASS_PROTOCOL,
              SERVER = EXIT_CLASS_SERVER, GENERIC = INTERNAL_GENERIC;

constexpr loop_verdict NONE = VERDICT_NONE, END = VERDICT_END, RETRY = VERDICT_RETRY,
                       SUCCESS = VERDICT_SUCCESS, JUDGE = VERDICT_JUDGE;

constexpr status_message_form PLAIN = MESSAGE_PLAIN, BREAK = MESSAGE_AFTER_BREAK,
                              FILE_ERROR = MESSAGE_FILE_AND_ERROR;

// In the order of the enumeration. The redirection statuses end the HTTP loop; that loop itself
// says when a redirection came without a location.
constexpr status_info STATUS_TABLE[] = {
    // status                   exit    HTTP     FTP      message, form
    {ST_UNSET, NET, NONE, NONE, nullptr, PLAIN},
    {ST_HOST_UNRESOLVED, NET, END, END, nullptr, PLAIN},
    {ST_SOCKET_ERROR, NET, RETRY, RETRY, nullptr, PLAIN},
    {ST_CONNECT_RETRYABLE, NET, RETRY, RETRY, nullptr, PLAIN},
    {ST_TLS_FAILED, NET, END, NONE, N_("Unable to establish SSL connection.\n"), PLAIN},
    {ST_CONNECT_FATAL, NET, END, END, nullptr, PLAIN},
    {ST_REDIRECT, GENERIC, END, NONE, nullptr, PLAIN},
    {ST_FTP_REPLY_OK, GENERIC, NONE, NONE, nullptr, PLAIN},
    {ST_FTP_LOGIN_BAD, AUTH, NONE, END, nullptr, PLAIN},
    {ST_FTP_LOGIN_REFUSED, AUTH, NONE, RETRY, nullptr, PLAIN},
    {ST_FTP_PORT_BAD, SERVER, NONE, RETRY, nullptr, PLAIN},
    {ST_BIND_ERROR, SERVER, NONE, RETRY, nullptr, PLAIN},
    {ST_FTP_NO_SUCH, SERVER, NONE, END, nullptr, PLAIN},
    {ST_FTP_BAD_TYPE, SERVER, NONE, RETRY, nullptr, PLAIN},
    {ST_FTP_BAD_REPLY, NET, NONE, RETRY, nullptr, PLAIN},
    {ST_FTP_SERVER_ERROR, SERVER, NONE, RETRY, nullptr, PLAIN},
    {ST_FTP_TRANSFER_CUT, SERVER, NONE, JUDGE, nullptr, PLAIN},
    {ST_FTP_REST_FAILED, SERVER, NONE, NONE, nullptr, PLAIN},
    {ST_BAD_URL, GENERIC, NONE, NONE, nullptr, PLAIN},
    {ST_FILE_OPEN_ERROR, IO, END, END, N_("Cannot write to %s (%s).\n"), FILE_ERROR},
    {ST_FILE_APPEARED, IO, RETRY, RETRY, nullptr, PLAIN},
    {ST_FILE_WRITE_ERROR, IO, END, END, N_("Cannot write to %s (%s).\n"), FILE_ERROR},
    {ST_NO_RESPONSE, PROTO, RETRY, NONE, nullptr, PLAIN},
    {ST_HEAD_READ_ERROR, PROTO, RETRY, NONE, nullptr, PLAIN},
    {ST_OK, OK, NONE, NONE, nullptr, PLAIN},
    {ST_DEPTH_EXCEEDED, GENERIC, NONE, NONE, nullptr, PLAIN},
    {ST_SERVER_ERROR_REPLY, SERVER, NONE, NONE, nullptr, PLAIN},
    {ST_FTP_PASV_UNPARSABLE, NET, NONE, RETRY, nullptr, PLAIN},
    {ST_FTP_PASV_REFUSED, SERVER, NONE, END, nullptr, PLAIN},
    {ST_NOTHING_TO_DO, GENERIC, SUCCESS, NONE, nullptr, PLAIN},
    {ST_TRANSFER_DONE, GENERIC, JUDGE, SUCCESS, nullptr, PLAIN},
    {ST_TRIES_EXHAUSTED, NET, NONE, NONE, nullptr, PLAIN},
    {ST_BODY_FILE_MISSING, IO, END, NONE, nullptr, PLAIN},
    {ST_RANGE_MISMATCH, SERVER, RETRY, NONE, nullptr, PLAIN},
    {ST_PATTERN_ERROR, SERVER, NONE, NONE, nullptr, PLAIN},
    {ST_BAD_PROXY, SERVER, NONE, NONE, nullptr, PLAIN},
    {ST_AUTH_FAILED, AUTH, END, NONE, N_("Username/Password Authentication Failed.\n"), BREAK},
    {ST_QUOTA_EXCEEDED, GENERIC, NONE, NONE, nullptr, PLAIN},
    {ST_SEND_FAILED, IO, RETRY, RETRY, nullptr, PLAIN},
    {ST_TLS_INIT_FAILED, GENERIC, END, NONE, nullptr, PLAIN},
    {ST_CERT_REJECTED, SSL, END, NONE, nullptr, PLAIN},
    {ST_UNLINK_FAILED, IO, END, END, N_("Cannot unlink %s (%s).\n"), FILE_ERROR},
    {ST_REDIRECT_KEEP_METHOD, GENERIC, END, NONE, nullptr, PLAIN},
    {ST_CLOSE_FAILED, IO, NONE, NONE, nullptr, PLAIN},
    {ST_AUTH_ATTR_MISSING, PROTO, END, NONE,
     N_("Required attribute missing from Header received.\n"), BREAK},
    {ST_AUTH_QOP_UNUSABLE, GENERIC, END, NONE, nullptr, PLAIN},
    {ST_WARC_WRITE_FAILED, GENERIC, END, NONE, N_("Cannot write to WARC file.\n"), BREAK},
    {ST_WARC_TEMP_OPEN_FAILED, GENERIC, END, NONE, N_("Cannot write to temporary WARC file.\n"),
     BREAK},
    {ST_WARC_TEMP_WRITE_FAILED, GENERIC, END, END, N_("Cannot write to temporary WARC file.\n"),
     BREAK},
};

// Sizes ROW_INDEX and bounds the lookup, so it has to move when a status is added after it.
constexpr int LAST_STATUS = ST_WARC_TEMP_WRITE_FAILED;

// Compares each row with the one before. The test is ">=", so a duplicated row fails the build as
// well as a misplaced one.
constexpr bool table_in_order() {
  for (size_t i = 1; i < std::size(STATUS_TABLE); i++)
    if (STATUS_TABLE[i - 1].status >= STATUS_TABLE[i].status) return false;
  return STATUS_TABLE[std::size(STATUS_TABLE) - 1].status == LAST_STATUS;
}
static_assert(table_in_order(), "one row per status, in the order of the enumeration");
// The enumeration skips 29 and 32: one row for each of the other values up to the last.
static_assert(std::size(STATUS_TABLE) == LAST_STATUS + 1 - 2, "a status without its row");

// Borrows ST_UNSET as its status but not that status's class: the table gives ST_UNSET the network
// class 4, while an unknown value counts as generic, 9.
constexpr status_info UNKNOWN_STATUS = {ST_UNSET, GENERIC, NONE, NONE, nullptr, PLAIN};

// Row index by status value; -1 for the values the enumeration skips.
constexpr std::array<int, LAST_STATUS + 1> row_index() {
  std::array<int, LAST_STATUS + 1> index{};
  // Zero is a real row, that of ST_UNSET, so the gaps need a value that no row number can have.
  for (int &i : index) i = -1;
  // Up to 28 the row equals the status; after the gaps it lags behind. Status 30 gets row 29,
  // status 33 row 31 and status 50 row 48.
  for (size_t row = 0; row < std::size(STATUS_TABLE); row++)
    index[STATUS_TABLE[row].status] = static_cast<int>(row);
  return index;
}
constexpr std::array<int, LAST_STATUS + 1> ROW_INDEX = row_index();

}  // namespace

const status_info &status_info_for(int status) {
  // The range tests come first because they guard the array access. 29 and 32 pass them and are
  // caught by their -1 entry. Both results refer to constants with static lifetime, so a caller
  // may keep the reference.
  if (status < 0 || status > LAST_STATUS || ROW_INDEX[status] < 0) return UNKNOWN_STATUS;
  return STATUS_TABLE[ROW_INDEX[status]];
}

void log_status_message(const status_info &row, const char *local_file) {
  if (!row.message) return;
  // Saved before the line break is logged, since logging may itself change errno.
  int err = errno;
  if (row.form != MESSAGE_PLAIN) logputs(LOG_IF_VERBOSE, "\n");
  // A message of this form must hold two %s, first for the file name, then for the error text. A
  // null file name is shown as an empty one.
  if (row.form == MESSAGE_FILE_AND_ERROR)
    logprintf(LOG_UNLESS_QUIET, _(row.message), quote(local_file ? local_file : ""), strerror(err));
  else
    logputs(LOG_UNLESS_QUIET, _(row.message));
}

int get_status_for_err(int status) { return status_info_for(status).exit_class; }

retr_status inform_exit_status(retr_status status) {
  int e = get_status_for_err(status);
  // ST_BAD_URL (9), ST_FTP_NO_SUCH (8), ST_HOST_UNRESOLVED (4) and ST_OK (0) recorded in turn
  // leave 9, 8, 4 and 4.
  if (e != 0 && (final_exit_status == 0 || e < final_exit_status)) final_exit_status = e;
  return status;
}

int get_exit_status() {
  // Only the returned value is translated. The accumulator keeps its 9, so a specific class
  // recorded later still replaces it.
  return final_exit_status == INTERNAL_GENERIC ? EXIT_CLASS_GENERIC : final_exit_status;
}

void printwhat(int count, int tries) {
  // With `tries` 0, a count that starts at 1 never equals it, so the message stays "Retrying.".
  logputs(LOG_IF_VERBOSE, count == tries ? _("Giving up.\n\n") : _("Retrying.\n\n"));
}
