// The TLS transport against an in-process TLS server on the other end of a socket pair. The
// certificates are made here with the library, so that names can hold what the command line
// cannot write (NUL bytes, several common names). No test asserts on elapsed time.
#include "openssl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connect.h"
#include "init.h"
#include "log.h"
#include "test_support.h"
#include "utils.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Certificates

struct pkey_free {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct x509_free {
  void operator()(X509 *c) const { X509_free(c); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;

// One EC key serves every certificate: key generation is the slow part.
EVP_PKEY *shared_key() {
  // The key is built on first use and kept until the program ends. Both test authorities sign with
  // this same key, so a certificate from the unknown authority differs from a good one by its
  // issuer name, not by a key that fails to verify.
  static pkey_ptr key(EVP_EC_gen("P-256"));
  return key.get();
}

// Recipe that make_cert turns into a certificate. By default it is valid from one hour ago to one
// day ahead and is a server certificate; the chained setters change that.
struct cert_plan {
  std::vector<std::string> common_names;  // may hold NUL bytes
  std::vector<std::string> dns_names;     // subject alternative names; may hold NUL bytes
  std::vector<std::string> ip_names;      // textual addresses
  long valid_from = -3600;                // seconds from now
  long valid_until = 86400;
  const char *usage = "serverAuth";
  bool ca = false;

  // Not explicit and with defaults for every list, so the case tables can write nested braces:
  // {{"x"}, {}, {"::1"}} means common name x, no DNS names and one address.
  cert_plan(std::vector<std::string> cn = {}, std::vector<std::string> dns = {},
            std::vector<std::string> ip = {})
      : common_names(std::move(cn)), dns_names(std::move(dns)), ip_names(std::move(ip)) {}
  // Both ends are offsets in seconds from now, so valid(-86400 * 2, -86400) describes a
  // certificate that expired a day ago.
  cert_plan &valid(long from, long until) {
    valid_from = from;
    valid_until = until;
    return *this;
  }
  cert_plan &for_usage(const char *extended_usage) {
    usage = extended_usage;
    return *this;
  }
  // Thirty days outlast the one day a leaf gets by default, so the authority does not expire
  // before the certificates it signs.
  cert_plan &authority() {
    ca = true;
    valid_until = 86400 * 30;
    return *this;
  }
};

// Adds one extension given in the library's configuration syntax. A failed ASSERT leaves this
// function but not its caller, so make_cert would go on and sign a certificate that lacks the
// extension, with the test marked as failed.
void add_extension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject certificates are there for extension values that refer to them. For a
  // self-signed certificate the caller passes the same certificate twice.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  // The position -1 appends. The certificate takes its own copy, which is why the extension is
  // freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void add_alt_names(X509 *cert, const cert_plan &plan) {
  // With nothing to list the extension is left out altogether rather than added empty. The common
  // name cases depend on certificates without it.
  if (plan.dns_names.empty() && plan.ip_names.empty()) return;
  GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
  for (const std::string &dns : plan.dns_names) {
    GENERAL_NAME *name = GENERAL_NAME_new();
    ASN1_IA5STRING *text = ASN1_IA5STRING_new();
    // The explicit length keeps NUL bytes inside the name. "localhost\0.evil.example" is passed as
    // 23 bytes: 9 for localhost, 1 for the NUL and 13 for the rest. A length found by strlen would
    // cut it to localhost.
    ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size()));
    // The set0 call hands the text to the name, and the push below hands the name to the list, so
    // neither is freed separately.
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    sk_GENERAL_NAME_push(names, name);
  }
  for (const std::string &ip : plan.ip_names) {
    GENERAL_NAME *name = GENERAL_NAME_new();
    // The textual address is stored in binary form, 4 bytes for IPv4 and 16 for IPv6, as
    // certificates hold addresses.
    GENERAL_NAME_set0_value(name, GEN_IPADD, a2i_IPADDRESS(ip.c_str()));
    sk_GENERAL_NAME_push(names, name);
  }
  // The list is encoded into the certificate here, so it still belongs to this function and is
  // freed with the names it holds.
  X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, 0);
  GENERAL_NAMES_free(names);
}

// A certificate for `plan`, signed by `issuer` (self-signed when null).
x509_ptr make_cert(const cert_plan &plan, X509 *issuer = nullptr) {
  // Gives certificates of one run distinct serial numbers. It has no lock: certificates are made
  // on the test's thread, not by the server threads.
  static long serial = 1;
  x509_ptr cert(X509_new());
  // Version fields count from zero, so 2 means X.509 version 3, the version that allows
  // extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), plan.valid_from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), plan.valid_until);
  X509_set_pubkey(cert.get(), shared_key());
  X509_NAME *subject = X509_get_subject_name(cert.get());
  // The arguments -1 and 0 append each name as a separate entry, so the order of the plan is kept.
  // The case with a matching first and a longer last common name relies on it, and the explicit
  // length again lets a name hold a NUL.
  for (const std::string &cn : plan.common_names)
    X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn.data()),
                               static_cast<int>(cn.size()), -1, 0);
  // A self-signed certificate copies its own subject as issuer, so this has to follow the loop
  // that fills in the subject.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509 *signer = issuer ? issuer : cert.get();
  if (plan.ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_ext_key_usage, plan.usage);
  }
  add_alt_names(cert.get(), plan);
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change needs a new signature, as the RSA certificate in the forward secrecy test shows. The
  // shared key is right for any issuer because both authorities hold it.
  X509_sign(cert.get(), shared_key(), EVP_sha256());
  return cert;
}

// Made once, so the certificate in the trust file and the one that issues the leaves are the same
// object. Callers borrow the pointer and must not free it.
X509 *test_ca() {
  static x509_ptr ca = make_cert(cert_plan({"Pelmo Test CA"}).authority());
  return ca.get();
}

// An authority that is not written to a trust file. Certificates it issues therefore have an
// issuer the client cannot find.
X509 *other_ca() {
  static x509_ptr ca = make_cert(cert_plan({"Other CA"}).authority());
  return ca.get();
}

