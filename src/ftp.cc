// FTP retrieval: one operation over the control connection (getftp), the retry loop around it
// (ftp_loop_internal), listings, globbing and the walk of a directory tree.
//
// When the run has a recorder (recorder.h), each retrieved file (not a listing) becomes one
// resource record: opened before the first try, ended once the file is saved.
//
// Module state: the local paths of the symbolic links created from listings in this run
// (`links_from_listings`), and the recursion depth of the tree walk, which is back at 0 when
// ftp_loop returns. Everything else lives in the ftp_connection of one ftp_loop call.
#include "ftp.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>

#include "connect.h"
#include "convert.h"
#include "files.h"
#include "ftp-basic.h"
#include "ftp-ls.h"
#include "host.h"
#include "log.h"
#include "netrc.h"
#include "options.h"
#include "progress.h"
#include "recorder.h"
#include "transfer.h"
#include "url.h"
#include "utils.h"

namespace {

// What the next getftp call does.
enum {
  DO_LOGIN = 1,         // connect and log in
  DO_CWD = 2,           // change to the URL's directory
  DO_RETR = 4,          // fetch the file
  DO_LIST = 8,          // fetch the directory listing
  KEEP_CONNECTION = 16  // keep the control connection open afterwards
};

// Session state bits.
enum {
  STATE_SELF_DRIVEN = 1,     // the retry loop chooses the commands (a single file, no listing)
  STATE_CWD_DONE = 2,        // the open control connection stands in the URL's directory
  STATE_NO_LIST_DASH_A = 4,  // do not send "LIST -a"
  STATE_NO_PLAIN_LIST = 8,   // do not send "LIST"
  STATE_LIST_DECIDED = 16    // the choice between the two is final for this server
};

enum glob_action { GLOB_MATCH = 0, GLOB_ALL = 1, GLOB_ONE = 2 };

// One FTP URL's session, passed to everything below.
struct ftp_connection {
  int state = 0;
  int cmd = 0;
  int control_fd = -1;
  double download_time = 0;  // seconds of the last data transfer
  ftp_server_type server_type = SERVER_UNIX;
  ftp_unix_type unix_type = UNIX_OTHER;
  std::optional<std::string> initial_dir;  // PWD right after login
  std::optional<std::string> target;       // the local file the data goes to
  const url *proxy = nullptr;
  int64_t list_dash_a_bytes = 0;  // size of the "LIST -a" run the "LIST" run is compared with
  // The server's address, noted when the control connection is made without a proxy, for the
  // archive's resource records.
  std::optional<ip_address> control_peer;

  ftp_connection() = default;
  ftp_connection(const ftp_connection &) = delete;
  ftp_connection &operator=(const ftp_connection &) = delete;
  ~ftp_connection() { fd_close(control_fd); }
};

std::set<std::string> links_from_listings;
int depth = 0;

bool quota_exceeded_p() { return opt.quota && total_downloaded_bytes > opt.quota; }

// The link from a listing that stands as a directory of `path`, or none.
std::optional<std::string> link_component(const std::string &path) {
  if (links_from_listings.empty()) return std::nullopt;
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (links_from_listings.count(prefix)) return prefix;
  }
  return std::nullopt;
}

// False (logged) when `path` would be written through a link made from a listing.
bool writable_path_p(const std::string &path) {
  std::optional<std::string> link = link_component(path);
  if (!link) return true;
  logprintf(LOG_UNLESS_QUIET, _("Not writing %s: %s is a symbolic link made from a listing.\n"),
            quote_n(0, path), quote_n(1, *link));
  return false;
}

// ---------------------------------------------------------------------------------------------
// One operation: getftp

void print_length(int64_t size, int64_t start, bool authoritative) {
  logprintf(LOG_IF_VERBOSE, _("Length: %s"), number_to_static_string(size));
  if (size >= 1024) logprintf(LOG_IF_VERBOSE, " (%s)", human_readable(size, 10, 1).c_str());
  if (start > 0) {
    if (size - start >= 1024)
      logprintf(LOG_IF_VERBOSE, _(", %s (%s) remaining"), number_to_static_string(size - start),
                human_readable(size - start, 10, 1).c_str());
    else
      logprintf(LOG_IF_VERBOSE, _(", %s remaining"), number_to_static_string(size - start));
  }
  logputs(LOG_IF_VERBOSE, !authoritative ? _(" (unauthoritative)\n") : "\n");
}

// The credentials of a login: URL, .netrc, the FTP settings, the general ones, anonymous.
void choose_credentials(const url &u, std::string *user, std::string *password) {
  std::optional<std::string> name = u.user, secret = u.password;
  search_netrc(u.host, name, secret, true);
  if (!name) name = opt.ftpuser ? opt.ftpuser : opt.user;
  if (!secret) secret = opt.ftppassword ? opt.ftppassword : opt.password;
  *user = name ? *name : "anonymous";
  *password = secret ? *secret : "-anon@";
}

// One attempt of getftp; the sockets it holds close with it.
struct ftp_attempt {
  ftp_attempt(const url &u_, ftp_connection &con_) : u(u_), con(con_) {}
  ftp_attempt(const ftp_attempt &) = delete;
  ftp_attempt &operator=(const ftp_attempt &) = delete;
  // A control connection that the session does not keep ends with the attempt.
  ~ftp_attempt() {
    if (csock >= 0 && csock != con.control_fd) fd_close(csock);
  }
  const url &u;
  ftp_connection &con;
  int csock = -1;  // the control connection
  unique_socket data, listener;
  int64_t expected_bytes = 0;
  bool size_known = false;
  bool rest_failed = false;
  bool passive_done = false;
  bool dash_a_used = false;

  // Closes the control connection (and forgets it in `con`).
  void close_control() {
    if (csock >= 0) fd_close(csock);
    if (con.control_fd == csock) con.control_fd = -1;
    csock = -1;
  }
  void close_all() {
    data.reset();
    listener.reset();
    close_control();
  }
  // The failure pattern: a line break, the message, the control connection closed.
  retr_status fail(retr_status status, const char *message) {
    logputs(LOG_IF_VERBOSE, "\n");
    logputs(LOG_UNLESS_QUIET, message);
    close_all();
    return status;
  }
  retr_status fail_common(retr_status status) {
    if (status == ST_SEND_FAILED)
      return fail(status, _("Write failed, closing control connection.\n"));
    return fail(status, _("Error in server response, closing control connection.\n"));
  }
};

void note(const char *text) {
  if (!opt.serverresponse) logputs(LOG_IF_VERBOSE, text);
}

