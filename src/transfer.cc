// The transfer half of the retrieval core: reading bodies and protocol text from connections, the
// bandwidth limiter, and what the protocol loops share between tries (pauses, backups, the file
// whose time is set).
//
// Module state (anonymous namespace): the limiter's window `limit_data`, alive for the process
// and reset at the start of each rate-limited body, the framing-failure text of the last body
// read, whether any retrieval has paused yet, and whether an input-file URL has been seen. A body
// read owns its buffer, timer and progress indicator for its own duration only.
#include "transfer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "connect.h"
#include "log.h"
#include "options.h"
#include "progress.h"
#include "ptimer.h"
#include "recorder.h"
#include "url.h"
#include "utils.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Body transfer

// One read's size. Over loopback into a file on ext4, 2 GB took 1.50 s with 128 KiB reads,
// 1.12 s with 256 KiB, 0.78 s with 512 KiB and 0.81 s with 1 MiB: each write(2) to the file has
// a fixed cost (inode times, journal) that small reads multiply.
constexpr int BODY_BUFFER_SIZE = 512 * 1024;

// An interactive indicator is redrawn at least this often while the server is silent.
constexpr double INTERACTIVE_WAIT = 0.95;

// Under a rate limit one read takes at most this share of a second's allowance, but never
// fewer than LIMITED_READ_MIN bytes, so that the limiter can pace the transfer in small, even
// steps instead of one burst and one long sleep a second.
constexpr int64_t LIMITED_READS_PER_SECOND = 20;
constexpr int64_t LIMITED_READ_MIN = 512;
// Sleeps shorter than this are put off and gathered; with short reads the limit shrinks to half
// a read's allowance, so that the pauses stay as short as the reads.
constexpr double LIMIT_MIN_SLEEP = 0.2;

// The read size under a limit of `rate` bytes per second.
int64_t limited_read_size(int64_t rate) {
  return std::clamp<int64_t>(rate / LIMITED_READS_PER_SECOND, LIMITED_READ_MIN, BODY_BUFFER_SIZE);
}

struct limit_state {
  int64_t pending_bytes = 0;    // bytes read since the window began
  double window_start = 0;      // transfer time at which the window began
  double sleep_correction = 0;  // oversleep (negative) or undersleep carried to the next sleep
  double min_sleep = LIMIT_MIN_SLEEP;  // shorter sleeps are deferred
};
limit_state limit_data;

// Set when a body read fails because of its chunked framing rather than the connection.
const char *body_failure_text = nullptr;

// Fails the body read with `text` as the reason; errno says "protocol error" to callers that
// print strerror.
int framing_failure(const char *text) {
  body_failure_text = text;
  errno = EPROTO;
  return -1;
}

const char *cut_short_text() { return _("Connection closed before the end of the chunked body"); }

// Where a chunked body stands between two reads.
enum chunk_step { CHUNK_SIZE_LINE, CHUNK_DATA, CHUNK_DATA_END, CHUNK_TRAILER, CHUNK_DONE };

struct chunk_state {
  chunk_step next = CHUNK_SIZE_LINE;
  int64_t remaining = 0;  // data bytes left in the current chunk
};

struct body_reader {
  int fd = -1;
  FILE *out = nullptr;
  const recorder *rec = nullptr;  // the archive copy, or null
  int flags = 0;
  int64_t to_read = 0;
  int64_t skip = 0;
  int64_t sum_read = 0;
  int64_t sum_written = 0;
  chunk_state chunk;
  int bufsize = 0;
  std::unique_ptr<char[]> buf;
  progress_ptr progress;
  bool interactive = false;
  std::unique_ptr<ptimer> timer;
  double last_successful_read = 0;
};

// fd_read_line's limit: lines of this many bytes or more are refused. Framing lines of a chunked
// body are held to it whichever way they are read.
constexpr int FD_READ_LINE_MAX = 4096;
// At a framing point this much is peeked, so that framing and small chunks that arrived together
// are taken in one read; data of a chunk at least this long is read straight into the buffer.
constexpr int CHUNK_PEEK_SIZE = 64 * 1024;

const char *bad_size_text() { return _("Invalid chunk size in chunked body"); }
const char *bad_end_text() { return _("Invalid line end after chunk data"); }
const char *long_trailer_text() { return _("Trailer line too long in chunked body"); }

