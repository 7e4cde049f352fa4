// The cookie jar: what servers ask to be stored, which of it goes back to whom, and the cookie
// file.
//
// A jar is a case-insensitive table from a domain text to that domain's chain of cookies, the
// newest first; the table's fixed walk order gives the order of the saved file and, with the
// chain order, of cookies that rank equal in a Cookie header. Module state: `cookies_now`, the
// instant of the current jar operation, and the run's jar with its loaded-once flag.
#include "cookies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "hash.h"
#include "http-message.h"
#include "log.h"
#include "options.h"
#include "url.h"
#include "utils.h"

namespace {

struct cookie {
  std::string domain;  // without a leading "."
  int port = -1;       // -1: any port
  std::string path;    // begins with "/"
  bool to_discard = false;
  bool secure = false;
  bool exact_host = false;
  bool permanent = false;
  time_t expires_at = 0;  // 0 for a session cookie
  std::string name;
  std::string value;  // as sent, surrounding double quotes included
};

// One domain's cookies, newest first. `domain` is the storage of the table key.
struct cookie_chain {
  std::string domain;
  std::list<cookie> cookies;
};

time_t cookies_now;

bool control_char_p(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Offset of the first control character of `text`, or npos.
size_t find_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); i++)
    if (control_char_p(text[i])) return i;
  return std::string_view::npos;
}

bool expired_p(const cookie &c) { return c.expires_at != 0 && c.expires_at < cookies_now; }

// Seconds as a time, cut to whole seconds and kept within what a double holds exactly so that
// the cookie file's "%.0f" reads back the same.
time_t seconds_to_time(double seconds) {
  constexpr double limit = 9007199254740992.0;  // 2^53
  return static_cast<time_t>(std::trunc(std::clamp(seconds, -limit, limit)));
}

// A number read the way "%lf" reads it: leading white space, then as much as forms a number.
std::optional<double> read_number(std::string_view text) {
  std::string copy(text);
  char *end = nullptr;
  double d = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() || std::isnan(d)) return std::nullopt;
  return d;
}

// ---------------------------------------------------------------------------------------------
// Set-Cookie parsing

struct parsed_cookie {
  cookie c;
  std::optional<std::string> domain;  // the Domain attribute without its leading "."
  std::optional<std::string> path;
};

void report_syntax_error(std::string_view set_cookie, size_t pos) {
  logprintf(LOG_UNLESS_QUIET, _("Syntax error in Set-Cookie: %s at position %d.\n"),
            escnonprint(std::string(set_cookie).c_str()), static_cast<int>(pos));
}

// Applies one attribute; false on a value that makes the whole header a syntax error.
bool apply_attribute(parsed_cookie &pc, const header_param &attr) {
  std::string_view name = attr.name;
  std::string_view value = attr.value;
  if (ascii_iequals(name, "domain")) {
    if (value.empty()) return false;
    if (value.front() == '.') value.remove_prefix(1);
    pc.domain = std::string(value);
  } else if (ascii_iequals(name, "path")) {
    if (value.empty()) return false;
    pc.path = std::string(value);
  } else if (ascii_iequals(name, "expires")) {
    if (value.empty()) return false;
    time_t when = http_atotm(std::string(value).c_str());
    if (when == -1) return true;  // an unreadable date leaves a session cookie
    pc.c.permanent = true;
    pc.c.expires_at = when;
    if (when < cookies_now) pc.c.to_discard = true;
  } else if (ascii_iequals(name, "max-age")) {
    if (value.empty()) return false;
    std::optional<double> age = read_number(value);
    if (!age || *age == -1) return false;
    pc.c.permanent = true;
    pc.c.expires_at = seconds_to_time(static_cast<double>(cookies_now) + *age);
    if (*age == 0) pc.c.to_discard = true;
  } else if (ascii_iequals(name, "secure")) {
    pc.c.secure = true;
  }
  return true;
}

