// Unicode text helpers backed by ICU, for user-typed text that must be
// compared the way a person reads it (white space and letter case).
#pragma once

#include <string>
#include <string_view>

namespace selka::util {

// Removes Unicode white space (the White_Space property: ASCII blanks, NBSP,
// ideographic space, line and paragraph separators, ...) from both ends.
// Bytes that are not valid UTF-8 count as non-space and are kept.
std::string trim_unicode_white_space(std::string_view utf8);

// Full Unicode lower-casing, context-sensitive where the rules say so (a
// final capital sigma becomes "ς"), independent of the user's locale.
// Ill-formed UTF-8 sequences are replaced by U+FFFD.
std::string to_lower_unicode(std::string_view utf8);

// True when every byte sequence is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The text with each control character (C0, DEL and C1) written as
// "<U+001B>", as the JSON reader's error excerpts show them: text from a
// file or the environment put on a terminal, which would act on them (set
// its title, clear its screen). Everything else, ill-formed bytes too, is
// left as it is.
std::string escape_control_characters(std::string_view text);

// Appends the code point's UTF-8 form. The caller has checked that it is a
// scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

}  // namespace selka::util
