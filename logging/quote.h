// Double-quoted text with backslash escapes, as the console shows text values
// that need quoting and as command-line messages show values: \" and \\;
// \a \b \f \n \r \t \v; \xhh for other control characters, DEL and bytes that
// are not valid UTF-8; \uhhhh or \Uhhhhhhhh for other non-printable
// characters; printable characters (letters, marks, numbers, punctuation,
// symbols and the ASCII space) unchanged.
#pragma once

#include <string>
#include <string_view>

namespace tandril::logging {

// Appends `text` in double quotes with escapes.
void append_quoted(std::string& out, std::string_view text);
// `text` in double quotes with escapes.
std::string quoted(std::string_view text);

}  // namespace tandril::logging
