#include "ftp-basic.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connect.h"
#include "ftp-opie.h"
#include "host.h"
#include "init.h"
#include "test_support.h"

namespace {

// A control connection whose server side is scripted: the replies are queued before the call,
// and what the client wrote is read back after it.
class control_pair {
 public:
  control_pair() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    client_ = fds[0];
    server_ = fds[1];
  }
  ~control_pair() {
    if (client_ >= 0) close(client_);
    if (server_ >= 0) close(server_);
  }
  int client() const { return client_; }
  void replies(const std::string &text) { write(server_, text.data(), text.size()); }
  void hang_up() { shutdown(server_, SHUT_WR); }
  // Everything the client sent so far.
  std::string sent() {
    std::string all;
    char buf[4096];
    while (select_fd(server_, 0.05, AWAIT_READABLE) > 0) {
      ssize_t n = read(server_, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, n);
    }
    return all;
  }

 private:
  int client_ = -1, server_ = -1;
};

class FtpBasic : public AddressCacheTest {};

TEST_F(FtpBasic, ReplyEndsOnlyAtCodeAndSpace) {
  control_pair c;
  c.replies("230-Welcome\r\ntext\r\n230-still going\r\n230 Done\r\n200 next\r\n");
  std::string reply;
  EXPECT_EQ(ftp_response(c.client(), &reply), ST_FTP_REPLY_OK);
  EXPECT_EQ(reply, "230 Done");
  EXPECT_EQ(ftp_response(c.client(), &reply), ST_FTP_REPLY_OK);
  EXPECT_EQ(reply, "200 next");
  c.replies("220-cut before its end\n");
  c.hang_up();
  EXPECT_EQ(ftp_response(c.client(), &reply), ST_FTP_BAD_REPLY);

  for (const char *line : {"230 ", "999 x"}) EXPECT_TRUE(ftp_reply_final_p(line)) << line;
  for (const char *line : {"230-", "230", "23 x", "2a0 x", " 230 x", ""})
    EXPECT_FALSE(ftp_reply_final_p(line)) << line;
}

TEST_F(FtpBasic, RequestLineBreaksBecomeSpacesAndPasswordsStayHidden) {
  opt.serverresponse = true;
  LogCapture log;
  EXPECT_EQ(ftp_request("CWD", "a\r\nDELE x"), "CWD a  DELE x\r\n");
  EXPECT_EQ(ftp_request("PASV", std::nullopt), "PASV\r\n");
  EXPECT_EQ(ftp_request("PASS", "sec\nret"), "PASS sec ret\r\n");
  std::string text = log.text();
  EXPECT_NE(text.find("--> CWD a  DELE x\r\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("--> PASS Turtle Power!\n\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("sec"), std::string::npos) << text;

  opt.serverresponse = false;
  opt.debug = true;
  LogCapture debug;
  ftp_request("PASS", "top\nsecret");
  ftp_request("USER", "me\n");
  text = debug.text();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("\n--> PASS Turtle Power!\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Detected newlines in USER"), std::string::npos) << text;
}

TEST_F(FtpBasic, LoginDialogues) {
  struct login_case {
    const char *server;
    retr_status status;
    const char *sent;
  } cases[] = {
      {"220 hi\r\n331 pw\r\n230 ok\r\n", ST_FTP_REPLY_OK, "USER u\r\nPASS p\r\n"},
      {"220 hi\r\n230 no password needed\r\n", ST_FTP_REPLY_OK, "USER u\r\n"},
      {"421 busy\r\n", ST_FTP_SERVER_ERROR, ""},
      {"220 hi\r\n530 go away\r\n", ST_FTP_LOGIN_REFUSED, "USER u\r\n"},
      {"220 hi\r\n331 pw\r\n530 wrong\r\n", ST_FTP_LOGIN_BAD, "USER u\r\nPASS p\r\n"},
      // The challenge's sequence number must be followed by a space: no PASS goes out.
      {"220 hi\r\n331 s/key 99x seed\r\n", ST_FTP_LOGIN_REFUSED, "USER u\r\n"},
  };
  for (const login_case &lc : cases) {
    control_pair c;
    c.replies(lc.server);
    EXPECT_EQ(ftp_login(c.client(), "u", "p"), lc.status) << lc.server;
    EXPECT_EQ(c.sent(), lc.sent) << lc.server;
  }
}

