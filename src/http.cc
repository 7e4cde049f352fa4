// The HTTP client: one transaction and the retry loop around it, on the message layer of
// http-message.
//
// Module state: the single kept-alive connection `pconn` (its socket, endpoint host and port, TLS
// flag, whether the peer is an IPv6 address, whether an NTLM exchange authorized it). A
// transaction owns the connection it opens until it hands it over there, when the answer allows
// reuse; later transactions to the same endpoint use it after checking that the peer has not
// closed it. When the run has a recorder (recorder.h), every request and answer of a transaction
// goes to it, saved or not. Everything else lives for one call.
#include "http.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "build_info.h"
#include "connect.h"
#include "convert.h"
#include "cookies.h"
#include "files.h"
#include "host.h"
#include "http-auth.h"
#include "http-message.h"
#include "iri.h"
#include "log.h"
#include "netrc.h"
#include "openssl.h"
#include "options.h"
#include "progress.h"
#include "recorder.h"
#include "spider.h"
#include "transfer.h"
#include "url.h"
#include "utils.h"

namespace {

// The text for the header line of a message that names the request: any password masked.
std::string display_url(const url &u) { return url_string(u, URL_MASK_PASSWORD); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The kept-alive connection

namespace {

struct persistent_connection {
  bool active = false;
  unique_socket sock;
  std::string host;
  int port = 0;
  bool tls = false;
  bool peer_ipv6 = false;   // asked once: a connection's peer never changes
  std::optional<ip_address> peer;  // its address, once an archived exchange has asked for it
  bool authorized = false;  // an NTLM exchange succeeded on it
  ntlm_data ntlm;           // the NTLM exchange on it
};

persistent_connection pconn;

void invalidate_persistent() {
  debug_logprintf("Disabling further reuse of socket %d.\n", pconn.sock.get());
  pconn = persistent_connection{};  // closes the socket
}

bool persistent_socket_p(int fd) { return pconn.active && fd >= 0 && pconn.sock.get() == fd; }

bool persistent_available_p(const std::string &host, int port, bool tls, bool *lookup_failed) {
  if (!pconn.active || tls != pconn.tls || port != pconn.port) return false;
  if (!ascii_iequals(host, pconn.host)) {
    // A TLS session is bound to the name it was opened for.
    if (tls) return false;
    ip_address peer;
    if (!socket_ip_address(pconn.sock.get(), &peer, SIDE_PEER)) {
      invalidate_persistent();
      return false;
    }
    address_list_ptr al = lookup_host(host, 0);
    if (!al) {
      *lookup_failed = true;
      return false;
    }
    if (!address_list_contains(al.get(), &peer)) return false;
  }
  if (!test_socket_open(pconn.sock.get())) {
    invalidate_persistent();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// One transaction

// What one gethttp call knows about its exchange. Lives on gethttp's stack; `resp` views `head`.
struct transaction {
  transaction(const url &u_, const url &name_url_, xfer_stat &hs_, int *dt_, const url *proxy_,
              iri &i_)
      : u(u_), name_url(name_url_), hs(hs_), dt(dt_), proxy(proxy_), i(i_) {}

  const url &u;
  const url &name_url;  // the URL the local name derives from
  xfer_stat &hs;
  int *dt;
  const url *proxy;
  iri &i;

  bool tls = false;
  bool head_only = false;
  bool inhibit_keep_alive = false;
  bool keep_alive = false;
  int sock = -1;              // the connection in use: `owned`, or the kept-alive one (pconn)
  unique_socket owned;        // a connection this transaction opened and has not handed to pconn
  std::string endpoint_host;  // where the kept-alive connection is registered
  int endpoint_port = 0;

  const recorder *rec = nullptr;   // the archive's recorder, null while archiving is off
  std::optional<ip_address> peer;  // the address the request went to (recorded without a proxy)

  request req;
  std::optional<std::string> user, password;
  auth_exchange auth;
  std::optional<std::string> proxy_auth;  // Basic value for the proxy, until sent
  int64_t body_size = 0;

  std::string head;
  response resp;
  int status = 0;
  int64_t contlen = -1;
  int64_t contrange = 0;
  bool has_range = false;
  bool range_invalid = false;
  int64_t range_total = -1;
  int64_t unsatisfied_total = -1;  // the N of a 416's "bytes */N"
  bool chunked = false;
  std::string type;
};

// Hands the transaction's connection to pconn for later transactions (replacing any other kept
// there); nothing when pconn has it already.
void register_persistent(transaction &t) {
  if (pconn.active) {
    if (pconn.sock.get() == t.sock) return;
    invalidate_persistent();
  }
  pconn.active = true;
  pconn.sock = std::move(t.owned);
  pconn.host = t.endpoint_host;
  pconn.port = t.endpoint_port;
  pconn.tls = t.tls;
  pconn.peer_ipv6 = socket_family(t.sock, SIDE_PEER) == AF_INET6;
  pconn.peer = t.peer;
  pconn.authorized = false;
  debug_logprintf("Registered socket %d for persistent reuse.\n", t.sock);
}

// Closes the transaction's connection, and stops reusing it when it is the kept-alive one.
void close_connection(transaction &t) {
  if (persistent_socket_p(t.sock))
    invalidate_persistent();
  else
    t.owned.reset();
  t.sock = -1;
}

// Closes the connection unless it is kept alive.
void finish(transaction &t) {
  if (!t.keep_alive) close_connection(t);
  t.sock = -1;
}

void invalidate(transaction &t) {
  int saved = errno;
  close_connection(t);
  errno = saved;
}

// Reads and drops the body of an answer whose body is not wanted, keeping the connection when
// that works.
void discard_body(transaction &t) {
  if (t.head_only)
    finish(t);
  else if (t.keep_alive && skip_short_body(t.sock, t.contlen, t.chunked))
    finish(t);
  else
    invalidate(t);
}

std::optional<std::string> user_agent() {
  if (!opt.useragent) return aprintf("Pelmo/%s (%s)", version_string, os_name);
  if (opt.useragent->empty()) return std::nullopt;
  return *opt.useragent;
}

std::string host_header(const url &u) {
  bool literal = u.host.find(':') != std::string::npos;
  if (u.port == scheme_default_port(u.scheme))
    return literal ? aprintf("[%s]", u.host.c_str()) : u.host;
  return literal ? aprintf("[%s]:%d", u.host.c_str(), u.port)
                 : aprintf("%s:%d", u.host.c_str(), u.port);
}

// The target sent to a proxy. For HTTP(S) the user-info stays out (it travels in Authorization);
// an FTP proxy logs in with it, so it keeps it.
std::string proxy_target(const url &u) {
  return url_string(u, u.scheme == SCHEME_FTP ? URL_SHOW_AUTH : URL_NO_AUTH);
}

void find_credentials(transaction &t) {
  t.user = t.u.user;
  t.password = t.u.password;
  search_netrc(t.u.host, t.user, t.password, false);
  if (!t.user) t.user = opt.httpuser ? opt.httpuser : opt.user;
  if (!t.password) t.password = opt.httppassword ? opt.httppassword : opt.password;
  if (t.user && t.password && (!t.u.user || opt.authnochallenge)) {
    std::optional<std::string> value = maybe_send_basic_creds(t.u, *t.user, *t.password);
    if (value) request_set_header(t.req, "Authorization", *value);
    t.auth.basic_sent = value.has_value();
  }
}

retr_status build_request(transaction &t) {
  const char *method = t.head_only ? "HEAD" : opt.method ? opt.method->c_str() : "GET";
  t.req = request_new(method, t.proxy && !t.tls ? proxy_target(t.u) : url_full_path(t.u));
  request &req = t.req;
  if (t.hs.referer) request_set_header(req, "Referer", t.hs.referer);
  if (*t.dt & DOC_NO_CACHE) {
    request_set_header(req, "Cache-Control", "no-cache, must-revalidate");
    request_set_header(req, "Pragma", "no-cache");
  }
  if (t.hs.resume_from)
    request_set_header(req, "Range",
                       aprintf("bytes=%s-", number_to_static_string(t.hs.resume_from)));
  request_set_header(req, "User-Agent", user_agent());
  request_set_header(req, "Accept", "*/*");
  find_credentials(t);
  request_set_header(req, "Host", host_header(t.u));
  if (t.inhibit_keep_alive) {
    request_set_header(req, "Connection", "Close");
  } else {
    request_set_header(req, "Connection", "Keep-Alive");
    if (t.proxy) request_set_header(req, "Proxy-Connection", "Keep-Alive");
  }
  if (opt.method && (opt.bodydata || opt.bodyfile)) {
    request_set_header(req, "Content-Type", "application/x-www-form-urlencoded");
    if (opt.bodydata) {
      t.body_size = static_cast<int64_t>(opt.bodydata->size());
    } else {
      t.body_size = file_size(opt.bodyfile->c_str());
      if (t.body_size == -1) {
        logprintf(LOG_UNLESS_QUIET, _("BODY data file %s missing: %s\n"), quote(*opt.bodyfile),
                  strerror(errno));
        return ST_BODY_FILE_MISSING;
      }
    }
    request_set_header(req, "Content-Length", number_to_static_string(t.body_size));
  }
  return ST_OK;
}

// Headers set again before every send of the request (an authentication resend included).
void add_per_send_headers(transaction &t) {
  if (opt.cookies) {
    std::optional<std::string> cookies = cookie_header(load_cookies(), t.u.host, t.u.port,
                                                       t.u.path, t.u.scheme == SCHEME_HTTPS);
    if (cookies)
      request_set_header(t.req, "Cookie", *cookies);
    else
      request_remove_header(t.req, "Cookie");
  }
  for (const std::string &line : opt.header) request_set_user_header(t.req, line);
  if (t.proxy) {
    std::optional<std::string> proxy_user = opt.proxyuser, proxy_password = opt.proxypassword;
    if (!proxy_user || !proxy_password) {
      proxy_user = t.proxy->user;
      proxy_password = t.proxy->password;
    }
    if (proxy_user && proxy_password) {
      t.proxy_auth = basic_authentication_encode(*proxy_user, *proxy_password);
    }
    if (!t.tls && t.proxy_auth) request_set_header(t.req, "Proxy-Authorization", *t.proxy_auth);
  }
}

// CONNECT through the proxy on the freshly opened t.sock; afterwards the socket leads to the
// URL's host.
retr_status establish_tunnel(transaction &t) {
  std::string hostport = aprintf("%s:%d", t.u.host.c_str(), t.u.port);
  request connect_req = request_new("CONNECT", hostport);
  request_set_header(connect_req, "User-Agent", user_agent());
  if (t.proxy_auth) {
    request_set_header(connect_req, "Proxy-Authorization", *t.proxy_auth);
    t.proxy_auth.reset();
  }
  request_set_header(connect_req, "Host", hostport);
  if (request_send(connect_req, t.sock, nullptr) != ST_OK) {
    invalidate(t);
    return ST_SEND_FAILED;
  }
  std::optional<std::string> head = read_http_response_head(t.sock);
  if (!head) {
    logprintf(LOG_IF_VERBOSE, _("Failed reading proxy response: %s\n"), fd_errstr(t.sock));
    invalidate(t);
    return ST_HEAD_READ_ERROR;
  }
  debug_logprintf("proxy responded with: [%s]\n", head->c_str());
  response resp = resp_new(*head);
  std::string message;
  int code = head->empty() ? 0 : resp_status(resp, &message);
  if (code == -1) {
    logprintf(LOG_IF_VERBOSE, "%d\n", code);
    logprintf(LOG_UNLESS_QUIET, _("%s ERROR %d: %s.\n"), datetime_str(time(nullptr)).c_str(), -1,
              escnonprint(_("Malformed status line")));
    invalidate(t);
    return ST_HEAD_READ_ERROR;
  }
  if (code != 200) {
    logprintf(LOG_UNLESS_QUIET, _("Proxy tunneling failed: %s\n"),
              message.empty() ? "?" : escnonprint(message.c_str()));
    invalidate(t);
    return ST_TLS_FAILED;
  }
  return ST_OK;
}

bool reuse_persistent(transaction &t, bool *lookup_failed) {
  if (t.inhibit_keep_alive) return false;
  if (!persistent_available_p(t.endpoint_host, t.endpoint_port, t.tls, lookup_failed)) return false;
  t.sock = pconn.sock.get();
  const char *format = pconn.peer_ipv6 ? _("Reusing existing connection to [%s]:%d.\n")
                                       : _("Reusing existing connection to %s:%d.\n");
  logprintf(LOG_IF_VERBOSE, format, escnonprint(pconn.host.c_str()), pconn.port);
  debug_logprintf("Reusing fd %d.\n", t.sock);
  if (pconn.authorized) request_remove_header(t.req, "Authorization");
  return true;
}

retr_status open_connection(transaction &t) {
  bool lookup_failed = false;
  if (reuse_persistent(t, &lookup_failed)) return ST_OK;
  if (lookup_failed) {
    logprintf(LOG_UNLESS_QUIET, _("%s: unable to resolve host address %s\n"), exec_name,
              quote(t.endpoint_host));
    return ST_HOST_UNRESOLVED;
  }
  const url &peer = t.proxy ? *t.proxy : t.u;
  int fd = connect_to_host(peer.host.c_str(), peer.port);
  if (fd == CONNECT_NO_HOST) return ST_HOST_UNRESOLVED;
  if (fd < 0)
    return retryable_socket_connect_error(errno) ? ST_CONNECT_RETRYABLE : ST_CONNECT_FATAL;
  t.owned.reset(fd);
  t.sock = fd;
  if (t.proxy && t.tls) {
    retr_status st = establish_tunnel(t);
    if (st != ST_OK) return st;
  }
  if (t.tls) {
    // The certificate must name the host the user asked for, never the proxy.
    retr_status failure = ST_OK;
    if (!ssl_connect_pelmo(t.sock, t.u.host.c_str()))
      failure = ST_TLS_FAILED;
    else if (!ssl_check_certificate(t.sock, t.u.host.c_str()))
      failure = ST_CERT_REJECTED;
    if (failure != ST_OK) {
      t.owned.reset();
      t.sock = -1;
      return failure;
    }
  }
  return ST_OK;
}

// The body after the request head: the `bodydata` text or `bodyfile` file, each also to the
// recorder.
retr_status send_request_body(transaction &t) {
  if (opt.bodydata) {
    debug_logprintf("[BODY data: %s]\n", opt.bodydata->c_str());
    const std::string &body = *opt.bodydata;
    if (body.empty()) return ST_OK;
    if (fd_write(t.sock, body.data(), body.size(), -1) <= 0) return ST_SEND_FAILED;
    return record_body_bytes(t.rec, body.data(), body.size()) ? ST_OK : ST_WARC_TEMP_WRITE_FAILED;
  }
  if (!opt.bodyfile || t.body_size <= 0) return ST_OK;
  int sent = body_file_send(t.sock, opt.bodyfile->c_str(), t.body_size, t.rec);
  if (sent == -2) return ST_WARC_TEMP_WRITE_FAILED;
  return sent < 0 ? ST_SEND_FAILED : ST_OK;
}

record_summary summary_of(const transaction &t, record_kind kind) {
  record_summary summary;
  summary.kind = kind;
  summary.url = t.u.url.c_str();
  summary.peer = t.peer ? &*t.peer : nullptr;
  if (kind != RECORD_RESPONSE) return summary;
  summary.content_type = t.type.empty() ? nullptr : t.type.c_str();
  summary.status_code = t.status;
  summary.location = t.hs.location ? t.hs.location->c_str() : nullptr;
  return summary;
}

retr_status send_request(transaction &t) {
  if (t.rec && !t.proxy) {
    ip_address peer;
    if (pconn.active && pconn.sock.get() == t.sock && pconn.peer)
      t.peer = pconn.peer;  // asked when the connection was first archived
    else if (socket_ip_address(t.sock, &peer, SIDE_PEER))
      t.peer = peer;
  }
  retr_status st = request_send(t.req, t.sock, t.rec);
  if (st == ST_OK) st = send_request_body(t);
  if (st != ST_OK) {
    invalidate(t);
    return st;
  }
  logprintf(LOG_IF_VERBOSE, _("%s request sent, awaiting response... "),
            t.proxy ? "Proxy" : "HTTP");
  *t.dt &= ~DOC_RETRIEVED;
  if ((st = record_end(t.rec, summary_of(t, RECORD_REQUEST))) != ST_OK) invalidate(t);
  return st;
}

retr_status read_head(transaction &t) {
  for (;;) {
    std::optional<std::string> head = read_http_response_head(t.sock);
    if (!head) {
      if (errno == 0) {
        logputs(LOG_UNLESS_QUIET, _("No data received.\n"));
        invalidate(t);
        return ST_NO_RESPONSE;
      }
      logprintf(LOG_UNLESS_QUIET, _("Read error (%s) in headers.\n"), fd_errstr(t.sock));
      invalidate(t);
      return ST_HEAD_READ_ERROR;
    }
    debug_logprintf("\n---response begin---\n%s---response end---\n", head->c_str());
    t.head = std::move(*head);
    t.resp = resp_new(t.head);
    std::string message;
    t.status = resp_status(t.resp, &message);
    if (t.status == -1) {
      logprintf(LOG_IF_VERBOSE, "%d\n", t.status);
      logprintf(LOG_UNLESS_QUIET, _("%s ERROR %d: %s.\n"), datetime_str(time(nullptr)).c_str(), -1,
                escnonprint(_("Malformed status line")));
      invalidate(t);
      return ST_HEAD_READ_ERROR;
    }
    if (t.status >= 100 && t.status < 200) {
      debug_logprintf("Ignoring response\n");
      continue;
    }
    t.hs.reason = message;
    if (!opt.serverresponse) {
      logprintf(LOG_IF_VERBOSE, "%2d %s\n", t.status, escnonprint(message.c_str()));
    } else {
      logputs(LOG_IF_VERBOSE, "\n");
      print_server_response(t.resp, "  ");
    }
    return ST_OK;
  }
}

// Whether a body follows the head at all: not after HEAD, 204 or 304.
bool body_follows_p(const transaction &t) {
  return !t.head_only && t.status != 204 && t.status != 304;
}

// Content-Length, Transfer-Encoding and Connection: how the body ends and whether the connection
// can carry the next request.
void read_framing(transaction &t) {
  std::string_view value;
  if (!opt.ignorelength && resp_header_get(t.resp, "Content-Length", &value)) {
    if (std::optional<int64_t> length = parse_content_length(value)) t.contlen = *length;
  }
  t.chunked =
      resp_header_get(t.resp, "Transfer-Encoding", &value) && ascii_iequals(value, "chunked");
  // A chunked body is delimited by its chunks; a Content-Length beside it is not to be trusted.
  if (t.chunked) t.contlen = -1;
  if (t.inhibit_keep_alive) return;
  t.keep_alive = true;
  if (resp_header_get(t.resp, "Connection", &value) && ascii_iequals(value, "Close"))
    t.keep_alive = false;
  // A body that only the end of the connection delimits leaves nothing to reuse.
  if (t.contlen == -1 && !t.chunked && body_follows_p(t)) t.keep_alive = false;
}

// Reads the body into `out` (may be null) and the recorder's response record.
retr_status read_response_body(transaction &t, FILE *out) {
  xfer_stat &hs = t.hs;
  if (retr_status st = record_response_head(t.rec, t.head); st != ST_OK) return st;
  if (out && opt.saveheaders && hs.resume_from == 0) fwrite(t.head.data(), 1, t.head.size(), out);
  int flags = 0;
  if (t.contlen != -1) flags |= BODY_EXACT_LENGTH;
  if (out && !t.has_range && hs.resume_from > 0) flags |= BODY_SKIP_START;
  if (t.chunked) flags |= BODY_CHUNKED;
  hs.got_bytes = hs.resume_from;
  hs.bytes_read = 0;
  // An answer archived before its local name was decided (a 401) shows no name.
  const char *shown = hs.local_file ? hs.local_file->c_str() : "";
  hs.read_status = fd_read_body(shown, t.sock, out, t.contlen != -1 ? t.contlen : 0, hs.resume_from,
                                &hs.bytes_read, &hs.got_bytes, &hs.seconds, flags, t.rec);
  if (out) hs.held = hs.got_bytes;
  if (hs.read_status == -2) return ST_FILE_WRITE_ERROR;
  if (hs.read_status == -3) return ST_WARC_TEMP_WRITE_FAILED;
  if (hs.read_status < 0) {
    hs.read_error = body_error_text(t.sock);
    return ST_TRANSFER_DONE;
  }
  retr_status recorded = record_end(t.rec, summary_of(t, RECORD_RESPONSE));
  return recorded != ST_OK ? recorded : ST_TRANSFER_DONE;
}

// The response record of an answer without a body: its head alone.
retr_status archive_head_alone(transaction &t) {
  retr_status st = record_response_head(t.rec, t.head);
  if (st == ST_OK) st = record_end(t.rec, summary_of(t, RECORD_RESPONSE));
  if (st != ST_OK) return st;
  t.hs.read_status = 0;
  return ST_TRANSFER_DONE;
}

// With a recorder, the body of an answer that is not saved still goes into the archive (read with
// no output file; an answer without a body records its head alone). ST_OK when it did, and the
// connection is finished; otherwise the connection is invalidated and the failure returned (a
// body cut short as ST_TRANSFER_DONE with a negative read_status).
retr_status archive_unsaved_body(transaction &t) {
  retr_status st = body_follows_p(t) ? read_response_body(t, nullptr) : archive_head_alone(t);
  if (st == ST_TRANSFER_DONE && t.hs.read_status >= 0) {
    finish(t);
    return ST_OK;
  }
  invalidate(t);
  return st;
}

// The body of a 401 or a redirection: into the archive, or skipped when it is short, keeping
// the connection (never after a HEAD). ST_OK unless archiving it failed.
retr_status drop_answer_body(transaction &t) {
  if (t.rec) return archive_unsaved_body(t);
  if (t.keep_alive && !t.head_only && skip_short_body(t.sock, t.contlen, t.chunked))
    finish(t);
  else
    invalidate(t);
  return ST_OK;
}

// The answer to 401: ST_OK when the request is to be sent again with an answer to the challenge.
retr_status handle_unauthorized(transaction &t) {
  if (retr_status st = drop_answer_body(t); st != ST_OK) return st;
  pconn.authorized = false;
  std::vector<std::string_view> challenges;
  std::string_view value;
  for (int at = resp_header_locate(t.resp, "WWW-Authenticate", 0, &value); at != -1;
       at = resp_header_locate(t.resp, "WWW-Authenticate", at + 1, &value))
    challenges.push_back(value);
  std::optional<std::string> answer;
  retr_status st = answer_auth_challenge(challenges, t.u, t.user, t.password, t.req.method,
                                         pconn.ntlm, t.auth, answer);
  if (st == ST_OK && answer) request_set_header(t.req, "Authorization", *answer);
  return st;
}

void get_file_flags(const std::string &file, int *dt) {
  logprintf(LOG_IF_VERBOSE, _("File %s already there; not retrieving.\n\n"), quote(file));
  *dt |= DOC_RETRIEVED;
  if (has_html_suffix_p(file)) *dt |= DOC_HTML;
}

bool name_may_be_reused_p() {
  return opt.noclobber || opt.alwaysrest || opt.timestamping || opt.dirstruct ||
         opt.outputdocument || opt.backups > 0;
}

void decide_local_name(transaction &t) {
  xfer_stat &hs = t.hs;
  if (hs.local_file) return;
  std::string_view value;
  std::string name;
  if (opt.contentdisposition && resp_header_get(t.resp, "Content-Disposition", &value) &&
      parse_content_disposition(value, &name)) {
    debug_logprintf("Parsed filename from Content-Disposition: %s\n", name.c_str());
    hs.local_file = url_file_name(t.name_url, name.c_str());
  } else {
    hs.local_file = url_file_name(t.name_url, nullptr);
  }
}

// The local file's size and time for the time-stamp decision, taken after the content type has
// given the name its suffix: with -K the backup that link conversion made (which holds the text
// as downloaded) counts first, under the name conversion gives it.
void gather_stamp_data(xfer_stat &hs, int dt) {
  if (!opt.timestamping || hs.stamp_checked) return;
  std::string candidates[2];
  int n = 0;
  if (opt.backupconverted)
    candidates[n++] = converted_backup_name(*hs.local_file, dt & DOC_EXT_ADDED);
  candidates[n++] = *hs.local_file;
  for (int k = 0; k < n; k++) {
    struct stat st;
    if (stat(candidates[k].c_str(), &st) != 0) continue;
    hs.orig_name = candidates[k];
    hs.orig_size = st.st_size;
    hs.orig_mtime = st.st_mtime;
    return;
  }
}

void read_content_headers(transaction &t) {
  xfer_stat &hs = t.hs;
  std::string_view value;
  if (resp_header_get(t.resp, "Content-Type", &value)) {
    size_t semi = value.find(';');
    t.type = std::string(ascii_trim(value.substr(0, semi)));
    if (semi != std::string_view::npos && opt.iri && !opt.remoteencoding) {
      // Parameters without a charset leave the encoding the caller's context already has.
      if (std::optional<std::string> charset = parse_charset(value.substr(semi + 1)))
        set_content_encoding(t.i, charset);
    }
  }
  hs.location = resp_header_strdup(t.resp, "Location");
  hs.last_modified = resp_header_strdup(t.resp, "Last-Modified");
  int64_t first, last, total;
  if (resp_header_get(t.resp, "Content-Range", &value)) {
    if (parse_content_range(value, &first, &last, &total)) {
      t.has_range = true;
      t.contrange = first;
      t.contlen = last - first + 1;
      t.range_total = total;
      t.range_invalid = last < first || (total >= 0 && last >= total);
    } else {
      t.unsatisfied_total = unsatisfied_range_total(value);
    }
  }
}

retr_status handle_redirect(transaction &t) {
  xfer_stat &hs = t.hs;
  if (hs.location)
    logprintf(LOG_IF_VERBOSE, _("Location: %s%s\n"),
              escnonprint_uri(url_mask_password_text(*hs.location).c_str()), _(" [following]"));
  else
    logprintf(LOG_IF_VERBOSE, _("Location: %s%s\n"), _("unspecified"), "");
  if (retr_status st = drop_answer_body(t); st != ST_OK) return st;
  hs.got_bytes = 0;
  hs.read_status = 0;
  hs.resume_from = 0;
  bool keep_method = t.status == 307 || ((t.status == 301 || t.status == 302) && opt.method &&
                                         !ascii_iequals(*opt.method, "post"));
  return keep_method ? ST_REDIRECT_KEEP_METHOD : ST_REDIRECT;
}

bool redirect_status_p(const transaction &t) {
  switch (t.status) {
    case 301:
    case 302:
    case 303:
    case 307:
      return true;
    case 300:
      return t.hs.location.has_value();
    default:
      return false;
  }
}

void log_length(const transaction &t) {
  logputs(LOG_IF_VERBOSE, _("Length: "));
  if (t.contlen == -1) {
    logputs(LOG_IF_VERBOSE, opt.ignorelength ? _("ignored") : _("unspecified"));
  } else {
    int64_t total = t.contlen + t.contrange;
    logputs(LOG_IF_VERBOSE, number_to_static_string(total));
    if (total >= 1024) logprintf(LOG_IF_VERBOSE, " (%s)", human_readable(total, 10, 1).c_str());
    if (t.contrange) {
      if (t.contlen >= 1024)
        logprintf(LOG_IF_VERBOSE, _(", %s (%s) remaining"), number_to_static_string(t.contlen),
                  human_readable(t.contlen, 10, 1).c_str());
      else
        logprintf(LOG_IF_VERBOSE, _(", %s remaining"), number_to_static_string(t.contlen));
    }
  }
  if (!t.type.empty())
    logprintf(LOG_IF_VERBOSE, " [%s]\n", escnonprint(t.type.c_str()));
  else
    logputs(LOG_IF_VERBOSE, "\n");
}

// Whether the body must not go to the chosen name: --spider and --delete-after fetch a page only
// to read its links and remove it, so a file that is there already (the user's, or an earlier
// mirror's) is never written over. Once a try has made its own file, later tries use it.
bool keep_existing_file_p(const xfer_stat &hs) {
  struct stat st;
  return (opt.spider || opt.deleteafter) && !hs.own_file && lstat(hs.local_file->c_str(), &st) == 0;
}

// Opens the local file for the body; the result is null with `*status` set on failure.
file_ptr open_local_file(transaction &t, retr_status *status) {
  xfer_stat &hs = t.hs;
  const char *name = hs.local_file->c_str();
  mkalldirs(name);
  FILE *fp;
  if (keep_existing_file_p(hs)) {
    std::string beside;
    fp = unique_create(*hs.local_file, true, &beside);
    if (fp) {
      hs.local_file = beside;
      hs.own_file = true;
      return file_ptr(fp);
    }
  } else if (hs.resume_from) {
    fp = fopen(name, "ab");
  } else {
    // Rotating while resuming would move away the part that is being continued.
    if (opt.backups > 0 && !hs.backups_rotated && !hs.own_file) {
      rotate_backups(name);
      hs.backups_rotated = true;
    }
    // A link is removed, not written through: lstat sees a dangling one too.
    struct stat st;
    if (opt.unlink && lstat(name, &st) == 0 && unlink(name) < 0) {
      logprintf(LOG_UNLESS_QUIET, "%s: %s\n", name, strerror(errno));
      invalidate(t);
      *status = ST_UNLINK_FAILED;
      return nullptr;
    }
    fp = fopen(name, "wb");
  }
  if (!fp) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", name, strerror(errno));
    invalidate(t);
    *status = ST_FILE_OPEN_ERROR;
    return nullptr;
  }
  return file_ptr(fp);
}

// The steps of handle_answer. A step that returns a status ends the exchange with it; none lets
// the next step go on.
using answer_step = std::optional<retr_status>;

// The existence check, once per URL: an existing file that must not be clobbered ends the
// exchange; one that may not be reused gives way to a numbered name.
answer_step check_existing_file(transaction &t) {
  xfer_stat &hs = t.hs;
  if (hs.name_checked) return std::nullopt;
  hs.name_checked = true;
  bool keep_existing = opt.noclobber && !opt.outputdocument;
  bool rename_existing = !name_may_be_reused_p();
  // One look at the disk serves both rules, and none is needed when neither applies.
  bool exists = (keep_existing || rename_existing) && file_exists_p(hs.local_file->c_str());
  if (exists && keep_existing) {
    get_file_flags(*hs.local_file, t.dt);
    discard_body(t);
    return ST_NOTHING_TO_DO;
  }
  if (exists && rename_existing) hs.local_file = unique_name(*hs.local_file);
  return std::nullopt;
}

// What every answer tells the loop: the status and its text, the content headers, and whether
// the document is one to use.
void take_answer_headers(transaction &t) {
  xfer_stat &hs = t.hs;
  hs.status_code = t.status;
  hs.error_text = hs.reason->empty() ? std::string(_("(no description)")) : *hs.reason;
  read_content_headers(t);
  if (t.status >= 200 && t.status < 300) *t.dt |= DOC_RETRIEVED;
  // A 300 without a Location is a document of its own (the list of choices), kept like a 200.
  if (t.status == 300 && !hs.location) *t.dt |= DOC_RETRIEVED;
}

// 204: nothing to save, and the connection carries on.
retr_status end_without_content(transaction &t) {
  t.hs.got_bytes = 0;
  t.hs.read_status = 0;
  t.hs.resume_from = 0;
  finish(t);
  return ST_TRANSFER_DONE;
}

// Whether the body is to be saved: a usable document (or any, with `contentonerror`), not HEAD.
bool body_wanted_p(const transaction &t) {
  return !t.head_only && ((*t.dt & DOC_RETRIEVED) || opt.contentonerror);
}

// DOC_HTML and DOC_CSS from the content type, and with `adjustextension` the matching suffix. A
// suffixed name that must not be clobbered ends the exchange.
answer_step apply_content_type(transaction &t) {
  xfer_stat &hs = t.hs;
  int *dt = t.dt;
  bool html = ascii_istarts_with(t.type, "text/html") ||
              ascii_istarts_with(t.type, "application/xhtml+xml");
  bool css = ascii_istarts_with(t.type, "text/css");
  *dt = html ? *dt | DOC_HTML : *dt & ~DOC_HTML;
  *dt = css ? *dt | DOC_CSS : *dt & ~DOC_CSS;
  if (!opt.adjustextension) return std::nullopt;
  std::string previous = *hs.local_file;
  if (html)
    ensure_extension(hs, ".html", dt);
  else if (css)
    ensure_extension(hs, ".css", dt);
  // The name with its new suffix is the one that must not be clobbered.
  bool renamed = previous != *hs.local_file;
  if (!renamed || !body_wanted_p(t) || !opt.noclobber || opt.outputdocument ||
      !file_exists_p(hs.local_file->c_str()))
    return std::nullopt;
  logprintf(LOG_IF_VERBOSE, _("File %s already there; not retrieving.\n\n"), quote(*hs.local_file));
  *dt |= DOC_RETRIEVED;
  discard_body(t);
  return ST_NOTHING_TO_DO;
}

// The answer against the restart offset that was asked for: a file that is complete already, or
// a range that does not fit, ends the exchange; a whole answer to a restart request is saved
// from its first byte.
answer_step judge_range(transaction &t) {
  xfer_stat &hs = t.hs;
  // A 416 that names a larger total means the range asked for starts inside the resource:
  // the local file is not complete, and resuming cannot make it so.
  if (t.status == 416 && hs.resume_from > 0 && t.unsatisfied_total > hs.resume_from) {
    logprintf(LOG_UNLESS_QUIET,
              _("The local file is shorter than the server's (%s of %s bytes); not resuming.\n"),
              number_to_static_string(hs.resume_from),
              number_to_static_string(t.unsatisfied_total));
    invalidate(t);
    return ST_SERVER_ERROR_REPLY;
  }
  bool complete_already = (t.status == 416 && hs.resume_from > 0) ||
                          (!opt.timestamping && hs.resume_from > 0 && t.status == 200 &&
                           !t.has_range && t.contlen != -1 && hs.resume_from >= t.contlen);
  if (complete_already) {
    logputs(LOG_IF_VERBOSE, _("\n    The file is already fully retrieved; nothing to do.\n\n"));
    hs.got_bytes = t.contlen;
    hs.read_status = 0;
    *t.dt |= DOC_RETRIEVED;
    invalidate(t);
    return ST_NOTHING_TO_DO;
  }
  if ((t.has_range && t.contrange != hs.resume_from) || (t.status == 206 && !t.has_range) ||
      t.range_invalid) {
    invalidate(t);
    return ST_RANGE_MISMATCH;
  }
  // The server sends the whole resource although a restart was asked for. A local file is then
  // rewritten from its first byte, so that no stale prefix survives; only a stream that cannot
  // be rewound, or an explicit start position, keeps the bytes before the offset and skips them.
  if (hs.resume_from > 0 && !t.has_range && !output_stream && opt.startpos < 0) hs.resume_from = 0;
  return std::nullopt;
}

// The full length of the resource, when the answer tells it, and the "Length:" line.
void note_expected_length(transaction &t) {
  xfer_stat &hs = t.hs;
  hs.expected_total = t.contlen == -1 ? -1 : t.contlen + t.contrange;
  if (t.has_range && t.range_total >= 0) hs.expected_total = t.range_total;
  if (opt.verbose && (*t.dt & DOC_RETRIEVED)) log_length(t);
}

// A body that is not saved: into the archive only, or skipped.
retr_status skip_unwanted_body(transaction &t) {
  if (t.rec) {
    if (retr_status st = archive_unsaved_body(t); st != ST_OK) return st;
  } else {
    discard_body(t);
  }
  t.hs.got_bytes = 0;
  t.hs.read_status = 0;
  t.hs.resume_from = 0;
  return ST_TRANSFER_DONE;
}

// Saves the body to the local file (or the single output document). errno on return is that of
// the failure, for the loop's file messages.
retr_status save_body(transaction &t) {
  xfer_stat &hs = t.hs;
  file_ptr owned;
  FILE *out = output_stream;
  if (!out) {
    retr_status status = ST_OK;
    owned = open_local_file(t, &status);
    if (!owned) return status;
    out = owned.get();
  }
  logprintf(LOG_IF_VERBOSE, _("Saving to: %s\n"),
            *hs.local_file == "-" ? quote("STDOUT") : quote(*hs.local_file));
  retr_status result = read_response_body(t, out);
  int read_errno = errno;
  if (hs.read_status >= 0)
    finish(t);
  else
    invalidate(t);
  if (owned && fclose(owned.release()) != 0 && result == ST_TRANSFER_DONE) {
    read_errno = errno;
    hs.read_status = -2;
    result = ST_FILE_WRITE_ERROR;
  }
  errno = read_errno;
  return result;
}

// Steps after the head, for an answer that is not 401.
retr_status handle_answer(transaction &t) {
  decide_local_name(t);
  if (answer_step end = check_existing_file(t)) return *end;
  take_answer_headers(t);
  if (t.status == 204) return end_without_content(t);
  if (redirect_status_p(t)) return handle_redirect(t);
  if (answer_step end = apply_content_type(t)) return *end;
  gather_stamp_data(t.hs, *t.dt);
  if (answer_step end = judge_range(t)) return *end;
  note_expected_length(t);
  if (!body_wanted_p(t)) return skip_unwanted_body(t);
  return save_body(t);
}

// The transaction's settings and the per-try fields of `hs`, before the request is built.
void start_transaction(transaction &t) {
  xfer_stat &hs = t.hs;
  hs.got_bytes = 0;
  hs.expected_total = -1;
  hs.read_status = -1;
  hs.read_error.reset();
  hs.location.reset();
  hs.last_modified.reset();
  hs.error_text.reset();
  hs.reason.reset();
  t.inhibit_keep_alive = !opt.httpkeepalive || opt.ignorelength;
  t.head_only = *t.dt & DOC_HEAD_ONLY;
  const url &endpoint = t.proxy && !t.tls ? *t.proxy : t.u;
  t.endpoint_host = endpoint.host;
  t.endpoint_port = endpoint.port;
}

// Every Set-Cookie of the answer goes to the run's jar.
void take_cookies(const transaction &t) {
  if (!opt.cookies) return;
  std::string_view set_cookie;
  for (int i = resp_header_locate(t.resp, "Set-Cookie", 1, &set_cookie); i != -1;
       i = resp_header_locate(t.resp, "Set-Cookie", i + 1, &set_cookie))
    cookie_handle_set_cookie(load_cookies(), t.u.host, t.u.port, t.u.path, set_cookie);
}

// One exchange up to its answer head: the connection, the request, the head and its framing.
retr_status exchange_heads(transaction &t) {
  t.contlen = -1;
  t.chunked = false;
  t.keep_alive = false;
  add_per_send_headers(t);
  retr_status st;
  if ((st = open_connection(t)) != ST_OK) return st;
  if ((st = send_request(t)) != ST_OK) return st;
  if ((st = read_head(t)) != ST_OK) return st;
  read_framing(t);
  take_cookies(t);
  if (t.keep_alive) register_persistent(t);
  return ST_OK;
}

retr_status gethttp(const url &u, const url &name_url, xfer_stat &hs, int *dt, const url *proxy,
                    iri &i) {
  transaction t(u, name_url, hs, dt, proxy, i);
  t.rec = run_recorder();
  t.tls = u.scheme == SCHEME_HTTPS;
  if (t.tls && !ssl_init()) {
    scheme_disable(SCHEME_HTTPS);
    logputs(LOG_UNLESS_QUIET, _("Disabling SSL due to encountered errors.\n"));
    return ST_TLS_INIT_FAILED;
  }
  start_transaction(t);
  retr_status st = build_request(t);
  if (st != ST_OK) return st;
  // An answered challenge sends the same request again, on the same connection when it stayed
  // open.
  for (;;) {
    if ((st = exchange_heads(t)) != ST_OK) return st;
    if (t.status != 401) break;
    if ((st = handle_unauthorized(t)) != ST_OK) return st;
  }
  // Only the connection the exchange ran on is authenticated.
  if (t.auth.ntlm_used && persistent_socket_p(t.sock)) pconn.authorized = true;
  return handle_answer(t);
}

// ---------------------------------------------------------------------------------------------
// The retrieval loop

bool regular_file_p(const std::string &name, int64_t *size) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = st.st_size;
  return true;
}

// The restart offset of the next try. Once a try has written part of the body, the next one
// continues exactly where the output ends, whatever the settings asked for at first.
int64_t restart_offset(const xfer_stat &hs, bool full_retrieve, bool name_known) {
  if (hs.held >= 0) return hs.held;
  if (full_retrieve) return 0;
  if (opt.startpos >= 0) return opt.startpos;
  int64_t size;
  // A file that --spider or --delete-after must leave alone is not continued either.
  if (opt.alwaysrest && name_known && !opt.spider && !opt.deleteafter &&
      regular_file_p(*hs.local_file, &size))
    return size;
  return 0;
}

void log_try_header(const url &u, int count) {
  if (!opt.verbose) return;
  std::string tms = datetime_str(time(nullptr));
  std::string shown = display_url(u);
  if (count > 1) {
    std::string tries = aprintf(_("(try:%2d)"), count);
    logprintf(LOG_UNLESS_QUIET, "--%s--  %s  %s\n", tms.c_str(), tries.c_str(), shown.c_str());
  } else {
    logprintf(LOG_UNLESS_QUIET, "--%s--  %s\n", tms.c_str(), shown.c_str());
  }
}

bool to_stdout_p() { return opt.outputdocument && *opt.outputdocument == "-"; }

void log_saved(const xfer_stat &hs, const url &u, const std::string &tms, const std::string &rate,
               int count, bool with_total) {
  const char *got = number_to_static_string(hs.got_bytes);
  const char *total = number_to_static_string(hs.expected_total);
  const char *file = hs.local_file->c_str();
  std::string shown = display_url(u);
  if (with_total) {
    if (to_stdout_p())
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - written to stdout %s[%s/%s]\n\n"), tms.c_str(),
                rate.c_str(), "", got, total);
    else
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - %s saved [%s/%s]\n\n"), tms.c_str(), rate.c_str(),
                quote(file), got, total);
    logprintf(LOG_IF_TERSE, "%s URL:%s [%s/%s] -> \"%s\" [%d]\n", tms.c_str(), shown.c_str(), got,
              total, file, count);
  } else {
    if (to_stdout_p())
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - written to stdout %s[%s]\n\n"), tms.c_str(),
                rate.c_str(), "", got);
    else
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - %s saved [%s]\n\n"), tms.c_str(), rate.c_str(),
                quote(file), got);
    logprintf(LOG_IF_TERSE, "%s URL:%s [%s] -> \"%s\" [%d]\n", tms.c_str(), shown.c_str(), got,
              file, count);
  }
}

