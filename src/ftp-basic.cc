// FTP control commands: replies, requests, one routine per command, and the passive and active
// address forms.
//
// Module state: none. Requests and replies live for one call; the listening socket of an
// active-mode command belongs to the caller once the command succeeded.
#include "ftp-basic.h"

#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "connect.h"
#include "ftp-opie.h"
#include "host.h"
#include "log.h"
#include "options.h"
#include "transfer.h"
#include "utils.h"

namespace {

// Sends `command` with `value`; false when the write failed.
bool send_request(int fd, std::string_view command, std::optional<std::string_view> value) {
  // Building the request also logs it, so the log shows a command even when the write below fails.
  std::string request = ftp_request(command, value);
  return fd_write(fd, request.data(), static_cast<int>(request.size()), -1) > 0;
}

// Sends the request and reads the reply into `*reply`; ST_FTP_REPLY_OK when both went well.
retr_status exchange(int fd, std::string_view command, std::optional<std::string_view> value,
                     std::string *reply) {
  // The two failures stay distinct because ftp_list gives up on a failed send but tries its next
  // form after a failed read. ST_FTP_REPLY_OK says only that a final reply arrived, which may be a
  // 5xx; each caller judges the first digit itself.
  if (!send_request(fd, command, value)) return ST_SEND_FAILED;
  return ftp_response(fd, reply);
}

bool first_digit_p(const std::string &reply, char digit) {
  return !reply.empty() && reply[0] == digit;
}

// A reply run of decimal digits starting at `*pos`, wrapped to 8 bits as the old address forms
// expect; `*pos` moves past it.
int read_byte(std::string_view text, size_t *pos) {
  // Masking at each digit gives the same result as one modulo 256 at the end and keeps the value
  // small: "300" goes 3, 30, 44. Without any digit the result is 0 and `*pos` stays, so an empty
  // field reads as 0.
  unsigned value = 0;
  for (; *pos < text.size() && ascii_digit_p(text[*pos]); ++*pos)
    value = (value * 10 + (text[*pos] - '0')) & 0xff;
  return static_cast<int>(value);
}

// A run of decimal digits as a count, saturating instead of overflowing.
int read_count(std::string_view text, size_t *pos) {
  // The clamp is applied at every digit, so the next multiplication starts from INT_MAX at most
  // and fits in 64 bits. Without digits the result is 0 and `*pos` does not move.
  int64_t value = 0;
  for (; *pos < text.size() && ascii_digit_p(text[*pos]); ++*pos)
    value = std::min<int64_t>(value * 10 + (text[*pos] - '0'), INT_MAX);
  return static_cast<int>(value);
}

// Moves `*pos` only when the comma is there; the end of the text counts as a missing comma.
bool take_comma(std::string_view text, size_t *pos) {
  if (*pos >= text.size() || text[*pos] != ',') return false;
  ++*pos;
  return true;
}

// The position of the first digit from the fifth character on, or npos.
size_t first_digit_after_code(std::string_view reply) {
  // Index 4 lies past the three-digit code and its separator, so the "227" of a reply is not
  // mistaken for the address. The numbers are found with or without a parenthesis before them.
  for (size_t i = 4; i < reply.size(); i++)
    if (ascii_digit_p(reply[i])) return i;
  return std::string_view::npos;
}

// The address of the control connection's `side`, or false.
bool control_address(int fd, ip_address *addr, int side) {
  return socket_ip_address(fd, addr, side);
}

using port_formatter = std::string (*)(const ip_address &, int);

// The shared body of PORT, LPRT and EPRT.
retr_status send_active(int fd, const char *command, port_formatter format, int *listen_fd) {
  // The listener has to exist before the command is sent, because the argument names its port. It
  // is bound to the local address of the control connection, and `format` alone makes the
  // difference between the three commands.
  ip_address local;
  if (!control_address(fd, &local, SIDE_LOCAL)) return ST_BIND_ERROR;
  int port = 0;
  int sock = bind_local(&local, &port);
  if (sock < 0) return ST_BIND_ERROR;
  std::string reply;
  retr_status status = exchange(fd, command, format(local, port), &reply);
  // Any reply outside 2xx, temporary ones included, becomes ST_FTP_PORT_BAD, the status on which
  // ftp_do_port moves from EPRT to LPRT.
  if (status == ST_FTP_REPLY_OK && !first_digit_p(reply, '2')) status = ST_FTP_PORT_BAD;
  if (status != ST_FTP_REPLY_OK) {
    // Covers failed sends and reads as well as refusals, so the listener does not outlive a failed
    // command and `*listen_fd` keeps its old value.
    fd_close(sock);
    return status;
  }
  *listen_fd = sock;
  return ST_FTP_REPLY_OK;
}

void note_command(const char *text) {
  // With `serverresponse` set, ftp_request already prints the full command, so the short progress
  // text is left out.
  if (!opt.serverresponse) logputs(LOG_IF_VERBOSE, text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Replies and requests

bool ftp_reply_final_p(std::string_view line) {
  // The length test guards the four accesses. "230 Done" is final, while "230-Welcome" and an
  // indented line belong to a longer reply.
  return line.size() >= 4 && ascii_digit_p(line[0]) && ascii_digit_p(line[1]) &&
         ascii_digit_p(line[2]) && line[3] == ' ';
}

// Reads until a final line. The earlier lines of a multi-line reply are logged and dropped, so
// callers see just the last one, without its line ending. `*respline` is untouched on failure.
retr_status ftp_response(int fd, std::string *respline) {
  for (;;) {
    std::optional<std::string> line = fd_read_line(fd);
    if (!line) return ST_FTP_BAD_REPLY;
    // The newline has to go first: a line ends in "\r\n", and the "\r" is last only once the "\n"
    // is gone. A lone "\n" is accepted too.
    if (!line->empty() && line->back() == '\n') line->pop_back();
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (opt.serverresponse)
      logprintf(LOG_UNLESS_QUIET, "%s\n", escnonprint(line->c_str()));
    else
      debug_logprintf("%s\n", escnonprint(line->c_str()));
    if (ftp_reply_final_p(*line)) {
      *respline = std::move(*line);
      return ST_FTP_REPLY_OK;
    }
  }
}

// An absent value gives the bare command, as in "PWD\r\n", whereas an empty one still adds the
// space after it.
std::string ftp_request(std::string_view command, std::optional<std::string_view> value) {
  bool pass = command == "PASS";
  std::string request(command);
  if (value) {
    std::string clean(*value);
    bool changed = false;
    // A line break inside a value would end the command early and make the server read the rest as
    // another one. Replacing each character with a blank keeps the length: "a\r\nb" becomes "a",
    // two blanks and "b".
    for (char &c : clean)
      if (c == '\r' || c == '\n') {
        c = ' ';
        changed = true;
      }
    // This message quotes the value before and after the change, so it is left out for PASS. The
    // two quote_n slots let both quoted texts exist within one call.
    if (changed && !pass) {
      std::string cmd(command);
      debug_logprintf("\nDetected newlines in %s \"%s\"; changing to %s \"%s\"\n", cmd.c_str(),
                      quote_n(0, *value), cmd.c_str(), quote_n(1, clean));
    }
    request += ' ';
    request += clean;
  }
  request += "\r\n";
  // The password never reaches the log, whatever the command's spelling.
  bool secret = ascii_istarts_with(request, "PASS");
  // The request still ends in "\r\n" here, so the "\n" of the format leaves an empty line after
  // it; the fixed password text carries two newlines to look the same.
  if (opt.serverresponse) {
    if (secret)
      logputs(LOG_ALWAYS_SHOWN, "--> PASS Turtle Power!\n\n");
    else
      logprintf(LOG_ALWAYS_SHOWN, "--> %s\n", request.c_str());
  } else if (secret) {
    debug_logprintf("\n--> PASS Turtle Power!\n\n");
  } else {
    debug_logprintf("\n--> %s\n", request.c_str());
  }
  return request;
}

// ---------------------------------------------------------------------------------------------
// Login

skey_challenge ftp_parse_skey_challenge(std::string_view reply, int *sequence, std::string *seed) {
  // Each prefix includes its final blank, so the count starts right behind it. "331 s/key 99
  // ke1234" gives sequence 99 and seed "ke1234"; the seed is the whole rest of the line.
  static const std::string_view prefixes[] = {"331 s/key ", "331 opiekey "};
  for (std::string_view prefix : prefixes) {
    if (!ascii_istarts_with(reply, prefix)) continue;
    size_t pos = prefix.size();
    int number = read_count(reply, &pos);
    // The outputs are set after this test, so a malformed challenge leaves them as they were.
    if (pos >= reply.size() || reply[pos] != ' ') return SKEY_MALFORMED;
    *sequence = number;
    *seed = std::string(reply.substr(pos + 1));
    return SKEY_FOUND;
  }
  return SKEY_NONE;
}

retr_status ftp_login(int fd, const char *user, const char *password) {
  std::string reply;
  // The server greets first, without being asked. Its greeting has to be read before USER is sent,
  // or it would be taken for the answer to USER.
  retr_status status = ftp_response(fd, &reply);
  if (status != ST_FTP_REPLY_OK) return status;
  if (!first_digit_p(reply, '2')) return ST_FTP_SERVER_ERROR;

  if ((status = exchange(fd, "USER", user, &reply)) != ST_FTP_REPLY_OK) return status;
  // A 2xx reply to USER means that the server wants no password, so PASS is not sent at all.
  if (first_digit_p(reply, '2')) return ST_FTP_REPLY_OK;
  // The status table makes the FTP loop retry after ST_FTP_LOGIN_REFUSED but stop after
  // ST_FTP_LOGIN_BAD, so a refusal at this stage is temporary and one after PASS is final.
  if (!first_digit_p(reply, '3')) return ST_FTP_LOGIN_REFUSED;

  std::string response = password;
  int sequence = 0;
  std::string seed;
  switch (ftp_parse_skey_challenge(reply, &sequence, &seed)) {
    case SKEY_MALFORMED:
      // Returning here keeps the plain password from being sent in answer to a challenge that
      // could not be read.
      return ST_FTP_LOGIN_REFUSED;
    case SKEY_FOUND:
      // The computed answer takes the place of the password as the argument of PASS.
      response = skey_response(sequence, seed, password);
      break;
    case SKEY_NONE:
      break;
  }
  if ((status = exchange(fd, "PASS", response, &reply)) != ST_FTP_REPLY_OK) return status;
  return first_digit_p(reply, '2') ? ST_FTP_REPLY_OK : ST_FTP_LOGIN_BAD;
}

// ---------------------------------------------------------------------------------------------
// Active mode

std::string ip_address_to_port_repr(const ip_address &addr, int port) {
  const unsigned char *a = addr.address;
  return aprintf("%d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], port / 256, port % 256);
}

std::string ip_address_to_lprt_repr(const ip_address &addr, int port) {
  const unsigned char *a = addr.address;
  if (addr.family == AF_INET)
    return aprintf("%d,%d,%d,%d,%d,%d,%d,%d,%d", 4, 4, a[0], a[1], a[2], a[3], 2, port / 256,
                   port % 256);
  std::string text = "6,16";
  for (int i = 0; i < 16; i++) text += aprintf(",%d", a[i]);
  return text + aprintf(",%d,%d,%d", 2, port / 256, port % 256);
}

std::string ip_address_to_eprt_repr(const ip_address &addr, int port) {
  return aprintf("|%d|%s|%d|", addr.family == AF_INET ? 1 : 2, print_address(&addr), port);
}

retr_status ftp_port(int fd, int *listen_fd) {
  ip_address local;
  // PORT has room for four address bytes only, hence the assertion. When the address cannot be
  // read, send_active meets the same failure and reports ST_BIND_ERROR.
  if (control_address(fd, &local, SIDE_LOCAL)) assert(local.family == AF_INET);
  return send_active(fd, "PORT", ip_address_to_port_repr, listen_fd);
}

retr_status ftp_lprt(int fd, int *listen_fd) {
  return send_active(fd, "LPRT", ip_address_to_lprt_repr, listen_fd);
}

retr_status ftp_eprt(int fd, int *listen_fd) {
  return send_active(fd, "EPRT", ip_address_to_eprt_repr, listen_fd);
}

// The peer's family picks the command: PORT for IPv4, EPRT and then LPRT for IPv6. Any other
// family aborts the process.
retr_status ftp_do_port(int fd, int *listen_fd) {
  ip_address peer;
  if (!control_address(fd, &peer, SIDE_PEER)) return ST_BIND_ERROR;
  if (peer.family == AF_INET) {
    note_command("==> PORT ... ");
    return ftp_port(fd, listen_fd);
  }
  if (peer.family != AF_INET6) abort();
  note_command("==> EPRT ... ");
  retr_status status = ftp_eprt(fd, listen_fd);
  // Only a refusal by the server leads on to LPRT; errors of binding, sending or reading end here.
  // The refused EPRT has closed its listener, and LPRT opens a new one.
  if (status != ST_FTP_PORT_BAD) return status;
  note_command("==> LPRT ... ");
  return ftp_lprt(fd, listen_fd);
}

// ---------------------------------------------------------------------------------------------
// Passive mode

bool ftp_parse_pasv(std::string_view reply, ip_address *addr, int *port) {
  size_t pos = first_digit_after_code(reply);
  if (pos == std::string_view::npos) return false;
  int numbers[6];
  for (int i = 0; i < 6; i++) {
    numbers[i] = read_byte(reply, &pos);
    // Only the first five numbers need a comma after them; what follows the sixth is not looked
    // at.
    if (i < 5 && !take_comma(reply, &pos)) return false;
  }
  *addr = ip_address{};
  addr->family = AF_INET;
  for (int i = 0; i < 4; i++) addr->address[i] = static_cast<unsigned char>(numbers[i]);
  *port = numbers[4] * 256 + numbers[5];
  return true;
}

bool ftp_parse_lpsv(std::string_view reply, ip_address *addr, int *port) {
  size_t pos = first_digit_after_code(reply);
  if (pos == std::string_view::npos) return false;
  // Read with read_count, not read_byte, so that a family of 260 is refused instead of wrapping to
  // 4.
  int family = read_count(reply, &pos);
  if ((family != 4 && family != 6) || !take_comma(reply, &pos)) return false;
  int length = read_count(reply, &pos);
  // The length has to fit the family exactly, which also keeps the loop below within the sixteen
  // address bytes.
  if (length > 16 || length != (family == 4 ? 4 : 16) || !take_comma(reply, &pos)) return false;
  // Filled aside and copied at the end, so a reply that breaks off halfway leaves the caller's
  // address alone.
  ip_address parsed{};
  parsed.family = family == 4 ? AF_INET : AF_INET6;
  for (int i = 0; i < length; i++) {
    parsed.address[i] = static_cast<unsigned char>(read_byte(reply, &pos));
    // The last address byte needs its comma too, because the port length follows it.
    if (!take_comma(reply, &pos)) return false;
  }
  int port_length = read_count(reply, &pos);
  if (port_length >= 3 || !take_comma(reply, &pos)) return false;
  int high = read_byte(reply, &pos);
  if (!take_comma(reply, &pos)) return false;
  int low = read_byte(reply, &pos);
  *addr = parsed;
  *port = high * 256 + low;
  debug_logprintf("lpsv addr is: %s\n", print_address(addr));
  debug_logprintf("tmpprt[0] is: %d\n", high);
  debug_logprintf("tmpprt[1] is: %d\n", low);
  debug_logprintf("*port is: %d\n", *port);
  return true;
}

bool ftp_parse_epsv(std::string_view reply, int *port) {
  // Expects the form "(|||1025|)": three equal delimiters, the port, the delimiter again and the
  // closing parenthesis. The delimiter may be any character from '!' to '~', and the reply chooses
  // it.
  size_t pos = reply.find('(');
  if (pos == std::string_view::npos || pos + 3 >= reply.size()) return false;
  char delim = reply[pos + 1];
  if (delim < '!' || delim > '~') return false;
  if (reply[pos + 2] != delim || reply[pos + 3] != delim) return false;
  pos += 4;
  int value = read_count(reply, &pos);
  if (pos + 1 >= reply.size() || reply[pos] != delim || reply[pos + 1] != ')') return false;
  // A port no TCP connection can have (read_count saturates far above it).
  if (value > 65535) return false;
  *port = value;
  return true;
}

namespace {

using pasv_parser = bool (*)(std::string_view, ip_address *, int *);

// Gives ftp_parse_epsv the signature send_passive needs. The reply names no address, so that
// parameter is ignored and the caller's address stays as it was.
bool parse_epsv_reply(std::string_view reply, ip_address *, int *port) {
  debug_logprintf("respline is %s\n", std::string(reply).c_str());
  return ftp_parse_epsv(reply, port);
}

retr_status send_passive(int fd, const char *command, pasv_parser parse, ip_address *addr,
                         int *port) {
  std::string reply;
  retr_status status = exchange(fd, command, std::nullopt, &reply);
  if (status != ST_FTP_REPLY_OK) return status;
  // A refusal and an unreadable 2xx reply are kept apart: ftp_do_pasv tries LPSV after the first
  // but not after the second.
  if (!first_digit_p(reply, '2')) return ST_FTP_PASV_REFUSED;
  return parse(reply, addr, port) ? ST_FTP_REPLY_OK : ST_FTP_PASV_UNPARSABLE;
}

}  // namespace

retr_status ftp_pasv(int fd, ip_address *addr, int *port) {
  return send_passive(fd, "PASV", ftp_parse_pasv, addr, port);
}

retr_status ftp_lpsv(int fd, ip_address *addr, int *port) {
  return send_passive(fd, "LPSV", ftp_parse_lpsv, addr, port);
}

retr_status ftp_epsv(int fd, ip_address *addr, int *port) {
  return send_passive(fd, "EPSV", parse_epsv_reply, addr, port);
}

retr_status ftp_do_pasv(int fd, ip_address *addr, int *port) {
  // Besides choosing the command, this fills in the address that an EPSV reply leaves out: the
  // data connection then goes to the peer of the control connection. PASV and LPSV overwrite it
  // when they succeed.
  if (!control_address(fd, addr, SIDE_PEER)) return ST_FTP_PASV_UNPARSABLE;
  if (addr->family == AF_INET) {
    note_command("==> PASV ... ");
    return ftp_pasv(fd, addr, port);
  }
  if (addr->family != AF_INET6) abort();
  note_command("==> EPSV ... ");
  retr_status status = ftp_epsv(fd, addr, port);
  if (status != ST_FTP_PASV_REFUSED) return status;
  note_command("==> LPSV ... ");
  return ftp_lpsv(fd, addr, port);
}

// ---------------------------------------------------------------------------------------------
// The other commands

retr_status ftp_type(int fd, char type) {
  std::string reply;
  retr_status status = exchange(fd, "TYPE", std::string_view(&type, 1), &reply);
  if (status != ST_FTP_REPLY_OK) return status;
  return first_digit_p(reply, '2') ? ST_FTP_REPLY_OK : ST_FTP_BAD_TYPE;
}

retr_status ftp_cwd(int fd, const char *dir) {
  std::string reply;
  retr_status status = exchange(fd, "CWD", dir, &reply);
  if (status != ST_FTP_REPLY_OK) return status;
  // The status table ends the FTP loop on ST_FTP_NO_SUCH and retries on ST_FTP_BAD_REPLY, so a 5xx
  // is final while a 4xx gets another try.
  if (first_digit_p(reply, '5')) return ST_FTP_NO_SUCH;
  return first_digit_p(reply, '2') ? ST_FTP_REPLY_OK : ST_FTP_BAD_REPLY;
}

retr_status ftp_rest(int fd, int64_t offset) {
  std::string reply;
  retr_status status = exchange(fd, "REST", number_to_static_string(offset), &reply);
  if (status != ST_FTP_REPLY_OK) return status;
  // Success is a 3xx here, as the server is waiting for the transfer command that uses the offset.
  return first_digit_p(reply, '3') ? ST_FTP_REPLY_OK : ST_FTP_REST_FAILED;
}

retr_status ftp_retr(int fd, const char *file) {
  std::string reply;
  retr_status status = exchange(fd, "RETR", file, &reply);
  if (status != ST_FTP_REPLY_OK) return status;
  if (first_digit_p(reply, '5')) return ST_FTP_NO_SUCH;
  // A 1xx reply announces the transfer. The reply that closes it is not read here and is still to
  // come on the control connection.
  return first_digit_p(reply, '1') ? ST_FTP_REPLY_OK : ST_FTP_BAD_REPLY;
}

retr_status ftp_list(int fd, const char *file, bool skip_list_dash_a, bool skip_plain_list,
                     bool *dash_a_used) {
  static const char *const commands[] = {"LIST -a", "LIST"};
  // This value is returned when both forms are skipped and nothing is sent.
  retr_status status = ST_FTP_BAD_REPLY;
  int first = 0;
  if (skip_list_dash_a) {
    debug_logprintf("(skipping \"LIST -a\")");
    first = 1;
  }
  for (int i = first; i < 2; i++) {
    if (i == 1 && skip_plain_list) {
      debug_logprintf("(skipping \"LIST\")");
      break;
    }
    std::string request = commands[i];
    if (file && *file) (request += ' ') += file;
    // The words of the command travel as one request; only the file name is a value.
    std::string_view name(request);
    // "LIST -a dir" is split into "LIST" and "-a dir". ftp_request puts the blank back, so the
    // server sees the same text, but the file name has passed through the replacement of line
    // breaks.
    size_t space = name.find(' ');
    std::string reply;
    status = space == std::string_view::npos
                 ? exchange(fd, name, std::nullopt, &reply)
                 : exchange(fd, name.substr(0, space), name.substr(space + 1), &reply);
    if (status == ST_SEND_FAILED) return status;
    // After a failed read the next form is still tried; if there is none, this status is the
    // result.
    if (status != ST_FTP_REPLY_OK) continue;
    if (first_digit_p(reply, '1')) {
      *dash_a_used = i == 0;
      return ST_FTP_REPLY_OK;
    }
    status = first_digit_p(reply, '5') ? ST_FTP_NO_SUCH : ST_FTP_BAD_REPLY;
  }
  return status;
}

void ftp_parse_syst(std::string_view reply, ftp_server_type *server_type,
                    ftp_unix_type *unix_type) {
  *unix_type = UNIX_OTHER;
  // The second word, the first being the reply code.
  size_t start = reply.find_first_not_of(' ', reply.find(' '));
  std::string_view word;
  // Without a blank, or with nothing but blanks after the code, the word stays empty, matches no
  // name and gives SERVER_OTHER.
  if (reply.find(' ') != std::string_view::npos && start != std::string_view::npos) {
    size_t end = reply.find(' ', start);
    word = reply.substr(start, end == std::string_view::npos ? end : end - start);
  }
  if (ascii_iequals(word, "VMS"))
    *server_type = SERVER_VMS;
  else if (ascii_iequals(word, "UNIX"))
    *server_type = SERVER_UNIX;
  else if (ascii_iequals(word, "WINDOWS_NT") || ascii_iequals(word, "WINDOWS2000"))
    *server_type = SERVER_WINNT;
  else if (ascii_iequals(word, "MACOS"))
    *server_type = SERVER_MACOS;
  else if (ascii_iequals(word, "OS/400"))
    *server_type = SERVER_OS400;
  else
    *server_type = SERVER_OTHER;
  if (*server_type != SERVER_UNIX) return;
  // Compared with the whole reply, code included. A UNIX server with any other text keeps the
  // UNIX_OTHER set at the start.
  if (ascii_istarts_with(reply, "215 UNIX Type: L8"))
    *unix_type = UNIX_L8;
  else if (ascii_istarts_with(reply, "215 UNIX MultiNet Unix Emulation V5.3(93)"))
    *unix_type = UNIX_MULTINET;
}

retr_status ftp_syst(int fd, ftp_server_type *server_type, ftp_unix_type *unix_type) {
  std::string reply;
  retr_status status = exchange(fd, "SYST", std::nullopt, &reply);
  if (status != ST_FTP_REPLY_OK) return status;
  // Only a 5xx counts as a refusal; any other reply is parsed, and the two outputs are set just in
  // that case.
  if (first_digit_p(reply, '5')) return ST_FTP_SERVER_ERROR;
  ftp_parse_syst(reply, server_type, unix_type);
  return ST_FTP_REPLY_OK;
}

std::optional<std::string> ftp_parse_pwd(std::string_view reply) {
  // `257 "/pub" is current` gives "/pub". Without a closing quote the rest of the line is taken;
  // without any quote, or with nothing after the quotes, there is no result.
  size_t open = reply.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  // As a split at every quote that drops empty parts: quotes in a row count as one.
  size_t start = reply.find_first_not_of('"', open);
  if (start == std::string_view::npos) return std::nullopt;
  size_t end = reply.find('"', start);
  return std::string(reply.substr(start, end == std::string_view::npos ? end : end - start));
}

retr_status ftp_pwd(int fd, std::string *pwd) {
  std::string reply;
  retr_status status = exchange(fd, "PWD", std::nullopt, &reply);
  if (status != ST_FTP_REPLY_OK) return status;
  if (first_digit_p(reply, '5')) return ST_FTP_SERVER_ERROR;
  std::optional<std::string> dir = ftp_parse_pwd(reply);
  if (!dir) return ST_FTP_SERVER_ERROR;
  *pwd = std::move(*dir);
  return ST_FTP_REPLY_OK;
}

int64_t ftp_parse_size(std::string_view reply) {
  // The length test has to precede substr(4), which skips the code and its blank: "213 2048" gives
  // 2048. Zero stands for an unknown size.
  if (reply.empty() || reply[0] == '5' || reply.size() <= 4) return 0;
  std::string digits(reply.substr(4));
  // strtoll sets errno on overflow but does not clear it on success, so an older error would make
  // a good size look unknown.
  errno = 0;
  long long size = strtoll(digits.c_str(), nullptr, 10);
  // A negative count is as unknown as an unconvertible one.
  if (errno != 0 || size < 0) return 0;
  return size;
}

retr_status ftp_size(int fd, const char *file, int64_t *size) {
  *size = 0;
  std::string reply;
  // A refused SIZE still returns ST_FTP_REPLY_OK, with `*size` 0, so a caller cannot tell an
  // unknown size from an empty file.
  retr_status status = exchange(fd, "SIZE", file, &reply);
  if (status != ST_FTP_REPLY_OK) return status;
  *size = ftp_parse_size(reply);
  return ST_FTP_REPLY_OK;
}

// ---------------------------------------------------------------------------------------------
// URL parameters and announcements

char ftp_process_type(const std::optional<std::string> &params) {
  // The length test makes sure that a character follows "type=", so index 5 exists. "type=a" gives
  // 'A'; missing or other parameters give 'I', the binary type.
  if (params && params->size() > 5 && ascii_istarts_with(*params, "type="))
    return static_cast<char>(toupper(static_cast<unsigned char>((*params)[5])));
  return 'I';
}

int64_t ftp_expected_bytes(std::string_view reply) {
  // Tries each parenthesis in turn: in "150 Opening a(2).txt (77 bytes)" the 2 is not followed by
  // "byte", so the search goes on and returns 77.
  for (size_t pos = reply.find('('); pos != std::string_view::npos; pos = reply.find('(', pos)) {
    pos++;
    size_t digits_start = pos;
    int64_t value = 0;
    for (; pos < reply.size() && ascii_digit_p(reply[pos]); pos++) {
      // Saturates without overflowing: a hostile count may have any number of digits.
      int digit = reply[pos] - '0';
      // The bound is tested before multiplying. Once the value reaches the cap of INT64_MAX / 10
      // it exceeds the bound for every digit and stays there.
      value = value > (INT64_MAX / 10 - digit) / 10 ? INT64_MAX / 10 : value * 10 + digit;
    }
    // `pos` is already past this parenthesis, so the next search moves on and the loop ends.
    if (pos == digits_start) continue;
    while (pos < reply.size() && ascii_space_p(reply[pos])) pos++;
    if (ascii_istarts_with(reply.substr(pos), "byte")) return value;
  }
  return 0;
}
