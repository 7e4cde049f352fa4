// Helpers that several unit-test programs share: capturing the log in memory or in its file,
// standard error on a terminal or on /dev/null, a fixture that keeps settings and the address
// cache to each test, addresses from their text, a recorder that keeps what an exchange hands
// it, a scripted HTTP server on 127.0.0.1, and scratch directories. Each test program is one
// translation unit and includes this header once.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "init.h"
#include "log.h"
#include "recorder.h"

// Collects everything logged (messages and debug lines) in memory while it lives.
class LogCapture {
 public:
  LogCapture() : fp_(open_memstream(&buf_, &len_)) { log_set_test_copy_fp(fp_); }
  ~LogCapture() {
    log_set_test_copy_fp(nullptr);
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

// Restores the settings around each test; no progress indicator, and reads time out after 10 s
// so that a test that hangs fails.
class TransferSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    opt.showprogress = false;
    opt.readtimeout = 10;
  }
  void TearDown() override { opt = saved_; }
  options saved_;
};

// A recorder that keeps every record in memory, and can be told to refuse.
class RecordingRecorder {
 public:
  struct record {
    std::string opened_by;  // "request", "response", or "" for bytes that came without an opening
    std::string head;
    std::string payload;
    std::string end;  // the summary as text, once ended
  };
  std::vector<record> records;
  retr_status open_result = ST_OK;  // what request_sent and response_head return
  retr_status end_result = ST_OK;   // what end_record returns
  bool refuse_bytes = false;        // body_bytes fails with ENOSPC

  RecordingRecorder() : rec_{&ops_, this} {}
  RecordingRecorder(const RecordingRecorder &) = delete;
  RecordingRecorder &operator=(const RecordingRecorder &) = delete;
  const recorder *get() const { return &rec_; }
  // Every payload byte, of all records in order.
  std::string payload() const {
    std::string all;
    for (const record &r : records) all += r.payload;
    return all;
  }

 private:
  static RecordingRecorder &self(void *ctx) { return *static_cast<RecordingRecorder *>(ctx); }
  static retr_status open(void *ctx, const char *by, std::string_view head) {
    RecordingRecorder &r = self(ctx);
    r.records.push_back({by, std::string(head), "", ""});
    return r.open_result;
  }
  static retr_status request_sent(void *ctx, std::string_view head) {
    return open(ctx, "request", head);
  }
  static retr_status response_head(void *ctx, std::string_view head) {
    return open(ctx, "response", head);
  }
  static bool body_bytes(void *ctx, const char *data, size_t size) {
    RecordingRecorder &r = self(ctx);
    if (r.refuse_bytes) {
      errno = ENOSPC;
      return false;
    }
    if (r.records.empty()) r.records.push_back({});
    r.records.back().payload.append(data, size);
    return true;
  }
  static retr_status end_record(void *ctx, const record_summary &s) {
    RecordingRecorder &r = self(ctx);
    static const char *const kinds[] = {"request", "response", "resource"};
    std::string text = std::string(kinds[s.kind]) + " " + (s.url ? s.url : "-") + " peer " +
                       (s.peer ? print_address(s.peer) : "-");
    if (s.kind == RECORD_RESPONSE)
      text += " " + std::to_string(s.status_code) + " " + (s.content_type ? s.content_type : "-") +
              " " + (s.location ? s.location : "-");
    if (r.records.empty()) r.records.push_back({});
    r.records.back().end = text;
    return r.end_result;
  }
  static constexpr recorder_ops ops_ = {"recording", request_sent, response_head, body_bytes,
                                        end_record};
  recorder rec_;
};

// A fresh directory under /tmp, removed with everything in it when this goes.
class TempDirectory {
 public:
  TempDirectory() {
    char name[] = "/tmp/pelmo-test-XXXXXX";
    if (!mkdtemp(name)) abort();
    path_ = name;
  }
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory &) = delete;
  TempDirectory &operator=(const TempDirectory &) = delete;
  const std::string &path() const { return path_; }
  std::string path(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A fresh directory that is the current directory while this lives.
class ScratchDir {
 public:
  ScratchDir() {
    char buf[4096];
    if (!getcwd(buf, sizeof buf) || chdir(dir_.path().c_str()) != 0) abort();
    old_ = buf;
  }
  ~ScratchDir() {
    if (chdir(old_.c_str()) != 0) abort();
  }
  static void touch(const std::string &name) { std::ofstream(name) << "x"; }

 private:
  TempDirectory dir_;
  std::string old_;
};

// The address written as `text`: IPv6 when it holds a ':', else IPv4.
inline ip_address make_ip(const char *text, int scope = 0) {
  ip_address ip = {};
  ip.family = std::string(text).find(':') == std::string::npos ? AF_INET : AF_INET6;
  EXPECT_EQ(inet_pton(ip.family, text, ip.address), 1) << text;
  ip.scope = scope;
  return ip;
}

// An HTTP server on 127.0.0.1 answering each request with the reply scripted for its target
// (404 otherwise) and closing the connection after it, or with `hold_open` only once the client
// has closed it. Records the request heads and bodies.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::map<std::string, std::string> replies, bool hold_open = false)
      : replies_(std::move(replies)), hold_open_(hold_open) {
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
      if (hold_open_) wait_for_close(fd);
      close(fd);
    }
  }
  void wait_for_close(int fd) {
    char buf[512];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && recv(fd, buf, sizeof buf, 0) <= 0) return;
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
  bool hold_open_ = false;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};