retr_status connect_and_login(ftp_attempt &a, const std::string &user,
                              const std::string &password) {
  const url &endpoint = a.con.proxy ? *a.con.proxy : a.u;
  int sock = connect_to_host(endpoint.host.c_str(), endpoint.port);
  if (sock == CONNECT_NO_HOST) return ST_HOST_UNRESOLVED;
  if (sock < 0)
    return retryable_socket_connect_error(errno) ? ST_CONNECT_RETRYABLE : ST_CONNECT_FATAL;
  a.csock = sock;
  if (a.con.cmd & KEEP_CONNECTION) a.con.control_fd = sock;
  ip_address peer;
  if (!a.con.proxy && socket_ip_address(sock, &peer, SIDE_PEER))
    a.con.control_peer = peer;
  else
    a.con.control_peer.reset();

  logprintf(LOG_IF_VERBOSE, _("Logging in as %s ... "), escnonprint(user.c_str()));
  if (opt.serverresponse) logputs(LOG_ALWAYS_SHOWN, "\n");
  std::string login_user = a.con.proxy ? user + "@" + a.u.host : user;
  retr_status status = ftp_login(sock, login_user.c_str(), password.c_str());
  switch (status) {
    case ST_FTP_REPLY_OK:
      note(_("Logged in!\n"));
      return ST_FTP_REPLY_OK;
    case ST_FTP_LOGIN_BAD:
      return a.fail(status, _("Login incorrect.\n"));
    case ST_FTP_LOGIN_REFUSED:
      return a.fail(status, _("The server refuses login.\n"));
    case ST_FTP_SERVER_ERROR:
      return a.fail(status, _("Error in server greeting.\n"));
    default:
      return a.fail_common(status);
  }
}

// SYST, PWD and TYPE after a login.
retr_status learn_server(ftp_attempt &a) {
  ftp_connection &con = a.con;
  note("==> SYST ... ");
  retr_status status = ftp_syst(a.csock, &con.server_type, &con.unix_type);
  if (status == ST_FTP_BAD_REPLY || status == ST_SEND_FAILED) return a.fail_common(status);
  if (status == ST_FTP_SERVER_ERROR) {
    logputs(LOG_IF_VERBOSE, "\n");
    logputs(LOG_UNLESS_QUIET, _("Server error, can't determine system type.\n"));
  } else {
    note(_("done.    "));
  }
  if (con.unix_type == UNIX_MULTINET && con.server_type == SERVER_UNIX) {
    debug_logprintf(
        "\nUNIX MultiNet: I know it and I will use \"LIST\" as standard list "
        "command\n");
    con.state |= STATE_LIST_DECIDED | STATE_NO_LIST_DASH_A;
  } else if (con.unix_type == UNIX_L8 && con.server_type == SERVER_UNIX) {
    debug_logprintf(
        "\nUNIX TYPE L8: I know it and I will use \"LIST -a\" as standard list "
        "command\n");
    con.state |= STATE_LIST_DECIDED | STATE_NO_PLAIN_LIST;
  } else if (con.server_type == SERVER_VMS) {
    debug_logprintf("\nVMS: I know it and I will use \"LIST\" as standard list command\n");
    con.state |= STATE_LIST_DECIDED | STATE_NO_LIST_DASH_A;
  }

  note("==> PWD ... ");
  std::string pwd;
  status = ftp_pwd(a.csock, &pwd);
  if (status == ST_FTP_BAD_REPLY || status == ST_SEND_FAILED) return a.fail_common(status);
  con.initial_dir = status == ST_FTP_SERVER_ERROR ? std::string("/") : pwd;
  note(_("done.\n"));

  char type = ftp_process_type(a.u.params);
  if (!opt.serverresponse) logprintf(LOG_IF_VERBOSE, "==> TYPE %c ... ", type);
  status = ftp_type(a.csock, type);
  if (status == ST_FTP_BAD_TYPE) {
    std::string message = aprintf(_("Unknown type `%c', closing control connection.\n"), type);
    return a.fail(status, message.c_str());
  }
  if (status != ST_FTP_REPLY_OK) return a.fail_common(status);
  note(_("done.  "));
  return ST_FTP_REPLY_OK;
}

retr_status change_directory(ftp_attempt &a) {
  ftp_connection &con = a.con;
  if (!(con.cmd & DO_CWD)) {
    logputs(LOG_IF_VERBOSE, _("==> CWD not required.\n"));
    return ST_FTP_REPLY_OK;
  }
  if (a.u.dir.empty()) {
    logputs(LOG_IF_VERBOSE, _("==> CWD not needed.\n"));
    return ST_FTP_REPLY_OK;
  }
  debug_logprintf("changing working directory\n");
  std::string target_dir = a.u.dir;
  const std::string initial = con.initial_dir ? *con.initial_dir : "/";
  bool relative = target_dir[0] != '/';
  bool drive = target_dir.size() >= 2 && target_dir[1] == ':' &&
               ((target_dir[0] >= 'a' && target_dir[0] <= 'z') ||
                (target_dir[0] >= 'A' && target_dir[0] <= 'Z')) &&
               con.server_type != SERVER_UNIX;
  if (relative && con.server_type != SERVER_VMS && con.server_type != SERVER_OS400 && !drive) {
    std::string pwd = initial;
    while (!pwd.empty() && pwd.back() == '/') pwd.pop_back();
    std::string joined = pwd + "/" + target_dir;
    debug_logprintf("Prepended initial PWD to relative path:\n");
    debug_logprintf("   pwd: '%s'\n   old: '%s'\n  new: '%s'\n", initial.c_str(),
                    target_dir.c_str(), joined.c_str());
    target_dir = joined;
  }
  std::vector<std::string> steps;
  if (con.server_type == SERVER_VMS && relative) {
    debug_logprintf("Using two-step CWD for relative path.\n");
    steps.push_back(initial);
  }
  steps.push_back(target_dir);
  if (con.server_type == SERVER_VMS && target_dir.find('/') != std::string::npos) {
    debug_logprintf("Using extra \"CWD []\" step for VMS server.\n");
    steps.push_back("[]");
  }
  for (size_t step = 0; step < steps.size(); step++) {
    if (!opt.serverresponse)
      logprintf(LOG_IF_VERBOSE, "==> CWD (%d) %s ... ", static_cast<int>(step), quote(steps[step]));
    retr_status status = ftp_cwd(a.csock, steps[step].c_str());
    if (status == ST_FTP_NO_SUCH) {
      std::string message = aprintf(_("No such directory %s.\n\n"), quote(a.u.dir));
      return a.fail(status, message.c_str());
    }
    if (status != ST_FTP_REPLY_OK) return a.fail_common(status);
    note(_("done.\n"));
  }
  return ST_FTP_REPLY_OK;
}

retr_status ask_size(ftp_attempt &a) {
  if (opt.verbose && !opt.serverresponse)
    logprintf(LOG_IF_VERBOSE, "==> SIZE %s ... ", quote(a.u.file));
  retr_status status = ftp_size(a.csock, a.u.file.c_str(), &a.expected_bytes);
  if (status != ST_FTP_REPLY_OK) return a.fail_common(status);
  a.size_known = true;
  if (!opt.serverresponse) {
    if (a.expected_bytes)
      logprintf(LOG_IF_VERBOSE, "%s\n", number_to_static_string(a.expected_bytes));
    else
      logputs(LOG_IF_VERBOSE, _("done.\n"));
  }
  return ST_FTP_REPLY_OK;
}

