// The WARC writer on its own: the deduplication CDX reader, temporary files, and archives written
// through the record writers (CDX offsets across rotation, revisit records, the failed state).
// Archives are checked here member by member and then read back whole by the project's WARC
// reader and by warcio (tests/integration/warc_reader.py --verify).
#include "warc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "recorder.h"
#include "test_support.h"
#include "utils.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing archive shows up as a failed
// comparison in the caller and not as an exception here.
std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The one gzip member at `offset` of `data`, uncompressed; empty when there is none.
std::string inflate_member(const std::string &data, size_t offset) {
  z_stream zs{};
  // 15 is zlib's largest window and the added 16 makes it accept the gzip wrapper alone, so an
  // offset that does not land on a gzip header ends in an error at the first inflate() call.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + offset));
  zs.avail_in = static_cast<uInt>(data.size() - offset);
  std::string out;
  char buffer[4096];
  int ret;
  // Z_OK means there is more to come. The loop ends with Z_STREAM_END at this member's trailer,
  // which leaves later members unread, or with an error code: input cut short gives Z_BUF_ERROR
  // once no progress is possible. Output gathered before an error is thrown away below.
  do {
    zs.next_out = reinterpret_cast<Bytef *>(buffer);
    zs.avail_out = sizeof buffer;
    ret = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  } while (ret == Z_OK);
  inflateEnd(&zs);
  return ret == Z_STREAM_END ? out : std::string();
}

// The value of header `name` in the record text `record`, or "" when absent.
std::string header(const std::string &record, const std::string &name) {
  // The leading CRLF ties the match to the start of a line. A match past the first blank line lies
  // in the block, such as the Content-Type of an archived HTTP head, and counts as absent. The 4
  // added below skips that CRLF and the ": ".
  size_t at = record.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > record.find("\r\n\r\n")) return "";
  at += name.size() + 4;
  return record.substr(at, record.find("\r\n", at) - at);
}

std::vector<std::string> header_names(const std::string &record) {
  std::vector<std::string> names;
  size_t end = record.find("\r\n\r\n");
  // The walk starts after the version line. `end` is where the last header line stops, so stepping
  // over that line's CRLF gives end + 2 and ends the loop. Without a blank line `end` is npos, end
  // + 2 wraps to 1, and the list comes back empty.
  for (size_t at = record.find("\r\n") + 2; at < end + 2; at = record.find("\r\n", at) + 2)
    names.push_back(record.substr(at, record.find(": ", at) - at));
  return names;
}

// The stream is left positioned after the bytes written. In calls of the form stream_with(x).get()
// the file lives only until the end of the full expression, so the callee may use the pointer
// during the call but must not keep it.
file_ptr stream_with(std::string_view bytes) {
  file_ptr fp = warc_tempfile();
  fwrite(bytes.data(), 1, bytes.size(), fp.get());
  return fp;
}