// Where `part`, a view into `whole`, holds its first control character; npos when it holds none.
size_t control_offset(std::string_view whole, std::string_view part) {
  size_t at = find_control(part);
  return at == std::string_view::npos ? at : static_cast<size_t>(part.data() - whole.data()) + at;
}

// The cookie of one Set-Cookie value, or none after reporting where its syntax failed. Texts
// that would end up in a request or in the cookie file (name, value, domain, path) are refused
// when they hold control characters, reported at the first one.
std::optional<parsed_cookie> parse_set_cookie(std::string_view set_cookie) {
  parsed_cookie pc;
  size_t pos = 0;
  header_param first;
  if (!scan_param(set_cookie, pos, ';', first) || !first.has_value) {
    report_syntax_error(set_cookie, pos);
    return std::nullopt;
  }
  size_t bad =
      std::min(control_offset(set_cookie, first.name), control_offset(set_cookie, first.value));
  pc.c.name = std::string(first.name);
  pc.c.value = std::string(first.value);
  header_param attr;
  while (bad == std::string_view::npos && scan_param(set_cookie, pos, ';', attr)) {
    if (ascii_iequals(attr.name, "domain") || ascii_iequals(attr.name, "path"))
      bad = control_offset(set_cookie, attr.value);
    if (!apply_attribute(pc, attr)) {
      report_syntax_error(set_cookie, pos);
      return std::nullopt;
    }
  }
  if (bad != std::string_view::npos) pos = bad;
  if (pos != set_cookie.size() || bad != std::string_view::npos) {
    report_syntax_error(set_cookie, pos);
    return std::nullopt;
  }
  return pc;
}

// ---------------------------------------------------------------------------------------------
// Acceptance rules

