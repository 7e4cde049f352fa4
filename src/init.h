// The settings record `opt`, the startup-file command table that fills it, and the process-wide
// values the driver owns but other modules read (program name, output document, run totals).
//
// `opt` is written only during start-up (defaults, startup files, --execute, options) and read
// freely afterwards; the one exception is the driver switching `followftp` around a recursive
// FTP retrieval. Texts are std::optional: "none" and the empty text mean different things
// (an empty `useragent` suppresses the header, an unset one gives the built-in value). Lists are
// vectors, empty meaning none.
//
// State kept besides `opt`: the home directory, looked up once on first use. Nothing here
// blocks except the reading of startup files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using opt_text = std::optional<std::string>;
using text_list = std::vector<std::string>;

// Compiled pattern handle made by a regex_compile function; lives until the process exits.
using regex_handle = void *;
using regex_compile_fn = regex_handle (*)(const char *pattern);
using regex_match_fn = bool (*)(regex_handle compiled, const char *text);

enum restrict_os_kind { RESTRICT_OS_UNIX = 0, RESTRICT_OS_WINDOWS = 1 };
enum restrict_case_kind {
  RESTRICT_CASE_NONE = 0,
  RESTRICT_CASE_LOWER = 1,
  RESTRICT_CASE_UPPER = 2
};
enum prefer_family_kind { PREFER_IPV4 = 0, PREFER_IPV6 = 1, PREFER_NONE = 2 };
enum regex_type_kind { REGEX_TYPE_PCRE = 0, REGEX_TYPE_POSIX = 1 };
enum cert_type_kind { CERT_TYPE_PEM = 0, CERT_TYPE_ASN1 = 1 };
enum secure_protocol_kind {
  SECURE_PROTOCOL_AUTO = 0,
  SECURE_PROTOCOL_SSLV2 = 1,
  SECURE_PROTOCOL_SSLV3 = 2,
  SECURE_PROTOCOL_TLSV1 = 3,
  SECURE_PROTOCOL_TLSV1_1 = 4,
  SECURE_PROTOCOL_TLSV1_2 = 5,
  SECURE_PROTOCOL_PFS = 6,
  SECURE_PROTOCOL_TLSV1_3 = 7
};

// One field per setting, named by its command; shared commands (numtries, alwaysrest,
// htmlextension, login, ftppasswd, passwd, httppasswd, proxypasswd) write the field of the
// command they alias. `continue` is a C++ keyword, so its field takes the name of its alias.
struct options {
  text_list accept;
  opt_text acceptregex;
  bool addhostdir = true;
  bool adjustextension = false;
  bool alwaysrest = false;  // `continue`
  bool askpassword = false;
  bool authnochallenge = false;
  bool background = false;
  bool backupconverted = false;
  int backups = 0;
  opt_text base;
  opt_text bindaddress;
  opt_text bodydata;
  opt_text bodyfile;
  opt_text cacertificate;
  bool cache = true;
  opt_text cadirectory;
  opt_text certificate;
  int certificatetype = CERT_TYPE_PEM;
  bool checkcertificate = true;
  opt_text chooseconfig;
  double connecttimeout = 0;
  bool contentdisposition = false;
  bool contentonerror = false;
  bool convertlinks = false;
  bool cookies = true;
  int cutdirs = 0;
  bool debug = false;
  opt_text defaultpage;
  bool deleteafter = false;
  opt_text dirprefix;
  bool dirstruct = false;
  bool dirstruct_refused = false;
  bool dnscache = true;
  double dnstimeout = 0;
  text_list domains;
  int64_t dotbytes = 1024;
  int dotsinline = 50;
  int dotspacing = 10;
  opt_text dotstyle;
  opt_text egdfile;
  text_list excludedirectories;
  text_list excludedomains;
  bool followftp = false;
  text_list followtags;
  bool forcehtml = false;
  opt_text ftppassword;
  opt_text ftpproxy;
  opt_text ftpuser;
  bool glob = true;
  text_list header;
  bool htmlify = true;
  bool httpkeepalive = true;
  opt_text httppassword;
  opt_text httpproxy;
  bool httpsonly = false;
  opt_text httpsproxy;
  opt_text httpuser;
  bool ignorecase = false;
  bool ignorelength = false;
  text_list ignoretags;
  text_list includedirectories;
  bool inet4only = false;
  bool inet6only = false;
  opt_text input;
  bool iri = true;
  bool keepsessioncookies = false;
  int64_t limitrate = 0;
  opt_text loadcookies;
  opt_text localencoding;
  opt_text logfile;
  int maxredirect = 20;
  opt_text method;
  bool netrc = true;
  bool noclobber = false;
  bool noconfig = false;
  bool noparent = false;
  text_list noproxy;
  opt_text outputdocument;
  bool pagerequisites = false;
  bool passiveftp = true;
  opt_text password;
  opt_text postdata;
  opt_text postfile;
  int preferfamily = PREFER_NONE;
  bool preservepermissions = false;
  opt_text privatekey;
  int privatekeytype = CERT_TYPE_PEM;
  opt_text progress;
  bool progress_noscroll = false;
  bool protocoldirectories = false;
  opt_text proxypassword;
  opt_text proxyuser;
  bool quiet = false;
  int64_t quota = 0;
  opt_text randomfile;
  bool randomwait = false;
  double readtimeout = 900;
  int reclevel = 5;
  bool recursive = false;
  opt_text referer;
  int regextype = REGEX_TYPE_POSIX;
  text_list reject;
  opt_text rejectregex;
  bool relativeonly = false;
  opt_text remoteencoding;
  bool removelisting = true;
  bool reportspeed = false;
  int restrict_os = RESTRICT_OS_UNIX;
  bool restrict_control = true;
  bool restrict_nonascii = false;
  int restrict_case = RESTRICT_CASE_NONE;
  bool retrsymlinks = true;
  bool retryconnrefused = false;
  bool robots = true;
  opt_text savecookies;
  bool saveheaders = false;
  int secureprotocol = SECURE_PROTOCOL_AUTO;
  bool serverresponse = false;
  bool showalldnsentries = false;
  bool showprogress = false;
  bool spanhosts = false;
  bool spider = false;
  int64_t startpos = -1;
  bool strictcomments = false;
  bool timestamping = false;
  int tries = 20;
  bool trustservernames = false;
  bool unlink = false;
  bool useproxy = true;
  opt_text user;
  opt_text useragent;
  bool useservertimestamps = true;
  int verbose = -1;
  double wait = 0;
  double waitretry = 10;
  bool warccdx = false;
  opt_text warccdxdedup;
  bool warccompression = true;
  bool warcdigests = true;
  opt_text warcfile;
  text_list warcheader;
  bool warckeeplog = true;
  int64_t warcmaxsize = 0;
  opt_text warctempdir;

