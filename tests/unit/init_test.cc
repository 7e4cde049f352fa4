/*
 * Checks how textual settings become fields of the global record opt, and how those fields turn
 * back into text. Most tests start from defaults(), pass a name and value through the set()
 * helper, then look at the field and at the message captured from stderr. Other tests come in one
 * layer up, through parse_line, a startup file written to a temporary path, or the command-line
 * entry points, which exit the process on a refused value. The last tests close the circle by
 * reading values out of the command table and setting them again. Since opt is shared by the whole
 * process, a test that changes it relies on the next defaults() call to undo that.
 */
#include "init.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The home directory is looked up once per process, so it is fixed before any test runs; the
// trailing slashes must not double up in expanded paths.
const bool home_set = setenv("HOME", "/home/tester//", 1) == 0;

// Resets opt before each test but not after it, so a plain TEST that runs later sees whatever the
// last test left behind.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    // home_set is a namespace-scope constant, so setenv has run before main. A fatal failure here
    // makes gtest skip the test body.
    ASSERT_TRUE(home_set);
    defaults();
  }
};

// Sets `name` as a startup-file line would; the refusal message, if any, lands in `message`.
bool set(const char *name, const char *value, std::string *message = nullptr) {
  // The lookup wants the bare table spelling, such as noclobber. Stripping of dashes and
  // underscores happens in parse_line, which this helper bypasses.
  int index = command_by_name(name);
  EXPECT_GE(index, 0) << name;
  // Stop before the table is indexed with -1; the EXPECT above has already marked the test as
  // failed.
  if (index < 0) return false;
  testing::internal::CaptureStderr();
  bool ok = setval_internal(index, name, value);
  std::string err = testing::internal::GetCapturedStderr();
  if (message) *message = err;
  // Holds each call to one rule: an accepted value prints nothing and a refused one prints
  // something. With opt.debug on, the "Setting ..." line would break this, which is why the
  // password masking test calls setval_internal directly.
  EXPECT_EQ(ok, err.empty()) << name << "=" << value << ": " << err;
  return ok;
}

// One row of the numeric tables: the text given, whether it is taken, and the resulting field
// value.
struct value_case {
  const char *value;
  bool accepted;
  // A double serves integers, byte counts and fractional seconds alike; 1099511627776 (2 to the
  // 40th) is still held exactly.
  double stored;  // when accepted
};

// Case does not matter, but the text must match whole: " on" and "01" are refused, and so is
// "true".
TEST_F(Settings, Booleans) {
  const value_case cases[] = {
      {"on", true, 1},  {"ON", true, 1},  {"yes", true, 1},  {"YeS", true, 1},   {"1", true, 1},
      {"off", true, 0}, {"Off", true, 0}, {"no", true, 0},   {"0", true, 0},     {"true", false, 0},
      {"2", false, 0},  {"", false, 0},   {" on", false, 0}, {"on #", false, 0}, {"01", false, 0},
  };
  for (const value_case &c : cases) {
    defaults();
    // For "on" (stored 1) robots starts false and must become true; for "off" it starts true and
    // must become false. Without this, a setter that did nothing would pass half of the rows.
    opt.robots = c.stored == 0;  // so that an accepted value always changes it
    EXPECT_EQ(set("robots", c.value), c.accepted) << c.value;
    if (c.accepted) {
      EXPECT_EQ(opt.robots, c.stored == 1) << c.value;
    }
  }
  std::string message;
  set("robots", "maybe", &message);
  EXPECT_EQ(message, "pelmo: robots: Invalid boolean 'maybe'; use `on' or `off'.\n");
}

// A leading blank or plus sign is accepted, a trailing blank is not. The range runs from 0 to
// 2147483647, the largest 32-bit int; one more is refused rather than wrapped, and "-0" counts as
// 0.
TEST_F(Settings, Numbers) {
  const value_case cases[] = {
      {"5", true, 5},
      {" 7", true, 7},
      {"+3", true, 3},
      {"0", true, 0},
      {"-0", true, 0},
      {"2147483647", true, 2147483647},
      {"-1", false, 0},
      {"5x", false, 0},
      {"7 ", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"2147483648", false, 0},
      {"99999999999999999999", false, 0},
      {"inf", false, 0},
      {"1.5", false, 0},
  };
  for (const value_case &c : cases) {
    // 42 is stored by none of the rows, so finding it afterwards proves that a refused value left
    // the field alone.
    opt.cutdirs = 42;
    EXPECT_EQ(set("cutdirs", c.value), c.accepted) << c.value;
    EXPECT_EQ(opt.cutdirs, c.accepted ? c.stored : 42) << c.value;
  }
  std::string message;
  set("cutdirs", "5x", &message);
  EXPECT_EQ(message, "pelmo: cutdirs: Invalid number '5x'.\n");
}

// The same number syntax plus "inf" in any case, which is stored as 0. The word must be whole:
// "infinite" is refused.
TEST_F(Settings, NumbersWithInfinity) {
  const value_case cases[] = {
      {"inf", true, 0}, {"INF", true, 0}, {"Inf", true, 0}, {"0", true, 0},
      {"12", true, 12}, {"-1", false, 0}, {"5x", false, 0}, {"infinite", false, 0},
  };
  for (const value_case &c : cases) {
    opt.tries = 42;
    EXPECT_EQ(set("tries", c.value), c.accepted) << c.value;
    EXPECT_EQ(opt.tries, c.accepted ? c.stored : 42) << c.value;
  }
}

