#include "ftp.h"

#include <gtest/gtest.h>

namespace {

TEST(FtpTraversal, InsecureListedNames) {
  for (const char *name : {"/etc/passwd", "..", "../etc/passwd", "a/../../b", "a/..", "/"})
    EXPECT_TRUE(has_insecure_name_p(name)) << name;
  for (const char *name : {"file", "..hidden", "a..b", "dir/file", "...", "a/.../b"})
    EXPECT_FALSE(has_insecure_name_p(name)) << name;
}

}  // namespace