// Why a framing line too long for the step `next` is refused.
const char *too_long_text(chunk_step next) {
  if (next == CHUNK_DATA_END) return bad_end_text();
  if (next == CHUNK_TRAILER) return long_trailer_text();
  return bad_size_text();
}

// Copies framing text as received to the archive; false when the recorder could not keep it.
bool archive_copy(const recorder *rec, std::string_view text) {
  return record_body_bytes(rec, text.data(), text.size());
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The size at the start of a chunk-size line, or -1 unless the line is a hexadecimal number
// optionally followed by blanks and then the end of the line or ";" and chunk extensions.
int64_t parse_chunk_size(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) i++;
  size_t digits_start = i;
  int64_t size = 0;
  for (int v; i < line.size() && (v = hex_digit_value(line[i])) >= 0; i++) {
    if (size > (INT64_MAX >> 4)) return -1;
    size = size * 16 + v;
  }
  if (i == digits_start) return -1;
  while (i < line.size() && is_blank(line[i])) i++;
  if (i == line.size() || line[i] == ';' || line[i] == '\r' || line[i] == '\n') return size;
  return -1;
}

bool empty_line_p(std::string_view line) { return line == "\r\n" || line == "\n"; }

// Moves `st` past one complete framing line (ending in "\n"). Null, or the reason the line is
// refused, with `st` unchanged.
const char *apply_framing_line(chunk_state &st, std::string_view line) {
  switch (st.next) {
    case CHUNK_SIZE_LINE: {
      int64_t size = parse_chunk_size(line);
      if (size < 0) return bad_size_text();
      st.remaining = size;
      st.next = size == 0 ? CHUNK_TRAILER : CHUNK_DATA;
      return nullptr;
    }
    case CHUNK_DATA_END:
      if (!empty_line_p(line)) return bad_end_text();
      st.next = CHUNK_SIZE_LINE;
      return nullptr;
    case CHUNK_TRAILER:
      // The trailer runs to its empty line, so that nothing of this body stays on a
      // connection kept for the next request.
      if (empty_line_p(line)) st.next = CHUNK_DONE;
      return nullptr;
    default:
      abort();  // no line is due
  }
}

struct chunk_walk {
  int consumed = 0;             // bytes of the complete pieces walked
  int64_t data = 0;             // chunk data among them
  const char *error = nullptr;  // why the framing right after them is refused
};

// Walks `len` received bytes of a chunked body from state `st`, advancing it and handing each
// piece in order to `emit(is_data, piece)`. Stops at the end of the body (so that nothing
// beyond it is consumed), before a line that is not complete yet, at refused framing, before the
// data of a long chunk, or when `emit` returns false.
template <typename Emit>
chunk_walk walk_chunked(chunk_state &st, const char *bytes, int len, Emit emit) {
  chunk_walk w;
  while (w.consumed < len && st.next != CHUNK_DONE) {
    const char *at = bytes + w.consumed;
    int avail = len - w.consumed;
    if (st.next == CHUNK_DATA) {
      // A long chunk's data is better read straight into the buffer, in large reads.
      if (st.remaining >= CHUNK_PEEK_SIZE && w.consumed > 0) break;
      int take = static_cast<int>(std::min<int64_t>(st.remaining, avail));
      if (!emit(true, std::string_view(at, take))) break;
      w.consumed += take;
      w.data += take;
      st.remaining -= take;
      if (st.remaining == 0) st.next = CHUNK_DATA_END;
      continue;
    }
    const char *nl = static_cast<const char *>(memchr(at, '\n', avail));
    if (!nl) {
      // A line end after data is at most two bytes; with more it is wrong already.
      if (st.next == CHUNK_DATA_END && avail >= 2) w.error = bad_end_text();
      break;
    }
    std::string_view line(at, nl + 1 - at);
    if (line.size() >= FD_READ_LINE_MAX) {
      w.error = too_long_text(st.next);
      break;
    }
    chunk_state before = st;
    if ((w.error = apply_framing_line(st, line))) break;
    if (!emit(false, line)) {
      st = before;
      break;
    }
    w.consumed += static_cast<int>(line.size());
  }
  return w;
}

// Reads the framing line due next when it has not arrived whole, waiting for its end.
int read_framing_line(body_reader &r) {
  std::optional<std::string> line = fd_read_line(r.fd);
  if (!line) {
    if (errno == 0) return framing_failure(cut_short_text());
    if (errno == ENOMEM) return framing_failure(too_long_text(r.chunk.next));
    return -1;
  }
  if (!archive_copy(r.rec, *line)) return -3;
  if (line->back() != '\n') return framing_failure(cut_short_text());
  if (const char *error = apply_framing_line(r.chunk, *line)) return framing_failure(error);
  return 0;
}

