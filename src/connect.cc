// TCP connection set-up (each resolved address in turn under `connecttimeout`), listening sockets
// for active FTP, and the descriptor layer that waits under `readtimeout` and dispatches to the
// transport registered for a socket.
//
// State: the map from descriptor to its transport binding (created at the first registration),
// a tick counting changes to it so that the one-entry lookup memo of fd_read, fd_peek and
// fd_write knows when to look again, the count of bytes the last peek showed on a plain socket
// and no read has taken yet, and the `bindaddress` resolution done once per run.
#include "connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "hash.h"
#include "host.h"
#include "iri.h"
#include "log.h"
#include "options.h"
#include "utils.h"

namespace {

// Plain socket members of plain_transport.

int sock_read(int fd, char *buf, int bufsize, void *) {
  ssize_t res;
  do {
    res = read(fd, buf, bufsize);
  } while (res == -1 && errno == EINTR);
  return static_cast<int>(res);
}

// send() rather than write() so that a peer that went away gives EPIPE instead of killing the
// process with SIGPIPE; a descriptor that is not a socket still gets a plain write().
int sock_write(int fd, const char *buf, int bufsize, void *) {
  ssize_t res;
  do {
    res = send(fd, buf, bufsize, MSG_NOSIGNAL);
  } while (res == -1 && errno == EINTR);
  if (res == -1 && errno == ENOTSOCK) {
    do {
      res = write(fd, buf, bufsize);
    } while (res == -1 && errno == EINTR);
  }
  return static_cast<int>(res);
}

int sock_poll(int fd, double timeout, int wait_for, void *) {
  return select_fd(fd, timeout, wait_for);
}

int sock_peek(int fd, char *buf, int bufsize, void *) {
  ssize_t res;
  do {
    res = recv(fd, buf, bufsize, MSG_PEEK);
  } while (res == -1 && errno == EINTR);
  return static_cast<int>(res);
}

const char *sock_errstr(int, void *) { return nullptr; }

void sock_close(int fd, void *) {
  close(fd);
  debug_logprintf("Closed fd %d\n", fd);
}

}  // namespace

extern const transport_ops plain_transport = {
    "plain", sock_read, sock_write, sock_poll, sock_peek, sock_errstr, sock_close,
};

namespace {

// A registration with every absent member already replaced by the plain one, so that the
// byte-transfer paths call through the table without testing for null.
struct transport_binding {
  transport_ops ops;
  void *ctx;
};

const transport_binding plain_binding = {plain_transport, nullptr};

std::unique_ptr<hash_table> transport_map;
unsigned transport_map_modified_tick;

const void *fd_key(int fd) { return reinterpret_cast<const void *>(static_cast<intptr_t>(fd)); }

transport_binding *registered_binding(int fd) {
  if (!transport_map) return nullptr;
  return static_cast<transport_binding *>(hash_table_get(*transport_map, fd_key(fd)));
}

// The last descriptor one operation looked up, valid while the map's tick is unchanged.
struct transport_memo {
  int fd = -1;
  unsigned tick = 0;
  const transport_binding *binding = nullptr;
};

const transport_binding &find_binding(int fd, transport_memo &memo) {
  if (memo.binding && memo.fd == fd && memo.tick == transport_map_modified_tick)
    return *memo.binding;
  const transport_binding *found = registered_binding(fd);
  memo = {fd, transport_map_modified_tick, found ? found : &plain_binding};
  return *memo.binding;
}

transport_memo read_memo, peek_memo, write_memo;

// Bytes that a peek showed on a plain socket and no read has taken yet (a response head is
// peeked whole with the start of its body). Reading or peeking them cannot block, so it is done
// without the readiness wait.
struct peeked_bytes {
  int fd = -1;
  int count = 0;
};
peeked_bytes peeked;

void forget_peeked(int fd) {
  if (peeked.fd == fd) peeked = {};
}

// Reads or peeks (`flags`) bytes known to be queued on `fd` without waiting: true with the
// result in `*res`. False when nothing is known, or when the descriptor turns out not to be the
// socket that was peeked (one closed behind the layer's back and reused, now empty or not a
// connected socket): the caller then waits and reads as usual.
bool take_peeked(int fd, char *buf, int bufsize, int flags, const transport_binding &b, int *res) {
  if (peeked.fd != fd || peeked.count <= 0 || &b != &plain_binding) return false;
  ssize_t n;
  do {
    n = recv(fd, buf, bufsize, flags | MSG_DONTWAIT);
  } while (n == -1 && errno == EINTR);
  if (n == -1 &&
      (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK || errno == ENOTCONN)) {
    peeked = {};
    return false;
  }
  *res = static_cast<int>(n);
  return true;
}

// The readiness wait before each transfer call; false (errno set) when the call must not be made.
bool wait_ready(int fd, double timeout, int wait_for, const transport_binding &b) {
  if (timeout < 0) timeout = opt.readtimeout;
  if (timeout == 0) return true;
  int res = b.ops.poll(fd, timeout, wait_for, b.ctx);
  if (res == 0) errno = ETIMEDOUT;
  return res > 0;
}

timespec monotonic_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

timespec seconds_to_timespec(double seconds) {
  double whole = std::floor(seconds);
  timespec ts;
  ts.tv_sec = static_cast<time_t>(whole);
  ts.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
  return ts;
}

constexpr double MAX_FINITE_WAIT = 1e9;

double timespec_seconds(const timespec &ts) { return ts.tv_sec + ts.tv_nsec / 1e9; }

// Socket address of `ip` and `port`; returns its length.
socklen_t make_sockaddr(sockaddr_storage &ss, const ip_address *ip, int port) {
  std::memset(&ss, 0, sizeof ss);
  if (ip->family == AF_INET) {
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin->sin_addr, ip->address, 4);
    return sizeof *sin;
  }
  auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sin6->sin6_addr, ip->address, 16);
  sin6->sin6_scope_id = static_cast<uint32_t>(ip->scope);
  return sizeof *sin6;
}

