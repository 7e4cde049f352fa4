// Exclusive creation under free names, and the closer of plain descriptors. No state.
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool name_exists_p(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

bool name_taken_p(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

std::string first_free_name(const std::string &path, bool (*taken)(const char *)) {
  if (!taken(path.c_str())) return path;
  for (unsigned long count = 1;; count++) {
    std::string candidate = path + "." + std::to_string(count);
    if (!taken(candidate.c_str())) return candidate;
  }
}

}  // namespace

void close_descriptor(int fd) { close(fd); }

std::string unique_name(const std::string &path) { return first_free_name(path, name_exists_p); }

FILE *fopen_excl(const char *path, bool binary) {
  unique_fd fd(open(path, O_WRONLY | O_CREAT | O_EXCL, 0666));
  if (!fd) return nullptr;
  FILE *fp = fdopen(fd.get(), binary ? "wb" : "w");
  if (!fp) {
    int err = errno;
    fd.reset();
    unlink(path);
    errno = err;
    return nullptr;
  }
  fd.release();  // the stream has it now
  return fp;
}

FILE *unique_create(const std::string &base, bool binary, std::string *name_out) {
  // A name counts as taken when anything has it, dangling symbolic links included: exclusive
  // creation refuses those, and a stat-based search would offer the same name forever.
  std::string name = first_free_name(base, name_taken_p);
  FILE *fp;
  while (!(fp = fopen_excl(name.c_str(), binary)) && errno == EEXIST)
    name = first_free_name(base, name_taken_p);
  if (name_out) {
    if (fp)
      *name_out = name;
    else
      name_out->clear();
  }
  return fp;
}
