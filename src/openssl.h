// The TLS transport: one OpenSSL client context per run, the client handshake on a connected
// socket, the transport callbacks registered for that socket with the descriptor layer
// (connect.h), and the check of the server's certificate against the host name asked for.
//
// State kept across calls: the context built by ssl_init from the TLS settings (protocol
// version, trust store, client certificate and key), alive until ssl_cleanup or the end of the
// run, and whether the library's configuration has been loaded (done once per process). Each
// TLS socket's connection record belongs to its registration and is freed by fd_close.
//
// Blocking: ssl_connect_pelmo blocks in the handshake for at most `readtimeout` seconds (no limit
// when that is 0). Reads through fd_read/fd_peek on a TLS socket block at most `readtimeout`
// seconds each; writes wait for the socket at most as long. Nothing here jumps out of the
// library under a time limit: the sockets run non-blocking and every wait has a deadline.
#pragma once

// Builds the context of the run from the settings, seeding the random generator first when the
// library needs it. True when a context exists (at once on later calls); false after printing
// why, with every queued library error as an "OpenSSL: " line. A failed call leaves no context,
// so a later call tries again.
bool ssl_init();

// Frees the context of the run (connections made with it stay usable until closed); the next
// ssl_init builds a new one from the settings as they are then.
void ssl_cleanup();

// Runs the client handshake on the connected socket `fd`, sending `host` as the server name
// unless it is a numeric address. On success the socket's transport is TLS (fd_close shuts it
// down and closes it) and true is returned. On failure the library's errors are printed and
// false is returned; `fd` stays open and is the caller's to close. Requires ssl_init.
bool ssl_connect_pelmo(int fd, const char *host);

// Checks the certificate of the TLS socket `fd` against `host`, the host name the user asked
// for (not a proxy's), printing one message per problem found. With `checkcertificate` on,
// returns whether the connection may be used; with it off, the messages are warnings and the
// result is always true.
bool ssl_check_certificate(int fd, const char *host);