// Fills `ip` from a socket address; false for a family other than IPv4/IPv6.
bool ip_from_sockaddr(const sockaddr_storage &ss, ip_address *ip) {
  std::memset(ip, 0, sizeof *ip);
  if (ss.ss_family == AF_INET) {
    const auto *sin = reinterpret_cast<const sockaddr_in *>(&ss);
    ip->family = AF_INET;
    std::memcpy(ip->address, &sin->sin_addr, 4);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
    ip->family = AF_INET6;
    std::memcpy(ip->address, &sin6->sin6_addr, 16);
    ip->scope = static_cast<int>(sin6->sin6_scope_id);
    return true;
  }
  return false;
}

bool endpoint_sockaddr(int sock, int endpoint, sockaddr_storage &ss) {
  socklen_t len = sizeof ss;
  std::memset(&ss, 0, sizeof ss);
  auto *sa = reinterpret_cast<sockaddr *>(&ss);
  int res = endpoint == SIDE_LOCAL ? getsockname(sock, sa, &len) : getpeername(sock, sa, &len);
  return res == 0;
}

// The connect() call run under the time limit. The alarm may leave this frame by a long jump,
// so it holds nothing that needs destroying.
struct connect_call {
  int sock;
  const sockaddr *addr;
  socklen_t addrlen;
  int result;
  int error;
};

void connect_guarded(void *arg) {
  auto *call = static_cast<connect_call *>(arg);
  call->result = connect(call->sock, call->addr, call->addrlen);
  call->error = errno;
}

int connect_with_timeout(int sock, const sockaddr *addr, socklen_t addrlen, double timeout) {
  connect_call call = {sock, addr, addrlen, -1, 0};
  if (run_with_timeout(timeout, connect_guarded, &call)) {
    errno = ETIMEDOUT;
    return -1;
  }
  // A signal that cut connect() short without the alarm still leaves it unfinished.
  if (call.result == -1 && call.error == EINTR) call.error = ETIMEDOUT;
  errno = call.error;
  return call.result;
}

enum bind_state_kind { BIND_UNRESOLVED, BIND_RESOLVED, BIND_DISABLED };
bind_state_kind bind_state = BIND_UNRESOLVED;
ip_address bind_ip;