// Bytes that do not compress, so that compressed and plain archives grow alike.
std::string noise(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // State of a xorshift generator, which must not be zero or it would stay zero for good. The same
  // seed gives the same bytes on each run, so file sizes and rotation points do not vary with
  // chance.
  uint32_t x = 2463534242u + seed;
  for (char &c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// Splitting on whitespace drops empty fields, so the indexes match the CDX columns only for data
// lines, which start with the URL and not with a blank.
std::vector<std::string> fields_of(const std::string &line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// All the files go to a single run of the tool, and only exit status 0 counts as success. Paths
// are put in single quotes, so they must not contain one themselves.
bool read_back(const std::vector<fs::path> &files) {
  std::string command =
      "PELMO_TEST_TOOLS='" PELMO_TEST_TOOLS_DIR "' /usr/bin/python3 '" PELMO_SOURCE_DIR
      "/tests/integration/warc_reader.py' --verify";
  for (const fs::path &f : files) command += " '" + f.string() + "'";
  return std::system(command.c_str()) == 0;
}

const std::string REQUEST = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
// Ends with the blank line that closes an HTTP head, so HEAD.size() is also the offset at which a
// payload appended to it begins.
const std::string HEAD = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// Gives each test a directory of its own and puts the global options back afterwards. Tests set
// the options they need first and then call warc_init() themselves, because the archive is not
// opened in SetUp().
class WarcWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    opt.verbose = 1;
    opt.quiet = false;
    // mkdtemp() replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char name[] = "/tmp/pelmo_warc_test.XXXXXX";
    dir_ = mkdtemp(name);
    opt.warcfile = (dir_ / "crawl").string();
  }
  void TearDown() override {
    // Closes the archive of a test that stopped early at an ASSERT; after a test that closed it
    // already this is a second call. It comes first, while the directory still exists and `opt`
    // still describes this archive.
    warc_close();
    fs::remove_all(dir_);
    opt = saved_;
  }

  // A request and its response for `url`, with `payload` as the body; `expect` is what both
  // writers must return.
  void exchange(const std::string &url, const std::string &payload, bool expect = true,
                bool with_request = true) {
    // One ID serves both records: it becomes the request's WARC-Record-ID and the response's
    // WARC-Concurrent-To. With `with_request` false the response still carries it, though no
    // request with that ID is written.
    std::string id = warc_uuid_str();
    std::string date = warc_timestamp();
    if (with_request) {
      EXPECT_EQ(warc_write_request_record(url, date, id, nullptr, stream_with(REQUEST).get(), -1),
                expect);
    }
    EXPECT_EQ(warc_write_response_record(url, date, id, nullptr, stream_with(HEAD + payload).get(),
                                         HEAD.size(), "text/plain", 200, ""),
              expect);
  }

  // Directory order is unspecified, hence the sort. Digits sort before letters, so "crawl-00000"
  // and its successors come before "crawl-meta", and callers can rely on back() being the meta
  // file. The CDX file has no ".warc" in its name and is left out.
  std::vector<fs::path> archives() const {
    std::vector<fs::path> found;
    for (const auto &entry : fs::directory_iterator(dir_))
      if (entry.path().string().find(".warc") != std::string::npos) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
  }

  LogFileCapture log_;
  options saved_;
  fs::path dir_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The deduplication CDX reader

const std::string D1 = "3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ";
// Differs from D1 in the first character alone. Both are 32 base32 characters, which decode to the
// 20 bytes of a SHA-1 digest.
const std::string D2 = "4I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ";

TEST(CdxDedup, ReadsTheColumnsTheHeaderNames) {
  struct {
    std::string text;
    int count;
  } cases[] = {
      // The header this program writes: its first field is empty.
      {" CDX a b a m s k r M V g u\n"
       "http://h/ 20260101000000 http://h/ text/html 200 " +
           D1 + " - - 0 x.warc.gz <urn:uuid:1>\n",
       1},
      // Tabs, CR and runs of blanks separate fields; columns may come in any order.
      {"CDX\tu  k\ta\r\n<urn:uuid:1>\t" + D1 + "   http://h/\r\n", 1},
      // A line short of a column, a digest of 19 bytes and a digest in lower case are skipped.
      {"CDX a k u\nhttp://h/ " + D1 + "\nhttp://h/ " + base32_encode(std::string(19, 'x')) +
           " <urn:uuid:1>\n" + "http://h/ " + xstrdup_lower(D1) + " <urn:uuid:1>\n",
       0},
  };
  LogFileCapture log;
  for (const auto &c : cases) {
    std::unique_ptr<cdx_dedup_table> table = cdx_dedup_parse(c.text);
    // Lines that are skipped do not make the parse fail: the third case gives a table with 0
    // records, whereas a header lacking a column gives no table at all.
    ASSERT_TRUE(table) << c.text;
    EXPECT_EQ(cdx_dedup_count(*table), c.count) << c.text;
    if (c.count == 0) continue;
    // The table is searched by the 20 raw bytes of the digest, so the base32 text has to be
    // decoded first.
    const cdx_record *record = cdx_dedup_lookup(*table, *base32_decode(D1));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->url, "http://h/");
    EXPECT_EQ(record->record_id, "<urn:uuid:1>");
  }
  // A single capture spans the three cases, so their messages appear one after another in case
  // order. The singular "record" is used for 1 and the plural for 0.
  EXPECT_EQ(log.text(),
            "Loaded 1 record from CDX.\n\nLoaded 1 record from CDX.\n\n"
            "Loaded 0 records from CDX.\n\n");
}

TEST(CdxDedup, KeyedByTheDigestAloneTheLaterLineWins) {
  LogFileCapture log;
  // Two of the three lines share D1 under different URLs, so they collapse into one entry and the
  // count is 2. The last line has no newline and must still be read.
  auto table = cdx_dedup_parse("CDX a k u\nhttp://h/one " + D1 + " <urn:uuid:1>\nhttp://h/two " +
                               D1 + " <urn:uuid:2>\nhttp://h/three " + D2 + " <urn:uuid:3>");
  ASSERT_TRUE(table);
  EXPECT_EQ(cdx_dedup_count(*table), 2);
  const cdx_record *record = cdx_dedup_lookup(*table, *base32_decode(D1));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->url, "http://h/two");
  EXPECT_EQ(record->record_id, "<urn:uuid:2>");
  EXPECT_EQ(cdx_dedup_lookup(*table, *base32_decode(D2))->url, "http://h/three");
  // A key of the right length that is not in the table and a key of the wrong length both give a
  // null pointer.
  EXPECT_EQ(cdx_dedup_lookup(*table, std::string(20, 'x')), nullptr);
  EXPECT_EQ(cdx_dedup_lookup(*table, "short"), nullptr);
}

