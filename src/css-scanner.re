// The CSS tokenizer (see css-scanner.h); re2c turns this file into C++ at build time.
#include "css-scanner.h"

int css_next_token(const unsigned char **cursor, const unsigned char *limit) {
  const unsigned char *YYCURSOR = *cursor;
  const unsigned char *YYMARKER = YYCURSOR;
  int token;
  /*!re2c
    re2c:define:YYCTYPE = "unsigned char";
    re2c:yyfill:enable = 0;
    re2c:eof = 0;

    // Every read is checked against the limit and gives NUL there, so the region needs no NUL
    // after it: the scanner reads the caller's text in place, however large.
    re2c:api = custom;
    re2c:api:style = free-form;
    re2c:define:YYPEEK = "(YYCURSOR < limit ? *YYCURSOR : 0)";
    re2c:define:YYSKIP = "++YYCURSOR;";
    re2c:define:YYBACKUP = "YYMARKER = YYCURSOR;";
    re2c:define:YYRESTORE = "YYCURSOR = YYMARKER;";
    re2c:define:YYLESSTHAN = "(limit - YYCURSOR < @@)";

    h        = [0-9a-fA-F];
    nonascii = [\xA0-\xFF];
    unicode  = "\\" h{1,6} ("\r\n" | [ \t\r\n\f])?;
    escape   = unicode | "\\" [^\r\n\f0-9a-fA-F];
    nmstart  = [_a-zA-Z] | nonascii | escape;
    nmchar   = [_a-zA-Z0-9-] | nonascii | escape;
    nl       = "\n" | "\r\n" | "\r" | "\f";
    string1  = "\"" ([^\n\r\f\\"] | "\\" nl | escape)* "\"";
    string2  = "'" ([^\n\r\f\\'] | "\\" nl | escape)* "'";
    invalid1 = "\"" ([^\n\r\f\\"] | "\\" nl | escape)*;
    invalid2 = "'" ([^\n\r\f\\'] | "\\" nl | escape)*;
    comment  = "/*" [^*]* "*"+ ([^/*] [^*]* "*"+)* "/";
    ident    = "-"? nmstart nmchar*;
    name     = nmchar+;
    num      = [0-9]+ | [0-9]* "." [0-9]+;
    string   = string1 | string2;
    invalid  = invalid1 | invalid2;
    url      = ([!#$%&*-~] | nonascii | escape)*;
    s        = [ \t\r\n\f]+;
    w        = s?;

    s | comment                         { token = CSS_S; goto done; }
    "<!--"                              { token = CSS_CDO; goto done; }
    "-->"                               { token = CSS_CDC; goto done; }
    "~="                                { token = CSS_INCLUDES; goto done; }
    "|="                                { token = CSS_DASHMATCH; goto done; }
    w "{"                               { token = CSS_LBRACE; goto done; }
    w "+"                               { token = CSS_PLUS; goto done; }
    w ">"                               { token = CSS_GREATER; goto done; }
    ","                                 { token = CSS_COMMA; goto done; }
    string                              { token = CSS_STRING; goto done; }
    invalid                             { token = CSS_INVALID; goto done; }
    ident                               { token = CSS_IDENT; goto done; }
    "#" name                            { token = CSS_HASH; goto done; }
    '@import'                           { token = CSS_IMPORT_SYM; goto done; }
    '@page'                             { token = CSS_PAGE_SYM; goto done; }
    '@media'                            { token = CSS_MEDIA_SYM; goto done; }
    '@charset '                         { token = CSS_CHARSET_SYM; goto done; }
    "!" w 'important'                   { token = CSS_IMPORTANT_SYM; goto done; }
    num 'em'                            { token = CSS_EMS; goto done; }
    num 'ex'                            { token = CSS_EXS; goto done; }
    num ('px' | 'cm' | 'mm' | 'in' | 'pt' | 'pc') { token = CSS_LENGTH; goto done; }
    num ('deg' | 'rad' | 'grad')        { token = CSS_ANGLE; goto done; }
    num ('ms' | 's')                    { token = CSS_TIME; goto done; }
    num ('hz' | 'khz')                  { token = CSS_FREQ; goto done; }
    num ident                           { token = CSS_DIMENSION; goto done; }
    num "%"                             { token = CSS_PERCENTAGE; goto done; }
    num                                 { token = CSS_NUMBER; goto done; }
    'url(' w string w ")"               { token = CSS_URI; goto done; }
    'url(' w url w ")"                  { token = CSS_URI; goto done; }
    ident "("                           { token = CSS_FUNCTION; goto done; }
    *                                   { token = YYCURSOR[-1]; goto done; }
    $                                   { token = CSS_END; goto done; }
  */
done:
  *cursor = YYCURSOR;
  return token;
}
