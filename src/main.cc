// Program driver: start-up in a fixed order (defaults, startup files, the two option passes,
// reconciliation of contradictory settings, log and output document), the URL loop, the totals,
// cleanup and the exit status; also the option table, the help and version texts and the
// signal handlers.
//
// State: the getopt arrays built once from `option_data`, the append flag of --append-output,
// and whether SIGHUP was ignored when the program started. Signal handlers only record requests
// for the log and progress code to act on later.
#include <fcntl.h>
#include <getopt.h>
#include <libintl.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "convert-links.h"
#include "convert.h"
#include "cookies.h"
#include "exits.h"
#include "host.h"
#include "http-auth.h"
#include "http.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "progress.h"
#include "ptimer.h"
#include "recur.h"
#include "retr.h"
#include "spider.h"
#include "url.h"
#include "utils.h"
#include "warc.h"

namespace {

// ---- The option table

enum option_kind {
  OPT_KIND_VALUE,         // setoptval (command, argument)
  OPT_KIND_BOOLEAN,       // optional argument, else "1"; the "no-" form gives "0"
  OPT_KIND_CALL,          // calls a function that ends the program
  OPT_KIND_APPEND_LOG,    // sets logfile and the append flag
  OPT_KIND_CLOBBER,       // a yes/no answer sets noclobber to its opposite
  OPT_KIND_KEEP_LISTING,  // removelisting off
  OPT_KIND_EXECUTE,       // a startup-file command
  OPT_KIND_NO_LETTERS,    // the -n letter group
  OPT_KIND_PARENT,        // a yes/no answer sets noparent to its opposite
};

// Marks the value of a boolean's negated long option.
constexpr int NEGATED_OPTION_BIT = 1024;

// Declared ahead of the table because option_data stores the addresses of both functions, while
// their bodies need help_lines and finish_output, which come further down.
[[noreturn]] void print_help();
[[noreturn]] void print_version();

// One row of the option table. For the value and boolean kinds, argtype stays -1 because
// init_switches derives the getopt argument mode from the kind; the other kinds state it
// themselves. option_data_consistent enforces this split at compile time, so a new row is best
// built with the four helpers below, which fill the unused fields correctly.
struct cmdline_option {
  const char *longopt;  // without the leading "--"
  char letter;          // short form, 0 for none
  option_kind kind;
  const char *command;  // value and boolean kinds: the startup-file command set
  void (*call)();       // call kind: the function called
  int argtype;          // other kinds: no_argument, required_argument or optional_argument
};

// The argument is mandatory in both spellings: init_switches registers the long name with
// required_argument and puts a colon after the letter. handle_option can therefore pass the
// argument on without a null test.
constexpr cmdline_option value(const char *name, char letter, const char *command) {
  return {name, letter, OPT_KIND_VALUE, command, nullptr, -1};
}
// One row yields two long options, the name itself and the name with "no-" in front. The letter
// stands for the positive form only, and it takes no argument.
constexpr cmdline_option boolean(const char *name, char letter, const char *command) {
  return {name, letter, OPT_KIND_BOOLEAN, command, nullptr, -1};
}
// For the kinds that handle_option treats one by one. No command is stored here, because the
// setting each of them changes is written in its own case there.
constexpr cmdline_option other(const char *name, char letter, option_kind kind, int argtype) {
  return {name, letter, kind, nullptr, nullptr, argtype};
}
// The function must not return to the option loop in a usable state: both current ones are
// noreturn and end the process, a fact the plain pointer type cannot express.
constexpr cmdline_option call(const char *name, char letter, void (*function)()) {
  return {name, letter, OPT_KIND_CALL, nullptr, function, no_argument};
}

// In nearly alphabetical order; where two entries share a letter (E) the later one owns it.
constexpr cmdline_option option_data[] = {
    value("accept", 'A', "accept"),
    value("accept-regex", 0, "acceptregex"),
    boolean("adjust-extension", 'E', "adjustextension"),
    other("append-output", 'a', OPT_KIND_APPEND_LOG, required_argument),
    boolean("ask-password", 0, "askpassword"),
    boolean("auth-no-challenge", 0, "authnochallenge"),
    boolean("background", 'b', "background"),
    boolean("backup-converted", 'K', "backupconverted"),
    boolean("backups", 0, "backups"),
    value("base", 'B', "base"),
    value("bind-address", 0, "bindaddress"),
    value("body-data", 0, "bodydata"),
    value("body-file", 0, "bodyfile"),
    value("ca-certificate", 0, "cacertificate"),
    value("ca-directory", 0, "cadirectory"),
    boolean("cache", 0, "cache"),
    value("certificate", 0, "certificate"),
    value("certificate-type", 0, "certificatetype"),
    boolean("check-certificate", 0, "checkcertificate"),
    other("clobber", 0, OPT_KIND_CLOBBER, optional_argument),
    value("config", 0, "chooseconfig"),
    value("connect-timeout", 0, "connecttimeout"),
    boolean("continue", 'c', "continue"),
    boolean("convert-links", 'k', "convertlinks"),
    boolean("content-disposition", 0, "contentdisposition"),
    boolean("content-on-error", 0, "contentonerror"),
    boolean("cookies", 0, "cookies"),
    value("cut-dirs", 0, "cutdirs"),
    boolean("debug", 'd', "debug"),
    value("default-page", 0, "defaultpage"),
    boolean("delete-after", 0, "deleteafter"),
    boolean("directories", 0, "dirstruct"),
    value("directory-prefix", 'P', "dirprefix"),
    boolean("dns-cache", 0, "dnscache"),
    value("dns-timeout", 0, "dnstimeout"),
    value("domains", 'D', "domains"),
    other("dont-remove-listing", 0, OPT_KIND_KEEP_LISTING, no_argument),
    value("dot-style", 0, "dotstyle"),
    value("egd-file", 0, "egdfile"),
    value("exclude-directories", 'X', "excludedirectories"),
    value("exclude-domains", 0, "excludedomains"),
    other("execute", 'e', OPT_KIND_EXECUTE, required_argument),
    boolean("follow-ftp", 0, "followftp"),
    value("follow-tags", 0, "followtags"),
    boolean("force-directories", 'x', "dirstruct"),
    boolean("force-html", 'F', "forcehtml"),
    value("ftp-password", 0, "ftppassword"),
    value("ftp-user", 0, "ftpuser"),
    boolean("glob", 0, "glob"),
    value("header", 0, "header"),
    call("help", 'h', print_help),
    boolean("host-directories", 0, "addhostdir"),
    boolean("html-extension", 'E', "adjustextension"),
    boolean("htmlify", 0, "htmlify"),
    boolean("http-keep-alive", 0, "httpkeepalive"),
    value("http-passwd", 0, "httppassword"),
    value("http-password", 0, "httppassword"),
    value("http-user", 0, "httpuser"),
    boolean("https-only", 0, "httpsonly"),
    boolean("ignore-case", 0, "ignorecase"),
    boolean("ignore-length", 0, "ignorelength"),
    value("ignore-tags", 0, "ignoretags"),
    value("include-directories", 'I', "includedirectories"),
    boolean("inet4-only", '4', "inet4only"),
    boolean("inet6-only", '6', "inet6only"),
    value("input-file", 'i', "input"),
    boolean("iri", 0, "iri"),
    boolean("keep-session-cookies", 0, "keepsessioncookies"),
    value("level", 'l', "reclevel"),
    value("limit-rate", 0, "limitrate"),
    value("load-cookies", 0, "loadcookies"),
    value("local-encoding", 0, "localencoding"),
    value("max-redirect", 0, "maxredirect"),
    value("method", 0, "method"),
    boolean("mirror", 'm', "mirror"),
    other("no", 'n', OPT_KIND_NO_LETTERS, required_argument),
    boolean("no-clobber", 0, "noclobber"),
    boolean("no-config", 0, "noconfig"),
    boolean("no-parent", 0, "noparent"),
    value("output-document", 'O', "outputdocument"),
    value("output-file", 'o', "logfile"),
    boolean("page-requisites", 'p', "pagerequisites"),
    other("parent", 0, OPT_KIND_PARENT, optional_argument),
    boolean("passive-ftp", 0, "passiveftp"),
    value("password", 0, "password"),
    value("post-data", 0, "postdata"),
    value("post-file", 0, "postfile"),
    value("prefer-family", 0, "preferfamily"),
    boolean("preserve-permissions", 0, "preservepermissions"),
    value("private-key", 0, "privatekey"),
    value("private-key-type", 0, "privatekeytype"),
    value("progress", 0, "progress"),
    boolean("show-progress", 0, "showprogress"),
    boolean("protocol-directories", 0, "protocoldirectories"),
    boolean("proxy", 0, "useproxy"),
    value("proxy__compat", 'Y', "useproxy"),
    value("proxy-passwd", 0, "proxypassword"),
    value("proxy-password", 0, "proxypassword"),
    value("proxy-user", 0, "proxyuser"),
    boolean("quiet", 'q', "quiet"),
    value("quota", 'Q', "quota"),
    value("random-file", 0, "randomfile"),
    boolean("random-wait", 0, "randomwait"),
    value("read-timeout", 0, "readtimeout"),
    boolean("recursive", 'r', "recursive"),
    value("referer", 0, "referer"),
    value("regex-type", 0, "regextype"),
    value("reject", 'R', "reject"),
    value("reject-regex", 0, "rejectregex"),
    boolean("relative", 'L', "relativeonly"),
    value("remote-encoding", 0, "remoteencoding"),
    boolean("remove-listing", 0, "removelisting"),
    boolean("report-speed", 0, "reportspeed"),
    boolean("restrict-file-names", 0, "restrictfilenames"),
    boolean("retr-symlinks", 0, "retrsymlinks"),
    boolean("retry-connrefused", 0, "retryconnrefused"),
    value("save-cookies", 0, "savecookies"),
    boolean("save-headers", 0, "saveheaders"),
    value("secure-protocol", 0, "secureprotocol"),
    boolean("server-response", 'S', "serverresponse"),
    boolean("span-hosts", 'H', "spanhosts"),
    boolean("spider", 0, "spider"),
    value("start-pos", 0, "startpos"),
    boolean("strict-comments", 0, "strictcomments"),
    value("timeout", 'T', "timeout"),
    boolean("timestamping", 'N', "timestamping"),
    value("tries", 't', "tries"),
    boolean("unlink", 0, "unlink"),
    boolean("trust-server-names", 0, "trustservernames"),
    boolean("use-server-timestamps", 0, "useservertimestamps"),
    value("user", 0, "user"),
    value("user-agent", 'U', "useragent"),
    boolean("verbose", 'v', "verbose"),
    call("version", 'V', print_version),
    value("wait", 'w', "wait"),
    value("waitretry", 0, "waitretry"),
    boolean("warc-cdx", 0, "warccdx"),
    boolean("warc-compression", 0, "warccompression"),
    value("warc-dedup", 0, "warccdxdedup"),
    boolean("warc-digests", 0, "warcdigests"),
    value("warc-file", 0, "warcfile"),
    value("warc-header", 0, "warcheader"),
    boolean("warc-keep-log", 0, "warckeeplog"),
    value("warc-max-size", 0, "warcmaxsize"),
    value("warc-tempdir", 0, "warctempdir"),
};

// Evaluated by the compiler through the static_assert below, so a malformed row stops the build
// instead of failing at run time. It ties three facts together: value or boolean kind, argtype of
// -1, and a command that is present. A row has either all three or none.
constexpr bool option_data_consistent() {
  for (const cmdline_option &o : option_data) {
    bool takes_command = o.kind == OPT_KIND_VALUE || o.kind == OPT_KIND_BOOLEAN;
    if (takes_command != (o.argtype == -1) || takes_command != (o.command != nullptr)) return false;
    // Letters must lie in 33..126 because optmap is indexed by letter - 32 and has 96 slots: '!'
    // maps to slot 1 and '~' to slot 94. Where char is signed, a byte above 127 is negative and is
    // rejected by the first half of the test.
    if (o.letter && (o.letter <= 32 || o.letter >= 127)) return false;
  }
  return true;
}
static_assert(option_data_consistent(), "an option entry mixes the fields of two kinds");

// The table handed to getopt_long. Its positions differ from those in option_data, since a boolean
// occupies two entries here; the val field of each entry leads back to the row in option_data.
std::vector<struct option> long_options;
// The letters for getopt_long, each followed by a colon when its argument is mandatory, so the
// start reads "A:Ea:".
std::string short_options;
std::array<int, 96> optmap;              // letter - 32 -> index in long_options, -1 for none
std::vector<std::string> negated_names;  // storage of the "no-" names that long_options points to

// Fills the four tables above from option_data. It only appends, so it has to run exactly once,
// and before the first call of parse_next.
void init_switches() {
  // long_options keeps c_str() pointers into these strings. Growing the vector would move the
  // string objects, and with them any short text stored inside them, leaving those pointers
  // dangling. Reserving one place per row is enough, because a row adds at most one negated name.
  negated_names.reserve(std::size(option_data));
  optmap.fill(-1);
  for (size_t i = 0; i < std::size(option_data); i++) {
    const cmdline_option &o = option_data[i];
    int table_index = static_cast<int>(i);
    if (o.letter) {
      // A letter owned by two rows appears twice in the string, and getopt acts on the first
      // occurrence. Rows that share a letter must therefore agree on whether it takes an argument;
      // both rows for 'E' are booleans and do.
      short_options += o.letter;
      // The size before the push is the index the coming entry will get, so a boolean's letter
      // points at its positive form. "accept" is pushed first and 'A' gets index 0; the first row
      // for 'E' gets index 2, which the later row then overwrites.
      optmap[o.letter - 32] = static_cast<int>(long_options.size());
    }
    switch (o.kind) {
      case OPT_KIND_VALUE:
        long_options.push_back({o.longopt, required_argument, nullptr, table_index});
        if (o.letter) short_options += ':';
        break;
      case OPT_KIND_BOOLEAN:
        // With optional_argument, getopt_long takes a value only after an equals sign:
        // "--debug=off" carries "off", while in "--debug off" the second word is an ordinary
        // argument. The letter gets no colon, so boolean letters can be bundled, as in "-rk".
        long_options.push_back({o.longopt, optional_argument, nullptr, table_index});
        negated_names.push_back(std::string("no-") + o.longopt);
        // Both entries carry the same row number, and the extra bit tells them apart. Row 2,
        // "adjust-extension", gives val 2 for the plain name and 2 | 1024 = 1026 for
        // "no-adjust-extension". This works as long as the table has no more than 1024 rows.
        long_options.push_back(
            {negated_names.back().c_str(), no_argument, nullptr, table_index | NEGATED_OPTION_BIT});
        break;
      default:
        long_options.push_back({o.longopt, o.argtype, nullptr, table_index});
        // Only a mandatory argument earns a colon. "help" and "version" are registered with
        // no_argument, so -h and -V stay bare.
        if (o.letter && o.argtype == required_argument) short_options += ':';
        break;
    }
  }
  // getopt_long has no length parameter and stops at the entry whose fields are all zero, so this
  // one must stay last.
  long_options.push_back({nullptr, 0, nullptr, 0});
}

// NEXT_ERROR covers an option the parser rejected. The first pass notes it and reads on; the
// second pass ends the program.
enum next_kind { NEXT_END, NEXT_ERROR, NEXT_OPTION };

// The result of one parsing step. For an end or an error only the kind is meaningful. The argument
// is not a copy: it points into the command-line strings, and it is null when the option came
// without a value.
struct next_option {
  next_kind kind;
  const cmdline_option *entry = nullptr;
  bool negated = false;
  const char *argument = nullptr;
};

// One step of getopt_long, mapped to the option table. A long option is known by the index
// getopt stores for it (its return value alone could equal a letter or "?"); a short option
// by its letter.
next_option parse_next(int argc, char **argv) {
  // getopt_long stores an index only when it has fully accepted a long option. A value still at -1
  // afterwards thus means a short option or an error, which the return value then separates.
  int longindex = -1;
  int c = getopt_long(argc, argv, short_options.c_str(), long_options.data(), &longindex);
  if (c == -1) return {NEXT_END};
  if (longindex == -1) {
    // The range test comes before the lookup because optmap has slots only for 32..127. A '?' is
    // the parser's own error mark, and a letter without an owner has -1 in its slot.
    if (c == '?' || c < 32 || c >= 128 || optmap[c - 32] < 0) return {NEXT_ERROR};
    longindex = optmap[c - 32];
  }
  // Undoes the packing of init_switches: 1026 gives row 1026 & ~1024 = 2 with negated set, and 2
  // gives the same row without it.
  int val = long_options[longindex].val;
  return {NEXT_OPTION, &option_data[val & ~NEGATED_OPTION_BIT], (val & NEGATED_OPTION_BIT) != 0,
          optarg};
}

// ---- Usage, help and version

int print_usage(bool error) {
  // Returns the result of fprintf, negative on failure, so that print_help can include this line
  // in its own success check. Errors go to standard error, which leaves standard output free for
  // requested help.
  return fprintf(error ? stderr : stdout, _("Usage: %s [OPTION]... [URL]...\n"), exec_name);
}

// Used for mistakes in the command line itself. The caller chooses the status: 2 when getopt
// rejected an option, 1 for a missing URL or an unknown -n letter.
[[noreturn]] void usage_error(int status) {
  print_usage(true);
  fputs("\n", stderr);
  fprintf(stderr, _("Try `%s --help' for more options.\n"), exec_name);
  exit(status);
}

// The option lines of --help: two blanks, a five-column short form, the long form, and the
// description from column 36; continuation lines are indented to the description.
const char *const help_lines[] = {
    N_("Startup:\n"),
    N_("  -V,  --version                   display the version of Pelmo and exit.\n"),
    N_("  -h,  --help                      print this help.\n"),
    N_("  -b,  --background                go to background after startup.\n"),
    N_("  -e,  --execute=COMMAND           execute a `.pelmorc'-style command.\n"),
    "\n",
    N_("Logging and input file:\n"),
    N_("  -o,  --output-file=FILE          log messages to FILE.\n"),
    N_("  -a,  --append-output=FILE        append messages to FILE.\n"),
    N_("  -d,  --debug                     print lots of debugging information.\n"),
    N_("  -q,  --quiet                     quiet (no output).\n"),
    N_("  -v,  --verbose                   be verbose (this is the default).\n"),
    N_("  -nv, --no-verbose                turn off verboseness, without being quiet.\n"),
    N_("       --report-speed=TYPE         Output bandwidth as TYPE.  TYPE can be bits.\n"),
    N_("  -i,  --input-file=FILE           download URLs found in local or external FILE.\n"),
    N_("  -F,  --force-html                treat input file as HTML.\n"),
    N_("  -B,  --base=URL                  resolves HTML input-file links (-i -F)\n"
       "                                   relative to URL.\n"),
    N_("       --config=FILE               Specify config file to use.\n"),
    N_("       --no-config                 Do not read any config file.\n"),
    "\n",
    N_("Download:\n"),
    N_("  -t,  --tries=NUMBER              set number of retries to NUMBER (0 unlimits).\n"),
    N_("       --retry-connrefused         retry even if connection is refused.\n"),
    N_("  -O,  --output-document=FILE      write documents to FILE.\n"),
    N_("  -nc, --no-clobber                skip downloads that would download to\n"
       "                                   existing files (overwriting them).\n"),
    N_("  -c,  --continue                  resume getting a partially-downloaded file.\n"),
    N_("       --start-pos=OFFSET          start downloading from zero-based position OFFSET.\n"),
    N_("       --progress=TYPE             select progress gauge type.\n"),
    N_("       --show-progress             display the progress bar in any verbosity mode.\n"),
    N_("  -N,  --timestamping              don't re-retrieve files unless newer than\n"
       "                                   local.\n"),
    N_("  --no-use-server-timestamps       don't set the local file's timestamp by\n"
       "                                   the one on the server.\n"),
    N_("  -S,  --server-response           print server response.\n"),
    N_("       --spider                    don't download anything.\n"),
    N_("  -T,  --timeout=SECONDS           set all timeout values to SECONDS.\n"),
    N_("       --dns-timeout=SECS          set the DNS lookup timeout to SECS.\n"),
    N_("       --connect-timeout=SECS      set the connect timeout to SECS.\n"),
    N_("       --read-timeout=SECS         set the read timeout to SECS.\n"),
    N_("  -w,  --wait=SECONDS              wait SECONDS between retrievals.\n"),
    N_("       --waitretry=SECONDS         wait 1..SECONDS between retries of a retrieval.\n"),
    N_("       --random-wait               wait from 0.5*WAIT...1.5*WAIT secs between "
       "retrievals.\n"),
    N_("       --no-proxy                  explicitly turn off proxy.\n"),
    N_("  -Q,  --quota=NUMBER              set retrieval quota to NUMBER.\n"),
    N_("       --bind-address=ADDRESS      bind to ADDRESS (hostname or IP) on local host.\n"),
    N_("       --limit-rate=RATE           limit download rate to RATE.\n"),
    N_("       --no-dns-cache              disable caching DNS lookups.\n"),
    N_("       --restrict-file-names=OS    restrict chars in file names to ones OS allows.\n"),
    N_("       --ignore-case               ignore case when matching files/directories.\n"),
    N_("  -4,  --inet4-only                connect only to IPv4 addresses.\n"),
    N_("  -6,  --inet6-only                connect only to IPv6 addresses.\n"),
    N_("       --prefer-family=FAMILY      connect first to addresses of specified family,\n"
       "                                   one of IPv6, IPv4, or none.\n"),
    N_("       --user=USER                 set both ftp and http user to USER.\n"),
    N_("       --password=PASS             set both ftp and http password to PASS.\n"),
    N_("       --ask-password              prompt for passwords.\n"),
    N_("       --no-iri                    turn off IRI support.\n"),
    N_("       --local-encoding=ENC        use ENC as the local encoding for IRIs.\n"),
    N_("       --remote-encoding=ENC       use ENC as the default remote encoding.\n"),
    N_("       --unlink                    remove file before clobber.\n"),
    "\n",
    N_("Directories:\n"),
    N_("  -nd, --no-directories            don't create directories.\n"),
    N_("  -x,  --force-directories         force creation of directories.\n"),
    N_("  -nH, --no-host-directories       don't create host directories.\n"),
    N_("       --protocol-directories      use protocol name in directories.\n"),
    N_("  -P,  --directory-prefix=PREFIX   save files to PREFIX/...\n"),
    N_("       --cut-dirs=NUMBER           ignore NUMBER remote directory components.\n"),
    "\n",
    N_("HTTP options:\n"),
    N_("       --http-user=USER            set http user to USER.\n"),
    N_("       --http-password=PASS        set http password to PASS.\n"),
    N_("       --no-cache                  disallow server-cached data.\n"),
    N_("       --default-page=NAME         Change the default page name (normally\n"
       "                                   this is `index.html'.).\n"),
    N_("  -E,  --adjust-extension          save HTML/CSS documents with proper extensions.\n"),
    N_("       --ignore-length             ignore `Content-Length' header field.\n"),
    N_("       --header=STRING             insert STRING among the headers.\n"),
    N_("       --max-redirect              maximum redirections allowed per page.\n"),
    N_("       --proxy-user=USER           set USER as proxy username.\n"),
    N_("       --proxy-password=PASS       set PASS as proxy password.\n"),
    N_("       --referer=URL               include `Referer: URL' header in HTTP request.\n"),
    N_("       --save-headers              save the HTTP headers to file.\n"),
    N_("  -U,  --user-agent=AGENT          identify as AGENT instead of Pelmo/VERSION.\n"),
    N_("       --no-http-keep-alive        disable HTTP keep-alive (persistent connections).\n"),
    N_("       --no-cookies                don't use cookies.\n"),
    N_("       --load-cookies=FILE         load cookies from FILE before session.\n"),
    N_("       --save-cookies=FILE         save cookies to FILE after session.\n"),
    N_("       --keep-session-cookies      load and save session (non-permanent) cookies.\n"),
    N_("       --post-data=STRING          use the POST method; send STRING as the data.\n"),
    N_("       --post-file=FILE            use the POST method; send contents of FILE.\n"),
    N_("       --method=HTTPMethod         use method \"HTTPMethod\" in the request.\n"),
    N_("       --body-data=STRING          Send STRING as data. --method MUST be set.\n"),
    N_("       --body-file=FILE            Send contents of FILE. --method MUST be set.\n"),
    N_("       --content-disposition       honor the Content-Disposition header when\n"
       "                                   choosing local file names (EXPERIMENTAL).\n"),
    N_("       --content-on-error          output the received content on server errors.\n"),
    N_("       --auth-no-challenge         send Basic HTTP authentication information\n"
       "                                   without first waiting for the server's\n"
       "                                   challenge.\n"),
    "\n",
    N_("HTTPS (SSL/TLS) options:\n"),
    N_("       --secure-protocol=PR        choose secure protocol, one of auto, SSLv2,\n"
       "                                   SSLv3, TLSv1, TLSv1_1, TLSv1_2, TLSv1_3\n"
       "                                   and PFS.\n"),
    N_("       --https-only                only follow secure HTTPS links\n"),
    N_("       --no-check-certificate      don't validate the server's certificate.\n"),
    N_("       --certificate=FILE          client certificate file.\n"),
    N_("       --certificate-type=TYPE     client certificate type, PEM or DER.\n"),
    N_("       --private-key=FILE          private key file.\n"),
    N_("       --private-key-type=TYPE     private key type, PEM or DER.\n"),
    N_("       --ca-certificate=FILE       file with the bundle of CA's.\n"),
    N_("       --ca-directory=DIR          directory where hash list of CA's is stored.\n"),
    N_("       --random-file=FILE          file with random data for seeding the SSL PRNG.\n"),
    N_("       --egd-file=FILE             file naming the EGD socket with random data.\n"),
    "\n",
    N_("FTP options:\n"),
    N_("       --ftp-user=USER             set ftp user to USER.\n"),
    N_("       --ftp-password=PASS         set ftp password to PASS.\n"),
    N_("       --no-remove-listing         don't remove `.listing' files.\n"),
    N_("       --no-glob                   turn off FTP file name globbing.\n"),
    N_("       --no-passive-ftp            disable the \"passive\" transfer mode.\n"),
    N_("       --preserve-permissions      preserve remote file permissions.\n"),
    N_("       --retr-symlinks             when recursing, get linked-to files (not dir).\n"),
    "\n",
    N_("WARC options:\n"),
    N_("       --warc-file=FILENAME        save request/response data to a .warc.gz file.\n"),
    N_("       --warc-header=STRING        insert STRING into the warcinfo record.\n"),
    N_("       --warc-max-size=NUMBER      set maximum size of WARC files to NUMBER.\n"),
    N_("       --warc-cdx                  write CDX index files.\n"),
    N_("       --warc-dedup=FILENAME       do not store records listed in this CDX file.\n"),
    N_("       --no-warc-compression       do not compress WARC files with GZIP.\n"),
    N_("       --no-warc-digests           do not calculate SHA1 digests.\n"),
    N_("       --no-warc-keep-log          do not store the log file in a WARC record.\n"),
    N_("       --warc-tempdir=DIRECTORY    location for temporary files created by the\n"
       "                                   WARC writer.\n"),
    "\n",
    N_("Recursive download:\n"),
    N_("  -r,  --recursive                 specify recursive download.\n"),
    N_("  -l,  --level=NUMBER              maximum recursion depth (inf or 0 for infinite).\n"),
    N_("       --delete-after              delete files locally after downloading them.\n"),
    N_("  -k,  --convert-links             make links in downloaded HTML or CSS point to\n"
       "                                   local files.\n"),
    N_("       --backups=N                 before writing file X, rotate up to N backup files.\n"),
    N_("  -K,  --backup-converted          before converting file X, back up as X.orig.\n"),
    N_("  -m,  --mirror                    shortcut for -N -r -l inf --no-remove-listing.\n"),
    N_("  -p,  --page-requisites           get all images, etc. needed to display HTML page.\n"),
    N_("       --strict-comments           turn on strict (SGML) handling of HTML comments.\n"),
    "\n",
    N_("Recursive accept/reject:\n"),
    N_("  -A,  --accept=LIST               comma-separated list of accepted extensions.\n"),
    N_("  -R,  --reject=LIST               comma-separated list of rejected extensions.\n"),
    N_("       --accept-regex=REGEX        regex matching accepted URLs.\n"),
    N_("       --reject-regex=REGEX        regex matching rejected URLs.\n"),
    N_("       --regex-type=TYPE           regex type (posix|pcre).\n"),
    N_("  -D,  --domains=LIST              comma-separated list of accepted domains.\n"),
    N_("       --exclude-domains=LIST      comma-separated list of rejected domains.\n"),
    N_("       --follow-ftp                follow FTP links from HTML documents.\n"),
    N_("       --follow-tags=LIST          comma-separated list of followed HTML tags.\n"),
    N_("       --ignore-tags=LIST          comma-separated list of ignored HTML tags.\n"),
    N_("  -H,  --span-hosts                go to foreign hosts when recursive.\n"),
    N_("  -L,  --relative                  follow relative links only.\n"),
    N_("  -I,  --include-directories=LIST  list of allowed directories.\n"),
    N_("       --trust-server-names        use the name specified by the redirection\n"
       "                                   url last component.\n"),
    N_("  -X,  --exclude-directories=LIST  list of excluded directories.\n"),
    N_("  -np, --no-parent                 don't ascend to the parent directory.\n"),
    "\n",
};

// Leaves with 3 when anything could not be written, else with 0.
[[noreturn]] void finish_output(bool written) {
  // Standard output is buffered, so a full disk may show up only when the buffer is flushed;
  // success of the single printf calls is not enough. ferror also catches a failure that an
  // earlier flush ran into.
  if (fflush(stdout) == EOF || ferror(stdout) || !written) exit(3);
  exit(0);
}

[[noreturn]] void print_help() {
  // `ok` chains the writes: after the first failure the && operators skip the remaining ones, and
  // finish_output turns the result into the exit status.
  bool ok =
      printf(_("Vantor Pelmo %s, a non-interactive network retriever.\n"), version_string) >= 0;
  ok = ok && print_usage(false) >= 0;
  ok = ok &&
       fputs(_("\nMandatory arguments to long options are mandatory for short options too.\n\n"),
             stdout) != EOF;
  // The table holds the untranslated texts, marked with N_ for extraction only, so the lookup has
  // to happen here, after main has set the locale.
  for (const char *line : help_lines) ok = ok && fputs(_(line), stdout) != EOF;
  // The address text passes through "%s" and not as the format, so a percent sign in it or in its
  // translation is printed as it stands.
  ok = ok && printf("%s\n", _(bug_address)) >= 0;
  finish_output(ok);
}

// Prints `prefix` alone on its line, then the words of `text` on lines indented by four
// columns and at most about `line_length` long. 0, or -1 when a write failed.
int format_and_print_line(const char *prefix, const char *text, int line_length) {
  // These are programming errors, not input errors: with a line length of 4 or less the
  // indentation would leave no room for a word.
  if (!prefix || !text || line_length <= 4) abort();
  if (printf("%s", prefix) < 0) return -1;
  // Starting with no room left forces the first word onto a fresh indented line, which is what
  // keeps `prefix` alone on its own line. An empty text prints the prefix and a newline.
  int remaining = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t blank = rest.find(' ');
    std::string_view word = rest.substr(0, blank);
    // Drops the word together with the blank after it. At the last word find returned npos, so the
    // whole remainder goes and the loop ends.
    rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
    // Two blanks in a row, or a leading one, produce an empty word, which would otherwise print as
    // an extra blank.
    if (word.empty()) continue;
    // The comparison is done in int because `remaining` turns negative after an overlong word; as
    // an unsigned value it would look huge and the line would never be broken. With a length of 72
    // a new line has room for 68: a 10-letter word leaves 57, so a following word of 56 letters
    // still fits and one of 57 wraps.
    if (static_cast<int>(word.size()) >= remaining) {
      if (printf("\n%*c", 4, ' ') < 0) return -1;
      remaining = line_length - 4;
    }
    // The view is not null-terminated at the end of the word, so the precision limits what is
    // printed. A word longer than a whole line is printed unbroken on a line of its own.
    if (printf("%.*s ", static_cast<int>(word.size()), word.data()) < 0) return -1;
    remaining -= static_cast<int>(word.size()) + 1;
  }
  return printf("\n") < 0 ? -1 : 0;
}

