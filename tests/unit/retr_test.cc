#include "retr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "init.h"
#include "log.h"
#include "progress.h"
#include "ptimer.h"

namespace {

// The far end of a connection: writes what it is given from its own thread, then closes unless
// asked to stay silent and open until the test ends.
class Peer {
 public:
  Peer() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    ours_ = fds[0];
    theirs_ = fds[1];
  }
  ~Peer() {
    shutdown(ours_, SHUT_RDWR);  // a writer blocked on a reader that gave up fails and ends
    if (writer_.joinable()) writer_.join();
    close(ours_);
    if (theirs_ >= 0) close(theirs_);
  }
  int fd() const { return ours_; }
  // Sends the pieces one after another (each a separate write), then closes when `close_after`.
  void send(std::vector<std::string> pieces, bool close_after = true) {
    writer_ = std::thread([this, pieces = std::move(pieces), close_after] {
      for (const std::string &piece : pieces) {
        size_t done = 0;
        while (done < piece.size()) {
          ssize_t n = ::send(theirs_, piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
          if (n <= 0) break;
          done += n;
        }
        usleep(2000);  // lets the reader see the pieces apart
      }
      if (close_after) {
        close(theirs_);
        theirs_ = -1;
      }
    });
  }
  // Runs `body` with the far end's descriptor in the peer's thread, then closes it.
  void script(std::function<void(int)> body) {
    writer_ = std::thread([this, body = std::move(body)] {
      body(theirs_);
      close(theirs_);
      theirs_ = -1;
    });
  }
  // What is still queued for the reader (waits for the writer to finish first).
  std::string rest() {
    if (writer_.joinable()) writer_.join();
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(ours_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }

 private:
  int ours_ = -1;
  int theirs_ = -1;
  std::thread writer_;
};

struct file_closer {
  void operator()(FILE *fp) const { fclose(fp); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

file_ptr temp_file() { return file_ptr(tmpfile()); }

std::string contents(FILE *fp) {
  fflush(fp);
  rewind(fp);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
  return out;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class Retr : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    opt.showprogress = false;
    opt.readtimeout = 10;
  }
  void TearDown() override { opt = saved_; }
  options saved_;
};

struct body_result {
  int ret;
  int err;
  int64_t read = 0;
  int64_t written = 0;
  std::string out;
  std::string warc;
};

// Runs fd_read_body over `pieces` into temporary files.
body_result read_body(const std::vector<std::string> &pieces, int64_t to_read, int flags,
                      int64_t start_pos = 0, std::string *left = nullptr) {
  Peer peer;
  peer.send(pieces);
  file_ptr out = temp_file();
  file_ptr warc = temp_file();
  body_result r{};
  r.ret = fd_read_body("f", peer.fd(), out.get(), to_read, start_pos, &r.read, &r.written, nullptr,
                       flags, warc.get());
  r.err = errno;
  r.out = contents(out.get());
  r.warc = contents(warc.get());
  if (left) *left = peer.rest();
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bodies

TEST_F(Retr, ExactLengthZeroReadsNothing) {
  std::string left;
  body_result r = read_body({"untouched"}, 0, BODY_EXACT_LENGTH, 0, &left);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.read, 0);
  EXPECT_EQ(left, "untouched");
}

TEST_F(Retr, ExactLengthStopsAtTheLengthAndLeavesTheRest) {
  std::string body = pattern(700000);
  std::string left;
  body_result r = read_body({body.substr(0, 300000), body.substr(300000) + "NEXT"}, 700000,
                            BODY_EXACT_LENGTH, 0, &left);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.read, 700000);
  EXPECT_EQ(r.written, 700000);
  EXPECT_TRUE(r.out == body);
  EXPECT_TRUE(r.warc == body);
  EXPECT_EQ(left, "NEXT");
}

TEST_F(Retr, EndOfStreamEndsABodyOfUnknownLength) {
  std::string body = pattern(100001);
  body_result r = read_body({body}, 0, 0);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.read, 100001);
  EXPECT_TRUE(r.out == body);
}

TEST_F(Retr, SkipStartDiscardsTheResumedPartButCountsIt) {
  std::string body = pattern(3000);
  Peer peer;
  peer.send({body.substr(0, 400), body.substr(400, 700), body.substr(1100)});
  file_ptr out = temp_file();
  int64_t read = 5, written = 1000;  // the caller's counters are added to
  double elapsed = -1;
  int ret = fd_read_body("f", peer.fd(), out.get(), 3000, 1000, &read, &written, &elapsed,
                         BODY_EXACT_LENGTH | BODY_SKIP_START, nullptr);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(read, 5 + 3000);
  EXPECT_EQ(written, 1000 + 2000);
  EXPECT_GE(elapsed, 0);
  EXPECT_TRUE(contents(out.get()) == body.substr(1000));
}

TEST_F(Retr, ChunkedBodyWritesDataAndCopiesFramingToWarc) {
  struct row {
    std::vector<std::string> pieces;
    std::string data;
  } rows[] = {
      {{"5\r\nhello\r\n0\r\n\r\n"}, "hello"},
      {{"5;name=value\r\nhello\r\n6 ; x\r\n world\r\n0\r\n\r\n"}, "hello world"},
      {{"A\r\n0123456789\r\n", "0\r\nExpires: never\r\nX-More: 1\r\n\r\n"}, "0123456789"},
      {{"3\r", "\nabc", "\r", "\n0\r\n", "\r\n"}, "abc"},
      {{"1a\n", "abcdefghijklmnopqrstuvwxyz\n0\n\n"}, "abcdefghijklmnopqrstuvwxyz"},
  };
  for (const row &c : rows) {
    std::string wire;
    for (const std::string &p : c.pieces) wire += p;
    std::vector<std::string> pieces = c.pieces;
    pieces.back() += "NEXT";
    std::string left;
    body_result r = read_body(pieces, 0, BODY_CHUNKED, 0, &left);
    EXPECT_EQ(r.ret, 0) << wire;
    EXPECT_EQ(r.out, c.data) << wire;
    EXPECT_EQ(r.warc, wire) << wire;
    EXPECT_EQ(r.read, static_cast<int64_t>(c.data.size()));
    EXPECT_EQ(left, "NEXT") << wire;
  }
}

// Chunk sizes from 1 byte to past the peek size, framing cut at every kind of place by the
// packet boundaries: the data must come out whole and nothing after the body may be consumed.
TEST_F(Retr, ChunkedBodiesSurviveAnySplit) {
  std::mt19937 random(20240601);
  auto below = [&](int n) { return static_cast<int>(random() % n); };
  for (int round = 0; round < 40; round++) {
    std::string wire, data;
    int chunks = 1 + below(60);
    for (int i = 0; i < chunks; i++) {
      int size = below(4) == 0 ? 1 + below(150000) : 1 + below(300);
      std::string piece = pattern(size).substr(0, size);
      const char *eol = below(5) == 0 ? "\n" : "\r\n";
      char head[64];
      snprintf(head, sizeof head, below(2) ? "%x" : "%X", size);
      wire += head;
      if (below(4) == 0) wire += ";ext=\"v\"";
      wire += eol + piece + eol;
      data += piece;
    }
    wire += below(2) ? "0\r\n" : "0;last\r\n";
    if (below(2)) wire += "Trailer-Field: value\r\n";
    wire += "\r\n";
    std::vector<std::string> pieces;
    for (size_t at = 0; at < wire.size();) {
      size_t n = below(3) == 0 ? 1 + below(8) : 1 + below(90000);
      pieces.push_back(wire.substr(at, n));
      at += n;
    }
    pieces.back() += "NEXT";
    std::string left;
    body_result r = read_body(pieces, 0, BODY_CHUNKED, 0, &left);
    ASSERT_EQ(r.ret, 0) << "round " << round;
    ASSERT_EQ(r.read, static_cast<int64_t>(data.size())) << "round " << round;
    ASSERT_TRUE(r.out == data) << "round " << round;
    ASSERT_TRUE(r.warc == wire) << "round " << round;
    ASSERT_EQ(left, "NEXT") << "round " << round;
  }
}

TEST_F(Retr, SkippedChunkDataReachesNeitherStreamButFramingReachesWarc) {
  body_result r =
      read_body({"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}, 0, BODY_CHUNKED | BODY_SKIP_START, 3);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.out, "lo world");
  EXPECT_EQ(r.warc, "5\r\nlo\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(r.read, 11);
  EXPECT_EQ(r.written, 8);
}

TEST_F(Retr, LargeChunksAreReadWhole) {
  std::string data = pattern(600000);
  body_result r = read_body({"927C0\r\n", data, "\r\n0\r\n\r\n"}, 0, BODY_CHUNKED);
  EXPECT_EQ(r.ret, 0);
  EXPECT_TRUE(r.out == data);
}

TEST_F(Retr, BrokenChunkedFramingFailsWithATrueReason) {
  const std::string bad_size = "Invalid chunk size in chunked body";
  const std::string cut = "Connection closed before the end of the chunked body";
  const std::string bad_end = "Invalid line end after chunk data";
  struct row {
    std::string wire;
    std::string reason;
    std::string written;
  } rows[] = {
      {"zz\r\n", bad_size, ""},
      {"-5\r\nhello\r\n0\r\n\r\n", bad_size, ""},
      {"5x\r\nhello\r\n0\r\n\r\n", bad_size, ""},
      {"\r\n", bad_size, ""},
      {"fffffffffffffffffff\r\n", bad_size, ""},
      {std::string(5000, '1'), bad_size, ""},
      {"", cut, ""},
      {"5\r\nhello\r\n", cut, "hello"},
      {"5\r\nhello\r\n1", cut, "hello"},
      {"5\r\nhel", cut, "hel"},
      {"5\r\nhello", cut, "hello"},
      {"5\r\nhello\r\n0\r\n", cut, "hello"},
      {"5\r\nhello\r\n0\r\nTrailer: x", cut, "hello"},
      {"5\r\nhelloXX\r\n0\r\n\r\n", bad_end, "hello"},
  };
  for (const row &c : rows) {
    Peer peer;
    peer.send({c.wire});
    file_ptr out = temp_file();
    int64_t read = 0;
    int ret = fd_read_body("f", peer.fd(), out.get(), 0, 0, &read, nullptr, nullptr, BODY_CHUNKED,
                           nullptr);
    int err = errno;
    EXPECT_EQ(ret, -1) << c.wire;
    EXPECT_EQ(err, EPROTO) << c.wire;
    EXPECT_EQ(body_error_text(peer.fd()), c.reason) << c.wire;
    EXPECT_EQ(contents(out.get()), c.written) << c.wire;  // what arrived is on disk
  }
}

TEST_F(Retr, ErrorTextOfAPlainFailureIsTheConnections) {
  Peer framing;
  framing.send({"zz\r\n"});
  ASSERT_EQ(fd_read_body("f", framing.fd(), nullptr, 0, 0, nullptr, nullptr, nullptr, BODY_CHUNKED,
                         nullptr),
            -1);
  opt.readtimeout = 0.2;
  Peer silent;
  silent.send({}, false);
  EXPECT_EQ(fd_read_body("f", silent.fd(), nullptr, 0, 0, nullptr, nullptr, nullptr, 0, nullptr),
            -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_STREQ(body_error_text(silent.fd()), strerror(ETIMEDOUT));
}

TEST_F(Retr, WriteFailuresAreReportedPerStream) {
  for (size_t size : {10, 1000000}) {
    std::string body = pattern(size);
    file_ptr full(fopen("/dev/full", "w"));
    file_ptr good = temp_file();
    struct row {
      FILE *out;
      FILE *warc;
      int ret;
    } rows[] = {{full.get(), good.get(), -2}, {good.get(), full.get(), -3}};
    for (const row &c : rows) {
      clearerr(full.get());
      Peer peer;
      peer.send({body});
      int64_t read = 0;
      int ret = fd_read_body("f", peer.fd(), c.out, 0, 0, &read, nullptr, nullptr, 0, c.warc);
      EXPECT_EQ(ret, c.ret) << size;
      EXPECT_EQ(errno, ENOSPC) << size;
      EXPECT_GT(read, 0);
    }
  }
}

TEST_F(Retr, SilentServerTimesOut) {
  opt.readtimeout = 0.3;
  Peer peer;
  peer.send({"partial"}, false);
  int64_t read = 0;
  EXPECT_EQ(fd_read_body("f", peer.fd(), nullptr, 100, 0, &read, nullptr, nullptr,
                         BODY_EXACT_LENGTH, nullptr),
            -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(read, 7);
}

// Data goes out to the file as soon as the connection is drained, not only when the body ends.
TEST_F(Retr, DataReachesTheFileWhileTheServerIsSlow) {
  char name[] = "/tmp/retr_test_out.XXXXXX";
  close(mkstemp(name));
  file_ptr out(fopen(name, "wb"));
  std::string seen_mid_transfer;
  Peer peer;
  peer.script([&](int fd) {
    ::send(fd, "first part", 10, MSG_NOSIGNAL);
    for (int i = 0; i < 500 && seen_mid_transfer.size() < 10; i++) {
      usleep(10000);
      std::ifstream in(name, std::ios::binary);
      seen_mid_transfer.assign(std::istreambuf_iterator<char>(in), {});
    }
    ::send(fd, ", second", 8, MSG_NOSIGNAL);
  });
  EXPECT_EQ(fd_read_body("f", peer.fd(), out.get(), 0, 0, nullptr, nullptr, nullptr, 0, nullptr),
            0);
  peer.rest();  // the peer's thread is done with `seen_mid_transfer`
  out.reset();
  std::ifstream in(name, std::ios::binary);
  std::string all(std::istreambuf_iterator<char>(in), {});
  unlink(name);
  EXPECT_EQ(seen_mid_transfer, "first part");
  EXPECT_EQ(all, "first part, second");
}

TEST_F(Retr, NoStreamsStillReadsTheBody) {
  body_result r{};
  Peer peer;
  peer.send({pattern(5000)});
  int64_t read = 0, written = 0;
  EXPECT_EQ(fd_read_body("f", peer.fd(), nullptr, 5000, 0, &read, &written, nullptr,
                         BODY_EXACT_LENGTH, nullptr),
            0);
  EXPECT_EQ(read, 5000);
  EXPECT_EQ(written, 0);
}

TEST_F(Retr, WriteDataSkipsAcrossBuffers) {
  file_ptr out = temp_file();
  int64_t skip = 7, written = 0;
  EXPECT_EQ(write_data(out.get(), nullptr, "abcde", 5, &skip, &written), 1);
  EXPECT_EQ(skip, 2);
  EXPECT_EQ(write_data(out.get(), nullptr, "fghij", 5, &skip, &written), 0);
  EXPECT_EQ(skip, 0);
  EXPECT_EQ(written, 3);
  EXPECT_EQ(write_data(nullptr, nullptr, "x", 1, &skip, &written), 1);
  EXPECT_EQ(contents(out.get()), "hij");
}

namespace {

// The log in a file opened once for the whole run, and standard error replaced by a
// pseudo-terminal (so that the bar is chosen) or by /dev/null (dots), while it lives.
class ProgressLog {
 public:
  explicit ProgressLog(bool terminal) {
    static const std::string path = open_log();
    path_ = path;
    start_ = read_all().size();
    saved_stderr_ = dup(2);
    int fd;
    if (terminal) {
      master_ = posix_openpt(O_RDWR | O_NOCTTY);
      grantpt(master_);
      unlockpt(master_);
      fd = open(ptsname(master_), O_RDWR | O_NOCTTY);
    } else {
      fd = open("/dev/null", O_WRONLY);
    }
    dup2(fd, 2);
    close(fd);
    opt.showprogress = true;
    opt.verbose = 1;
    set_progress_implementation("bar");
  }
  ~ProgressLog() {
    dup2(saved_stderr_, 2);
    close(saved_stderr_);
    if (master_ >= 0) close(master_);
  }
  std::string text() const { return read_all().substr(start_); }

 private:
  static std::string open_log() {
    char name[] = "/tmp/retr_test_log.XXXXXX";
    close(mkstemp(name));
    log_init(name, false);
    return name;
  }
  std::string read_all() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::string path_;
  size_t start_ = 0;
  int saved_stderr_ = -1;
  int master_ = -1;
};

}  // namespace

TEST_F(Retr, ProgressOfABodyOfUnknownLengthShowsNoPercentage) {
  ProgressLog log(false);
  // The resumed part is known; the rest is not, so there is nothing to take a percentage of.
  Peer peer;
  peer.send({pattern(3000)});
  EXPECT_EQ(fd_read_body("f", peer.fd(), nullptr, 0, 2048, nullptr, nullptr, nullptr, 0, nullptr),
            0);
  EXPECT_EQ(log.text().find('%'), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("\n     0K ,,.. "), std::string::npos) << log.text();
}

// The bar is redrawn while the server is silent, and the silences still add up to the time-out:
// 0.95 s, then the 0.25 s left of 1.2 s.
TEST_F(Retr, InteractiveBarKeepsMovingUntilTheReadTimeout) {
  ProgressLog log(true);
  opt.readtimeout = 1.2;
  Peer peer;
  peer.send({"some"}, false);
  int64_t read = 0;
  double elapsed = 0;
  EXPECT_EQ(fd_read_body("f", peer.fd(), nullptr, 100, 0, &read, nullptr, &elapsed,
                         BODY_EXACT_LENGTH, nullptr),
            -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(read, 4);
  EXPECT_GE(elapsed, 1.2);
  // The first image, at least one redraw in the silence, and the last.
  std::string text = log.text();
  EXPECT_GE(std::count(text.begin(), text.end(), '\r'), 3) << text;
}

// ---------------------------------------------------------------------------------------------
// Bandwidth limit

TEST_F(Retr, LimiterDefersShortSleepsAndSleepsLongOnes) {
  char name[] = "/tmp/retr_test_debug.XXXXXX";
  close(mkstemp(name));
  opt.debug = true;
  opt.limitrate = 1000;
  // Debug lines go to the log; the test reads them from a file of its own.
  FILE *log = fopen(name, "w");
  log_set_warc_log_fp(log);
  std::unique_ptr<ptimer> timer = ptimer_new();
  limit_bandwidth_reset();
  limit_bandwidth(100, *timer);  // 0.1 s ahead: deferred
  limit_bandwidth(200, *timer);  // 0.3 s ahead: slept
  log_set_warc_log_fp(nullptr);
  fclose(log);
  std::ifstream in(name);
  std::stringstream text;
  text << in.rdbuf();
  unlink(name);
  EXPECT_NE(text.str().find("deferring a 100.00 ms sleep (100/0.00).\n"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("\nsleeping 300.00 ms for 300 bytes, adjust 0.00 ms\n"),
            std::string::npos)
      << text.str();
  EXPECT_GE(ptimer_read(*timer), 0.3);
}

TEST_F(Retr, LimitedBodyKeepsToTheRate) {
  opt.limitrate = 20000;
  std::string body = pattern(50000);
  Peer peer;
  peer.send({body});
  double elapsed = 0;
  int64_t read = 0;
  EXPECT_EQ(fd_read_body("f", peer.fd(), nullptr, 50000, 0, &read, nullptr, &elapsed,
                         BODY_EXACT_LENGTH, nullptr),
            0);
  EXPECT_EQ(read, 50000);
  // 2.5 s at the limit; the last, deferred part of a window may go unslept.
  EXPECT_GE(elapsed, 1.5);
}

// ---------------------------------------------------------------------------------------------
// Delimited blocks

TEST_F(Retr, ReadLineTakesOneLineAndLeavesTheRest) {
  Peer peer;
  peer.send({"first\nsec", "ond\nrest"});
  EXPECT_EQ(fd_read_line(peer.fd()).value_or("<none>"), "first\n");
  EXPECT_EQ(fd_read_line(peer.fd()).value_or("<none>"), "second\n");
  EXPECT_EQ(peer.rest(), "rest");
}

TEST_F(Retr, ReadLineOutcomes) {
  struct row {
    std::string wire;
    bool close_after;
    std::optional<std::string> line;
    int err;
  } rows[] = {
      {"abc", true, "abc", 0},
      {"", true, std::nullopt, 0},
      {std::string(5000, 'x'), true, std::nullopt, ENOMEM},
      {std::string(4094, 'x') + "\n", true, std::string(4094, 'x') + "\n", 0},
      {std::string(300, 'y') + "\nz", true, std::string(300, 'y') + "\n", 0},
      {"no end yet", false, std::nullopt, ETIMEDOUT},
  };
  opt.readtimeout = 0.2;
  for (const row &c : rows) {
    Peer peer;
    peer.send({c.wire}, c.close_after);
    errno = -1;
    std::optional<std::string> line = fd_read_line(peer.fd());
    EXPECT_EQ(line, c.line) << c.wire.substr(0, 20);
    if (!c.line) {
      EXPECT_EQ(errno, c.err) << c.wire.substr(0, 20);
    }
  }
}

namespace {
// Ends a head at its empty line, which may begin in bytes peeked earlier.
const char *head_terminator(const char *start, const char *peeked, int peeked_len) {
  const char *p = std::max(start, peeked - 2);
  const char *end = peeked + peeked_len;
  for (; p < end; p++) {
    if (*p != '\n') continue;
    if (p + 1 < end && p[1] == '\n') return p + 2;
    if (p + 2 < end && p[1] == '\r' && p[2] == '\n') return p + 3;
  }
  return nullptr;
}
}  // namespace

TEST_F(Retr, ReadHunkFindsAnEndSpanningTwoPeeks) {
  Peer peer;
  peer.send({"HTTP/1.1 200 OK\r\nA: b\r\n", "\r\nbody"});
  std::optional<std::string> head = fd_read_hunk(peer.fd(), head_terminator, 8, 65536);
  EXPECT_EQ(head.value_or("<none>"), "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
  EXPECT_EQ(peer.rest(), "body");
}

// ---------------------------------------------------------------------------------------------
// Rates

TEST_F(Retr, RateTexts) {
  struct row {
    int64_t bytes;
    double secs;
    bool bits;
    const char *text;
    int units;
  } rows[] = {
      {2048, 1, false, "2.00 KB/s", 1},
      {150000, 1, false, "146 KB/s", 1},
      {1023, 1, false, "1023 B/s", 0},
      {15, 1, false, "15.0 B/s", 0},
      {5 * 1024 * 1024, 2, false, "2.50 MB/s", 2},
      {3LL << 30, 1, false, "3.00 GB/s", 3},
      {10LL << 40, 1, false, "10240 GB/s", 3},
      {1000, 1, true, "8.00 Kb/s", 1},
      {124, 1, true, "992 b/s", 0},
      {125000000, 1, true, "1.00 Gb/s", 3},
  };
  for (const row &r : rows) {
    opt.reportspeed = r.bits;
    EXPECT_EQ(retr_rate(r.bytes, r.secs), r.text) << r.bytes;
    int units = -1;
    calc_rate(r.bytes, r.secs, &units);
    EXPECT_EQ(units, r.units) << r.bytes;
  }
  opt.reportspeed = false;
  int units;
  // A zero duration is taken as half the clock's resolution rather than dividing by zero.
  double rate = calc_rate(1, 0, &units);
  EXPECT_TRUE(std::isfinite(rate) && rate > 0);
}
