// FTP replies as a server sends them: the multi-line reply reader over a connection cut at
// fuzzer-chosen places, and the parsers of PASV, LPSV, EPSV, SYST, PWD, SIZE, the S/Key
// challenge and the "(N bytes)" announcement. An address and port read from a passive reply must
// be written back by the active-mode forms and read again the same.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include "ftp-basic.h"
#include "fuzz_support.h"
#include "host.h"

namespace {

struct reply_run {
  retr_status status;
  std::string line;
  size_t consumed;
};

reply_run read_reply(std::string_view stream, const std::vector<size_t> &pieces) {
  memory_transport t(stream, pieces);
  reply_run r;
  r.status = ftp_response(t.fd(), &r.line);
  r.consumed = t.consumed();
  return r;
}

void check_pasv(std::string_view reply) {
  ip_address addr{};
  int port = -1;
  if (ftp_parse_pasv(reply, &addr, &port)) {
    fuzz_check(addr.family == AF_INET && port >= 0 && port <= 65535, "a PASV address and port");
    std::string again = "227 Entering Passive Mode (" + ip_address_to_port_repr(addr, port) + ")";
    ip_address addr2{};
    int port2 = -1;
    fuzz_check(ftp_parse_pasv(again, &addr2, &port2), "the PORT form reads back");
    fuzz_check(port2 == port && memcmp(addr.address, addr2.address, 4) == 0,
               "the PORT form gives the same address");
  }
  addr = {};
  if (ftp_parse_lpsv(reply, &addr, &port)) {
    fuzz_check((addr.family == AF_INET || addr.family == AF_INET6) && port >= 0 && port <= 65535,
               "an LPSV address and port");
    std::string again =
        "228 Entering Long Passive Mode (" + ip_address_to_lprt_repr(addr, port) + ")";
    ip_address addr2{};
    int port2 = -1;
    fuzz_check(ftp_parse_lpsv(again, &addr2, &port2), "the LPRT form reads back");
    fuzz_check(port2 == port && addr2.family == addr.family &&
                   memcmp(addr.address, addr2.address, addr.family == AF_INET ? 4 : 16) == 0,
               "the LPRT form gives the same address");
  }
  if (ftp_parse_epsv(reply, &port)) fuzz_check(port >= 0 && port <= 65535, "an EPSV port");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_start();
  opt.readtimeout = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<size_t> pieces = fuzz_piece_sizes(in, 6, 64);
  std::string text = in.ConsumeRemainingBytesAsString();

  reply_run whole = read_reply(text, {});
  reply_run cut = read_reply(text, pieces);
  fuzz_check(whole.status == cut.status && whole.line == cut.line && whole.consumed == cut.consumed,
             "a reply reads the same whatever the cuts");
  if (whole.status == ST_FTP_REPLY_OK)
    fuzz_check(ftp_reply_final_p(whole.line), "the reply's last line ends it");

  check_pasv(text);
  ftp_server_type server = SERVER_OTHER;
  ftp_unix_type unix_type = UNIX_OTHER;
  ftp_parse_syst(text, &server, &unix_type);
  (void)ftp_parse_pwd(text);
  fuzz_check(ftp_parse_size(text) >= 0, "a size is not negative");
  fuzz_check(ftp_expected_bytes(text) >= 0, "an announced count is not negative");
  int sequence = 0;
  std::string seed;
  (void)ftp_parse_skey_challenge(text, &sequence, &seed);
  (void)ftp_process_type(std::optional<std::string>(text));
  return 0;
}