// Walks the null-terminated list of feature names and breaks it into lines, with a blank line at
// the end. False means that a write failed.
bool print_features() {
  constexpr int MAX_CHARS_PER_LINE = 72;
  for (int i = 0; compiled_features[i];) {
    int budget = MAX_CHARS_PER_LINE;
    // The room is tested before a name is printed, so the name that uses it up still goes on the
    // same line. Ten-letter names cost 12 each, so six of them bring 72 down to 0 and end the
    // line. A fresh line starts with a positive budget, hence each round of the outer loop prints
    // at least one name.
    while (budget > 0 && compiled_features[i]) {
      if (printf("%s ", compiled_features[i]) < 0) return false;
      budget -= static_cast<int>(strlen(compiled_features[i])) + 2;
      i++;
    }
    if (printf("\n") < 0) return false;
  }
  return printf("\n") >= 0;
}

// Lists the startup files by their source. The environment and user lines appear only when there
// is such a name; the system line is printed regardless. Returns false at the first failed write.
bool print_startup_files() {
  if (printf("%s\n", _("Pelmorc: ")) < 0) return false;
  if (std::optional<std::string> env = pelmorc_env_file_name())
    if (printf("    %s (env)\n", env->c_str()) < 0) return false;
  if (std::optional<std::string> user = pelmorc_user_file_name())
    if (printf("    %s (user)\n", user->c_str()) < 0) return false;
  // system_pelmorc needs no test of its own, as it is a plain name and not an optional like the
  // other two.
  return printf("    %s (system)\n", system_pelmorc) >= 0;
}

