// FTP directory listings: the record of one listed name, the Unix, Windows NT and VMS parsers
// chosen by the server's system type, and the HTML index page written for a directory URL.
//
// State: none. The file parsers read the saved ".listing" file whole; the *_text forms parse a
// buffer and take the current time as an argument, so that they are pure functions (of the
// local time zone and, for VMS, of PELMO_TIMEZONE_DIFFERENTIAL). Nothing here blocks.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "exits.h"
#include "ftp-basic.h"

struct url;

enum entry_type { ENTRY_FILE = 0, ENTRY_DIRECTORY = 1, ENTRY_SYMLINK = 2, ENTRY_UNKNOWN = 3 };
enum time_precision {
  TIME_HOUR_MIN = 0,  // the listing gave a time of day
  TIME_DAY = 1        // only a date with a year
};

// One listed name.
struct listing_entry {
  entry_type type = ENTRY_UNKNOWN;
  std::string name;      // as listed, without the decoration the parser removed
  int64_t size = 0;      // 0 when unknown
  time_t mod_time = -1;  // -1 when unknown
  time_precision stamp_kind = TIME_HOUR_MIN;
  int perms = 0;  // Unix permission bits
  std::optional<std::string> link_target;
};

// A listing in listing order. The list owns its entries; erasing one (or dropping the list)
// frees it.
using listing = std::list<listing_entry>;

// The parser the server type asks for, over the file `file`: Unix; Unix without permissions for
// MacOS, and for Windows NT unless the first byte is a digit (then the NT parser); VMS; others
// log "Unsupported listing type" and try Unix. None (logged) when the file cannot be read.
std::optional<listing> ftp_parse_ls(const char *file, ftp_server_type server_type);
std::optional<listing> ftp_parse_unix_ls(const char *file, bool ignore_perms);
std::optional<listing> ftp_parse_winnt_ls(const char *file);
std::optional<listing> ftp_parse_vms_ls(const char *file);

// The parsers over a listing held in memory; `now` is the time that dates without a year, and
// VMS fields that are absent, are taken from.
listing ftp_parse_unix_ls_text(std::string_view text, bool ignore_perms, time_t now);
listing ftp_parse_winnt_ls_text(std::string_view text);
listing ftp_parse_vms_ls_text(std::string_view text, time_t now);

// Writes the HTML index of `entries` for the directory URL `u` to the single output document
// when one is open (flushed, left open), else to `file`. ST_FTP_REPLY_OK, or ST_FILE_OPEN_ERROR
// (logged) when `file` cannot be written.
retr_status ftp_index(const char *file, const url &u, const listing &entries);
// The page itself.
std::string ftp_index_text(const url &u, const listing &entries);

// Helpers with fixed behaviour, for the parsers and their tests.
// Drops trailing CR and LF and turns tabs into spaces; the new length (0 for an empty line).
size_t clean_line(std::string &line);
// The permission bits of "rwxr-xr-x" (at least nine characters; shorter text gives 0).
int symperms(std::string_view text);
// Rewrites the ODS-5 escapes of a VMS name in place: "^" + two hex digits, "^_", "^/", "^c".
void eat_carets(std::string &name);
// The bits of a VMS protection such as "(RWED,RWED,RE,)": 0750.
int vms_protection(std::string_view text);