void count_download(const xfer_stat &hs, int dt) {
  numurls++;
  total_downloaded_bytes += hs.bytes_read;
  downloaded_file(dt & DOC_EXT_ADDED ? FILE_SAVED_EXT_ADDED : FILE_SAVED, hs.local_file->c_str());
}

void set_remote_time(const xfer_stat &hs, time_t remote_time, bool time_from_head) {
  time_t stamp = remote_time;
  if (time_from_head && hs.last_modified && !hs.last_modified->empty()) {
    time_t newer = http_atotm(hs.last_modified->c_str());
    if (newer != -1) stamp = newer;
  }
  std::optional<std::string> file;
  set_local_file(file, *hs.local_file);
  if (file) touch(file->c_str(), stamp);
}

// The loop's state for one URL.
struct loop_state {
  loop_state(const url &u_, const url &name_url_, const url *proxy_, iri &i_)
      : u(u_), name_url(name_url_), proxy(proxy_), i(i_) {}

  const url &u;
  const url &name_url;  // the URL the local name derives from
  const url *proxy;
  iri &i;
  xfer_stat hs;
  int count = 0;
  bool got_head = false;
  bool head_first = false;
  bool name_known = false;
  bool time_from_head = false;
  bool full_retrieve = false;
  bool no_content = false;
  time_t remote_time = -1;
};

