// TLS over connected sockets with OpenSSL 3: the context of the run, the client handshake, the
// transport callbacks of a TLS socket, and the server-certificate check.
//
// State: the context (`ssl_ctx`) built by ssl_init and freed by ssl_cleanup or a failed
// ssl_init, and the flag recording that the library's configuration was loaded. Each TLS socket
// owns a tls_connection record, handed to the descriptor layer at registration and freed by
// openssl_close.
//
// Time limits. The handshake and every read are bounded by `readtimeout`, but not by jumping
// out of the library from an alarm: a jump out of SSL_connect or SSL_read can leave the
// connection handle half-updated, or the allocator locked, and neither can be repaired. Instead
// the socket is switched to non-blocking mode when the handshake starts and stays so; every
// library call returns at once, and when it wants more input (or output room) the code waits
// for the socket with the time left before the deadline. A read that finds only handshake
// records (a TLS 1.3 session ticket arriving after the readiness wait) therefore waits again
// under the same limit instead of blocking without one.
//
// Reads go straight into the caller's buffer, so decrypted bytes are copied once, out of the
// library's record buffer. With read-ahead the library may hold received bytes that the kernel
// no longer has, so openssl_poll reports a socket ready whenever the library holds bytes of
// either kind.
#include "openssl.h"

#include <fcntl.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connect.h"
#include "log.h"
#include "options.h"
#include "url.h"
#include "utils.h"

