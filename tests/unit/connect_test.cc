// Connections and the descriptor layer, over socket pairs and listening sockets on loopback.
// The tests play the peer themselves; none asserts on elapsed time.
#include "connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "init.h"
#include "log.h"
#include "test_support.h"

namespace {

class ConnectTest : public AddressCacheTest {};

struct fd_pair {
  // The destructor closes any end that is not -1. A test that closes an end by other means must
  // therefore set the member to -1, or the number, perhaps already reused by another descriptor,
  // would be closed twice.
  int a = -1, b = -1;
  fd_pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
  ~fd_pair() {
    close_b();
    if (a >= 0) close(a);
  }
  void close_b() {
    if (b >= 0) close(b);
    b = -1;
  }
};

// A loopback listener on a port the system chose.
struct listener {
  int fd = -1;
  int port = 0;
  explicit listener(int backlog = 8, int family = AF_INET) {
    ip_address ip = make_ip(family == AF_INET ? "127.0.0.1" : "::1");
    fd = bind_local(&ip, &port);
    // bind_local already leaves the socket listening, which BindLocalAndAcceptConnection relies
    // on. The second listen only changes the length of the queue, so it is left out for a backlog
    // of 1.
    if (fd >= 0 && backlog != 1) listen(fd, backlog);
  }
  ~listener() { stop(); }
  void stop() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// A port on which nothing listens: the system's choice of a listener that was closed again.
int closed_port() {
  listener l;
  // The port number is copied out before the destructor of l closes the socket, so the caller gets
  // a port that has just been released.
  return l.port;
}

std::string text_of(const ip_address &ip) { return print_address(&ip); }

TEST_F(ConnectTest, TestSocketOpenReflectsWhatThePeerDid) {
  struct {
    const char *what;
    // Unread bytes make the connection count as not open, just like end of stream: the answer is
    // true only for a peer that is connected and silent.
    bool open;
  } cases[] = {{"idle", true}, {"readable", false}, {"closed", false}};
  for (const auto &c : cases) {
    fd_pair p;
    ASSERT_GE(p.a, 0);
    std::string what = c.what;
    if (what == "readable") {
      ASSERT_EQ(write(p.b, "x", 1), 1);
    }
    if (what == "closed") p.close_b();
    EXPECT_EQ(test_socket_open(p.a), c.open) << c.what;
  }
  EXPECT_FALSE(test_socket_open(-1));
}

TEST_F(ConnectTest, SelectFdReportsReadinessAndTimeOut) {
  fd_pair p;
  EXPECT_EQ(select_fd(p.a, 0.05, AWAIT_READABLE), 0);
  // An empty send buffer makes the socket writable at once, while nothing has arrived to read. The
  // two directions are judged separately, with 0 for a time-out and 1 for readiness.
  EXPECT_EQ(select_fd(p.a, 0.05, AWAIT_WRITABLE), 1);
  ASSERT_EQ(write(p.b, "x", 1), 1);
  EXPECT_EQ(select_fd(p.a, 0.05, AWAIT_READABLE), 1);
  // Both conditions hold here, yet the result is 1: it says that the descriptor is ready, not how
  // many of the conditions are met.
  EXPECT_EQ(select_fd(p.a, 0, AWAIT_READABLE | AWAIT_WRITABLE), 1);
}

TEST_F(ConnectTest, FdReadTimesOutOnAStalledPeer) {
  struct {
    double timeout;
    double readtimeout;
  } cases[] = {{0.1, 900}, {-1, 0.1}};
  for (const auto &c : cases) {
    opt.readtimeout = c.readtimeout;
    fd_pair p;
    char buf[16];
    // Cleared so that an ETIMEDOUT left by the turn before cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(fd_read(p.a, buf, sizeof buf, c.timeout), -1) << c.timeout;
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_STREQ(fd_errstr(p.a), strerror(ETIMEDOUT));
  }
}

TEST_F(ConnectTest, FdReadReturnsDataThenZeroAtEndOfStream) {
  fd_pair p;
  ASSERT_EQ(write(p.b, "abc", 3), 3);
  // Bytes sent before the close stay queued in the socket, so the first read returns 3 and only
  // the second sees the end of the stream.
  p.close_b();
  char buf[16];
  EXPECT_EQ(fd_read(p.a, buf, sizeof buf, 1), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(fd_read(p.a, buf, sizeof buf, 1), 0);
}

TEST_F(ConnectTest, FdPeekLeavesTheBytesQueued) {
  fd_pair p;
  ASSERT_EQ(write(p.b, "hello", 5), 5);
  char buf[16];
  ASSERT_EQ(fd_peek(p.a, buf, sizeof buf, 1), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // A second peek starts again at the first queued byte, here with a smaller buffer, and the read
  // that follows still gets all 5 bytes.
  ASSERT_EQ(fd_peek(p.a, buf, 2, 1), 2);
  EXPECT_EQ(std::string(buf, 2), "he");
  ASSERT_EQ(fd_read(p.a, buf, sizeof buf, 1), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // With the queue drained the socket counts as open again; a byte left behind by the peeks would
  // make this false.
  EXPECT_TRUE(test_socket_open(p.a));
}

// Bytes a peek showed are read without the readiness wait; once they are taken, the wait and its
// time limit apply again. A read that blocked instead would end the test through the alarm.
TEST_F(ConnectTest, ReadsOfPeekedBytesStillEndAtTheTimeLimit) {
  alarm(10);
  fd_pair p;
  ASSERT_EQ(write(p.b, "abcdef", 6), 6);
  char buf[16];
  ASSERT_EQ(fd_peek(p.a, buf, sizeof buf, 1), 6);
  // Takes 4 of the 6 bytes the peek showed. The 2 that remain are still known to be there.
  ASSERT_EQ(fd_read(p.a, buf, 4, 1), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  ASSERT_EQ(fd_peek(p.a, buf, 1, 1), 1);
  // The last peek showed 1 byte although 2 are queued. The read is bounded by its own buffer and
  // not by that peek, so it returns both.
  ASSERT_EQ(fd_read(p.a, buf, sizeof buf, 1), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  errno = 0;
  // Now 4 + 2 bytes have been taken, which is all that was written. The queue is empty, and the
  // read has to end through its limit.
  EXPECT_EQ(fd_read(p.a, buf, sizeof buf, 0.1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(fd_peek(p.a, buf, sizeof buf, 0.1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);

  // What a peek showed is gone with its descriptor, even one closed behind the layer's back:
  // the number, taken again by an empty socket or by a pipe, is waited on and read as such.
  const int number = p.a;
  ASSERT_EQ(write(p.b, "gh", 2), 2);
  ASSERT_EQ(fd_peek(p.a, buf, sizeof buf, 1), 2);
  // Calls close directly, so the descriptor layer is not told that the number has become free.
  close(p.a);
  p.a = -1;
  fd_pair again;
  // The system hands out the lowest free descriptor, so the new pair gets the number just closed.
  // The steps below prove nothing if it does not, hence the ASSERT.
  ASSERT_EQ(again.a, number);
  EXPECT_EQ(fd_read(again.a, buf, sizeof buf, 0.1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  ASSERT_EQ(write(again.b, "ij", 2), 2);
  ASSERT_EQ(fd_peek(again.a, buf, sizeof buf, 1), 2);
  close(again.a);
  again.a = -1;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(pipe_fds[0], number);
  ASSERT_EQ(write(pipe_fds[1], "kl", 2), 2);
  // Socket calls such as recv fail with ENOTSOCK on a pipe, so these 2 bytes arrive only if the
  // layer can also read a descriptor that is no socket.
  EXPECT_EQ(fd_read(pipe_fds[0], buf, sizeof buf, 1), 2);
  EXPECT_EQ(std::string(buf, 2), "kl");
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  // Cancels the pending alarm, which would otherwise kill the process during some later test.
  alarm(0);
}

TEST_F(ConnectTest, FdWriteDeliversALargeBufferToASlowReader) {
  fd_pair p;
  int small = 4096;
  // A small send buffer fills long before 3 MiB are through, so the write has to wait for the
  // reader again and again.
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<char> data(3 * 1024 * 1024 + 17);
  // The term i * 7 repeats every 256 bytes, and i >> 11 shifts the pattern by one every 2048
  // bytes: offset 0 holds 0 and offset 2048 holds 1. A block that was lost, doubled or moved
  // therefore shows up in the comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + (i >> 11));
  std::vector<char> received;
  std::thread reader([&] {
    char chunk[1000];
    for (;;) {
      ssize_t n = read(p.b, chunk, sizeof chunk);
      if (n <= 0) break;
      received.insert(received.end(), chunk, chunk + n);
      // Only the first 64 KiB are read slowly. That is enough to make the writer meet a full
      // buffer, and the rest goes through at full speed.
      if (received.size() < 64 * 1024) usleep(200);
    }
  });
  int res = fd_write(p.a, data.data(), data.size(), 30);
  // Gives the reader its end of stream. Without it the read on p.b would block after the last byte
  // and the join would never return.
  shutdown(p.a, SHUT_WR);
  reader.join();
  EXPECT_GT(res, 0);
  // EXPECT_TRUE on the comparison keeps a failure from printing two vectors of 3 MiB.
  EXPECT_TRUE(received == data);
}

// A buffer beyond what an int counts (a --body-data of over 2 GiB) goes out whole. The buffer is
// an untouched anonymous mapping: all zeros, and no memory behind it.
TEST_F(ConnectTest, FdWriteSendsMoreBytesThanAnIntCounts) {
  // This is 2^31 + 4096, or 2147487744 bytes. Squeezed into a 32-bit int it would become
  // -2147479552, so a length narrowed on the way could not deliver the whole buffer.
  const size_t size = static_cast<size_t>(INT_MAX) + 4097;
  void *zeros = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  fd_pair p;
  // The reader thread alone writes received and all_zero while it runs, and the test looks at them
  // only after the join, so they need no lock.
  size_t received = 0;
  bool all_zero = true;
  std::thread reader([&] {
    std::vector<char> chunk(1 << 20);
    for (;;) {
      ssize_t n = read(p.b, chunk.data(), chunk.size());
      if (n <= 0) break;
      received += static_cast<size_t>(n);
      // Looks at just the first and last byte of each piece to keep the pass over 2 GiB short. n
      // is at least 1 here, so the index n - 1 is valid.
      if (chunk[0] != 0 || chunk[n - 1] != 0) all_zero = false;
    }
  });
  int res = fd_write(p.a, static_cast<const char *>(zeros), size, 60);
  shutdown(p.a, SHUT_WR);
  reader.join();
  munmap(zeros, size);
  EXPECT_GT(res, 0);
  EXPECT_EQ(received, size);
  EXPECT_TRUE(all_zero);
}

TEST_F(ConnectTest, FdWriteToAVanishedPeerFailsWithoutASignal) {
  fd_pair p;
  // Closed before the write, so the first attempt already fails. By default the system answers
  // such a write with SIGPIPE, which would end the whole test program.
  p.close_b();
  char buf[100] = {};
  errno = 0;
  EXPECT_EQ(fd_write(p.a, buf, sizeof buf, 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

// A transport that records its calls and passes the bytes through the plain members.
struct fake_transport {
  int reads = 0, writes = 0, polls = 0, peeks = 0, closes = 0;
  // Large enough to leave the writes of these tests uncut; a test lowers it to provoke short
  // writes.
  int write_limit = 1 << 30;
  const char *error_text = nullptr;
};

fake_transport *fake(void *ctx) { return static_cast<fake_transport *>(ctx); }

// The entries are positional: name, read, write, poll, peek, error text, close. Lambdas without
// captures convert to plain function pointers, so the state travels through ctx, which has to
// outlive the registration.
const transport_ops fake_ops = {
    "fake",
    [](int fd, char *buf, int size, void *ctx) {
      fake(ctx)->reads++;
      return plain_transport.read(fd, buf, size, nullptr);
    },
    [](int fd, const char *buf, int size, void *ctx) {
      fake(ctx)->writes++;
      return plain_transport.write(fd, buf, std::min(size, fake(ctx)->write_limit), nullptr);
    },
    [](int fd, double timeout, int wait_for, void *ctx) {
      fake(ctx)->polls++;
      return select_fd(fd, timeout, wait_for);
    },
    [](int fd, char *buf, int size, void *ctx) {
      fake(ctx)->peeks++;
      return plain_transport.peek(fd, buf, size, nullptr);
    },
    [](int, void *ctx) { return fake(ctx)->error_text; },
    [](int fd, void *ctx) {
      fake(ctx)->closes++;
      // The close member releases the descriptor itself. The checks after fd_close depend on that:
      // the next socket pair must get the same number.
      close(fd);
    },
};

TEST_F(ConnectTest, RegisteredTransportGetsEveryCallUntilFdClose) {
  fd_pair p;
  fake_transport t;
  fd_register_transport(p.a, &fake_ops, &t);
  EXPECT_EQ(fd_transport_context(p.a), &t);
  EXPECT_EQ(fd_transport_context(p.b), nullptr);

  char buf[16];
  ASSERT_EQ(fd_write(p.a, "ping", 4, 1), 4);
  ASSERT_EQ(read(p.b, buf, sizeof buf), 4);
  ASSERT_EQ(write(p.b, "pong", 4), 4);
  ASSERT_EQ(fd_peek(p.a, buf, sizeof buf, 1), 4);
  ASSERT_EQ(fd_read(p.a, buf, sizeof buf, 1), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  EXPECT_EQ(t.writes, 1);
  EXPECT_EQ(t.peeks, 1);
  EXPECT_EQ(t.reads, 1);
  // One wait each for the write, the peek and the read. The read waits even though a peek has just
  // shown its bytes: the shortcut for peeked bytes on plain sockets is not taken for a registered
  // transport.
  EXPECT_EQ(t.polls, 3);

  // error_text is still null, so the message falls back to the one for errno. Once the transport
  // has a text of its own, that text wins.
  errno = ECONNRESET;
  EXPECT_STREQ(fd_errstr(p.a), strerror(ECONNRESET));
  t.error_text = "handshake gone wrong";
  EXPECT_STREQ(fd_errstr(p.a), "handshake gone wrong");

  int number = p.a;
  fd_close(p.a);
  p.a = -1;
  EXPECT_EQ(t.closes, 1);
  EXPECT_EQ(fd_transport_context(number), nullptr);

  // The next socket with the same number is plain again, although every operation's memo last
  // saw the transport there.
  fd_pair q;
  ASSERT_EQ(q.a, number);
  ASSERT_EQ(write(q.b, "plain", 5), 5);
  ASSERT_EQ(fd_peek(q.a, buf, sizeof buf, 1), 5);
  ASSERT_EQ(fd_read(q.a, buf, sizeof buf, 1), 5);
  ASSERT_EQ(fd_write(q.a, "x", 1, 1), 1);
  // The sum is still the 1 + 1 + 1 + 3 counted above, so none of the calls on q reached the old
  // transport.
  EXPECT_EQ(t.reads + t.peeks + t.writes + t.polls, 6);
}

TEST_F(ConnectTest, ATransportWithoutMembersFallsBackToTheSocket) {
  fd_pair p;
  // Just the name is set. Each null member has to be replaced by the plain socket operation, and
  // no member ever looks at the context, so the address of any variable will do.
  const transport_ops empty_ops = {"empty", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  int ctx = 0;
  fd_register_transport(p.a, &empty_ops, &ctx);
  char buf[8];
  ASSERT_EQ(fd_write(p.a, "abc", 3, 1), 3);
  ASSERT_EQ(read(p.b, buf, sizeof buf), 3);
  ASSERT_EQ(write(p.b, "def", 3), 3);
  ASSERT_EQ(fd_read(p.a, buf, sizeof buf, 1), 3);
  EXPECT_EQ(std::string(buf, 3), "def");
  errno = EPIPE;
  EXPECT_STREQ(fd_errstr(p.a), strerror(EPIPE));
  fd_close(p.a);
  p.a = -1;
  EXPECT_EQ(fd_transport_context(p.a), nullptr);
  // The socket was really closed: the peer's write fails.
  EXPECT_EQ(send(p.b, "x", 1, MSG_NOSIGNAL), -1);
}

TEST_F(ConnectTest, FdWriteRepeatsShortWritesAndReturnsTheLastCount) {
  fd_pair p;
  int big = 1 << 20;
  // The send buffer is made large so that the short counts come from write_limit and not from a
  // full socket.
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  fake_transport t;
  t.write_limit = 4096;
  fd_register_transport(p.a, &fake_ops, &t);
  std::vector<char> data(10000, 'z');
  std::vector<char> received;
  std::thread reader([&] {
    char chunk[4096];
    ssize_t n;
    while ((n = read(p.b, chunk, sizeof chunk)) > 0)
      received.insert(received.end(), chunk, chunk + n);
  });
  // The 10000 bytes go out as 4096, 4096 and 1808, and the result is the 1808 of the last write,
  // not the total. Callers can test it for being positive but cannot use it as a byte count.
  EXPECT_EQ(fd_write(p.a, data.data(), 10000, 5), 10000 - 2 * 4096);
  // Closing our end lets the reader's loop finish, so it has to come before the join.
  fd_close(p.a);
  p.a = -1;
  reader.join();
  EXPECT_EQ(t.writes, 3);
  EXPECT_EQ(received.size(), 10000u);
}

TEST_F(ConnectTest, NoReadinessWaitWithoutATimeLimit) {
  struct {
    double timeout;
    double readtimeout;
    int polls;
  } cases[] = {{0, 900, 0}, {-1, 0, 0}, {-1, 5, 1}, {5, 0, 1}};
  for (const auto &c : cases) {
    opt.readtimeout = c.readtimeout;
    fd_pair p;
    fake_transport t;
    fd_register_transport(p.a, &fake_ops, &t);
    // The byte has to be queued first: without a time limit a read of an empty socket would block
    // for good.
    ASSERT_EQ(write(p.b, "x", 1), 1);
    char buf[4];
    EXPECT_EQ(fd_read(p.a, buf, sizeof buf, c.timeout), 1);
    EXPECT_EQ(t.polls, c.polls) << c.timeout << " " << c.readtimeout;
    fd_close(p.a);
    p.a = -1;
  }
}

TEST_F(ConnectTest, FdCloseIgnoresANegativeDescriptor) {
  // With debug output on, a close that went ahead would have the chance to leave a message; the
  // empty log shows that the call returned early.
  opt.debug = true;
  LogCapture log;
  fd_close(-1);
  EXPECT_EQ(log.text(), "");
}

TEST_F(ConnectTest, ConnectToIpAnnouncesAndConnects) {
  struct {
    int family;
    const char *address;
    const char *print;
    const char *announce;  // %d is the port
  } cases[] = {
      {AF_INET, "127.0.0.1", "127.0.0.1", "Connecting to 127.0.0.1:%d... connected.\n"},
      {AF_INET6, "::1", "::1", "Connecting to [::1]:%d... connected.\n"},
      {AF_INET, "127.0.0.1", "loop\x01host",
       "Connecting to loop%%01host|127.0.0.1|:%d... connected.\n"},
      {AF_INET, "127.0.0.1", nullptr, ""},
  };
  for (const auto &c : cases) {
    listener l(8, c.family);
    ASSERT_GE(l.fd, 0);
    ip_address ip = make_ip(c.address);
    LogCapture log;
    int sock = connect_to_ip(&ip, l.port, c.print);
    ASSERT_GE(sock, 0);
    char expected[200];
    snprintf(expected, sizeof expected, c.announce, l.port);
    EXPECT_EQ(log.text(), expected);

    ip_address local, peer;
    ASSERT_TRUE(socket_ip_address(sock, &local, SIDE_LOCAL));
    ASSERT_TRUE(socket_ip_address(sock, &peer, SIDE_PEER));
    EXPECT_EQ(text_of(local), c.address);
    EXPECT_EQ(text_of(peer), c.address);
    EXPECT_EQ(socket_family(sock, SIDE_LOCAL), c.family);
    EXPECT_EQ(socket_family(sock, SIDE_PEER), c.family);
    fd_close(sock);
  }
}

TEST_F(ConnectTest, ConnectToHostReportsEveryRefusal) {
  struct {
    const char *host;
    bool iri;
    const char *lines;  // %d is the port
  } cases[] = {
      {"127.0.0.1", false, "Connecting to 127.0.0.1:%d... failed: Connection refused.\n"},
      {"localhost", false,
       "Resolving localhost... 127.0.0.1\n"
       "Connecting to localhost|127.0.0.1|:%d... failed: Connection refused.\n"},
      {"localhost", true,
       "Resolving localhost (localhost)... 127.0.0.1\n"
       "Connecting to localhost (localhost)|127.0.0.1|:%d... failed: Connection refused.\n"},
  };
  for (const auto &c : cases) {
    // Every case that names a host expects a "Resolving" line of its own, which an answer
    // remembered from the case before would suppress.
    host_cleanup();
    // With iri on, the name appears a second time in parentheses, in both the resolving and the
    // connecting line.
    opt.iri = c.iri;
    int port = closed_port();
    LogCapture log;
    errno = 0;
    EXPECT_EQ(connect_to_host(c.host, port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    char expected[300];
    snprintf(expected, sizeof expected, c.lines, port);
    EXPECT_EQ(log.text(), expected) << c.host;
  }
}

TEST_F(ConnectTest, ConnectToHostWithoutAnAddress) {
  // The top-level name "invalid" is reserved and has no hosts, so the lookup fails wherever the
  // test runs; the limit bounds the wait for a slow resolver.
  opt.dnstimeout = 2;
  LogCapture log;
  EXPECT_EQ(connect_to_host("no-such-host.invalid", 80), CONNECT_NO_HOST);
  std::string text = log.text();
  // The reason given by the resolver depends on the system, so only the beginning and the end of
  // the log are compared.
  EXPECT_EQ(text.rfind("Resolving no-such-host.invalid... failed: ", 0), 0u) << text;
  std::string tail = "pelmo: unable to resolve host address 'no-such-host.invalid'\n";
  // Stops the test before the subtraction below could wrap around on a shorter text.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(ConnectTest, AHostThatAnsweredBeforeIsResolvedAgainWhenAllAddressesFail) {
  opt.dnscache = true;
  listener l;
  // A successful connection first puts an address that has answered into the cache. Once the
  // listener is gone, the next attempt tries that address, fails, resolves the name afresh and
  // tries once more, hence two "Connecting" lines.
  int sock = connect_to_host("localhost", l.port);
  ASSERT_GE(sock, 0);
  fd_close(sock);
  int port = l.port;
  l.stop();

  LogCapture log;
  EXPECT_EQ(connect_to_host("localhost", port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  char expected[400];
  snprintf(expected, sizeof expected,
           "Connecting to localhost|127.0.0.1|:%d... failed: Connection refused.\n"
           "Resolving localhost... 127.0.0.1\n"
           "Connecting to localhost|127.0.0.1|:%d... failed: Connection refused.\n",
           port, port);
  EXPECT_EQ(log.text(), expected);

  // The fresh list has never answered, so the next failure does not resolve again.
  LogCapture again;
  EXPECT_EQ(connect_to_host("localhost", port), -1);
  snprintf(expected, sizeof expected,
           "Connecting to localhost|127.0.0.1|:%d... failed: Connection refused.\n", port);
  EXPECT_EQ(again.text(), expected);
}

TEST_F(ConnectTest, ConnectTimesOutOnAFullBacklog) {
  listener l(0);
  ASSERT_GE(l.fd, 0);
  // The kernel queues backlog + 1 connections; later attempts get no answer at all.
  std::vector<int> fillers;
  ip_address ip = make_ip("127.0.0.1");
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(l.port);
  std::memcpy(&sin.sin_addr, ip.address, 4);
  for (int i = 0; i < 3; i++) {
    // The fillers do not block, so connect returns at once even for those that find the queue
    // full.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    fillers.push_back(s);
  }
  // Waits until the first filler is connected, so that the queue is occupied before the attempt
  // under test starts.
  select_fd(fillers[0], 2, AWAIT_WRITABLE);
  opt.connecttimeout = 0.3;
  LogCapture log;
  errno = 0;
  EXPECT_EQ(connect_to_ip(&ip, l.port, "127.0.0.1"), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  char expected[200];
  snprintf(expected, sizeof expected, "Connecting to 127.0.0.1:%d... failed: %s.\n", l.port,
           strerror(ETIMEDOUT));
  EXPECT_EQ(log.text(), expected);
  for (int s : fillers) close(s);
}

int receive_buffer(int sock) {
  int size = 0;
  socklen_t len = sizeof size;
  getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, &len);
  return size;
}

// What the kernel reports for a socket whose receive buffer was asked to be `request` bytes
// (0: left alone), so that the comparison holds whatever the kernel makes of the request.
int receive_buffer_for(int request) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (request) setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &request, sizeof request);
  int size = receive_buffer(sock);
  close(sock);
  return size;
}

TEST_F(ConnectTest, ALowLimitrateShrinksTheReceiveBuffer) {
  struct {
    int64_t limitrate;
    int request;
  } cases[] = {{4000, 4000}, {100, 512}, {8191, 8191}, {8192, 0}, {100000, 0}, {0, 0}};
  // If the kernel reported the same size with and without the request, the comparisons below could
  // not tell a shrunken buffer from an untouched one.
  ASSERT_NE(receive_buffer_for(4000), receive_buffer_for(0));
  listener l;
  ip_address ip = make_ip("127.0.0.1");
  for (const auto &c : cases) {
    opt.limitrate = c.limitrate;
    int sock = connect_to_ip(&ip, l.port, nullptr);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(receive_buffer(sock), receive_buffer_for(c.request)) << c.limitrate;
    fd_close(sock);
  }
}

TEST_F(ConnectTest, BindLocalAndAcceptConnection) {
  ip_address ip = make_ip("127.0.0.1");
  // Port 0 asks the system to choose, and bind_local writes the chosen number back through the
  // pointer.
  int port = 0;
  LogCapture log;
  opt.debug = true;
  int server = bind_local(&ip, &port);
  ASSERT_GE(server, 0);
  EXPECT_GT(port, 0);
  EXPECT_NE(log.text().find("using port " + std::to_string(port) + ".\n"), std::string::npos);
  EXPECT_EQ(socket_family(server, SIDE_LOCAL), AF_INET);

  opt.connecttimeout = 5;
  // The kernel completes the connection from the listen queue, so one thread can connect first and
  // accept afterwards.
  int client = connect_to_ip(&ip, port, nullptr);
  ASSERT_GE(client, 0);
  int accepted = accept_connection(server);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(fd_write(client, "data", 4, 1), 4);
  char buf[8];
  ASSERT_EQ(fd_read(accepted, buf, sizeof buf, 1), 4);
  EXPECT_EQ(std::string(buf, 4), "data");
  ip_address peer;
  ASSERT_TRUE(socket_ip_address(accepted, &peer, SIDE_PEER));
  EXPECT_EQ(text_of(peer), "127.0.0.1");

  // Nobody else comes: the wait ends at the connect time-out.
  opt.connecttimeout = 0.1;
  errno = 0;
  EXPECT_EQ(accept_connection(server), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  fd_close(accepted);
  fd_close(client);
  fd_close(server);
}

TEST_F(ConnectTest, BindLocalFailsOnATakenPort) {
  listener taken;
  ip_address ip = make_ip("127.0.0.1");
  // A nonzero port is a demand for exactly that port, so bind_local fails here and does not pick
  // another one.
  int port = taken.port;
  EXPECT_EQ(bind_local(&ip, &port), -1);
  EXPECT_EQ(errno, EADDRINUSE);
}

TEST_F(ConnectTest, BindaddressSetsTheLocalEnd) {
  listener l;
  opt.bindaddress = "127.0.0.2";
  ip_address ip = make_ip("127.0.0.1");
  int sock = connect_to_ip(&ip, l.port, nullptr);
  ASSERT_GE(sock, 0);
  ip_address local;
  ASSERT_TRUE(socket_ip_address(sock, &local, SIDE_LOCAL));
  EXPECT_EQ(text_of(local), "127.0.0.2");
  fd_close(sock);
}

TEST_F(ConnectTest, SocketQueriesFailOnABadDescriptor) {
  ip_address ip;
  EXPECT_FALSE(socket_ip_address(-1, &ip, SIDE_LOCAL));
  EXPECT_EQ(socket_family(-1, SIDE_PEER), -1);
  fd_pair p;  // not an IP socket
  EXPECT_FALSE(socket_ip_address(p.a, &ip, SIDE_LOCAL));
}

TEST_F(ConnectTest, RetryableSocketConnectErrorTable) {
  struct {
    int err;
    bool plain;              // retryconnrefused off
    // The table falls into three groups: errors that mean the socket type or its options are
    // unusable are not retried, refused and unreachable peers are retried only with the option on,
    // and the last three are retried either way.
    bool retry_connrefused;  // retryconnrefused on
  } cases[] = {
      {EAFNOSUPPORT, false, false},    {EPFNOSUPPORT, false, false},
      {ESOCKTNOSUPPORT, false, false}, {EPROTONOSUPPORT, false, false},
      {ENOPROTOOPT, false, false},     {EINVAL, false, false},
      {ECONNREFUSED, false, true},     {ENETUNREACH, false, true},
      {EHOSTUNREACH, false, true},     {ETIMEDOUT, true, true},
      {ECONNRESET, true, true},        {EADDRINUSE, true, true},
  };
  for (const auto &c : cases) {
    opt.retryconnrefused = false;
    EXPECT_EQ(retryable_socket_connect_error(c.err), c.plain) << strerror(c.err);
    opt.retryconnrefused = true;
    EXPECT_EQ(retryable_socket_connect_error(c.err), c.retry_connrefused) << strerror(c.err);
  }
}

}  // namespace
