// The settings record `opt` and the process-wide values the driver owns and other modules read
// (program name, argument text, output document, run totals). Plain data: nothing here parses,
// logs or blocks, so that every module can read the settings without depending on the code that
// fills them (init, the command table, sits near the top of the layers; this record at the bottom).
//
// Texts are std::optional: "none" and the empty text mean different things (an empty `useragent`
// suppresses the header, an unset one gives the built-in value). Lists are vectors, empty meaning
// none.
//
// Who writes `opt`: start-up (defaults, startup files, --execute, the options, reconciliation, the
// progress selection, fork_to_background choosing a log file) and, at run time, exactly these:
// the driver and the input-file walk switch `followftp` on around a recursive FTP retrieval; the
// input-file walk sets `base` from the URL of a fetched list; retrieve_url clears `method`,
// `bodydata` and `bodyfile` while a redirection has turned a request into a GET and gives them
// back on return; switching to the dot indicator after SIGHUP/SIGUSR1 applies the `dotstyle`
// values to `dotbytes`, `dotspacing` and `dotsinline`. Everything else only reads it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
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
