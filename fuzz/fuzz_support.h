// Helpers the fuzz targets share: quiet start-up of the settings and the log, input handed to
// file-reading parsers through an in-memory file, a scratch directory for parsers that write,
// and a memory transport that serves a byte stream to the descriptor layer in pieces of chosen
// sizes. Each target is one translation unit and includes this header once.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "connect.h"
#include "init.h"
#include "log.h"

// Built-in settings, and the log sent to /dev/null so that messages cost little and do not
// flood the fuzzer's output. Call from LLVMFuzzerInitialize or at the start of each input.
inline void fuzz_quiet_start() {
  static bool done = [] {
    defaults();
    exec_name = program_name = "pelmo";
    log_init("/dev/null", false);
    return true;
  }();
  (void)done;
}

// From 1 to `most` piece sizes of 1 to `largest` bytes, for a memory transport to cut its stream
// into.
inline std::vector<size_t> fuzz_piece_sizes(FuzzedDataProvider &in, int most, size_t largest) {
  std::vector<size_t> pieces;
  for (int n = in.ConsumeIntegralInRange<int>(1, most); n > 0; n--)
    pieces.push_back(in.ConsumeIntegralInRange<size_t>(1, largest));
  return pieces;
}

// Aborts with `what` when an invariant the target checks does not hold, so the fuzzer keeps the
// input as a finding.
inline void fuzz_check(bool holds, const char *what) {
  if (holds) return;
  fprintf(stderr, "invariant broken: %s\n", what);
  abort();
}

// As fuzz_check for two texts that must be equal; both are shown when they differ.
inline void fuzz_check_equal(std::string_view a, std::string_view b, const char *what) {
  if (a == b) return;
  auto show = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        out += static_cast<char>(c);
      } else {
        char hex[5];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
      }
    }
    return out;
  };
  fprintf(stderr, "first:  \"%s\"\nsecond: \"%s\"\n", show(a).c_str(), show(b).c_str());
  fuzz_check(false, what);
}

// A file that lives in memory only; path() names it for fopen.
class memory_file {
 public:
  explicit memory_file(std::string_view content) : fd_(memfd_create("fuzz-input", 0)) {
    fuzz_check(fd_ >= 0, "memfd_create");
    for (size_t done = 0; done < content.size();) {
      ssize_t n = write(fd_, content.data() + done, content.size() - done);
      fuzz_check(n > 0, "write to memfd");
      done += static_cast<size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~memory_file() { close(fd_); }
  memory_file(const memory_file &) = delete;
  memory_file &operator=(const memory_file &) = delete;
  const char *path() const { return path_.c_str(); }

 private:
  int fd_;
  std::string path_;
};

// A directory of the process's own for files a parser writes, removed at a normal exit (a
// finding aborts, so it is made under $TMPDIR when set: fuzz-smoke.sh points that at a directory
// it removes); else in /dev/shm when there is one, so that the disk is not worn by the writes.
inline const std::string &fuzz_scratch_dir() {
  static const std::string dir = [] {
    struct stat st;
    const char *tmpdir = getenv("TMPDIR");
    std::string base = tmpdir && *tmpdir                                   ? tmpdir
                       : stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm"
                                                                           : "/tmp";
    std::string name = base + "/pelmo-fuzz.XXXXXX";
    fuzz_check(mkdtemp(name.data()) != nullptr, "mkdtemp");
    return name;
  }();
  static const struct remover {
    ~remover() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove_at_exit;
  return dir;
}

inline std::string read_whole_file(const std::string &path) {
  std::string text;
  FILE *fp = fopen(path.c_str(), "rb");
  if (!fp) return text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, fp)) > 0;) text.append(buf, n);
  fclose(fp);
  return text;
}

// A byte stream served through the descriptor layer: each read or peek sees at most the next
// piece (the sizes cycle through `pieces`; an empty list means everything at once), so that the
// code above is tried with the stream cut at chosen places. The stream ends when the bytes do.
// The descriptor is a real one (from /dev/null), so that no other registration can share it.
class memory_transport {
 public:
  memory_transport(std::string_view bytes, std::vector<size_t> pieces)
      : bytes_(bytes), pieces_(std::move(pieces)), fd_(open("/dev/null", O_RDONLY)) {
    fuzz_check(fd_ >= 0, "open /dev/null");
    static const transport_ops ops = {"memory", read_op, nullptr, poll_op,
                                      peek_op,  nullptr, close_op};
    fd_register_transport(fd_, &ops, this);
  }
  ~memory_transport() { fd_close(fd_); }
  memory_transport(const memory_transport &) = delete;
  memory_transport &operator=(const memory_transport &) = delete;

  int fd() const { return fd_; }
  // Bytes taken by reads so far (peeks do not count).
  size_t consumed() const { return pos_; }

 private:
  int available(int bufsize) const {
    size_t n = bytes_.size() - pos_;
    if (!pieces_.empty()) n = std::min(n, std::max<size_t>(1, pieces_[next_ % pieces_.size()]));
    return static_cast<int>(std::min<size_t>(n, static_cast<size_t>(bufsize)));
  }
  static int read_op(int, char *buf, int bufsize, void *ctx) {
    auto *t = static_cast<memory_transport *>(ctx);
    int n = t->available(bufsize);
    memcpy(buf, t->bytes_.data() + t->pos_, n);
    t->pos_ += n;
    t->next_++;
    return n;
  }
  static int peek_op(int, char *buf, int bufsize, void *ctx) {
    auto *t = static_cast<memory_transport *>(ctx);
    int n = t->available(bufsize);
    memcpy(buf, t->bytes_.data() + t->pos_, n);
    return n;
  }
  static int poll_op(int, double, int, void *) { return 1; }
  static void close_op(int fd, void *) { close(fd); }

  std::string_view bytes_;
  std::vector<size_t> pieces_;
  int fd_;
  size_t pos_ = 0;
  size_t next_ = 0;
};