[[noreturn]] void print_version() {
  bool ok = printf(_("Vantor Pelmo %s built on %s.\n\n"), version_string, os_name) >= 0;
  ok = ok && print_features() && print_startup_files();
  ok = ok && format_and_print_line(_("Locale: "), locale_dir, 72) == 0;
  // format_and_print_line aborts on a null text, so the compile and link strings, which may be
  // null, are tested first and their sections left out.
  if (compilation_string)
    ok = ok && format_and_print_line(_("Compile: "), compilation_string, 72) == 0;
  if (link_string) ok = ok && format_and_print_line(_("Link: "), link_string, 72) == 0;
  ok = ok && printf("\n") >= 0;
  ok = ok && fputs(_(version_notice), stdout) != EOF;
  finish_output(ok);
}

// ---- Handling the options

// A missing answer means yes; so do "1", "y..." and "on" in any case.
bool answer_yes_p(const char *argument) {
  // Covers "--clobber" and "--parent" given without a value, where getopt leaves the argument
  // null.
  if (!argument) return true;
  char c = argument[0];
  if (c == '1' || c == 'y' || c == 'Y') return true;
  // "on" needs its second letter checked because "off" starts with the same one. Reading
  // argument[1] stays inside the string: the first character is an 'o' here, so at worst the
  // second is the terminator. An empty argument, "0" and "no" all count as no.
  return (c == 'o' || c == 'O') && (argument[1] == 'n' || argument[1] == 'N');
}