enum loop_step { LOOP_RETRY, LOOP_END };

// A try that did not run to the end of an exchange: another try, or the end with the message the
// status table gives (ST_TRANSFER_DONE is judged from the response instead, by the caller).
loop_step judge_status(loop_state &s, retr_status err, retr_status *result) {
  const status_info &row = status_info_for(err);
  if (row.http == VERDICT_RETRY) {
    printwhat(s.count, opt.tries);
    return LOOP_RETRY;
  }
  if (row.http == VERDICT_SUCCESS) {
    *result = ST_OK;
    return LOOP_END;
  }
  if ((err == ST_REDIRECT || err == ST_REDIRECT_KEEP_METHOD) && !s.hs.location) {
    logprintf(LOG_UNLESS_QUIET, _("ERROR: Redirection (%d) without location.\n"), s.hs.status_code);
    *result = ST_SERVER_ERROR_REPLY;
    return LOOP_END;
  }
  log_status_message(row, s.hs.local_file ? s.hs.local_file->c_str() : "");
  *result = err;
  return LOOP_END;
}

// An answer with an error status (DOC_RETRIEVED clear).
loop_step judge_error_answer(loop_state &s, int dt, const std::string &tms, iri &i,
                             retr_status *result) {
  xfer_stat &hs = s.hs;
  if (!opt.verbose) logprintf(LOG_IF_TERSE, "%s:\n", display_url(s.u).c_str());
  if ((dt & DOC_HEAD_ONLY) && (hs.status_code == 500 || hs.status_code == 501)) {
    // Some servers refuse HEAD; the next try asks with the real method.
    s.got_head = true;
    return LOOP_RETRY;
  }
  if (opt.spider && !i.use_utf8) {
    nonexisting_url(s.u.url.c_str());
    logputs(LOG_UNLESS_QUIET, _("Remote file does not exist -- broken link!!!\n"));
  } else {
    logprintf(LOG_UNLESS_QUIET, _("%s ERROR %d: %s.\n"), tms.c_str(), hs.status_code,
              escnonprint(hs.error_text ? hs.error_text->c_str() : ""));
  }
  logputs(LOG_IF_VERBOSE, "\n");
  *result = ST_SERVER_ERROR_REPLY;
  return LOOP_END;
}