// The address every outgoing socket is bound to, or null; resolved at the first use of the run.
const ip_address *outgoing_bind_address() {
  if (!opt.bindaddress) return nullptr;
  if (bind_state == BIND_UNRESOLVED) {
    address_list_ptr al = lookup_host(*opt.bindaddress, LOOKUP_FOR_BIND | LOOKUP_QUIET);
    if (al) {
      bind_ip = *address_list_address_at(al.get(), 0);
      bind_state = BIND_RESOLVED;
    } else {
      logprintf(LOG_UNLESS_QUIET, _("%s: unable to resolve bind address %s; disabling bind.\n"),
                exec_name, quote(*opt.bindaddress));
      bind_state = BIND_DISABLED;
    }
  }
  return bind_state == BIND_RESOLVED ? &bind_ip : nullptr;
}

void announce_connect(const ip_address *ip, int port, const char *print) {
  const char *text = print_address(ip);
  if (std::strcmp(print, text) == 0) {
    if (ip->family == AF_INET)
      logprintf(LOG_IF_VERBOSE, _("Connecting to %s:%d... "), text, port);
    else
      logprintf(LOG_IF_VERBOSE, _("Connecting to [%s]:%d... "), text, port);
    return;
  }
  std::string name = escnonprint_uri(print);
  if (opt.iri) {
    if (std::optional<std::string> decoded = idn_decode(print)) name = *decoded + " (" + name + ")";
  }
  logprintf(LOG_IF_VERBOSE, _("Connecting to %s|%s|:%d... "), name.c_str(), text, port);
}

// The common failure exit of connect_to_ip, after the socket was let go: errno survives the
// message.
int connect_failed(const char *print) {
  int saved = errno;
  if (print) logprintf(LOG_IF_VERBOSE, _("failed: %s.\n"), std::strerror(saved));
  errno = saved;
  return -1;
}

// Below this rate the kernel's default receive buffer would take in far more than the limiter
// lets through per second.
constexpr int64_t SMALL_RATE_LIMIT = 8192;
constexpr int MIN_RECEIVE_BUFFER = 512;

// A buffer size as one transport call takes it.
int call_size(size_t bufsize) { return static_cast<int>(std::min(bufsize, MAX_TRANSFER_CALL)); }

void limit_receive_buffer(int sock) {
  if (opt.limitrate <= 0 || opt.limitrate >= SMALL_RATE_LIMIT) return;
  int size = static_cast<int>(std::max<int64_t>(opt.limitrate, MIN_RECEIVE_BUFFER));
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

}  // namespace

void fd_register_transport(int fd, const transport_ops *ops, void *ctx) {
  assert(fd >= 0);
  auto binding = std::make_unique<transport_binding>();
  binding->ops = *ops;
  transport_ops &o = binding->ops;
  if (!o.read) o.read = plain_transport.read;
  if (!o.write) o.write = plain_transport.write;
  if (!o.poll) o.poll = plain_transport.poll;
  if (!o.peek) o.peek = plain_transport.peek;
  if (!o.errstr) o.errstr = plain_transport.errstr;
  if (!o.close) o.close = plain_transport.close;
  binding->ctx = ctx;
  forget_peeked(fd);
  if (!transport_map) transport_map = hash_table_new(0);
  // A stale registration left by a descriptor closed behind our back is replaced, not leaked.
  std::unique_ptr<transport_binding> previous(registered_binding(fd));
  hash_table_put(*transport_map, fd_key(fd), binding.release());
  ++transport_map_modified_tick;
}

void *fd_transport_context(int fd) {
  const transport_binding *b = registered_binding(fd);
  return b ? b->ctx : nullptr;
}