TEST(CdxDedup, AHeaderWithoutAColumnTurnsDeduplicationOff) {
  const std::string a = "CDX file does not list original urls. (Missing column 'a'.)\n";
  const std::string k = "CDX file does not list checksums. (Missing column 'k'.)\n";
  const std::string u = "CDX file does not list record ids. (Missing column 'u'.)\n";
  // The messages come in the fixed order a, k, u whatever the header looks like, and one is logged
  // for each missing column instead of stopping at the first.
  struct {
    std::string text, messages;
  } cases[] = {
      {"CDX a u\nhttp://h/ <urn:uuid:1>\n", k},
      {"CDX k\n", a + u},
      {"a k u\n", a + k + u},  // no "CDX" first
      {"", a + k + u},
      {"\n", a + k + u},
  };
  for (const auto &c : cases) {
    // Made anew for each case so that the text compared holds that case's messages alone.
    LogFileCapture log;
    EXPECT_FALSE(cdx_dedup_parse(c.text)) << c.text;
    EXPECT_EQ(log.text(), c.messages) << c.text;
  }
}

TEST(CdxDedup, ReadsAStream) {
  LogFileCapture log;
  std::string text = "CDX a k u\nhttp://h/ " + D1 + " <urn:uuid:1>\n";
  // The stream reads straight from `text`, which must outlive it. The test closes it after the
  // call, so cdx_dedup_read() has to leave it open.
  FILE *fp = fmemopen(text.data(), text.size(), "r");
  auto table = cdx_dedup_read(fp);
  fclose(fp);
  ASSERT_TRUE(table);
  EXPECT_EQ(cdx_dedup_count(*table), 1);
}

// ---------------------------------------------------------------------------------------------
// Temporary files, dates and IDs

