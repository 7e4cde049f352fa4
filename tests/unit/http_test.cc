#include "http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "init.h"
#include "iri.h"
#include "recorder.h"
#include "test_support.h"
#include "url.h"

namespace {

// Restores the settings this file changes.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = opt; }
  void TearDown() override { opt = saved_; }
  options saved_;
};

// ---------------------------------------------------------------------------------------------
// Local names

TEST_F(HttpTest, EnsureExtension) {
  ScratchDir dir;
  struct row {
    const char *name;
    const char *suffix;
    const char *result;
    bool added;
  } rows[] = {
      {"page.php", ".html", "page.php.html", true},
      {"index.htm", ".html", "index.htm", false},
      {"index.HTML", ".html", "index.HTML", false},
      {"style.CSS", ".css", "style.CSS", false},
      {"style", ".css", "style.css", true},
      {"a.htmlx", ".html", "a.htmlx.html", true},
      {"taken", ".html", "taken.1.html", true},
      {"dir.d/file", ".html", "dir.d/file.html", true},
  };
  ScratchDir::touch("taken.html");
  for (const row &r : rows) {
    xfer_stat hs;
    hs.local_file = r.name;
    int dt = DOC_HTML;
    ensure_extension(hs, r.suffix, &dt);
    EXPECT_EQ(*hs.local_file, r.result) << r.name;
    EXPECT_EQ((dt & DOC_EXT_ADDED) != 0, r.added) << r.name;
    EXPECT_TRUE(dt & DOC_HTML);
  }
  // Numbered alternatives only when no setting lets an existing file be reused.
  ScratchDir::touch("taken.1.html");
  xfer_stat hs;
  hs.local_file = "taken";
  int dt = 0;
  ensure_extension(hs, ".html", &dt);
  EXPECT_EQ(*hs.local_file, "taken.2.html");
  opt.noclobber = true;
  hs.local_file = "taken";
  ensure_extension(hs, ".html", &dt);
  EXPECT_EQ(*hs.local_file, "taken.html");
}

// ---------------------------------------------------------------------------------------------
// The archive's view of a transaction

// http_loop against a loopback server with a recording recorder installed as the run's.
class Recorded : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    opt.quiet = true;
    opt.verbose = 0;
    opt.useproxy = false;
    opt.tries = 1;
    opt.showprogress = false;
    set_run_recorder(archive.get());
  }
  void TearDown() override {
    set_run_recorder(nullptr);
    http_cleanup();
    HttpTest::TearDown();
  }
  retr_status fetch(const std::string &text) {
    std::unique_ptr<url> u = url_parse(text, nullptr, nullptr, true);
    if (!u) return ST_BAD_URL;
    iri i = iri_new();
    location.reset();
    file.reset();
    dt = 0;
    return http_loop(*u, *u, &location, &file, nullptr, &dt, nullptr, i);
  }
  static std::string slurp(const char *name) {
    std::ifstream in(name, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "(missing)";
  }

  ScratchDir dir;
  RecordingRecorder archive;
  std::optional<std::string> location, file;
  int dt = 0;
};

// One request record and one response record, in that order, with what crossed the wire.
TEST_F(Recorded, SavedDocumentIsArchivedAsRequestAndResponse) {
  std::string answer = LoopbackServer::reply("200 OK", "Content-Type: text/html\r\n", "<p>");
  LoopbackServer server({{"/page", answer}});
  EXPECT_EQ(fetch(server.url("/page")), ST_OK);
  EXPECT_EQ(slurp("page"), "<p>");
  ASSERT_EQ(archive.records.size(), 2u);
  const auto &request = archive.records[0];
  EXPECT_EQ(request.opened_by, "request");
  EXPECT_EQ(request.head.rfind("GET /page HTTP/1.1\r\n", 0), 0u) << request.head;
  EXPECT_EQ(request.payload, "");
  EXPECT_EQ(request.end, "request " + server.url("/page") + " peer 127.0.0.1");
  const auto &response = archive.records[1];
  EXPECT_EQ(response.opened_by, "response");
  EXPECT_EQ(response.head + response.payload, answer);
  EXPECT_EQ(response.end, "response " + server.url("/page") + " peer 127.0.0.1 200 text/html -");
}

// A request body is part of the request record; answers that are not saved (a redirection, an
// error) still reach the archive whole.
TEST_F(Recorded, UnsavedAnswersAndRequestBodiesAreArchivedToo) {
  std::string moved = LoopbackServer::reply("302 Found", "Location: /there\r\n", "moved");
  std::string gone = LoopbackServer::reply("404 Not Found", "", "gone");
  LoopbackServer server({{"/form", moved}, {"/missing", gone}});
  opt.method = "POST";
  opt.bodydata = "a=1&b=2";
  EXPECT_EQ(fetch(server.url("/form")), ST_REDIRECT);
  EXPECT_EQ(location, "/there");
  opt.method.reset();
  opt.bodydata.reset();
  EXPECT_EQ(fetch(server.url("/missing")), ST_SERVER_ERROR_REPLY);
  EXPECT_EQ(slurp("form"), "(missing)");
  EXPECT_EQ(slurp("missing"), "(missing)");
  ASSERT_EQ(archive.records.size(), 4u);
  EXPECT_EQ(archive.records[0].payload, "a=1&b=2");
  EXPECT_EQ(archive.records[1].head + archive.records[1].payload, moved);
  EXPECT_EQ(archive.records[1].end,
            "response " + server.url("/form") + " peer 127.0.0.1 302 - /there");
  EXPECT_EQ(archive.records[3].head + archive.records[3].payload, gone);
  EXPECT_EQ(archive.records[3].end,
            "response " + server.url("/missing") + " peer 127.0.0.1 404 - -");
}

// An answer that has no body (304) is archived as its head alone: nothing is waited for on the
// connection, which the server keeps open.
TEST_F(Recorded, AnswerWithoutABodyIsArchivedAsItsHead) {
  opt.readtimeout = 2;
  LoopbackServer server({{"/same", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"}}, true);
  EXPECT_EQ(fetch(server.url("/same")), ST_SERVER_ERROR_REPLY);
  ASSERT_EQ(archive.records.size(), 2u);
  EXPECT_EQ(archive.records[1].head, "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n");
  EXPECT_EQ(archive.records[1].payload, "");
  EXPECT_EQ(archive.records[1].end, "response " + server.url("/same") + " peer 127.0.0.1 304 - -");
}

// A record the archive cannot write ends the retrieval with its status and message.
TEST_F(Recorded, ArchiveFailureEndsTheRetrieval) {
  opt.quiet = false;
  LoopbackServer server({{"/a", LoopbackServer::reply("200 OK", "", "x")}});
  archive.end_result = ST_WARC_WRITE_FAILED;
  LogCapture log;
  EXPECT_EQ(fetch(server.url("/a")), ST_WARC_WRITE_FAILED);
  EXPECT_NE(log.text().find("Cannot write to WARC file.\n"), std::string::npos) << log.text();
  // The request record already failed, and no second try opened another.
  ASSERT_EQ(archive.records.size(), 1u);
  EXPECT_EQ(archive.records[0].opened_by, "request");
}

}  // namespace