// Opens the data connection: passive when allowed, active otherwise or after a passive refusal.
retr_status open_data_connection(ftp_attempt &a) {
  a.passive_done = false;
  if (opt.passiveftp) {
    ip_address addr;
    int port = 0;
    retr_status status = ftp_do_pasv(a.csock, &addr, &port);
    if (status == ST_FTP_BAD_REPLY || status == ST_SEND_FAILED) return a.fail_common(status);
    if (status == ST_FTP_PASV_UNPARSABLE) {
      logputs(LOG_UNLESS_QUIET, "\n");
      logputs(LOG_UNLESS_QUIET, _("Cannot parse PASV response.\n"));
    } else if (status == ST_FTP_PASV_REFUSED) {
      logputs(LOG_UNLESS_QUIET, "\n");
      logputs(LOG_UNLESS_QUIET, _("Cannot initiate PASV transfer.\n"));
    } else {
      // The data connection goes to the host the control connection talks to, whatever
      // address the reply names: a reply must not send us to a third host.
      socket_ip_address(a.csock, &addr, SIDE_PEER);
      debug_logprintf("trying to connect to %s port %d\n", print_address(&addr), port);
      int sock = connect_to_ip(&addr, port, nullptr);
      if (sock < 0) {
        int err = errno;
        a.close_all();
        logprintf(LOG_IF_VERBOSE, _("couldn't connect to %s port %d: %s\n"), print_address(&addr),
                  port, strerror(err));
        return retryable_socket_connect_error(err) ? ST_CONNECT_RETRYABLE : ST_CONNECT_FATAL;
      }
      a.data.reset(sock);
      a.passive_done = true;
      note(_("done.    "));
      return ST_FTP_REPLY_OK;
    }
  }
  int listen_fd = -1;
  retr_status status = ftp_do_port(a.csock, &listen_fd);
  switch (status) {
    case ST_FTP_REPLY_OK:
      a.listener.reset(listen_fd);
      note(_("done.    "));
      return ST_FTP_REPLY_OK;
    case ST_FTP_PORT_BAD:
      return a.fail(status, _("Invalid PORT.\n"));
    case ST_BIND_ERROR: {
      int err = errno;
      logputs(LOG_UNLESS_QUIET, "\n");
      logprintf(LOG_UNLESS_QUIET, _("Bind error (%s).\n"), strerror(err));
      a.data.reset();
      return status;
    }
    default:
      return a.fail_common(status);
  }
}

// Opens the local file; null with `*status` set (everything closed) on failure.
FILE *open_target(ftp_attempt &a, int64_t restart_at, int count, file_ptr *owned,
                  retr_status *status) {
  ftp_connection &con = a.con;
  bool listing = con.cmd & DO_LIST;
  if (output_stream && !listing) return output_stream;
  const char *name = con.target->c_str();
  mkalldirs(name);
  bool restarting = restart_at > 0 && !listing;
  // Rotating while resuming would move away the part that is being continued, and rotating
  // again on a later try would push out the oldest backup for a file never completed.
  if (opt.backups > 0 && !restarting && count == 0) rotate_backups(name);
  FILE *fp = nullptr;
  if (restarting) {
    fp = fopen(name, "ab");
  } else if (listing || opt.noclobber || opt.alwaysrest || opt.timestamping || opt.dirstruct ||
             opt.outputdocument || count > 0) {
    // A listing file is ours to rewrite: it holds nothing but the last listing.
    struct stat st;
    if (opt.unlink && lstat(name, &st) == 0 && unlink(name) < 0) {
      logprintf(LOG_UNLESS_QUIET, "%s: %s\n", name, strerror(errno));
      a.close_all();
      *status = ST_UNLINK_FAILED;
      return nullptr;
    }
    fp = fopen(name, "wb");
  } else {
    fp = fopen_excl(name, true);
    if (!fp && errno == EEXIST) {
      logprintf(LOG_UNLESS_QUIET, _("%s has sprung into existence.\n"), name);
      a.close_all();
      *status = ST_FILE_APPEARED;
      return nullptr;
    }
  }
  if (!fp) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", name, strerror(errno));
    a.close_all();
    *status = ST_FILE_OPEN_ERROR;
    return nullptr;
  }
  owned->reset(fp);
  return fp;
}

// Echoes the saved listing, as `serverresponse` asks.
void echo_listing(const std::string &file) {
  FILE *fp = fopen(file.c_str(), "rb");
  if (!fp) {
    logprintf(LOG_ALWAYS_SHOWN, "%s: %s\n", file.c_str(), strerror(errno));
    return;
  }
  file_ptr owned(fp);
  char *line = nullptr;
  size_t capacity = 0;
  ssize_t len;
  while ((len = getline(&line, &capacity, fp)) > 0) {
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    logprintf(LOG_ALWAYS_SHOWN, "%s\n", escnonprint(line));
  }
  free(line);
}

// After a listing: whether "LIST -a" or "LIST" serves this server better. True when one more
// transfer is wanted.
bool decide_list_command(ftp_connection &con, bool dash_a_used, int64_t bytes) {
  if (!(con.state & STATE_NO_LIST_DASH_A)) {
    if (!dash_a_used) {
      debug_logprintf("\"LIST -a\" failed: I will use \"LIST\" as standard list command\n");
      con.state |= STATE_LIST_DECIDED | STATE_NO_LIST_DASH_A;
      return false;
    }
    con.list_dash_a_bytes = bytes;
    con.state |= STATE_NO_LIST_DASH_A;
    return true;
  }
  if (bytes > con.list_dash_a_bytes) {
    debug_logprintf(
        "LIST returned more data than \"LIST -a\": I will use \"LIST\" as standard "
        "list command\n");
    con.state |= STATE_LIST_DECIDED;
    return false;
  }
  if (bytes < con.list_dash_a_bytes) {
    debug_logprintf(
        "LIST returned less data than \"LIST -a\": I will use \"LIST -a\" as "
        "standard list command\n");
    con.state |= STATE_LIST_DECIDED | STATE_NO_PLAIN_LIST;
    con.state &= ~STATE_NO_LIST_DASH_A;
    return true;
  }
  if (bytes > 0) {
    debug_logprintf(
        "LIST returned the same amount of data of \"LIST -a\": I will use "
        "\"LIST -a\" as standard list command\n");
    con.state |= STATE_LIST_DECIDED | STATE_NO_PLAIN_LIST;
  }
  con.state &= ~STATE_NO_LIST_DASH_A;
  return false;
}

retr_status ftp_get_listing(url &u, ftp_connection &con, std::optional<listing> *entries);

// The steps of one data transfer. A step that returns a status ends the transfer with it; none
// lets the next step go on.
using transfer_step = std::optional<retr_status>;