namespace {

struct ssl_ctx_deleter {
  void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
struct ssl_deleter {
  void operator()(SSL *ssl) const { SSL_free(ssl); }
};
struct x509_deleter {
  void operator()(X509 *cert) const { X509_free(cert); }
};
struct general_names_deleter {
  void operator()(GENERAL_NAMES *names) const { GENERAL_NAMES_free(names); }
};
struct octet_string_deleter {
  void operator()(ASN1_OCTET_STRING *s) const { ASN1_OCTET_STRING_free(s); }
};
struct openssl_text_deleter {
  void operator()(char *text) const { OPENSSL_free(text); }
};
using openssl_text = std::unique_ptr<char, openssl_text_deleter>;

std::unique_ptr<SSL_CTX, ssl_ctx_deleter> ssl_ctx;
bool library_configured = false;

// The transport context of one TLS socket.
struct tls_connection {
  std::unique_ptr<SSL, ssl_deleter> ssl;
  std::optional<std::string> last_error;  // text returned by the last openssl_errstr
  bool broken = false;                    // a fatal error happened: no close_notify may be sent
  // A failure met after a read had already taken some bytes: reported by the next read.
  int deferred_errno = 0;
  std::optional<std::string> deferred_text;  // the library's errors of that failure
  std::optional<std::string> pending_text;   // what openssl_errstr reports next, if set
};

// The library's queued errors joined by "; ", emptying the queue; none when it is empty.
std::optional<std::string> take_errors() {
  unsigned long err = ERR_get_error();
  if (err == 0) return std::nullopt;
  std::string text;
  char piece[256];
  for (; err != 0; err = ERR_get_error()) {
    ERR_error_string_n(err, piece, sizeof piece);
    if (!text.empty()) text += "; ";
    text += piece;
  }
  return text;
}

// Prints and empties the library's error queue.
void print_errors() {
  char text[256];
  while (unsigned long err = ERR_get_error()) {
    ERR_error_string_n(err, text, sizeof text);
    logprintf(LOG_UNLESS_QUIET, "OpenSSL: %s\n", text);
  }
}

// ---------------------------------------------------------------------------------------------
// The context

void init_prng() {
  if (RAND_status() == 1) return;
  char default_name[256];
  const char *random_file = opt.randomfile ? opt.randomfile->c_str() : nullptr;
  if (!random_file) random_file = RAND_file_name(default_name, sizeof default_name);
  if (random_file && *random_file) RAND_load_file(random_file, 16384);
  if (RAND_status() == 1) return;
  // The library is built without entropy-gathering daemon support.
  if (opt.egdfile && !opt.egdfile->empty())
    logprintf(LOG_UNLESS_QUIET,
              _("Cannot query EGD socket %s: not supported by the TLS library.\n"),
              quote(*opt.egdfile));
}

// Pins the protocol version of `secureprotocol` on `ctx`; "auto" and "pfs" keep the library's
// and the system's range, so that the highest version both sides have is negotiated.
bool set_protocol(SSL_CTX *ctx) {
  int version = 0;
  switch (opt.secureprotocol) {
    case SECURE_PROTOCOL_AUTO:
      return true;
    case SECURE_PROTOCOL_PFS:
      // TLS 1.3 suites all have forward secrecy; the list restricts the older versions.
      return SSL_CTX_set_cipher_list(ctx, "HIGH:MEDIUM:!RC4:!SRP:!PSK:!RSA:!aNULL@STRENGTH") == 1;
    case SECURE_PROTOCOL_SSLV2:
    case SECURE_PROTOCOL_SSLV3:
      logprintf(LOG_UNLESS_QUIET,
                _("%s is not supported by the TLS library; choose another secure protocol.\n"),
                opt.secureprotocol == SECURE_PROTOCOL_SSLV2 ? "SSLv2" : "SSLv3");
      return false;
    case SECURE_PROTOCOL_TLSV1:
      version = TLS1_VERSION;
      break;
    case SECURE_PROTOCOL_TLSV1_1:
      version = TLS1_1_VERSION;
      break;
    case SECURE_PROTOCOL_TLSV1_2:
      version = TLS1_2_VERSION;
      break;
    case SECURE_PROTOCOL_TLSV1_3:
      version = TLS1_3_VERSION;
      break;
    default:
      abort();
  }
  return SSL_CTX_set_min_proto_version(ctx, version) == 1 &&
         SSL_CTX_set_max_proto_version(ctx, version) == 1;
}

int file_type(int cert_type) {
  return cert_type == CERT_TYPE_ASN1 ? SSL_FILETYPE_ASN1 : SSL_FILETYPE_PEM;
}

// Why `path` could not be loaded: the system's reason when the file cannot be read at all,
// else the library's (the queued errors are left for print_errors).
std::string load_failure_reason(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return strerror(errno);
  if (!S_ISDIR(st.st_mode) && access(path, R_OK) != 0) return strerror(errno);
  const char *reason = ERR_reason_error_string(ERR_peek_last_error());
  return reason ? reason : _("no usable contents");
}

// A directory that can be searched; errno tells why not.
bool usable_directory_p(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return access(path, R_OK | X_OK) == 0;
}

bool load_trust(SSL_CTX *ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
  // The file and the directory are loaded one at a time, so that a failure names its path.
  for (const opt_text *source : {&opt.cacertificate, &opt.cadirectory}) {
    if (!*source) continue;
    const char *path = (*source)->c_str();
    bool is_file = source == &opt.cacertificate;
    // The library looks into a directory only when it needs a certificate from it, so a
    // directory that is not there would otherwise surface as an unverifiable peer.
    if (!is_file && !usable_directory_p(path)) {
      logprintf(LOG_UNLESS_QUIET, _("Cannot load CA certificates from %s: %s\n"), quote(path),
                strerror(errno));
      return false;
    }
    if (SSL_CTX_load_verify_locations(ctx, is_file ? path : nullptr, is_file ? nullptr : path) ==
        1)
      continue;
    logprintf(LOG_UNLESS_QUIET, _("Cannot load CA certificates from %s: %s\n"), quote(path),
              load_failure_reason(path).c_str());
    return false;
  }
  return true;
}

bool load_client_identity(SSL_CTX *ctx) {
  const opt_text *key = &opt.privatekey;
  int key_type = opt.privatekeytype;
  if (opt.certificate && !opt.privatekey) {
    key = &opt.certificate;
    key_type = opt.certificatetype;
  }
  if (opt.certificate && SSL_CTX_use_certificate_file(ctx, opt.certificate->c_str(),
                                                      file_type(opt.certificatetype)) != 1) {
    logprintf(LOG_UNLESS_QUIET, _("Cannot load the client certificate %s: %s\n"),
              quote(*opt.certificate), load_failure_reason(opt.certificate->c_str()).c_str());
    return false;
  }
  if (*key && SSL_CTX_use_PrivateKey_file(ctx, (*key)->c_str(), file_type(key_type)) != 1) {
    logprintf(LOG_UNLESS_QUIET, _("Cannot load the private key %s: %s\n"), quote(**key),
              load_failure_reason((*key)->c_str()).c_str());
    return false;
  }
  return true;
}

bool configure_context(SSL_CTX *ctx) {
  if (!set_protocol(ctx) || !load_trust(ctx)) return false;
  // The chain is verified during the handshake, but the verdict is only recorded:
  // ssl_check_certificate reads it and decides, so that it can explain the refusal.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (!load_client_identity(ctx)) return false;
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_AUTO_RETRY);
  // Many servers close without close_notify; that ends the stream as it does on a plain socket
  // (a body with a declared length still detects the cut).
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Read-ahead into a buffer of several records: one system call brings in up to 128 KiB,
  // which openssl_read then decrypts into the caller's buffer record by record.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 128 * 1024);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Waiting on a non-blocking socket under a deadline

double monotonic_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Monotonic time at which an operation starting now runs out of `readtimeout`; 0 for no limit.
double read_deadline() { return opt.readtimeout > 0 ? monotonic_now() + opt.readtimeout : 0; }

// Waits until `fd` is ready for `wait_for` or `deadline` (0: none) passes: as select_fd.
int wait_socket(int fd, int wait_for, double deadline) {
  // No deadline means `readtimeout` is 0, which select_fd's -1 reads as no limit.
  if (deadline == 0) return select_fd(fd, -1, wait_for);
  double left = deadline - monotonic_now();
  if (left <= 0) return 0;
  return select_fd(fd, left, wait_for);
}

enum step_result { STEP_DONE, STEP_AGAIN, STEP_FAILED, STEP_TIMED_OUT };

// Decides what follows a library call on `ssl` that returned `res` <= 0: wait and repeat it
// (STEP_AGAIN), stop at the end of the stream (STEP_DONE), or give up, with errno set.
step_result after_call(SSL *ssl, int fd, int res, double deadline, bool *broken) {
  int saved_errno = errno;
  int wait_for;
  switch (SSL_get_error(ssl, res)) {
    case SSL_ERROR_ZERO_RETURN:
      return STEP_DONE;
    case SSL_ERROR_WANT_READ:
      wait_for = AWAIT_READABLE;
      break;
    case SSL_ERROR_WANT_WRITE:
      wait_for = AWAIT_WRITABLE;
      break;
    case SSL_ERROR_SYSCALL:
      if (saved_errno == EINTR) return STEP_AGAIN;
      *broken = true;
      errno = saved_errno ? saved_errno : ECONNRESET;
      return STEP_FAILED;
    default:
      *broken = true;
      errno = EPROTO;
      return STEP_FAILED;
  }
  int ready = wait_socket(fd, wait_for, deadline);
  if (ready > 0) return STEP_AGAIN;
  if (ready == 0) {
    errno = ETIMEDOUT;
    return STEP_TIMED_OUT;
  }
  return STEP_FAILED;
}

// ---------------------------------------------------------------------------------------------
// Transport callbacks

enum io_kind { IO_READ, IO_PEEK, IO_WRITE };

// One read, peek or write, repeated while the library wants the socket, within `readtimeout`.
int transfer(int fd, char *buf, int bufsize, io_kind kind, tls_connection *conn) {
  SSL *ssl = conn->ssl.get();
  conn->pending_text.reset();
  double deadline = read_deadline();
  for (;;) {
    ERR_clear_error();
    int res;
    if (kind == IO_READ)
      res = SSL_read(ssl, buf, bufsize);
    else if (kind == IO_PEEK)
      res = SSL_peek(ssl, buf, bufsize);
    else
      res = SSL_write(ssl, buf, bufsize);
    if (res > 0) return res;
    switch (after_call(ssl, fd, res, deadline, &conn->broken)) {
      case STEP_AGAIN:
        continue;
      case STEP_DONE:
        return 0;
      default:
        return -1;
    }
  }
}

// Returns a failure kept from the previous read: -1 with its errno, its text for errstr.
int report_deferred(tls_connection *conn) {
  errno = conn->deferred_errno;
  conn->deferred_errno = 0;
  conn->pending_text = std::move(conn->deferred_text);
  conn->deferred_text.reset();
  return -1;
}

// One record per SSL_read is 16 KiB at most; the caller's buffer is usually larger. After the
// first record the read goes on while the library holds bytes it has already received, so it
// fills the buffer without another wait or system call for each record, and never blocks once
// it has something to return.
int openssl_read(int fd, char *buf, int bufsize, void *ctx) {
  auto *conn = static_cast<tls_connection *>(ctx);
  if (conn->deferred_errno) return report_deferred(conn);
  int got = transfer(fd, buf, bufsize, IO_READ, conn);
  SSL *ssl = conn->ssl.get();
  while (got > 0 && got < bufsize && (SSL_pending(ssl) > 0 || SSL_has_pending(ssl))) {
    ERR_clear_error();
    int res = SSL_read(ssl, buf + got, bufsize - got);
    if (res > 0) {
      got += res;
      continue;
    }
    int saved_errno = errno;
    switch (SSL_get_error(ssl, res)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
      case SSL_ERROR_ZERO_RETURN:  // the next read meets the end again
        break;
      default:
        conn->broken = true;
        conn->deferred_errno = saved_errno ? saved_errno : EPROTO;
        conn->deferred_text = take_errors();
        break;
    }
    break;
  }
  return got;
}

int openssl_write(int fd, const char *buf, int bufsize, void *ctx) {
  // SSL_write only reads the buffer; `transfer` shares one signature for the three calls.
  return transfer(fd, const_cast<char *>(buf), bufsize, IO_WRITE,
                  static_cast<tls_connection *>(ctx));
}

int openssl_peek(int fd, char *buf, int bufsize, void *ctx) {
  return transfer(fd, buf, bufsize, IO_PEEK, static_cast<tls_connection *>(ctx));
}

int openssl_poll(int fd, double timeout, int wait_for, void *ctx) {
  if (timeout == 0) return 1;
  SSL *ssl = static_cast<tls_connection *>(ctx)->ssl.get();
  // Bytes the library already took from the kernel would never wake a wait on the socket.
  if ((wait_for & AWAIT_READABLE) && (SSL_pending(ssl) > 0 || SSL_has_pending(ssl))) return 1;
  return select_fd(fd, timeout, wait_for);
}

const char *openssl_errstr(int, void *ctx) {
  auto *conn = static_cast<tls_connection *>(ctx);
  std::optional<std::string> text = std::move(conn->pending_text);
  conn->pending_text.reset();
  if (!text) text = take_errors();
  if (!text) return nullptr;
  conn->last_error = std::move(text);
  return conn->last_error->c_str();
}

void openssl_close(int fd, void *ctx) {
  std::unique_ptr<tls_connection> conn(static_cast<tls_connection *>(ctx));
  SSL *ssl = conn->ssl.get();
  // One close_notify, without waiting for the peer's.
  if (!conn->broken) SSL_shutdown(ssl);
  ERR_clear_error();
  conn.reset();
  close(fd);
  debug_logprintf("Closed %d/SSL 0x%0*lx\n", fd, 8, reinterpret_cast<unsigned long>(ssl));
}

const transport_ops openssl_transport = {
    "openssl",    openssl_read,   openssl_write, openssl_poll,
    openssl_peek, openssl_errstr, openssl_close,
};

// ---------------------------------------------------------------------------------------------
// The handshake

enum handshake_result { HANDSHAKE_OK, HANDSHAKE_FAILED, HANDSHAKE_TIMED_OUT };

// A client handle on `fd` (switched to non-blocking mode; `flags` are its file status flags)
// that names `host` to the server unless it is an address; null on failure.
SSL *new_handle(int fd, const char *host, int flags) {
  std::unique_ptr<SSL, ssl_deleter> ssl(SSL_new(ssl_ctx.get()));
  if (!ssl) return nullptr;
  if (!is_valid_ip_address(host) && SSL_set_tlsext_host_name(ssl.get(), host) != 1) {
    debug_logprintf("Failed to set TLS server-name indication.");
    return nullptr;
  }
  if (SSL_set_fd(ssl.get(), fd) != 1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
    return nullptr;
  SSL_set_connect_state(ssl.get());
  return ssl.release();
}

handshake_result run_handshake(SSL *ssl, int fd) {
  double deadline = read_deadline();
  bool broken = false;
  for (;;) {
    ERR_clear_error();
    int res = SSL_connect(ssl);
    if (res == 1) return SSL_is_init_finished(ssl) ? HANDSHAKE_OK : HANDSHAKE_FAILED;
    switch (after_call(ssl, fd, res, deadline, &broken)) {
      case STEP_AGAIN:
        continue;
      case STEP_TIMED_OUT:
        return HANDSHAKE_TIMED_OUT;
      default:
        return HANDSHAKE_FAILED;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The certificate check

// The wildcard rule: ASCII case folded; a run of '*' matches zero or more characters other
// than '.'; everything else exactly, and both texts end together.
bool pattern_match(const char *pattern, const char *host) {
  for (; *pattern; ++pattern, ++host) {
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      for (;; ++host) {
        if (pattern_match(pattern, host)) return true;
        if (*host == '\0' || *host == '.') return false;
      }
    }
    if (ascii_tolower(*pattern) != ascii_tolower(*host)) return false;
  }
  return *host == '\0';
}

const char *verify_detail(long result) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      return _("  Unable to locally verify the issuer's authority.\n");
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return _("  Self-signed certificate encountered.\n");
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return _("  Issued certificate not yet valid.\n");
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return _("  Issued certificate has expired.\n");
    default:
      return nullptr;
  }
}

// What the alternative names say about `host`.
enum san_verdict { SAN_NONE_OF_KIND, SAN_MATCH, SAN_MISMATCH };

bool dns_entry_matches(ASN1_IA5STRING *entry, const char *host) {
  unsigned char *utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, entry);
  if (len < 0) return false;
  openssl_text owned(reinterpret_cast<char *>(utf8));
  // An embedded NUL makes the text shorter than the entry.
  return pattern_match(owned.get(), host) && static_cast<size_t>(len) == std::strlen(owned.get());
}

san_verdict check_alt_names(X509 *cert, const char *host) {
  std::unique_ptr<GENERAL_NAMES, general_names_deleter> names(
      static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return SAN_NONE_OF_KIND;
  std::unique_ptr<ASN1_OCTET_STRING, octet_string_deleter> address(a2i_IPADDRESS(host));
  bool seen = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME *name = sk_GENERAL_NAME_value(names.get(), i);
    if (address) {
      if (name->type != GEN_IPADD) continue;
      seen = true;
      if (ASN1_OCTET_STRING_cmp(name->d.iPAddress, address.get()) == 0) return SAN_MATCH;
    } else {
      if (name->type != GEN_DNS) continue;
      seen = true;
      if (dns_entry_matches(name->d.dNSName, host)) return SAN_MATCH;
    }
  }
  return seen ? SAN_MISMATCH : SAN_NONE_OF_KIND;
}

// The common-name fallback; prints its own refusals.
bool check_common_name(X509 *cert, const char *host, const char *severity) {
  X509_NAME *subject = X509_get_subject_name(cert);
  char common_name[256] = "";
  X509_NAME_get_text_by_NID(subject, NID_commonName, common_name, sizeof common_name);
  if (!pattern_match(common_name, host)) {
    logprintf(LOG_UNLESS_QUIET,
              _("    %s: certificate common name %s doesn't match requested host name %s.\n"),
              severity, quote_n(0, common_name), quote_n(1, host));
    return false;
  }
  int last = -1;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) last = i;
  ASN1_STRING *entry =
      last >= 0 ? X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)) : nullptr;
  if (entry && static_cast<size_t>(ASN1_STRING_length(entry)) != std::strlen(common_name)) {
    logprintf(LOG_UNLESS_QUIET,
              _("    %s: certificate common name is invalid (contains a NUL character).\n"
                "    This may be an indication that the host is not who it claims to be\n"
                "    (that is, it is not the real %s).\n"),
              severity, quote(host));
    return false;
  }
  return true;
}

