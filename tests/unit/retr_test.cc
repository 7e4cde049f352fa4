#include "retr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "convert.h"
#include "http.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "progress.h"
#include "ptimer.h"
#include "test_support.h"
#include "url.h"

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

// The log in its file, and standard error on a terminal (so that the bar is chosen) or on
// /dev/null (dots), while it lives.
class ProgressLog {
 public:
  explicit ProgressLog(bool terminal) : stderr_(terminal ? 80 : 0) {
    opt.showprogress = true;
    opt.verbose = 1;
    set_progress_implementation("bar");
  }
  std::string text() const { return log_.text(); }

 private:
  LogFileCapture log_;
  StderrAs stderr_;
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

// A stream whose every write is timed, unbuffered, so each read of the body shows.
struct timed_writes {
  std::unique_ptr<ptimer> timer = ptimer_new();
  std::vector<std::pair<double, size_t>> writes;
  FILE *open() {
    cookie_io_functions_t io{};
    io.write = [](void *cookie, const char *, size_t size) -> ssize_t {
      auto *self = static_cast<timed_writes *>(cookie);
      self->writes.emplace_back(ptimer_measure(*self->timer), size);
      return static_cast<ssize_t>(size);
    };
    FILE *fp = fopencookie(this, "w", io);
    setvbuf(fp, nullptr, _IONBF, 0);
    return fp;
  }
  // Bytes written in [from, from + span).
  size_t bytes_between(double from, double span) const {
    size_t sum = 0;
    for (const auto &[t, n] : writes)
      if (t >= from && t < from + span) sum += n;
    return sum;
  }
};

// Under a limit the bytes come in small, even steps: after the first second, every 200 ms
// holds about 200 ms' worth (a generous band, so a loaded machine does not fail it). One read of
// a whole second's allowance followed by a second's sleep leaves windows empty.
TEST_F(Retr, LimitedBodyIsPacedEvenly) {
  opt.limitrate = 100000;
  std::string body = pattern(300000);
  Peer peer;
  peer.send({body});
  timed_writes record;
  FILE *out = record.open();
  EXPECT_EQ(fd_read_body("f", peer.fd(), out, 300000, 0, nullptr, nullptr, nullptr,
                         BODY_EXACT_LENGTH, nullptr),
            0);
  fclose(out);
  ASSERT_FALSE(record.writes.empty());
  double end = record.writes.back().first;
  EXPECT_GE(end, 2.0);
  EXPECT_LE(end, 6.0);  // ten times too slow would take 30 s
  for (double from = 1.0; from + 0.2 <= end; from += 0.05) {
    size_t got = record.bytes_between(from, 0.2);
    EXPECT_GE(got, 5000u) << "window at " << from;
    EXPECT_LE(got, 35000u) << "window at " << from;
  }
  for (const auto &[t, n] : record.writes) EXPECT_LE(n, 10000u) << "a read at " << t;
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

TEST_F(Retr, ReadHunkFindsAnEndSpanningTwoPeeks) {
  Peer peer;
  peer.send({"HTTP/1.1 200 OK\r\nA: b\r\n", "\r\nbody"});
  std::optional<std::string> head = fd_read_hunk(peer.fd(), response_head_terminator, 8, 65536);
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

// ---------------------------------------------------------------------------------------------
// Between and around retrievals

namespace {

double random_zero() { return 0.0; }
double random_high() { return 0.999; }

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(missing)";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

class TempDir : public Retr {
 protected:
  void SetUp() override {
    Retr::SetUp();
    char name[] = "/tmp/pelmo-retr-XXXXXX";
    ASSERT_TRUE(mkdtemp(name));
    dir_ = name;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    Retr::TearDown();
  }
  std::string path(const char *name) const { return dir_ + "/" + name; }
  std::string dir_;
};

}  // namespace

TEST_F(Retr, RetrievalPauseSchedule) {
  struct row {
    double wait, waitretry;
    bool randomwait;
    int count;
    bool first_call;
    double (*random)();
    double pause;
  } rows[] = {
      {2, 10, false, 1, true, random_zero, 0},  // the first call of the process never waits
      {0, 5, false, 1, false, random_zero, 0},
      {0, 5, false, 2, false, random_zero, 1},
      {0, 5, false, 3, false, random_zero, 2},
      {0, 5, false, 4, false, random_zero, 3},
      {0, 5, false, 5, false, random_zero, 4},
      {0, 5, false, 6, false, random_zero, 5},
      {0, 5, false, 7, false, random_zero, 5},
      {0, 5, false, 8, false, random_zero, 5},
      {0, 2.5, false, 5, false, random_zero, 2.5},
      {3, 10, false, 1, false, random_zero, 3},  // a first try waits `wait`
      {3, 10, false, 2, false, random_zero, 1},  // a retry waits by `waitretry`
      {3, 0, false, 4, false, random_zero, 3},   // ... or by `wait` without it
      {2, 10, true, 1, false, random_zero, 1},   // random waits lie in [wait/2, 3*wait/2)
      {2, 10, true, 1, false, random_high, 2.998},
      {2, 0, true, 3, false, random_high, 2},  // a retry is never random
      {0, 0, false, 3, false, random_zero, 0},
  };
  for (const row &r : rows) {
    opt.wait = r.wait;
    opt.waitretry = r.waitretry;
    opt.randomwait = r.randomwait;
    EXPECT_DOUBLE_EQ(retrieval_pause(r.count, r.first_call, r.random), r.pause)
        << "wait " << r.wait << " waitretry " << r.waitretry << " count " << r.count;
  }
}

TEST_F(TempDir, RotateBackupsShiftsTheNumberedCopies) {
  opt.backups = 3;
  spit(path("f"), "0");
  spit(path("f.1"), "1");
  spit(path("f.2"), "2");
  rotate_backups(path("f").c_str());
  EXPECT_EQ(slurp(path("f")), "(missing)");
  EXPECT_EQ(slurp(path("f.1")), "0");
  EXPECT_EQ(slurp(path("f.2")), "1");
  EXPECT_EQ(slurp(path("f.3")), "2");

  // The oldest copy beyond the limit goes; nothing beyond `backups` is made.
  spit(path("f"), "new");
  rotate_backups(path("f").c_str());
  EXPECT_EQ(slurp(path("f.1")), "new");
  EXPECT_EQ(slurp(path("f.2")), "0");
  EXPECT_EQ(slurp(path("f.3")), "1");
  EXPECT_EQ(slurp(path("f.4")), "(missing)");
}

// Only the copies that exist move, each one number up, the highest first: gaps stay gaps, a copy
// just below the limit replaces the last one, and look-alike names are left alone.
TEST_F(TempDir, RotateBackupsMovesWhatExistsAsTheFullLoopWould) {
  opt.backups = 5;
  spit(path("f"), "0");
  spit(path("f.1"), "1");
  spit(path("f.3"), "3");
  spit(path("f.4"), "4");
  spit(path("f.5"), "5");
  spit(path("f.01"), "x");
  spit(path("f.2x"), "y");
  spit(path("ff.1"), "z");
  rotate_backups(path("f").c_str());
  EXPECT_EQ(slurp(path("f.1")), "0");
  EXPECT_EQ(slurp(path("f.2")), "1");
  EXPECT_EQ(slurp(path("f.3")), "(missing)");
  EXPECT_EQ(slurp(path("f.4")), "3");
  EXPECT_EQ(slurp(path("f.5")), "4");
  EXPECT_EQ(slurp(path("f.6")), "(missing)");
  EXPECT_EQ(slurp(path("f.01")), "x");
  EXPECT_EQ(slurp(path("f.2x")), "y");
  EXPECT_EQ(slurp(path("ff.1")), "z");

  // The largest setting costs no more than the copies that are there.
  opt.backups = INT_MAX;
  spit(path("f"), "new");
  rotate_backups(path("f").c_str());
  EXPECT_EQ(slurp(path("f.1")), "new");
  EXPECT_EQ(slurp(path("f.6")), "4");
}

TEST_F(TempDir, RotateBackupsLeavesANonRegularFileAlone) {
  opt.backups = 2;
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  spit(path("d.1"), "1");
  rotate_backups(path("d").c_str());
  EXPECT_EQ(slurp(path("d.1")), "1");
  EXPECT_EQ(slurp(path("d.2")), "(missing)");
  struct stat st;
  EXPECT_TRUE(stat(path("d").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

TEST_F(Retr, SetLocalFileFollowsTheOutputDocument) {
  std::optional<std::string> file;
  set_local_file(file, "page.html");
  EXPECT_EQ(file, "page.html");

  opt.outputdocument = "out.bin";
  bool saved_regular = output_stream_regular;
  output_stream_regular = true;
  set_local_file(file, "other.html");
  EXPECT_EQ(file, "out.bin");

  output_stream_regular = false;  // standard output or a pipe: nothing to touch
  file = "kept";
  set_local_file(file, "other.html");
  EXPECT_EQ(file, "kept");
  output_stream_regular = saved_regular;
}

// ---------------------------------------------------------------------------------------------
// Proxies

TEST(NoProxyMatch, SuffixesOfTheHost) {
  struct row {
    std::vector<std::string> list;
    const char *host;
    bool match;
  } rows[] = {
      {{".intra"}, "web.intra", true},
      {{"intra"}, "web.intra", true},
      {{"example.org", ".intra"}, "web.intra", true},
      {{"EXAMPLE.com"}, "www.example.COM", true},
      {{"web.intra"}, "web.intra", true},
      {{".web.intra"}, "web.intra", false},
      {{"example.com"}, "example.org", false},
      {{""}, "web.intra", false},
      {{}, "web.intra", false},
  };
  for (const row &r : rows)
    EXPECT_EQ(no_proxy_match(r.host, r.list), r.match) << r.host << " " << r.list.size();
}

class Proxy : public Retr {
 protected:
  void SetUp() override {
    Retr::SetUp();
    for (const char *name : {"http_proxy", "https_proxy", "ftp_proxy"}) unsetenv(name);
  }
  void TearDown() override {
    for (const char *name : {"http_proxy", "https_proxy", "ftp_proxy"}) unsetenv(name);
    Retr::TearDown();
  }
  static std::string proxy_of(const char *text) {
    std::unique_ptr<url> u = url_parse(text, nullptr, nullptr, true);
    if (!u) return "(bad url)";
    return getproxy(*u).value_or("(none)");
  }
};

TEST_F(Proxy, SettingThenEnvironmentPerScheme) {
  EXPECT_EQ(proxy_of("http://h/"), "(none)");
  setenv("http_proxy", "http://env-http:1/", 1);
  setenv("https_proxy", "http://env-https:2/", 1);
  setenv("ftp_proxy", "http://env-ftp:3/", 1);
  EXPECT_EQ(proxy_of("http://h/"), "http://env-http:1/");
  EXPECT_EQ(proxy_of("https://h/"), "http://env-https:2/");
  EXPECT_EQ(proxy_of("ftp://h/f"), "http://env-ftp:3/");

  opt.httpproxy = "http://set-http:4/";
  opt.httpsproxy = "http://set-https:5/";
  opt.ftpproxy = "http://set-ftp:6/";
  EXPECT_EQ(proxy_of("http://h/"), "http://set-http:4/");
  EXPECT_EQ(proxy_of("https://h/"), "http://set-https:5/");
  EXPECT_EQ(proxy_of("ftp://h/f"), "http://set-ftp:6/");

  opt.httpproxy = "";  // set but empty: no proxy, and no fallback to the environment
  EXPECT_EQ(proxy_of("http://h/"), "(none)");
  setenv("https_proxy", "", 1);
  opt.httpsproxy.reset();
  EXPECT_EQ(proxy_of("https://h/"), "(none)");
}

TEST_F(Proxy, ShorthandIsRewritten) {
  setenv("http_proxy", "proxy.lan:3128", 1);
  EXPECT_EQ(proxy_of("http://h/"), "http://proxy.lan:3128");
  setenv("http_proxy", "http://proxy.lan:3128/", 1);
  EXPECT_EQ(proxy_of("http://h/"), "http://proxy.lan:3128/");
}

TEST_F(Proxy, NoProxyAndUseProxySkipIt) {
  opt.httpproxy = "http://p:1/";
  opt.noproxy = {".intra"};
  EXPECT_EQ(proxy_of("http://web.intra/x"), "(none)");
  EXPECT_EQ(proxy_of("http://web.extra/x"), "http://p:1/");
  std::unique_ptr<url> u = url_parse("http://web.extra/x", nullptr, nullptr, true);
  ASSERT_TRUE(u);
  EXPECT_TRUE(url_uses_proxy(u.get()));
  opt.useproxy = false;
  EXPECT_EQ(proxy_of("http://web.extra/x"), "(none)");
  EXPECT_FALSE(url_uses_proxy(u.get()));
  EXPECT_FALSE(url_uses_proxy(nullptr));
}

// The flag is process-wide and changes once, so each run is a child of its own.
TEST(InputFileUrl, TrueOnceForTheFirstUrl) {
  EXPECT_EXIT(
      {
        bool ok = !input_file_url(nullptr) && !input_file_url("list.txt") &&
                  input_file_url("http://h/list") && !input_file_url("http://h/list") &&
                  !input_file_url("ftp://h/other");
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// retrieve_url against a loopback server

namespace {

// An HTTP server on 127.0.0.1 answering each request with the reply scripted for its target
// (404 otherwise) and closing the connection after it. Records the request heads and bodies.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::map<std::string, std::string> replies)
      : replies_(std::move(replies)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      abort();
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // "METHOD target body" per request, in order.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  static std::string reply(const std::string &status, const std::string &headers,
                           const std::string &body) {
    return "HTTP/1.1 " + status + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      answer(fd);
      close(fd);
    }
  }
  void answer(int fd) {
    std::string in;
    char buf[4096];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, n);
    }
    size_t length = 0;
    if (size_t at = in.find("Content-Length: "); at != std::string::npos && at < head_end)
      length = std::stoul(in.substr(at + 16));
    while (in.size() < head_end + 4 + length) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, n);
    }
    std::istringstream line(in.substr(0, in.find("\r\n")));
    std::string method, target;
    line >> method >> target;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(method + " " + target + " " + in.substr(head_end + 4));
    }
    auto it = replies_.find(target);
    std::string out = it != replies_.end() ? it->second : reply("404 Not Found", "", "");
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  std::map<std::string, std::string> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

class RetrieveUrl : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    opt.quiet = true;
    opt.verbose = 0;
    opt.useproxy = false;
    opt.tries = 1;
    convert_cleanup();
  }
  void TearDown() override {
    convert_cleanup();
    http_cleanup();
    EXPECT_EQ(chdir(old_cwd_), 0);
    TempDir::TearDown();
  }
  // retrieve_url on `text` with every output asked for.
  retr_status fetch(const std::string &text) {
    std::unique_ptr<url> u = url_parse(text, nullptr, nullptr, true);
    if (!u) return ST_BAD_URL;
    iri i = iri_new();
    file_.reset();
    location_.reset();
    dt_ = 0;
    return retrieve_url(*u, text.c_str(), &file_, &location_, nullptr, &dt_, false, i, false);
  }
  static std::string or_none(const char *text) { return text ? text : "(none)"; }

  char old_cwd_[4096];
  std::optional<std::string> file_, location_;
  int dt_ = 0;
};

const std::string html_page = LoopbackServer::reply("200 OK", "Content-Type: text/html\r\n", "<p>");

}  // namespace

TEST_F(RetrieveUrl, PlainDownloadIsRegisteredWithoutANewLocation) {
  LoopbackServer server(
      {{"/s.css", LoopbackServer::reply("200 OK", "Content-Type: text/css\r\n", "p{}")}});
  EXPECT_EQ(fetch(server.url("/s.css")), ST_OK);
  EXPECT_EQ(file_, "s.css");
  EXPECT_EQ(location_, std::nullopt);
  EXPECT_TRUE(dt_ & DOC_RETRIEVED);
  EXPECT_EQ(or_none(downloaded_url_file(server.url("/s.css").c_str())), "s.css");
  EXPECT_TRUE(downloaded_css_p("s.css"));
  EXPECT_FALSE(downloaded_html_p("s.css"));
}

TEST_F(RetrieveUrl, RedirectedFileIsRegisteredUnderBothUrls) {
  LoopbackServer server(
      {{"/start", LoopbackServer::reply("302 Found", "Location: /d/final\r\n", "")},
       {"/d/final", html_page}});
  EXPECT_EQ(fetch(server.url("/start")), ST_OK);
  EXPECT_EQ(file_, "start");
  EXPECT_EQ(location_, server.url("/d/final"));
  EXPECT_EQ(or_none(downloaded_file_url("start")), server.url("/d/final"));
  EXPECT_EQ(or_none(downloaded_url_file(server.url("/d/final").c_str())), "start");
  EXPECT_EQ(or_none(downloaded_url_file(server.url("/start").c_str())), "start");
  EXPECT_TRUE(downloaded_html_p("start"));
  EXPECT_TRUE(dt_ & DOC_HTML);
}

TEST_F(RetrieveUrl, FailedRetrievalRegistersNothing) {
  LoopbackServer server({});
  EXPECT_EQ(fetch(server.url("/missing")), ST_SERVER_ERROR_REPLY);
  EXPECT_EQ(file_, std::nullopt);
  EXPECT_EQ(or_none(downloaded_url_file(server.url("/missing").c_str())), "(none)");
}

TEST_F(RetrieveUrl, BodyIsSetAsideForGetAndRestoredOnEveryPath) {
  const std::string to_next = LoopbackServer::reply("302 Found", "Location: /next\r\n", "");
  LoopbackServer server({{"/form", to_next},
                         {"/next", html_page},
                         {"/loop", LoopbackServer::reply("302 Found", "Location: /loop\r\n", "")}});
  opt.method = "POST";
  opt.bodydata = "a=1";
  EXPECT_EQ(fetch(server.url("/form")), ST_OK);
  EXPECT_EQ(opt.method, "POST");
  EXPECT_EQ(opt.bodydata, "a=1");

  opt.maxredirect = 2;
  EXPECT_EQ(fetch(server.url("/loop")), ST_SERVER_ERROR_REPLY);
  EXPECT_EQ(opt.method, "POST");
  EXPECT_EQ(opt.bodydata, "a=1");
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"POST /form a=1", "GET /next ", "POST /loop a=1",
                                      "GET /loop ", "GET /loop "}));
}

TEST_F(RetrieveUrl, BadProxyEndsBeforeAnyConnection) {
  opt.useproxy = true;
  opt.httpproxy = "ftp://p/";
  LoopbackServer server({{"/a", html_page}});
  EXPECT_EQ(fetch(server.url("/a")), ST_BAD_PROXY);
  EXPECT_EQ(file_, std::nullopt);
  EXPECT_TRUE(server.requests().empty());
}