// The time-stamp comparison after the HEAD: true when the local file is current.
bool local_file_current_p(loop_state &s) {
  xfer_stat &hs = s.hs;
  if (!opt.timestamping || !hs.orig_name || !hs.last_modified || s.remote_time == -1) return false;
  bool not_newer = hs.orig_mtime >= s.remote_time;
  if (not_newer && (hs.expected_total == -1 || hs.expected_total == hs.orig_size)) {
    logprintf(LOG_IF_VERBOSE, _("Server file no newer than local file %s -- not retrieving.\n\n"),
              quote(*hs.orig_name));
    return true;
  }
  if (not_newer) {
    logprintf(LOG_IF_VERBOSE, _("The sizes do not match (local %s) -- retrieving.\n"),
              number_to_static_string(hs.orig_size));
  } else {
    s.full_retrieve = true;
    logputs(LOG_IF_VERBOSE, _("Remote file is newer, retrieving.\n"));
  }
  logputs(LOG_IF_VERBOSE, "\n");
  return false;
}

// Spider mode after the HEAD: true when the loop ends here.
bool spider_done_p(loop_state &s, int dt, const std::string &tms) {
  if (!opt.spider) return false;
  bool html = dt & DOC_HTML;
  if (opt.recursive && html) {
    logputs(LOG_IF_VERBOSE,
            _("Remote file exists and could contain links to other resources -- retrieving.\n\n"));
    return false;
  }
  if (opt.recursive)
    logputs(LOG_IF_VERBOSE,
            _("Remote file exists but does not contain any link -- not retrieving.\n\n"));
  else if (html)
    logputs(LOG_IF_VERBOSE, _("Remote file exists and could contain further links,\n"
                              "but recursion is disabled -- not retrieving.\n\n"));
  else
    logputs(LOG_IF_VERBOSE, _("Remote file exists.\n\n"));
  logprintf(LOG_IF_TERSE, "%s URL: %s %2d %s\n", tms.c_str(), display_url(s.u).c_str(),
            s.hs.status_code, s.hs.reason ? escnonprint(s.hs.reason->c_str()) : "");
  return true;
}