// Suffixes are powers of 1024 in either case, with blanks allowed before them: "1.5k" gives 1.5 *
// 1024 = 1536. Fractions of a byte are cut off, so "0.5" stores 0. Unlike the tries setting, "INF"
// in capitals is refused here. "99999999999t" would be about 1.1e23, beyond a 64-bit integer, and
// is refused as well.
TEST_F(Settings, ByteCounts) {
  const value_case cases[] = {
      {"inf", true, 0},
      {"1.5k", true, 1536},
      {"2 M", true, 2097152},
      {"1g", true, 1073741824},
      {"1T", true, 1099511627776.0},
      {"10", true, 10},
      {" 10 ", true, 10},
      {"+4", true, 4},
      {"0.5", true, 0},
      {".5k", true, 512},
      {"7.", true, 7},
      {"INF", false, 0},
      {"-1k", false, 0},
      {"k", false, 0},
      {"", false, 0},
      {"  ", false, 0},
      {"1.2.3", false, 0},
      {"1e3", false, 0},
      {"5x", false, 0},
      {"1kk", false, 0},
      {".", false, 0},
      {"99999999999t", false, 0},
  };
  for (const char *command : {"quota", "limitrate"}) {
    for (const value_case &c : cases) {
      // Both fields are reset because the loop body serves two commands and reads back just the
      // one it set.
      opt.quota = opt.limitrate = 42;
      EXPECT_EQ(set(command, c.value), c.accepted) << command << "=" << c.value;
      // The first letter tells the two commands apart: 'q' for quota, otherwise limitrate.
      int64_t stored = command[0] == 'q' ? opt.quota : opt.limitrate;
      EXPECT_EQ(stored, c.accepted ? static_cast<int64_t>(c.stored) : 42) << c.value;
    }
  }
  std::string message;
  set("quota", "-1k", &message);
  EXPECT_EQ(message, "pelmo: quota: Invalid byte value '-1k'\n");
}

// Periods are kept as seconds in a double: "1.5m" is 90, "3 H" is 10800 and "0.25" stays a quarter
// second. A single minus is accepted, so -1 can be stored, while "inf" and exponents are refused.
TEST_F(Settings, TimePeriods) {
  const value_case cases[] = {
      {"2m", true, 120},    {"1.5m", true, 90},   {"-1", true, -1},    {"30", true, 30},
      {"30s", true, 30},    {"3 H", true, 10800}, {"1d", true, 86400}, {"1w", true, 604800},
      {"0.25", true, 0.25}, {" 4 ", true, 4},     {"1e3", false, 0},   {"", false, 0},
      {"s", false, 0},      {"inf", false, 0},    {"1y", false, 0},    {"--1", false, 0},
  };
  for (const value_case &c : cases) {
    opt.wait = 42;
    EXPECT_EQ(set("wait", c.value), c.accepted) << c.value;
    EXPECT_DOUBLE_EQ(opt.wait, c.accepted ? c.stored : 42) << c.value;
  }
  std::string message;
  set("wait", "1e3", &message);
  EXPECT_EQ(message, "pelmo: wait: Invalid time period '1e3'\n");
}

// One command writes three fields. The refused "soon" must leave the earlier 90 in place.
TEST_F(Settings, TimeoutSetsAllThree) {
  ASSERT_TRUE(set("timeout", "1.5m"));
  EXPECT_EQ(opt.readtimeout, 90);
  EXPECT_EQ(opt.connecttimeout, 90);
  EXPECT_EQ(opt.dnstimeout, 90);
  EXPECT_FALSE(set("timeout", "soon"));
  EXPECT_EQ(opt.readtimeout, 90);
}

// A second value is appended to the first, and an empty one clears the list. Blanks before an item
// are dropped but those after it are kept, hence "y " from "x, y ,z".
TEST_F(Settings, Lists) {
  ASSERT_TRUE(set("accept", "a,b"));
  ASSERT_TRUE(set("accept", "c"));
  EXPECT_EQ(opt.accept, (text_list{"a", "b", "c"}));
  ASSERT_TRUE(set("accept", ""));
  EXPECT_TRUE(opt.accept.empty());
  ASSERT_TRUE(set("reject", "x, y ,z"));
  EXPECT_EQ(opt.reject, (text_list{"x", "y ", "z"}));
}

// Each item loses one trailing slash, unless it is just "/": "/pub/" becomes "/pub", while "/x//"
// becomes "/x/".
TEST_F(Settings, DirectoryLists) {
  ASSERT_TRUE(set("includedirectories", "/pub/,/x//,/,a"));
  EXPECT_EQ(opt.includedirectories, (text_list{"/pub", "/x/", "/", "a"}));
  ASSERT_TRUE(set("excludedirectories", "/tmp/"));
  ASSERT_TRUE(set("excludedirectories", ""));
  EXPECT_TRUE(opt.excludedirectories.empty());
}

// In contrast to directory lists, dirprefix loses all its trailing slashes: "a/b//" becomes "a/b",
// and "/" becomes the empty string.
TEST_F(Settings, TextsAndPaths) {
  ASSERT_TRUE(set("dirprefix", "/"));
  EXPECT_EQ(opt.dirprefix, "");
  ASSERT_TRUE(set("dirprefix", "a/b//"));
  EXPECT_EQ(opt.dirprefix, "a/b");
  // The method is stored in upper case; digits and dashes pass through unchanged.
  ASSERT_TRUE(set("method", "pRoPfind-1"));
  EXPECT_EQ(opt.method, "PROPFIND-1");
  ASSERT_TRUE(set("referer", ""));
  EXPECT_EQ(opt.referer, "");  // set, and empty
  ASSERT_TRUE(set("logfile", "~/log"));
  EXPECT_EQ(opt.logfile, "~/log");  // no expansion outside startup files
}