TEST_F(FtpBasic, OneTimePasswordChallengeAnswered) {
  for (const char *challenge : {"331 s/key 99 correct", "331 OPIEKEY 99 correct"}) {
    control_pair c;
    c.replies(std::string("220 hi\r\n") + challenge + "\r\n230 ok\r\n");
    EXPECT_EQ(ftp_login(c.client(), "u", "OTP's are good"), ST_FTP_REPLY_OK);
    EXPECT_EQ(c.sent(), "USER u\r\nPASS LONG IVY JULY AJAR BOND LEE\r\n") << challenge;
  }
  int sequence = -1;
  std::string seed;
  EXPECT_EQ(ftp_parse_skey_challenge("331 s/key 7 Mixed Seed rest", &sequence, &seed), SKEY_FOUND);
  EXPECT_EQ(sequence, 7);
  EXPECT_EQ(seed, "Mixed Seed rest");
  EXPECT_EQ(ftp_parse_skey_challenge("331 Password required", &sequence, &seed), SKEY_NONE);
  EXPECT_EQ(ftp_parse_skey_challenge("331 s/key 12", &sequence, &seed), SKEY_MALFORMED);
}

TEST_F(FtpBasic, PassiveRepliesParsed) {
  struct pasv_case {
    const char *reply;
    bool ok;
    const char *addr;
    int port;
  } pasv[] = {
      {"227 Entering Passive Mode (10,0,0,1,4,1)", true, "10.0.0.1", 1025},
      {"227 Entering Passive Mode 127,0,0,1,200,10.", true, "127.0.0.1", 51210},
      {"227 =(266,0,0,1,0,21)", true, "10.0.0.1", 21},  // digits wrap at 8 bits
      {"227 Entering Passive Mode (10,0,0,1,4)", false, nullptr, 0},
      {"227 Entering Passive Mode", false, nullptr, 0},
      {"227", false, nullptr, 0},
  };
  for (const pasv_case &pc : pasv) {
    ip_address addr{};
    int port = -1;
    ASSERT_EQ(ftp_parse_pasv(pc.reply, &addr, &port), pc.ok) << pc.reply;
    if (!pc.ok) continue;
    EXPECT_EQ(std::string(print_address(&addr)), pc.addr) << pc.reply;
    EXPECT_EQ(port, pc.port) << pc.reply;
  }

  struct lpsv_case {
    const char *reply;
    bool ok;
    const char *addr;
    int port;
  } lpsv[] = {
      {"228 Entering Long Passive Mode (4,4,192,168,0,9,2,4,1)", true, "192.168.0.9", 1025},
      {"228 (6,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,0,21)", true, "::1", 21},
      {"228 (5,4,192,168,0,9,2,4,1)", false, nullptr, 0},
      {"228 (4,16,192,168,0,9,2,4,1)", false, nullptr, 0},
      {"228 (4,4,192,168,0,9,3,4,1)", false, nullptr, 0},
      {"228 (4,4,192,168,0,9,2,4)", false, nullptr, 0},
  };
  for (const lpsv_case &lc : lpsv) {
    ip_address addr{};
    int port = -1;
    ASSERT_EQ(ftp_parse_lpsv(lc.reply, &addr, &port), lc.ok) << lc.reply;
    if (!lc.ok) continue;
    EXPECT_EQ(std::string(print_address(&addr)), lc.addr) << lc.reply;
    EXPECT_EQ(port, lc.port) << lc.reply;
  }

  struct epsv_case {
    const char *reply;
    int port;  // -1: unparsable
  } epsv[] = {
      {"229 Entering Extended Passive Mode (|||6446|)", 6446},
      {"229 ok (!!!21!)", 21},
      {"229 Entering Extended Passive Mode (|||6446)", -1},
      {"229 (||6446|)", -1},
      {"229 ( 6446 )", -1},
      {"229 no parenthesis", -1},
      {"229 (|||65535|)", 65535},
      {"229 (|||67283|)", -1},  // would wrap to another port
      {"229 (|||99999999999|)", -1},
  };
  for (const epsv_case &ec : epsv) {
    int port = -1;
    EXPECT_EQ(ftp_parse_epsv(ec.reply, &port), ec.port != -1) << ec.reply;
    if (ec.port != -1) {
      EXPECT_EQ(port, ec.port) << ec.reply;
    }
  }
}

