// HTTP messages: requests with an ordered header list and their sending, response heads read
// without consuming the body, split into lines and looked up without copying, the status line,
// the values of Content-Length, Content-Range and Content-Disposition, the parameter scanner that
// the cookie jar and authentication share, HTTP dates, and skipping a short body.
//
// Layer: protocols, at their bottom: the transaction (http), authentication (http-auth) and the
// cookie jar build on it. No state. Blocking: request_send, body_file_send,
// read_http_response_head and skip_short_body wait on the network under the `readtimeout`
// setting.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exits.h"

struct recorder;

// ---------------------------------------------------------------------------------------------
// Requests

struct request_header {
  std::string name;
  std::string value;
};

// One outgoing request. Plain value; headers stay in insertion order.
struct request {
  std::string method;
  std::string target;  // a path with query, or a full URL when talking to a proxy
  std::vector<request_header> headers;
};

// CR, LF and NUL bytes are dropped from the method and target, so that no text taken from
// outside can end the request line early.
request request_new(std::string_view method, std::string_view target);
// Adds a header, or replaces the value of the first one whose name matches ignoring case, in
// place. No value: nothing happens. CR, LF and NUL bytes are dropped from the name and the
// value, so a header taken from settings, redirections or servers can never add request lines.
void request_set_header(request &req, std::string_view name, std::optional<std::string_view> value);
// A 'Name: value' line from the `header` setting: the name before the first colon, the value
// after it with leading white space skipped. A line without a colon is ignored.
void request_set_user_header(request &req, std::string_view line);
// Removes the first header called `name` (ignoring case); whether there was one.
bool request_remove_header(request &req, std::string_view name);
// The request as sent: request line, headers in order, blank line.
std::string request_text(const request &req);
// Writes the request to `fd` in one write, then hands the same bytes to the recorder `rec` (may
// be null), which opens its request record with them. ST_OK; ST_SEND_FAILED when writing to the
// connection failed (logged here); else the recorder's failure.
retr_status request_send(const request &req, int fd, const recorder *rec);
// Sends `promised_size` bytes of the file `file_name` as the request body, each block also to the
// recorder `rec` (may be null). 0; -1 when the file cannot be opened, the connection write fails,
// or the file ends early (errno EINVAL); -2 when the recorder could not keep a block.
int body_file_send(int fd, const char *file_name, int64_t promised_size, const recorder *rec);

// ---------------------------------------------------------------------------------------------
// Responses

// The response-head terminator for fd_read_hunk: the position just past the first blank line
// ("\n\n" or "\n\r\n", looked for from two bytes before the newly peeked ones), `start` itself
// when the answer does not begin with "HTTP" (it has no head), or null when the end is not
// among the bytes yet.
const char *response_head_terminator(const char *start, const char *peeked, int peeked_len);

// Reads one response head (at most 65536 bytes) without consuming any byte of the body. The
// head with its final blank line; an empty text for an answer without a head (HTTP/0.9: nothing
// is consumed); none on failure, with errno 0 when the connection closed before any byte,
// ENOMEM for an over-long head, else the read error.
std::optional<std::string> read_http_response_head(int fd);

// A response head split into lines. `head` is not owned: it must outlive the record.
// lines[0] starts the status line, lines[1..n-1] the header lines (each with its continuation
// lines), lines[n] the blank line that ends the head (or the end of the text). Empty for an
// empty head.
struct response {
  std::string_view head;
  std::vector<size_t> lines;
};

response resp_new(std::string_view head);
// The first header at line index `start` or later (below 1 counts as 1) named `name` (ignoring
// case; no blank before the colon). Returns its index, or -1. `*value` views the value inside
// the head, without surrounding white space; continuation lines stay inside it as they are.
int resp_header_locate(const response &resp, std::string_view name, int start,
                       std::string_view *value);
bool resp_header_get(const response &resp, std::string_view name, std::string_view *value);
// A copy of the value, or none when there is no such header.
std::optional<std::string> resp_header_strdup(const response &resp, std::string_view name);
// The status code, or -1 for a malformed status line. An empty head counts as HTTP/0.9 (200,
// "No headers, assuming HTTP/0.9"). When `message` is given it receives the reason phrase.
int resp_status(const response &resp, std::string *message);
// Logs every line of the head at LOG_ALWAYS_SHOWN, escaped for display, after `prefix`.
void print_server_response(const response &resp, const char *prefix);

// A Content-Length value: decimal digits and nothing else, within 64 bits; none otherwise.
std::optional<int64_t> parse_content_length(std::string_view text);
// "bytes 100-199/1000" (also "bytes: ..." and without the unit): first, last and total (-1 for
// "*"). False when the text does not parse.
bool parse_content_range(std::string_view text, int64_t *first, int64_t *last, int64_t *total);
// The total of an unsatisfied-range answer, "bytes */N" (RFC 9110, 14.4), or -1.
int64_t unsatisfied_range_total(std::string_view text);

// One parameter of a header value as written: a name, then optionally "=" and a value.
struct header_param {
  std::string_view name;
  std::string_view value;  // a quoted value keeps its quotes; an unquoted one is trimmed
  bool has_value = false;  // "=" followed the name
  bool quoted = false;     // the value was a quoted string
};
// The scanner both Set-Cookie and the other parameter lists of a header use: reads the next
// `separator`-separated parameter of `text` at `pos` (white space around names and values
// skipped; names end at white space, "=" or the separator; nothing after a closing quote counts
// until the next separator). On success `pos` moves past the parameter and its separator. On
// failure (an empty name, a name followed by anything but "=" or the separator, an unterminated
// quote) `pos` stays at the parameter's start, except that it moves to the end when only white
// space remains.
bool scan_param(std::string_view text, size_t &pos, char separator, header_param &out);

// Reads the next 'name[=value]' parameter at `cursor` and moves the cursor past its separator.
// `*name` and `*value` view `cursor`'s text; a quoted value is given without its quotes. With
// an RFC 2231 name ('filename*', 'filename*0*') the name is cut at the "*"; `*encoded` (may be
// null) tells whether the value is percent-encoded (charset and language already dropped).
bool extract_param(std::string_view &cursor, std::string_view *name, std::string_view *value,
                   char separator, bool *encoded);
// The file name of a Content-Disposition value: the filename parameters joined in order, each
// cut after its last "/" or "\" and percent-decoded when encoded. A result that is empty, "."
// or "..", or that held a control character, is refused. Whether a name was found.
bool parse_content_disposition(std::string_view text, std::string *file_name);
// An HTTP date (RFC 1123, RFC 850, asctime, or the cookie form) as UTC seconds, or -1.
time_t http_atotm(const char *text);
// Reads and discards a body of at most 4096 bytes (or a chunked one) so that the connection can
// carry the next request. False when the body is longer or the read fails.
bool skip_short_body(int fd, int64_t length, bool chunked);