// The first successful answer: the remote time, and after a HEAD the decisions it was sent for.
// LOOP_RETRY sends the real request next; LOOP_END ends; *go_on means this answer carried the
// document and is judged below.
loop_step judge_first_answer(loop_state &s, int *dt, const std::string &tms, bool *go_on,
                             retr_status *result) {
  xfer_stat &hs = s.hs;
  s.got_head = true;
  *go_on = false;
  if (opt.timestamping && !hs.last_modified) {
    logputs(LOG_UNLESS_QUIET, _("Last-modified header missing -- time-stamps turned off.\n"));
  } else if (hs.last_modified) {
    s.remote_time = http_atotm(hs.last_modified->c_str());
    if (s.remote_time == -1)
      logputs(LOG_IF_VERBOSE, _("Last-modified header invalid -- time-stamp ignored.\n"));
    if (*dt & DOC_HEAD_ONLY) s.time_from_head = true;
  }
  if (!s.head_first) {
    *go_on = true;
    return LOOP_RETRY;
  }
  if (local_file_current_p(s)) {
    *result = ST_OK;
    return LOOP_END;
  }
  if (opt.timestamping) hs.stamp_checked = true;
  if (spider_done_p(s, *dt, tms)) {
    *result = ST_OK;
    return LOOP_END;
  }
  s.name_known = true;
  *dt &= ~DOC_HEAD_ONLY;
  s.count = 0;
  hs.reason.reset();
  hs.error_text.reset();
  return LOOP_RETRY;
}