// Handles each letter after -n in turn, so "-nHd" turns off both host directories and the
// directory structure. The values differ because some settings are themselves negative: 'c' and
// 'p' switch noclobber and noparent on with "1", while the others switch a positive setting off
// with "0".
void set_no_letters(const char *letters) {
  for (const char *p = letters; *p; p++) {
    switch (*p) {
      case 'H':
        setoptval("addhostdir", "0", "no");
        break;
      case 'c':
        setoptval("noclobber", "1", "no");
        break;
      case 'd':
        setoptval("dirstruct", "0", "no");
        break;
      case 'p':
        setoptval("noparent", "1", "no");
        break;
      case 'v':
        setoptval("verbose", "0", "no");
        break;
      default:
        // Letters before the bad one have already been applied, which does not matter because
        // usage_error ends the program.
        fprintf(stderr, _("%s: illegal option -- `-n%c'\n"), exec_name, *p);
        usage_error(1);
    }
  }
}

// Applies one parsed option to the settings. Only the second pass calls it, after any startup file
// has been read, so the command line is applied on top of what such a file has set.
void handle_option(const next_option &o, bool &append_output) {
  const cmdline_option &entry = *o.entry;
  switch (entry.kind) {
    case OPT_KIND_VALUE:
      setoptval(entry.command, o.argument, entry.longopt);
      break;
    case OPT_KIND_BOOLEAN:
      // An explicit value wins and is interpreted by the command: "--debug=off" passes "off".
      // Without one the spelling decides: "--debug" and "-d" pass "1", "--no-debug" passes "0".
      // The negated entries are registered with no_argument, so an argument and `negated` never
      // occur together.
      if (o.argument)
        setoptval(entry.command, o.argument, entry.longopt);
      else
        setoptval(entry.command, o.negated ? "0" : "1", entry.longopt);
      break;
    case OPT_KIND_CALL:
      // Help or version ends the program right here, so the options to its left have been applied
      // by now and those to its right are never looked at.
      entry.call();
      break;
    case OPT_KIND_APPEND_LOG:
      setoptval("logfile", o.argument, entry.longopt);
      // The flag travels through second_option_pass back to main, which hands it to log_init.
      // Nothing resets it once it is set.
      append_output = true;
      break;
    case OPT_KIND_CLOBBER:
      // The setting is the reverse of the option: "--clobber" and "--clobber=yes" store "0" in
      // noclobber, "--clobber=no" stores "1".
      setoptval("noclobber", answer_yes_p(o.argument) ? "0" : "1", entry.longopt);
      break;
    case OPT_KIND_KEEP_LISTING:
      setoptval("removelisting", "0", entry.longopt);
      break;
    case OPT_KIND_EXECUTE:
      // The argument is a whole command line in startup-file syntax, name and value together,
      // unlike the split pair that setoptval receives.
      run_command(o.argument);
      break;
    case OPT_KIND_NO_LETTERS:
      set_no_letters(o.argument);
      break;
    case OPT_KIND_PARENT:
      setoptval("noparent", answer_yes_p(o.argument) ? "0" : "1", entry.longopt);
      break;
  }
}