// A header needs a colon with a non-empty name before it that holds no blank or tab; the value may
// be empty, as in "X-B:". A newline is refused, so that one setting cannot add two header lines.
TEST_F(Settings, HeaderLines) {
  const struct {
    const char *value;
    bool accepted;
  } cases[] = {
      {"X-A: 1", true}, {"X-B:", true},     {"X:y:z", true}, {"NoColon", false},
      {": v", false},   {"A B: c", false},  {"A :c", false}, {"A: 1\nB: 2", false},
      {" A: 1", false}, {"A\tB: 1", false},
  };
  for (const auto &c : cases) {
    // Headers accumulate, so the expected size of 1 or 0 holds just when each row starts from an
    // empty list.
    defaults();
    EXPECT_EQ(set("header", c.value), c.accepted) << c.value;
    EXPECT_EQ(opt.header.size(), c.accepted ? 1u : 0u) << c.value;
    // warcheader follows the same acceptance rules; its messages differ, as checked below.
    EXPECT_EQ(set("warcheader", c.value), c.accepted) << c.value;
  }
  ASSERT_TRUE(set("header", "A: 1"));
  ASSERT_TRUE(set("header", "B: 2"));
  EXPECT_EQ(opt.header, (text_list{"A: 1", "B: 2"}));
  ASSERT_TRUE(set("header", ""));
  EXPECT_TRUE(opt.header.empty());
  std::string message;
  set("header", "NoColon", &message);
  EXPECT_EQ(message, "pelmo: header: Invalid header 'NoColon'.\n");
  set("warcheader", "NoColon", &message);
  EXPECT_EQ(message, "pelmo: warcheader: Invalid WARC header 'NoColon'.\n");
}

// The whole list is parsed before anything is stored: "windows,bogus" is refused and leaves the
// fields as defaults() set them, although its first word is valid. Words must be in lower case. A
// single trailing comma is fine, an empty item is not.
TEST_F(Settings, FileNameRestrictions) {
  const struct {
    const char *value;
    bool accepted;
    int os, letter_case;
    bool control, nonascii;
    // The message quotes from the failing item to the end of the text. For "windows,,ascii" the
    // failing item is the empty one after the first comma, so the rest is ",ascii".
    const char *quoted_rest;  // when refused
  } cases[] = {
      {"windows,ascii", true, RESTRICT_OS_WINDOWS, RESTRICT_CASE_NONE, true, true, ""},
      {"unix,lowercase,nocontrol,", true, RESTRICT_OS_UNIX, RESTRICT_CASE_LOWER, false, false, ""},
      {"uppercase", true, RESTRICT_OS_UNIX, RESTRICT_CASE_UPPER, true, false, ""},
      {"Windows", false, 0, 0, true, false, "'Windows'"},
      {"windows,bogus", false, 0, 0, true, false, "'bogus'"},
      {"windows,,ascii", false, 0, 0, true, false, "',ascii'"},
      {"windows,,", false, 0, 0, true, false, "','"},
      {"", false, 0, 0, true, false, "''"},
  };
  for (const auto &c : cases) {
    defaults();
    std::string message;
    EXPECT_EQ(set("restrictfilenames", c.value, &message), c.accepted) << c.value;
    EXPECT_EQ(opt.restrict_os, c.os) << c.value;
    EXPECT_EQ(opt.restrict_case, c.letter_case) << c.value;
    EXPECT_EQ(opt.restrict_control, c.control) << c.value;
    EXPECT_EQ(opt.restrict_nonascii, c.nonascii) << c.value;
    if (!c.accepted) {
      EXPECT_EQ(message, std::string("pelmo: restrictfilenames: Invalid restriction ") +
                             c.quoted_rest +
                             ",\n    use [unix|windows],[lowercase|uppercase],[nocontrol],"
                             "[ascii].\n");
    }
  }
  // Later lists start from what earlier ones set.
  ASSERT_TRUE(set("restrictfilenames", "windows"));
  // "lowercase" says nothing about the system, so the windows choice from the call before must
  // survive.
  ASSERT_TRUE(set("restrictfilenames", "lowercase"));
  EXPECT_EQ(opt.restrict_os, RESTRICT_OS_WINDOWS);
  EXPECT_EQ(opt.restrict_case, RESTRICT_CASE_LOWER);
}