// Whether `host` may set a cookie for `domain`: its own name, or a domain above it that is not
// one label, nor a short second-level label outside the generic endings (co.uk, abc.de), and
// that ends at a label boundary of the host.
bool check_domain_match(std::string_view domain, std::string_view host) {
  debug_logprintf("cdm: 2");
  if (ascii_iequals(domain, host)) return true;
  debug_logprintf(" 3");
  if (!ascii_iends_with(host, domain)) return false;
  debug_logprintf(" 4");

  std::string_view rest = domain;
  if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  std::vector<std::string_view> labels;
  for (size_t start = 0;;) {
    size_t dot = rest.find('.', start);
    labels.push_back(rest.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();  // one trailing "."
  for (std::string_view label : labels)
    if (label.empty()) return false;
  debug_logprintf(" 5");
  if (labels.size() < 2) return false;
  debug_logprintf(" 6");

  if (labels.size() == 2) {
    static const char *const generic[] = {".com", ".edu", ".net", ".org", ".gov", ".mil", ".int"};
    bool known = std::any_of(std::begin(generic), std::end(generic),
                             [&](const char *tail) { return ascii_iends_with(domain, tail); });
    if (!known && labels.front().size() <= 3) return false;
  }
  debug_logprintf(" 7");

  if (domain.front() != '.' && domain.size() < host.size() &&
      host[host.size() - domain.size() - 1] != '.')
    return false;
  debug_logprintf(" 8");
  return true;
}

}  // namespace

struct cookie_jar {
  // Keys: the chains' own domain texts; values: cookie_chain, owned by the jar.
  std::unique_ptr<hash_table> by_domain = make_nocase_string_hash_table(0);

  cookie_jar() = default;
  cookie_jar(const cookie_jar &) = delete;
  cookie_jar &operator=(const cookie_jar &) = delete;
  ~cookie_jar() {
    hash_table_iter iter;
    hash_table_iterate(*by_domain, iter);
    while (hash_table_iter_next(iter)) {
      std::unique_ptr<cookie_chain> chain(static_cast<cookie_chain *>(iter.value));
    }
  }
};

void cookie_jar_deleter::operator()(cookie_jar *jar) const {
  std::default_delete<cookie_jar>()(jar);
}

cookie_jar_ptr cookie_jar_new() { return cookie_jar_ptr(std::make_unique<cookie_jar>().release()); }

namespace {

cookie_chain *find_chain(const cookie_jar &jar, std::string_view domain) {
  std::string key(domain);
  return static_cast<cookie_chain *>(hash_table_get(*jar.by_domain, key.c_str()));
}

bool same_slot_p(const cookie &a, const cookie &b) {
  return a.path == b.path && a.name == b.name && a.port == b.port;
}

void debug_stored(const cookie &c) {
  if (!opt.debug) return;
  std::string expiry = c.permanent ? datetime_str(c.expires_at) : "none";
  debug_logprintf("\nStored cookie %s %d%s %s <%s> <%s> [expiry %s] %s %s\n", c.domain.c_str(),
                  c.port, c.port == -1 ? " (ANY)" : "", c.path.c_str(),
                  c.permanent ? "permanent" : "session", c.secure ? "secure" : "insecure",
                  expiry.c_str(), c.name.c_str(), c.value.c_str());
}

// Puts `c` at the head of its domain's chain, in place of a cookie with the same path, name and
// port.
void store_cookie(cookie_jar &jar, cookie c) {
  cookie_chain *chain = find_chain(jar, c.domain);
  if (!chain) {
    auto fresh = std::make_unique<cookie_chain>();
    fresh->domain = c.domain;
    chain = fresh.get();
    hash_table_put(*jar.by_domain, chain->domain.c_str(), fresh.release());
  } else {
    auto old = std::find_if(chain->cookies.begin(), chain->cookies.end(),
                            [&](const cookie &stored) { return same_slot_p(stored, c); });
    if (old != chain->cookies.end()) {
      chain->cookies.erase(old);
      debug_logprintf("Deleted old cookie (to be replaced.)\n");
    }
  }
  debug_stored(c);
  chain->cookies.push_front(std::move(c));
}

// Removes the stored cookie that `c` asks to discard; a chain left empty goes too.
void discard_matching_cookie(cookie_jar &jar, const cookie &c) {
  cookie_chain *chain = find_chain(jar, c.domain);
  if (!chain) return;
  auto old = std::find_if(chain->cookies.begin(), chain->cookies.end(),
                          [&](const cookie &stored) { return same_slot_p(stored, c); });
  if (old == chain->cookies.end()) return;
  chain->cookies.erase(old);
  debug_logprintf("Discarded old cookie.\n");
  if (!chain->cookies.empty()) return;
  hash_table_remove(*jar.by_domain, chain->domain.c_str());
  std::unique_ptr<cookie_chain> gone(chain);
}

}  // namespace

void cookie_handle_set_cookie(cookie_jar &jar, std::string_view host, int port,
                              std::string_view path, std::string_view set_cookie) {
  cookies_now = time(nullptr);
  std::optional<parsed_cookie> pc = parse_set_cookie(set_cookie);
  if (!pc) return;
  cookie &c = pc->c;

  if (!pc->domain) {
    c.domain = std::string(host);
    c.exact_host = true;
    if (port != 80 && port != 443) c.port = port;
  } else if (!check_domain_match(*pc->domain, host)) {
    logprintf(LOG_UNLESS_QUIET, _("Cookie coming from %s attempted to set domain to "),
              escnonprint(std::string(host).c_str()));
    logprintf(LOG_UNLESS_QUIET, _("%s\n"), escnonprint(pc->domain->c_str()));
    return;
  } else {
    c.domain = *pc->domain;
  }

  std::string request_path = concat_strings({"/", path});
  if (!pc->path) {
    c.path = request_path.substr(0, request_path.rfind('/') + 1);
  } else if (!request_path.starts_with(*pc->path)) {
    debug_logprintf("Attempt to fake the path: %s, %s\n", pc->path->c_str(), request_path.c_str());
    return;
  } else {
    c.path = *pc->path;
  }

  // The host and the request path end up in the cookie file too; keep its lines whole.
  if (find_control(c.domain) != std::string_view::npos ||
      find_control(c.path) != std::string_view::npos)
    return;
  if (c.to_discard) {
    discard_matching_cookie(jar, c);
    return;
  }
  store_cookie(jar, std::move(c));
}

namespace {

// The domains whose chains may hold cookies for `host`: the host, then each text after one of
// its dots, as many as it has dots (at least the host itself). An IPv4 address is only itself.
std::vector<std::string_view> candidate_domains(std::string_view host) {
  std::vector<std::string_view> out{host};
  if (is_valid_ipv4_address(host)) return out;
  size_t dots = static_cast<size_t>(std::count(host.begin(), host.end(), '.'));
  for (size_t pos = host.find('.'); out.size() < dots && pos != std::string_view::npos;
       pos = host.find('.', pos + 1))
    out.push_back(host.substr(pos + 1));
  return out;
}

struct match {
  const cookie *c;
  size_t domain_goodness;
  size_t path_goodness;
};

}  // namespace

std::optional<std::string> cookie_header(const cookie_jar &jar, std::string_view host, int port,
                                         std::string_view path, bool secure) {
  cookies_now = time(nullptr);
  std::string request_path = concat_strings({"/", path});
  std::vector<match> matches;
  for (std::string_view domain : candidate_domains(host)) {
    const cookie_chain *chain = find_chain(jar, domain);
    if (!chain) continue;
    for (const cookie &c : chain->cookies) {
      if (expired_p(c)) continue;
      if (c.secure && !secure) continue;
      if (c.port != -1 && c.port != port) continue;
      if (c.exact_host && !ascii_iequals(c.domain, host)) continue;
      if (!request_path.starts_with(c.path)) continue;
      matches.push_back({&c, c.domain.size(), c.path.size() + 1});
    }
  }
  if (matches.empty()) return std::nullopt;

  std::stable_sort(matches.begin(), matches.end(), [](const match &a, const match &b) {
    if (a.domain_goodness != b.domain_goodness) return a.domain_goodness > b.domain_goodness;
    return a.path_goodness > b.path_goodness;
  });
  std::string header;
  std::vector<const cookie *> sent;
  for (const match &m : matches) {
    bool duplicate = std::any_of(sent.begin(), sent.end(), [&](const cookie *s) {
      return s->name == m.c->name && s->value == m.c->value;
    });
    if (duplicate) continue;
    sent.push_back(m.c);
    if (!header.empty()) header += "; ";
    header += m.c->name;
    header += '=';
    header += m.c->value;
  }
  return header;
}

// ---------------------------------------------------------------------------------------------
// The cookie file

namespace {

// The cookie of one line of a cookie file, or none for comments, malformed lines and cookies
// that have expired.
std::optional<cookie> parse_cookie_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t start = 0;
  while (start < line.size() && ascii_space_p(line[start])) start++;
  line.remove_prefix(start);
  if (line.empty() || line.front() == '#') return std::nullopt;

  std::string_view fields[7];
  for (int i = 0; i < 6; i++) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) return std::nullopt;
    fields[i] = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  fields[6] = line;
  // A control character inside a field would reach a request header unchanged.
  for (std::string_view field : fields)
    if (find_control(field) != std::string_view::npos) return std::nullopt;

  cookie c;
  std::string_view domain = fields[0];
  size_t colon = domain.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < domain.size() &&
      std::all_of(domain.begin() + colon + 1, domain.end(), ascii_digit_p)) {
    std::string_view digits = domain.substr(colon + 1);
    if (digits.size() > 5) return std::nullopt;
    int port = std::atoi(std::string(digits).c_str());
    if (port < 1 || port > 65535) return std::nullopt;
    c.port = port;
    domain = domain.substr(0, colon);
  }
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  // "." alone (or ".:80") leaves no domain, ".#x" and ". x" ones that no host has: such a cookie
  // would be saved as a line that does not read back (one starting with a tab, or a comment).
  if (domain.empty() || domain.front() == '#' ||
      domain.find_first_of(" \t") != std::string_view::npos)
    return std::nullopt;
  c.domain = std::string(domain);
  c.exact_host = fields[1] != "TRUE";
  c.path = std::string(fields[2]);
  c.secure = fields[3] == "TRUE";
  c.name = std::string(fields[5]);
  c.value = std::string(fields[6]);

  std::optional<double> expiry = read_number(fields[4]);
  double seconds = expiry ? *expiry : static_cast<double>(cookies_now - 1);
  if (seconds == 0) return c;  // a session cookie
  time_t when = seconds_to_time(seconds);
  if (when < cookies_now) return std::nullopt;
  c.expires_at = when;
  c.permanent = true;
  return c;
}

