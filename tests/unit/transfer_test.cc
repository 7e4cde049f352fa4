#include "transfer.h"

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

#include "files.h"
#include "http-message.h"
#include "init.h"
#include "log.h"
#include "progress.h"
#include "ptimer.h"
#include "test_support.h"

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

class Transfer : public TransferSettingsTest {};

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
  RecordingRecorder archive;
  body_result r{};
  r.ret = fd_read_body("f", peer.fd(), out.get(), to_read, start_pos, &r.read, &r.written, nullptr,
                       flags, archive.get());
  r.err = errno;
  r.out = contents(out.get());
  r.warc = archive.payload();
  if (left) *left = peer.rest();
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bodies

TEST_F(Transfer, ExactLengthZeroReadsNothing) {
  std::string left;
  body_result r = read_body({"untouched"}, 0, BODY_EXACT_LENGTH, 0, &left);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.read, 0);
  EXPECT_EQ(left, "untouched");
}

TEST_F(Transfer, ExactLengthStopsAtTheLengthAndLeavesTheRest) {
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

TEST_F(Transfer, EndOfStreamEndsABodyOfUnknownLength) {
  std::string body = pattern(100001);
  body_result r = read_body({body}, 0, 0);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.read, 100001);
  EXPECT_TRUE(r.out == body);
}

TEST_F(Transfer, SkipStartDiscardsTheResumedPartButCountsIt) {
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

TEST_F(Transfer, ChunkedBodyWritesDataAndCopiesFramingToWarc) {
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
TEST_F(Transfer, ChunkedBodiesSurviveAnySplit) {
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

TEST_F(Transfer, SkippedChunkDataReachesNeitherStreamButFramingReachesWarc) {
  body_result r =
      read_body({"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}, 0, BODY_CHUNKED | BODY_SKIP_START, 3);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.out, "lo world");
  EXPECT_EQ(r.warc, "5\r\nlo\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(r.read, 11);
  EXPECT_EQ(r.written, 8);
}

TEST_F(Transfer, LargeChunksAreReadWhole) {
  std::string data = pattern(600000);
  body_result r = read_body({"927C0\r\n", data, "\r\n0\r\n\r\n"}, 0, BODY_CHUNKED);
  EXPECT_EQ(r.ret, 0);
  EXPECT_TRUE(r.out == data);
}

TEST_F(Transfer, BrokenChunkedFramingFailsWithATrueReason) {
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

TEST_F(Transfer, ErrorTextOfAPlainFailureIsTheConnections) {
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

TEST_F(Transfer, WriteFailuresAreReportedPerStream) {
  for (size_t size : {10, 1000000}) {
    std::string body = pattern(size);
    file_ptr full(fopen("/dev/full", "w"));
    file_ptr good = temp_file();
    RecordingRecorder keeps, refuses;
    refuses.refuse_bytes = true;
    struct row {
      FILE *out;
      const recorder *archive;
      int ret;
    } rows[] = {{full.get(), keeps.get(), -2}, {good.get(), refuses.get(), -3}};
    for (const row &c : rows) {
      clearerr(full.get());
      Peer peer;
      peer.send({body});
      int64_t read = 0;
      int ret = fd_read_body("f", peer.fd(), c.out, 0, 0, &read, nullptr, nullptr, 0, c.archive);
      EXPECT_EQ(ret, c.ret) << size;
      EXPECT_EQ(errno, ENOSPC) << size;
      EXPECT_GT(read, 0);
    }
  }
}

TEST_F(Transfer, SilentServerTimesOut) {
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
TEST_F(Transfer, DataReachesTheFileWhileTheServerIsSlow) {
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

TEST_F(Transfer, NoStreamsStillReadsTheBody) {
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

TEST_F(Transfer, WriteDataSkipsAcrossBuffers) {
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

TEST_F(Transfer, ProgressOfABodyOfUnknownLengthShowsNoPercentage) {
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
TEST_F(Transfer, InteractiveBarKeepsMovingUntilTheReadTimeout) {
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

TEST_F(Transfer, LimiterDefersShortSleepsAndSleepsLongOnes) {
  char name[] = "/tmp/retr_test_debug.XXXXXX";
  close(mkstemp(name));
  opt.debug = true;
  opt.limitrate = 1000;
  // Debug lines go to the log; the test reads them from a file of its own.
  FILE *log = fopen(name, "w");
  log_set_test_copy_fp(log);
  std::unique_ptr<ptimer> timer = ptimer_new();
  limit_bandwidth_reset();
  limit_bandwidth(100, *timer);  // 0.1 s ahead: deferred
  limit_bandwidth(200, *timer);  // 0.3 s ahead: slept
  log_set_test_copy_fp(nullptr);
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
  // The sleep is the 0.3 s the rate asks for: at least that, and nowhere near a limiter that
  // sleeps several times too long.
  EXPECT_GE(ptimer_read(*timer), 0.3);
  EXPECT_LT(ptimer_read(*timer), 1.5);
}

TEST_F(Transfer, LimitedBodyKeepsToTheRate) {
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
  // 2.5 s at the limit; the last, deferred part of a window may go unslept. The rate is held
  // within a factor of three either way (a limiter ten times too slow would take 25 s).
  EXPECT_GE(elapsed, 1.5);
  EXPECT_LT(elapsed, 7.5);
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
TEST_F(Transfer, LimitedBodyIsPacedEvenly) {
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

TEST_F(Transfer, ReadLineTakesOneLineAndLeavesTheRest) {
  Peer peer;
  peer.send({"first\nsec", "ond\nrest"});
  EXPECT_EQ(fd_read_line(peer.fd()).value_or("<none>"), "first\n");
  EXPECT_EQ(fd_read_line(peer.fd()).value_or("<none>"), "second\n");
  EXPECT_EQ(peer.rest(), "rest");
}

TEST_F(Transfer, ReadLineOutcomes) {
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

TEST_F(Transfer, ReadHunkFindsAnEndSpanningTwoPeeks) {
  Peer peer;
  peer.send({"HTTP/1.1 200 OK\r\nA: b\r\n", "\r\nbody"});
  std::optional<std::string> head = fd_read_hunk(peer.fd(), response_head_terminator, 8, 65536);
  EXPECT_EQ(head.value_or("<none>"), "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
  EXPECT_EQ(peer.rest(), "body");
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

class TempDir : public Transfer {
 protected:
  TempDirectory tmp_;
  std::string dir_ = tmp_.path();
  std::string path(const char *name) const { return dir_ + "/" + name; }
};

}  // namespace

TEST_F(Transfer, RetrievalPauseSchedule) {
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

TEST_F(Transfer, SetLocalFileFollowsTheOutputDocument) {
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
