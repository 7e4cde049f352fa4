// Credentials from the user's ".netrc".
//
// The file is a stream of white-space separated tokens: keywords ("machine", "default", "login",
// "password", "account", "macdef") and their values, which may sit on a following line. State
// kept: the list loaded from the home directory on the first lookup, and whether that load was
// tried.
#include "netrc.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "files.h"
#include "log.h"
#include "options.h"
#include "utils.h"

namespace {

struct line_freer {
  void operator()(char *line) const { free(line); }
};

bool blank_p(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool blank_line_p(std::string_view line) {
  for (char c : line)
    if (!blank_p(c)) return false;
  return true;
}

// The next token of `line` from `pos`, with its enclosing double quotes removed and each
// backslash replaced by the character after it; none at the end of the line or at a comment.
std::optional<std::string> next_token(std::string_view line, size_t &pos) {
  while (pos < line.size() && blank_p(line[pos])) ++pos;
  if (pos == line.size() || line[pos] == '#') {
    pos = line.size();
    return std::nullopt;
  }
  bool quoted = line[pos] == '"';
  if (quoted) ++pos;
  std::string token;
  while (pos < line.size()) {
    char c = line[pos];
    if (quoted ? c == '"' : blank_p(c)) break;
    if (c == '\\') {
      if (++pos == line.size()) break;
      c = line[pos];
    }
    token += c;
    ++pos;
  }
  if (quoted && pos < line.size()) ++pos;  // the closing quote
  return token;
}

// What the next token means.
enum class expect { KEYWORD, MACHINE, LOGIN, PASSWORD, IGNORED_VALUE };

struct parser {
  explicit parser(const char *file) : path(file) {}

  const char *path;
  int line_number = 0;
  netrc_list list;
  netrc_entry current;  // the block being read, when `in_entry`
  bool in_entry = false;
  expect next = expect::KEYWORD;
  bool in_macdef = false;

  void close_entry() {
    if (in_entry && current.login) list.push_back(std::move(current));
    current = netrc_entry();
    in_entry = false;
  }

  void start_entry() {
    close_entry();
    in_entry = true;
  }

  // A keyword that takes a value belonging to the current block.
  void credential_keyword(const std::string &keyword, expect what) {
    if (in_entry) {
      next = what;
      return;
    }
    fprintf(stderr, _("%s: %s:%d: warning: %s token appears before any machine name\n"), exec_name,
            path, line_number, quote(keyword));
    next = expect::IGNORED_VALUE;
  }

  // Returns false when the rest of the line is to be skipped.
  bool keyword(const std::string &token) {
    if (token == "machine") {
      start_entry();
      next = expect::MACHINE;
    } else if (token == "default") {
      start_entry();
    } else if (token == "login") {
      credential_keyword(token, expect::LOGIN);
    } else if (token == "password") {
      credential_keyword(token, expect::PASSWORD);
    } else if (token == "account") {
      credential_keyword(token, expect::IGNORED_VALUE);
    } else if (token == "macdef") {
      in_macdef = true;
      return false;
    } else {
      fprintf(stderr, _("%s: %s:%d: unknown token \"%s\"\n"), exec_name, path, line_number,
              token.c_str());
    }
    return true;
  }

  void value(std::string token) {
    switch (next) {
      case expect::MACHINE:
        current.machine = std::move(token);
        break;
      case expect::LOGIN:
        current.login = std::move(token);
        break;
      case expect::PASSWORD:
        current.password = std::move(token);
        break;
      case expect::IGNORED_VALUE:
      case expect::KEYWORD:
        break;
    }
    next = expect::KEYWORD;
  }

  void line(std::string_view text) {
    ++line_number;
    if (in_macdef) {
      // A macro body runs up to the first empty or blank line.
      if (blank_line_p(text)) in_macdef = false;
      return;
    }
    size_t pos = 0;
    while (std::optional<std::string> token = next_token(text, pos)) {
      if (next != expect::KEYWORD) {
        value(std::move(*token));
      } else if (!keyword(*token)) {
        return;
      }
    }
  }
};

bool load_attempted = false;
netrc_list loaded;

void load_user_netrc() {
  load_attempted = true;
  const std::optional<std::string> &home = home_dir();
  if (!home) return;
  std::string path = *home + "/.netrc";
  if (file_exists_p(path.c_str())) loaded = parse_netrc(path.c_str());
}

const netrc_entry *find_machine(std::string_view host) {
  for (const netrc_entry &entry : loaded) {
    if (entry.machine && ascii_iequals(*entry.machine, host)) return &entry;
  }
  return nullptr;
}

const netrc_entry *find_default() {
  for (const netrc_entry &entry : loaded)
    if (!entry.machine) return &entry;
  return nullptr;
}

}  // namespace

netrc_list parse_netrc(const char *path) {
  file_ptr fp(fopen(path, "r"));
  if (!fp) {
    fprintf(stderr, _("%s: Cannot read %s (%s).\n"), exec_name, path, strerror(errno));
    return {};
  }
  parser p(path);
  char *raw = nullptr;
  size_t capacity = 0;
  ssize_t length;
  errno = 0;
  while ((length = getline(&raw, &capacity, fp.get())) >= 0) p.line(std::string_view(raw, length));
  std::unique_ptr<char, line_freer> owned(raw);
  // A file that opens but cannot be read (a directory, an I/O error) gives nothing, as one that
  // cannot be opened does, rather than the blocks read before the error.
  if (ferror(fp.get())) {
    fprintf(stderr, _("%s: Cannot read %s (%s).\n"), exec_name, path, strerror(errno));
    return {};
  }
  p.close_entry();
  return std::move(p.list);
}

void search_netrc(std::string_view host, std::optional<std::string> &user,
                  std::optional<std::string> &password, bool use_default) {
  if (!opt.netrc) return;
  if (!load_attempted) load_user_netrc();
  if (loaded.empty() || (user && password)) return;

  if (const netrc_entry *entry = find_machine(host)) {
    if (user) {
      password = entry->login == *user ? entry->password : std::nullopt;
    } else {
      user = entry->login;
      if (entry->password) password = entry->password;
    }
    return;
  }
  if (!use_default || user) return;
  if (const netrc_entry *entry = find_default()) {
    user = entry->login;
    if (!password) password = entry->password;
  }
}

void netrc_cleanup() { loaded.clear(); }