// REST before a retrieval that continues at `restart_at`; a refusal only means starting over.
transfer_step ask_restart(ftp_attempt &a, int64_t restart_at) {
  if (!(a.con.cmd & DO_RETR) || restart_at <= 0) return std::nullopt;
  if (!opt.serverresponse)
    logprintf(LOG_IF_VERBOSE, "==> REST %s ... ", number_to_static_string(restart_at));
  retr_status status = ftp_rest(a.csock, restart_at);
  if (status == ST_FTP_REST_FAILED) {
    logputs(LOG_IF_VERBOSE, _("\nREST failed, starting from scratch.\n"));
    a.rest_failed = true;
  } else if (status != ST_FTP_REPLY_OK) {
    return a.fail_common(status);
  } else {
    note(_("done.    "));
  }
  return std::nullopt;
}

// Spider mode: the file is looked up in its directory's listing instead of being fetched.
retr_status spider_check(ftp_attempt &a, url &u) {
  ftp_connection &con = a.con;
  // The data connection is not needed to look at the listing.
  a.data.reset();
  a.listener.reset();
  std::optional<listing> entries;
  bool exists = false;
  retr_status listed = ftp_get_listing(u, con, &entries);
  con.cmd |= DO_RETR;
  if (listed == ST_OK) {
    if (entries)
      for (const listing_entry &e : *entries)
        if (e.name == u.file) exists = true;
    logputs(LOG_IF_VERBOSE, "\n");
    if (exists)
      logprintf(LOG_UNLESS_QUIET, _("File %s exists.\n"), quote(u.file));
    else
      logprintf(LOG_UNLESS_QUIET, _("No such file %s.\n"), quote(u.file));
  }
  a.csock = con.control_fd;
  a.close_all();
  return ST_TRANSFER_DONE;
}

// RETR or LIST. A size the server announced in an earlier reply (`announced_size`) stands in
// when none is known.
transfer_step send_data_command(ftp_attempt &a, const url &u, int64_t restart_at,
                                int64_t announced_size) {
  ftp_connection &con = a.con;
  retr_status status;
  const char *missing_message;
  std::string_view missing;
  if (con.cmd & DO_RETR) {
    if (opt.verbose && !opt.serverresponse) {
      if (restart_at > 0) logputs(LOG_IF_VERBOSE, "\n");
      logprintf(LOG_IF_VERBOSE, "==> RETR %s ... ", quote(u.file));
    }
    status = ftp_retr(a.csock, u.file.c_str());
    missing_message = _("No such file %s.\n\n");
    missing = u.file;
  } else if (con.cmd & DO_LIST) {
    note("==> LIST ... ");
    status = ftp_list(a.csock, nullptr, con.state & STATE_NO_LIST_DASH_A,
                      con.state & STATE_NO_PLAIN_LIST, &a.dash_a_used);
    missing_message = _("No such file or directory %s.\n\n");
    missing = ".";
  } else {
    return std::nullopt;
  }
  if (status == ST_FTP_NO_SUCH) {
    logputs(LOG_UNLESS_QUIET, "\n");
    logprintf(LOG_UNLESS_QUIET, missing_message, quote(missing));
    a.data.reset();
    a.listener.reset();
    return status;
  }
  if (status != ST_FTP_REPLY_OK) return a.fail_common(status);
  note(_("done.\n"));
  if (!a.size_known) a.expected_bytes = announced_size;
  return std::nullopt;
}

// In active mode the server connects back now.
transfer_step accept_data(ftp_attempt &a) {
  if (a.passive_done) return std::nullopt;
  int sock = accept_connection(a.listener.get());
  if (sock < 0) {
    logprintf(LOG_UNLESS_QUIET, "accept: %s\n", strerror(errno));
    a.listener.reset();
    return ST_CONNECT_RETRYABLE;
  }
  a.data.reset(sock);
  return std::nullopt;
}

// The "Length:" line, from the listing's size when there is one (which then counts).
void announce_length(ftp_attempt &a, int64_t listed_size, int64_t restart_at) {
  if (listed_size == 0) {
    if (a.expected_bytes) print_length(a.expected_bytes, restart_at, false);
  } else {
    print_length(listed_size, restart_at, true);
    a.expected_bytes = listed_size;
  }
}

// What reading the data left: fd_read_body's result (a failed close of the file counts as a
// write failure, -2), its errno, the bytes read, and the time and rate of the result lines.
struct data_outcome {
  int res = 0;
  int read_errno = 0;
  int64_t bytes_read = 0;
  std::string tms, rate;
};

// Reads the data into `fp` (closing `owned`, the file when the transfer opened it) and the
// archive record.
data_outcome receive_data(ftp_attempt &a, FILE *fp, file_ptr &owned, int64_t restart_at,
                          int64_t *bytes_held, const recorder *rec) {
  ftp_connection &con = a.con;
  int flags = a.rest_failed && restart_at > 0 ? BODY_SKIP_START : 0;
  int64_t to_read = a.expected_bytes ? a.expected_bytes - restart_at : 0;
  data_outcome d;
  d.res = fd_read_body(con.target->c_str(), a.data.get(), fp, to_read, restart_at, &d.bytes_read,
                       bytes_held, &con.download_time, flags, rec);
  d.read_errno = errno;
  d.tms = datetime_str(time(nullptr));
  d.rate = retr_rate(d.bytes_read, con.download_time);
  total_download_time += con.download_time;
  a.listener.reset();
  if (owned && fclose(owned.release()) != 0 && d.res >= 0) {
    d.res = -2;
    d.read_errno = errno;
  }
  return d;
}

// The verdict on the data and on the server's reply after it; the data connection is closed.
retr_status judge_data(ftp_attempt &a, const data_outcome &d, int64_t *announced_size) {
  ftp_connection &con = a.con;
  if (d.res == -2 || d.res == -3) {
    logprintf(LOG_UNLESS_QUIET, _("%s: %s, closing control connection.\n"), con.target->c_str(),
              strerror(d.read_errno));
    a.close_all();
    return d.res == -2 ? ST_FILE_WRITE_ERROR : ST_WARC_TEMP_WRITE_FAILED;
  }
  bool read_failed = d.res == -1;
  if (read_failed) {
    logprintf(LOG_UNLESS_QUIET, _("%s (%s) - Data connection: %s; "), d.tms.c_str(), d.rate.c_str(),
              body_error_text(a.data.get()));
    if (opt.serverresponse) logputs(LOG_ALWAYS_SHOWN, "\n");
  }
  a.data.reset();

  std::string reply;
  if (ftp_response(a.csock, &reply) != ST_FTP_REPLY_OK) {
    *announced_size = 0;
    if (!read_failed) logprintf(LOG_UNLESS_QUIET, "%s (%s) - ", d.tms.c_str(), d.rate.c_str());
    logputs(LOG_UNLESS_QUIET, _("Control connection closed.\n"));
    a.close_control();
    return ST_FTP_TRANSFER_CUT;
  }
  *announced_size = ftp_expected_bytes(reply);
  if (reply[0] != '2') {
    if (!read_failed) logprintf(LOG_UNLESS_QUIET, "%s (%s) - ", d.tms.c_str(), d.rate.c_str());
    logputs(LOG_UNLESS_QUIET, _("Data transfer aborted.\n"));
    return ST_FTP_TRANSFER_CUT;
  }
  if (read_failed) return ST_FTP_TRANSFER_CUT;
  if (!(con.cmd & KEEP_CONNECTION)) a.close_control();
  return ST_TRANSFER_DONE;
}