int select_fd(int fd, double timeout, int wait_for) {
  // poll() would skip a negative descriptor and report a time-out.
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (timeout < 0) timeout = opt.readtimeout > 0 ? opt.readtimeout : -1;
  // Beyond a few decades a limit is no limit, and the time arithmetic stays in range.
  if (timeout > MAX_FINITE_WAIT) timeout = -1;
  pollfd p = {fd, 0, 0};
  if (wait_for & AWAIT_READABLE) p.events |= POLLIN;
  if (wait_for & AWAIT_WRITABLE) p.events |= POLLOUT;
  bool forever = timeout < 0;
  timespec deadline = seconds_to_timespec(timespec_seconds(monotonic_now()) + timeout);
  int res;
  for (;;) {
    timespec left = {0, 0};
    if (!forever) {
      double remaining = timespec_seconds(deadline) - timespec_seconds(monotonic_now());
      if (remaining > 0) left = seconds_to_timespec(remaining);
    }
    res = ppoll(&p, 1, forever ? nullptr : &left, nullptr);
    if (res != -1 || errno != EINTR) break;
  }
  if (res <= 0) return res;
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  // Errors and hang-ups count as ready: the next call on the descriptor reports them.
  return 1;
}

int fd_read(int fd, char *buf, size_t bufsize_arg, double timeout) {
  int bufsize = call_size(bufsize_arg);
  const transport_binding &b = find_binding(fd, read_memo);
  int res;
  if (!take_peeked(fd, buf, bufsize, 0, b, &res)) {
    if (!wait_ready(fd, timeout, AWAIT_READABLE, b)) return -1;
    res = b.ops.read(fd, buf, bufsize, b.ctx);
  }
  if (peeked.fd == fd) peeked.count = res > 0 ? std::max(0, peeked.count - res) : 0;
  return res;
}

int fd_peek(int fd, char *buf, size_t bufsize_arg, double timeout) {
  int bufsize = call_size(bufsize_arg);
  const transport_binding &b = find_binding(fd, peek_memo);
  int res;
  if (!take_peeked(fd, buf, bufsize, MSG_PEEK, b, &res)) {
    if (!wait_ready(fd, timeout, AWAIT_READABLE, b)) return -1;
    res = b.ops.peek(fd, buf, bufsize, b.ctx);
  }
  // A shorter peek of bytes already known leaves them known.
  if (res > 0 && &b == &plain_binding)
    peeked = {fd, std::max(res, peeked.fd == fd ? peeked.count : 0)};
  else
    forget_peeked(fd);
  return res;
}

int fd_write(int fd, const char *buf, size_t bufsize, double timeout) {
  const transport_binding &b = find_binding(fd, write_memo);
  int res = 0;
  while (bufsize > 0) {
    if (!wait_ready(fd, timeout, AWAIT_WRITABLE, b)) return -1;
    res = b.ops.write(fd, buf, call_size(bufsize), b.ctx);
    if (res <= 0) break;
    buf += res;
    bufsize -= static_cast<size_t>(res);
  }
  return res;
}

const char *fd_errstr(int fd) {
  int saved = errno;
  if (const transport_binding *b = registered_binding(fd)) {
    if (const char *text = b->ops.errstr(fd, b->ctx)) return text;
  }
  return std::strerror(saved);
}

void fd_close(int fd) {
  if (fd < 0) return;
  forget_peeked(fd);
  std::unique_ptr<transport_binding> binding(registered_binding(fd));
  if (!binding) {
    plain_transport.close(fd, nullptr);
    return;
  }
  binding->ops.close(fd, binding->ctx);
  hash_table_remove(*transport_map, fd_key(fd));
  ++transport_map_modified_tick;
}

bool test_socket_open(int sock) { return select_fd(sock, 0, AWAIT_READABLE) == 0; }

int connect_to_ip(const ip_address *ip, int port, const char *print) {
  if (print) announce_connect(ip, port, print);
  sockaddr_storage ss;
  socklen_t addrlen = make_sockaddr(ss, ip, port);
  // Not registered with a transport yet: a plain close gives it back on a failure.
  unique_fd sock(socket(ip->family, SOCK_STREAM, 0));
  if (!sock) return connect_failed(print);
  if (opt.inet6only && ip->family == AF_INET6) {
    int on = 1;
    if (setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0)
      debug_logprintf("Failed setting IPV6_V6ONLY: %s", std::strerror(errno));
  }
  limit_receive_buffer(sock.get());
  if (const ip_address *local = outgoing_bind_address()) {
    sockaddr_storage bind_ss;
    socklen_t bind_len = make_sockaddr(bind_ss, local, 0);
    if (bind(sock.get(), reinterpret_cast<sockaddr *>(&bind_ss), bind_len) < 0) {
      sock.reset();
      return connect_failed(print);
    }
  }
  if (connect_with_timeout(sock.get(), reinterpret_cast<sockaddr *>(&ss), addrlen,
                           opt.connecttimeout) < 0) {
    sock.reset();
    return connect_failed(print);
  }
  if (print) logputs(LOG_IF_VERBOSE, _("connected.\n"));
  debug_logprintf("Created socket %d.\n", sock.get());
  return sock.release();
}