TEST_F(FtpBasic, ActiveArguments) {
  ip_address v4 = make_ip("192.168.1.2");
  ip_address v6 = make_ip("2001:db8::7");
  EXPECT_EQ(ip_address_to_port_repr(v4, 1025), "192,168,1,2,4,1");
  EXPECT_EQ(ip_address_to_lprt_repr(v4, 1025), "4,4,192,168,1,2,2,4,1");
  EXPECT_EQ(ip_address_to_lprt_repr(v6, 21), "6,16,32,1,13,184,0,0,0,0,0,0,0,0,0,0,0,7,2,0,21");
  EXPECT_EQ(ip_address_to_eprt_repr(v4, 1025), "|1|192.168.1.2|1025|");
  EXPECT_EQ(ip_address_to_eprt_repr(v6, 21), "|2|2001:db8::7|21|");
}

TEST_F(FtpBasic, SystemTypes) {
  struct syst_case {
    const char *reply;
    ftp_server_type server;
    ftp_unix_type unix_type;
  } cases[] = {
      {"215 UNIX Type: L8", SERVER_UNIX, UNIX_L8},
      {"215 unix type: l8 Version: BSD", SERVER_UNIX, UNIX_L8},
      {"215 UNIX MultiNet Unix Emulation V5.3(93)", SERVER_UNIX, UNIX_MULTINET},
      {"215 UNIX Type: A N", SERVER_UNIX, UNIX_OTHER},
      {"215 Windows_NT", SERVER_WINNT, UNIX_OTHER},
      {"215 WINDOWS2000 version 5", SERVER_WINNT, UNIX_OTHER},
      {"215 VMS system type.", SERVER_VMS, UNIX_OTHER},
      {"215 MACOS Peter's Server", SERVER_MACOS, UNIX_OTHER},
      {"215 OS/400 is the remote operating system.", SERVER_OS400, UNIX_OTHER},
      {"215 NETWARE", SERVER_OTHER, UNIX_OTHER},
      {"215", SERVER_OTHER, UNIX_OTHER},
  };
  for (const syst_case &sc : cases) {
    ftp_server_type server = SERVER_UNIX;
    ftp_unix_type unix_type = UNIX_L8;
    ftp_parse_syst(sc.reply, &server, &unix_type);
    EXPECT_EQ(server, sc.server) << sc.reply;
    EXPECT_EQ(unix_type, sc.unix_type) << sc.reply;
  }
}

TEST_F(FtpBasic, ReplyValues) {
  EXPECT_EQ(ftp_parse_pwd("257 \"/home/u\" is the current directory"), "/home/u");
  EXPECT_EQ(ftp_parse_pwd("257 \"DISK$USER:[PELMO]\""), "DISK$USER:[PELMO]");
  EXPECT_EQ(ftp_parse_pwd("257 no quotes"), std::nullopt);
  EXPECT_EQ(ftp_parse_pwd("257 \"\""), std::nullopt);

  EXPECT_EQ(ftp_parse_size("213 1234"), 1234);
  EXPECT_EQ(ftp_parse_size("213 8589934592"), 8589934592LL);
  EXPECT_EQ(ftp_parse_size("550 No such file"), 0);
  EXPECT_EQ(ftp_parse_size("213 99999999999999999999999"), 0);
  EXPECT_EQ(ftp_parse_size("213 -5"), 0);

  EXPECT_EQ(ftp_process_type(std::nullopt), 'I');
  EXPECT_EQ(ftp_process_type(std::string("type=a")), 'A');
  EXPECT_EQ(ftp_process_type(std::string("TYPE=i")), 'I');
  EXPECT_EQ(ftp_process_type(std::string("type=")), 'I');
  EXPECT_EQ(ftp_process_type(std::string("mode=a")), 'I');

  EXPECT_EQ(ftp_expected_bytes("150 Opening BINARY mode data connection for f (1234 bytes)."),
            1234);
  EXPECT_EQ(ftp_expected_bytes("150 for f(x) (77  Bytes)"), 77);
  EXPECT_EQ(ftp_expected_bytes("150 (12 files) (3 kb)"), 0);
  EXPECT_EQ(ftp_expected_bytes("226 Transfer complete."), 0);
  // A count too large saturates (it used to overflow on the way).
  EXPECT_EQ(ftp_expected_bytes("150 (88888888888888888888 bytes)"), INT64_MAX / 10);
  EXPECT_EQ(ftp_expected_bytes("150 (922337203685477580 bytes)"), INT64_MAX / 10);
  EXPECT_EQ(ftp_expected_bytes("150 (92233720368547757 bytes)"), 92233720368547757);
}

