/*
 * Writes small netrc files into a private temporary directory and checks what the parser and the
 * host lookup make of them. Static initialisation creates that directory, fills its .netrc and
 * points HOME at it, so that a lookup in a test body finds known entries. The syntax and
 * diagnostics tests bypass HOME: they hand parse_netrc a path, then compare the resulting list and
 * the captured standard error. Lookup tests share one list per process, so the check of when the
 * file is read needs a process of its own.
 */
#include "netrc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "init.h"

namespace {

// A private temporary directory, removed with everything in it when the process ends.
struct temp_dir {
  // Stays empty when mkdtemp fails, which the destructor and home_ready both test for.
  std::string path;
  temp_dir() {
    // Must be a writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/pelmo-netrc-test-XXXXXX";
    if (mkdtemp(pattern)) path = pattern;
  }
  ~temp_dir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// The order of entries matters. A lookup of alpha.example must give alice, never the later
// "second", and the first default must win over the one after it. The beta entry has no password
// and the nologin entry no login, for the partial cases in Lookup.
const char *const home_netrc =
    "machine alpha.example login alice password apass\n"
    "machine nologin.example password lost\n"
    "machine beta.example login bob\n"
    "machine Mixed.Example login mix password mpass\n"
    "machine alpha.example login second password spass\n"
    "default login anonymous password guest\n"
    "default login later password never\n";

// The home directory is looked up once per process, so HOME is set before any test runs; the
// lookups read its .netrc.
temp_dir &home() {
  // Built on first use, so the initialiser of home_ready can already rely on it.
  static temp_dir dir;
  return dir;
}
// Runs during static initialisation, before main. The temporary stream is closed at the end of its
// statement, so the file is complete before HOME names its directory. SetUp checks the result.
const bool home_ready = [] {
  if (home().path.empty()) return false;
  std::ofstream(home().path + "/.netrc") << home_netrc;
  return setenv("HOME", home().path.c_str(), 1) == 0;
}();

// Replaces any file of the same name, which lets table rows reuse one name. The stream is a
// temporary, so the content is flushed before the path is returned.
std::string write_file(const std::string &name, const std::string &content) {
  std::string path = home().path + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// A comparable copy of one parsed entry. An absent value differs from an empty one: a password of
// "" is not the same as no password.
struct entry {
  std::optional<std::string> machine, login, password;
  bool operator==(const entry &) const = default;
};

std::vector<entry> entries(const netrc_list &list) {
  std::vector<entry> out;
  for (const netrc_entry &e : list) out.push_back({e.machine, e.login, e.password});
  return out;
}

// GoogleTest uses this to print mismatches. Absent values show as none and empty ones as "", so
// the two can be told apart in a failure.
std::ostream &operator<<(std::ostream &os, const entry &e) {
  auto show = [&](const std::optional<std::string> &t) { os << (t ? "\"" + *t + "\"" : "none"); };
  os << "{";
  show(e.machine);
  os << ", ";
  show(e.login);
  os << ", ";
  show(e.password);
  return os << "}";
}

class Netrc : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without its home directory. Resetting
  // the options keeps one test's settings from reaching the next.
  void SetUp() override {
    ASSERT_TRUE(home_ready);
    opt = options();
  }
};

TEST_F(Netrc, FileSyntax) {
  const std::optional<std::string> none;
  struct row {
    const char *name;
    const char *content;
    std::vector<entry> expected;
  } rows[] = {
      {"values on following lines", "machine h\n  login u\n  password p\n", {{"h", "u", "p"}}},
      {"all on one line", "machine h login u password p", {{"h", "u", "p"}}},
      {"keyword ending a line", "machine\nh login\nu password\n\n\np\n", {{"h", "u", "p"}}},
      {"quoted password with blanks",
       "machine h login u password \"a b  c\"\n",
       {{"h", "u", "a b  c"}}},
      {"backslash keeps a quote", "machine h login u password \"a\\\"b\"\n", {{"h", "u", "a\"b"}}},
      {"backslash keeps a blank",
       "machine h login u password a\\ b\\\\c\n",
       {{"h", "u", "a b\\c"}}},
      {"empty quoted password", "machine h login u password \"\"\n", {{"h", "u", ""}}},
      {"quoted host and login", "machine \"h\" login \"u x\"\n", {{"h", "u x", none}}},
      {"entry without login dropped",
       "machine a password x\nmachine b login u\n",
       {{"b", "u", none}}},
      {"last entry without login dropped",
       "machine a login u\nmachine b password p",
       {{"a", "u", none}}},
      {"default entry",
       "machine a login u\ndefault login d password dp\n",
       {{"a", "u", none}, {none, "d", "dp"}}},
      {"account is read and ignored",
       "machine a login u account acct password p\n",
       {{"a", "u", "p"}}},
      {"comments",
       "# machine x login y\nmachine a login u # password q\n  password p\n",
       {{"a", "u", "p"}}},
      {"macdef skipped to the blank line",
       "machine a login u\nmacdef init\ncd /pub\nmachine fake login bad\n   \nmachine b login v\n",
       {{"a", "u", none}, {"b", "v", none}}},
      {"macdef to the end of the file",
       "machine a login u\nmacdef m\nmachine b login v\n",
       {{"a", "u", none}}},
      {"CRLF line ends", "machine h\r\n login u\r\n password p\r\n", {{"h", "u", "p"}}},
      {"later values replace earlier ones",
       "machine h login u login w password p password q",
       {{"h", "w", "q"}}},
      {"empty file", "", {}},
  };
  for (const row &r : rows) {
    std::string path = write_file("syntax", r.content);
    testing::internal::CaptureStderr();
    std::vector<entry> got = entries(parse_netrc(path.c_str()));
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, r.expected) << r.name;
    EXPECT_EQ(messages, "") << r.name;
  }
}

TEST_F(Netrc, Diagnostics) {
  struct row {
    const char *content;
    std::vector<entry> expected;
    const char *messages;  // %1$s stands for the path
  } rows[] = {
      {"login early\nmachine a login u\n",
       {{"a", "u", std::nullopt}},
       "pelmo: %s:1: warning: 'login' token appears before any machine name\n"},
      {"\npassword\nearly machine a login u\n",
       {{"a", "u", std::nullopt}},
       "pelmo: %s:2: warning: 'password' token appears before any machine name\n"},
      {"account x machine a login u\n",
       {{"a", "u", std::nullopt}},
       "pelmo: %s:1: warning: 'account' token appears before any machine name\n"},
      {"machine a login u\nbogus value\nmachine b login v",
       {{"a", "u", std::nullopt}, {"b", "v", std::nullopt}},
       "pelmo: %s:2: unknown token \"bogus\"\npelmo: %s:2: unknown token \"value\"\n"},
  };
  for (const row &r : rows) {
    std::string path = write_file("diagnostics", r.content);
    testing::internal::CaptureStderr();
    std::vector<entry> got = entries(parse_netrc(path.c_str()));
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, r.expected) << r.content;
    std::string expected = r.messages;
    // Replaces every placeholder, since a row may expect several messages, as the one with two
    // unknown tokens does.
    for (size_t at; (at = expected.find("%s")) != std::string::npos;) expected.replace(at, 2, path);
    EXPECT_EQ(messages, expected) << r.content;
  }
}

