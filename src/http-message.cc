// HTTP messages: building and sending requests, reading and parsing response heads and the
// values of their headers. No state; see http-message.h.
#include "http-message.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "cmpt.h"
#include "connect.h"
#include "files.h"
#include "log.h"
#include "options.h"
#include "recorder.h"
#include "transfer.h"
#include "url.h"
#include "utils.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Small text helpers

// A text taken from outside may hold CR or LF, which would end a request line early and let the
// rest pass as further headers or a second request; NUL would cut it in C-string consumers.
std::string without_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

// Reads decimal digits at `*pos` into `*out`; false when there is none or the value overflows.
bool read_decimal(std::string_view text, size_t *pos, int64_t *out) {
  // The scan runs on a local copy, and `*pos` and `*out` change only on success, so after a
  // failure the caller still has its old position.
  size_t p = *pos;
  if (p >= text.size() || !ascii_digit_p(text[p])) return false;
  int64_t value = 0;
  for (; p < text.size() && ascii_digit_p(text[p]); p++) {
    int digit = text[p] - '0';
    // Tests before multiplying, because signed overflow is undefined. With value
    // 922337203685477580 the digit 7 still passes and gives INT64_MAX, while 8 lowers the limit to
    // 922337203685477579 and fails.
    if (value > (INT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *pos = p;
  *out = value;
  return true;
}

constexpr int HTTP_RESPONSE_MAX_SIZE = 65536;

// The value of one header line (index `line`), trimmed, as a view into the head.
std::string_view header_value_at(const response &resp, int line, size_t name_length) {
  // `lines[line + 1]` exists for every index below header_line_count(), since resp_new() closes
  // the list with the end of the last line.
  std::string_view text =
      resp.head.substr(resp.lines[line], resp.lines[line + 1] - resp.lines[line]);
  // The extra 1 steps over the colon, which the caller must already have found at `name_length`.
  return ascii_trim(text.substr(name_length + 1));
}

// The number of lines including the status line: `lines` holds one offset more than there are
// lines. Header lines are therefore the indexes 1 to count - 1.
int header_line_count(const response &resp) {
  return resp.lines.empty() ? 0 : static_cast<int>(resp.lines.size()) - 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests

request request_new(std::string_view method, std::string_view target) {
  request req;
  req.method = without_line_breaks(method);
  req.target = without_line_breaks(target);
  req.headers.reserve(8);
  return req;
}

void request_set_header(request &req, std::string_view name,
                        std::optional<std::string_view> value) {
  // A missing value differs from an empty one: an empty value is stored and sent as a header with
  // nothing after the colon.
  if (!value) return;
  std::string clean_name = without_line_breaks(name);
  std::string clean_value = without_line_breaks(*value);
  for (request_header &h : req.headers) {
    if (ascii_iequals(h.name, clean_name)) {
      // The new spelling of the name replaces the old one too, while the header keeps its place in
      // the order.
      h.name = std::move(clean_name);
      h.value = std::move(clean_value);
      return;
    }
  }
  req.headers.push_back({std::move(clean_name), std::move(clean_value)});
}

void request_set_user_header(request &req, std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  // Only leading white space goes: "X-Test:  a b " gives the value "a b " with its last blank.
  // "X-Test:" gives an empty value, which still sets the header.
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && ascii_space_p(value.front())) value.remove_prefix(1);
  request_set_header(req, line.substr(0, colon), value);
}

bool request_remove_header(request &req, std::string_view name) {
  for (auto it = req.headers.begin(); it != req.headers.end(); ++it) {
    if (ascii_iequals(it->name, name)) {
      // Erasing invalidates the iterator, so the loop must be left at once.
      req.headers.erase(it);
      return true;
    }
  }
  return false;
}

std::string request_text(const request &req) {
  // 12 covers the blank before the target and the 11 bytes of " HTTP/1.1\r\n"; 2 covers the final
  // blank line. Each header adds 4 for ": " and CR LF. "GET" and "/" without headers give 3 + 1 +
  // 12 + 2 = 18, the exact length.
  size_t size = req.method.size() + req.target.size() + 12 + 2;
  for (const request_header &h : req.headers) size += h.name.size() + h.value.size() + 4;
  std::string text;
  text.reserve(size);
  text.append(req.method).append(" ").append(req.target).append(" HTTP/1.1\r\n");
  for (const request_header &h : req.headers)
    text.append(h.name).append(": ").append(h.value).append("\r\n");
  text.append("\r\n");
  return text;
}

namespace {

// The request for the debug log, with credentials hidden: the scheme word stays readable.
std::string request_text_for_log(const request &req) {
  // Works on a copy, as the caller's request must keep its real credentials for sending.
  request shown = req;
  for (request_header &h : shown.headers) {
    if (!ascii_iequals(h.name, "Authorization") && !ascii_iequals(h.name, "Proxy-Authorization"))
      continue;
    // "Basic abc" becomes "Basic *****". Without a blank there is no telling scheme from secret,
    // so the whole value is hidden.
    size_t blank = h.value.find(' ');
    h.value = (blank == std::string::npos ? std::string() : h.value.substr(0, blank + 1)) + "*****";
  }
  return request_text(shown);
}

}  // namespace

retr_status request_send(const request &req, int fd, const recorder *rec) {
  std::string text = request_text(req);
  if (opt.debug)
    debug_logprintf("\n---request begin---\n%s---request end---\n",
                    request_text_for_log(req).c_str());
  if (fd_write(fd, text.data(), text.size(), -1) <= 0) {
    logprintf(LOG_IF_VERBOSE, _("Failed writing HTTP request: %s.\n"), fd_errstr(fd));
    return ST_SEND_FAILED;
  }
  // Recorded only after the write succeeded, and from the same `text`, so that the record holds
  // what was sent and not the masked log form.
  return record_request_sent(rec, text);
}

int body_file_send(int fd, const char *file_name, int64_t promised_size, const recorder *rec) {
  debug_logprintf("[writing BODY file %s ... ", file_name);
  file_ptr fp(fopen(file_name, "rb"));
  if (!fp) return -1;
  char chunk[8192];
  int64_t written = 0;
  while (written < promised_size) {
    // Never reads beyond the promised size, so a file that has grown cannot push extra bytes into
    // the connection after the body. A promise of 10000 bytes is read as 8192 and then 1808.
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof chunk, promised_size - written));
    size_t length = fread(chunk, 1, want, fp.get());
    // Zero means end of file or a read error; both leave `written` short and are reported by the
    // check after the loop.
    if (length == 0) break;
    if (fd_write(fd, chunk, length, -1) <= 0) return -1;
    if (!record_body_bytes(rec, chunk, length)) return -2;
    written += length;
  }
  if (written < promised_size) {
    // Reaching the end of a file sets no errno, so one is supplied here for the caller's message.
    errno = EINVAL;
    return -1;
  }
  debug_logprintf("done]\n");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Responses

const char *response_head_terminator(const char *start, const char *peeked, int peeked_len) {
  // An answer that does not begin with "HTTP" has no head at all.
  if (start == peeked && std::memcmp(start, "HTTP", std::min(peeked_len, 4)) != 0) return start;
  // The blank line may be split between two reads, with "\n\r" ending the earlier bytes and "\n"
  // starting the new ones. Two bytes back is enough to see it whole, and `p` never goes before
  // `start`.
  const char *p = peeked - start < 2 ? start : peeked - 2;
  const char *end = peeked + peeked_len;
  for (; p < end; p++) {
    if (*p != '\n') continue;
    if (p + 1 < end && p[1] == '\n') return p + 2;
    // For "HTTP/1.1 200 OK\r\n\r\n" the match is at offset 16, with CR at 17 and LF at 18, so the
    // result is `start` + 19. A sequence cut off by `end` does not match yet and is found again
    // after the next read.
    if (p + 2 < end && p[1] == '\r' && p[2] == '\n') return p + 3;
  }
  return nullptr;
}

std::optional<std::string> read_http_response_head(int fd) {
  return fd_read_hunk(fd, response_head_terminator, 512, HTTP_RESPONSE_MAX_SIZE);
}

// The head "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n" gives the offsets 0, 17 and 27: the status
// line, one header with its continuation, and the closing blank line. A head that is not empty
// yields at least two offsets, which resp_status() relies on.
response resp_new(std::string_view head) {
  response resp{head, {}};
  if (head.empty()) return resp;
  size_t pos = 0;
  for (;;) {
    std::string_view rest = head.substr(pos);
    // The first line is the status line even when it is blank, so that it always has an end.
    bool at_status_line = resp.lines.empty();
    // Text that stops without a blank line is closed the same way, with its end as the last
    // offset, so code that reads `lines[i + 1]` needs no special case.
    if (rest.empty() ||
        (!at_status_line && (rest.front() == '\n' || rest.substr(0, 2) == "\r\n"))) {
      resp.lines.push_back(pos);
      break;
    }
    resp.lines.push_back(pos);
    // The line, with every following line that begins with a blank or a tab.
    do {
      size_t nl = head.find('\n', pos);
      pos = nl == std::string_view::npos ? head.size() : nl + 1;
    } while (pos < head.size() && (head[pos] == ' ' || head[pos] == '\t'));
  }
  return resp;
}

// To walk through repeated headers such as Set-Cookie, pass the returned index plus 1 as the next
// `start`. `*value` is left alone when nothing matches.
int resp_header_locate(const response &resp, std::string_view name, int start,
                       std::string_view *value) {
  int count = header_line_count(resp);
  for (int i = std::max(start, 1); i < count; i++) {
    std::string_view line = resp.head.substr(resp.lines[i], resp.lines[i + 1] - resp.lines[i]);
    // The length test comes first so that the colon position exists. Requiring the colon right
    // there keeps "Server" from matching "Server-Timing".
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    if (!ascii_iequals(line.substr(0, name.size()), name)) continue;
    if (value) *value = header_value_at(resp, i, name.size());
    return i;
  }
  return -1;
}

bool resp_header_get(const response &resp, std::string_view name, std::string_view *value) {
  return resp_header_locate(resp, name, 1, value) != -1;
}

std::optional<std::string> resp_header_strdup(const response &resp, std::string_view name) {
  std::string_view value;
  if (!resp_header_get(resp, name, &value)) return std::nullopt;
  return std::string(value);
}

int resp_status(const response &resp, std::string *message) {
  if (resp.lines.empty()) {
    if (message) *message = _("No headers, assuming HTTP/0.9");
    return 200;
  }
  std::string_view line = resp.head.substr(resp.lines[0], resp.lines[1] - resp.lines[0]);
  if (line.size() < 4 || line.substr(0, 4) != "HTTP") return -1;
  // The version is optional and its digits are not examined, so "HTTP 200" is read as well as
  // "HTTP/1.1 200".
  size_t p = 4;
  if (p < line.size() && line[p] == '/') {
    p++;
    while (p < line.size() && ascii_digit_p(line[p])) p++;
    if (p < line.size() && line[p] == '.') p++;
    while (p < line.size() && ascii_digit_p(line[p])) p++;
  }
  while (p < line.size() && ascii_space_p(line[p])) p++;
  if (line.size() - p < 3 || !ascii_digit_p(line[p]) || !ascii_digit_p(line[p + 1]) ||
      !ascii_digit_p(line[p + 2]))
    return -1;
  // For "HTTP/1.1 404 Not Found" `p` is 9 here, the code is 400 + 0 + 4, and the message starts at
  // offset 12, where trimming removes the blank and the line ending.
  int code = (line[p] - '0') * 100 + (line[p + 1] - '0') * 10 + (line[p + 2] - '0');
  if (message) *message = std::string(ascii_trim(line.substr(p + 3)));
  return code;
}

void print_server_response(const response &resp, const char *prefix) {
  int count = header_line_count(resp);
  for (int i = 0; i < count; i++) {
    std::string line(resp.head.substr(resp.lines[i], resp.lines[i + 1] - resp.lines[i]));
    // Takes off the final line ending only, LF before CR because LF comes last. Breaks before
    // continuation lines stay in the text.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    logprintf(LOG_ALWAYS_SHOWN, "%s%s\n", prefix, escnonprint(line.c_str()));
  }
}

std::optional<int64_t> parse_content_length(std::string_view text) {
  size_t pos = 0;
  int64_t length;
  // The position must reach the end, which refuses "12 34" and "12,12"; a sign or an empty text
  // already fails in read_decimal().
  if (!read_decimal(text, &pos, &length) || pos != text.size()) return std::nullopt;
  return length;
}

bool parse_content_range(std::string_view text, int64_t *first, int64_t *last, int64_t *total) {
  size_t p = 0;
  if (ascii_istarts_with(text, "bytes")) {
    p = 5;
    if (p < text.size() && text[p] == ':') p++;
    while (p < text.size() && ascii_space_p(text[p])) p++;
    if (p >= text.size()) return false;
  }
  // Parsed into locals so that the caller's three values change only when the whole text was
  // accepted.
  int64_t a, b, t = -1;
  if (!read_decimal(text, &p, &a)) return false;
  if (p + 1 >= text.size() || text[p] != '-' || !ascii_digit_p(text[p + 1])) return false;
  p++;
  if (!read_decimal(text, &p, &b)) return false;
  if (p >= text.size() || text[p] != '/') return false;
  p++;
  if (p < text.size() && text[p] == '*') {
    t = -1;
  } else if (!read_decimal(text, &p, &t)) {
    return false;
  }
  *first = a;
  *last = b;
  *total = t;
  return true;
}

int64_t unsatisfied_range_total(std::string_view text) {
  text = ascii_trim(text);
  if (!ascii_istarts_with(text, "bytes")) return -1;
  text = ascii_trim(text.substr(5));
  if (text.size() < 3 || text.substr(0, 2) != "*/") return -1;
  size_t p = 2;
  int64_t total;
  if (!read_decimal(text, &p, &total) || p != text.size()) return -1;
  return total;
}

// With ';' as separator, the text `a; b = "x;y"; c` gives `a` without a value, then `b` with the
// quoted "x;y", then `c`. Each call continues from the `pos` the last one left.
bool scan_param(std::string_view text, size_t &pos, char separator, header_param &out) {
  size_t p = pos;
  while (p < text.size() && ascii_space_p(text[p])) p++;
  if (p == text.size()) {
    pos = p;
    return false;
  }
  size_t name_start = p;
  while (p < text.size() && !ascii_space_p(text[p]) && text[p] != '=' && text[p] != separator) p++;
  if (p == name_start) return false;
  out.name = text.substr(name_start, p - name_start);
  while (p < text.size() && ascii_space_p(text[p])) p++;
  out.quoted = false;
  if (p == text.size() || text[p] == separator) {
    // An empty view at the current place, so that `value` still points into `text`. `has_value`
    // tells "a" from "a=", whose value is empty as well.
    out.value = text.substr(p, 0);
    out.has_value = false;
    pos = p < text.size() ? p + 1 : p;
    return true;
  }
  if (text[p] != '=') return false;
  p++;
  while (p < text.size() && ascii_space_p(text[p])) p++;
  out.has_value = true;
  if (p < text.size() && text[p] == '"') {
    // The closing quote is looked for before the separator, so a separator inside the quotes does
    // not split the value.
    size_t close = text.find('"', p + 1);
    if (close == std::string_view::npos) return false;
    out.value = text.substr(p, close + 1 - p);
    out.quoted = true;
    size_t next = text.find(separator, close + 1);
    pos = next == std::string_view::npos ? text.size() : next + 1;
    return true;
  }
  size_t next = text.find(separator, p);
  size_t value_end = next == std::string_view::npos ? text.size() : next;
  // Runs up to the separator and not to the first blank, so that a date such as "Thu, 01 Jan 1970"
  // stays whole.
  out.value = ascii_trim(text.substr(p, value_end - p));
  pos = next == std::string_view::npos ? text.size() : next + 1;
  return true;
}

bool extract_param(std::string_view &cursor, std::string_view *name, std::string_view *value,
                   char separator, bool *encoded) {
  size_t pos = 0;
  header_param param;
  if (!scan_param(cursor, pos, separator, param)) return false;
  // Reached only on success; after a failed scan the cursor stays where it was, so a caller must
  // stop at false and not retry.
  cursor.remove_prefix(pos);
  *name = param.name;
  *value = param.quoted ? param.value.substr(1, param.value.size() - 2) : param.value;

  if (encoded) *encoded = false;
  size_t star = name->find('*');
  if (star == std::string_view::npos) return true;
  size_t stars = std::count(name->begin(), name->end(), '*');
  // A star at the end marks an encoded value and a star before a number marks a piece of a split
  // one. "filename*" and "filename*0*" are encoded, "filename*0" is not.
  bool is_encoded = (stars == 1 && star == name->size() - 1) || stars >= 2;
  *name = name->substr(0, star);
  if (is_encoded) {
    if (encoded) *encoded = true;
    // "UTF-8'en'a%20b" becomes "a%20b". Later pieces of a split value carry no charset or
    // language, so having no apostrophe is normal.
    size_t apostrophe = value->rfind('\'');
    if (apostrophe != std::string_view::npos) value->remove_prefix(apostrophe + 1);
  }
  return true;
}

bool parse_content_disposition(std::string_view text, std::string *file_name) {
  std::string joined;
  bool found = false;
  std::string_view cursor = text, name, value;
  bool encoded;
  // The leading type, such as "attachment", is scanned as a parameter without a value and passed
  // over by the name test. After it, `filename*0="re"; filename*1="port.txt"` joins to
  // "report.txt".
  while (extract_param(cursor, &name, &value, ';', &encoded)) {
    if (!ascii_iequals(name, "filename")) continue;
    size_t cut = value.find_last_of("/\\");
    if (cut != std::string_view::npos) value.remove_prefix(cut + 1);
    // A piece that is empty after the cut does not count as found.
    if (value.empty()) continue;
    std::string part(value);
    if (encoded) url_unescape(part);
    joined += part;
    found = true;
  }
  if (!found) return false;
  // Decoding may have produced separators again; the name never carries a directory.
  size_t cut = joined.find_last_of("/\\");
  if (cut != std::string::npos) joined.erase(0, cut + 1);
  // Must come after the last cut, which can itself leave one of these: "x/.." ends up as "..".
  if (joined.empty() || joined == "." || joined == "..") return false;
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, fall
  // below 0x20 and get UTF-8 names refused.
  for (unsigned char c : joined)
    if (c < 0x20 || c == 0x7F) return false;
  *file_name = std::move(joined);
  return true;
}

namespace {

// What may follow a parsed date: nothing, "GMT", or a numeric zone offset (not applied).
bool date_tail_ok_p(const char *rest) {
  while (ascii_space_p(*rest)) rest++;
  if (!*rest || std::strcmp(rest, "GMT") == 0) return true;
  return (rest[0] == '+' || rest[0] == '-') && ascii_digit_p(rest[1]);
}

}  // namespace

time_t http_atotm(const char *text) {
  static const char *const formats[] = {
      "%a, %d %b %Y %T",  // RFC 1123
      "%A, %d-%b-%y %T",  // RFC 850
      "%a %b %d %T %Y",   // asctime
      "%a, %d-%b-%Y %T",  // cookie expiry dates
  };
  // Day and month names are English whatever the user's locale.
  std::string saved;
  bool restore = false;
  if (const char *current = setlocale(LC_TIME, nullptr)) {
    // Copied because the next setlocale() call may overwrite the string behind this pointer.
    saved = current;
    restore = saved.size() < 256;
  }
  setlocale(LC_TIME, "C");
  time_t result = -1;
  for (const char *format : formats) {
    struct tm t;
    // Cleared for each format, since strptime() sets only the fields it parses and a failed
    // attempt may have filled some already.
    std::memset(&t, 0, sizeof t);
    const char *rest = strptime(text, format, &t);
    if (rest && date_tail_ok_p(rest)) {
      // timegm() reads the fields as UTC, where mktime() would apply the local zone. "Thu, 01 Jan
      // 1970 00:01:40 GMT" matches the first format, leaves " GMT" as the rest and gives 100.
      result = timegm(&t);
      break;
    }
  }
  // The locale is process-wide. The loop leaves by break and not by return so that this line is
  // always reached.
  if (restore) setlocale(LC_TIME, saved.c_str());
  return result;
}

bool skip_short_body(int fd, int64_t length, bool chunked) {
  constexpr int SKIP_SIZE = 512;
  constexpr int64_t SKIP_THRESHOLD = 4096;
  // Decided before anything is read, so a body refused here is still entirely unread.
  if (length > SKIP_THRESHOLD) return false;
  if (length <= 0 && !chunked) return true;
  if (opt.debug) debug_logprintf("Skipping %s bytes of body: [", number_to_static_string(length));
  char buffer[SKIP_SIZE];
  int64_t chunk_left = 0;
  int64_t skipped = 0;
  while (length > 0 || chunked) {
    if (chunked) {
      if (chunk_left == 0) {
        std::optional<std::string> line = fd_read_line(fd);
        if (!line) break;
        char *end;
        // strtoll() reports overflow only through errno and does not clear it on success, so an
        // old value would look like a failure.
        errno = 0;
        // The size is hexadecimal and parsing stops at the first other character, so "1a;x=y"
        // gives 26 and the extension is ignored.
        chunk_left = std::strtoll(line->c_str(), &end, 16);
        if (end == line->c_str() || errno || chunk_left < 0) return false;
        if (chunk_left == 0) {
          // The blank line after the zero-size chunk is consumed too, or the next response would
          // appear to begin with it.
          fd_read_line(fd);
          break;
        }
      }
      // A chunked body has no announced length; one that keeps coming is not short.
      if (skipped >= SKIP_THRESHOLD) return false;
      // In chunked mode `length` is only the size of the next read. Limiting it to the chunk keeps
      // fd_read() from taking the line ending and the next size line as data: a chunk of 600 bytes
      // is read as at most 512, then the rest.
      length = std::min<int64_t>(chunk_left, SKIP_SIZE);
    }
    int ret = fd_read(fd, buffer, static_cast<int>(std::min<int64_t>(length, SKIP_SIZE)), -1);
    if (ret <= 0) {
      if (opt.debug)
        debug_logprintf("] aborting (%s).\n", ret < 0 ? fd_errstr(fd) : "EOF received");
      return false;
    }
    // A read may return less than asked, so the counters move by `ret`.
    length -= ret;
    skipped += ret;
    if (chunked) {
      chunk_left -= ret;
      // Chunk data is followed by its own line ending. Left unread, it would be taken for the next
      // size line, hold no digits and end the skipping with false.
      if (chunk_left == 0 && !fd_read_line(fd)) return false;
    }
    // The precision is needed because `buffer` is not NUL-terminated.
    if (opt.debug) debug_logprintf("%.*s", ret, buffer);
  }
  debug_logprintf("] done.\n");
  return true;
}
