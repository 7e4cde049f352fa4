// Robots exclusion: robots.txt is fetched once per host and port, parsed into the rules that
// concern this program, kept for the whole run, and asked whether a URL path may be fetched.
//
// State: `registered_specs`, the rule sets by "host:port" (case-insensitive), created on the
// first registration and kept until res_cleanup (or the end of the process). res_retrieve_file
// blocks for the download; the rest is pure work on texts.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct iri;

struct robots_rule {
  std::string path;  // the rule's value with one leading "/" removed; %XX kept as written
  bool allowed;
  bool exact_agent;  // from a group whose User-agent named this program, not "*"
};

// The rules of one robots.txt that apply to this program, in file order.
struct robots_rules {
  std::vector<robots_rule> rules;
};

// Parses robots.txt text. Never fails: malformed and unknown lines are skipped (debug lines), and
// an empty text gives an empty rule set. A group naming this program exactly replaces every "*"
// rule, wherever those stand in the file.
std::unique_ptr<robots_rules> res_parse(const char *text, size_t length);
// How much of a robots.txt file is read (RFC 9309 asks for at least 500 KiB).
constexpr size_t robots_read_limit = 512 * 1024;
// res_parse over the file's content, or null when it cannot be read ("Cannot open %s: %s",
// logged without a newline). Of a larger file only the lines that end within the first
// robots_read_limit bytes are read, and "%s: only its first %d KiB are read." says so. Blocks
// while reading.
std::unique_ptr<robots_rules> res_parse_from_file(const char *file);
// Whether `path` (a URL record's path: no leading "/", %XX as in the URL) may be fetched. The
// first rule whose path is a prefix decides; no rule matching, or no rule set, allows.
bool res_match_path(const robots_rules *rules, std::string_view path);

// Keeps `rules` for `host` and `port`, freeing a set registered there before.
void res_register_specs(const char *host, int port, std::unique_ptr<robots_rules> rules);
// The rules registered for `host` and `port` (owned by the registry), or null.
robots_rules *res_get_specs(const char *host, int port);

// Downloads the robots.txt of the site of `url` through retrieve_url, with `timestamping` and
// `spider` off for that retrieval; the outcome never reaches the exit status. `i` (may be null)
// gives the URI encoding. True on success with the saved file's name in `*file_name` (the
// caller's); false with `*file_name` empty otherwise. Blocks for the download.
bool res_retrieve_file(const char *url, std::optional<std::string> *file_name, const iri *i);

// Frees every registered rule set.
void res_cleanup();
