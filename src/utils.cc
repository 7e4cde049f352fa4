// Shared helpers: file-system utilities, matching, number and time texts, waiting, time limits,
// backgrounding and text/list helpers. Module state: none beyond what each helper documents.
#include "utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "log.h"

bool file_exists_p(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

std::string unique_name(const std::string &path) {
  if (!file_exists_p(path.c_str())) return path;
  for (unsigned long count = 1;; count++) {
    std::string candidate = path + "." + std::to_string(count);
    if (!file_exists_p(candidate.c_str())) return candidate;
  }
}

FILE *fopen_excl(const char *path, bool binary) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, binary ? "wb" : "w");
  if (!fp) {
    int err = errno;
    close(fd);
    unlink(path);
    errno = err;
  }
  return fp;
}

FILE *unique_create(const std::string &base, bool binary, std::string *name_out) {
  std::string name = unique_name(base);
  FILE *fp;
  while (!(fp = fopen_excl(name.c_str(), binary)) && errno == EEXIST) name = unique_name(base);
  if (name_out) {
    if (fp)
      *name_out = name;
    else
      name_out->clear();
  }
  return fp;
}

std::vector<std::string> sepstring(std::string_view text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    items.emplace_back(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
    while (start < text.size() && isspace(static_cast<unsigned char>(text[start]))) start++;
  }
  return items;
}
