// The FTP control channel: reading replies, formatting and logging requests, one routine per
// command that sends it, reads the reply and turns the reply's first digit into a retrieval
// status, the passive-mode reply parsers, the active-mode argument forms, the system type from
// SYST and the one-time-password answer at login.
//
// State: none; every routine works on the control connection it is given and never closes it
// (the session decides that by the status). Active-mode routines hand a listening socket to the
// caller, who owns it from then on; they close it themselves on every failure.
//
// Blocking: every routine that takes a descriptor writes and reads it under the `readtimeout`
// setting. The parsers (ftp_parse_*, ftp_reply_final_p, ftp_expected_bytes, ftp_process_type)
// are pure functions of a buffer and never block or log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exits.h"

struct ip_address;  // host.h

enum ftp_server_type {
  SERVER_UNIX = 0,
  SERVER_VMS = 1,
  SERVER_WINNT = 2,
  SERVER_MACOS = 3,
  SERVER_OS400 = 4,
  SERVER_OTHER = 5
};
enum ftp_unix_type { UNIX_L8 = 0, UNIX_MULTINET = 1, UNIX_OTHER = 2 };

// ---------------------------------------------------------------------------------------------
// Replies and requests

// Whether `line` ends a reply: three ASCII digits and a space as its first four characters.
bool ftp_reply_final_p(std::string_view line);
// Reads reply lines until one ends the reply, logging each (with `serverresponse`, else in the
// debug log); continuation lines are dropped. ST_FTP_REPLY_OK with the final line, without its
// line end, in `*respline`; ST_FTP_BAD_REPLY when the connection gives no more lines.
retr_status ftp_response(int fd, std::string *respline);
// The request "COMMAND value\r\n" (or "COMMAND\r\n" without a value). CR and LF in the value
// become spaces, so a value from a URL can never add a command. The request is logged as sent,
// except that a PASS request is shown as "PASS Turtle Power!" wherever it is logged.
std::string ftp_request(std::string_view command, std::optional<std::string_view> value);

// ---------------------------------------------------------------------------------------------
// Commands. Each returns ST_FTP_REPLY_OK when the command was accepted, ST_SEND_FAILED when the
// request could not be written, ST_FTP_BAD_REPLY when no reply came, or the refusal below.

// Reads the greeting, sends USER and PASS (answering an S/Key or OPIE challenge with the
// one-time password computed from `password`). ST_FTP_SERVER_ERROR for a greeting that is not
// 2xx, ST_FTP_LOGIN_REFUSED for a USER reply that is neither 2xx nor 3xx or a malformed
// challenge, ST_FTP_LOGIN_BAD for a PASS reply that is not 2xx.
retr_status ftp_login(int fd, const char *user, const char *password);

// Active mode: binds a listening socket on the control connection's local address and sends its
// address. On ST_FTP_REPLY_OK `*listen_fd` is that socket (the caller's, to fd_close).
// ST_BIND_ERROR when no socket could be made, ST_FTP_PORT_BAD when the server refused.
retr_status ftp_port(int fd, int *listen_fd);  // IPv4 only
retr_status ftp_lprt(int fd, int *listen_fd);  // IPv4 and IPv6
retr_status ftp_eprt(int fd, int *listen_fd);  // IPv4 and IPv6
// PORT for an IPv4 control connection; EPRT, then LPRT if refused, for IPv6. Logs "==> ..."
// unless `serverresponse`.
retr_status ftp_do_port(int fd, int *listen_fd);

// Passive mode: the address and port the server announced. ST_FTP_PASV_REFUSED when the reply
// is not 2xx, ST_FTP_PASV_UNPARSABLE when it does not parse. EPSV sets only the port.
retr_status ftp_pasv(int fd, ip_address *addr, int *port);
retr_status ftp_lpsv(int fd, ip_address *addr, int *port);
retr_status ftp_epsv(int fd, ip_address *addr, int *port);
// PASV for an IPv4 control connection; EPSV, then LPSV if refused, for IPv6. `*addr` starts as
// the control connection's peer address (what EPSV leaves in place).
retr_status ftp_do_pasv(int fd, ip_address *addr, int *port);

retr_status ftp_type(int fd, char type);         // refused: ST_FTP_BAD_TYPE
retr_status ftp_cwd(int fd, const char *dir);    // 5xx: ST_FTP_NO_SUCH; else ST_FTP_BAD_REPLY
retr_status ftp_rest(int fd, int64_t offset);    // not 3xx: ST_FTP_REST_FAILED
retr_status ftp_retr(int fd, const char *file);  // not 1xx: ST_FTP_NO_SUCH (5xx), BAD_REPLY
// "LIST -a", then "LIST" when that fails, each with `file` when given and each unless skipped.
// `*dash_a_used` tells which one succeeded. The result is that of the last request sent.
retr_status ftp_list(int fd, const char *file, bool skip_list_dash_a, bool skip_plain_list,
                     bool *dash_a_used);
// 5xx: ST_FTP_SERVER_ERROR; else the types ftp_parse_syst reads.
retr_status ftp_syst(int fd, ftp_server_type *server_type, ftp_unix_type *unix_type);
// The quoted directory of the reply replaces `*pwd`; 5xx or no quoted part: ST_FTP_SERVER_ERROR.
retr_status ftp_pwd(int fd, std::string *pwd);
// Always ST_FTP_REPLY_OK once a reply came; `*size` is 0 when the server does not know it.
retr_status ftp_size(int fd, const char *file, int64_t *size);

// ---------------------------------------------------------------------------------------------
// Pure helpers over reply texts and URL parameters

// "227 ... (h1,h2,h3,h4,p1,p2)": IPv4 address and port.
bool ftp_parse_pasv(std::string_view reply, ip_address *addr, int *port);
// "228 ... (family,length,bytes...,2,p1,p2)" for IPv4 or IPv6.
bool ftp_parse_lpsv(std::string_view reply, ip_address *addr, int *port);
// "229 ... (|||port|)" with any printable delimiter: the port only.
bool ftp_parse_epsv(std::string_view reply, int *port);
// The system type and Unix subtype a SYST reply names.
void ftp_parse_syst(std::string_view reply, ftp_server_type *server_type, ftp_unix_type *unix_type);
// The directory between the first pair of double quotes; none when there is no such text.
std::optional<std::string> ftp_parse_pwd(std::string_view reply);
// The size a SIZE reply gives; 0 for a 5xx reply or one that does not convert.
int64_t ftp_parse_size(std::string_view reply);

enum skey_challenge { SKEY_NONE, SKEY_MALFORMED, SKEY_FOUND };
// Whether a USER reply is an S/Key or OPIE challenge ("331 s/key " or "331 opiekey ", any case,
// then the sequence number and a space); on SKEY_FOUND the number and the seed (the rest of the
// line) are stored.
skey_challenge ftp_parse_skey_challenge(std::string_view reply, int *sequence, std::string *seed);

// The transfer type for a URL's `params`: the character after "type=" upper-cased, else 'I'.
char ftp_process_type(const std::optional<std::string> &params);
// The count of a "(1234 bytes)" announcement in `reply`, or 0.
int64_t ftp_expected_bytes(std::string_view reply);

// The active-mode arguments for `addr` and `port`: PORT's six numbers (IPv4), LPRT's long form,
// EPRT's "|family|address|port|".
std::string ip_address_to_port_repr(const ip_address &addr, int port);
std::string ip_address_to_lprt_repr(const ip_address &addr, int port);
std::string ip_address_to_eprt_repr(const ip_address &addr, int port);