// One data transfer of getftp (a file or a listing). ST_TRANSFER_DONE when it ran to
// its end, with `*again` asking for one more listing transfer.
retr_status transfer(ftp_attempt &a, url &u, int64_t listed_size, int64_t *bytes_held,
                     int64_t restart_at, int count, int64_t *announced_size, const recorder *rec,
                     bool *again) {
  ftp_connection &con = a.con;
  *again = false;
  // A listing transferred again replaces the one before: the file holds only the last.
  *bytes_held = restart_at;
  retr_status status = open_data_connection(a);
  if (status != ST_FTP_REPLY_OK) return status;
  if (transfer_step end = ask_restart(a, restart_at)) return *end;
  if ((con.cmd & DO_RETR) && opt.spider) return spider_check(a, u);
  if (transfer_step end = send_data_command(a, u, restart_at, *announced_size)) return *end;
  if (listed_size && restart_at && a.expected_bytes &&
      a.expected_bytes == listed_size - restart_at) {
    debug_logprintf("Lying FTP server found, adjusting.\n");
    a.expected_bytes = listed_size;
  }
  if (transfer_step end = accept_data(a)) return *end;

  file_ptr owned;
  FILE *fp = open_target(a, restart_at, count, &owned, &status);
  if (!fp) return status;
  announce_length(a, listed_size, restart_at);
  data_outcome d = receive_data(a, fp, owned, restart_at, bytes_held, rec);
  if ((status = judge_data(a, d, announced_size)) != ST_TRANSFER_DONE) return status;

  if (con.cmd & DO_LIST) {
    if (opt.serverresponse) echo_listing(*con.target);
    if (!(con.state & STATE_LIST_DECIDED))
      *again = decide_list_command(con, a.dash_a_used, d.bytes_read);
  }
  return ST_TRANSFER_DONE;
}

retr_status getftp(url &u, int64_t listed_size, int64_t *bytes_held, int64_t restart_at,
                   ftp_connection &con, int count, int64_t *announced_size, const recorder *rec) {
  assert(con.target);
  assert((con.cmd & (DO_LIST | DO_CWD | DO_RETR | DO_LOGIN)) != 0);
  assert(!((con.cmd & DO_LIST) && (con.cmd & DO_RETR)));
  *bytes_held = restart_at;
  ftp_attempt a(u, con);

  retr_status status;
  if (con.cmd & DO_LOGIN) {
    std::string user, password;
    choose_credentials(u, &user, &password);
    if ((status = connect_and_login(a, user, password)) != ST_FTP_REPLY_OK) return status;
    if ((status = learn_server(a)) != ST_FTP_REPLY_OK) return status;
  } else {
    a.csock = con.control_fd;
  }
  if ((status = change_directory(a)) != ST_FTP_REPLY_OK) return status;
  if ((con.cmd & DO_RETR) && listed_size == 0 && (status = ask_size(a)) != ST_FTP_REPLY_OK)
    return status;
  if ((con.cmd & DO_RETR) && restart_at > 0 && restart_at == a.expected_bytes) {
    logputs(LOG_IF_VERBOSE, _("File has already been retrieved.\n"));
    a.close_control();
    return ST_TRANSFER_DONE;
  }
  if (!(con.cmd & (DO_LIST | DO_RETR))) {
    if (!(con.cmd & KEEP_CONNECTION)) a.close_control();
    return ST_TRANSFER_DONE;
  }
  for (bool again = true; again;) {
    status =
        transfer(a, u, listed_size, bytes_held, restart_at, count, announced_size, rec, &again);
    if (status != ST_TRANSFER_DONE) return status;
  }
  return ST_TRANSFER_DONE;
}

// ---------------------------------------------------------------------------------------------
// The retry loop: ftp_loop_internal

bool regular_file_size(const std::string &name, int64_t *size) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = st.st_size;
  return true;
}

bool to_stdout_p() { return opt.outputdocument && *opt.outputdocument == "-"; }

// How the loop goes on after a try.
enum try_verdict { TRY_DONE, TRY_AGAIN, TRY_END };

// The status table's FTP verdict; the one judged here is a cut transfer, which counts as done
// when the bytes held are the listed size.
try_verdict judge(retr_status status, const listing_entry *entry, int64_t bytes_held) {
  switch (status_info_for(status).ftp) {
    case VERDICT_SUCCESS:
      return TRY_DONE;
    case VERDICT_JUDGE:
      return entry && bytes_held == entry->size ? TRY_DONE : TRY_AGAIN;
    case VERDICT_END:
      return TRY_END;
    case VERDICT_RETRY:
      return TRY_AGAIN;
    case VERDICT_NONE:
      break;
  }
  abort();  // a try never returns such a status
}

void log_saved(ftp_connection &con, const url &u, const std::string &save_name, int64_t bytes_held,
               int64_t restval, int count) {
  std::string tms = datetime_str(time(nullptr));
  std::string rate = opt.spider ? "" : retr_rate(bytes_held - restval, con.download_time);
  const char *held = number_to_static_string(bytes_held);
  if (!opt.spider) {
    if (to_stdout_p())
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - written to stdout %s[%s]\n\n"), tms.c_str(),
                rate.c_str(), "", held);
    else
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - %s saved [%s]\n\n"), tms.c_str(), rate.c_str(),
                quote(save_name), held);
  }
  if (!opt.verbose && !opt.quiet) {
    std::string shown = url_string(u, URL_MASK_PASSWORD);
    logprintf(LOG_IF_TERSE, "%s URL: %s [%s] -> \"%s\" [%d]\n", tms.c_str(), shown.c_str(), held,
              save_name.c_str(), count);
  }
}

void delete_after(const std::string &file) {
  debug_logprintf("Removing file due to --delete-after in ftp_loop_internal():\n");
  logprintf(LOG_IF_VERBOSE, _("Removing %s.\n"), file.c_str());
  if (unlink(file.c_str()) != 0) logprintf(LOG_UNLESS_QUIET, "unlink: %s\n", strerror(errno));
}

// The local name the data goes to (con.target) and the name the messages give (the output
// document's, when there is one).
std::string choose_save_name(url &u, const listing_entry *entry, ftp_connection &con) {
  if (!entry && con.target) return *con.target;
  con.target = url_file_name(u, nullptr);
  return opt.outputdocument ? *opt.outputdocument : *con.target;
}

