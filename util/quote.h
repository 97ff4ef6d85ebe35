// Texts in double quotes with backslash escapes, as error texts and the
// console show values. One loop serves two sets of escapes:
//
// - QuoteEscapes::all, for log values and most error texts (such as the flag
//   parser's "invalid boolean value <quoted value> for -debug"): a backslash
//   before each double quote and backslash; \a \b \f \n \r \t \v for those
//   control characters; \x and two lower-case hexadecimal digits for other
//   control characters, DEL and each byte that is not part of valid UTF-8
//   (util/utf8.h); \u and four, or \U and eight, lower-case hexadecimal
//   digits for other characters that are not printable. Printable characters
//   (letters, marks, numbers, punctuation, symbols and the ASCII space) stay
//   as they are, so "é" stays "é" while a no-break space becomes \u00a0.
// - QuoteEscapes::quotes_only, for the URL messages of the HTTP layer ("parse
//   <quoted URL>: invalid port <quoted port> after host", "unsupported
//   protocol scheme <quoted scheme>"): a backslash before each double quote
//   and backslash, every other byte as it is. Those messages name a control
//   character in the URL in words ("invalid control character in URL") and
//   show the URL exactly as it was given, so they keep this narrower set.
//
// The function is quote(), not quoted(): an unqualified call with a
// std::string would pick std::quoted by argument-dependent lookup.
#pragma once

#include <string>
#include <string_view>

namespace tandril {

enum class QuoteEscapes { all, quotes_only };

// Appends `text` in double quotes with the escapes of `escapes`.
void append_quoted(std::string& out, std::string_view text,
                   QuoteEscapes escapes = QuoteEscapes::all);
// `text` in double quotes with the escapes of `escapes`.
std::string quote(std::string_view text, QuoteEscapes escapes = QuoteEscapes::all);

}  // namespace tandril