// Commands that take one word from a fixed set, matched without regard to case. A refusal does not
// imply an untouched field here: "bogus" for regextype starts from PCRE and ends as POSIX, even
// though the call reports failure.
TEST_F(Settings, Choices) {
  const struct {
    const char *command, *value;
    bool accepted;
    // A function rather than a value, so that the field is read after the setting has been
    // applied. The lambdas capture nothing, which lets them convert to a plain function pointer.
    int (*stored)();
    int expected;
  } cases[] = {
      {"preferfamily", "IPv4", true, [] { return opt.preferfamily; }, PREFER_IPV4},
      {"preferfamily", "none", true, [] { return opt.preferfamily; }, PREFER_NONE},
      // Refused, and set to its fallback all the same.
      {"preferfamily", "bogus", false, [] { return opt.preferfamily; }, PREFER_NONE},
      {"regextype", "posix", true, [] { return opt.regextype; }, REGEX_TYPE_POSIX},
      {"regextype", "bogus", false, [] { return opt.regextype; }, REGEX_TYPE_POSIX},
      {"secureprotocol", "TLSv1_2", true, [] { return opt.secureprotocol; }, 5},
      {"secureprotocol", "Auto", true, [] { return opt.secureprotocol; }, 0},
      {"secureprotocol", "tls9", false, [] { return opt.secureprotocol; }, 3},
      {"certificatetype", "PEM", true, [] { return opt.certificatetype; }, CERT_TYPE_PEM},
      {"privatekeytype", "der", true, [] { return opt.privatekeytype; }, CERT_TYPE_ASN1},
      {"certificatetype", "x509", false, [] { return opt.certificatetype; }, CERT_TYPE_ASN1},
      {"reportspeed", "BITS", true, [] { return static_cast<int>(opt.reportspeed); }, 1},
      {"reportspeed", "1", false, [] { return static_cast<int>(opt.reportspeed); }, 0},
      {"verbose", "on", true, [] { return opt.verbose; }, 1},
      {"verbose", "no", true, [] { return opt.verbose; }, 0},
  };
  for (const auto &c : cases) {
    // Values unlike the defaults, so that every change shows.
    opt.preferfamily = PREFER_IPV6;
    opt.regextype = REGEX_TYPE_PCRE;
    opt.secureprotocol = SECURE_PROTOCOL_TLSV1;
    opt.certificatetype = opt.privatekeytype = CERT_TYPE_ASN1;
    opt.reportspeed = true;
    // -1 is neither of the two results expected for verbose, so both the "on" and the "no" row
    // must really write the field.
    opt.verbose = -1;
    std::string message;
    EXPECT_EQ(set(c.command, c.value, &message), c.accepted) << c.command << "=" << c.value;
    EXPECT_EQ(c.stored(), c.expected) << c.command << "=" << c.value;
    if (!c.accepted) {
      // The refused word is quoted exactly as it was given.
      EXPECT_EQ(message,
                std::string("pelmo: ") + c.command + ": Invalid value '" + c.value + "'.\n");
    }
  }
}

// An empty agent is a stored value, distinct from an unset one. The text with a newline is
// refused, since it would start a second header line, and the earlier value stays.
TEST_F(Settings, UserAgent) {
  ASSERT_TRUE(set("useragent", ""));
  EXPECT_EQ(opt.useragent, "");
  EXPECT_FALSE(set("useragent", "a\nX-Injected: 1"));
  EXPECT_EQ(opt.useragent, "");
  ASSERT_TRUE(set("useragent", "Agent/1"));
  EXPECT_EQ(opt.useragent, "Agent/1");
}

// Each accepted text, up to its first colon, is a beginning of "dot" or "bar", the empty one
// included. "dots" runs past the name and "Bar" has the wrong case, so both are refused.
TEST_F(Settings, ProgressTypes) {
  for (const char *good : {"dot", "bar", "b", "", "dot:mega", "bar:force:noscroll", ":x"}) {
    EXPECT_TRUE(set("progress", good)) << good;
    EXPECT_EQ(opt.progress, good);
  }
  std::string message;
  EXPECT_FALSE(set("progress", "x", &message));
  EXPECT_EQ(message, "pelmo: progress: Invalid progress type 'x'.\n");
  EXPECT_FALSE(set("progress", "dots"));
  EXPECT_FALSE(set("progress", "Bar"));
}

// Some switches write several fields, and turning them off is not the reverse of turning them on.
// Changing one of these side effects alters what the sequences below leave in opt.
TEST_F(Settings, CompoundCommands) {
  ASSERT_TRUE(set("mirror", "off"));
  EXPECT_FALSE(opt.recursive);
  EXPECT_TRUE(opt.removelisting);
  ASSERT_TRUE(set("mirror", "on"));
  EXPECT_TRUE(opt.recursive);
  EXPECT_TRUE(opt.dirstruct);
  EXPECT_TRUE(opt.timestamping);
  // -1 stands for unlimited depth; it is read back as "inf" in the last test.
  EXPECT_EQ(opt.reclevel, -1);
  EXPECT_FALSE(opt.removelisting);

  // Directories switched off explicitly stay off.
  defaults();
  ASSERT_TRUE(set("dirstruct", "off"));
  // The refusal is remembered in a flag of its own, because a plain false could not be told from
  // the default. Both mirror and recursive respect it, until an explicit "on" clears it.
  EXPECT_TRUE(opt.dirstruct_refused);
  ASSERT_TRUE(set("mirror", "on"));
  ASSERT_TRUE(set("recursive", "on"));
  EXPECT_FALSE(opt.dirstruct);
  ASSERT_TRUE(set("dirstruct", "on"));
  EXPECT_TRUE(opt.dirstruct);
  EXPECT_FALSE(opt.dirstruct_refused);

  defaults();
  ASSERT_TRUE(set("recursive", "on"));
  EXPECT_TRUE(opt.dirstruct);
  // Switching recursion off leaves the directory structure that switching it on had enabled.
  ASSERT_TRUE(set("recursive", "off"));
  EXPECT_FALSE(opt.recursive);
  EXPECT_TRUE(opt.dirstruct);

  defaults();
  ASSERT_TRUE(set("htmlify", "on"));
  EXPECT_TRUE(opt.removelisting);
  // Switching htmlify off clears removelisting too, whereas switching it on left that field alone.
  ASSERT_TRUE(set("htmlify", "off"));
  EXPECT_FALSE(opt.htmlify);
  EXPECT_FALSE(opt.removelisting);
  // The argument of a compound command is still checked as a boolean.
  EXPECT_FALSE(set("mirror", "sure"));
}