// Whether the target may be written: a file that must not be clobbered is there already
// (ST_OK), or the path leads through a link made from a listing (ST_FILE_OPEN_ERROR).
transfer_step check_target(const ftp_connection &con, bool listing_only) {
  if (opt.noclobber && !opt.outputdocument && !listing_only && file_exists_p(con.target->c_str())) {
    logprintf(LOG_IF_VERBOSE, _("File %s already there; not retrieving.\n"), quote(*con.target));
    return ST_OK;
  }
  if ((!output_stream || listing_only) && !writable_path_p(*con.target)) return ST_FILE_OPEN_ERROR;
  return std::nullopt;
}

// The archive's record of one retrieval (not of a listing), opened before the first try: the
// bytes of every try go to it, as the file holds them. The peer is known when the control
// connection is open already and no proxy stands between.
struct archive_record {
  const recorder *rec = nullptr;
};

transfer_step open_archive_record(bool listing_only, archive_record &record) {
  record.rec = listing_only ? nullptr : run_recorder();
  if (!record.rec) return std::nullopt;
  if (retr_status opened = record_response_head(record.rec, ""); opened != ST_OK) return opened;
  return std::nullopt;
}

// The server's address is that of the control connection, whether it was open before the
// record was or was made by the first try.
retr_status close_archive_record(const archive_record &record, const url &u,
                                 const ftp_connection &con) {
  if (!record.rec) return ST_OK;
  record_summary summary;
  summary.kind = RECORD_RESOURCE;
  summary.url = u.url.c_str();
  summary.peer = con.control_peer ? &*con.control_peer : nullptr;
  return record_end(record.rec, summary);
}

// The commands of the next try: the loop chooses them for a single file; otherwise the login
// and CWD follow what the control connection has done already.
void choose_commands(ftp_connection &con) {
  if (con.state & STATE_SELF_DRIVEN) {
    con.cmd = DO_RETR | KEEP_CONNECTION;
    if (con.control_fd == -1) con.cmd |= DO_LOGIN | DO_CWD;
  } else {
    con.cmd = con.control_fd == -1 ? con.cmd | DO_LOGIN : con.cmd & ~DO_LOGIN;
    con.cmd = con.state & STATE_CWD_DONE ? con.cmd & ~DO_CWD : con.cmd | DO_CWD;
  }
}

// Where try `count` continues: nowhere for a listing; the start position, the local file's size
// under `continue`, or the bytes a failed try left.
int64_t restart_offset(const ftp_connection &con, const std::string &save_name, int count,
                       int64_t bytes_held) {
  int64_t size;
  if (con.cmd & DO_LIST) return 0;
  if (opt.startpos >= 0) return opt.startpos;
  if (opt.alwaysrest && regular_file_size(save_name, &size)) return size;
  return count > 1 ? bytes_held : 0;
}

void log_try_header(const url &u, int count, const std::string &save_name) {
  if (!opt.verbose) return;
  std::string tms = datetime_str(time(nullptr));
  std::string shown = url_string(u, URL_MASK_PASSWORD);
  std::string tries = count > 1 ? aprintf(_("(try:%2d)"), count) : std::string("        ");
  logprintf(LOG_IF_VERBOSE, "--%s--  %s\n  %s => %s\n", tms.c_str(), shown.c_str(), tries.c_str(),
            quote(save_name));
}

// A control connection the loop opened for itself ends with the loop.
void close_self_driven(ftp_connection &con) {
  if (con.control_fd == -1 || !(con.state & STATE_SELF_DRIVEN)) return;
  fd_close(con.control_fd);
  con.control_fd = -1;
}

// The run's totals for what was saved, and --delete-after.
void account_saved(const ftp_connection &con, const std::string &save_name, int64_t bytes_held) {
  if (con.cmd & DO_LIST) {
    if (opt.removelisting) return;
    total_downloaded_bytes += bytes_held;
    numurls++;
    return;
  }
  if (opt.spider) return;
  total_downloaded_bytes += bytes_held;
  numurls++;
  if (opt.deleteafter && !input_file_url(opt.input ? opt.input->c_str() : nullptr))
    delete_after(save_name);
}

retr_status ftp_loop_internal(url &u, const listing_entry *entry, ftp_connection &con,
                              std::optional<std::string> *local_file) {
  std::string save_name = choose_save_name(u, entry, con);
  bool listing_only = (con.cmd & DO_LIST) && !(con.cmd & DO_RETR);
  if (transfer_step end = check_target(con, listing_only)) return *end;
  remove_link(con.target->c_str());
  if (con.state & STATE_SELF_DRIVEN) con.state = STATE_SELF_DRIVEN;
  bool keep_connection = con.cmd & KEEP_CONNECTION;
  archive_record record;
  if (transfer_step end = open_archive_record(listing_only, record)) return *end;

  int count = 0;
  int64_t bytes_held = 0, restval = 0, announced_size = 0;
  for (;;) {
    ++count;
    sleep_between_retrievals(count);
    choose_commands(con);
    restval = restart_offset(con, save_name, count, bytes_held);
    log_try_header(u, count, save_name);
    int64_t listed_size = entry && entry->type != ENTRY_SYMLINK ? entry->size : 0;
    retr_status status =
        getftp(u, listed_size, &bytes_held, restval, con, count - 1, &announced_size, record.rec);
    if (con.control_fd == -1)
      con.state &= ~STATE_CWD_DONE;
    else
      con.state |= STATE_CWD_DONE;

    try_verdict verdict = judge(status, entry, bytes_held);
    if (verdict == TRY_END) return status;
    if (verdict == TRY_DONE) break;
    if (status == ST_FILE_APPEARED) {
      con.target = url_file_name(u, nullptr);
      if (!opt.outputdocument) save_name = *con.target;
    }
    printwhat(count, opt.tries);
    if (opt.tries && count >= opt.tries) {
      close_self_driven(con);
      return ST_TRIES_EXHAUSTED;
    }
  }

  downloaded_file(FILE_SAVED, save_name.c_str());
  close_self_driven(con);
  log_saved(con, u, save_name, bytes_held, restval, count);
  retr_status written = close_archive_record(record, u, con);
  if (written != ST_OK) return written;
  account_saved(con, save_name, bytes_held);
  if (keep_connection)
    con.cmd |= KEEP_CONNECTION;
  else
    con.cmd &= ~KEEP_CONNECTION;
  if (local_file) *local_file = save_name;
  return ST_OK;
}

// ---------------------------------------------------------------------------------------------
// Listings and the tree walk