// The document arrived: result lines, time stamp and totals, or the verdict on a cut body.
loop_step judge_document(loop_state &s, int *dt, const std::string &tms, retr_status *result) {
  xfer_stat &hs = s.hs;
  if (hs.status_code == 204) {
    // Nothing was written: no file to name, stamp, count or register.
    logprintf(LOG_IF_VERBOSE, _("%s - No content; nothing saved.\n\n"), tms.c_str());
    logprintf(LOG_IF_TERSE, _("%s URL:%s: No content; nothing saved.\n"), tms.c_str(),
              display_url(s.u).c_str());
    *dt &= ~(DOC_HTML | DOC_CSS | DOC_EXT_ADDED);
    s.no_content = true;
    *result = ST_OK;
    return LOOP_END;
  }
  bool complete_known = hs.got_bytes == hs.expected_total;
  bool complete_unknown = hs.read_status == 0 && hs.expected_total == -1;
  if (opt.useservertimestamps && s.remote_time != -1 && (complete_known || complete_unknown))
    set_remote_time(hs, s.remote_time, s.time_from_head);
  std::string rate = retr_rate(hs.bytes_read, hs.seconds);
  total_download_time += hs.seconds;
  if (complete_known || complete_unknown) {
    log_saved(hs, s.u, tms, rate, s.count, complete_known);
    count_download(hs, *dt);
    *result = ST_OK;
    return LOOP_END;
  }
  // Fewer bytes than announced are never a complete file, even when none came at all.
  if (hs.read_status >= 0) {
    logprintf(LOG_IF_VERBOSE, _("%s (%s) - Connection closed at byte %s. "), tms.c_str(),
              rate.c_str(), number_to_static_string(hs.got_bytes));
  } else if (hs.expected_total == -1) {
    logprintf(LOG_IF_VERBOSE, _("%s (%s) - Read error at byte %s (%s). "), tms.c_str(), rate.c_str(),
              number_to_static_string(hs.got_bytes), hs.read_error ? hs.read_error->c_str() : "?");
  } else {
    logprintf(LOG_IF_VERBOSE, _("%s (%s) - Read error at byte %s/%s (%s). "), tms.c_str(),
              rate.c_str(), number_to_static_string(hs.got_bytes),
              number_to_static_string(hs.expected_total),
              hs.read_error ? hs.read_error->c_str() : "?");
  }
  printwhat(s.count, opt.tries);
  return LOOP_RETRY;
}

}  // namespace

