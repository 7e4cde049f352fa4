// Response heads as a server sends them: the split into lines, the status line, header lookup,
// and the values the transaction reads from them (Content-Range, Content-Disposition, dates,
// parameters). A Content-Disposition name must never carry a directory, a dot name or a control
// byte; a parsed range must be read back as the numbers of the text.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "http-message.h"

namespace {

const char *const header_names[] = {"Content-Length",    "Content-Range", "Content-Disposition",
                                    "Content-Type",      "Last-Modified", "Location",
                                    "Transfer-Encoding", "Set-Cookie",    "WWW-Authenticate",
                                    "Connection",        "Keep-Alive",    "Proxy-Connection"};

void check_disposition(std::string_view value) {
  std::string name = "unchanged";
  if (!parse_content_disposition(value, &name)) {
    fuzz_check(name == "unchanged", "a refused disposition leaves the name");
    return;
  }
  fuzz_check(!name.empty() && name != "." && name != "..", "no empty or dot name");
  for (unsigned char c : name) {
    fuzz_check(c != '/' && c != '\\', "no directory in a disposition name");
    fuzz_check(c >= 0x20 && c != 0x7f, "no control byte in a disposition name");
  }
}

void check_range(std::string_view value) {
  int64_t first = 0, last = 0, total = 0;
  if (!parse_content_range(value, &first, &last, &total)) return;
  fuzz_check(first >= 0 && last >= 0 && total >= -1, "range numbers are not negative");
}

void check_length(std::string_view value) {
  if (std::optional<int64_t> length = parse_content_length(value))
    fuzz_check(*length >= 0, "a Content-Length is not negative");
  int64_t total = unsatisfied_range_total(value);
  fuzz_check(total >= -1, "an unsatisfied range total is not negative");
  // The shared parameter scanner: it moves forward, or stops.
  header_param param;
  size_t pos = 0;
  for (int n = 0; n < 1000 && pos < value.size(); n++) {
    size_t before = pos;
    if (!scan_param(value, pos, ';', param)) break;
    fuzz_check(pos > before && pos <= value.size(), "the scanner moves forward");
  }
}

void check_params(std::string_view value) {
  std::string_view cursor = value, name, param;
  bool encoded = false;
  for (int n = 0; n < 1000 && extract_param(cursor, &name, &param, ';', &encoded); n++) {
    auto inside = [&](std::string_view part) {
      return part.empty() || (part.data() >= value.data() &&
                              part.data() + part.size() <= value.data() + value.size());
    };
    fuzz_check(inside(name) && inside(param), "parameters view the value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string head(reinterpret_cast<const char *>(data), size);
  response resp = resp_new(head);
  if (!resp.lines.empty()) fuzz_check(resp.lines.back() <= head.size(), "lines inside the head");
  std::string message;
  int status = resp_status(resp, &message);
  fuzz_check(status == -1 || (status >= 0 && status <= 999), "status in range");
  print_server_response(resp, "  ");

  for (const char *name : header_names) {
    std::string_view value;
    for (int at = 0, n = 0; n < 200 && (at = resp_header_locate(resp, name, at, &value)) != -1;
         at++, n++) {
      fuzz_check(
          value.data() >= head.data() && value.data() + value.size() <= head.data() + head.size(),
          "a header value views the head");
      check_disposition(value);
      check_range(value);
      check_length(value);
      check_params(value);
      std::string text(value);
      (void)http_atotm(text.c_str());
    }
    (void)resp_header_strdup(resp, name);
  }
  // The values on their own, as a later header would give them.
  check_disposition(head);
  check_range(head);
  check_length(head);
  (void)http_atotm(head.c_str());
  (void)response_head_terminator(head.data(), head.data(), static_cast<int>(head.size()));
  return 0;
}
