/*
 * Checks which names in a listing count as insecure, then runs FTP retrievals against a small
 * server on loopback and looks at what reaches the archive. The fixture points the global options,
 * the working directory and the run recorder at test state; fetch then calls ftp_loop on the
 * test's thread while the server's own thread answers commands and sends data. The two threads
 * meet through sockets and one stop flag. A server handles a single control connection, so a
 * retrieval that connects needs a server of its own.
 */
#include "ftp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "recorder.h"
#include "test_support.h"
#include "url.h"

namespace {

// A leading slash or a whole path component equal to ".." makes a name insecure, wherever the
// component stands. Dots inside a longer component, as in "a..b" or "...", are ordinary
// characters.
TEST(FtpTraversal, InsecureListedNames) {
  for (const char *name : {"/etc/passwd", "..", "../etc/passwd", "a/../../b", "a/..", "/"})
    EXPECT_TRUE(has_insecure_name_p(name)) << name;
  for (const char *name : {"file", "..hidden", "a..b", "dir/file", "...", "a/.../b"})
    EXPECT_FALSE(has_insecure_name_p(name)) << name;
}

// ---------------------------------------------------------------------------------------------
// The archive's view of an FTP retrieval

// A scripted FTP server on 127.0.0.1 for one session: it logs in anyone, serves the one file
// `/f` (RETR, SIZE) and a listing of it (LIST), passively (PASV).
class TinyFtpServer {
 public:
  // The socket is listening before the thread starts, so port() is valid at once and an early
  // client waits in the backlog.
  explicit TinyFtpServer(std::string content) : content_(std::move(content)) {
    listener_ = listen_on(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The listener is closed after the join because serve() may still be polling it. A session
  // blocked in recv does not look at stop_, so the client must have quit or closed its control
  // connection for the join to return.
  ~TinyFtpServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  static int listen_on(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the kernel pick a free one, which getsockname reads back after bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      abort();
    *port = ntohs(addr.sin_port);
    return fd;
  }
  // Waits for a connection on `fd` while the server runs; -1 when it is stopped.
  int accept_one(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms limit brings the loop back to stop_; a plain accept would block for good if no
      // client came.
      if (poll(&p, 1, 50) > 0) return accept(fd, nullptr, nullptr);
    }
    return -1;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an ignored error; SIGPIPE would end the
  // whole test program.
  static void say(int fd, const std::string &text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  static bool read_line(int fd, std::string *line) {
    line->clear();
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
      if (c == '\n') return true;
      if (c != '\r') *line += c;
    }
    return false;
  }
  // Sends `data` over the passive connection and says how it went.
  void send_data(int control, const std::string &data) {
    // The client may connect before or after this reply, since the data listener has been open
    // since PASV.
    say(control, "150 Opening data connection.\r\n");
    int fd = accept_one(data_listener_);
    if (fd >= 0) {
      say(fd, data);
      // Closing the connection is what marks the end of the data, so it comes before the 226
      // reply.
      close(fd);
    }
    close(data_listener_);
    data_listener_ = -1;
    say(control, "226 Transfer complete.\r\n");
  }
  void serve() {
    int control = accept_one(listener_);
    if (control < 0) return;
    say(control, "220 ready\r\n");
    std::string line;
    while (!stop_ && read_line(control, &line)) {
      // For a verb without an argument find gives npos and substr takes the whole line. Arguments
      // are ignored, so RETR of any path sends the same content.
      std::string verb = line.substr(0, line.find(' '));
      if (verb == "USER") {
        say(control, "331 Password, please.\r\n");
      } else if (verb == "PASS") {
        say(control, "230 Logged in.\r\n");
      } else if (verb == "SYST") {
        say(control, "215 UNIX Type: L8\r\n");
      } else if (verb == "PWD") {
        say(control, "257 \"/\" is the directory.\r\n");
      } else if (verb == "TYPE" || verb == "CWD") {
        say(control, "200 OK.\r\n");
      } else if (verb == "SIZE") {
        say(control, "213 " + std::to_string(content_.size()) + "\r\n");
      } else if (verb == "PASV") {
        int data_port;
        data_listener_ = listen_on(&data_port);
        // The port travels as two decimal bytes, high one first: 50000 is sent as 195,80.
        say(control, "227 Entering Passive Mode (127,0,0,1," + std::to_string(data_port / 256) +
                         "," + std::to_string(data_port % 256) + ")\r\n");
      } else if (verb == "RETR") {
        send_data(control, content_);
      } else if (verb == "LIST") {
        send_data(control, "-rw-r--r--   1 u  g  " + std::to_string(content_.size()) +
                               " Jan  1  2020 f\r\n");
      } else if (verb == "QUIT") {
        say(control, "221 Bye.\r\n");
        break;
      } else {
        say(control, "502 Not here.\r\n");
      }
    }
    close(control);
  }

  std::string content_;
  int listener_ = -1;
  int data_listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FtpRecorded : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    opt.quiet = getenv("FTPDEBUG") == nullptr;
    opt.verbose = getenv("FTPDEBUG") != nullptr;
    opt.tries = 1;
    opt.netrc = false;
    opt.showprogress = false;
    opt.readtimeout = 10;
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char name[] = "/tmp/pelmo-ftp-XXXXXX";
    ASSERT_TRUE(mkdtemp(name));
    dir_ = name;
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    set_run_recorder(archive.get());
  }
  // The recorder is detached first because it belongs to the fixture and dies with it. The working
  // directory is left before it is deleted.
  void TearDown() override {
    set_run_recorder(nullptr);
    EXPECT_EQ(chdir(old_cwd_), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    opt = saved_;
  }
  retr_status fetch(const std::string &text) {
    std::unique_ptr<url> u = url_parse(text, nullptr, nullptr, true);
    if (!u) return ST_BAD_URL;
    std::optional<std::string> local_file;
    int dt = 0;
    return ftp_loop(*u, &local_file, &dt, nullptr, false, true);
  }
  static std::string slurp(const char *name) {
    std::ifstream in(name, std::ios::binary);
    // The marker tells an absent file from an empty one.
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "(missing)";
  }

  RecordingRecorder archive;
  options saved_;
  std::string dir_;
  char old_cwd_[4096];
};

// A downloaded file is one resource record with the file's bytes; a listing is not archived.
TEST_F(FtpRecorded, FileIsOneResourceRecordAndAListingNone) {
  {
    TinyFtpServer server("hello");
    std::string where = "ftp://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(fetch(where + "/f"), ST_OK);
    EXPECT_EQ(slurp("f"), "hello");
    ASSERT_EQ(archive.records.size(), 1u);
    EXPECT_EQ(archive.records[0].head, "");
    EXPECT_EQ(archive.records[0].payload, "hello");
    // The first file of a connection carries the server's address too.
    EXPECT_EQ(archive.records[0].end, "resource " + where + "/f peer 127.0.0.1");
  }
  archive.records.clear();
  TinyFtpServer server("hello");
  EXPECT_EQ(fetch("ftp://127.0.0.1:" + std::to_string(server.port()) + "/"), ST_OK);
  // The listing does reach the disk, so the empty archive below is not due to a failed retrieval.
  EXPECT_NE(slurp("index.html"), "(missing)");
  EXPECT_TRUE(archive.records.empty()) << archive.records.size();
}

// A record that cannot be written ends the retrieval with the archive's status.
TEST_F(FtpRecorded, ArchiveFailureIsTheRetrievalsStatus) {
  TinyFtpServer server("hello");
  archive.end_result = ST_WARC_WRITE_FAILED;
  EXPECT_EQ(fetch("ftp://127.0.0.1:" + std::to_string(server.port()) + "/f"), ST_WARC_WRITE_FAILED);
  // With this back to ST_OK, the next status can come only from opening the record.
  archive.end_result = ST_OK;
  archive.open_result = ST_WARC_TEMP_OPEN_FAILED;
  archive.records.clear();
  EXPECT_EQ(fetch("ftp://127.0.0.1:1/f"), ST_WARC_TEMP_OPEN_FAILED);  // before any connection
}

}  // namespace