retr_status ftp_get_listing(url &u, ftp_connection &con, std::optional<listing> *entries) {
  entries->reset();
  std::optional<std::string> old_target = con.target;
  con.state &= ~STATE_SELF_DRIVEN;
  con.cmd = (con.cmd & (DO_LOGIN | DO_CWD)) | DO_LIST | KEEP_CONNECTION;
  std::string listing_file = file_merge(url_file_name(u, nullptr), ".listing");
  debug_logprintf("Using %s as listing tmp file.\n", quote(listing_file));
  con.target = listing_file;
  retr_status status = ftp_loop_internal(u, nullptr, con, nullptr);
  con.target = old_target;
  if (status == ST_OK) {
    *entries = ftp_parse_ls(listing_file.c_str(), con.server_type);
    if (opt.removelisting) {
      if (unlink(listing_file.c_str()) == 0)
        logprintf(LOG_IF_VERBOSE, _("Removed %s.\n"), quote(listing_file));
      else
        logprintf(LOG_UNLESS_QUIET, "unlink: %s\n", strerror(errno));
    }
  }
  con.cmd &= ~DO_LIST;
  return status;
}

// Statuses that stop the walk of a directory (and, passed up, of the whole tree).
bool stop_status_p(retr_status status) {
  switch (status) {
    case ST_QUOTA_EXCEEDED:
    case ST_HOST_UNRESOLVED:
    case ST_FILE_WRITE_ERROR:
    case ST_WARC_WRITE_FAILED:
    case ST_WARC_TEMP_OPEN_FAILED:
    case ST_WARC_TEMP_WRITE_FAILED:
      return true;
    default:
      return false;
  }
}

retr_status ftp_retrieve_glob(url &u, ftp_connection &con, glob_action action);

retr_status ftp_retrieve_dirs(url &u, const listing &entries, ftp_connection &con) {
  for (const listing_entry &e : entries) {
    if (quota_exceeded_p()) break;
    if (e.type != ENTRY_DIRECTORY) continue;
    std::string odir = u.dir;
    std::string newdir = odir.empty() || odir == "/" ? odir + e.name : odir + "/" + e.name;
    debug_logprintf("Composing new CWD relative to the initial directory.\n");
    debug_logprintf("  odir = '%s'\n  f->name = '%s'\n  newdir = '%s'\n\n", odir.c_str(),
                    e.name.c_str(), newdir.c_str());
    if (!accdir(newdir.c_str())) {
      logprintf(LOG_IF_VERBOSE, _("Not descending to %s as it is excluded/not-included.\n"),
                quote(newdir));
      continue;
    }
    con.state &= ~STATE_CWD_DONE;
    url_set_dir(u, newdir);
    retr_status status = ftp_retrieve_glob(u, con, GLOB_ALL);
    url_set_dir(u, odir);
    if (stop_status_p(status)) return status;
    if (status != ST_OK) inform_exit_status(status);
  }
  return quota_exceeded_p() ? ST_QUOTA_EXCEEDED : ST_OK;
}

// Whether the local copy makes fetching `e` unnecessary under `timestamping`.
bool local_copy_current_p(const ftp_connection &con, const listing_entry &e) {
  struct stat st;
  if (stat(con.target->c_str(), &st) != 0) return false;
  // Only Unix and Windows servers list sizes that can be compared.
  bool trusted = con.server_type == SERVER_UNIX || con.server_type == SERVER_WINNT;
  bool same_size = !trusted || st.st_size == e.size;
  if (e.mod_time <= st.st_mtime && same_size) {
    logprintf(LOG_IF_VERBOSE, _("Remote file no newer than local file %s -- not retrieving.\n"),
              quote(*con.target));
    return true;
  }
  if (same_size)
    logprintf(LOG_IF_VERBOSE, _("Remote file is newer than local file %s -- retrieving.\n\n"),
              quote(*con.target));
  else
    logprintf(LOG_IF_VERBOSE, _("The sizes do not match (local %s) -- retrieving.\n\n"),
              number_to_static_string(st.st_size));
  return false;
}

// Recreates the link of `e` (with --no-retr-symlinks); false when its path was refused.
bool make_listed_link(const ftp_connection &con, const listing_entry &e) {
  if (!e.link_target) {
    logputs(LOG_UNLESS_QUIET, _("Invalid name of the symlink, skipping.\n"));
    return true;
  }
  const std::string &path = *con.target;
  if (!writable_path_p(path)) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::string content(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = readlink(path.c_str(), content.data(), content.size());
    if (n >= 0 && static_cast<size_t>(n) == e.link_target->size() &&
        content.compare(0, n, *e.link_target) == 0) {
      logprintf(LOG_IF_VERBOSE, _("Already have correct symlink %s -> %s\n\n"), quote_n(0, path),
                quote_n(1, *e.link_target));
      links_from_listings.insert(path);
      return true;
    }
  }
  logprintf(LOG_IF_VERBOSE, _("Creating symlink %s -> %s\n"), quote_n(0, path),
            quote_n(1, *e.link_target));
  unlink(path.c_str());
  if (symlink(e.link_target->c_str(), path.c_str()) != 0)
    logprintf(LOG_UNLESS_QUIET, "symlink: %s\n", strerror(errno));
  else
    links_from_listings.insert(path);
  logputs(LOG_IF_VERBOSE, "\n");
  return true;
}

// Fetches or recreates one listed entry; the status of that entry.
retr_status retrieve_entry(url &u, const listing_entry &e, ftp_connection &con) {
  bool dlthis = true;
  if (opt.timestamping && e.type == ENTRY_FILE && local_copy_current_p(con, e)) dlthis = false;

  retr_status status = ST_OK;
  switch (e.type) {
    case ENTRY_SYMLINK:
      if (!opt.retrsymlinks) {
        if (!make_listed_link(con, e)) return ST_FILE_OPEN_ERROR;
        break;
      }
      [[fallthrough]];
    case ENTRY_FILE:
      if (dlthis) status = ftp_loop_internal(u, &e, con, nullptr);
      break;
    case ENTRY_DIRECTORY:
      if (!opt.recursive) logprintf(LOG_UNLESS_QUIET, _("Skipping directory %s.\n"), quote(e.name));
      break;
    default:
      logprintf(LOG_UNLESS_QUIET, _("%s: unknown/unsupported file type.\n"), quote(e.name));
      break;
  }
  // A path refused before anything was written gets neither permissions nor a time.
  if (status == ST_FILE_OPEN_ERROR && link_component(*con.target)) return status;

  std::optional<std::string> actual;
  set_local_file(actual, *con.target);
  if (opt.preservepermissions && e.type == ENTRY_FILE && dlthis && actual) {
    if (e.perms)
      chmod(actual->c_str(), e.perms);
    else
      debug_logprintf("Unrecognized permissions for %s.\n", actual->c_str());
  }
  bool link_skipped = e.type == ENTRY_SYMLINK && !opt.retrsymlinks;
  if (opt.useservertimestamps && dlthis && status == ST_OK && !link_skipped && e.mod_time != -1 &&
      actual && file_exists_p(actual->c_str()))
    touch(actual->c_str(), e.mod_time);
  else if (e.mod_time == -1)
    logprintf(LOG_UNLESS_QUIET, _("%s: corrupt time-stamp.\n"), quote(*con.target));
  return status;
}

