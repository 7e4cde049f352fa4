// Local file names made from URLs: the URL (as a server's Location or a page's link would give
// it) and the naming settings vary, as may a replacement name such as a Content-Disposition one.
// The name must stay inside the download tree: relative unless the prefix is absolute, under the
// prefix, without a "." or ".." element, without NUL, and without control bytes when those are
// refused.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "url.h"

namespace {

const char *const prefixes[] = {nullptr, ".", "pre", "/abs/dir", "a/b/"};

void check_name(const std::string &name, const char *prefix) {
  fuzz_check(!name.empty(), "a name is made");
  fuzz_check(name.find('\0') == std::string::npos, "no NUL in the name");
  bool absolute_prefix = prefix && prefix[0] == '/';
  fuzz_check(absolute_prefix || name[0] != '/', "the name is relative");
  if (prefix) fuzz_check(name.starts_with(prefix), "the name begins with the prefix");
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view element(name.data() + start,
                             (slash == std::string::npos ? name.size() : slash) - start);
    fuzz_check(element != ".." && (element != "." || (start == 0 && prefix)), "no . or .. element");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (opt.restrict_control) {
    for (unsigned char c : name) fuzz_check(c >= 0x20 && c != 0x7f, "no control byte");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_start();
  // unique_name looks for existing files: let it look in an empty directory.
  fuzz_check(chdir(fuzz_scratch_dir().c_str()) == 0, "chdir");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  uint16_t bits = in.ConsumeIntegral<uint16_t>();
  const char *prefix = prefixes[in.ConsumeIntegralInRange<size_t>(0, std::size(prefixes) - 1)];
  opt.dirprefix = prefix ? std::optional<std::string>(prefix) : std::nullopt;
  opt.dirstruct = bits & 1;
  opt.addhostdir = bits & 2;
  opt.protocoldirectories = bits & 4;
  opt.restrict_os = bits & 8 ? RESTRICT_OS_WINDOWS : RESTRICT_OS_UNIX;
  opt.restrict_control = !(bits & 16);
  opt.restrict_nonascii = bits & 32;
  opt.restrict_case = (bits >> 6) % 3;
  opt.noclobber = bits & 256;
  opt.cutdirs = in.ConsumeIntegralInRange<int>(0, 4);
  opt.defaultpage =
      bits & 512 ? std::optional<std::string>(in.ConsumeRandomLengthString(64)) : std::nullopt;
  std::optional<std::string> replacement;
  if (bits & 1024) replacement = in.ConsumeRandomLengthString(256);
  std::string text = in.ConsumeRemainingBytesAsString();

  std::unique_ptr<url> u = url_parse(text, nullptr, nullptr, bits & 2048);
  if (!u) return 0;
  // A default page that is itself empty or ".." is the user's own choice, not a server's.
  if (opt.defaultpage &&
      (opt.defaultpage->empty() || *opt.defaultpage == ".." || *opt.defaultpage == "." ||
       opt.defaultpage->find('/') != std::string::npos))
    opt.defaultpage.reset();
  // Content-Disposition gives no empty name and none with NUL.
  if (replacement && (replacement->empty() || replacement->find('\0') != std::string::npos))
    replacement.reset();
  std::string name = url_file_name(*u, replacement ? replacement->c_str() : nullptr);
  check_name(name, prefix);
  return 0;
}
