// The startup-file commands that fill the settings record (options.h): the command table and its
// value parsers, the system and user startup files, --execute, the command-line entry point, and
// the end-of-run cleanup.
//
// Layer: start-up, just below the program driver and above every module that retrieves. Only the
// driver calls in here; the value parsers check their values against the vocabularies of the
// modules below (the progress indicators' names), so they sit above them. No state of its own
// besides what it writes into `opt`. Nothing here blocks except the reading of startup files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "options.h"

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