TEST_F(Netrc, UnreadableFileGivesAnEmptyList) {
  // Covers two failures: a path that does not exist, and a directory, which exists but cannot be
  // read as a file.
  for (const std::string &path : {home().path + "/missing", home().path}) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(parse_netrc(path.c_str()).empty());
    std::string messages = testing::internal::GetCapturedStderr();
    std::string reason = path == home().path ? "Is a directory" : "No such file or directory";
    EXPECT_EQ(messages, "pelmo: Cannot read " + path + " (" + reason + ").\n");
  }
}

TEST_F(Netrc, Lookup) {
  using text = std::optional<std::string>;
  const text none;
  struct row {
    const char *host;
    text user, password;
    // Allows the default entry only for hosts without an entry of their own: beta.example still
    // ends up without a password although the default has one.
    bool use_default;
    text expected_user, expected_password;
  } rows[] = {
      {"alpha.example", none, none, false, "alice", "apass"},
      {"ALPHA.Example", none, none, false, "alice", "apass"},
      {"mixed.example", none, none, false, "mix", "mpass"},
      // A user the caller has must equal the login for the password to be taken.
      {"alpha.example", "alice", none, false, "alice", "apass"},
      {"alpha.example", "Alice", none, false, "Alice", none},
      {"alpha.example", "second", none, false, "second", none},
      // The entry's password replaces one the caller has when the user came from the entry.
      {"alpha.example", none, "given", false, "alice", "apass"},
      {"beta.example", none, "given", false, "bob", "given"},
      {"beta.example", none, none, true, "bob", none},
      {"alpha.example", "x", "y", true, "x", "y"},
      // An entry without login does not exist, so its host falls through to "default".
      {"nologin.example", none, none, false, none, none},
      {"nologin.example", none, none, true, "anonymous", "guest"},
      {"other.example", none, none, true, "anonymous", "guest"},
      {"other.example", none, "given", true, "anonymous", "given"},
      {"other.example", "u", none, true, "u", none},
      {"other.example", none, none, false, none, none},
      {"alpha.example.", none, none, false, none, none},
  };
  for (const row &r : rows) {
    // Working copies, because search_netrc fills in or replaces its arguments in place.
    text user = r.user, password = r.password;
    search_netrc(r.host, user, password, r.use_default);
    EXPECT_EQ(user, r.expected_user) << r.host << " " << r.user.value_or("-");
    EXPECT_EQ(password, r.expected_password) << r.host << " " << r.user.value_or("-");
  }
}

// The file is read once, on the first lookup with the setting on: never while it is off. Runs
// in a child that exits with the number of the first failed check.
void read_once_and_never_while_off() {
  // _exit runs no destructors, so the child has to remove its temporary directory itself.
  auto finish = [](int code) {
    std::error_code ignored;
    std::filesystem::remove_all(home().path, ignored);
    _exit(code);
  };
  std::optional<std::string> user;
  std::optional<std::string> password;
  opt.netrc = false;
  search_netrc("alpha.example", user, password, true);
  if (user || password) finish(1);
  // Rewritten before the setting goes on: finding "changed" below proves that the lookup made
  // while it was off did not load the earlier content.
  write_file(".netrc", "machine alpha.example login changed password c\n");
  opt.netrc = true;
  search_netrc("alpha.example", user, password, false);
  if (user != "changed" || password != "c") finish(2);
  // The list is already loaded, so the next lookup must still answer "changed" and not "again".
  write_file(".netrc", "machine alpha.example login again password a\n");
  user.reset();
  password.reset();
  search_netrc("alpha.example", user, password, false);
  if (user != "changed") finish(3);
  // After the cleanup the lookup finds nothing, which shows that the list is gone and the file is
  // not read a second time.
  netrc_cleanup();
  user.reset();
  search_netrc("alpha.example", user, password, false);
  if (user) finish(4);
  finish(0);
}

TEST_F(Netrc, ReadOnlyOnceAndNeverWhileOff) {
  // A fresh process of its own (re-executed, not forked), so that nothing was read before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The re-executed child runs static initialisation again and so gets its own home directory,
  // leaving the parent's .netrc untouched.
  EXPECT_EXIT(read_once_and_never_while_off(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