// The wait for the next read. An interactive indicator wants control back every
// INTERACTIVE_WAIT seconds, but the silences add up against `readtimeout`; a negative result
// means the read timed out.
double read_wait(const body_reader &r) {
  // A limit of 0 or below is no limit, for the body as for the head.
  if (!r.interactive) return opt.readtimeout > 0 ? opt.readtimeout : 0;
  double wait = INTERACTIVE_WAIT;
  if (opt.readtimeout > 0) {
    double silent = ptimer_read(*r.timer) - r.last_successful_read;
    if (silent + wait > opt.readtimeout) {
      wait = opt.readtimeout - silent;
      // A wait of 0 would mean "no limit" to the descriptor layer.
      if (wait <= 0) return -1;
    }
  }
  return wait;
}

// An interactive indicator's wait that ran out is no failure: the display is updated and the
// read tried again.
bool redraw_timeout_p(const body_reader &r, int n) {
  return n < 0 && r.interactive && errno == ETIMEDOUT;
}

// Hands `n` received bytes of data to the outputs; 0, or the failure code of fd_read_body.
int deliver(body_reader &r, const char *data, int n) {
  r.sum_read += n;
  int written = write_data(r.out, r.rec, data, n, &r.skip, &r.sum_written);
  if (written == -1) return -2;
  if (written == -2) return -3;
  return 0;
}

// Output is not flushed after every buffer, which costs a write of the stdio remainder each
// time; but once a read has drained the connection the data goes out, so that a reader of the
// file or pipe is not kept waiting while the server is slow.
int flush_if_drained(const body_reader &r, bool drained) {
  if (drained && r.out && fflush(r.out) != 0) return -2;
  return 0;
}

// After each read: the timer, the rate limit and the progress display.
void account_read(body_reader &r, int64_t data, bool received) {
  if (r.timer) {
    ptimer_measure(*r.timer);
    if (received) r.last_successful_read = ptimer_read(*r.timer);
  }
  if (opt.limitrate) limit_bandwidth(data, *r.timer);
  if (r.progress) progress_update(*r.progress, data, ptimer_read(*r.timer));
}

// Reads data of a long chunk straight into the buffer: 1 when bytes came, 0 when an interactive
// wait ran out, else the failure code.
int read_chunk_data(body_reader &r, double wait, int64_t *data) {
  int size = static_cast<int>(std::min<int64_t>(r.chunk.remaining, r.bufsize));
  int n = fd_read(r.fd, r.buf.get(), size, wait);
  if (redraw_timeout_p(r, n)) return 0;
  if (n == 0) return framing_failure(cut_short_text());
  if (n < 0) return -1;
  r.chunk.remaining -= n;
  if (r.chunk.remaining == 0) r.chunk.next = CHUNK_DATA_END;
  *data = n;
  int ret = deliver(r, r.buf.get(), n);
  if (ret == 0) ret = flush_if_drained(r, n < size);
  return ret < 0 ? ret : 1;
}

// Writes out a walked stretch of `len` received bytes. The data pieces are moved together so
// that small chunks cost one write, not one each; the archive copy takes the stretch as received.
// Only when leading bytes are being skipped does each piece go out on its own, since the skipped
// data must not reach the archive copy while its framing must.
int deliver_stretch(body_reader &r, int len, int64_t *data) {
  char *buf = r.buf.get();
  if (r.rec && r.skip > 0) {
    int failure = 0;
    chunk_walk walked = walk_chunked(r.chunk, buf, len, [&](bool is_data, std::string_view piece) {
      if (is_data)
        failure = deliver(r, piece.data(), piece.size());
      else if (!archive_copy(r.rec, piece))
        failure = -3;
      return failure == 0;
    });
    *data = walked.data;
    return failure;
  }
  if (!archive_copy(r.rec, std::string_view(buf, len))) return -3;
  char *end = buf;
  walk_chunked(r.chunk, buf, len, [&](bool is_data, std::string_view piece) {
    if (is_data) {
      memmove(end, piece.data(), piece.size());
      end += piece.size();
    }
    return true;
  });
  int n = static_cast<int>(end - buf);
  *data = n;
  r.sum_read += n;
  if (!r.out) {
    if (r.rec) r.sum_written += n;
    return 0;
  }
  return write_data(r.out, nullptr, buf, n, &r.skip, &r.sum_written) == -1 ? -2 : 0;
}