TEST(WarcTempfile, FirstExistingDirectoryAndAnUnlinkedName) {
  options saved = opt;
  char a_name[] = "/tmp/pelmo_warc_a.XXXXXX";
  char b_name[] = "/tmp/pelmo_warc_b.XXXXXX";
  std::string a = mkdtemp(a_name), b = mkdtemp(b_name);
  const char *old_tmpdir = getenv("TMPDIR");
  // Copied because setenv() may invalidate the string getenv() returned. After this, `old_tmpdir`
  // is used only to tell an unset variable from an empty one.
  std::string saved_tmpdir = old_tmpdir ? old_tmpdir : "";
  // The order of preference is TMPDIR, then opt.warctempdir, then P_tmpdir. A directory that does
  // not exist is passed over, and an empty TMPDIR counts as not set.
  struct {
    const char *tmpdir;
    std::optional<std::string> tempdir;
    std::string expected_dir;
  } cases[] = {
      {a.c_str(), b, a},
      {"/nonexistent", b, b},
      {"", b, b},
      {"/nonexistent", "/nonexistent/either", P_tmpdir},
  };
  for (const auto &c : cases) {
    setenv("TMPDIR", c.tmpdir, 1);
    opt.warctempdir = c.tempdir;
    file_ptr fp = warc_tempfile();
    ASSERT_TRUE(fp) << c.tmpdir;
    char link[64], target[4096] = {};
    // On Linux this link gives the path behind an open descriptor, and the kernel appends "
    // (deleted)" once the name has been unlinked. That makes both the chosen directory and the
    // unlinking visible from outside.
    snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(fp.get()));
    // readlink() does not terminate its result. The zeroed buffer and the byte held back do.
    ASSERT_GT(readlink(link, target, sizeof target - 1), 0);
    std::string name = target;
    // Normalizing collapses the double slash that would arise if the expected directory ended in
    // one.
    std::string prefix = fs::path(c.expected_dir + "/pelmo").lexically_normal().string();
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    EXPECT_NE(name.find(" (deleted)"), std::string::npos) << name;
    fputs("both ways", fp.get());
    // C requires a repositioning call between writing and reading on one stream. The 9 expected
    // below is the length of "both ways".
    rewind(fp.get());
    char back[16] = {};
    EXPECT_EQ(fread(back, 1, sizeof back, fp.get()), 9u);
    EXPECT_STREQ(back, "both ways");
  }
  // A name that would pass 100 characters is not made.
  std::string deep = a + "/" + std::string(100 - a.size() - 13, 'd');
  mkdir(deep.c_str(), 0700);
  setenv("TMPDIR", deep.c_str(), 1);
  EXPECT_TRUE(warc_tempfile());
  std::string deeper = deep + "d";
  mkdir(deeper.c_str(), 0700);
  setenv("TMPDIR", deeper.c_str(), 1);
  // At 89 characters the directory exists and is therefore chosen. The length limit then yields a
  // null file instead of a move on to P_tmpdir, which would have been short enough.
  EXPECT_FALSE(warc_tempfile());
  if (old_tmpdir)
    setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  else
    unsetenv("TMPDIR");
  fs::remove_all(a);
  fs::remove_all(b);
  opt = saved;
}