int connect_to_host(const char *host, int port) {
  address_list_ptr al = lookup_host(host, 0);
  for (;;) {
    if (!al) {
      logprintf(LOG_UNLESS_QUIET, _("%s: unable to resolve host address %s\n"), exec_name,
                quote(host));
      return CONNECT_NO_HOST;
    }
    int start, end;
    address_list_get_bounds(al.get(), &start, &end);
    for (int i = start; i < end; i++) {
      int sock = connect_to_ip(address_list_address_at(al.get(), i), port, host);
      if (sock >= 0) {
        address_list_set_connected(al.get());
        return sock;
      }
      address_list_set_faulty(al.get(), i);
    }
    // Addresses that answered earlier in the run and now all fail may have moved: ask again,
    // once, since a fresh list starts out never connected.
    bool answered_before = address_list_connected_p(al.get());
    int saved = errno;
    al.reset();
    if (!answered_before) {
      errno = saved;
      return -1;
    }
    al = lookup_host(host, LOOKUP_REFRESH);
  }
}

int bind_local(const ip_address *bind_address, int *port) {
  unique_fd sock(socket(bind_address->family, SOCK_STREAM, 0));
  if (!sock) return -1;
  int on = 1;
  setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage ss;
  socklen_t len = make_sockaddr(ss, bind_address, *port);
  if (bind(sock.get(), reinterpret_cast<sockaddr *>(&ss), len) < 0) return -1;
  debug_logprintf("Local socket fd %d bound.\n", sock.get());
  if (*port == 0) {
    sockaddr_storage bound;
    if (!endpoint_sockaddr(sock.get(), SIDE_LOCAL, bound)) return -1;
    *port = bound.ss_family == AF_INET
                ? ntohs(reinterpret_cast<const sockaddr_in *>(&bound)->sin_port)
                : ntohs(reinterpret_cast<const sockaddr_in6 *>(&bound)->sin6_port);
    debug_logprintf("binding to address %s using port %i.\n", print_address(bind_address), *port);
  }
  if (listen(sock.get(), 1) < 0) return -1;
  return sock.release();
}

int accept_connection(int local_sock) {
  if (opt.connecttimeout != 0) {
    int res = select_fd(local_sock, opt.connecttimeout, AWAIT_READABLE);
    if (res == 0) errno = ETIMEDOUT;
    if (res <= 0) return -1;
  }
  int sock;
  do {
    sock = accept(local_sock, nullptr, nullptr);
  } while (sock == -1 && errno == EINTR);
  if (sock >= 0) debug_logprintf("Accepted client at socket %d.\n", sock);
  return sock;
}

bool socket_ip_address(int sock, ip_address *ip, int endpoint) {
  sockaddr_storage ss;
  if (!endpoint_sockaddr(sock, endpoint, ss) || !ip_from_sockaddr(ss, ip)) return false;
  debug_logprintf("conaddr is: %s\n", print_address(ip));
  return true;
}

int socket_family(int sock, int endpoint) {
  sockaddr_storage ss;
  if (!endpoint_sockaddr(sock, endpoint, ss)) return -1;
  return ss.ss_family;
}

bool retryable_socket_connect_error(int err) {
  switch (err) {
    case EAFNOSUPPORT:
    case EPFNOSUPPORT:
    case ESOCKTNOSUPPORT:
    case EPROTONOSUPPORT:
    case ENOPROTOOPT:
    case EINVAL:
      return false;
    default:
      break;
  }
  if (opt.retryconnrefused) return true;
  return err != ECONNREFUSED && err != ENETUNREACH && err != EHOSTUNREACH;
}
