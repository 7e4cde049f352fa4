// Retrieval statuses and everything fixed about each of them, in one table with a row per status:
// its exit class, what the HTTP and the FTP retry loops do when a try returns it, and the message
// the HTTP loop writes before it ends with it. The exit status of the process is folded from the
// statuses the retrievals record.
//
// Layer: base. Every retrieval routine returns these; nothing here depends on a protocol.
//
// State: `final_exit_status`, the accumulated class of every status recorded with
// inform_exit_status (the smallest non-zero class wins; the generic class, held as 9 inside,
// loses to every specific one).
#pragma once

// Every retrieval routine returns one of these. The values only fix the order.
enum retr_status {
  ST_UNSET = 0,
  ST_HOST_UNRESOLVED = 1,
  ST_SOCKET_ERROR = 2,
  ST_CONNECT_RETRYABLE = 3,
  ST_TLS_FAILED = 4,
  ST_CONNECT_FATAL = 5,
  ST_REDIRECT = 6,
  ST_FTP_REPLY_OK = 7,
  ST_FTP_LOGIN_BAD = 8,
  ST_FTP_LOGIN_REFUSED = 9,
  ST_FTP_PORT_BAD = 10,
  ST_BIND_ERROR = 11,
  ST_FTP_NO_SUCH = 12,
  ST_FTP_BAD_TYPE = 13,
  ST_FTP_BAD_REPLY = 14,
  ST_FTP_SERVER_ERROR = 15,
  ST_FTP_TRANSFER_CUT = 16,
  ST_FTP_REST_FAILED = 17,
  ST_BAD_URL = 18,
  ST_FILE_OPEN_ERROR = 19,
  ST_FILE_APPEARED = 20,
  ST_FILE_WRITE_ERROR = 21,
  ST_NO_RESPONSE = 22,
  ST_HEAD_READ_ERROR = 23,
  ST_OK = 24,
  ST_DEPTH_EXCEEDED = 25,
  ST_SERVER_ERROR_REPLY = 26,
  ST_FTP_PASV_UNPARSABLE = 27,
  ST_FTP_PASV_REFUSED = 28,
  ST_NOTHING_TO_DO = 30,
  ST_TRANSFER_DONE = 31,
  ST_TRIES_EXHAUSTED = 33,
  ST_BODY_FILE_MISSING = 34,
  ST_RANGE_MISMATCH = 35,
  ST_PATTERN_ERROR = 36,
  ST_BAD_PROXY = 37,
  ST_AUTH_FAILED = 38,
  ST_QUOTA_EXCEEDED = 39,
  ST_SEND_FAILED = 40,
  ST_TLS_INIT_FAILED = 41,
  ST_CERT_REJECTED = 42,
  ST_UNLINK_FAILED = 43,
  ST_REDIRECT_KEEP_METHOD = 44,
  ST_CLOSE_FAILED = 45,
  ST_AUTH_ATTR_MISSING = 46,
  ST_AUTH_QOP_UNUSABLE = 47,
  ST_WARC_WRITE_FAILED = 48,
  ST_WARC_TEMP_OPEN_FAILED = 49,
  ST_WARC_TEMP_WRITE_FAILED = 50
};

// Exit classes of the process.
enum exit_class {
  EXIT_CLASS_OK = 0,
  EXIT_CLASS_GENERIC = 1,
  EXIT_CLASS_PARSE = 2,
  EXIT_CLASS_IO = 3,
  EXIT_CLASS_NETWORK = 4,
  EXIT_CLASS_SSL = 5,
  EXIT_CLASS_AUTH = 6,
  EXIT_CLASS_PROTOCOL = 7,
  EXIT_CLASS_SERVER = 8
};

// What a retry loop does with the status one of its tries returned.
enum loop_verdict {
  VERDICT_NONE,     // a try never returns it to this loop; the loop ends with it if one does
  VERDICT_END,      // stop trying and return the status
  VERDICT_RETRY,    // report the try (printwhat) and try again while tries remain
  VERDICT_SUCCESS,  // stop: the retrieval succeeded (the loop returns ST_OK)
  VERDICT_JUDGE     // the loop judges from what the try left (the response, the bytes held)
};

// How a row's message is written (always at LOG_UNLESS_QUIET).
enum status_message_form {
  MESSAGE_PLAIN,          // the text as it is
  MESSAGE_AFTER_BREAK,    // a bare "\n" at LOG_IF_VERBOSE first, then the text
  MESSAGE_FILE_AND_ERROR  // as MESSAGE_AFTER_BREAK, the text a format of the quoted local file
                          // name and the system error text
};

// One row of the status table.
struct status_info {
  retr_status status;
  int exit_class;       // internal class: 0 for ST_OK, 3..8 specific, 9 generic
  loop_verdict http;    // the HTTP loop's verdict
  loop_verdict ftp;     // the FTP loop's verdict
  const char *message;  // untranslated text the HTTP loop writes before it ends, or null
  status_message_form form;
};

// The row of `status`. A value outside the enumeration gets a row of its own: generic class,
// VERDICT_NONE in both loops, no message.
const status_info &status_info_for(int status);

// Writes the row's message as its form says, `local_file` filling a file form (errno, as it is on
// entry, gives the error text). Nothing for a row without a message.
void log_status_message(const status_info &row, const char *local_file);

// The internal class of a status: 0 for ST_OK, 3..8 for the specific classes, 9 for the generic
// class and for any value outside the enumeration.
int get_status_for_err(int status);
// Folds `status` into the accumulated exit status and returns it unchanged.
retr_status inform_exit_status(retr_status status);
// The accumulated status as the process exit code (the internal 9 reads as 1).
int get_exit_status();
// Logs "Giving up." when try `count` was the last of `tries` (0 = unlimited), else "Retrying.".
void printwhat(int count, int tries);