// What the second pass and main need to know about the first: main reads the usual startup files
// only when no choice was made, and the second pass decides from both fields whether the parser
// should print its messages.
struct first_pass_result {
  bool config_chosen = false;  // --no-config or --config was met: the pass stopped there
  bool saw_error = false;      // the parser reported an error before that point
};

// The first pass only looks for --no-config and --config; the parser's own diagnostics are
// printed here. The parser permutes the array it walks, so it walks a copy: the second pass
// must see the arguments as the user wrote them, or an option missing its argument at the end
// of the line would take a word that stood before it.
first_pass_result first_option_pass(int argc, char **argv) {
  first_pass_result result;
  // Only the pointers are copied. The strings are shared with argv, so an argument found in this
  // pass stays valid after the copy is gone.
  std::vector<char *> args(argv, argv + argc);
  // argv ends with a null pointer after its last argument, and the copy keeps that convention for
  // getopt.
  args.push_back(nullptr);
  for (;;) {
    next_option o = parse_next(argc, args.data());
    if (o.kind == NEXT_END) return result;
    if (o.kind == NEXT_ERROR) {
      // An error does not end this pass, since a --config further along must still be honoured.
      // The second pass meets the same error again and exits with 2.
      result.saw_error = true;
      continue;
    }
    // Compares the name in the table row and not the word typed, so an unambiguous abbreviation
    // accepted by getopt_long, such as "--conf=FILE", is recognised too.
    if (strcmp(o.entry->longopt, "no-config") == 0) {
      result.config_chosen = true;
      return result;
    }
    if (strcmp(o.entry->longopt, "config") == 0) {
      // The file is read at once, before any other option has been applied, which lets the command
      // line override it. A failure ends the program with 2 instead of going on with half the
      // settings.
      if (!run_pelmorc(o.argument)) {
        fprintf(stderr, _("Exiting due to error in %s\n"), o.argument);
        exit(2);
      }
      result.config_chosen = true;
      return result;
    }
  }
}

