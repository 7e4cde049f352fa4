/*
 * Exercises the HTTP message layer: building and sending requests, reading a response head from a
 * socket, splitting it into lines, parsing header values and skipping short bodies. The socket
 * tests run over a local pair: the peer's bytes are usually queued first, the call under test
 * works on one end, and what it sent or left unread is then compared. The parsing tests mostly
 * walk tables of input and expected result, and name the input in the failure message so that a
 * broken row can be found. Where a function reports through output arguments, these often start
 * with a marker value, so that a call which wrongly sets or leaves them shows up.
 */
#include "http-message.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "init.h"
#include "test_support.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Fixtures

// Both ends of a local stream connection. The test writes the peer's bytes up front (they fit in
// the socket buffer) and reads what the code under test sent or left unread.
class Wire {
 public:
  // A failed socketpair aborts the whole run, because gtest's fatal assertions return from the
  // enclosing function and do not compile in a constructor.
  Wire() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    ours_ = fds[0];
    theirs_ = fds[1];
  }
  // peer_writes may have closed the peer's end already and set it to -1. Without that check the
  // number would be closed twice, and the second close could hit an unrelated descriptor that had
  // been given the same number.
  ~Wire() {
    close(ours_);
    if (theirs_ >= 0) close(theirs_);
  }
  int fd() const { return ours_; }
  // One write call has to take the whole string, so this suits only amounts that fit in the socket
  // buffer; a larger one would block, as nobody reads the other end yet. A failed assertion
  // returns from this method only, and the test itself goes on. With then_close the reader meets
  // end of file after the queued bytes, which tests of cut or finished answers need.
  void peer_writes(const std::string &bytes, bool then_close = false) {
    ASSERT_EQ(write(theirs_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (then_close) {
      close(theirs_);
      theirs_ = -1;
    }
  }
  // Everything queued on one side without waiting.
  static std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      // MSG_DONTWAIT turns an empty queue into an error return, so the loop ends both at end of
      // file (0) and when nothing more is queued (-1).
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }
  // After then_close there is no peer descriptor left: recv on -1 fails and the result is an empty
  // string.
  std::string peer_received() { return drain(theirs_); }
  std::string left_unread() { return drain(ours_); }

 private:
  int ours_ = -1;
  int theirs_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Requests

TEST(Request, SerialisesRequestLineAndHeadersInInsertionOrder) {
  request req = request_new("GET", "/dir/a.txt?x=1");
  request_set_header(req, "Referer", "http://h/");
  request_set_header(req, "User-Agent", "first");
  request_set_header(req, "Accept", "*/*");
  request_set_header(req, "user-agent", "second");  // replaced in place, any case
  request_set_header(req, "Host", "h:8080");
  // A replacement brings its own spelling of the name along with the value: "user-agent: second"
  // stands in the second place, where "User-Agent: first" was.
  EXPECT_EQ(request_text(req),
            "GET /dir/a.txt?x=1 HTTP/1.1\r\n"
            "Referer: http://h/\r\n"
            "user-agent: second\r\n"
            "Accept: */*\r\n"
            "Host: h:8080\r\n"
            "\r\n");
}

// A value of std::nullopt leaves the request as it was, so B is not stored and removing it returns
// false. Removing "c" finds "C" in spite of the case, and A and D keep their order around the gap.
TEST(Request, MissingValueAddsNothingAndRemoveKeepsOrder) {
  request req = request_new("HEAD", "/");
  request_set_header(req, "A", "1");
  request_set_header(req, "B", std::nullopt);
  request_set_header(req, "C", "3");
  request_set_header(req, "D", "4");
  EXPECT_TRUE(request_remove_header(req, "c"));
  EXPECT_FALSE(request_remove_header(req, "B"));
  EXPECT_EQ(request_text(req), "HEAD / HTTP/1.1\r\nA: 1\r\nD: 4\r\n\r\n");
}

TEST(Request, UserHeaderLines) {
  struct row {
    const char *line;
    const char *text;  // the headers after request line, or "" when the line is ignored
  } rows[] = {
      {"X-Test:   value", "X-Test: value\r\n"},
      {"X-Empty:", "X-Empty: \r\n"},
      {"X-Colon: a:b", "X-Colon: a:b\r\n"},
      {"NoColon", ""},
  };
  // Only the first colon splits the line, so the value "a:b" stays whole. Blanks after that colon
  // are dropped and a single one is written back, which is why "X-Empty:" comes out as "X-Empty: "
  // with a trailing space.
  for (const row &r : rows) {
    request req = request_new("GET", "/");
    request_set_user_header(req, r.line);
    EXPECT_EQ(request_text(req), std::string("GET / HTTP/1.1\r\n") + r.text + "\r\n") << r.line;
  }
  // A user header replaces a built-in one where it stands.
  request req = request_new("GET", "/");
  request_set_header(req, "User-Agent", "built-in");
  request_set_header(req, "Accept", "*/*");
  request_set_user_header(req, "user-agent: mine");
  EXPECT_EQ(request_text(req), "GET / HTTP/1.1\r\nuser-agent: mine\r\nAccept: */*\r\n\r\n");
}

TEST(Request, LineBreaksFromOutsideNeverStartNewLines) {
  // CR and LF are dropped and the text on both sides is joined, so the target "/a\r\nX-Injected:
  // 1" becomes "/aX-Injected: 1" and stays within the request line. The same holds for the method,
  // header names and values, and user header lines.
  request req = request_new("GET\r\n", "/a\r\nX-Injected: 1");
  request_set_header(req, "Referer", "http://h/\r\nX-Evil: 1\r\n\r\nGET /other HTTP/1.1");
  request_set_user_header(req, "X-User: a\nb");
  request_set_header(req, "Bad\r\nName", "v");
  std::string text = request_text(req);
  EXPECT_EQ(text,
            "GET /aX-Injected: 1 HTTP/1.1\r\n"
            "Referer: http://h/X-Evil: 1GET /other HTTP/1.1\r\n"
            "X-User: ab\r\n"
            "BadName: v\r\n"
            "\r\n");
}

TEST(Request, SendWritesExactlyTheText) {
  Wire wire;
  request req = request_new("POST", "/form");
  request_set_header(req, "Content-Length", "3");
  // With nullptr as recorder the request goes to the socket alone. Content-Length announces a
  // body, but request_send writes only the head; body_file_send is a separate call.
  ASSERT_EQ(request_send(req, wire.fd(), nullptr), ST_OK);
  EXPECT_EQ(wire.peer_received(), "POST /form HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
}

// The recorder gets the request exactly as sent and each block of a body file; its refusals come
// back as the caller's failure.
TEST(Request, RecorderGetsTheBytesAsSent) {
  ScratchDir dir;
  std::ofstream("body") << std::string(9000, 'b');
  Wire wire;
  request req = request_new("PUT", "/f");
  RecordingRecorder archive;
  ASSERT_EQ(request_send(req, wire.fd(), archive.get()), ST_OK);
  ASSERT_EQ(body_file_send(wire.fd(), "body", 9000, archive.get()), 0);
  std::string sent = wire.peer_received();
  // Both calls feed one record: request_send opens it and stores the head, and body_file_send adds
  // the 9000 file bytes as payload. Head plus payload must therefore equal what the socket
  // received.
  ASSERT_EQ(archive.records.size(), 1u);
  EXPECT_EQ(archive.records[0].opened_by, "request");
  EXPECT_EQ(archive.records[0].head + archive.records[0].payload, sent);
  EXPECT_EQ(archive.records[0].head, "PUT /f HTTP/1.1\r\n\r\n");

  // A refusal to open comes back as the recorder's own status, while refused bytes make
  // body_file_send return -2. That differs from the -1 it gives for a missing or short file, so
  // the caller can tell the two causes apart.
  archive.open_result = ST_WARC_TEMP_OPEN_FAILED;
  EXPECT_EQ(request_send(req, wire.fd(), archive.get()), ST_WARC_TEMP_OPEN_FAILED);
  archive.refuse_bytes = true;
  EXPECT_EQ(body_file_send(wire.fd(), "body", 9000, archive.get()), -2);
}

// The size argument, not the file's length, decides how much goes out. The file holds 10004 bytes:
// 10004 sends all of it, 9000 sends just the beginning, and 20000 cannot be met, so the call fails
// with -1 and EINVAL.
TEST(Request, BodyFileSendsThePromisedBytesOrFails) {
  ScratchDir dir;
  std::ofstream("body") << std::string(10000, 'b') << "tail";
  {
    Wire wire;
    ASSERT_EQ(body_file_send(wire.fd(), "body", 10004, nullptr), 0);
    EXPECT_EQ(wire.peer_received(), std::string(10000, 'b') + "tail");
  }
  {
    Wire wire;
    ASSERT_EQ(body_file_send(wire.fd(), "body", 9000, nullptr), 0);
    EXPECT_EQ(wire.peer_received().size(), 9000u);
  }
  {
    Wire wire;
    // Cleared so that the EINVAL checked below can only have been set by the call.
    errno = 0;
    EXPECT_EQ(body_file_send(wire.fd(), "body", 20000, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  Wire wire;
  EXPECT_EQ(body_file_send(wire.fd(), "missing", 1, nullptr), -1);
}

// ---------------------------------------------------------------------------------------------
// Reading and splitting heads

TEST(ResponseHead, StopsAtTheBlankLineAndLeavesTheBody) {
  Wire wire;
  wire.peer_writes("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true);
  std::optional<std::string> head = read_http_response_head(wire.fd());
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  // The five body bytes must still be in the socket for whoever reads the body, so the head reader
  // may not take anything past the blank line.
  EXPECT_EQ(wire.left_unread(), "hello");
}

TEST(ResponseHead, BareNewlinesEndTheHeadToo) {
  Wire wire;
  wire.peer_writes("HTTP/1.0 200 OK\nA: b\n\nbody", true);
  std::optional<std::string> head = read_http_response_head(wire.fd());
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "HTTP/1.0 200 OK\nA: b\n\n");
  EXPECT_EQ(wire.left_unread(), "body");
}

TEST(ResponseHead, AnswerWithoutHeadIsHttp09AndNothingIsConsumed) {
  Wire wire;
  wire.peer_writes("<html>hi</html>", true);
  std::optional<std::string> head = read_http_response_head(wire.fd());
  // An empty string and nullopt mean different things here: the first says that an answer came but
  // does not begin with a head, the second that reading failed. The bytes stay queued because they
  // already belong to the body, and the empty head then yields status 200 with a fixed reason.
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "");
  EXPECT_EQ(wire.left_unread(), "<html>hi</html>");
  std::string reason;
  EXPECT_EQ(resp_status(resp_new(*head), &reason), 200);
  EXPECT_EQ(reason, "No headers, assuming HTTP/0.9");
}

TEST(ResponseHead, ClosedBeforeAnyByteAndOverlongHeadAreTold) {
  {
    Wire wire;
    wire.peer_writes("", true);
    // A marker: the reader has to set errno to 0 itself, which is how a peer that closed without
    // sending a byte is told from a real error.
    errno = EINVAL;
    EXPECT_FALSE(read_http_response_head(wire.fd()));
    EXPECT_EQ(errno, 0);
  }
  // The peer writes from a thread: the head is larger than the socket buffer.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The head is 20 bytes of start plus 70000 of value and has no blank line, so the reader must
  // give up at its size limit with ENOMEM.
  std::thread writer([fd = fds[1]] {
    std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a');
    size_t done = 0;
    while (done < big.size()) {
      // The reader may stop early, so MSG_NOSIGNAL is needed: a send to a closed connection then
      // returns an error and does not raise SIGPIPE, which would kill the test program. The loop
      // also copes with partial sends.
      ssize_t n = send(fd, big.data() + done, big.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += n;
    }
    // Gives the reader an end of file, so that a reader without a size limit would fail the errno
    // check and not wait for more bytes.
    shutdown(fd, SHUT_WR);
  });
  errno = 0;
  EXPECT_FALSE(read_http_response_head(fds[0]));
  EXPECT_EQ(errno, ENOMEM);
  // The writer may still be blocked on a full buffer. Shutting down the reading end wakes it up,
  // so this has to come before join, and the descriptors may be closed only after join, since the
  // thread uses one of them.
  shutdown(fds[0], SHUT_RDWR);
  writer.join();
  close(fds[0]);
  close(fds[1]);
}

TEST(ResponseLines, ContinuationLinesBelongToTheirHeader) {
  std::string head = "HTTP/1.1 200 OK\r\nA: 1\r\n  2\r\nB: 3\r\n\r\n";
  response resp = resp_new(head);
  // Each entry is the offset at which a line starts, and the last one marks where the headers end.
  // The continuation "  2" gets no entry of its own, so the value of A runs up to the start of B.
  ASSERT_EQ(resp.lines.size(), 4u);  // status, A, B, end
  EXPECT_EQ(resp.lines[0], 0u);
  EXPECT_EQ(head.substr(resp.lines[1], 2), "A:");
  EXPECT_EQ(head.substr(resp.lines[2], 2), "B:");
  EXPECT_EQ(head.substr(resp.lines[3]), "\r\n");
  std::string_view value;
  ASSERT_TRUE(resp_header_get(resp, "a", &value));
  // The line break inside a folded value is kept as received; blanks are trimmed only at its two
  // ends.
  EXPECT_EQ(value, "1\r\n  2");
  ASSERT_TRUE(resp_header_get(resp, "B", &value));
  EXPECT_EQ(value, "3");
  EXPECT_FALSE(resp_header_get(resp, "C", &value));
}

TEST(ResponseLines, HeadWithoutBlankLineEndsAtTheEndOfText) {
  std::string head = "HTTP/1.1 200 OK\r\nA: 1";
  response resp = resp_new(head);
  // The end entry is present even without a blank line and then equals the length of the text, so
  // the last header still has an end to be cut at. Only an empty head has no entries at all.
  ASSERT_EQ(resp.lines.size(), 3u);
  EXPECT_EQ(resp.lines[2], head.size());
  EXPECT_EQ(resp_header_strdup(resp, "A"), "1");
  EXPECT_TRUE(resp_new("").lines.empty());
}

TEST(ResponseLines, LookupNeedsTheColonRightAfterTheName) {
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length-X: 5\r\nContent-Length : 6\r\nContent-Length:\r\n\r\n";
  response resp = resp_new(head);
  std::string_view value = "unchanged";
  // The result is an index into lines, with the status line at 0. "Content-Length-X" at 1 merely
  // starts the same and "Content-Length " at 2 has a blank before the colon, so the match is at 3.
  // Its value is empty, and the view must be set to that and not left as it was.
  EXPECT_EQ(resp_header_locate(resp, "Content-Length", 0, &value), 3);
  EXPECT_EQ(value, "");
  EXPECT_EQ(resp_header_strdup(resp, "Content-Length-X"), "5");
}

TEST(ResponseLines, LocateVisitsRepeatedHeadersInOrder) {
  std::string head =
      "HTTP/1.1 401 No\r\nWWW-Authenticate: Negotiate\r\nX: y\r\n"
      "www-authenticate: Basic realm=\"r\"\r\nWWW-Authenticate:  Digest a=b \r\n\r\n";
  response resp = resp_new(head);
  std::vector<std::string> seen;
  std::string_view value;
  // The search includes the start index itself, so i++ is needed to get past the last match;
  // without it the loop would find the same header forever. Starting from 0, 2 and 4 it stops at
  // 1, 3 and 4, and the search from 5 returns -1.
  for (int i = 0; (i = resp_header_locate(resp, "WWW-Authenticate", i, &value)) != -1; i++)
    seen.emplace_back(value);
  EXPECT_EQ(seen, (std::vector<std::string>{"Negotiate", "Basic realm=\"r\"", "Digest a=b"}));
  EXPECT_EQ(resp_header_locate(resp, "WWW-Authenticate", 2, nullptr), 3);
  EXPECT_EQ(resp_header_locate(resp, "X", 3, nullptr), -1);
  // The status line is never taken for a header.
  EXPECT_EQ(resp_header_locate(resp_new("HTTP/1.1 200 OK\r\n\r\n"), "HTTP/1.1 200 OK", 0, nullptr),
            -1);
}

TEST(ResponseStatus, Codes) {
  // The version may be missing, as in "HTTP 206", but the code needs three digits: "20" and "2x0"
  // give -1. The reason is trimmed at both ends while blanks inside it stay, and it is empty when
  // the line ends after the code.
  struct row {
    const char *head;
    int code;
    const char *reason;
  } rows[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200, "OK"},
      {"HTTP/1.0 404\r\n\r\n", 404, ""},
      {"HTTP/1.1 301   Moved  Permanently  \r\n\r\n", 301, "Moved  Permanently"},
      {"HTTP 206 Partial\r\n\r\n", 206, "Partial"},
      {"HTTP/2 500 x\r\n\r\n", 500, "x"},
      {"HTTP/1.1 20\r\n\r\n", -1, nullptr},
      {"HTTP/1.1 20", -1, nullptr},
      {"HTTP/1.1 2x0 OK\r\n\r\n", -1, nullptr},
      {"HTTP/1.1\r\n\r\n", -1, nullptr},
      {"HTT\r\n\r\n", -1, nullptr},
      {"FTP/1.1 200 OK\r\n\r\n", -1, nullptr},
      // A head that begins with its blank line still has a (blank) status line with an end.
      {"\r\nHTTP/1.1 200 OK\r\n\r\n", -1, nullptr},
      {"\n", -1, nullptr},
  };
  for (const row &r : rows) {
    std::string head = r.head;
    std::string reason = "unset";
    EXPECT_EQ(resp_status(resp_new(head), &reason), r.code) << r.head;
    // A null reason marks the rows with status -1; what the call leaves in the string is not
    // checked there.
    if (r.reason) {
      EXPECT_EQ(reason, r.reason) << r.head;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Header values

TEST(ContentRange, Parses) {
  // The unit may be in any case, be followed by a colon or be absent. A total of "*" is reported
  // as -1, but "*" in place of the range is refused. Positions above 32 bits must come through
  // whole, and one too large for int64_t is refused.
  struct row {
    const char *text;
    bool ok;
    int64_t first, last, total;
  } rows[] = {
      {"bytes 100-199/1000", true, 100, 199, 1000},
      {"bytes: 100-199/1000", true, 100, 199, 1000},
      {"100-199/1000", true, 100, 199, 1000},
      {"BYTES 0-0/1", true, 0, 0, 1},
      {"bytes 100-199/*", true, 100, 199, -1},
      {"bytes 5000000000-5000000001/9000000000", true, 5000000000, 5000000001, 9000000000},
      {"bytes */1000", false, 0, 0, 0},
      {"bytes ", false, 0, 0, 0},
      {"bytes 100-/1000", false, 0, 0, 0},
      {"bytes 100-199", false, 0, 0, 0},
      {"bytes 100-199/", false, 0, 0, 0},
      {"bytes 100 199/1000", false, 0, 0, 0},
      {"bytes 99999999999999999999-1/2", false, 0, 0, 0},
  };
  for (const row &r : rows) {
    // No row expects -7, so an output that a successful call forgot to set shows up.
    int64_t first = -7, last = -7, total = -7;
    EXPECT_EQ(parse_content_range(r.text, &first, &last, &total), r.ok) << r.text;
    if (!r.ok) continue;
    EXPECT_EQ(first, r.first) << r.text;
    EXPECT_EQ(last, r.last) << r.text;
    EXPECT_EQ(total, r.total) << r.text;
  }
}

// The scanner Set-Cookie and the other parameter lists share: values as written (quotes kept),
// whether "=" came, and where the cursor is left on failure (the cookie message names it).
TEST(ScanParam, ValuesAsWrittenAndWhereFailuresLeaveTheCursor) {
  struct row {
    const char *text;
    bool ok;
    const char *name, *value;
    // has_value tells "flag" from "a=", since the value is empty in both.
    bool has_value, quoted;
    // On success the cursor stands just past the separator, or at the end of the text. In "  a = 1
    // ;b" the semicolon is at 9, so this is 10. A semicolon within quotes does not count, and text
    // after the closing quote is skipped: the third row ends at 14. On failure it is still at the
    // start, except for blank text.
    size_t pos;  // the cursor afterwards
  } rows[] = {
      {"a=1; b", true, "a", "1", true, false, 4},
      {"  a = 1  ;b", true, "a", "1", true, false, 10},
      {"a=\"x; y\" junk; b", true, "a", "\"x; y\"", true, true, 14},
      {"flag; b", true, "flag", "", false, false, 5},
      {"flag", true, "flag", "", false, false, 4},
      {"a=", true, "a", "", true, false, 2},
      {"   ", false, "", "", false, false, 3},  // only white space: to the end
      {"=x", false, "", "", false, false, 0},
      {"a b=1", false, "", "", false, false, 0},
      {"a=\"open", false, "", "", false, false, 0},
  };
  for (const row &r : rows) {
    size_t pos = 0;
    header_param p;
    EXPECT_EQ(scan_param(r.text, pos, ';', p), r.ok) << r.text;
    EXPECT_EQ(pos, r.pos) << r.text;
    if (!r.ok) continue;
    EXPECT_EQ(p.name, r.name) << r.text;
    EXPECT_EQ(p.value, r.value) << r.text;
    EXPECT_EQ(p.has_value, r.has_value) << r.text;
    EXPECT_EQ(p.quoted, r.quoted) << r.text;
  }
}

TEST(ExtractParam, WalksParameters) {
  std::string text = "attachment; name=\"a; b\" ;  x = y  ;flag; filename*=UTF-8'en'a%20b";
  std::string_view cursor = text, name, value;
  // Starts as true so that "attachment", the first parameter, has to clear it.
  bool encoded = true;
  std::vector<std::string> seen;
  // Each success moves the cursor past one parameter, and the first failure ends the walk. Here
  // quotes are stripped, unlike in scan_param. For "filename*" the star and the "UTF-8'en'" prefix
  // are removed and encoded is set, but "%20" is left for the caller to decode.
  while (extract_param(cursor, &name, &value, ';', &encoded))
    seen.push_back(std::string(name) + "=" + std::string(value) + (encoded ? "*" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"attachment=", "name=a; b", "x=y",
                                            "flag=", "filename=a%20b*"}));
}

TEST(ExtractParam, Failures) {
  for (const char *text : {"", "   ", "=x", "name=\"unclosed", "name x"}) {
    std::string_view cursor = text, name, value;
    // The normal end of a list and a malformed parameter both give false, so a caller cannot tell
    // them apart by the result.
    EXPECT_FALSE(extract_param(cursor, &name, &value, ';', nullptr)) << text;
  }
}

TEST(ExtractParam, ExtendedNames) {
  // A section number is cut from the name, and only a star right before "=" means encoded. So
  // "filename*0*=" has its charset prefix removed, while "filename*0=" is plain and the apostrophe
  // in "plain'part" stays in the value.
  struct row {
    const char *text;
    const char *name;
    const char *value;
    bool encoded;
  } rows[] = {
      {"filename*=UTF-8''x%41", "filename", "x%41", true},
      {"filename*0*=UTF-8''x", "filename", "x", true},
      {"filename*0=\"plain'part\"", "filename", "plain'part", false},
      {"realm=\"r\", nonce=1", "realm", "r", false},
  };
  for (const row &r : rows) {
    std::string_view cursor = r.text, name, value;
    bool encoded = !r.encoded;
    // The row with realm is the one that starts with 'r', and its parameters are separated by
    // commas.
    ASSERT_TRUE(extract_param(cursor, &name, &value, r.text[0] == 'r' ? ',' : ';', &encoded));
    EXPECT_EQ(name, r.name) << r.text;
    EXPECT_EQ(value, r.value) << r.text;
    EXPECT_EQ(encoded, r.encoded) << r.text;
  }
}

TEST(ContentDisposition, FileNames) {
  // File name parameters add up in the order they come: "a" and "b.txt" give "ab.txt", "x" and the
  // extended "y" give "xy". Percent decoding comes before the directory is cut off, so
  // "..%2F..%2Fsecret" ends as "secret". If ".", ".." or nothing remains, there is no name.
  // Decoded line breaks also reject it, while "%00" stays as written.
  struct row {
    const char *text;
    const char *name;  // null: no name
  } rows[] = {
      {"attachment; filename=\"a.txt\"", "a.txt"},
      {"attachment; FileName=b.txt", "b.txt"},
      {"attachment; filename=\"/tmp/a\\b.txt\"", "b.txt"},
      {"attachment; filename*=UTF-8''na%C3%AFve.txt", "na\xC3\xAFve.txt"},
      {"attachment; filename*0=\"a\"; filename*1=\"b.txt\"", "ab.txt"},
      {"attachment; filename=\"x\"; filename*=UTF-8''y", "xy"},
      {"inline; filenames=\"a\"", nullptr},
      {"attachment", nullptr},
      {"attachment; filename=\"dir/\"", nullptr},
      // Hostile names never carry a directory or a parent reference.
      {"attachment; filename=\"../../etc/passwd\"", "passwd"},
      {"attachment; filename=\"..\"", nullptr},
      {"attachment; filename=.", nullptr},
      {"attachment; filename*=UTF-8''..%2F..%2Fsecret", "secret"},
      {"attachment; filename*=UTF-8''a%5C..%5Cb", "b"},
      {"attachment; filename*=UTF-8''%2E%2E", nullptr},
      {"attachment; filename*=UTF-8''a%0D%0Ab", nullptr},
      {"attachment; filename*=UTF-8''a%00b", "a%00b"},
  };
  for (const row &r : rows) {
    // A refusal must leave the caller's string alone, so rows without a name expect this text
    // back.
    std::string name = "unchanged";
    EXPECT_EQ(parse_content_disposition(r.text, &name), r.name != nullptr) << r.text;
    EXPECT_EQ(name, r.name ? r.name : "unchanged") << r.text;
  }
}

TEST(HttpDate, Formats) {
  // Different layouts of one instant must all give 784111777. A missing zone counts as GMT, and a
  // numeric offset is accepted without being applied, so "+0200" gives the same time. Another
  // named zone such as EST fails with -1.
  struct row {
    const char *text;
    time_t t;
  } rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06-Nov-1994 08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 1994 08:49:37", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 +0200", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 EST", -1},
      {"yesterday", -1},
      {"", -1},
  };
  for (const row &r : rows) EXPECT_EQ(http_atotm(r.text), r.t) << r.text;
}

TEST(HttpDate, TheCallersTimeLocaleIsRestored) {
  // Copied at once, because the string setlocale returns may be overwritten by a later call.
  std::string saved = setlocale(LC_TIME, nullptr);
  ASSERT_TRUE(setlocale(LC_TIME, "C.UTF-8"));
  EXPECT_EQ(http_atotm("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_STREQ(setlocale(LC_TIME, nullptr), "C.UTF-8");
  // The locale belongs to the whole process, so tests that run later would otherwise inherit it.
  setlocale(LC_TIME, saved.c_str());
}

// ---------------------------------------------------------------------------------------------
// Skipping short bodies

TEST(SkipShortBody, ReadsExactlyTheBodyAndNoMore) {
  Wire wire;
  wire.peer_writes(std::string(4096, 'z') + "HTTP/1.1 200 OK\r\n");
  // 4096 is still short enough and 4097, in the next test, is not. The bytes after the body are
  // the next response on the same connection, so reading even one too many would damage it.
  EXPECT_TRUE(skip_short_body(wire.fd(), 4096, false));
  EXPECT_EQ(wire.left_unread(), "HTTP/1.1 200 OK\r\n");
}

TEST(SkipShortBody, RefusesLongBodiesWithoutReading) {
  Wire wire;
  wire.peer_writes(std::string(4097, 'z'));
  EXPECT_FALSE(skip_short_body(wire.fd(), 4097, false));
  EXPECT_EQ(wire.left_unread().size(), 4097u);
  // A length of 0 or -1 without chunking means that there is nothing to skip: the call succeeds
  // without reading.
  EXPECT_TRUE(skip_short_body(wire.fd(), 0, false));
  EXPECT_TRUE(skip_short_body(wire.fd(), -1, false));
}

TEST(SkipShortBody, FailsWhenTheBodyIsCut) {
  Wire wire;
  // Three of the ten promised bytes come, then end of file. The close matters, as an open peer
  // would give the reader no end to run into.
  wire.peer_writes("abc", true);
  EXPECT_FALSE(skip_short_body(wire.fd(), 10, false));
}

TEST(SkipShortBody, ChunkedBodies) {
  {
    Wire wire;
    // The extension after ";" is ignored, and the line end after the last chunk is consumed too,
    // so exactly "NEXT" remains.
    wire.peer_writes("5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\n\r\nNEXT");
    EXPECT_TRUE(skip_short_body(wire.fd(), -1, true));
    EXPECT_EQ(wire.left_unread(), "NEXT");
  }
  {
    Wire wire;
    wire.peer_writes("zz\r\nhello\r\n");
    EXPECT_FALSE(skip_short_body(wire.fd(), -1, true));
  }
  // A chunked body that goes on past the short-body limit is not read to its end.
  Wire wire;
  std::string chunks;
  // Chunk sizes are hexadecimal: 200 is 512 bytes, so the 20 chunks carry 10240, well above the
  // 4096 accepted for a body of known length.
  for (int i = 0; i < 20; i++) chunks += "200\r\n" + std::string(512, 'q') + "\r\n";
  wire.peer_writes(chunks + "0\r\n\r\n");
  EXPECT_FALSE(skip_short_body(wire.fd(), -1, true));
  EXPECT_FALSE(wire.left_unread().empty());
}

}  // namespace