// Different names for one setting must end in the same field. Both "continue" and "alwaysrest" set
// opt.alwaysrest, for instance.
TEST_F(Settings, AliasesShareAField) {
  const struct {
    const char *alias;
    const char *value;
    bool (*check)();
  } cases[] = {
      {"numtries", "7", [] { return opt.tries == 7; }},
      {"continue", "on", [] { return opt.alwaysrest; }},
      {"alwaysrest", "on", [] { return opt.alwaysrest; }},
      {"htmlextension", "on", [] { return opt.adjustextension; }},
      {"login", "u", [] { return opt.ftpuser == "u"; }},
      {"ftppasswd", "p", [] { return opt.ftppassword == "p"; }},
      {"passwd", "p", [] { return opt.ftppassword == "p"; }},
      {"httppasswd", "p", [] { return opt.httppassword == "p"; }},
      {"proxypasswd", "p", [] { return opt.proxypassword == "p"; }},
  };
  for (const auto &c : cases) {
    // Several rows share a field, such as ftppassword, so without a reset a later alias could pass
    // on the value left by an earlier one.
    defaults();
    ASSERT_TRUE(set(c.alias, c.value)) << c.alias;
    EXPECT_TRUE(c.check()) << c.alias;
  }
}

// The debug line hides the value for each spelling of a password command, old aliases included. A
// new password command or alias should get a row here, as a missed one would print its value.
TEST_F(Settings, DebugLineMasksPasswords) {
  opt.debug = true;
  const struct {
    const char *command;
    bool secret;
  } cases[] = {
      {"password", true},      {"ftppassword", true},  {"ftppasswd", true},
      {"passwd", true},        {"httppassword", true}, {"httppasswd", true},
      {"proxypassword", true}, {"proxypasswd", true},  {"httpuser", false},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    // The first name is just for display. Passing "shown" for every row proves that masking
    // depends on the table entry and not on the name the user typed.
    ASSERT_TRUE(setval_internal(command_by_name(c.command), "shown", "hunter2"));
    std::string line = testing::internal::GetCapturedStderr();
    std::string expected = std::string("Setting shown (") + c.command + ") to " +
                           (c.secret ? "*password*" : "hunter2") + "\n";
    EXPECT_EQ(line, expected);
  }
}

// Pins the defaults one by one, so changing one on purpose means changing it here as well.
TEST_F(Settings, DefaultsOfTheTable) {
  EXPECT_EQ(opt.tries, 20);
  EXPECT_EQ(opt.reclevel, 5);
  EXPECT_EQ(opt.maxredirect, 20);
  EXPECT_EQ(opt.readtimeout, 900);
  EXPECT_EQ(opt.waitretry, 10);
  EXPECT_EQ(opt.dotbytes, 1024);
  EXPECT_EQ(opt.dotsinline, 50);
  EXPECT_EQ(opt.dotspacing, 10);
  EXPECT_EQ(opt.startpos, -1);
  // -1 means that verbosity has not been chosen yet, as opposed to 0 for off and 1 for on.
  EXPECT_EQ(opt.verbose, -1);
  EXPECT_EQ(opt.regextype, REGEX_TYPE_POSIX);
  EXPECT_EQ(opt.preferfamily, PREFER_NONE);
  EXPECT_TRUE(opt.restrict_control);
  EXPECT_FALSE(opt.restrict_nonascii);
  for (bool on : {opt.addhostdir, opt.cache, opt.checkcertificate, opt.cookies, opt.dnscache,
                  opt.glob, opt.htmlify, opt.httpkeepalive, opt.iri, opt.netrc, opt.passiveftp,
                  opt.removelisting, opt.retrsymlinks, opt.robots, opt.useproxy,
                  opt.useservertimestamps, opt.warccompression, opt.warcdigests, opt.warckeeplog})
    EXPECT_TRUE(on);
  // Unset, which differs from the empty string that an empty useragent setting stores.
  EXPECT_FALSE(opt.useragent.has_value());
}

// defaults() reads the variable each time it runs. The blank after the comma is dropped and the
// leading dot of ".b.example" is kept.
TEST_F(Settings, NoProxySeedsFromTheEnvironment) {
  setenv("no_proxy", "a.example, .b.example", 1);
  defaults();
  // Removed before the checks, so that the second defaults() and later tests in the process start
  // without it.
  unsetenv("no_proxy");
  EXPECT_EQ(opt.noproxy, (text_list{"a.example", ".b.example"}));
  // A repeated reset must replace the seeded list instead of keeping or extending it.
  defaults();
  EXPECT_TRUE(opt.noproxy.empty());
}