TEST(WarcText, DatesAndRecordIds) {
  std::string date = warc_timestamp();
  EXPECT_EQ(date.size(), 20u);
  EXPECT_TRUE(date[4] == '-' && date[10] == 'T' && date[19] == 'Z') << date;
  // Random (version 4) UUIDs of the RFC 4122 variant, none repeated, also across the refills of
  // the random bytes they are made of.
  std::set<std::string> ids;
  for (int i = 0; i < 1000; i++) {
    std::string id = warc_uuid_str();
    // 10 characters of "<urn:uuid:", 36 of UUID and the closing ">". The version digit is at 10 +
    // 14 = 24 and the variant digit at 10 + 19 = 29, where 8, 9, a and b are the values whose top
    // two bits are 10.
    ASSERT_EQ(id.size(), 47u);
    EXPECT_EQ(id.rfind("<urn:uuid:", 0), 0u);
    EXPECT_EQ(id.back(), '>');
    EXPECT_EQ(id[24], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[29]), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

// ---------------------------------------------------------------------------------------------
// Archives

TEST_F(WarcWriter, CdxOffsetsSeekToTheirRecordsAcrossRotation) {
  for (bool compressed : {true, false}) {
    SCOPED_TRACE(compressed);
    opt.warccompression = compressed;
    opt.warccdx = true;
    // The payloads grow from 300 to 1100 bytes in steps of 200, so a file reaches this limit after
    // very few records. Requests are written only for even `i`, which puts some responses directly
    // after one another.
    opt.warcmaxsize = 1500;
    warc_init();
    // Responses back to back, so that rotations happen as a response record is begun.
    for (int i = 0; i < 5; i++)
      exchange("http://h/" + std::to_string(i), noise(300 + 200 * i, i), true, i % 2 == 0);
    warc_close();

    std::vector<fs::path> files = archives();
    ASSERT_GE(files.size(), 4u);
    EXPECT_EQ(files.back().filename(), compressed ? "crawl-meta.warc.gz" : "crawl-meta.warc");
    std::istringstream cdx(slurp(dir_ / "crawl.cdx"));
    std::string line;
    std::getline(cdx, line);
    EXPECT_EQ(line, " CDX a b a m s k r M V g u");
    std::set<std::string> files_named;
    // Line `i` must belong to response `i`. A line written for a request would shift the numbering
    // and fail the URL check.
    for (int i = 0; std::getline(cdx, line); i++) {
      std::vector<std::string> f = fields_of(line);
      ASSERT_EQ(f.size(), 11u) << line;
      std::string url = "http://h/" + std::to_string(i);
      EXPECT_EQ(f[0], url);
      EXPECT_EQ(f[1].size(), 14u);
      EXPECT_EQ(f[2], url);
      EXPECT_EQ(f[3], "text/plain");
      EXPECT_EQ(f[4], "200");
      EXPECT_EQ(f[5].size(), 32u);
      EXPECT_EQ(f[6], "-");
      EXPECT_EQ(f[7], "-");
      files_named.insert(f[9]);
      // The file field is opened as it stands, so it has to be a usable path and not a bare file
      // name.
      std::string data = slurp(f[9]);
      size_t offset = std::stoul(f[8]);
      // The offset counts bytes of the file as stored, compressed or not. In the plain case the
      // rest of the file follows the record, which does no harm because header() and
      // header_names() stop at the first blank line.
      std::string record = compressed ? inflate_member(data, offset) : data.substr(offset);
      ASSERT_EQ(record.rfind("WARC/1.0\r\n", 0), 0u) << line;
      EXPECT_EQ(header(record, "WARC-Type"), "response");
      EXPECT_EQ(header(record, "WARC-Record-ID"), f[10]);
      EXPECT_EQ(header(record, "WARC-Target-URI"), url);
      // The CDX field holds the bare base32 digest, while the record header puts the algorithm
      // name in front.
      EXPECT_EQ("sha1:" + f[5], header(record, "WARC-Payload-Digest"));
      EXPECT_EQ(header_names(record),
                (std::vector<std::string>{"WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID",
                                          "WARC-Concurrent-To", "WARC-Target-URI", "WARC-Date",
                                          "WARC-Block-Digest", "WARC-Payload-Digest",
                                          "Content-Type", "Content-Length"}));
    }
    // The records were spread over several files, and each line named the one it is in.
    EXPECT_GE(files_named.size(), 2u);
    EXPECT_TRUE(read_back(files));
    // The second pass uses the same directory, and archives() would otherwise pick up the
    // compressed files of the first.
    for (const fs::path &f : files) fs::remove(f);
    fs::remove(dir_ / "crawl.cdx");
  }
}

TEST_F(WarcWriter, RequestRecordHeaders) {
  opt.warccompression = false;
  warc_init();
  ip_address ip = make_ip("127.0.0.1");
  std::string id = warc_uuid_str();
  // 42 bytes, with the 3-byte body at offset 39. That offset is what the call below passes as
  // post.size() - 3, and having a body is what gives this request a WARC-Payload-Digest.
  // Content-Length counts all 42 bytes, head included.
  std::string post = "POST /f HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1";
  ASSERT_TRUE(warc_write_request_record("http://h/f", "2026-01-02T03:04:05Z", id, &ip,
                                        stream_with(post).get(), post.size() - 3));
  warc_close();
  std::string data = slurp(dir_ / "crawl.warc");
  // The warcinfo record comes first in the file, so the request has to be searched for.
  size_t at = data.find("WARC/1.0\r\nWARC-Type: request");
  ASSERT_NE(at, std::string::npos);
  std::string record = data.substr(at);
  EXPECT_EQ(
      header_names(record),
      (std::vector<std::string>{"WARC-Type", "WARC-Target-URI", "Content-Type", "WARC-Date",
                                "WARC-Record-ID", "WARC-IP-Address", "WARC-Warcinfo-ID",
                                "WARC-Block-Digest", "WARC-Payload-Digest", "Content-Length"}));
  EXPECT_EQ(header(record, "Content-Type"), "application/http;msgtype=request");
  EXPECT_EQ(header(record, "WARC-Date"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(header(record, "WARC-Record-ID"), id);
  EXPECT_EQ(header(record, "WARC-IP-Address"), "127.0.0.1");
  EXPECT_EQ(header(record, "Content-Length"), std::to_string(post.size()));
  EXPECT_NE(record.find("\r\n\r\n" + post + "\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(read_back(archives()));
}

TEST_F(WarcWriter, AnArchivedPayloadUnderTheSameUrlBecomesARevisit) {
  opt.warccdx = true;
  warc_init();
  exchange("http://h/same", "payload");
  warc_close();
  // The header line " CDX a b a m s k r M V g u" is 26 characters plus its newline, so 27 is the
  // start of the first data line. Field 5 is the payload digest and field 10 the record ID that
  // the revisit must refer to.
  std::vector<std::string> first = fields_of(slurp(dir_ / "crawl.cdx").substr(27));
  // Moved aside so that the second run can write under the same names. The old CDX becomes its
  // deduplication input, and the old archive is kept because it holds the record the revisit
  // points to.
  fs::rename(dir_ / "crawl.cdx", dir_ / "old.cdx");
  fs::rename(dir_ / "crawl.warc.gz", dir_ / "old.warc.gz");

  opt.warccdx = false;
  opt.warccdxdedup = (dir_ / "old.cdx").string();
  warc_init();
  EXPECT_NE(log_.text().find("Loaded 1 record from CDX.\n\n"), std::string::npos);
  // Only this exchange matches in both digest and URL. The next one has the known payload under
  // another URL and the third the known URL with another payload, and both must be stored as full
  // responses.
  exchange("http://h/same", "payload");
  exchange("http://h/other", "payload");
  exchange("http://h/same", "changed");
  warc_close();
  EXPECT_NE(log_.text().find("Found exact match in CDX file. Saving revisit record to WARC.\n"),
            std::string::npos);

  std::string data = slurp(dir_ / "crawl.warc.gz");
  std::vector<std::string> records;
  // Offset 16 follows from the gzip layout: a 10-byte fixed header, 2 bytes of extra-field length,
  // 2 of subfield ID and 2 of subfield length. The size is stored little-endian and covers the
  // whole member, so adding it leads to the next one.
  for (size_t at = 0; at < data.size();) {
    records.push_back(inflate_member(data, at));
    // The member's compressed size is in its "sl" field.
    at += static_cast<unsigned char>(data[at + 16]) |
          static_cast<unsigned char>(data[at + 17]) << 8 |
          static_cast<unsigned char>(data[at + 18]) << 16 |
          static_cast<unsigned char>(data[at + 19]) << 24;
  }
  std::vector<std::string> types;
  for (const std::string &r : records) types.push_back(header(r, "WARC-Type"));
  // Indexes 1 to 6 are the three exchanges in order. The metadata record and the two resource
  // records after them come from the writer and not from any exchange here.
  EXPECT_EQ(types,
            (std::vector<std::string>{"warcinfo", "request", "revisit", "request", "response",
                                      "request", "response", "metadata", "resource", "resource"}));
  const std::string &revisit = records[2];
  EXPECT_EQ(header_names(revisit),
            (std::vector<std::string>{
                "WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID", "WARC-Concurrent-To",
                "WARC-Refers-To", "WARC-Profile", "WARC-Truncated", "WARC-Target-URI", "WARC-Date",
                "Content-Type", "WARC-Block-Digest", "WARC-Payload-Digest", "Content-Length"}));
  EXPECT_EQ(header(revisit, "WARC-Refers-To"), first[10]);
  EXPECT_EQ(header(revisit, "WARC-Profile"),
            "http://netpreserve.org/warc/1.0/revisit/identical-payload-digest");
  EXPECT_EQ(header(revisit, "WARC-Truncated"), "length");
  // The digest is that of the full payload, although the payload itself is left out of the record.
  EXPECT_EQ(header(revisit, "WARC-Payload-Digest"), "sha1:" + first[5]);
  EXPECT_EQ(header(revisit, "WARC-Concurrent-To"), header(records[1], "WARC-Record-ID"));
  // The block is the response head alone.
  EXPECT_EQ(header(revisit, "Content-Length"), std::to_string(HEAD.size()));
  // The 4 extra characters are the two CRLFs that end each record.
  EXPECT_EQ(revisit.substr(revisit.size() - HEAD.size() - 4), HEAD + "\r\n\r\n");
  // The response for /other has the very same digest, so the URL alone kept it from becoming a
  // revisit.
  EXPECT_EQ(header(records[4], "WARC-Payload-Digest"), "sha1:" + first[5]);
  EXPECT_TRUE(read_back({dir_ / "old.warc.gz", dir_ / "crawl.warc.gz"}));
}

TEST_F(WarcWriter, AfterAFailedWriteEveryWriterFails) {
  opt.warccompression = false;
  opt.warccdx = true;
  // Any file is over this limit once its warcinfo record is in it, so the first record of the
  // exchange forces a rotation into crawl-00001.warc. Linux answers each write to /dev/full with
  // "no space left", which makes that file's own warcinfo record the one that fails.
  opt.warcmaxsize = 1;
  fs::create_symlink("/dev/full", dir_ / "crawl-00001.warc");
  warc_init();
  exchange("http://h/", "body", false);
  EXPECT_NE(log_.text().find("Error writing warcinfo record to WARC file.\n"), std::string::npos);
  warc_record_fields fields;
  fields.url = "ftp://h/f";
  // A different kind of record, tried after the failure, is refused as well: the failed state
  // belongs to the archive and not to one call.
  EXPECT_FALSE(warc_write_resource_record(fields, stream_with("x").get(), -1));
  warc_close();
  // No line names a record that was not written.
  EXPECT_EQ(slurp(dir_ / "crawl.cdx"), " CDX a b a m s k r M V g u\n");
  // The file completed before the rotation keeps its contents.
  EXPECT_EQ(slurp(dir_ / "crawl-00000.warc").rfind("WARC/1.0\r\nWARC-Type: warcinfo", 0), 0u);
}

// ---------------------------------------------------------------------------------------------
// The recorder the exchanges write through

TEST_F(WarcWriter, TheRecorderMakesRecordsAndDropsOneNeverEnded) {
  opt.warccompression = false;
  // There is a recorder only between warc_init() and warc_close(), so a pointer to it must not be
  // used past the close. The same check is repeated after closing.
  EXPECT_EQ(run_recorder(), nullptr);
  warc_init();
  const recorder *rec = run_recorder();
  ASSERT_NE(rec, nullptr);
  ip_address ip = make_ip("127.0.0.1");
  record_summary request{RECORD_REQUEST, "http://bob:pw@h/a", &ip};
  EXPECT_EQ(record_request_sent(rec, REQUEST), ST_OK);
  EXPECT_EQ(record_end(rec, request), ST_OK);
  // A response whose body was cut off is never ended; the next one replaces it.
  EXPECT_EQ(record_response_head(rec, "HTTP/1.1 200 OK\r\n\r\n"), ST_OK);
  EXPECT_TRUE(record_body_bytes(rec, "lost", 4));
  EXPECT_EQ(record_response_head(rec, HEAD), ST_OK);
  EXPECT_TRUE(record_body_bytes(rec, "kept", 4));
  record_summary response{RECORD_RESPONSE, "http://bob:pw@h/a", &ip, "text/plain", 200};
  EXPECT_EQ(record_end(rec, response), ST_OK);
  // A file: no head, a resource record dated when it was opened.
  EXPECT_EQ(record_response_head(rec, ""), ST_OK);
  EXPECT_TRUE(record_body_bytes(rec, "file bytes", 10));
  record_summary resource{RECORD_RESOURCE, "ftp://h/f", &ip};
  EXPECT_EQ(record_end(rec, resource), ST_OK);
  // Ending twice ends nothing.
  EXPECT_EQ(record_end(rec, resource), ST_WARC_WRITE_FAILED);
  warc_close();
  EXPECT_EQ(run_recorder(), nullptr);

  std::string data = slurp(dir_ / "crawl.warc");
  std::vector<std::string> records;
  // Splitting on the version line works only because none of the blocks contains that text. For
  // the last record find() gives npos, and substr() cuts the oversized length down to what is
  // left.
  for (size_t at = data.find("WARC/1.0\r\n"); at != std::string::npos;
       at = data.find("WARC/1.0\r\n", at + 1))
    records.push_back(data.substr(at, data.find("WARC/1.0\r\n", at + 1) - at));
  // The warcinfo record, the three records ended above and the three written at closing. The
  // dropped response and the second record_end() add none.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(header(records[1], "WARC-Type"), "request");
  // The password is taken out of the URL and the user name stays.
  EXPECT_EQ(header(records[1], "WARC-Target-URI"), "http://bob@h/a");
  EXPECT_EQ(header(records[1], "WARC-Payload-Digest"), "");
  EXPECT_EQ(header(records[2], "WARC-Type"), "response");
  EXPECT_EQ(header(records[2], "WARC-Concurrent-To"), header(records[1], "WARC-Record-ID"));
  EXPECT_EQ(header(records[2], "WARC-Date"), header(records[1], "WARC-Date"));
  EXPECT_NE(records[2].find("\r\n\r\n" + HEAD + "kept\r\n\r\n"), std::string::npos);
  EXPECT_EQ(records[2].find("lost"), std::string::npos);
  EXPECT_EQ(header(records[3], "WARC-Type"), "resource");
  EXPECT_EQ(header(records[3], "WARC-IP-Address"), "127.0.0.1");
  EXPECT_EQ(header(records[3], "Content-Length"), "10");
  EXPECT_EQ(header(records[3], "WARC-Payload-Digest"), "");
  EXPECT_NE(header(records[3], "WARC-Date"), "");
  EXPECT_TRUE(read_back(archives()));
}

// Blocks beyond 256 KiB go on in the temporary file, which serves one record after another: a
// large record dropped before its end leaves nothing behind in the next.
TEST_F(WarcWriter, LargeAndSmallBlocksFollowOneAnother) {
  opt.warccompression = false;
  warc_init();
  const recorder *rec = run_recorder();
  auto body = [](char c, size_t n) { return std::string(n, c); };
  record_summary response{RECORD_RESPONSE, "http://h/a", nullptr, "text/plain", 200};
  EXPECT_EQ(record_response_head(rec, HEAD), ST_OK);
  // The byte 0x01 occurs nowhere else in the archive, so finding a single one later would prove
  // that dropped data leaked into another record.
  EXPECT_TRUE(record_body_bytes(rec, body('\x01', 400000).data(), 400000));
  // Large, small and large again, each smaller than the dropped 400000 bytes, so stale data left
  // beyond the end of a newer block would be long enough to show.
  const std::vector<std::pair<char, size_t>> blocks = {{'a', 300000}, {'b', 10}, {'c', 270000}};
  for (const auto &[c, n] : blocks) {
    EXPECT_EQ(record_response_head(rec, HEAD), ST_OK);
    std::string bytes = body(c, n);
    // 300000 bytes arrive as four pieces of 65536 and a last one of 37856.
    for (size_t at = 0; at < n; at += 65536)  // arriving in pieces, crossing the bound
      EXPECT_TRUE(record_body_bytes(rec, bytes.data() + at, std::min<size_t>(65536, n - at)));
    EXPECT_EQ(record_end(rec, response), ST_OK);
  }
  warc_close();
  std::string data = slurp(dir_ / "crawl.warc");
  EXPECT_EQ(data.find('\x01'), std::string::npos);
  // The match runs from the blank line before the head to the CRLFs after the body, so a block
  // with bytes missing, repeated or left over does not pass.
  for (const auto &[c, n] : blocks)
    EXPECT_NE(data.find("\r\n\r\n" + HEAD + body(c, n) + "\r\n\r\n"), std::string::npos) << c;
  EXPECT_TRUE(read_back(archives()));
}

// A program that exits without closing the archive leaves every record it ended in the file.
void archive_exchanges_and_exit(int exchanges, int status) {
  // Runs in the child process of a death test, where the results of the calls are not checked: the
  // parent judges by the file left behind. exit() does not unwind the stack, so the fixture's
  // TearDown() does not run in the child and the directory stays for the parent.
  warc_init();
  const recorder *rec = run_recorder();
  record_summary request{RECORD_REQUEST, "http://h/a", nullptr};
  record_summary response{RECORD_RESPONSE, "http://h/a", nullptr, "text/plain", 200};
  for (int i = 0; i < exchanges; i++) {
    record_request_sent(rec, REQUEST);
    record_end(rec, request);
    record_response_head(rec, HEAD);
    record_body_bytes(rec, "kept", 4);
    record_end(rec, response);
  }
  exit(status);
}

TEST_F(WarcWriter, AnExitWithoutClosingKeepsEveryEndedRecord) {
  opt.warccompression = false;
  // The parent never opens the archive itself. The empty pattern accepts whatever the child prints
  // to stderr.
  EXPECT_EXIT(archive_exchanges_and_exit(3, 7),
      ::testing::ExitedWithCode(7), "");
  std::string data = slurp(dir_ / "crawl.warc");
  std::vector<std::string> types;
  for (size_t at = data.find("WARC-Type: "); at != std::string::npos;
       at = data.find("WARC-Type: ", at + 1))
    types.push_back(data.substr(at + 11, data.find("\r\n", at) - at - 11));
  // The metadata and resource records written by warc_close() are absent, which shows that the
  // archive was not closed and that the six records were kept without it.
  EXPECT_EQ(types, (std::vector<std::string>{"warcinfo", "request", "response", "request",
                                             "response", "request", "response"}));
}
