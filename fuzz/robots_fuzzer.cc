// robots.txt as a server sends it: the parser and the path matching. Parsing never fails, and a
// path is allowed or refused alike however often it is asked.
#include "fuzz_support.h"
#include "res.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<robots_rules> rules = res_parse(reinterpret_cast<const char *>(data), size);
  fuzz_check(rules != nullptr, "parsing never fails");
  for (const robots_rule &rule : rules->rules)
    fuzz_check(rule.path.size() <= size, "a rule's path comes from the text");
  for (std::string_view path :
       {"", "index.html", "private/x", "a%2Fb", "cgi-bin/q?x=1", "%7Euser/"}) {
    bool first = res_match_path(rules.get(), path);
    fuzz_check(res_match_path(rules.get(), path) == first, "matching is stable");
  }
  // The longest rule path as a URL path: its own rule, or an earlier one, decides.
  for (const robots_rule &rule : rules->rules) (void)res_match_path(rules.get(), rule.path);
  return 0;
}