// The array has to name every table entry in the table's own order; the loop after the lookups
// requires each index to be one above the previous. A command added to the table in the middle
// breaks that run until it is added here too.
TEST(CommandLookup, EveryCommandIsFoundWhateverItsCase) {
  const char *names[] = {
      "accept",
      "acceptregex",
      "addhostdir",
      "adjustextension",
      "alwaysrest",
      "askpassword",
      "authnochallenge",
      "background",
      "backupconverted",
      "backups",
      "base",
      "bindaddress",
      "bodydata",
      "bodyfile",
      "cacertificate",
      "cache",
      "cadirectory",
      "certificate",
      "certificatetype",
      "checkcertificate",
      "chooseconfig",
      "connecttimeout",
      "contentdisposition",
      "contentonerror",
      "continue",
      "convertlinks",
      "cookies",
      "cutdirs",
      "debug",
      "defaultpage",
      "deleteafter",
      "dirprefix",
      "dirstruct",
      "dnscache",
      "dnstimeout",
      "domains",
      "dotbytes",
      "dotsinline",
      "dotspacing",
      "dotstyle",
      "egdfile",
      "excludedirectories",
      "excludedomains",
      "followftp",
      "followtags",
      "forcehtml",
      "ftppasswd",
      "ftppassword",
      "ftpproxy",
      "ftpuser",
      "glob",
      "header",
      "htmlextension",
      "htmlify",
      "httpkeepalive",
      "httppasswd",
      "httppassword",
      "httpproxy",
      "httpsonly",
      "httpsproxy",
      "httpuser",
      "ignorecase",
      "ignorelength",
      "ignoretags",
      "includedirectories",
      "inet4only",
      "inet6only",
      "input",
      "iri",
      "keepsessioncookies",
      "limitrate",
      "loadcookies",
      "localencoding",
      "logfile",
      "login",
      "maxredirect",
      "method",
      "mirror",
      "netrc",
      "noclobber",
      "noconfig",
      "noparent",
      "noproxy",
      "numtries",
      "outputdocument",
      "pagerequisites",
      "passiveftp",
      "passwd",
      "password",
      "postdata",
      "postfile",
      "preferfamily",
      "preservepermissions",
      "privatekey",
      "privatekeytype",
      "progress",
      "protocoldirectories",
      "proxypasswd",
      "proxypassword",
      "proxyuser",
      "quiet",
      "quota",
      "randomfile",
      "randomwait",
      "readtimeout",
      "reclevel",
      "recursive",
      "referer",
      "regextype",
      "reject",
      "rejectregex",
      "relativeonly",
      "remoteencoding",
      "removelisting",
      "reportspeed",
      "restrictfilenames",
      "retrsymlinks",
      "retryconnrefused",
      "robots",
      "savecookies",
      "saveheaders",
      "secureprotocol",
      "serverresponse",
      "showalldnsentries",
      "showprogress",
      "spanhosts",
      "spider",
      "startpos",
      "strictcomments",
      "timeout",
      "timestamping",
      "tries",
      "trustservernames",
      "unlink",
      "useproxy",
      "user",
      "useragent",
      "useservertimestamps",
      "verbose",
      "wait",
      "waitretry",
      "warccdx",
      "warccdxdedup",
      "warccompression",
      "warcdigests",
      "warcfile",
      "warcheader",
      "warckeeplog",
      "warcmaxsize",
      "warctempdir",
  };
  // A wrong count shows that the array itself was edited; adding a command means raising this
  // number.
  ASSERT_EQ(std::size(names), 150u);
  std::vector<int> indices;
  for (const char *name : names) {
    std::string upper(name);
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    int index = command_by_name(name);
    EXPECT_GE(index, 0) << name;
    EXPECT_EQ(command_by_name(upper), index) << name;
    indices.push_back(index);
  }
  // Distinct commands: each name has an entry of its own, in table order.
  for (size_t i = 1; i < indices.size(); i++) EXPECT_EQ(indices[i], indices[i - 1] + 1);
  // No prefix matching in either direction, no trimming, and no removal of dashes or underscores:
  // "no-clobber" is unknown here, although parse_line accepts it.
  for (const char *unknown :
       {"", "a", "zzz", "no-clobber", "no_clobber", "accepts", "tries ", "warctempdirs"})
    EXPECT_EQ(command_by_name(unknown), -1) << unknown;
}

// The name is reported as written while the lookup ignores case, dashes and underscores:
// "No-Clobber" keeps its spelling but finds noclobber. The line is split at its first equals sign,
// so "dir_prefix=a = b" has the value "a = b". A # starts a comment just at the beginning of a
// line; within a value it is ordinary text.
TEST(ParseLine, Cases) {
  const struct {
    const char *line;
    line_kind kind;
    const char *name, *value, *command;
  } cases[] = {
      {"tries = 5", LINE_OK, "tries", "5", "tries"},
      {"  \tTries=5  \r\n", LINE_OK, "Tries", "5", "tries"},
      {"no_clobber = on", LINE_OK, "no_clobber", "on", "noclobber"},
      {"No-Clobber=on", LINE_OK, "No-Clobber", "on", "noclobber"},
      {"tries =", LINE_OK, "tries", "", "tries"},
      {"header = X: a # b", LINE_OK, "header", "X: a # b", "header"},
      {"useragent = \"quoted\" \\n", LINE_OK, "useragent", "\"quoted\" \\n", "useragent"},
      {"dir_prefix=a = b", LINE_OK, "dir_prefix", "a = b", "dirprefix"},
      {"", LINE_EMPTY, "", "", nullptr},
      {" \t \n", LINE_EMPTY, "", "", nullptr},
      {"# tries = 5", LINE_EMPTY, "", "", nullptr},
      {"   # note", LINE_EMPTY, "", "", nullptr},
      {"tries", LINE_SYNTAX_ERROR, "tries", "", nullptr},
      {"tries 5", LINE_SYNTAX_ERROR, "tries", "", nullptr},
      {"tr#ies = 5", LINE_SYNTAX_ERROR, "tr", "", nullptr},
      {"bogus = 1", LINE_UNKNOWN_COMMAND, "bogus", "1", nullptr},
      {"=5", LINE_UNKNOWN_COMMAND, "", "5", nullptr},
      {"tries. = 5", LINE_SYNTAX_ERROR, "tries", "", nullptr},
  };
  for (const auto &c : cases) {
    parsed_line line = parse_line(c.line);
    EXPECT_EQ(line.kind, c.kind) << c.line;
    EXPECT_EQ(line.name, c.name) << c.line;
    // For empty lines and syntax errors the value is not part of what is checked.
    if (c.kind == LINE_OK || c.kind == LINE_UNKNOWN_COMMAND) {
      EXPECT_EQ(line.value, c.value) << c.line;
    }
    // Only an OK line carries a table index; the other kinds must report -1, which callers must
    // not use as an index.
    EXPECT_EQ(line.index, c.command ? command_by_name(c.command) : -1) << c.line;
  }
}