// Opens `file` for writing from its start, as "w" does; a file made here is readable by its
// owner only, since it holds the credentials of the sites it names.
FILE *open_in_place(const char *file) {
  unique_fd fd(open(file, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (!fd) return nullptr;
  FILE *fp = fdopen(fd.get(), "w");
  if (fp) fd.release();  // the stream has it now
  return fp;
}

// Where the cookies go. A regular file, or one that does not exist yet, is replaced whole: the
// cookies are written to a new file beside it (`temp`) that is renamed over `path` only once
// complete, so that a failure half-way leaves the old file as it was. Anything else (/dev/null,
// /dev/full, a FIFO) cannot be replaced by a rename and is written in place (`temp` empty).
struct cookie_output {
  FILE *fp = nullptr;
  std::string path;  // the file to replace: `file` with a symbolic link at its end resolved
  std::string temp;
};

// The new file beside `path`, created exclusively: mode 0600, or the mode of the file it is to
// replace (`old`), whose owner and group it keeps where the system allows; else no group or
// other access, so that a different group never gains a view of the cookies.
FILE *create_beside(const std::string &path, const struct stat *old, std::string &temp) {
  std::string name = path + ".XXXXXX";
  unique_fd fd(mkstemp(name.data()));
  if (!fd) return nullptr;
  if (old) {
    mode_t mode = old->st_mode & 0777;
    bool same_owner = old->st_uid == geteuid() && old->st_gid == getegid();
    if (!same_owner && fchown(fd.get(), old->st_uid, old->st_gid) != 0) mode &= 0700;
    fchmod(fd.get(), mode);  // on failure the file stays private
  }
  FILE *fp = fdopen(fd.get(), "w");
  if (!fp) {
    int saved = errno;
    fd.reset();
    unlink(name.c_str());
    errno = saved;
    return nullptr;
  }
  fd.release();  // the stream has it now
  temp = std::move(name);
  return fp;
}

// Opens the output for `file`; a null `fp` with errno set on failure.
cookie_output open_for_saving(const char *file) {
  cookie_output out;
  out.path = file;
  struct stat st;
  if (lstat(file, &st) == 0 && S_ISLNK(st.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> target(realpath(file, nullptr), &std::free);
    // A dangling link is followed by the plain open, which creates what it names.
    if (!target) {
      out.fp = open_in_place(file);
      return out;
    }
    out.path = target.get();
  }
  bool exists = stat(out.path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    out.fp = open_in_place(file);
    return out;
  }
  // A file the user may not write stays as it is, as when it was opened for writing.
  if (exists && faccessat(AT_FDCWD, out.path.c_str(), W_OK, AT_EACCESS) != 0) return out;
  out.fp = create_beside(out.path, exists ? &st : nullptr, out.temp);
  return out;
}

// Writes one cookie line; false on a write error.
bool write_cookie_line(FILE *fp, const cookie_chain &chain, const cookie &c) {
  std::string domain = concat_strings({c.exact_host ? "" : ".", chain.domain});
  if (c.port != -1) domain += aprintf(":%d", c.port);
  return std::fprintf(fp, "%s\t%s\t%s\t%s\t%.0f\t%s\t%s\n", domain.c_str(),
                      c.exact_host ? "FALSE" : "TRUE", c.path.c_str(), c.secure ? "TRUE" : "FALSE",
                      static_cast<double>(c.expires_at), c.name.c_str(), c.value.c_str()) >= 0;
}

}  // namespace

void cookie_jar_load(cookie_jar &jar, const char *file) {
  cookies_now = time(nullptr);
  file_ptr in(std::fopen(file, "r"));
  if (!in) {
    logprintf(LOG_UNLESS_QUIET, _("Cannot open cookies file %s: %s\n"), quote(file),
              std::strerror(errno));
    return;
  }
  char *buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&buffer, &capacity, in.get())) >= 0) {
    std::optional<cookie> c = parse_cookie_line(std::string_view(buffer, length));
    if (c) store_cookie(jar, std::move(*c));
  }
  std::free(buffer);
}