// Returns the index of the first argument that is not an option. The parser diagnoses only
// what the first pass did not reach: the first error met here is the first on the line, which
// the first pass has already reported if it saw any error at all.
int second_option_pass(int argc, char **argv, const first_pass_result &first, bool &append_output) {
  // For "--config=f --bogus" the first pass stopped before the bad option, so this pass has to
  // report it. For "--bogus --config=f", or with no --config at all, the message has already been
  // printed and the parser stays silent.
  opterr = first.config_chosen && !first.saw_error;
  // Zero, unlike 1, makes GNU getopt reset its internal scanning state as well. The first pass may
  // have stopped in the middle of its copied array, and that state must not carry over to argv.
  optind = 0;
  for (;;) {
    next_option o = parse_next(argc, argv);
    // By now getopt has, by default, moved the options in argv ahead of the other words. "pelmo
    // URL1 -r URL2" becomes "pelmo -r URL1 URL2" and gives 2, so main counts 4 - 2 = 2 URLs.
    if (o.kind == NEXT_END) return optind;
    if (o.kind == NEXT_ERROR) usage_error(2);
    handle_option(o, append_output);
  }
}

// ---- Reconciling contradictory settings

[[noreturn]] void refuse(const char *message, bool usage) {
  // For combinations that cannot be repaired by dropping one setting. The text goes straight to
  // standard error, as the log file is not open yet during reconciliation, and the status is 1.
  fputs(message, stderr);
  if (usage) print_usage(true);
  exit(1);
}

// Settles values that later steps read, so it has to run first: the log levels depend on verbose
// and quiet, and the conflict tests of the other checks rely on noclobber and the depth being
// final or nearly so.
void resolve_verbosity_and_depth() {
  // Done ahead of the timestamping test below. With -nc, -k and -N together, noclobber is dropped
  // here and the run goes on; in the opposite order it would be refused.
  if (opt.noclobber && opt.convertlinks) {
    fputs(_("Both --no-clobber and --convert-links were specified, only --convert-links will be "
            "used.\n"),
          stderr);
    opt.noclobber = false;
  }
  // A user's 0 means unlimited depth, held internally as -1. This must come before the
  // page-requisites step, which stores a 0 that really means depth zero and would otherwise become
  // unlimited.
  if (opt.reclevel == 0) opt.reclevel = -1;
  // Records that directories are not wanted for a run that keeps no files. The page-requisites
  // step just below honours it and leaves dirstruct alone.
  if (opt.spider || opt.deleteafter) opt.dirstruct_refused = true;
  if (opt.pagerequisites && !opt.recursive) {
    opt.reclevel = 0;
    if (!opt.dirstruct_refused) opt.dirstruct = true;
  }
  // -1 stands for "not chosen". It becomes 0 under --quiet and 1 otherwise, so the conflict test
  // further down fires only when verbose was asked for explicitly along with quiet.
  if (opt.verbose == -1) opt.verbose = opt.quiet ? 0 : 1;
  // Verbose output brings the progress display with it. With --no-verbose, showprogress keeps
  // whatever value it had, which is how --show-progress works on its own.
  if (opt.verbose == 1) opt.showprogress = true;

  if (opt.verbose && opt.quiet) refuse(_("Can't be verbose and quiet at the same time.\n"), true);
  if (opt.timestamping && opt.noclobber)
    refuse(_("Can't timestamp and not clobber old files at the same time.\n"), true);
  if (opt.inet4only && opt.inet6only)
    refuse(_("Cannot specify both --inet4-only and --inet6-only.\n"), true);
}

// Checks what clashes with sending everything to one document. It may log, although log_init comes
// later: until then messages go to standard error, and the levels are already settled. nurls
// counts only the URLs on the command line.
void check_output_document(int nurls) {
  if (!opt.outputdocument) return;
  // Converting links needs a separate local file for each document, so -k is accepted here only
  // for a single URL without -p or -r. open_output_document adds a further condition on the type
  // of the file.
  if (opt.convertlinks && (nurls > 1 || opt.pagerequisites || opt.recursive))
    refuse(_("Cannot specify both -k and -O if multiple URLs are given, or in combination\n"
             "with -p or -r. See the manual for details.\n\n"),
           true);
  // Unlike the case above this only warns: concatenating a whole tree into one file is allowed.
  if (opt.pagerequisites || opt.recursive)
    logprintf(LOG_UNLESS_QUIET,
              _("WARNING: combining -O with -r or -p will mean that all downloaded content\n"
                "will be placed in the single file you specified.\n\n"));
  if (opt.timestamping) {
    logprintf(LOG_UNLESS_QUIET,
              _("WARNING: timestamping does nothing in combination with -O. See the manual\n"
                "for details.\n\n"));
    opt.timestamping = false;
  }
  // "-" is standard output, never a file of that name.
  const std::string &name = *opt.outputdocument;
  // With -O there is one target, so an existing file settles the matter for the whole run, and the
  // program leaves with 1 before anything is opened or fetched.
  if (opt.noclobber && name != "-" && file_exists_p(name.c_str())) {
    logprintf(LOG_IF_VERBOSE, _("File `%s' already there; not retrieving.\n"), name.c_str());
    exit(1);
  }
}

// Most clashes are resolved in favour of the archive: the conflicting setting is switched off with
// a message. Only --spider is refused outright.
void check_warc() {
  if (!opt.warcfile) return;
  if (opt.noclobber) {
    fputs(_("WARC output does not work with --no-clobber, --no-clobber will be disabled.\n"),
          stderr);
    opt.noclobber = false;
  }
  if (opt.timestamping) {
    fputs(_("WARC output does not work with timestamping, timestamping will be disabled.\n"),
          stderr);
    opt.timestamping = false;
  }
  if (opt.spider) refuse(_("WARC output does not work with --spider.\n"), false);
  // 0 is a valid start position, so the test is for >= 0, and -1 restores the "not given" state.
  // Clearing both here also keeps reconcile_settings from printing its own message about the same
  // pair.
  if (opt.alwaysrest || opt.startpos >= 0) {
    fputs(_("WARC output does not work with --continue or --start-pos, they will be disabled.\n"),
          stderr);
    opt.alwaysrest = false;
    opt.startpos = -1;
  }
  if (opt.warccdxdedup && !opt.warcdigests)
    fputs(_("Digests are disabled; WARC deduplication will not find duplicate records.\n"), stderr);
  // Replaces any progress style the user chose. It takes effect because main selects the progress
  // implementation only after reconciliation.
  if (opt.warckeeplog) opt.progress = "dot";
}

// Validates the body options and then rewrites --post-data and --post-file as a method plus a
// body, so that the rest of the program has one form to handle. The checks have to precede the
// rewriting: the method set below would otherwise look like one given by the user.
void check_request_body() {
  if (opt.postdata || opt.postfile) {
    if (opt.postdata && opt.postfile)
      refuse(_("You cannot specify both --post-data and --post-file.\n"), false);
    if (opt.method)
      refuse(_("You cannot use --post-data or --post-file along with --method. --method expects "
               "data through --body-data and --body-file options"),
             false);
  }
  // Since "POST" has not been filled in yet, --post-data together with --body-data is stopped here
  // for lack of a method, and the rewriting cannot overwrite a body the user supplied.
  if (opt.bodydata || opt.bodyfile) {
    if (!opt.method)
      refuse(_("You must specify a method through --method=HTTPMethod to use with --body-data or "
               "--body-file.\n"),
             false);
    if (opt.bodydata && opt.bodyfile)
      refuse(_("You cannot specify both --body-data and --body-file.\n"), false);
  }
  // A HEAD answer has no body to save, so the run is treated as a spider run. The comparison
  // ignores case, so "head" counts as well.
  if (opt.method && strcasecmp(opt.method->c_str(), "HEAD") == 0)
    setoptval("spider", "1", "spider");
  if (opt.postdata || opt.postfile) {
    setoptval("method", "POST", "method");
    if (opt.postdata) {
      // The text is moved to a local string and the old option cleared before the new one is set,
      // so afterwards only bodydata holds the data.
      std::string data = std::move(*opt.postdata);
      opt.postdata.reset();
      setoptval("bodydata", data, "body-data");
    } else {
      std::string file = std::move(*opt.postfile);
      opt.postfile.reset();
      setoptval("bodyfile", file, "body-file");
    }
  }
}