// Adds a temporary startup file to the settings fixture. Tests call write() first and then run(),
// and SetUp is inherited, so opt holds the defaults when the file is read.
class StartupFile : public Settings {
 protected:
  // Unique per process: ctest runs the cases side by side.
  std::string path = ::testing::TempDir() + "pelmo-init-test-rc." + std::to_string(getpid());
  // The stream is a temporary that is destroyed at the end of the statement, which flushes and
  // closes the file before run() opens it.
  void write(const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
  // The result of unlink is ignored, because the missing-file test never creates the file.
  void TearDown() override { unlink(path.c_str()); }
  // Runs the file; returns its result and what it printed.
  std::pair<bool, std::string> run() {
    // Capturing surrounds just the one call, so the returned text holds exactly what reading the
    // file printed.
    testing::internal::CaptureStderr();
    bool ok = run_pelmorc(path);
    return {ok, testing::internal::GetCapturedStderr()};
  }
};

// An error makes the result false but does not stop the reading: robots and noclobber are set by
// lines after the three bad ones.
TEST_F(StartupFile, EveryLineIsProcessedAndErrorsCounted) {
  write("tries = 3\nbogus=1\nwait\nquota = INF\n# quiet = on\nrobots = off\nno_clobber=on");
  auto [ok, err] = run();
  EXPECT_FALSE(ok);
  // A refused value gives two messages, one from the setting itself and one naming the file and
  // line. Unknown commands and syntax errors give a single message.
  EXPECT_EQ(err, "pelmo: Unknown command 'bogus' in " + path + " at line 2.\n" +
                     "pelmo: Syntax error in " + path + " at line 3.\n" +
                     "pelmo: quota: Invalid byte value 'INF'\n" + "pelmo: Error in " + path +
                     " at line 4.\n");
  EXPECT_EQ(opt.tries, 3);
  EXPECT_FALSE(opt.quiet);
  EXPECT_FALSE(opt.robots);
  EXPECT_TRUE(opt.noclobber);  // a last line without a newline counts too
}

// 10000 characters would show up a fixed-size line buffer, which would cut the value or split the
// line in two.
TEST_F(StartupFile, LongLinesAreReadWhole) {
  std::string value(10000, 'v');
  write("referer = " + value + "\n");
  auto [ok, err] = run();
  EXPECT_TRUE(ok) << err;
  EXPECT_EQ(opt.referer, value);
}

// The tilde is replaced just when a slash follows it and the setting is a path: "~" alone and
// "~x/y" stay as they are. In "~//log" the extra slash goes, as do the trailing ones of HOME,
// giving "/home/tester/log".
TEST_F(StartupFile, TildeIsExpandedForPathsOnly) {
  write("dir_prefix = ~/dl\nlogfile=~//log\nreferer = ~/ref\nload_cookies = ~\nwarctempdir=~x/y\n");
  auto [ok, err] = run();
  EXPECT_TRUE(ok) << err;
  EXPECT_EQ(opt.dirprefix, "/home/tester/dl");
  EXPECT_EQ(opt.logfile, "/home/tester/log");
  EXPECT_EQ(opt.referer, "~/ref");
  EXPECT_EQ(opt.loadcookies, "~");
  EXPECT_EQ(opt.warctempdir, "~x/y");
  // Command-line values and --execute commands keep their text.
  setoptval("dirprefix", "~/dl", "directory-prefix");
  EXPECT_EQ(opt.dirprefix, "~/dl");
  run_command("dirprefix=~/dl");
  EXPECT_EQ(opt.dirprefix, "~/dl");
}

// The file is deliberately not written. The message goes to stderr, yet the result is true, so
// callers cannot take true to mean that the file was read.
TEST_F(StartupFile, MissingFileIsReportedAndCountsAsClean) {
  auto [ok, err] = run();
  EXPECT_TRUE(ok);
  EXPECT_EQ(err, "pelmo: Cannot read " + path + " (No such file or directory).\n");
}

// These entry points end the process, so EXPECT_EXIT runs each in a child and matches its stderr
// against a pattern. The third argument of setoptval is the option name shown to the user, here
// "--tries".
TEST(SettingsDeath, RefusedCommandLineValuesExit2) {
  EXPECT_EXIT(setoptval("tries", "x", "tries"), ::testing::ExitedWithCode(2),
              "pelmo: --tries: Invalid number 'x'.");
  EXPECT_EXIT(run_command("tries = x"), ::testing::ExitedWithCode(2), "Invalid number");
  EXPECT_EXIT(run_command("bogus = 1"), ::testing::ExitedWithCode(2),
              "pelmo: Invalid --execute command 'bogus = 1'");
  EXPECT_EXIT(run_command(""), ::testing::ExitedWithCode(2), "Invalid --execute command ''");
}

TEST(SettingsDeath, PelmorcNamingAMissingFileExits1) {
  // The setenv call happens inside the child process, which keeps PELMORC out of the environment
  // of the other tests.
  EXPECT_EXIT(
      {
        setenv("PELMORC", "/nonexistent/pelmorc", 1);
        pelmorc_file_name();
      },
      ::testing::ExitedWithCode(1),
      "pelmo: PELMORC points to /nonexistent/pelmorc, which doesn't exist.");
}

// Every value read back from the table, in table order.
std::vector<std::optional<std::string>> all_value_texts() {
  // An empty optional marks a setting whose current state has no text to show. It is kept in the
  // list so that positions still match table indices.
  std::vector<std::optional<std::string>> values;
  for (int i = 0; i < command_table_size(); i++) values.push_back(command_value_text(i));
  return values;
}

// The sample startup file shows each setting's default as read back: giving that value again
// must be accepted and change nothing. A value read back from a changed record must give the
// same value when set on the defaults.
TEST_F(Settings, ValuesReadBackAreAcceptedAndChangeNothing) {
  unsetenv("no_proxy");  // a seeded list would grow with every line appended to it
  defaults();
  const std::vector<std::optional<std::string>> defaults_shown = all_value_texts();
  for (int i = 0; i < command_table_size(); i++) {
    // Nothing to give back for this setting.
    if (!defaults_shown[i]) continue;
    EXPECT_TRUE(set(command_table_name(i), defaults_shown[i]->c_str())) << *defaults_shown[i];
    // Compares the whole table rather than one entry, which catches a setting whose default
    // changes another field as a side effect.
    EXPECT_EQ(all_value_texts(), defaults_shown)
        << command_table_name(i) << " = " << *defaults_shown[i];
  }

  // run_command exits with status 2 on a refused line, so a mistake in this list ends the test
  // program instead of failing one check.
  for (const char *line :
       {"tries = inf", "wait = 1.5m", "accept = a,b", "header = X-A: 1",
        "restrictfilenames = windows,uppercase,nocontrol,ascii", "secureprotocol = tlsv1_3",
        "preferfamily = IPv6", "regextype = pcre", "certificatetype = der", "reportspeed = bits",
        "timeout = 30", "verbose = off", "useragent = ", "startpos = 10k", "mirror = on",
        "dirprefix = /tmp/x", "noproxy = a.example,b.example"})
    run_command(line);
  const std::vector<std::optional<std::string>> changed = all_value_texts();
  // Guards the loop below: if the lines had changed nothing, it would merely repeat the check on
  // defaults.
  EXPECT_NE(changed, defaults_shown);
  for (int i = 0; i < command_table_size(); i++) {
    if (!changed[i]) continue;
    // Starting clean proves that the text alone restores the value. It also keeps list settings
    // from appending to what they already hold.
    defaults();
    EXPECT_TRUE(set(command_table_name(i), changed[i]->c_str())) << *changed[i];
    // Just the entry itself is compared, since the reset has put the others back to their
    // defaults.
    EXPECT_EQ(command_value_text(i), changed[i]) << command_table_name(i);
  }
}

// Covers the text form itself: aliases read the same field as the main name, lists are joined with
// commas, and numbers come back without a unit.
TEST_F(Settings, ValuesReadBackFromTheDefaults) {
  auto value = [](const char *name) { return command_value_text(command_by_name(name)); };
  EXPECT_EQ(value("tries"), "20");
  EXPECT_EQ(value("numtries"), "20");
  EXPECT_EQ(value("readtimeout"), "900");
  EXPECT_EQ(value("addhostdir"), "on");
  EXPECT_EQ(value("continue"), "off");
  EXPECT_EQ(value("dotbytes"), "1024");
  // restrict_control is on by default and is not mentioned, because the setting has a word for
  // switching it off but none for switching it on.
  EXPECT_EQ(value("restrictfilenames"), "unix");
  EXPECT_EQ(value("secureprotocol"), "auto");
  EXPECT_EQ(value("regextype"), "posix");
  EXPECT_EQ(value("preferfamily"), "none");
  EXPECT_EQ(value("mirror"), "off");
  // In the default state these yield no text. For verbose and startpos the field holds -1 there,
  // and useragent is unset.
  for (const char *none : {"accept", "logfile", "startpos", "verbose", "timeout", "reportspeed",
                           "header", "useragent", "progress"})
    EXPECT_EQ(value(none), std::nullopt) << none;
  run_command("accept = gif,png");
  run_command("timeout = 1.25");
  run_command("mirror = on");
  run_command("useragent = ");
  EXPECT_EQ(value("accept"), "gif,png");
  EXPECT_EQ(value("timeout"), "1.25");
  EXPECT_EQ(value("mirror"), "on");
  // Comes from the mirror line above, which set reclevel to -1.
  EXPECT_EQ(value("reclevel"), "inf");
  // Set but empty gives an empty text, where the unset agent earlier gave none.
  EXPECT_EQ(value("useragent"), "");
  run_command("header = A: 1");
  run_command("header = B: 2");
  // A header setting adds one line, so no single value could bring back both headers, and none is
  // offered.
  EXPECT_EQ(value("header"), std::nullopt);
}

}  // namespace