void cookie_jar_save(const cookie_jar &jar, const char *file) {
  cookies_now = time(nullptr);
  debug_logprintf("Saving cookies to %s.\n", file);
  cookie_output out = open_for_saving(file);
  if (!out.fp) {
    logprintf(LOG_UNLESS_QUIET, _("Cannot open cookies file %s: %s\n"), quote(file),
              std::strerror(errno));
    return;
  }
  FILE *fp = out.fp;
  bool ok =
      std::fputs("# HTTP cookie file.\n", fp) >= 0 &&
      std::fprintf(fp, "# Generated by Pelmo on %s.\n", datetime_str(cookies_now).c_str()) >= 0 &&
      std::fputs("# Edit at your own risk.\n\n", fp) >= 0;
  hash_table_iter iter;
  hash_table_iterate(*jar.by_domain, iter);
  while (ok && hash_table_iter_next(iter)) {
    const auto &chain = *static_cast<const cookie_chain *>(iter.value);
    for (const cookie &c : chain.cookies) {
      if (!c.permanent && !opt.keepsessioncookies) continue;
      if (expired_p(c)) continue;
      if (!(ok = write_cookie_line(fp, chain, c))) break;
    }
  }
  if (ok && std::fflush(fp) != 0) ok = false;
  // The new file must be on the disk before it takes the old one's name; a file system that
  // cannot synchronise (EINVAL, ENOTSUP) is taken as it is.
  if (ok && !out.temp.empty() && fsync(fileno(fp)) != 0 && errno != EINVAL && errno != ENOTSUP)
    ok = false;
  if (!ok)
    logprintf(LOG_UNLESS_QUIET, _("Error writing to %s: %s\n"), quote(file), std::strerror(errno));
  if (std::fclose(fp) != 0) {
    logprintf(LOG_UNLESS_QUIET, _("Error closing %s: %s\n"), quote(file), std::strerror(errno));
    ok = false;
  }
  if (!out.temp.empty()) {
    if (ok && rename(out.temp.c_str(), out.path.c_str()) != 0) {
      logprintf(LOG_UNLESS_QUIET, _("Error closing %s: %s\n"), quote(file), std::strerror(errno));
      ok = false;
    }
    if (!ok) unlink(out.temp.c_str());
  }
  debug_logprintf("Done saving cookies.\n");
}

// ---------------------------------------------------------------------------------------------
// The run's jar

namespace {

cookie_jar_ptr the_jar;
bool cookies_loaded;

}  // namespace

cookie_jar &load_cookies() {
  if (!the_jar) the_jar = cookie_jar_new();
  if (opt.loadcookies && !cookies_loaded) {
    cookie_jar_load(*the_jar, opt.loadcookies->c_str());
    cookies_loaded = true;
  }
  return *the_jar;
}

cookie_jar *run_cookie_jar() { return the_jar.get(); }

void save_cookies() {
  if (the_jar && opt.savecookies) cookie_jar_save(*the_jar, opt.savecookies->c_str());
}

void cookies_cleanup() { the_jar.reset(); }
