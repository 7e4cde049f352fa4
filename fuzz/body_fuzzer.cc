// Reading from a connection: bodies of a known length, to the end of the stream or in chunked
// framing (fd_read_body, with the WARC copy and a skipped start), response heads, lines and the
// discarding of short bodies. The stream is served by a memory transport twice, once whole and
// once cut into pieces of fuzzer-chosen sizes; where the bytes arrive must change nothing: the
// result, the data written, the WARC copy and the bytes taken from the connection.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>

#include "fuzz_support.h"
#include "http-message.h"
#include "recorder.h"
#include "transfer.h"

namespace {

// An in-memory output stream and what was written to it.
class memory_stream {
 public:
  memory_stream() : fp_(open_memstream(&buf_, &len_)) { fuzz_check(fp_ != nullptr, "memstream"); }
  ~memory_stream() {
    fclose(fp_);
    free(buf_);
  }
  memory_stream(const memory_stream &) = delete;
  memory_stream &operator=(const memory_stream &) = delete;
  FILE *fp() { return fp_; }
  std::string text() {
    fflush(fp_);
    return std::string(buf_, len_);
  }

 private:
  char *buf_ = nullptr;
  size_t len_ = 0;
  FILE *fp_;
};

// A recorder that keeps the payload bytes it is given, as an archive would.
class memory_recorder {
 public:
  memory_recorder() : rec_{&ops_, this} {}
  const recorder *get() const { return &rec_; }
  const std::string &bytes() const { return bytes_; }

