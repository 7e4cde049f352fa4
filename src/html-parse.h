// The HTML tokenizer: a forgiving scanner that walks a document held in memory and reports every
// tag it recognises, with lower-cased names, decoded attribute values and the byte positions that
// link extraction and link conversion need. It never builds a tree and never rejects a document:
// anything that does not look like a tag is skipped, and a malformed tag is abandoned with
// scanning resumed right after its "<".
//
// State: none across calls. During one call it keeps a working pool for the current tag's texts
// (reused for every tag) and the stack of start tags still open, with an index by name so that
// an end tag finds its start tag without walking the stack. Nothing here blocks or logs.
#pragma once

#include <cstddef>
#include <optional>

struct hash_table;

enum {
  HTML_STRICT_COMMENTS = 1,  // "<!" opens an SGML declaration, "--" pairs delimit comments in it
  HTML_TRIM_VALUES = 2       // quoted values lose their outer blanks (and CR/LF inside)
};

// One attribute of a reported tag. The texts live in the scanner's pool and are valid only while
// the callback runs.
struct html_attr {
  const char *name;   // lower-cased
  const char *value;  // references decoded; an attribute without "=" has its lower-cased name
  size_t raw_start;   // position of the value as written (its opening quote when quoted; the name
                      // for an attribute without value)
  size_t raw_length;  // length as written, both quotes included
};

// A reported tag; valid only while the callback runs.
struct html_tag {
  const char *name;  // lower-cased
  bool is_end_tag;   // "</name"
  int attr_count;
  const html_attr *attrs;  // in document order; only attributes that passed the filter
  size_t tag_start;        // the "<"
  size_t tag_end;          // just after the ">", or just after the "<" that ended the tag early
  // For an end tag whose start tag was still open: just after that start tag (absent when the
  // start tag never completed) and the end tag's "<".
  std::optional<size_t> content_start;
  std::optional<size_t> content_end;
};

using html_tag_callback = void (*)(const html_tag &tag, void *callback_arg);

// Calls `callback` for every tag of the `size` bytes at `text` (no terminating NUL needed) whose
// name is in `allowed_tags` (null: every tag), in document order. `allowed_attributes` (null:
// every attribute) filters the attributes reported; tags and attributes left out are still
// parsed, so scanning stays in step with the document. Both sets are case-insensitive string
// hash tables (make_nocase_string_hash_table) whose keys are the names. `flags` is a mask of
// HTML_STRICT_COMMENTS and HTML_TRIM_VALUES. Linear in `size`.
void map_html_tags(const char *text, size_t size, html_tag_callback callback, void *callback_arg,
                   int flags, const hash_table *allowed_tags, const hash_table *allowed_attributes);
