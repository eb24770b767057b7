/*
 * UTF-8 helpers built on one strict decoder, decode_at, which checks each sequence by its lead
 * byte and by a narrowed range for its second byte. Trimming, validation and escaping walk the
 * text one scalar at a time with it, and each steps over an ill-formed byte on its own.
 * Lower-casing hands the text to ICU with the root locale, and append_utf8 is the matching
 * encoder.
 */
#include "util/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace selka::util {
namespace {

// Decodes one scalar value starting at text[i]; returns its length in bytes,
// or 0 when the sequence there is ill-formed (overlong forms, surrogates and
// values above U+10FFFF included).
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& out) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = b(i);
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  // For some lead bytes the second byte's range is narrowed, because the full range would admit
  // overlong forms, surrogates or values above U+10FFFF. The third and fourth bytes keep the full
  // 0x80-0xBF range.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
    // E0 needs a second byte of at least A0, because E0 80 80 would be an overlong form of a value
    // below U+0800. A second byte of A0-BF after ED would encode a surrogate.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    // A second byte below 90 after F0 would be overlong, and one above 8F after F4 would go past
    // U+10FFFF.
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as ill-formed, and no byte past the end is
  // read.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char c = b(i + k);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return 0;
    // Worked example, E2 82 AC: cp starts as 2, becomes (2<<6)|2 = 0x82, then (0x82<<6)|0x2C =
    // 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  out = cp;
  return len;
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The Bidi_Control characters: marks, embeddings, overrides and isolates.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string trim_unicode_white_space(std::string_view utf8) {
  // Walk forward over leading spaces, then remember where the last non-space
  // scalar ends; ill-formed bytes count as content.
  std::size_t i = 0, begin = utf8.size(), end = 0;
  while (i < utf8.size()) {
    char32_t c = 0;
    std::size_t len = decode_at(utf8, i, c);
    const bool content = len == 0 || !is_space(c);
    // Stepping one byte past an ill-formed byte lets the next byte try to start a sequence of its
    // own.
    if (len == 0) len = 1;
    if (content) {
      if (begin == utf8.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  // Empty or all-space input leaves begin at the size and end at 0, so the result is empty.
  if (begin >= end) return {};
  return std::string(utf8.substr(begin, end - begin));
}

std::string to_lower_unicode(std::string_view utf8) {
  // ICU takes int32_t lengths, so longer text is refused with an exception rather than cut.
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("text too long for lower-casing");
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // With the root locale, the result does not depend on the locale the program runs under.
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c = 0;
    const std::size_t len = decode_at(bytes, i, c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = decode_at(text, i, c);
    if (len == 0) {
      // A byte that starts no well-formed sequence is written as its hex value, for example
      // "<0xFF>", and the walk moves on by one byte.
      out += fmt::format("<0x{:02X}>", static_cast<unsigned char>(text[i++]));
      continue;
    }
    // {:04X} pads to at least four digits, so ESC becomes "<U+001B>" and U+202E becomes
    // "<U+202E>".
    if (is_control(c) || is_bidi_control(c)) out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(c));
    else out.append(text, i, len);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // The value's size picks the byte count. Worked example, U+00E9: 0xE9>>6 = 3 gives C3, and
  // 0xE9&0x3F = 0x29 gives A9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace selka::util