// A directory of files made by the tests, removed when the program ends.
class scratch_directory {
 public:
  // mkdtemp writes the final name into the array, which is why the pattern is not a string
  // constant. If it fails, path_ stays empty and the destructor removes nothing.
  scratch_directory() {
    char pattern[] = "/tmp/pelmo-openssl-test-XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~scratch_directory() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path &path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the directory when a test first needs it, and returns the same one from then on.
const fs::path &scratch_dir() {
  static scratch_directory dir;
  return dir.path();
}

// Writes the certificate, the key, or both in that order, depending on which pointers are set, and
// returns the path. The key is written without a passphrase. A file of the same name is
// overwritten.
std::string write_pem(const std::string &name, X509 *cert, EVP_PKEY *key = nullptr) {
  std::string path = (scratch_dir() / name).string();
  FILE *fp = fopen(path.c_str(), "w");
  // EXPECT with an explicit return, because the ASSERT macros work only in functions that return
  // void.
  EXPECT_NE(fp, nullptr) << path;
  if (!fp) return path;
  if (cert) PEM_write_X509(fp, cert);
  if (key) PEM_write_PrivateKey(fp, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(fp);
  return path;
}

// The binary counterpart of write_pem. Its callers put certificate and key in separate files.
std::string write_der(const std::string &name, X509 *cert, EVP_PKEY *key = nullptr) {
  std::string path = (scratch_dir() / name).string();
  FILE *fp = fopen(path.c_str(), "wb");
  EXPECT_NE(fp, nullptr) << path;
  if (!fp) return path;
  if (cert) i2d_X509_fp(fp, cert);
  if (key) i2d_PrivateKey_fp(fp, key);
  fclose(fp);
  return path;
}

const std::string &ca_file() {
  static std::string path = write_pem("ca.pem", test_ca());
  return path;
}

// A directory holding the CA under its hashed name, as a CA directory must.
const std::string &ca_directory() {
  // The lambda runs on the first call only. The library looks for an authority in a directory by
  // file name: the hash of its subject as eight hex digits, then a dot and a counter that starts
  // at 0. Under any other name the certificate would not be found.
  static std::string path = [] {
    fs::path dir = scratch_dir() / "ca_dir";
    fs::create_directories(dir);
    char name[16];
    snprintf(name, sizeof name, "%08lx.0",
             X509_NAME_hash_ex(X509_get_subject_name(test_ca()), nullptr, nullptr, nullptr));
    write_pem("ca_dir/" + std::string(name), test_ca());
    return dir.string();
  }();
  return path;
}

x509_ptr default_server_cert() {
  return make_cert({{"localhost"}, {"localhost"}, {"127.0.0.1"}}, test_ca());
}

// ---------------------------------------------------------------------------------------------
// The server end

struct ssl_ctx_free {
  void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_free>;

// How one server should behave. A version of 0 or null ciphers leaves the library's default in
// place. The certificate is owned, which makes the struct move-only; the key is borrowed and must
// outlive the server.
struct server_config {
  x509_ptr cert = default_server_cert();
  EVP_PKEY *key = shared_key();
  int min_version = 0;
  int max_version = 0;
  const char *ciphers = nullptr;  // TLS 1.2 and older
  bool require_client_cert = false;
};

// What the server saw of the handshake.
struct server_report {
  // Stays false when the handshake fails, and then the other fields keep their defaults too. The
  // server thread fills in the report, so it is read after that thread has been joined.
  bool accepted = false;
  int version = 0;
  std::string sni;  // "(none)" when the client sent no server name
  std::string client_cn;
};

using server_behaviour = std::function<void(SSL *ssl, int fd)>;

// Reads until the client closes or fails.
void drain(SSL *ssl, int) {
  char buf[4096];
  // A result of zero or less covers the client's close, a protocol error and the socket's receive
  // timeout, so the loop ends in each of these cases.
  while (SSL_read(ssl, buf, sizeof buf) > 0) {
  }
}

// A TLS server thread on one end of a socket pair; `client_fd` is the test's end. The server
// gives up on its own after 20 seconds of silence, so a failed test cannot hang on it.
class tls_peer {
 public:
  // Sets up the socket pair and the context, then starts the server. Anything a behaviour captures
  // by reference must be declared before the peer: locals are destroyed in reverse order, so the
  // destructor joins the thread while those objects still exist.
  explicit tls_peer(server_config config = {}, server_behaviour behaviour = drain)
      : config_(std::move(config)) {
    int sv[2];
    // Without a socket pair no thread is started and client_fd stays -1; the destructor and
    // finish() both allow for that.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    client_fd = sv[0];
    server_fd_ = sv[1];
    timeval limit = {20, 0};
    setsockopt(server_fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(server_fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX *ctx = ctx_.get();
    if (config_.min_version) SSL_CTX_set_min_proto_version(ctx, config_.min_version);
    if (config_.max_version) SSL_CTX_set_max_proto_version(ctx, config_.max_version);
    if (config_.ciphers) SSL_CTX_set_cipher_list(ctx, config_.ciphers);
    SSL_CTX_use_certificate(ctx, config_.cert.get());
    SSL_CTX_use_PrivateKey(ctx, config_.key);
    if (config_.require_client_cert) {
      // SSL_VERIFY_PEER alone would ask for a certificate but accept a client that sends none. The
      // second flag turns the missing certificate into a failed handshake.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      // The server trusts the test authority, so a client certificate issued by it passes
      // verification.
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), test_ca());
    }
    // Started last because serve() uses the context and the configuration prepared above. The
    // behaviour is copied into the thread, so the caller's temporary may go away.
    thread_ = std::thread([this, behaviour] { serve(behaviour); });
  }
  // The order matters: shutdown wakes a blocked server, join waits until it has stopped using the
  // descriptor, and only then is the descriptor closed. Closing it earlier would let its number be
  // reused while the thread still works with it. client_fd is not closed here; that is left to the
  // test.
  ~tls_peer() {
    // Unblocks a server still waiting for a client that gave up.
    if (server_fd_ >= 0) shutdown(server_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (server_fd_ >= 0) close(server_fd_);
  }
  // Waits for the server to finish and returns what it saw.
  server_report finish() {
    if (thread_.joinable()) thread_.join();
    return report_;
  }

  int client_fd = -1;

 private:
  // Runs on the server thread: accept, record what was negotiated, then hand the connection to the
  // behaviour.
  void serve(const server_behaviour &behaviour) {
    SSL *ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, server_fd_);
    if (SSL_accept(ssl) == 1) {
      report_.accepted = true;
      report_.version = SSL_version(ssl);
      const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      report_.sni = sni ? sni : "(none)";
      // The get0 form returns a borrowed pointer, so nothing is freed. It is null when the client
      // presented no certificate, and client_cn then stays empty.
      if (X509 *peer = SSL_get0_peer_certificate(ssl)) {
        char cn[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        report_.client_cn = cn;
      }
      // Reached only after a successful handshake. A promise that the behaviour fulfils would stay
      // open otherwise, which is why tests assert that connect() succeeded before they wait on
      // one.
      behaviour(ssl, server_fd_);
    }
    // Frees the session but neither sends a close notification nor closes the descriptor, because
    // SSL_set_fd does not pass on ownership. The destructor closes it.
    SSL_free(ssl);
    ERR_clear_error();
  }

  server_config config_;
  ssl_ctx_ptr ctx_;
  int server_fd_ = -1;
  std::thread thread_;
  server_report report_;
};

// ---------------------------------------------------------------------------------------------
// Fixture

class OpensslTest : public ::testing::Test {
 protected:
  // Writing to a socket whose other end is closed raises SIGPIPE, which would kill the whole test
  // program. Ignored, it becomes an ordinary write error, for the server threads as well.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    // The options are global, so they are saved here and put back in TearDown. Tests may change
    // them without affecting the next one.
    saved_ = opt;
    opt.verbose = 1;
    opt.quiet = false;
    opt.debug = false;
    opt.readtimeout = 20;
    opt.checkcertificate = true;
    opt.cacertificate = ca_file();
    // Drops any TLS context left from before, so that the next ssl_init() works from the options
    // just set.
    ssl_cleanup();
  }
  void TearDown() override {
    ssl_cleanup();
    opt = saved_;
  }

  // Handshake with `peer` as `host`; on success the socket belongs to the TLS transport.
  bool connect(tls_peer &peer, const char *host = "localhost") {
    // The context is set up here, so options that shape it, such as trust files, protocol and
    // client certificate, must be set before connect(). A test that changes them between two
    // connections calls ssl_cleanup() first.
    if (!ssl_init()) return false;
    // When this fails the descriptor still belongs to the test, which closes it with close().
    // After success it uses fd_close(), which also ends the TLS side.
    return ssl_connect_pelmo(peer.client_fd, host);
  }

 private:
  options saved_;
};

// ---------------------------------------------------------------------------------------------
// Certificate check

struct check_case {
  const char *what;
  cert_plan plan;
  // Used twice: as the server name for the handshake and as the name the certificate is checked
  // against.
  const char *host;
  bool check;       // the checkcertificate setting
  bool accepted;    // ssl_check_certificate's result
  // Compared as a whole, so an empty string demands silence.
  const char *log;  // everything printed
  int issuer = 0;   // 0 the test CA, 1 an unknown CA, 2 self-signed
};

const check_case check_cases[] = {
    {"dns name", {{"localhost"}, {"localhost"}, {"127.0.0.1"}}, "localhost", true, true, ""},
    {"dns name in other case", {{"x"}, {"LocalHost"}}, "localhost", true, true, ""},
    {"ip address", {{"localhost"}, {"localhost"}, {"127.0.0.1"}}, "127.0.0.1", true, true, ""},
    {"ipv6 address", {{"x"}, {}, {"::1"}}, "::1", true, true, ""},
    {"ip address not listed",
     {{"127.0.0.2"}, {"localhost"}, {"127.0.0.1"}},
     "127.0.0.2",
     true,
     false,
     "ERROR: no certificate subject alternative name matches\n\trequested host name "
     "'127.0.0.2'.\nTo connect to 127.0.0.2 insecurely, use `--no-check-certificate'.\n"},
    {"address host, only dns names: the common name decides",
     {{"10.0.0.1"}, {"example.com"}},
     "10.0.0.1",
     true,
     true,
     ""},
    {"address host, only dns names, other common name",
     {{"10.0.0.2"}, {"example.com"}},
     "10.0.0.1",
     true,
     false,
     "    ERROR: certificate common name '10.0.0.2' doesn't match requested host name "
     "'10.0.0.1'.\nTo connect to 10.0.0.1 insecurely, use `--no-check-certificate'.\n"},
    {"name host, only ip names: the common name decides",
     {{"localhost"}, {}, {"127.0.0.1"}},
     "localhost",
     true,
     true,
     ""},
    {"wildcard covers one label", {{"b.c"}, {"a.b.c", "*.d.b.c"}}, "x.d.b.c", true, true, ""},
    {"wildcard does not cover the parent; the common name is not consulted",
     {{"b.c"}, {"a.b.c", "*.d.b.c"}},
     "b.c",
     true,
     false,
     "ERROR: no certificate subject alternative name matches\n\trequested host name 'b.c'.\n"
     "To connect to b.c insecurely, use `--no-check-certificate'.\n"},
    {"wildcard does not cover two labels",
     {{"b.c"}, {"a.b.c", "*.d.b.c"}},
     "y.x.d.b.c",
     true,
     false,
     "ERROR: no certificate subject alternative name matches\n\trequested host name "
     "'y.x.d.b.c'.\nTo connect to y.x.d.b.c insecurely, use `--no-check-certificate'.\n"},
    {"alternative name with a NUL",
     {{"localhost"}, {std::string("localhost\0.evil.example", 23)}},
     "localhost",
     true,
     false,
     "ERROR: no certificate subject alternative name matches\n\trequested host name "
     "'localhost'.\nTo connect to localhost insecurely, use `--no-check-certificate'.\n"},
    {"common name wildcard", {{"*.example.com"}}, "www.example.com", true, true, ""},
    {"common name mismatch",
     {{"*.example.com"}},
     "example.com",
     true,
     false,
     "    ERROR: certificate common name '*.example.com' doesn't match requested host name "
     "'example.com'.\nTo connect to example.com insecurely, use `--no-check-certificate'.\n"},
    {"common name with a NUL",
     {{std::string("www.good.example\0.evil.example", 30)}},
     "www.good.example",
     true,
     false,
     "    ERROR: certificate common name is invalid (contains a NUL character).\n"
     "    This may be an indication that the host is not who it claims to be\n"
     "    (that is, it is not the real 'www.good.example').\n"
     "To connect to www.good.example insecurely, use `--no-check-certificate'.\n"},
    {"first common name matches, last is longer",
     {{"localhost", "localhost.evil.example"}},
     "localhost",
     true,
     false,
     "    ERROR: certificate common name is invalid (contains a NUL character).\n"
     "    This may be an indication that the host is not who it claims to be\n"
     "    (that is, it is not the real 'localhost').\n"
     "To connect to localhost insecurely, use `--no-check-certificate'.\n"},
    {"no common name, no alternative names", cert_plan(), "localhost", true, false,
     "    ERROR: certificate common name '' doesn't match requested host name 'localhost'.\n"
     "To connect to localhost insecurely, use `--no-check-certificate'.\n"},
    {"self-signed",
     {{"localhost"}, {"localhost"}},
     "localhost",
     true,
     false,
     "ERROR: cannot verify localhost's certificate, issued by '/CN=localhost':\n"
     "  Self-signed certificate encountered.\n"
     "To connect to localhost insecurely, use `--no-check-certificate'.\n",
     2},
    {"unknown issuer",
     {{"localhost"}, {"localhost"}},
     "localhost",
     true,
     false,
     "ERROR: cannot verify localhost's certificate, issued by '/CN=Other CA':\n"
     "  Unable to locally verify the issuer's authority.\n"
     "To connect to localhost insecurely, use `--no-check-certificate'.\n",
     1},
    {"expired", cert_plan({"localhost"}, {"localhost"}).valid(-86400 * 2, -86400), "localhost",
     true, false,
     "ERROR: cannot verify localhost's certificate, issued by '/CN=Pelmo Test CA':\n"
     "  Issued certificate has expired.\n"
     "To connect to localhost insecurely, use `--no-check-certificate'.\n"},
    {"not yet valid", cert_plan({"localhost"}, {"localhost"}).valid(86400, 86400 * 2), "localhost",
     true, false,
     "ERROR: cannot verify localhost's certificate, issued by '/CN=Pelmo Test CA':\n"
     "  Issued certificate not yet valid.\n"
     "To connect to localhost insecurely, use `--no-check-certificate'.\n"},
    {"other verification failure: the library's text",
     cert_plan({"localhost"}, {"localhost"}).for_usage("clientAuth"), "localhost", true, false,
     "ERROR: cannot verify localhost's certificate, issued by '/CN=Pelmo Test CA':\n"
     "  unsuitable certificate purpose\n"
     "To connect to localhost insecurely, use `--no-check-certificate'.\n"},
    {"unchecked: every problem is a warning and the connection proceeds",
     {{"wrong.example"}, {"wrong.example"}},
     "localhost",
     false,
     true,
     "WARNING: cannot verify localhost's certificate, issued by '/CN=wrong.example':\n"
     "  Self-signed certificate encountered.\n"
     "WARNING: no certificate subject alternative name matches\n\trequested host name "
     "'localhost'.\n",
     2},
    {"host shown escaped",
     {{"localhost"}, {"localhost"}},
     "bad\x01host",
     true,
     false,
     "ERROR: no certificate subject alternative name matches\n\trequested host name "
     "'bad\\001host'.\nTo connect to bad\\001host insecurely, use `--no-check-certificate'.\n"},
};

// The test library finds this by argument lookup, so it must stay in the namespace of check_case.
// Failures then show the row's description instead of its raw bytes.
void PrintTo(const check_case &c, std::ostream *os) { *os << c.what; }

class CertificateCheck : public OpensslTest, public ::testing::WithParamInterface<check_case> {};

TEST_P(CertificateCheck, VerdictAndMessages) {
  const check_case &c = GetParam();
  opt.checkcertificate = c.check;
  server_config config;
  // Null for value 2 makes make_cert sign the certificate with itself.
  X509 *issuer = c.issuer == 0 ? test_ca() : c.issuer == 1 ? other_ca() : nullptr;
  config.cert = make_cert(c.plan, issuer);
  tls_peer peer(std::move(config));
  // The handshake succeeds even for a bad certificate: judging it is a separate step that follows
  // on the open connection. That lets each row reach ssl_check_certificate().
  ASSERT_TRUE(connect(peer, c.host)) << c.what;
  // Starts after the handshake so that the text holds the output of the check alone.
  LogCapture log;
  EXPECT_EQ(ssl_check_certificate(peer.client_fd, c.host), c.accepted) << c.what;
  EXPECT_EQ(log.text(), c.log) << c.what;
  fd_close(peer.client_fd);
}

// Test names may hold only letters, digits and underscores, and the descriptions contain spaces,
// so each row is named by its index in the table.
INSTANTIATE_TEST_SUITE_P(Cases, CertificateCheck, ::testing::ValuesIn(check_cases),
                         [](const auto &info) { return std::to_string(info.index); });

// The wildcard rule, through the common name of certificates without alternative names.
struct pattern_case {
  const char *pattern;
  const char *host;
  bool match;
};

// A star matches any run of characters within one label, including none, and does not cross a dot:
// "*.b.c" takes a.b.c but not x.a.b.c. Text after the star must still match up to the end of the
// label, so "f*o.b.c" takes foxo.b.c but not fox.b.c. Letter case is ignored, stars may stand in
// several labels, and a trailing dot on one side only is a mismatch.
const pattern_case pattern_cases[] = {
    {"*.b.c", "a.b.c", true},      {"*.b.c", "b.c", false},       {"*.b.c", "x.a.b.c", false},
    {"*.B.C", "A.b.c", true},      {"**.b.c", "a.b.c", true},     {"a*.b.c", "abc.b.c", true},
    {"a*.b.c", "a.b.c", true},     {"a*.b.c", "ba.b.c", false},   {"f*o.b.c", "fo.b.c", true},
    {"f*o.b.c", "foxo.b.c", true}, {"f*o.b.c", "fox.b.c", false}, {"*", "localhost", true},
    {"*", "a.b", false},           {"a.*.c", "a.b.c", true},      {"a.*.c", "a.c", false},
    {"a.b.c", "a.b.c.", false},    {"a.b.c.", "a.b.c", false},    {"*.*.c", "a.b.c", true},
};

void PrintTo(const pattern_case &c, std::ostream *os) { *os << c.pattern << " vs " << c.host; }

class WildcardRule : public OpensslTest, public ::testing::WithParamInterface<pattern_case> {};

TEST_P(WildcardRule, CommonNameMatches) {
  const pattern_case &c = GetParam();
  server_config config;
  // The certificate has one common name and no alternative names, so the pattern itself is what
  // decides. The test authority issues it, which keeps the chain check from failing first.
  config.cert = make_cert({{c.pattern}}, test_ca());
  tls_peer peer(std::move(config));
  ASSERT_TRUE(connect(peer, c.host));
  LogCapture log;
  EXPECT_EQ(ssl_check_certificate(peer.client_fd, c.host), c.match)
      << c.pattern << " vs " << c.host << ": " << log.text();
  fd_close(peer.client_fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, WildcardRule, ::testing::ValuesIn(pattern_cases),
                         [](const auto &info) { return std::to_string(info.index); });

TEST_F(OpensslTest, CaDirectoryIsTrusted) {
  // SetUp configured the authority's file. It is removed so that the directory is the configured
  // source of trust being tested.
  opt.cacertificate.reset();
  opt.cadirectory = ca_directory();
  tls_peer peer;
  ASSERT_TRUE(connect(peer));
  LogCapture log;
  EXPECT_TRUE(ssl_check_certificate(peer.client_fd, "localhost"));
  EXPECT_EQ(log.text(), "");
  fd_close(peer.client_fd);
}

TEST_F(OpensslTest, DebugLinesOfAnAcceptedCertificate) {
  // The handshake prints debug lines as well. They stay out of the comparison because the capture
  // begins after connect().
  opt.debug = true;
  tls_peer peer;
  ASSERT_TRUE(connect(peer));
  LogCapture log;
  EXPECT_TRUE(ssl_check_certificate(peer.client_fd, "localhost"));
  EXPECT_EQ(log.text(),
            "certificate:\n  subject: /CN=localhost\n  issuer:  /CN=Pelmo Test CA\n"
            "X509 certificate successfully verified and matches host localhost\n");
  fd_close(peer.client_fd);
}

// ---------------------------------------------------------------------------------------------
// Handshake

TEST_F(OpensslTest, ServerNameSentForNamesOnly) {
  // Addresses are not valid server names in the TLS extension, so for them the server must see
  // none at all.
  struct {
    const char *host;
    const char *sni;
  } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", "(none)"}, {"::1", "(none)"}};
  for (const auto &c : cases) {
    tls_peer peer;
    ASSERT_TRUE(connect(peer, c.host)) << c.host;
    // Closing the client's end first lets the server leave drain(), so that finish() can return.
    fd_close(peer.client_fd);
    EXPECT_EQ(peer.finish().sni, c.sni) << c.host;
  }
}

TEST_F(OpensslTest, ServerNameTheLibraryRefusesFailsTheConnection) {
  opt.debug = true;
  tls_peer peer;
  ASSERT_TRUE(ssl_init());
  LogCapture log;
  // The library limits a server name to 255 bytes, so 300 characters are refused before anything
  // useful is sent.
  EXPECT_FALSE(ssl_connect_pelmo(peer.client_fd, std::string(300, 'a').c_str()));
  // rfind with position 0 finds the text only at the very start, which makes this a prefix test;
  // library error lines may follow. The first message has no newline of its own, hence the two
  // sentences run together.
  EXPECT_EQ(log.text().rfind("Initiating SSL handshake.\n"
                             "Failed to set TLS server-name indication.SSL handshake failed.\n",
                             0),
            0u)
      << log.text();
  // A failed handshake must leave no transport attached to the descriptor, so a plain close() is
  // correct below.
  EXPECT_EQ(fd_transport_context(peer.client_fd), nullptr);
  close(peer.client_fd);
}

TEST_F(OpensslTest, HandshakeDebugLinesAndClose) {
  opt.debug = true;
  tls_peer peer;
  // Placed before connect() here, because the handshake's own lines are what is tested.
  LogCapture log;
  ASSERT_TRUE(connect(peer));
  int fd = peer.client_fd;
  EXPECT_NE(fd_transport_context(fd), nullptr);
  fd_close(fd);
  // The number is only looked up, not used as a descriptor: after the close nothing may remain
  // registered under it.
  EXPECT_EQ(fd_transport_context(fd), nullptr);
  std::string text = log.text();
  EXPECT_EQ(text.rfind("Initiating SSL handshake.\n", 0), 0u) << text;
  std::string connected =
      "Handshake successful; connected socket " + std::to_string(fd) + " to SSL handle 0x";
  EXPECT_NE(text.find(connected), std::string::npos) << text;
  EXPECT_NE(text.find("Closed " + std::to_string(fd) + "/SSL 0x"), std::string::npos) << text;
  EXPECT_TRUE(peer.finish().accepted);
}

TEST_F(OpensslTest, HandshakeTimeOutIsSilentButForTheDebugLine) {
  opt.debug = true;
  // The handshake obeys readtimeout too. Nothing ever answers on the other end of this pair, so a
  // short limit ends the attempt.
  opt.readtimeout = 0.2;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_TRUE(ssl_init());
  LogCapture log;
  EXPECT_FALSE(ssl_connect_pelmo(sv[0], "localhost"));
  // The whole output is compared, which also shows that no library error line is printed for a
  // timeout.
  EXPECT_EQ(log.text(), "Initiating SSL handshake.\nSSL handshake timed out.\n");
  EXPECT_EQ(fd_transport_context(sv[0]), nullptr);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(OpensslTest, HandshakeWithANonTlsPeerPrintsTheLibraryErrors) {
  opt.debug = true;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  // The answer is queued before the handshake starts, so no server thread is needed. The length
  // leaves out the terminating NUL. The client then finds the text of an HTTP response where it
  // expects a TLS record.
  ASSERT_EQ(write(sv[1], answer, sizeof answer - 1), static_cast<ssize_t>(sizeof answer - 1));
  ASSERT_TRUE(ssl_init());
  LogCapture log;
  EXPECT_FALSE(ssl_connect_pelmo(sv[0], "localhost"));
  std::string text = log.text();
  EXPECT_NE(text.find("SSL handshake failed.\nOpenSSL: error:"), std::string::npos) << text;
  // The socket is the caller's again, in its blocking mode.
  EXPECT_EQ(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
  close(sv[0]);
  close(sv[1]);
}

// ---------------------------------------------------------------------------------------------
// Protocol versions

TEST_F(OpensslTest, AutoNegotiatesTheHighestCommonVersion) {
  // A server_max of 0 leaves the server without a cap, so both sides meet at TLS 1.3.
  struct {
    int server_max;
    int expected;
  } cases[] = {{0, TLS1_3_VERSION}, {TLS1_2_VERSION, TLS1_2_VERSION}};
  for (const auto &c : cases) {
    server_config config;
    config.max_version = c.server_max;
    tls_peer peer(std::move(config));
    ASSERT_TRUE(connect(peer));
    fd_close(peer.client_fd);
    EXPECT_EQ(peer.finish().version, c.expected);
  }
}

TEST_F(OpensslTest, PinnedVersionIsUsedExactly) {
  // Checks the pin from both sides: a server able to do more still gets TLS 1.2, and a server that
  // insists on TLS 1.3 gets no connection.
  opt.secureprotocol = SECURE_PROTOCOL_TLSV1_2;
  {
    tls_peer peer;
    ASSERT_TRUE(connect(peer));
    fd_close(peer.client_fd);
    EXPECT_EQ(peer.finish().version, TLS1_2_VERSION);
  }
  {
    server_config config;
    config.min_version = TLS1_3_VERSION;
    tls_peer peer(std::move(config));
    LogCapture log;
    EXPECT_FALSE(connect(peer));
    close(peer.client_fd);
    EXPECT_NE(log.text().find("OpenSSL: error:"), std::string::npos) << log.text();
  }
}

// The library's default security level refuses versions below TLS 1.2; a pinned old version
// fails the handshake with the library's reason rather than quietly using another one.
TEST_F(OpensslTest, PinnedOldVersionRefusedByPolicyReportsTheLibraryError) {
  for (int choice : {SECURE_PROTOCOL_TLSV1, SECURE_PROTOCOL_TLSV1_1}) {
    // Drops the context made for the previous version, so that this round's choice takes effect.
    ssl_cleanup();
    opt.secureprotocol = choice;
    server_config config;
    config.min_version = TLS1_VERSION;
    // Security level 0 together with the TLS 1.0 minimum makes the server willing to accept the
    // old versions, so that the refusal under test is the client's.
    config.ciphers = "DEFAULT:@SECLEVEL=0";
    tls_peer peer(std::move(config));
    LogCapture log;
    EXPECT_FALSE(connect(peer)) << choice;
    close(peer.client_fd);
    EXPECT_NE(log.text().find("OpenSSL: error:"), std::string::npos) << log.text();
  }
}

TEST_F(OpensslTest, SslVersionsTheLibraryLacksFailInitialisation) {
  struct {
    int choice;
    const char *message;
  } cases[] = {
      {SECURE_PROTOCOL_SSLV2,
       "SSLv2 is not supported by the TLS library; choose another secure protocol.\n"},
      {SECURE_PROTOCOL_SSLV3,
       "SSLv3 is not supported by the TLS library; choose another secure protocol.\n"},
  };
  // No ssl_cleanup() between the rows: a failed ssl_init() must not keep anything that would make
  // the next call succeed.
  for (const auto &c : cases) {
    opt.secureprotocol = c.choice;
    LogCapture log;
    EXPECT_FALSE(ssl_init());
    EXPECT_EQ(log.text(), c.message);
  }
  // The failure left no context behind: a usable setting succeeds.
  opt.secureprotocol = SECURE_PROTOCOL_AUTO;
  EXPECT_TRUE(ssl_init());
}

TEST_F(OpensslTest, PfsRefusesKeyExchangeWithoutForwardSecrecy) {
  // Static because generating an RSA key is slow and both rounds can share it. The cipher used
  // below needs an RSA key in the server's certificate, which the shared EC key cannot provide.
  static pkey_ptr rsa_key(EVP_RSA_gen(2048));
  for (int choice : {SECURE_PROTOCOL_AUTO, SECURE_PROTOCOL_PFS}) {
    ssl_cleanup();
    opt.secureprotocol = choice;
    server_config config;
    config.key = rsa_key.get();
    config.cert = make_cert({{"localhost"}, {"localhost"}}, test_ca());
    // make_cert put the shared key into the certificate. Replacing it makes the old signature
    // invalid, so the certificate is signed again, still with the shared key because that is the
    // authority's.
    X509_set_pubkey(config.cert.get(), rsa_key.get());
    X509_sign(config.cert.get(), shared_key(), EVP_sha256());
    // TLS 1.3 has no plain RSA key exchange and does not use this cipher list, so without the cap
    // both rounds would connect.
    config.max_version = TLS1_2_VERSION;
    config.ciphers = "AES128-GCM-SHA256";  // RSA key exchange
    tls_peer peer(std::move(config));
    LogCapture log;
    bool connected = connect(peer);
    // The automatic setting must connect. That shows the server works, so the refusal in the other
    // round comes from the PFS setting.
    EXPECT_EQ(connected, choice == SECURE_PROTOCOL_AUTO) << log.text();
    if (connected)
      fd_close(peer.client_fd);
    else
      close(peer.client_fd);
  }
}

TEST_F(OpensslTest, PfsStillNegotiatesTheHighestVersion) {
  opt.secureprotocol = SECURE_PROTOCOL_PFS;
  tls_peer peer;
  ASSERT_TRUE(connect(peer));
  fd_close(peer.client_fd);
  EXPECT_EQ(peer.finish().version, TLS1_3_VERSION);
}

// ---------------------------------------------------------------------------------------------
// Client certificates and trust files

struct identity_case {
  const char *what;
  bool der;          // certificate (and key) in DER
  bool key_in_cert;  // no private key setting: the key comes from the certificate file
};

TEST_F(OpensslTest, ClientCertificateIsPresented) {
  // The server checks a client's certificate for the client purpose; the default server usage
  // would be rejected.
  x509_ptr client = make_cert(cert_plan({"pelmo-client"}).for_usage("clientAuth"), test_ca());
  const identity_case cases[] = {
      {"pem", false, false}, {"der", true, false}, {"pem with key inside", false, true}};
  for (const identity_case &c : cases) {
    ssl_cleanup();
    // Clears the key left by the previous row. The last row needs the setting to be absent, so
    // that the key is taken from the certificate file.
    opt.privatekey.reset();
    if (c.der) {
      opt.certificate = write_der("client.der", client.get());
      // A null certificate writes a file with the key alone.
      opt.privatekey = write_der("client.key.der", nullptr, shared_key());
      opt.certificatetype = opt.privatekeytype = CERT_TYPE_ASN1;
    } else if (c.key_in_cert) {
      opt.certificate = write_pem("client-with-key.pem", client.get(), shared_key());
      opt.certificatetype = CERT_TYPE_PEM;
    } else {
      opt.certificate = write_pem("client.pem", client.get());
      opt.privatekey = write_pem("client.key", nullptr, shared_key());
      opt.certificatetype = opt.privatekeytype = CERT_TYPE_PEM;
    }
    server_config config;
    config.require_client_cert = true;
    tls_peer peer(std::move(config));
    ASSERT_TRUE(connect(peer)) << c.what;
    fd_close(peer.client_fd);
    // The server requires a certificate it can verify, so this name is reported only if
    // certificate and matching key were both loaded and used.
    EXPECT_EQ(peer.finish().client_cn, "pelmo-client") << c.what;
  }
}

// With TLS 1.2 the server's refusal arrives inside the handshake.
TEST_F(OpensslTest, MissingClientCertificateFailsTheHandshake) {
  server_config config;
  config.require_client_cert = true;
  config.max_version = TLS1_2_VERSION;
  tls_peer peer(std::move(config));
  LogCapture log;
  EXPECT_FALSE(connect(peer));
  // Closed before finish() so that the server is not left waiting for this client.
  close(peer.client_fd);
  EXPECT_NE(log.text().find("OpenSSL: error:"), std::string::npos) << log.text();
  EXPECT_FALSE(peer.finish().accepted);
}

// With TLS 1.3 the client has finished its handshake before the server judges the certificate;
// the refusal is the first read's error.
TEST_F(OpensslTest, MissingClientCertificateUnderTls13FailsTheFirstRead) {
  server_config config;
  config.require_client_cert = true;
  // No version cap, so both sides settle on TLS 1.3, where connect() below is expected to succeed.
  tls_peer peer(std::move(config));
  ASSERT_TRUE(connect(peer));
  char buf[16];
  // A wait of -1 falls back to opt.readtimeout, here 20 seconds, so the read waits for the
  // server's alert but cannot hang for good.
  EXPECT_EQ(fd_read(peer.client_fd, buf, sizeof buf, -1), -1);
  EXPECT_NE(std::string(fd_errstr(peer.client_fd)).find("certificate required"), std::string::npos);
  fd_close(peer.client_fd);
}

TEST_F(OpensslTest, UnloadableFilesFailInitialisation) {
  // A path inside the scratch directory that no test creates.
  std::string missing = (scratch_dir() / "missing.pem").string();
  struct {
    const char *what;
    // An empty optional leaves the setting unset. Each row sets all three, so nothing carries over
    // from the row before.
    opt_text certificate, privatekey, cacertificate;
  } cases[] = {
      {"certificate", missing, std::nullopt, ca_file()},
      {"private key", write_pem("lonely.pem", test_ca()), missing, ca_file()},
      {"key missing from a certificate-only file", write_pem("lonely.pem", test_ca()), std::nullopt,
       ca_file()},
      {"ca certificate", std::nullopt, std::nullopt, missing},
  };
  // Parallel to cases, by index. The third line stops after the colon because the reason there is
  // the library's wording: the file exists, but holds no key. The message then names the
  // certificate file, since that is where the key was sought.
  const char *first_lines[] = {
      "Cannot load the client certificate '%s': No such file or directory\n",
      "Cannot load the private key '%s': No such file or directory\n",
      "Cannot load the private key '%s': ",
      "Cannot load CA certificates from '%s': No such file or directory\n",
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto &c = cases[i];
    opt.certificate = c.certificate;
    opt.privatekey = c.privatekey;
    opt.cacertificate = c.cacertificate;
    LogCapture log;
    EXPECT_FALSE(ssl_init()) << c.what;
    // The file is named first; the library's own lines follow.
    const std::string &named = i == 2 ? *c.certificate : missing;
    EXPECT_EQ(log.text().rfind(aprintf(first_lines[i], named.c_str()), 0), 0u)
        << c.what << ": " << log.text();
    // The leading newline requires at least one library line after the first line, not in place of
    // it.
    EXPECT_NE(log.text().find("\nOpenSSL: error:"), std::string::npos) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// Transport

std::string pattern_bytes(size_t n) {
  // Byte i is 'a' + (i * 7 + i / 251) % 26, so the text starts a, h, o. The second term shifts the
  // cycle every 251 bytes: byte 251 is q where the plain cycle would give p. A lost, repeated or
  // swapped block is therefore likely to show up in a comparison.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Reads exactly `n` bytes through the descriptor layer (fewer at end of stream or on error).
std::string read_n(int fd, size_t n) {
  std::string got;
  char buf[40000];
  while (got.size() < n) {
    // Asks for no more than is still missing, so bytes beyond n stay in the connection for a later
    // read. The buffer is larger than the biggest TLS record, which holds 16384 bytes of data.
    int res = fd_read(fd, buf, static_cast<int>(std::min(sizeof buf, n - got.size())), -1);
    if (res <= 0) break;
    got.append(buf, res);
  }
  return got;
}

TEST_F(OpensslTest, LargeTransfersBothWays) {
  // More than 18 full records, so the upload exercises writes that have to be split.
  const std::string upload = pattern_bytes(300000);
  const std::string download = pattern_bytes(1 << 20);
  std::promise<std::string> received;
  tls_peer peer({}, [&](SSL *ssl, int) {
    std::string got;
    char buf[16384];
    while (got.size() < upload.size()) {
      int res = SSL_read(ssl, buf, sizeof buf);
      // A failed read still goes on to set_value() below, so the test compares a short string and
      // fails instead of waiting forever.
      if (res <= 0) break;
      got.append(buf, res);
    }
    received.set_value(got);
    // Sends 64 chunks of 16384 bytes. The server starts only after it has read the upload, so the
    // two sides do not both block on full socket buffers.
    for (size_t off = 0; off < download.size(); off += 16384)
      SSL_write(ssl, download.data() + off,
                static_cast<int>(std::min<size_t>(16384, download.size() - off)));
    drain(ssl, 0);
  });
  ASSERT_TRUE(connect(peer));
  EXPECT_GT(fd_write(peer.client_fd, upload.data(), static_cast<int>(upload.size()), -1), 0);
  // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes. The get()
  // also waits until the server has taken the whole upload.
  EXPECT_TRUE(received.get_future().get() == upload);
  EXPECT_TRUE(read_n(peer.client_fd, download.size()) == download);
  fd_close(peer.client_fd);
}

TEST_F(OpensslTest, PeekLeavesBytesForTheNextRead) {
  tls_peer peer({}, [](SSL *ssl, int fd) {
    SSL_write(ssl, "hello world", 11);
    drain(ssl, fd);
  });
  ASSERT_TRUE(connect(peer));
  char buf[32];
  ASSERT_EQ(fd_peek(peer.client_fd, buf, 5, -1), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // All eleven bytes arrive, including the five already seen, which shows that the peek consumed
  // nothing.
  EXPECT_EQ(read_n(peer.client_fd, 11), "hello world");
  fd_close(peer.client_fd);
}

// Bytes the library holds, decrypted or not, make the socket ready although the kernel has
// nothing more: a wait on the socket alone would time out here.
TEST_F(OpensslTest, BufferedBytesNeedNoWait) {
  std::promise<void> sent;
  tls_peer peer({}, [&](SSL *ssl, int fd) {
    SSL_write(ssl, "0123456789", 10);  // one record
    SSL_write(ssl, "abcdef", 6);       // a second record
    sent.set_value();
    drain(ssl, fd);
  });
  ASSERT_TRUE(connect(peer));
  // From here both records are in the socket, so the short waits below do not depend on how fast
  // the server is.
  sent.get_future().wait();
  char buf[32];
  // Takes four of the first record's ten bytes and leaves six decrypted ones inside the library.
  ASSERT_EQ(fd_read(peer.client_fd, buf, 4, -1), 4);
  EXPECT_EQ(fd_read(peer.client_fd, buf, 6, 0.2), 6);  // rest of the decrypted record
  EXPECT_EQ(std::string(buf, 6), "456789");
  EXPECT_EQ(fd_read(peer.client_fd, buf, 32, 0.2), 6);  // read ahead, not yet decrypted
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  fd_close(peer.client_fd);
}

// Records already received are all delivered by one read, not one record per read.
TEST_F(OpensslTest, ReadTakesEveryRecordAlreadyReceived) {
  const std::string data = pattern_bytes(30000);
  std::promise<void> sent;
  tls_peer peer({}, [&](SSL *ssl, int fd) {
    // Three writes of 10000 bytes make three records.
    for (size_t off = 0; off < data.size(); off += 10000) SSL_write(ssl, data.data() + off, 10000);
    sent.set_value();
    drain(ssl, fd);
  });
  ASSERT_TRUE(connect(peer));
  sent.get_future().wait();
  std::vector<char> buf(65536);
  // The buffer has room for more than the 30000 bytes sent, so the count shows that the read went
  // past the first record and stopped without waiting for more.
  ASSERT_EQ(fd_read(peer.client_fd, buf.data(), static_cast<int>(buf.size()), -1), 30000);
  EXPECT_TRUE(std::string(buf.data(), 30000) == data);
  fd_close(peer.client_fd);
}

// A failure met after some bytes were taken: the bytes come first, the failure with its library
// text on the next read.
TEST_F(OpensslTest, FailureAfterDataIsReportedByTheNextRead) {
  std::promise<void> sent;
  tls_peer peer({}, [&](SSL *ssl, int fd) {
    SSL_write(ssl, "good", 4);
    const char garbage[] = "not a record at all, not at all";
    // Goes straight to the socket, around the TLS session, so the client finds bytes that are no
    // record right behind a valid one.
    if (write(fd, garbage, sizeof garbage) < 0) return;
    sent.set_value();
    char buf[64];
    // Plain reads keep the socket open until the client closes, so that the client meets the
    // garbage and not an end of stream.
    while (read(fd, buf, sizeof buf) > 0) {
    }
  });
  ASSERT_TRUE(connect(peer));
  sent.get_future().wait();
  char buf[64];
  ASSERT_EQ(fd_read(peer.client_fd, buf, sizeof buf, -1), 4);
  EXPECT_EQ(std::string(buf, 4), "good");
  // Cleared first, so that a nonzero value afterwards must come from the failing read.
  errno = 0;
  EXPECT_EQ(fd_read(peer.client_fd, buf, sizeof buf, -1), -1);
  EXPECT_NE(errno, 0);
  std::string text = fd_errstr(peer.client_fd);
  EXPECT_EQ(text.rfind("error:", 0), 0u) << text;
  fd_close(peer.client_fd);
}

TEST_F(OpensslTest, EndOfStreamWithAndWithoutCloseNotify) {
  for (bool notify : {true, false}) {
    tls_peer peer({}, [notify](SSL *ssl, int fd) {
      SSL_write(ssl, "bye", 3);
      // SSL_shutdown sends the close notification. In the other round the client sees just the end
      // of the socket's stream, and both must read as a normal end.
      if (notify) SSL_shutdown(ssl);
      shutdown(fd, SHUT_WR);
      drain(ssl, fd);
    });
    ASSERT_TRUE(connect(peer));
    // Asks for far more than was sent, so the loop stops at the end of the stream and not at the
    // count.
    EXPECT_EQ(read_n(peer.client_fd, 100), "bye") << notify;
    char buf[8];
    // The end was already reported inside read_n(); a further read must report it again rather
    // than fail or wait.
    EXPECT_EQ(fd_read(peer.client_fd, buf, sizeof buf, -1), 0) << notify;
    fd_close(peer.client_fd);
  }
}

// The server sends nothing after the handshake (a TLS 1.3 server sends session tickets, which
// wake the readiness wait but carry no data): the read gives up after readtimeout.
TEST_F(OpensslTest, ReadGivesUpAfterReadTimeout) {
  tls_peer peer;
  ASSERT_TRUE(connect(peer));
  // Shortened after connect(), so the handshake keeps its 20 seconds and only the reads below give
  // up early.
  opt.readtimeout = 0.2;
  char buf[8];
  // Zero and the negative default must behave alike: both take the limit from readtimeout, and
  // zero does not mean an immediate return.
  for (double wait : {0.0, -1.0}) {
    errno = 0;
    EXPECT_EQ(fd_read(peer.client_fd, buf, sizeof buf, wait), -1) << wait;
    EXPECT_EQ(errno, ETIMEDOUT) << wait;
    // No library error is pending after a timeout, so the text is the system's message for errno.
    EXPECT_STREQ(fd_errstr(peer.client_fd), strerror(ETIMEDOUT));
  }
  fd_close(peer.client_fd);
}

TEST_F(OpensslTest, ProtocolErrorTextComesFromTheLibrary) {
  tls_peer peer({}, [](SSL *, int fd) {
    const char garbage[] = "this is not a TLS record, not at all";
    if (write(fd, garbage, sizeof garbage) < 0) return;
    char buf[64];
    // Keeps the server's end open until the client closes, so the garbage is the only thing that
    // can fail the read.
    while (read(fd, buf, sizeof buf) > 0) {
    }
  });
  ASSERT_TRUE(connect(peer));
  char buf[64];
  EXPECT_EQ(fd_read(peer.client_fd, buf, sizeof buf, -1), -1);
  // Kept in a variable because asking for the text empties the library's error queue; a second
  // call would not return it again.
  std::string text = fd_errstr(peer.client_fd);
  EXPECT_EQ(text.rfind("error:", 0), 0u) << text;
  EXPECT_NE(text.find("SSL routines"), std::string::npos) << text;
  // The queue was emptied: without a new error the system text stands.
  errno = EPROTO;
  EXPECT_STREQ(fd_errstr(peer.client_fd), strerror(EPROTO));
  fd_close(peer.client_fd);
}

}  // namespace
