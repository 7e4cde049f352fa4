// Robots exclusion: parsing robots.txt into the rules that apply to this program, matching URL
// paths against them, the registry of rule sets per site, and the download of robots.txt.
//
// State: `registered_specs`, "host:port" (lower-cased, so case-insensitive) -> rule set, created
// on the first registration and freed by res_cleanup.
#include "res.h"

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "exits.h"
#include "iri.h"
#include "log.h"
#include "options.h"
#include "retr.h"
#include "url.h"
#include "utils.h"

namespace {

// The name a User-agent line must give, whole and in any case, to address this program.
constexpr std::string_view robots_agent_name = "pelmo";

bool field_name_char_p(char c) {
  return ascii_digit_p(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// One line of robots.txt taken apart: its field name and value, or why it was skipped.
enum class robots_line { SKIP, MALFORMED, FIELD };

robots_line split_line(std::string_view line, std::string_view *field, std::string_view *value) {
  size_t p = 0;
  while (p < line.size() && ascii_space_p(line[p])) p++;
  if (p == line.size() || line[p] == '#') return robots_line::SKIP;

  // A "#" starts a comment when it follows white space; glued to text it is text.
  size_t end = line.size();
  for (size_t k = p + 1; k < line.size(); k++) {
    if (line[k] == '#' && ascii_space_p(line[k - 1])) {
      end = k;
      break;
    }
  }
  while (end > p && ascii_space_p(line[end - 1])) end--;

  size_t name_start = p;
  while (p < end && field_name_char_p(line[p])) p++;
  *field = line.substr(name_start, p - name_start);
  while (p < end && ascii_space_p(line[p])) p++;
  if (field->empty() || p >= end || line[p] != ':') return robots_line::MALFORMED;
  for (++p; p < end && ascii_space_p(line[p]);) p++;
  *value = line.substr(p, end - p);
  return robots_line::FIELD;
}

void add_rule(robots_rules &rules, std::string_view path, bool allowed, bool exact) {
  if (path.starts_with('/')) path.remove_prefix(1);
  rules.rules.push_back({std::string(path), allowed, exact});
}

// The next character of a path for matching: "%XX" stands for its byte unless that is "/".
int next_path_char(std::string_view s, size_t &k) {
  if (s[k] == '%' && k + 2 < s.size() && hex_digit_value(s[k + 1]) >= 0 &&
      hex_digit_value(s[k + 2]) >= 0) {
    int byte = hex_digit_value(s[k + 1]) * 16 + hex_digit_value(s[k + 2]);
    if (byte != '/') {
      k += 3;
      return byte;
    }
  }
  return static_cast<unsigned char>(s[k++]);
}

bool rule_matches_p(std::string_view rule, std::string_view path) {
  size_t r = 0, p = 0;
  for (;;) {
    if (r >= rule.size()) return true;
    if (p >= path.size()) return false;
    if (next_path_char(rule, r) != next_path_char(path, p)) return false;
  }
}

std::unordered_map<std::string, std::unique_ptr<robots_rules>> &registered_specs() {
  static std::unordered_map<std::string, std::unique_ptr<robots_rules>> specs;
  return specs;
}

std::string specs_key(const char *host, int port) {
  std::string key = std::string(host) + ":" + std::to_string(port);
  ascii_lowercase(key);
  return key;
}

}  // namespace

std::unique_ptr<robots_rules> res_parse(const char *text, size_t length) {
  auto rules = std::make_unique<robots_rules>();
  bool applies = false, exact = false, found_exact = false;
  int record_count = 0;
  std::string_view rest(text, length);
  for (int line_number = 1; !rest.empty(); line_number++) {
    size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);

    std::string_view field, value;
    robots_line kind = split_line(line, &field, &value);
    if (kind == robots_line::SKIP) continue;
    if (kind == robots_line::MALFORMED) {
      debug_logprintf("Ignoring malformed line %d\n", line_number);
      continue;
    }
    if (ascii_iequals(field, "user-agent")) {
      // Consecutive User-agent lines make one group: once one applies, the rest keep it.
      if (record_count != 0 || !applies) {
        applies = value == "*" || ascii_iequals(value, robots_agent_name);
        exact = applies && value != "*";
      }
      if (exact) found_exact = true;
      record_count = 0;
    } else if (ascii_iequals(field, "allow")) {
      if (applies) add_rule(*rules, value, true, exact);
      record_count++;
    } else if (ascii_iequals(field, "disallow")) {
      if (applies) add_rule(*rules, value, value.empty(), exact);
      record_count++;
    } else {
      debug_logprintf("Ignoring unknown field at line %d\n", line_number);
    }
  }
  if (found_exact) {
    std::erase_if(rules->rules, [](const robots_rule &rule) { return !rule.exact_agent; });
  }
  rules->rules.shrink_to_fit();
  return rules;
}

std::unique_ptr<robots_rules> res_parse_from_file(const char *file) {
  std::unique_ptr<file_image> image = pelmo_read_file(file);
  if (!image) {
    logprintf(LOG_UNLESS_QUIET, _("Cannot open %s: %s"), file, strerror(errno));
    return nullptr;
  }
  std::string_view text(image->content, image->content_length);
  if (text.size() > robots_read_limit) {
    // A site's rules come first; a file without end would cost its whole size in rules and a
    // walk over all of them for every link. The line cut by the limit is not a rule either.
    text = text.substr(0, robots_read_limit);
    size_t last_line_end = text.rfind('\n');
    text = text.substr(0, last_line_end == std::string_view::npos ? 0 : last_line_end + 1);
    logprintf(LOG_UNLESS_QUIET, _("%s: only its first %d KiB are read.\n"), file,
              static_cast<int>(robots_read_limit / 1024));
  }
  return res_parse(text.data(), text.size());
}

bool res_match_path(const robots_rules *rules, std::string_view path) {
  if (!rules) return true;
  for (const robots_rule &rule : rules->rules) {
    if (!rule_matches_p(rule.path, path)) continue;
    debug_logprintf("%s path %s because of rule %s.\n", rule.allowed ? "Allowing" : "Rejecting",
                    std::string(path).c_str(), quote(rule.path));
    return rule.allowed;
  }
  return true;
}

void res_register_specs(const char *host, int port, std::unique_ptr<robots_rules> rules) {
  registered_specs()[specs_key(host, port)] = std::move(rules);
}

robots_rules *res_get_specs(const char *host, int port) {
  auto &specs = registered_specs();
  auto found = specs.find(specs_key(host, port));
  return found == specs.end() ? nullptr : found->second.get();
}

bool res_retrieve_file(const char *url, std::optional<std::string> *file_name, const iri *i) {
  std::string robots_url = uri_merge(url, "/robots.txt");
  iri charsets = iri_new();
  set_uri_encoding(charsets, i ? i->uri_encoding : std::nullopt, false);
  charsets.use_utf8 = false;
  logputs(LOG_IF_VERBOSE, _("Loading robots.txt; please ignore errors.\n"));

  // The fetch is neither time-stamped nor a spider's probe: the file is needed whole.
  bool timestamping = opt.timestamping, spider = opt.spider;
  opt.timestamping = false;
  opt.spider = false;
  file_name->reset();
  retr_status status;
  int error = 0;
  std::unique_ptr<struct url> parsed = url_parse(robots_url, &error, &charsets, false);
  if (!parsed) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s.\n", url_mask_password_text(robots_url).c_str(),
              url_error(robots_url, error).c_str());
    status = ST_BAD_URL;
  } else {
    status = retrieve_url(*parsed, robots_url.c_str(), file_name, nullptr, nullptr, nullptr, false,
                          charsets, false);
  }
  opt.timestamping = timestamping;
  opt.spider = spider;

  if (status == ST_OK) return true;
  file_name->reset();
  return false;
}

void res_cleanup() { registered_specs().clear(); }