// Reads whatever framing and chunk data have arrived, up to CHUNK_PEEK_SIZE. The bytes are
// peeked and walked first, and only the part that belongs to the body is then read.
int read_chunk_stretch(body_reader &r, double wait, int64_t *data) {
  int size = std::min(r.bufsize, CHUNK_PEEK_SIZE);
  int n = fd_peek(r.fd, r.buf.get(), size, wait);
  if (redraw_timeout_p(r, n)) return 0;
  if (n == 0) return framing_failure(cut_short_text());
  if (n < 0) return -1;
  chunk_state trial = r.chunk;
  chunk_walk ahead =
      walk_chunked(trial, r.buf.get(), n, [](bool, std::string_view) { return true; });
  if (ahead.consumed == 0) {
    if (ahead.error) return framing_failure(ahead.error);
    int ret = read_framing_line(r);  // a line cut by the packet boundary
    return ret < 0 ? ret : 1;
  }
  // The peeked bytes are there, so these reads do not wait.
  for (int got = 0; got < ahead.consumed;) {
    int m = fd_read(r.fd, r.buf.get() + got, ahead.consumed - got, 0);
    if (m == 0) return framing_failure(cut_short_text());
    if (m < 0) return -1;
    got += m;
  }
  int ret = deliver_stretch(r, ahead.consumed, data);
  if (ret == 0) ret = flush_if_drained(r, n < size);
  if (ret < 0) return ret;
  if (ahead.error) return framing_failure(ahead.error);
  return 1;
}