  // Made at start-up from acceptregex/rejectregex with the pair that regextype chose.
  regex_handle acceptregex_compiled = nullptr;
  regex_handle rejectregex_compiled = nullptr;
  regex_compile_fn regex_compile = nullptr;
  regex_match_fn regex_match = nullptr;
};

extern options opt;

// Process-wide values owned by the driver.
extern const char *program_name;       // argv[0] as given
extern const char *exec_name;          // argv[0] after its last '/'
extern std::string program_argstring;  // every argument quoted and followed by a blank
extern FILE *output_stream;            // the single output document, or null
extern bool output_stream_regular;     // output_stream was opened from a path to a regular file
extern int64_t total_downloaded_bytes;
extern double total_download_time;
extern int numurls;

// Start-up: the layers that fill `opt`.

// Resets `opt` to the built-in defaults; `noproxy` is seeded from the environment's "no_proxy".
void defaults();
// Runs the system startup file, then the user's; exits 2 when either holds an erroneous line.
void initialize();
// Runs one startup file. False when some line was refused (each was reported with its file and
// line number); a file that cannot be opened or read is reported and counts as clean.
bool run_pelmorc(const std::string &path);

// The user startup file named by the environment's "PELMORC"; none when unset or empty. Exits 1
// when it names a file that does not exist.
std::optional<std::string> pelmorc_env_file_name();
// "~/.pelmorc" when it exists.
std::optional<std::string> pelmorc_user_file_name();
// The first of the two above that gives a name.
std::optional<std::string> pelmorc_file_name();

// The home directory: "HOME", else the password entry's. Looked up once; lives for the run.
const std::optional<std::string> &home_dir();

// Commands: a startup-file line, an --execute text and a command-line option all end here.

enum line_kind {
  LINE_OK,               // a known command: name, value and index are set
  LINE_EMPTY,            // blank or comment line
  LINE_SYNTAX_ERROR,     // no "=" after the name
  LINE_UNKNOWN_COMMAND,  // name and value set, the name is not a command
};
struct parsed_line {
  line_kind kind = LINE_EMPTY;
  std::string name;   // as written
  std::string value;  // taken literally: no quoting, escapes or comments
  int index = -1;     // into the command table
};
// Splits "name = value"; names ignore case, "-" and "_".
parsed_line parse_line(std::string_view line);

// The table index of a command name (exact apart from case), or -1.
int command_by_name(std::string_view name);

// The command table read back, for the build-time tools that list every setting (the sample
// startup file): the number of commands, the name of command `index` in table order, and its
// current value written as a startup-file line would give it. None when the setting holds no
// value, or a value that one line cannot give (several header lines).
int command_table_size();
const char *command_table_name(int index);
std::optional<std::string> command_value_text(int index);

// Runs the parser of command `index` on `value`; `shown_name` names the setting in messages.
// A refused value has been reported on standard error. With `debug` on, each call writes one
// debug line first (password values masked).
bool setval_internal(int index, const char *shown_name, std::string_view value);
// As setval_internal; then a path value of the form "~/rest" becomes home + "/" + rest.
bool setval_internal_tilde(int index, const char *shown_name, std::string_view value);
// The command-line entry point: sets `command`, shown as "--" + `long_option_name`; exits 2
// when the value is refused.
void setoptval(const char *command, std::string_view value, const char *long_option_name);
// The --execute entry point: one startup-file line, without tilde expansion; exits 2 when it is
// not a command line or its value is refused.
void run_command(std::string_view text);

// End of run: closes the WARC file, the log and the output document; a failed close of the
// output document is recorded as ST_CLOSE_FAILED.
void cleanup();
