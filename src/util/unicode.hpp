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

// The text as a terminal may be shown it: every character that would act on
// the terminal or change what it shows around it is written out instead.
// Control characters (C0, DEL and C1) and the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A-U+202E, U+2066-U+2069, which reorder the text
// after them) become "<U+001B>", as the JSON reader's error excerpts show
// them; each byte that is not part of well-formed UTF-8 becomes "<0x9B>",
// two upper-case hex digits, so that an 8-bit terminal never reads a lone
// 0x9B as CSI and the form is never mistaken for a character's. For text
// from a file, the environment or the command line put on a terminal.
std::string escape_control_characters(std::string_view text);

// Appends the code point's UTF-8 form. The caller has checked that it is a
// scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

}  // namespace selka::util
