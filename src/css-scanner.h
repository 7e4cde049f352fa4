// The CSS tokenizer that css-url.cc drives; its code is generated at build time by re2c from
// css-scanner.re. Tokens follow the CSS 2.1 lexical grammar; the longest match wins and, among
// equally long ones, the earlier rule.
//
// State: none; the caller keeps the cursor.
#pragma once

// Token kinds. A byte that starts no other token comes back as itself (0-255).
enum css_token {
  CSS_END = -1,  // the end of the region
  CSS_S = 256,   // blanks, or a comment
  CSS_CDO,
  CSS_CDC,
  CSS_INCLUDES,
  CSS_DASHMATCH,
  CSS_LBRACE,
  CSS_PLUS,
  CSS_GREATER,
  CSS_COMMA,
  CSS_STRING,
  CSS_INVALID,
  CSS_IDENT,
  CSS_HASH,
  CSS_IMPORT_SYM,
  CSS_PAGE_SYM,
  CSS_MEDIA_SYM,
  CSS_CHARSET_SYM,
  CSS_IMPORTANT_SYM,
  CSS_EMS,
  CSS_EXS,
  CSS_LENGTH,
  CSS_ANGLE,
  CSS_TIME,
  CSS_FREQ,
  CSS_DIMENSION,
  CSS_PERCENTAGE,
  CSS_NUMBER,
  CSS_URI,
  CSS_FUNCTION
};

// The token at `*cursor`, with `*cursor` moved past it. `limit` is the end of the region; nothing
// at or after it is read, and NUL bytes before it are ordinary characters.
int css_next_token(const unsigned char **cursor, const unsigned char *limit);