bool check_chain(SSL *ssl, X509 *cert, const char *host, const char *severity) {
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return true;
  openssl_text issuer(X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0));
  logprintf(LOG_UNLESS_QUIET, _("%s: cannot verify %s's certificate, issued by %s:\n"), severity,
            escnonprint(host), quote(issuer ? issuer.get() : ""));
  if (const char *detail = verify_detail(result))
    logputs(LOG_UNLESS_QUIET, detail);
  else
    logprintf(LOG_UNLESS_QUIET, "  %s\n", X509_verify_cert_error_string(result));
  return false;
}

bool check_names(X509 *cert, const char *host, const char *severity) {
  switch (check_alt_names(cert, host)) {
    case SAN_MATCH:
      return true;
    case SAN_MISMATCH:
      logprintf(LOG_UNLESS_QUIET,
                _("%s: no certificate subject alternative name matches\n"
                  "\trequested host name %s.\n"),
                severity, quote(host));
      return false;
    case SAN_NONE_OF_KIND:
      break;
  }
  return check_common_name(cert, host, severity);
}

void debug_certificate(X509 *cert) {
  if (!opt.debug) return;
  openssl_text subject(X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0));
  openssl_text issuer(X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0));
  debug_logprintf("certificate:\n  subject: %s\n  issuer:  %s\n",
                  escnonprint(subject ? subject.get() : ""),
                  escnonprint(issuer ? issuer.get() : ""));
}

}  // namespace