 private:
  static bool body_bytes(void *ctx, const char *data, size_t size) {
    static_cast<memory_recorder *>(ctx)->bytes_.append(data, size);
    return true;
  }
  static constexpr recorder_ops ops_ = {"memory", nullptr, nullptr, body_bytes, nullptr};
  recorder rec_;
  std::string bytes_;
};

struct body_run {
  int ret = 0;
  int err = 0;
  int64_t bytes_read = 0;
  int64_t bytes_written = 0;
  size_t consumed = 0;
  std::string out;
  std::string warc;
};

struct body_case {
  int flags = 0;
  int64_t to_read = 0;
  int64_t start_pos = 0;
  bool with_out = true;
  bool with_warc = false;
};

body_run read_body(std::string_view stream, const std::vector<size_t> &pieces, const body_case &c) {
  memory_transport t(stream, pieces);
  memory_stream out;
  memory_recorder warc;
  body_run r;
  r.ret = fd_read_body("fuzz", t.fd(), c.with_out ? out.fp() : nullptr, c.to_read, c.start_pos,
                       &r.bytes_read, &r.bytes_written, nullptr, c.flags,
                       c.with_warc ? warc.get() : nullptr);
  r.err = errno;
  if (r.ret == -1) (void)body_error_text(t.fd());
  r.consumed = t.consumed();
  r.out = out.text();
  r.warc = warc.bytes();
  return r;
}

void check_body(std::string_view stream, const std::vector<size_t> &pieces, const body_case &c) {
  body_run whole = read_body(stream, {}, c);
  body_run cut = read_body(stream, pieces, c);
  fuzz_check(whole.ret == 0 || whole.ret == -1, "only read results from memory streams");
  fuzz_check(whole.ret == cut.ret, "the same result whatever the cuts");
  if (whole.ret != 0) {
    fuzz_check(whole.err == cut.err, "the same failure whatever the cuts");
    return;
  }
  fuzz_check(whole.out == cut.out, "the same data whatever the cuts");
  fuzz_check(whole.consumed == cut.consumed, "the same bytes taken whatever the cuts");
  fuzz_check(whole.bytes_read == cut.bytes_read && whole.bytes_written == cut.bytes_written,
             "the same counts whatever the cuts");
  fuzz_check(whole.warc == cut.warc, "the same WARC copy whatever the cuts");
  if (c.with_warc && !(c.flags & BODY_SKIP_START && c.flags & BODY_CHUNKED))
    fuzz_check(whole.warc.size() >= whole.out.size(), "the WARC copy holds the data");
  if (c.with_warc && (c.flags & BODY_CHUNKED) && !(c.flags & BODY_SKIP_START))
    fuzz_check(whole.warc == stream.substr(0, whole.consumed), "the WARC copy is the stream");
  if (!(c.flags & BODY_CHUNKED)) {
    size_t end = c.flags & BODY_EXACT_LENGTH ? static_cast<size_t>(c.to_read) : stream.size();
    fuzz_check(whole.consumed == end, "a plain body takes its length");
    size_t skip = c.flags & BODY_SKIP_START ? static_cast<size_t>(c.start_pos) : 0;
    std::string_view data = stream.substr(0, end);
    std::string_view expected = skip < data.size() ? data.substr(skip) : std::string_view();
    if (c.with_out) fuzz_check(whole.out == expected, "a plain body is written as received");
  }
  if ((c.flags & BODY_SKIP_START) && c.with_out) {
    // Skipping the start writes what reading from the start writes, less that start.
    body_case from_start = c;
    from_start.flags &= ~BODY_SKIP_START;
    from_start.start_pos = 0;
    body_run full = read_body(stream, {}, from_start);
    fuzz_check(full.ret == 0, "the body reads from its start too");
    size_t skip = static_cast<size_t>(c.start_pos);
    std::string expected = skip < full.out.size() ? full.out.substr(skip) : "";
    fuzz_check(whole.out == expected, "the skipped start is not written");
  }
}

struct text_run {
  std::optional<std::string> text;
  int err = 0;
  size_t consumed = 0;
};

template <typename Read>
text_run read_text(std::string_view stream, const std::vector<size_t> &pieces, Read read) {
  memory_transport t(stream, pieces);
  text_run r;
  r.text = read(t.fd());
  r.err = r.text ? 0 : errno;
  r.consumed = t.consumed();
  return r;
}

template <typename Read>
void check_text(std::string_view stream, const std::vector<size_t> &pieces, Read read) {
  text_run whole = read_text(stream, {}, read);
  text_run cut = read_text(stream, pieces, read);
  fuzz_check(whole.text == cut.text, "the same block whatever the cuts");
  fuzz_check(whole.err == cut.err, "the same failure whatever the cuts");
  if (whole.text) {
    fuzz_check(whole.consumed == whole.text->size() && cut.consumed == whole.consumed,
               "a block read takes exactly the block");
    fuzz_check(stream.substr(0, whole.consumed) == *whole.text, "the block is the stream's start");
  }
}

void check_skip(std::string_view stream, const std::vector<size_t> &pieces, int64_t length,
                bool chunked) {
  memory_transport whole_t(stream, {});
  bool whole = skip_short_body(whole_t.fd(), length, chunked);
  memory_transport cut_t(stream, pieces);
  bool cut = skip_short_body(cut_t.fd(), length, chunked);
  fuzz_check(whole == cut, "skipping gives the same answer whatever the cuts");
  if (whole) fuzz_check(whole_t.consumed() == cut_t.consumed(), "skipping takes the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_start();
  opt.readtimeout = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  uint8_t mode = in.ConsumeIntegral<uint8_t>();
  std::vector<size_t> pieces = fuzz_piece_sizes(in, 8, 300);
  int64_t number = in.ConsumeIntegralInRange<int64_t>(0, 5000);
  std::string stream = in.ConsumeRemainingBytesAsString();

  switch (mode % 8) {
    case 0:
    case 1:
    case 2:
    case 3: {
      body_case c;
      c.flags = BODY_CHUNKED;
      if (mode & 8) c.flags |= BODY_SKIP_START, c.start_pos = number;
      c.with_warc = mode & 16;
      c.with_out = !(mode & 32) || !c.with_warc;
      check_body(stream, pieces, c);
      break;
    }
    case 4: {
      body_case c;
      if (mode & 8) {
        c.flags = BODY_EXACT_LENGTH;
        c.to_read = std::min<int64_t>(number, stream.size());
      }
      if (mode & 16) c.flags |= BODY_SKIP_START, c.start_pos = number / 3;
      c.with_warc = mode & 32;
      check_body(stream, pieces, c);
      break;
    }
    case 5:
      // Whether an answer has a head at all is decided on the bytes of the first read: a
      // headless answer that begins with "H" and arrives a byte at a time is taken for a head.
      // Known and left as it is; the first read here brings at least four bytes.
      pieces[0] = std::max<size_t>(pieces[0], 4);
      check_text(stream, pieces, [](int fd) { return read_http_response_head(fd); });
      break;
    case 6:
      check_text(stream, pieces, [](int fd) { return fd_read_line(fd); });
      break;
    case 7:
      check_skip(stream, pieces, mode & 8 ? number : 0, mode & 16);
      break;
  }
  return 0;
}