// A pattern that does not compile has been reported by the compiler of its dialect.
void compile_url_patterns() {
  // Compile and match functions are taken from the same dialect object, so a pattern is always
  // matched by the code family that compiled it. They are stored in opt for use during the run.
  const regex_dialect &dialect = regex_dialect_for(opt.regextype);
  opt.regex_compile = dialect.compile;
  opt.regex_match = dialect.match;
  if (opt.acceptregex) {
    opt.acceptregex_compiled = opt.regex_compile(opt.acceptregex->c_str());
    // A filter that does not work would let the run fetch the wrong set of URLs, so a bad pattern
    // ends the program with 1 before any retrieval.
    if (!opt.acceptregex_compiled) exit(1);
  }
  if (opt.rejectregex) {
    opt.rejectregex_compiled = opt.regex_compile(opt.rejectregex->c_str());
    if (!opt.rejectregex_compiled) exit(1);
  }
}

// Bad encoding names are dropped, not fatal. The two differ in what follows: a missing local
// encoding is replaced by that of the locale, a missing remote one stays unset.
void check_encodings() {
  if (!opt.iri) return;
  if (opt.localencoding && !check_encoding_name(*opt.localencoding)) opt.localencoding.reset();
  // Comes after the check above so that a rejected name also falls back to the locale, just like
  // one that was never given.
  if (!opt.localencoding) opt.localencoding = find_locale();
  if (opt.remoteencoding && !check_encoding_name(*opt.remoteencoding)) opt.remoteencoding.reset();
}

// Turns the raw settings into a consistent set. The order matters: verbosity comes first because
// later checks log, and the archive check precedes the start-pos test so that a conflict it
// resolved is not reported twice.
void reconcile_settings(int nurls) {
  resolve_verbosity_and_depth();
  check_output_document(nurls);
  check_warc();
  if (opt.askpassword && opt.password)
    refuse(_("Cannot specify both --ask-password and --password.\n"), true);
  // The explicit position wins over --continue. A start position of 0 counts as given; only a
  // negative one means that the option was absent.
  if (opt.startpos >= 0 && opt.alwaysrest) {
    fputs(_("Specifying both --start-pos and --continue is not recommended; --continue will be "
            "disabled.\n"),
          stderr);
    opt.alwaysrest = false;
  }
  // URLs may come from the command line or from --input-file, and one of the two is enough.
  if (nurls == 0 && !opt.input) {
    fprintf(stderr, _("%s: missing URL\n"), exec_name);
    usage_error(1);
  }
  compile_url_patterns();
  check_request_body();
  check_encodings();
}

// ---- Start-up steps after reconciliation

// Reads the password without echo from the terminal; none when nothing could be read.
std::optional<std::string> prompt_for_password() {
  if (opt.user)
    fprintf(stderr, _("Password for user %s: "), quote(*opt.user));
  else
    fputs(_("Password: "), stderr);
  // The prompt is already on the screen, so getpass gets an empty one. It returns a pointer to a
  // static buffer, hence the copy into a string below.
  const char *answer = getpass("");
  if (!answer) return std::nullopt;
  return std::string(answer);
}

// Runs before main goes to the background, while the terminal can still be used for the question.
// No answer and an empty answer both end the program with 1.
void ask_password() {
  if (!opt.askpassword) return;
  std::optional<std::string> answer = prompt_for_password();
  if (!answer || answer->empty()) exit(1);
  opt.password = std::move(answer);
}

// Opens the single target of -O once for the whole run; without -O nothing is touched here. It
// runs after the reconciliation, so noclobber has already protected an existing file.
void open_output_document() {
  if (!opt.outputdocument) return;
  const std::string &name = *opt.outputdocument;
  if (name == "-") {
    output_stream = stdout;
  } else {
    // With --continue the file is opened for appending, so the bytes already there are kept;
    // otherwise it is truncated.
    output_stream = fopen(name.c_str(), opt.alwaysrest ? "ab" : "wb");
    if (!output_stream) {
      perror(name.c_str());
      exit(1);
    }
    struct stat st;
    // A name can also refer to a pipe or a device, so the type is taken from the open descriptor
    // and not from the name. If fstat fails, the stream is not marked as regular.
    if (fstat(fileno(output_stream), &st) == 0 && S_ISREG(st.st_mode)) output_stream_regular = true;
  }
  // Conversion rewrites the finished document after the download, which cannot be done on a pipe
  // or a terminal.
  if (!output_stream_regular && opt.convertlinks)
    refuse(_("-k can be used together with -O only if outputting to a regular file.\n"), true);
}

// ---- Signals

bool sighup_ignored_at_start = false;