TEST_F(FtpBasic, CommandStatuses) {
  struct command_case {
    const char *reply;
    retr_status (*run)(int fd);
    retr_status status;
  } cases[] = {
      {"250 ok\r\n", [](int fd) { return ftp_cwd(fd, "d"); }, ST_FTP_REPLY_OK},
      {"550 no\r\n", [](int fd) { return ftp_cwd(fd, "d"); }, ST_FTP_NO_SUCH},
      {"421 bye\r\n", [](int fd) { return ftp_cwd(fd, "d"); }, ST_FTP_BAD_REPLY},
      {"350 ok\r\n", [](int fd) { return ftp_rest(fd, 5); }, ST_FTP_REPLY_OK},
      {"502 no\r\n", [](int fd) { return ftp_rest(fd, 5); }, ST_FTP_REST_FAILED},
      {"150 ok\r\n", [](int fd) { return ftp_retr(fd, "f"); }, ST_FTP_REPLY_OK},
      {"550 no\r\n", [](int fd) { return ftp_retr(fd, "f"); }, ST_FTP_NO_SUCH},
      {"425 no\r\n", [](int fd) { return ftp_retr(fd, "f"); }, ST_FTP_BAD_REPLY},
      {"504 no\r\n", [](int fd) { return ftp_type(fd, 'A'); }, ST_FTP_BAD_TYPE},
      {"502 no\r\n",
       [](int fd) {
         ip_address a;
         int p;
         return ftp_pasv(fd, &a, &p);
       },
       ST_FTP_PASV_REFUSED},
      {"227 odd\r\n",
       [](int fd) {
         ip_address a;
         int p;
         return ftp_pasv(fd, &a, &p);
       },
       ST_FTP_PASV_UNPARSABLE},
      {"", [](int fd) { return ftp_cwd(fd, "d"); }, ST_FTP_BAD_REPLY},
  };
  for (const command_case &cc : cases) {
    control_pair c;
    c.replies(cc.reply);
    if (!*cc.reply) c.hang_up();
    EXPECT_EQ(cc.run(c.client()), cc.status) << cc.reply;
  }
}

TEST_F(FtpBasic, ListTriesBothFormsAsAllowed) {
  struct list_case {
    const char *server;
    bool skip_dash_a, skip_plain;
    retr_status status;
    bool dash_a_used;
    const char *sent;
  } cases[] = {
      {"150 ok\r\n", false, false, ST_FTP_REPLY_OK, true, "LIST -a\r\n"},
      {"500 what\r\n150 ok\r\n", false, false, ST_FTP_REPLY_OK, false, "LIST -a\r\nLIST\r\n"},
      {"150 ok\r\n", true, false, ST_FTP_REPLY_OK, false, "LIST\r\n"},
      {"550 none\r\n", false, true, ST_FTP_NO_SUCH, false, "LIST -a\r\n"},
      {"500 what\r\n425 no\r\n", false, false, ST_FTP_BAD_REPLY, false, "LIST -a\r\nLIST\r\n"},
  };
  for (const list_case &lc : cases) {
    control_pair c;
    c.replies(lc.server);
    bool used = !lc.dash_a_used;
    EXPECT_EQ(ftp_list(c.client(), nullptr, lc.skip_dash_a, lc.skip_plain, &used), lc.status)
        << lc.server;
    if (lc.status == ST_FTP_REPLY_OK) {
      EXPECT_EQ(used, lc.dash_a_used) << lc.server;
    }
    EXPECT_EQ(c.sent(), lc.sent) << lc.server;
  }
}

}  // namespace