// Reads a chunked body to the end of its trailer; 0, or the failure code of fd_read_body.
int read_chunked_body(body_reader &r) {
  while (r.chunk.next != CHUNK_DONE) {
    double wait = read_wait(r);
    if (wait < 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    int64_t data = 0;
    int ret = r.chunk.next == CHUNK_DATA && r.chunk.remaining >= CHUNK_PEEK_SIZE
                  ? read_chunk_data(r, wait, &data)
                  : read_chunk_stretch(r, wait, &data);
    if (ret < 0) {
      // The data written before the framing failed still shows on the indicator.
      if (data > 0 && r.progress) progress_update(*r.progress, data, ptimer_measure(*r.timer));
      return ret;
    }
    account_read(r, data, ret > 0);
  }
  return 0;
}

// Reads a body that ends at its length or at the end of the stream.
int read_plain_body(body_reader &r) {
  bool exact = r.flags & BODY_EXACT_LENGTH;
  while (!exact || r.sum_read < r.to_read) {
    int size =
        exact ? static_cast<int>(std::min<int64_t>(r.bufsize, r.to_read - r.sum_read)) : r.bufsize;
    double wait = read_wait(r);
    if (wait < 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    int n = fd_read(r.fd, r.buf.get(), size, wait);
    if (redraw_timeout_p(r, n)) {
      n = 0;
    } else if (n <= 0) {
      return n;
    } else if (int ret = deliver(r, r.buf.get(), n); ret < 0) {
      return ret;
    } else if ((ret = flush_if_drained(r, n < size)) < 0) {
      return ret;
    }
    account_read(r, n, n > 0);
  }
  return 0;
}

// Pushes what stdio still holds to the file; a failure there is a write failure of the body
// whatever the read's outcome, since the file on disk is incomplete. (A recorder says at once
// when it cannot keep bytes.)
int flush_output(const body_reader &r, int ret) {
  if (r.out && (fflush(r.out) != 0 || ferror(r.out))) return -2;
  return ret;
}

// The total shown by the indicator: unknown (0) unless a length was given.
int64_t progress_total(int64_t shown_start, int64_t to_read, int flags) {
  if (to_read > 0 || (flags & BODY_EXACT_LENGTH)) return shown_start + to_read;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Delimited blocks

const char *line_terminator(const char *, const char *peeked, int peeked_len) {
  const void *p = memchr(peeked, '\n', peeked_len);
  return p ? static_cast<const char *>(p) + 1 : nullptr;
}

constexpr int FD_READ_LINE_HINT = 128;

}  // namespace

// -------------------------------------------------------------------------------------------------
// Body transfer

int write_data(FILE *out, const recorder *rec, const char *buf, int64_t len, int64_t *skip,
               int64_t *written) {
  if (!out && !rec) return 1;
  if (*skip > len) {
    *skip -= len;
    return 1;
  }
  buf += *skip;
  len -= *skip;
  *skip = 0;
  if (len == 0) return 1;
  if (out) fwrite(buf, 1, len, out);
  bool kept = record_body_bytes(rec, buf, static_cast<size_t>(len));
  *written += len;
  if (out && ferror(out)) return -1;
  if (!kept) return -2;
  return 0;
}

int fd_read_body(const char *name, int fd, FILE *out, int64_t to_read, int64_t start_pos,
                 int64_t *bytes_read, int64_t *bytes_written, double *elapsed, int flags,
                 const recorder *rec) {
  body_failure_text = nullptr;
  body_reader r;
  r.fd = fd;
  r.out = out;
  r.rec = rec;
  r.flags = flags;
  r.to_read = to_read;
  r.bufsize = BODY_BUFFER_SIZE;
  if (opt.limitrate > 0) r.bufsize = static_cast<int>(limited_read_size(opt.limitrate));
  r.buf = std::make_unique_for_overwrite<char[]>(r.bufsize);
  if (flags & BODY_SKIP_START) r.skip = start_pos;

  if (opt.showprogress) {
    int64_t shown_start = r.skip ? 0 : start_pos;
    r.progress = progress_create(name, shown_start, progress_total(shown_start, to_read, flags));
    r.interactive = progress_interactive_p();
  }
  if (opt.limitrate) limit_bandwidth_reset();
  if (r.progress || opt.limitrate || elapsed) r.timer = ptimer_new();

  int ret = (flags & BODY_CHUNKED) ? read_chunked_body(r) : read_plain_body(r);
  int saved_errno = errno;
  if (int flushed = flush_output(r, ret); flushed != ret) {
    saved_errno = errno;
    ret = flushed;
  }

  double seconds = r.timer ? ptimer_measure(*r.timer) : 0;
  if (r.progress) progress_finish(std::move(r.progress), seconds);
  if (elapsed) *elapsed = seconds;
  if (bytes_read) *bytes_read += r.sum_read;
  if (bytes_written) *bytes_written += r.sum_written;
  // The caller reports the failure with errno: drawing the indicator must not change it.
  if (ret < 0) errno = saved_errno;
  return ret;
}

const char *body_error_text(int fd) {
  if (body_failure_text) return body_failure_text;
  return fd_errstr(fd);
}

void limit_bandwidth_reset() {
  limit_data = limit_state{};
  if (opt.limitrate > 0) {
    double read_time = static_cast<double>(limited_read_size(opt.limitrate)) / opt.limitrate;
    limit_data.min_sleep = std::min(LIMIT_MIN_SLEEP, read_time / 2);
  }
}

void limit_bandwidth(int64_t bytes, ptimer &timer) {
  double rate = static_cast<double>(opt.limitrate);
  double delta = ptimer_read(timer) - limit_data.window_start;
  limit_data.pending_bytes += bytes;
  double expected = limit_data.pending_bytes / rate;
  if (expected > delta) {
    double slp = expected - delta + limit_data.sleep_correction;
    if (slp < limit_data.min_sleep) {
      debug_logprintf("deferring a %.2f ms sleep (%s/%.2f).\n", slp * 1000,
                      number_to_static_string(limit_data.pending_bytes), delta);
      return;
    }
    debug_logprintf("\nsleeping %.2f ms for %s bytes, adjust %.2f ms\n", slp * 1000,
                    number_to_static_string(limit_data.pending_bytes),
                    limit_data.sleep_correction * 1000);
    double t0 = ptimer_measure(timer);
    xsleep(slp);
    double t1 = ptimer_measure(timer);
    limit_data.sleep_correction = std::clamp(slp - (t1 - t0), -0.5, 0.5);
  }
  limit_data.pending_bytes = 0;
  limit_data.window_start = ptimer_read(timer);
}

// -------------------------------------------------------------------------------------------------
// Delimited blocks

std::optional<std::string> fd_read_hunk(int fd, hunk_terminator terminator, int size_hint,
                                        int max_size) {
  assert(size_hint >= 2);
  assert(max_size == 0 || max_size >= size_hint);
  int bufsize = size_hint;
  std::string hunk(bufsize, '\0');
  int tail = 0;  // bytes of the block read so far
  for (;;) {
    int peeked = fd_peek(fd, hunk.data() + tail, bufsize - 1 - tail, -1);
    if (peeked < 0) return std::nullopt;
    const char *end = peeked > 0 ? terminator(hunk.data(), hunk.data() + tail, peeked) : nullptr;
    int remain = peeked;
    if (end) {
      remain = static_cast<int>(end - (hunk.data() + tail));
      if (remain == 0) {  // the bytes read already completed the block
        hunk.resize(tail);
        return hunk;
      }
    }
    // The bytes are known to be there: read them without waiting.
    int got = remain > 0 ? fd_read(fd, hunk.data() + tail, remain, 0) : 0;
    if (got < 0) return std::nullopt;
    tail += got;
    if (got == 0) {
      if (tail == 0) {
        errno = 0;
        return std::nullopt;
      }
      hunk.resize(tail);
      return hunk;
    }
    if (end && got == remain) {
      hunk.resize(tail);
      return hunk;
    }
    if (tail == bufsize - 1) {
      if (max_size && bufsize >= max_size) {
        errno = ENOMEM;
        return std::nullopt;
      }
      bufsize = max_size ? std::min(bufsize * 2, max_size) : bufsize * 2;
      hunk.resize(bufsize);
    }
  }
}

std::optional<std::string> fd_read_line(int fd) {
  return fd_read_hunk(fd, line_terminator, FD_READ_LINE_HINT, FD_READ_LINE_MAX);
}

// -------------------------------------------------------------------------------------------------
// Between and around retrievals

namespace {

// No retrieval of this process has paused yet.
bool first_pause = true;

}  // namespace

double retrieval_pause(int count, bool first_call, double (*random)()) {
  if (first_call) return 0;
  if (opt.waitretry > 0 && count > 1) return std::min(count - 1.0, opt.waitretry);
  if (opt.wait <= 0) return 0;
  if (!opt.randomwait || count > 1) return opt.wait;
  double pause = (0.5 + random()) * opt.wait;
  debug_logprintf("sleep_between_retrievals: avg=%f,sleep=%f\n", opt.wait, pause);
  return pause;
}

void sleep_between_retrievals(int count) {
  double pause = retrieval_pause(count, first_pause, random_float);
  first_pause = false;
  if (pause > 0) xsleep(pause);
}

namespace {

// The numbers N from 1 to `below` - 1 for which "file.N" exists beside `file`, N written as
// the rotation writes it (no sign, no leading zero), in descending order. One look at the
// directory, whatever the `backups` setting.
std::vector<int> existing_backups(const char *file, int below) {
  std::vector<int> found;
  const char *slash = strrchr(file, '/');
  std::string dir = slash ? std::string(file, slash == file ? 1 : slash - file) : ".";
  std::string_view base = slash ? slash + 1 : file;
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
  if (!d) return found;
  while (dirent *e = readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name.size() <= base.size() + 1 || !name.starts_with(base) || name[base.size()] != '.')
      continue;
    std::string_view digits = name.substr(base.size() + 1);
    if (digits[0] == '0' || digits.size() > 10) continue;
    int64_t n = 0;
    bool all_digits = true;
    for (char c : digits) {
      if (!ascii_digit_p(c)) all_digits = false;
      n = n * 10 + (c - '0');
    }
    if (all_digits && n >= 1 && n < below) found.push_back(static_cast<int>(n));
  }
  std::sort(found.rbegin(), found.rend());
  return found;
}

}  // namespace

// Renaming N-1 to N for every N from `backups` down to 2 moves exactly the copies that exist
// one number up, in descending order; only those renames are made, so a large setting costs
// nothing when few backups exist.
void rotate_backups(const char *file) {
  struct stat st;
  if (stat(file, &st) == 0 && !S_ISREG(st.st_mode)) return;
  auto numbered = [file](int n) { return aprintf("%s%s%d", file, ".", n); };
  for (int n : existing_backups(file, opt.backups))
    rename(numbered(n).c_str(), numbered(n + 1).c_str());
  rename(file, numbered(1).c_str());
}

namespace {

// No input-file URL has been seen yet.
bool first_input_file_url = true;

}  // namespace

bool input_file_url(const char *text) {
  if (!first_input_file_url || !text || !url_has_scheme(text)) return false;
  first_input_file_url = false;
  return true;
}

void set_local_file(std::optional<std::string> &file, const std::string &name) {
  if (!opt.outputdocument) {
    file = name;
    return;
  }
  if (output_stream_regular) file = *opt.outputdocument;
}
