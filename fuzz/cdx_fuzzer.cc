// The CDX file given for deduplication (--warc-dedup): the header naming the columns, the lines
// and the base32 digests. Every kept record has a 20-byte digest that finds it (or a later record
// of the same digest) again, and reading the file through a stream gives the same table as
// parsing its text.
#include <cstdio>

#include "fuzz_support.h"
#include "warc.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  std::unique_ptr<cdx_dedup_table> table = cdx_dedup_parse(text);
  memory_file file(text);
  FILE *fp = fopen(file.path(), "rb");
  fuzz_check(fp != nullptr, "the memory file opens");
  std::unique_ptr<cdx_dedup_table> read = cdx_dedup_read(fp);
  fclose(fp);
  fuzz_check((table == nullptr) == (read == nullptr), "reading and parsing agree");
  if (!table) return 0;
  fuzz_check(cdx_dedup_count(*table) == cdx_dedup_count(*read), "the same count either way");
  for (const std::unique_ptr<cdx_record> &r : table->records) {
    fuzz_check(r->digest.size() == 20, "a digest has 20 bytes");
    const cdx_record *found = cdx_dedup_lookup(*table, r->digest);
    fuzz_check(found != nullptr && found->digest == r->digest, "a digest finds its record");
  }
  fuzz_check(cdx_dedup_count(*table) <= static_cast<int>(table->records.size()),
             "no more entries than records");
  return 0;
}
