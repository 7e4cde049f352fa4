// Mapping of retrieval statuses to exit classes and the accumulated exit status of the run.
#include "exits.h"

#include "log.h"

namespace {

constexpr int INTERNAL_GENERIC = 9;
int final_exit_status = 0;

}  // namespace

int get_status_for_err(int status) {
  switch (status) {
    case ST_OK:
      return EXIT_CLASS_OK;
    case ST_FILE_OPEN_ERROR:
    case ST_FILE_APPEARED:
    case ST_FILE_WRITE_ERROR:
    case ST_BODY_FILE_MISSING:
    case ST_SEND_FAILED:
    case ST_UNLINK_FAILED:
    case ST_CLOSE_FAILED:
      return EXIT_CLASS_IO;
    case ST_UNSET:
    case ST_HOST_UNRESOLVED:
    case ST_SOCKET_ERROR:
    case ST_CONNECT_RETRYABLE:
    case ST_TLS_FAILED:
    case ST_CONNECT_FATAL:
    case ST_FTP_BAD_REPLY:
    case ST_FTP_PASV_UNPARSABLE:
    case ST_TRIES_EXHAUSTED:
      return EXIT_CLASS_NETWORK;
    case ST_CERT_REJECTED:
      return EXIT_CLASS_SSL;
    case ST_FTP_LOGIN_BAD:
    case ST_FTP_LOGIN_REFUSED:
    case ST_AUTH_FAILED:
      return EXIT_CLASS_AUTH;
    case ST_NO_RESPONSE:
    case ST_HEAD_READ_ERROR:
    case ST_AUTH_ATTR_MISSING:
      return EXIT_CLASS_PROTOCOL;
    case ST_FTP_PORT_BAD:
    case ST_BIND_ERROR:
    case ST_FTP_NO_SUCH:
    case ST_FTP_BAD_TYPE:
    case ST_FTP_SERVER_ERROR:
    case ST_FTP_TRANSFER_CUT:
    case ST_FTP_REST_FAILED:
    case ST_SERVER_ERROR_REPLY:
    case ST_FTP_PASV_REFUSED:
    case ST_RANGE_MISMATCH:
    case ST_PATTERN_ERROR:
    case ST_BAD_PROXY:
      return EXIT_CLASS_SERVER;
    default:
      return INTERNAL_GENERIC;
  }
}

retr_status inform_exit_status(retr_status status) {
  int e = get_status_for_err(status);
  if (e != 0 && (final_exit_status == 0 || e < final_exit_status)) final_exit_status = e;
  return status;
}

int get_exit_status() {
  return final_exit_status == INTERNAL_GENERIC ? EXIT_CLASS_GENERIC : final_exit_status;
}

void printwhat(int count, int tries) {
  logputs(LOG_IF_VERBOSE, count == tries ? _("Giving up.\n\n") : _("Retrying.\n\n"));
}