// Also used with SIG_IGN. SA_RESTART lets interrupted system calls resume where the system
// supports it, so that a window resize or a redirect request does not surface as an EINTR failure
// in unrelated code. No further signals are blocked while a handler runs.
void install_handler(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

// Async-signal-safe: only records the request; the log and the progress code act on it later.
void redirect_output_signal(int sig) {
  // The log keeps the name until its next call, long after this handler has returned, so it must
  // be a string literal and not a local buffer.
  const char *name = sig == SIGHUP ? "SIGHUP" : sig == SIGUSR1 ? "SIGUSR1" : "WTF?!";
  log_request_redirect_output(name);
  progress_schedule_redirect();
  install_handler(sig, redirect_output_signal);
}

void install_signal_handlers() {
  // A program started under nohup has SIGHUP ignored. Installing a handler would undo that, so the
  // state saved at the top of main is respected.
  if (!sighup_ignored_at_start) install_handler(SIGHUP, redirect_output_signal);
  install_handler(SIGUSR1, redirect_output_signal);
  // Writing to a connection the other side has closed then fails with EPIPE and can be handled as
  // an error, where the default action would kill the process.
  install_handler(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write fails with EFBIG and is reported like any write failure,
  // instead of the signal ending the run without a word.
  install_handler(SIGXFSZ, SIG_IGN);
  install_handler(SIGWINCH, progress_handle_sigwinch);
}

// ---- Running

// "d h m s" for the totals line; only the seconds of a short interval keep their fraction.
std::string secs_to_human_time(double interval) {
  // Rounds to whole seconds first, and the units are chosen from the rounded value: 59.7 becomes
  // 60 and prints as "1m 0s", not as seconds. 3725.4 gives 3725, which splits into 1 hour, 2
  // minutes and 5 seconds.
  int secs = static_cast<int>(interval + 0.5);
  int days = secs / 86400;
  secs %= 86400;
  int hours = secs / 3600;
  secs %= 3600;
  int mins = secs / 60;
  secs %= 60;
  char buffer[64];
  // Leading units that are zero are left out, while zeros after the first unit stay: 86400 prints
  // as "1d 0h 0m 0s". Below a minute the unrounded interval is formatted instead.
  if (days)
    snprintf(buffer, sizeof buffer, "%dd %dh %dm %ds", days, hours, mins, secs);
  else if (hours)
    snprintf(buffer, sizeof buffer, "%dh %dm %ds", hours, mins, secs);
  else if (mins)
    snprintf(buffer, sizeof buffer, "%dm %ds", mins, secs);
  else
    snprintf(buffer, sizeof buffer, "%ss", print_decimal(interval).c_str());
  return buffer;
}

void delete_after(const std::optional<std::string> &local_file) {
  // The name is unset when the URL went through retrieve_tree, because only retrieve_url fills it
  // in, so this function covers single retrievals only.
  if (!opt.deleteafter || !local_file || !file_exists_p(local_file->c_str())) return;
  // A file that -nc or -N left in place, or a HEAD answer's name, is not this run's to remove.
  if (downloaded_file(FILE_CHECK, local_file->c_str()) == FILE_NOT_SEEN) return;
  debug_logprintf("Removing file due to --delete-after in main():\n");
  logprintf(LOG_IF_VERBOSE, _("Removing %s.\n"), local_file->c_str());
  // A failed removal is only logged; the run goes on and no exit status is recorded for it here.
  if (unlink(local_file->c_str()) != 0)
    logprintf(LOG_UNLESS_QUIET, "unlink: %s\n", strerror(errno));
}

// Handles one URL from parsing to the optional deletion. Failures are logged or recorded, never
// fatal, so main can go on with the next URL.
void retrieve_command_line_url(const std::string &url_text) {
  iri charsets = iri_new();
  set_uri_encoding(charsets, opt.localencoding, true);
  int error = 0;
  std::unique_ptr<url> parsed = url_parse(url_text, &error, &charsets, true);
  if (!parsed) {
    // The URL is shown with its password masked, since the message may end up in a log file.
    // ST_BAD_URL is recorded for the exit status and the remaining URLs are still tried.
    logprintf(LOG_UNLESS_QUIET, _("%s: %s.\n"), url_mask_password_text(url_text).c_str(),
              url_error(url_text, error).c_str());
    inform_exit_status(ST_BAD_URL);
    return;
  }
  register_user_given_url(*parsed);
  std::optional<std::string> local_file;
  // FTP trees are walked by the FTP code itself unless a proxy turns them into HTTP.
  bool through_proxy = url_uses_proxy(parsed.get());
  if ((opt.recursive || opt.pagerequisites) && (parsed->scheme != SCHEME_FTP || through_proxy)) {
    // A recursive FTP start through a proxy is walked by the HTML crawler, which would skip FTP
    // links unless followftp is on. The user's value is put back afterwards, so an HTTP URL later
    // on the same command line is crawled with the original setting.
    bool followftp = opt.followftp;
    if (parsed->scheme == SCHEME_FTP) opt.followftp = true;
    retrieve_tree(*parsed, nullptr);
    opt.followftp = followftp;
  } else {
    std::optional<std::string> new_location;
    int dt = 0;
    // local_file receives the name the document was saved under, which delete_after needs. `dt`
    // and new_location are filled for the callee's sake and not read here.
    retrieve_url(*parsed, url_text.c_str(), &local_file, &new_location, nullptr, &dt,
                 opt.recursive, charsets, true);
  }
  delete_after(local_file);
}

void retrieve_input_file() {
  if (!opt.input) return;
  int count = 0;
  // inform_exit_status hands the status back after recording it, so the same value can be used in
  // the test below.
  retr_status status = inform_exit_status(retrieve_from_file(opt.input->c_str(), opt.forcehtml,
                                                             &count));
  // A list that could not be read has said so already; it was not an empty one.
  if (count == 0 && status != ST_FILE_OPEN_ERROR)
    logprintf(LOG_UNLESS_QUIET, _("No URLs found in %s.\n"), opt.input->c_str());
}

// Created at the start of main and released by print_totals. start_time is a reading of this same
// timer, so the wall time is the difference of two readings and not a clock time.
std::unique_ptr<ptimer> run_timer;
double start_time = 0;

// Prints the summary only when it says more than the message for a single file: for recursion,
// page requisites, several URLs or an input file, and only if something was downloaded. The
// command-line count alone cannot show how many URLs an input file held, hence the separate
// condition.
void print_totals(int nurls) {
  bool wanted = opt.recursive || opt.pagerequisites || nurls > 1 ||
                (opt.input && total_downloaded_bytes != 0);
  if (!wanted || total_downloaded_bytes == 0) return;
  double wall_time = ptimer_measure(*run_timer) - start_time;
  // After this the timer is gone, so print_totals must not be called a second time and nothing
  // later may measure with it.
  run_timer.reset();
  // Each call formats into its own buffer, so the two intervals can share one message.
  std::string wall = secs_to_human_time(wall_time);
  std::string download = secs_to_human_time(total_download_time);
  logprintf(LOG_UNLESS_QUIET,
            _("FINISHED --%s--\nTotal wall clock time: %s\nDownloaded: %d files, %s in %s (%s)\n"),
            datetime_str(time(nullptr)).c_str(), wall.c_str(), numurls,
            human_readable(total_downloaded_bytes, 10, 1).c_str(), download.c_str(),
            retr_rate(total_downloaded_bytes, total_download_time).c_str());
  // A quota of 0 means no limit. The test is strict, so downloading exactly the quota brings no
  // message.
  if (opt.quota && total_downloaded_bytes > opt.quota)
    logprintf(LOG_UNLESS_QUIET, _("Download quota of %s EXCEEDED!\n"),
              human_readable(opt.quota, 10, 1).c_str());
}

}  // namespace

// The sequence is a chain of dependencies: defaults, startup file, command line, reconciliation,
// and only then the files that depend on the settings. Moving a step usually changes which setting
// wins or where a message goes.
int main(int argc, char **argv) {
  // Installed first so that it is in place for the allocations that follow.
  install_memory_handler();
  // A closed standard descriptor would be handed to the next file opened, and output meant for
  // it would land in that file; hold the slot with /dev/null opened read-only, so that writes
  // to it still fail.
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDONLY);
  struct sigaction hup {};
  // Passing null for the new action only queries the current one. This has to happen before
  // install_signal_handlers replaces it.
  sigaction(SIGHUP, nullptr, &hup);
  sighup_ignored_at_start = hup.sa_handler == SIG_IGN;

  total_downloaded_bytes = 0;
  program_name = argv[0];
  // Started before the options are read, so the reported wall time includes start-up, such as
  // waiting at a password prompt.
  run_timer = ptimer_new();
  start_time = ptimer_measure(*run_timer);
  // Has to precede the first translated message, including the parser's errors and --help; until
  // the locale and the text domain are set, gettext returns the untranslated text.
  setlocale(LC_ALL, "");
  bindtextdomain("pelmo", locale_dir);
  textdomain("pelmo");
  const char *slash = strrchr(argv[0], '/');
  exec_name = slash ? slash + 1 : argv[0];
  // Collected before the second pass, in which getopt reorders argv, so the arguments are kept as
  // typed. "-r" and "x" give "-r" and "x" in double quotes, each followed by a blank.
  for (int i = 1; i < argc; i++) {
    program_argstring += '"';
    program_argstring += argv[i];
    program_argstring += "\" ";
  }

  // defaults must come before anything that reads a setting or changes one, and init_switches
  // before either option pass.
  defaults();
  init_switches();
  first_pass_result first = first_option_pass(argc, argv);
  // Reads the usual startup files unless --config or --no-config took their place. It sits between
  // the two passes so that command-line options are applied last.
  if (!first.config_chosen) initialize();
  bool append_output = false;
  int first_url = second_option_pass(argc, argv, first, append_output);
  int nurls = argc - first_url;

  reconcile_settings(nurls);
  ask_password();
  // After the password prompt, which needs the terminal, and before the log, the archive and the
  // output document are opened.
  if (opt.background) fork_to_background();
  if (opt.showprogress) set_progress_implementation(opt.progress ? opt.progress->c_str() : nullptr);
  std::vector<std::string> urls;
  // rewrite_shorthand_url returns nothing when there is nothing to rewrite, and then the argument
  // is used as typed. The strings are copies, independent of argv.
  for (int i = first_url; i < argc; i++)
    urls.push_back(rewrite_shorthand_url(argv[i]).value_or(argv[i]));
  // Messages up to this point went to standard error. The log is opened before the archive and the
  // output document so that what those steps log reaches the chosen file.
  log_init(opt.logfile ? opt.logfile->c_str() : nullptr, append_output);
  warc_init();
  debug_logprintf("DEBUG output created by Pelmo %s on %s.\n\n", version_string, os_name);
  open_output_document();
  // Comes last in the start-up, once the log that a redirect request acts on is open.
  install_signal_handlers();

  // Command-line URLs are fetched in the order given, ahead of those from the input file. A failed
  // one does not stop the loop; its status is kept for the exit code.
  for (const std::string &url : urls) retrieve_command_line_url(url);
  retrieve_input_file();
  if (opt.recursive && opt.spider) print_broken_links();
  // Printed before the links are converted, so the conversion time is not part of the total.
  print_totals(nurls);
  if (opt.savecookies) save_cookies();
  // Waits until the downloads are finished, because only then is it known which link targets exist
  // locally. With --delete-after there are no files left to rewrite.
  if (opt.convertlinks && !opt.deleteafter) convert_all_links();
  // The cleanup calls come after the cookies are saved and the links converted, since both of
  // those steps work on data gathered during the run.
  cleanup();
  http_cleanup();
  host_cleanup();
  // The status is derived from what was recorded through inform_exit_status along the way, so one
  // failed URL can show in the result even if later ones succeeded.
  exit(get_exit_status());
}
