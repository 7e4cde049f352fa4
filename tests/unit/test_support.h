// Helpers that several unit-test programs share: capturing the log in memory or in its file,
// standard error on a terminal or on /dev/null, a fixture that keeps settings and the address
// cache to each test, and addresses from their text. Each test program is one translation unit
// and includes this header once.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "host.h"
#include "init.h"
#include "log.h"

// Collects everything logged (messages and debug lines) in memory while it lives.
class LogCapture {
 public:
  LogCapture() : fp_(open_memstream(&buf_, &len_)) { log_set_warc_log_fp(fp_); }
  ~LogCapture() {
    log_set_warc_log_fp(nullptr);
    fclose(fp_);
    free(buf_);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;
  std::string text() {
    fflush(fp_);
    return std::string(buf_, len_);
  }

 private:
  char *buf_ = nullptr;
  size_t len_ = 0;
  FILE *fp_;
};

// The log goes to one file for the whole test program (log_init, once); each capture reads
// what was added to it since the capture began.
class LogFileCapture {
 public:
  LogFileCapture() {
    static const std::string path = open_log();
    // The log stays open to the end of the run; its file goes with the process.
    static const struct remover {
      ~remover() { unlink(path.c_str()); }
    } remove_at_exit;
    path_ = path;
    start_ = read_all().size();
  }
  std::string text() const { return read_all().substr(start_); }

 private:
  static std::string open_log() {
    char name[] = "/tmp/pelmo_unit_log.XXXXXX";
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
};

// Standard error replaced, while it lives, by a pseudo-terminal `cols` columns wide, or by
// /dev/null when `cols` is 0.
class StderrAs {
 public:
  explicit StderrAs(int cols) {
    saved_ = dup(2);
    if (cols > 0) {
      master_ = posix_openpt(O_RDWR | O_NOCTTY);
      grantpt(master_);
      unlockpt(master_);
      int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
      dup2(slave, 2);
      close(slave);
      resize(cols);
    } else {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      close(null);
    }
  }
  ~StderrAs() {
    dup2(saved_, 2);
    close(saved_);
    if (master_ >= 0) close(master_);
  }
  StderrAs(const StderrAs &) = delete;
  StderrAs &operator=(const StderrAs &) = delete;
  void resize(int cols) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = 24;
    ioctl(master_, TIOCSWINSZ, &ws);
  }

 private:
  int saved_ = -1;
  int master_ = -1;
};

// Restores the settings and empties the address cache around each test; messages are shown
// (verbose, not quiet, no debug lines) and host names are taken as they are (no IRI).
class AddressCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    opt.verbose = 1;
    opt.quiet = false;
    opt.iri = false;
    opt.debug = false;
    host_cleanup();
  }
  void TearDown() override {
    host_cleanup();
    opt = saved_;
  }

 private:
  options saved_;
};

// The address written as `text`: IPv6 when it holds a ':', else IPv4.
inline ip_address make_ip(const char *text, int scope = 0) {
  ip_address ip = {};
  ip.family = std::string(text).find(':') == std::string::npos ? AF_INET : AF_INET6;
  EXPECT_EQ(inet_pton(ip.family, text, ip.address), 1) << text;
  ip.scope = scope;
  return ip;
}
