// TCP connections and the descriptor layer every protocol reads and writes through.
//
// connect_to_host resolves through the address cache (host.h) and tries each address in turn;
// bind_local/accept_connection serve active-mode FTP. The fd_* calls wait for readiness under
// the `readtimeout` setting (or the given timeout) before each read or write and dispatch to the
// transport registered for the descriptor, so a TLS socket is used exactly like a plain one.
//
// State kept across calls: the map from descriptor to registered transport (with a change
// counter that validates each fd_* call's one-entry memo of its last lookup) and the bind
// address resolved once per run from the `bindaddress` setting.
//
// Blocking: connect_to_host and connect_to_ip block up to `connecttimeout` per address (plus the
// name lookup under `dnstimeout`); both limits jump out of the blocked system call through
// run_with_timeout. select_fd, fd_read, fd_peek, fd_write and accept_connection block only in a
// readiness wait bounded by their timeout; the underlying call is never interrupted.
// Failures return -1 with errno set; a time-out is ETIMEDOUT.
#pragma once

#include <cstddef>

#include "files.h"

struct ip_address;  // host.h

enum { AWAIT_READABLE = 1, AWAIT_WRITABLE = 2 };
enum { SIDE_LOCAL = 0, SIDE_PEER = 1 };
constexpr int CONNECT_NO_HOST = -100;
// The most one transport call moves: the transports count in int.
constexpr size_t MAX_TRANSFER_CALL = size_t{1} << 30;

// The operations of one kind of transport over a connected socket. `ctx` is the pointer given to
// fd_register_transport; it belongs to the transport. A null member means the member of
// plain_transport is used, so a transport sets only what it changes.
struct transport_ops {
  const char *name;
  // Called after the readiness wait; reads up to `bufsize` bytes: count, 0 at end of stream, or -1.
  int (*read)(int fd, char *buf, int bufsize, void *ctx);
  // Called after the readiness wait; writes some of `buf`: count written (may be short), or -1.
  int (*write)(int fd, const char *buf, int bufsize, void *ctx);
  // Waits until `fd` is ready for `wait_for` (AWAIT_*) or `timeout` seconds (> 0) have passed:
  // 1 ready, 0 timed out, -1 error. Only called with a non-zero timeout.
  int (*poll)(int fd, double timeout, int wait_for, void *ctx);
  // As read, but the bytes stay queued for the next read.
  int (*peek)(int fd, char *buf, int bufsize, void *ctx);
  // Text of the last error on `fd`, owned by the transport and valid until its next call on `fd`;
  // null to let the system text for errno stand.
  const char *(*errstr)(int fd, void *ctx);
  // Closes the socket and frees `ctx`; the layer forgets the registration afterwards.
  void (*close)(int fd, void *ctx);
};

// The plain socket operations (recv/send, select_fd, strerror, close); `ctx` is ignored.
extern const transport_ops plain_transport;

// Registers `ops` (which must outlive the registration) and `ctx` for `fd` >= 0, replacing any
// earlier registration; fd_close unregisters it.
void fd_register_transport(int fd, const transport_ops *ops, void *ctx);
// The ctx registered for `fd`, or null when it has no transport.
void *fd_transport_context(int fd);

// Waits until `fd` is ready for `wait_for` (AWAIT_* bits): 1 ready (also on an error or a
// hang-up, which the next call reports), 0 time-out, -1 error. timeout: > 0 = seconds,
// 0 = look without waiting, -1 = the readtimeout setting (without limit when that is 0).
int select_fd(int fd, double timeout, int wait_for);

// timeout: -1 = the readtimeout setting, 0 = wait without limit, > 0 = seconds. Bytes that a
// peek on a plain socket showed and no read has taken yet are read (or peeked) without the wait.
// A read or peek takes at most MAX_TRANSFER_CALL bytes, so that its count fits an int.
int fd_read(int fd, char *buf, size_t bufsize, double timeout);  // bytes, 0 at EOF, -1 error
int fd_peek(int fd, char *buf, size_t bufsize, double timeout);  // as fd_read, bytes stay queued
// Writes all of `buf` (any size: the transport is called with at most MAX_TRANSFER_CALL bytes at
// a time), waiting before each write: positive when everything was written, 0 or -1 (errno set)
// when a write failed or the wait timed out.
int fd_write(int fd, const char *buf, size_t bufsize, double timeout);
// Text describing the last error on `fd`; valid until the next call on `fd` or of strerror.
const char *fd_errstr(int fd);
// Closes `fd` through its transport (nothing for a negative fd) and unregisters the transport.
void fd_close(int fd);
// A connection owned by one holder, closed through its transport (fd_close) when let go.
using unique_socket = basic_unique_fd<fd_close>;

// True when nothing can be read from `sock` right now; a socket with data waiting or whose peer
// closed counts as not open (used before reusing a kept-alive connection).
bool test_socket_open(int sock);

// Connects to `host` (a name or a numeric address) on `port`, trying each usable address.
// Returns the socket, which the caller closes with fd_close; -1 with errno from the last
// connect when every address failed; CONNECT_NO_HOST when the name does not resolve.
int connect_to_host(const char *host, int port);
// Connects to one address. `print` is the host name shown in the messages, or null for none.
// Returns the socket (the caller's, to fd_close) or -1 with errno set.
int connect_to_ip(const ip_address *ip, int port, const char *print);

// A listening socket (backlog 1) bound to `bind_address` and `*port`; a `*port` of 0 lets the
// system choose, and the chosen port is written back. Returns the socket or -1.
int bind_local(const ip_address *bind_address, int *port);
// Accepts one client on `local_sock`, waiting at most `connecttimeout` when that is set.
// Returns the new socket or -1 (errno ETIMEDOUT on a time-out).
int accept_connection(int local_sock);

// Fills `ip` with the local (SIDE_LOCAL) or peer (SIDE_PEER) address of `sock`; false on failure.
bool socket_ip_address(int sock, ip_address *ip, int endpoint);
// The address family (AF_INET or AF_INET6) of that endpoint, or -1.
int socket_family(int sock, int endpoint);

// Whether a connect that failed with `err` may be tried again (honours `retryconnrefused`).
bool retryable_socket_connect_error(int err);
