// Owning handles for open files, and files created under a name nobody else has. The bottom of the
// base layer: nothing here logs or reads the settings, so that the log can use it too (moving the
// log to "pelmo-log" on SIGHUP creates that file here).
//
// No state; nothing here blocks.
#pragma once

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

// A stdio stream owned by one holder; fclose runs when the holder lets it go. A caller that must
// know whether the close succeeded (the data is on the disk) closes with fclose(p.release()).
struct file_closer {
  void operator()(FILE *fp) const {
    if (fp) fclose(fp);
  }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// A descriptor owned by one holder: `Close` runs once, when the holder lets it go or takes
// another; -1 holds nothing. Closing keeps errno as it was, so that a failure path can give its
// descriptor back before it reports why it failed.
template <void (*Close)(int)>
class basic_unique_fd {
 public:
  basic_unique_fd() = default;
  explicit basic_unique_fd(int fd) : fd_(fd) {}
  basic_unique_fd(basic_unique_fd &&other) noexcept : fd_(other.release()) {}
  basic_unique_fd &operator=(basic_unique_fd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  basic_unique_fd(const basic_unique_fd &) = delete;
  basic_unique_fd &operator=(const basic_unique_fd &) = delete;
  ~basic_unique_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the caller owns it now.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held (when anything is) and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) {
      int saved = errno;
      Close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// close(2), for unique_fd.
void close_descriptor(int fd);
// A plain descriptor (a file, a pipe). Sockets that carry a transport use unique_socket
// (connect.h), which closes through the transport.
using unique_fd = basic_unique_fd<close_descriptor>;

// `path` itself when nothing has that name (a stat that follows symbolic links fails), else `path`
// + "." + the smallest free number from 1.
std::string unique_name(const std::string &path);

// Opens `path` for writing with exclusive creation (fails when it exists), mode bits 0666 before
// the umask; the stream is "wb" when `binary`, else "w". Null with errno set on failure.
FILE *fopen_excl(const char *path, bool binary);

// Creates and opens a file that did not exist, named by unique_name(base), retrying when another
// process takes the name first. On success `*name_out` (if given) receives the name used; on
// failure it is cleared, errno tells why, and the result is null. The caller closes the stream.
FILE *unique_create(const std::string &base, bool binary, std::string *name_out);