retr_status ftp_retrieve_list(url &u, const listing &entries, ftp_connection &con) {
  ++depth;
  struct depth_guard {
    ~depth_guard() { --depth; }
  } guard;
  if (opt.reclevel != -1 && depth > opt.reclevel) {
    debug_logprintf("Recursion depth %d exceeded max. depth %d.\n", depth, opt.reclevel);
    return ST_DEPTH_EXCEEDED;
  }
  assert(!entries.empty());
  con.state &= ~STATE_SELF_DRIVEN;
  if (!(con.state & STATE_CWD_DONE)) con.cmd |= DO_CWD;
  con.cmd |= DO_RETR | KEEP_CONNECTION;
  if (con.control_fd == -1)
    con.cmd |= DO_LOGIN;
  else
    con.cmd &= ~DO_LOGIN;

  retr_status status = ST_OK;
  for (const listing_entry &e : entries) {
    if (quota_exceeded_p()) return ST_QUOTA_EXCEEDED;
    std::optional<std::string> old_target = con.target;
    std::string old_file = u.file;
    url_set_file(u, e.name);
    con.target = url_file_name(u, nullptr);
    status = retrieve_entry(u, e, con);
    con.target = old_target;
    url_set_file(u, old_file);
    // A failed file does not stop the directory, but the run must not end as a success.
    if (status != ST_OK) inform_exit_status(status);
    if (stop_status_p(status)) return status;
    con.cmd &= ~(DO_CWD | DO_LOGIN);
  }

  if (opt.recursive && (opt.reclevel == -1 || depth < opt.reclevel)) {
    retr_status dirs = ftp_retrieve_dirs(u, entries, con);
    if (dirs != ST_OK) status = dirs;
  } else if (opt.recursive) {
    debug_logprintf("Will not retrieve dirs since depth is %d (max %d).\n", depth, opt.reclevel);
  }
  return status;
}

// Drops, with "Rejecting", the entries that fail `reject` (`e` in the list).
template <typename Reject>
void reject_entries(listing &entries, Reject reject) {
  for (auto it = entries.begin(); it != entries.end();) {
    if (reject(it)) {
      logprintf(LOG_IF_VERBOSE, _("Rejecting %s.\n"), quote(it->name));
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}

retr_status ftp_retrieve_glob(url &u, ftp_connection &con, glob_action action) {
  con.cmd |= KEEP_CONNECTION;
  std::optional<listing> listed;
  retr_status status = ftp_get_listing(u, con, &listed);
  if (status != ST_OK) return status;
  listing entries = listed ? std::move(*listed) : listing();

  if (!opt.accept.empty() || !opt.reject.empty())
    reject_entries(entries, [](listing::iterator e) {
      return e->type != ENTRY_DIRECTORY && !acceptable(e->name.c_str());
    });
  // Of equal names only the last one stays.
  std::unordered_map<std::string, int> later_copies;
  for (const listing_entry &e : entries) later_copies[e.name]++;
  reject_entries(entries, [&later_copies](listing::iterator e) {
    bool duplicate = --later_copies[e->name] > 0;
    return duplicate || has_insecure_name_p(e->name);
  });

  if (!u.file.empty()) {
    if (action == GLOB_MATCH) {
      for (auto it = entries.begin(); it != entries.end();) {
        int match = opt.ignorecase ? (fnmatch_nocase(u.file.c_str(), it->name.c_str(), 0) ? 0 : 1)
                                   : fnmatch(u.file.c_str(), it->name.c_str(), 0);
        if (match != 0 && match != FNM_NOMATCH) {
          logprintf(LOG_UNLESS_QUIET, _("Error matching %s against %s: %s\n"), u.file.c_str(),
                    escnonprint(it->name.c_str()), strerror(errno));
          return ST_PATTERN_ERROR;
        }
        it = match == 0 ? std::next(it) : entries.erase(it);
      }
    } else if (action == GLOB_ONE) {
      for (auto it = entries.begin(); it != entries.end();) {
        bool same = opt.ignorecase ? ascii_iequals(it->name, u.file) : it->name == u.file;
        it = same ? std::next(it) : entries.erase(it);
      }
    }
  }

  if (!entries.empty()) {
    status = ftp_retrieve_list(u, entries, con);
  } else if (action == GLOB_MATCH) {
    logprintf(LOG_IF_VERBOSE, _("No matches on pattern %s.\n"), quote(u.file));
  } else if (action == GLOB_ONE && !u.file.empty()) {
    // The listing may hide a file that is there all the same.
    con.state |= STATE_SELF_DRIVEN;
    return ftp_loop_internal(u, nullptr, con, nullptr);
  }
  if (quota_exceeded_p()) return ST_QUOTA_EXCEEDED;
  return status;
}

// The directory URL without recursion: its index page.
retr_status write_index(url &u, ftp_connection &con, std::optional<std::string> *local_file) {
  std::optional<listing> entries;
  retr_status status = ftp_get_listing(u, con, &entries);
  if (status != ST_OK || !opt.htmlify || opt.spider) return status;
  std::string file = opt.outputdocument ? *opt.outputdocument
                     : con.target       ? *con.target
                                        : url_file_name(u, nullptr);
  status = ftp_index(file.c_str(), u, entries ? *entries : listing());
  if (status != ST_FTP_REPLY_OK) return status;
  if (opt.verbose) {
    if (opt.outputdocument)
      logprintf(LOG_UNLESS_QUIET, _("Wrote HTML-ized index to %s.\n"), quote(file));
    else
      logprintf(LOG_UNLESS_QUIET, _("Wrote HTML-ized index to %s [%s].\n"), quote(file),
                number_to_static_string(file_size(file.c_str())));
  }
  if (local_file) *local_file = file;
  return status;
}

}  // namespace

bool has_insecure_name_p(const std::string &name) {
  if (!name.empty() && name[0] == '/') return true;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view part = std::string_view(name).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

retr_status ftp_loop(const url &orig, std::optional<std::string> *local_file, int *dt,
                     const url *proxy, bool recursive, bool glob) {
  url u = orig;  // the walk changes its directory and file as it goes
  ftp_connection con;
  con.state = STATE_SELF_DRIVEN;
  con.proxy = proxy;
  int dummy = 0;
  if (!dt) dt = &dummy;
  *dt = 0;
  if (local_file) local_file->reset();

  retr_status status;
  if (!u.file.empty() || recursive) {
    bool pattern = false;
    if (glob) {
      size_t slash = u.path.rfind('/');
      pattern = has_wildcards_p(slash == std::string::npos ? u.path : u.path.substr(slash + 1));
    }
    if (pattern || recursive || opt.timestamping || opt.preservepermissions)
      status = ftp_retrieve_glob(u, con, pattern ? GLOB_MATCH : GLOB_ONE);
    else
      status = ftp_loop_internal(u, nullptr, con, local_file);
  } else {
    status = write_index(u, con, local_file);
  }
  if (status == ST_FTP_REPLY_OK) status = ST_OK;
  if (status == ST_OK) *dt |= DOC_RETRIEVED;
  return status;
}