bool ssl_init() {
  if (!library_configured) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    library_configured = true;
  }
  if (ssl_ctx) return true;
  init_prng();
  if (RAND_status() != 1) {
    logputs(LOG_UNLESS_QUIET, _("Could not seed PRNG; consider using --random-file.\n"));
    print_errors();
    return false;
  }
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                   nullptr);
  std::unique_ptr<SSL_CTX, ssl_ctx_deleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || !configure_context(ctx.get())) {
    print_errors();
    return false;
  }
  ssl_ctx = std::move(ctx);
  return true;
}

void ssl_cleanup() { ssl_ctx.reset(); }

bool ssl_connect_pelmo(int fd, const char *host) {
  debug_logprintf("Initiating SSL handshake.\n");
  assert(ssl_ctx);
  int flags = fcntl(fd, F_GETFL);
  std::unique_ptr<SSL, ssl_deleter> ssl(flags == -1 ? nullptr : new_handle(fd, host, flags));
  handshake_result result = ssl ? run_handshake(ssl.get(), fd) : HANDSHAKE_FAILED;
  if (result != HANDSHAKE_OK) {
    if (result == HANDSHAKE_TIMED_OUT) {
      debug_logprintf("SSL handshake timed out.\n");
      ERR_clear_error();
    } else {
      debug_logprintf("SSL handshake failed.\n");
      print_errors();
    }
    if (flags != -1) fcntl(fd, F_SETFL, flags);  // the caller's socket as it came
    return false;
  }
  auto conn = std::make_unique<tls_connection>();
  SSL *handle = ssl.get();
  conn->ssl = std::move(ssl);
  fd_register_transport(fd, &openssl_transport, conn.release());
  debug_logprintf("Handshake successful; connected socket %d to SSL handle 0x%0*lx\n", fd, 8,
                  reinterpret_cast<unsigned long>(handle));
  return true;
}

bool ssl_check_certificate(int fd, const char *host) {
  auto *conn = static_cast<tls_connection *>(fd_transport_context(fd));
  assert(conn);
  SSL *ssl = conn->ssl.get();
  const char *severity = opt.checkcertificate ? _("ERROR") : _("WARNING");
  std::unique_ptr<X509, x509_deleter> cert(SSL_get1_peer_certificate(ssl));
  bool success = false;
  if (!cert) {
    logprintf(LOG_UNLESS_QUIET, _("%s: No certificate presented by %s.\n"), severity,
              escnonprint(host));
  } else {
    debug_certificate(cert.get());
    // Every problem is reported, which matters most when they are only warnings.
    bool chain_ok = check_chain(ssl, cert.get(), host, severity);
    bool names_ok = check_names(cert.get(), host, severity);
    success = chain_ok && names_ok;
    if (success)
      debug_logprintf("X509 certificate successfully verified and matches host %s\n",
                      escnonprint(host));
  }
  if (!opt.checkcertificate) return true;
  if (!success)
    logprintf(LOG_UNLESS_QUIET, _("To connect to %s insecurely, use `--no-check-certificate'.\n"),
              escnonprint(host));
  return success;
}
