// WWW-Authenticate challenges: Basic, Digest (the parameter parser, qop and algorithm choice) and
// NTLM (the Base64 challenge message and the exchange's states), through the entry points the
// transaction uses. Whatever the server sends, an Authorization value never holds CR, LF or NUL,
// so it cannot end the request head or add lines to it.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "http-auth.h"
#include "http-ntlm.h"
#include "url.h"

namespace {

void check_value(const std::optional<std::string> &value) {
  if (!value) return;
  // Tabs and other controls are the user's own; what matters is that no line can end early.
  fuzz_check(value->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
             "no line end or NUL in an Authorization value");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_start();
  ntlm_crypto_available_p();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string user = in.ConsumeRandomLengthString(40);
  std::string password = in.ConsumeRandomLengthString(40);
  std::string path = in.ConsumeRandomLengthString(40);
  std::string text = in.ConsumeRemainingBytesAsString();
  std::vector<std::string> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }

  ntlm_data ntlm;
  for (const std::string &challenge : lines) {
    (void)known_authentication_scheme_p(challenge);
    retr_status error = ST_OK;
    check_value(digest_authentication_encode(challenge, user, password, "GET", path, error));
    if (known_authentication_scheme_p(challenge)) {
      bool finished = false;
      error = ST_OK;
      check_value(
          create_authorization_line(challenge, user, password, "GET", path, ntlm, finished, error));
    }
    ntlm_data fresh;
    if (ntlm_input(fresh, challenge)) {
      bool finished = false;
      check_value(ntlm_output(fresh, user, password, finished));
    }
  }

  static const std::unique_ptr<url> u =
      url_parse("http://127.0.0.1/dir/file", nullptr, nullptr, false);
  std::vector<std::string_view> challenges(lines.begin(), lines.end());
  ntlm_data exchange_ntlm;
  auth_exchange exchange;
  std::optional<std::string> authorization;
  (void)answer_auth_challenge(challenges, *u, user, password, "GET", exchange_ntlm, exchange,
                              authorization);
  check_value(authorization);
  return 0;
}
