// The HTML tokenizer. One pass over the document from "<" to "<": declarations and comments are
// stepped over, everything else that starts with a name is parsed as a tag and either reported
// or abandoned. Positions are byte offsets into the caller's text.
//
// State: none between calls. Within a call: the pool that holds the current tag's texts and its
// attribute array (both in automatic storage until a tag outgrows them, then on the heap, doubled
// as needed, and emptied at every tag), and the stack of open start tags with an index from name
// to the stack entries of that name, so that an end tag finds its start tag in constant time
// however many tags were left unclosed.
#include "html-parse.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hash.h"
#include "utils.h"

namespace {

// Copy operations applied when a name or value enters the pool.
enum { COPY_LOWERCASE = 1, COPY_DECODE_ENTITIES = 2, COPY_TRIM = 4 };

constexpr bool name_char_p(char c) {
  return c >= 0x21 && c <= 0x7e && c != '/' && c != '<' && c != '=' && c != '>';
}
constexpr bool blank_p(char c) { return ascii_space_p(c); }
constexpr bool alnum_p(char c) {
  return ascii_digit_p(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An array of trivially copyable elements that lives in automatic storage up to N entries and
// moves to the heap, doubling, beyond that.
template <class T, size_t N>
class growing_array {
 public:
  growing_array() = default;
  growing_array(const growing_array &) = delete;
  growing_array &operator=(const growing_array &) = delete;

  T *data() { return data_; }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // Room for `more` further elements; returns where the storage was before, so that callers
  // holding pointers into it can rebase them (equal to data() when nothing moved).
  T *reserve_more(size_t more) {
    T *old = data_;
    if (size_ + more <= capacity_) return old;
    size_t capacity = capacity_;
    while (capacity < size_ + more) capacity *= 2;
    auto bigger = std::make_unique<T[]>(capacity);
    std::memcpy(bigger.get(), data_, size_ * sizeof(T));
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = capacity;
    return old;
  }
  T *extend(size_t count) {  // after reserve_more(count)
    T *at = data_ + size_;
    size_ += count;
    return at;
  }

 private:
  T inline_[N];
  std::unique_ptr<T[]> heap_;
  T *data_ = inline_;
  size_t capacity_ = N;
  size_t size_ = 0;
};

// The character a reference at `p` (an "&") stands for, with `*next` moved past the reference;
// 0 when it is none that is decoded here.
char decode_entity(const char *p, const char *end, const char **next) {
  const char *q = p + 1;
  if (q < end && *q == '#') {
    ++q;
    int base = 10;
    if (q < end && *q == 'x') {
      base = 16;
      ++q;
    }
    int value = 0;
    int digits = 0;
    for (; q < end && value < 256; ++q, ++digits) {
      int digit = base == 16 ? hex_digit_value(*q) : (ascii_digit_p(*q) ? *q - '0' : -1);
      if (digit < 0) break;
      value = value * base + digit;
    }
    if (digits == 0 || value < 1 || value > 127) return 0;
    if (q < end && *q == ';') ++q;
    *next = q;
    return static_cast<char>(value);
  }
  static const struct {
    std::string_view name;
    char c;
  } names[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  std::string_view rest(q, end - q);
  for (const auto &entry : names) {
    if (!rest.starts_with(entry.name)) continue;
    const char *after = q + entry.name.size();
    if (after < end && alnum_p(*after)) return 0;
    if (after < end && *after == ';') ++after;
    *next = after;
    return entry.c;
  }
  return 0;
}

// Where scanning stands in the declaration state machine.
enum decl_state { D_DEFAULT, D_NAME, D_DASH1, D_DASH2, D_COMMENT, D_DASH3, D_DASH4, D_QUOTE };

// Steps over the SGML declaration whose "!" is at `bang`: the position after its closing "<" or
// ">", or `bang` itself (just after the "<") when it does not end properly.
const char *advance_declaration(const char *bang, const char *end) {
  const char *p = bang + 1;
  decl_state state = D_DEFAULT;
  char quote = 0;
  for (; p < end;) {
    char c = *p;
    switch (state) {
      case D_DEFAULT:
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          ++p;
        } else if (c == '<' || c == '>') {
          return p + 1;
        } else if (c == '-') {
          state = D_DASH1;
        } else if (c == '"' || c == '\'') {
          quote = c;
          ++p;
          state = D_QUOTE;
        } else if (name_char_p(c)) {
          state = D_NAME;
        } else {
          return bang;
        }
        break;
      case D_NAME:
        if (c == '-')
          state = D_DASH1;
        else if (name_char_p(c))
          ++p;
        else
          state = D_DEFAULT;
        break;
      case D_DASH1:  // entered on a "-"
        ++p;
        state = D_DASH2;
        break;
      case D_DASH2:
        if (c != '-') return bang;
        ++p;
        state = D_COMMENT;
        break;
      case D_COMMENT:
        if (c == '-')
          state = D_DASH3;
        else
          ++p;
        break;
      case D_DASH3:  // entered on a "-"
        ++p;
        state = D_DASH4;
        break;
      case D_DASH4:
        if (c == '-') {
          ++p;
          state = D_DEFAULT;
        } else {
          state = D_COMMENT;
        }
        break;
      case D_QUOTE:
        if (c == quote) state = D_DEFAULT;
        ++p;
        break;
    }
  }
  return bang;
}

// One entry of the open-tag stack.
struct open_tag {
  std::vector<size_t> *same_name;  // the index entry of its name (stable: a map node)
  std::optional<size_t> content_start;
};

struct name_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct name_equal {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// The start tags seen and not yet closed, with the positions of each name's entries.
class open_tags {
 public:
  void push(std::string_view lower_name) {
    auto found = by_name_.find(lower_name);
    if (found == by_name_.end()) found = by_name_.emplace(std::string(lower_name), 0).first;
    found->second.push_back(stack_.size());
    stack_.push_back({&found->second, std::nullopt});
  }
  // The nearest open entry of that name, or -1.
  ptrdiff_t find(std::string_view lower_name) const {
    auto found = by_name_.find(lower_name);
    if (found == by_name_.end() || found->second.empty()) return -1;
    return static_cast<ptrdiff_t>(found->second.back());
  }
  open_tag &at(size_t index) { return stack_[index]; }
  open_tag &top() { return stack_.back(); }
  // Removes the entry at `index` and every entry above it.
  void pop_to(size_t index) {
    while (stack_.size() > index) {
      stack_.back().same_name->pop_back();
      stack_.pop_back();
    }
  }

 private:
  std::vector<open_tag> stack_;
  std::unordered_map<std::string, std::vector<size_t>, name_hash, name_equal> by_name_;
};

class tokenizer {
 public:
  tokenizer(const char *text, size_t size, html_tag_callback callback, void *callback_arg,
            int flags, const hash_table *allowed_tags, const hash_table *allowed_attributes)
      : text_(text),
        end_(text + size),
        callback_(callback),
        callback_arg_(callback_arg),
        flags_(flags),
        allowed_tags_(allowed_tags),
        allowed_attributes_(allowed_attributes) {}

  void run() {
    const char *p = text_;
    while (p && p < end_) {
      const char *lt = static_cast<const char *>(std::memchr(p, '<', end_ - p));
      if (!lt) return;
      p = scan_from(lt);
    }
  }

 private:
  // Handles what starts at the "<" at `lt`; returns where scanning goes on, or null to finish.
  const char *scan_from(const char *lt) {
    const char *p = lt + 1;
    if (p >= end_) return nullptr;
    if (*p == '!') return skip_declaration(lt);

    bool end_tag = false;
    if (*p == '/') {
      end_tag = true;
      if (++p >= end_) return nullptr;
    }
    const char *name = p;
    while (p < end_ && name_char_p(*p)) ++p;
    if (p == name) return lt + 1;
    std::string_view name_span(name, p - name);
    if (!skip_blanks(p)) return nullptr;

    lower_name_.assign(name_span);
    ascii_lowercase(lower_name_);
    if (!end_tag) tags_.push(lower_name_);
    if (end_tag && *p != '>' && *p != '<') return lt + 1;

    pool_.clear();
    attrs_.clear();
    bool interesting = !allowed_tags_ || hash_table_contains(*allowed_tags_, lower_name_.c_str());
    size_t name_off = interesting ? copy(name, name + name_span.size(), COPY_LOWERCASE) : 0;

    // Attributes, up to the ">" or "<" that ends the tag.
    for (;;) {
      if (!skip_blanks(p)) return nullptr;
      if (*p == '/') {
        ++p;
        if (!skip_blanks(p)) return nullptr;
        if (*p != '<' && *p != '>') return lt + 1;
      }
      if (*p == '>' || *p == '<') break;

      const char *attr_name = p;
      while (p < end_ && name_char_p(*p)) ++p;
      if (p == attr_name) return lt + 1;
      const char *attr_name_end = p;
      if (!skip_blanks(p)) return nullptr;

      const char *raw = attr_name, *raw_end = attr_name_end;  // the value as written
      const char *value = attr_name, *value_end = attr_name_end;
      int value_ops = COPY_LOWERCASE;
      if (name_char_p(*p) || *p == '/' || *p == '<' || *p == '>') {
        // An attribute without value stands for its own name.
      } else if (*p == '=') {
        ++p;
        if (!skip_blanks(p)) return nullptr;
        if (*p == '"' || *p == '\'') {
          const char *stop = quoted_value_end(p);
          if (!stop) return nullptr;
          if (*stop != *p) return stop;  // a forgotten quote: the tag is dropped
          raw = p;
          raw_end = stop + 1;
          value = p + 1;
          value_end = stop;
          value_ops = COPY_DECODE_ENTITIES | (flags_ & HTML_TRIM_VALUES ? COPY_TRIM : 0);
          p = stop + 1;
        } else {
          const char *start = p;
          while (p < end_ && !blank_p(*p) && *p != '<' && *p != '>') ++p;
          if (p >= end_) return nullptr;
          if (p == start) return lt + 1;
          raw = value = start;
          raw_end = value_end = p;
          value_ops = COPY_DECODE_ENTITIES;
        }
      } else {
        return lt + 1;
      }
      if (interesting)
        add_attribute(attr_name, attr_name_end, value, value_end, value_ops, raw - text_,
                      raw_end - raw);
    }

    const char *stop = p;  // the ">" or "<"
    size_t tag_end = stop + 1 - text_;
    if (!end_tag) tags_.top().content_start = tag_end;

    html_tag tag{};
    ptrdiff_t opener = end_tag ? tags_.find(lower_name_) : -1;
    if (opener >= 0) {
      tag.content_start = tags_.at(opener).content_start;
      tag.content_end = lt - text_;
    }
    if (interesting) {
      tag.name = pool_.data() + name_off;
      tag.is_end_tag = end_tag;
      tag.attr_count = static_cast<int>(attrs_.size());
      tag.attrs = attrs_.data();
      tag.tag_start = lt - text_;
      tag.tag_end = tag_end;
      callback_(tag, callback_arg_);
    }
    if (opener >= 0) tags_.pop_to(opener);
    return *stop == '<' ? stop : stop + 1;
  }

  // "<!": a loose comment "<!-- ... -->", or (always with HTML_STRICT_COMMENTS) a declaration.
  const char *skip_declaration(const char *lt) {
    const char *bang = lt + 1;
    if (!(flags_ & HTML_STRICT_COMMENTS) && end_ - bang >= 3 && bang[1] == '-' && bang[2] == '-') {
      // Once a search found no "-->" before the end, none that starts later can: without this a
      // page of unclosed "<!--" would be searched to its end from every one of them.
      const char *from = bang + 3;
      if (unclosed_comment_from_ && from >= unclosed_comment_from_) return lt + 1;
      std::string_view rest(from, end_ - from);
      size_t close = rest.find("-->");
      if (close == std::string_view::npos) {
        unclosed_comment_from_ = from;
        return lt + 1;
      }
      return rest.data() + close + 3;
    }
    return advance_declaration(bang, end_);
  }

  // Where the quoted value starting at the quote `q` stops: its closing quote, or, when a
  // newline comes before that, the first closing quote, "<" or ">"; null at the end of the text.
  const char *quoted_value_end(const char *q) {
    char quote = *q;
    bool newline = false;
    const char *p = q + 1;
    for (; p < end_ && *p != quote; ++p)
      if (*p == '\n') newline = true;
    if (p < end_ && !newline) return p;
    if (!newline) return nullptr;
    for (p = q + 1; p < end_; ++p)
      if (*p == quote || *p == '<' || *p == '>') return p;
    return nullptr;
  }

  // Moves `p` over blanks; false at the end of the text.
  bool skip_blanks(const char *&p) const {
    while (p < end_ && blank_p(*p)) ++p;
    return p < end_;
  }

  void add_attribute(const char *name, const char *name_end, const char *value,
                     const char *value_end, int value_ops, size_t raw_start, size_t raw_length) {
    if (allowed_attributes_) {
      lower_attr_.assign(name, name_end - name);
      ascii_lowercase(lower_attr_);
      if (!hash_table_contains(*allowed_attributes_, lower_attr_.c_str())) return;
    }
    size_t name_off = copy(name, name_end, COPY_LOWERCASE);
    size_t value_off = copy(value, value_end, value_ops);
    // Pointers are taken once both copies are made; a later growth of the pool rebases them.
    attrs_.reserve_more(1);
    html_attr *attr = attrs_.extend(1);
    attr->name = pool_.data() + name_off;
    attr->value = pool_.data() + value_off;
    attr->raw_start = raw_start;
    attr->raw_length = raw_length;
  }

  // Copies [begin, end) into the pool with `ops`; the offset of the NUL-terminated copy.
  size_t copy(const char *begin, const char *end, int ops) {
    if (ops & COPY_TRIM) {
      while (begin < end && blank_p(*begin)) ++begin;
      while (end > begin && blank_p(end[-1])) --end;
    }
    size_t length = end - begin;
    char *old = pool_.reserve_more(length + 1);
    if (old != pool_.data()) rebase_attributes(old);
    size_t offset = pool_.size();
    char *out = pool_.extend(length + 1);
    char *start = out;
    if (ops & COPY_DECODE_ENTITIES) {
      for (const char *p = begin; p < end && *p;) {
        if (*p == '&') {
          const char *next = nullptr;
          if (char c = decode_entity(p, end, &next)) {
            *out++ = c;
            p = next;
            continue;
          }
        } else if ((ops & COPY_TRIM) && (*p == '\r' || *p == '\n')) {
          ++p;
          continue;
        }
        *out++ = *p++;
      }
    } else {
      for (const char *p = begin; p < end && *p;) *out++ = *p++;
    }
    *out = '\0';
    if (ops & COPY_LOWERCASE)
      for (char *c = start; c < out; ++c) *c = ascii_tolower(*c);
    return offset;
  }

  // The pool moved from `old`: the attributes made so far point into the new storage.
  void rebase_attributes(const char *old) {
    html_attr *attrs = attrs_.data();
    for (size_t k = 0; k < attrs_.size(); k++) {
      attrs[k].name = pool_.data() + (attrs[k].name - old);
      attrs[k].value = pool_.data() + (attrs[k].value - old);
    }
  }

  const char *text_;
  const char *end_;
  html_tag_callback callback_;
  void *callback_arg_;
  int flags_;
  const hash_table *allowed_tags_;
  const hash_table *allowed_attributes_;

  growing_array<char, 256> pool_;
  growing_array<html_attr, 8> attrs_;
  std::string lower_name_;  // the current tag's name, lower-cased (for the stack and the filter)
  std::string lower_attr_;  // the current attribute's name, lower-cased (for the filter)
  open_tags tags_;
  const char *unclosed_comment_from_ = nullptr;  // no "-->" lies at or after this position
};

}  // namespace

void map_html_tags(const char *text, size_t size, html_tag_callback callback, void *callback_arg,
                   int flags, const hash_table *allowed_tags,
                   const hash_table *allowed_attributes) {
  if (size == 0) return;
  tokenizer(text, size, callback, callback_arg, flags, allowed_tags, allowed_attributes).run();
}