void ensure_extension(xfer_stat &hs, const char *suffix, int *dt) {
  std::string &name = *hs.local_file;
  std::string_view ext(suffix);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string_view last = std::string_view(name).substr(dot);
    if (ascii_iequals(last, ext) || (ext.size() == 5 && ascii_iequals(last, ext.substr(0, 4))))
      return;
  }
  std::string base = name;
  name = base + suffix;
  if (!name_may_be_reused_p())
    for (int n = 1; file_exists_p(name.c_str()); n++)
      name = aprintf("%s.%d%s", base.c_str(), n, suffix);
  *dt |= DOC_EXT_ADDED;
}

namespace {

// Whether an earlier run left a copy of `name` under another name that time-stamping compares
// with: the name with the ".html" or ".css" that -E adds, or the -K backup of that one.
bool stamped_copy_p(const std::string &name) {
  if (opt.adjustextension &&
      (file_exists_p((name + ".html").c_str()) || file_exists_p((name + ".css").c_str())))
    return true;
  // 'page.php.orig', the backup of 'page.php.html'.
  return opt.backupconverted && file_exists_p(converted_backup_name(name + ".html", true).c_str());
}

// The local name when it is known before any answer, and the no-clobber rule against an
// existing file: true when the file is there already and nothing is to be fetched. Decides
// whether a HEAD goes first.
bool local_file_already_there(loop_state &s, int *dt) {
  xfer_stat &hs = s.hs;
  if (opt.outputdocument) {
    hs.local_file = opt.outputdocument;
    s.name_known = true;
  } else if (!opt.contentdisposition) {
    hs.local_file = url_file_name(s.name_url, nullptr);
    s.name_known = true;
  }
  // Only the no-clobber and time-stamping rules look at an existing file; without them the
  // name was just made unique, or may be reused, and the disk need not be asked.
  bool exists = s.name_known && ((opt.noclobber && !opt.outputdocument) || opt.timestamping) &&
                file_exists_p(hs.local_file->c_str());
  if (exists && opt.noclobber && !opt.outputdocument) {
    get_file_flags(*hs.local_file, dt);
    return true;
  }
  bool earlier_copy =
      exists || (opt.timestamping && s.name_known && stamped_copy_p(*hs.local_file));
  s.head_first = opt.spider || (opt.contentdisposition && opt.alwaysrest) ||
                 (opt.timestamping && (earlier_copy || opt.contentdisposition));
  return false;
}

// Before each try: the pause, the header line, and the request's flags and restart offset.
void prepare_try(loop_state &s, int *dt) {
  sleep_between_retrievals(s.count);
  if (opt.spider && !s.got_head)
    logputs(LOG_IF_VERBOSE, _("Spider mode enabled. Check if remote file exists.\n"));
  log_try_header(s.u, s.count);
  if (s.head_first && !s.got_head)
    *dt |= DOC_HEAD_ONLY;
  else
    *dt &= ~DOC_HEAD_ONLY;
  s.hs.resume_from = restart_offset(s.hs, s.full_retrieve, s.name_known);
  if ((s.proxy && s.count > 1) || !opt.cache)
    *dt |= DOC_NO_CACHE;
  else
    *dt &= ~DOC_NO_CACHE;
}

// The verdict on one try's status and, for an exchange that ran to its end, on the answer.
loop_step judge_try(loop_state &s, retr_status err, int *dt, const std::string &tms,
                    retr_status *result) {
  if (err != ST_TRANSFER_DONE) return judge_status(s, err, result);
  if (!(*dt & DOC_RETRIEVED)) return judge_error_answer(s, *dt, tms, s.i, result);
  if (!s.got_head) {
    bool go_on = true;
    loop_step step = judge_first_answer(s, dt, tms, &go_on, result);
    if (!go_on) return step;
  }
  return judge_document(s, dt, tms, result);
}

// The tries, until one ends the loop or `tries` are used up (ST_TRIES_EXHAUSTED).
retr_status run_tries(loop_state &s, int *dt, std::optional<std::string> *new_location) {
  retr_status result = ST_TRIES_EXHAUSTED;
  for (;;) {
    s.count++;
    prepare_try(s, dt);
    retr_status err = gethttp(s.u, s.name_url, s.hs, dt, s.proxy, s.i);
    int saved_errno = errno;  // for the file messages; the time text may change it
    std::string tms = datetime_str(time(nullptr));
    errno = saved_errno;
    if (s.hs.location && new_location) *new_location = s.hs.location;
    if (judge_try(s, err, dt, tms, &result) == LOOP_END) return result;
    if (opt.tries != 0 && s.count >= opt.tries) return result;
  }
}

}  // namespace

retr_status http_loop(const url &u, const url &original_url,
                      std::optional<std::string> *new_location,
                      std::optional<std::string> *local_file, const char *referer, int *dt,
                      const url *proxy, iri &i) {
  loop_state s(u, opt.trustservernames ? u : original_url, proxy, i);
  s.hs.referer = referer;
  s.full_retrieve = opt.warcfile.has_value();
  *dt = 0;
  if (local_file && opt.outputdocument)
    *local_file = to_stdout_p() ? std::nullopt : opt.outputdocument;
  if (opt.cookies) load_cookies();
  if (opt.glob && has_wildcards_p(u.path))
    logputs(LOG_IF_VERBOSE, _("Warning: wildcards not supported in HTTP.\n"));

  retr_status result = local_file_already_there(s, dt) ? ST_OK : run_tries(s, dt, new_location);
  if (result == ST_OK && local_file) {
    if (s.no_content)
      local_file->reset();
    else if (s.hs.local_file && !to_stdout_p())
      *local_file = s.hs.local_file;
  }
  return result;
}

void http_cleanup() {
  if (pconn.active) invalidate_persistent();
  cookies_cleanup();
}
