/*
 * Makes text that may hold arbitrary bytes fit for a terminal line or a JSON string. One decoder,
 * Utf8Character, judges the bytes: Printable escapes what it refuses, and TextToUtf8 asks through
 * IsUtf8 whether a text can stay as it is or must go byte by byte through BytesToUtf8. The
 * functions share no state.
 */
#include "cli/SafeText.h"

#include <cstdint>

namespace kestrava::cli {
namespace {

// The length of the well-formed UTF-8 character at the start of `text` (no
// overlong form, no surrogate, nothing above U+10FFFF) and its code point in
// `code`; 0 when the bytes there are not one.
std::size_t Utf8Character(std::string_view text, char32_t* code) {
  const auto lead = static_cast<uint8_t>(text[0]);
  std::size_t length = 0;
  char32_t c = 0;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // The euro sign, E2 82 AC, goes 0x02, then 0x82, then 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 9F BF gives 0x7FF, overlong in three bytes, ED
  // A0 80 the surrogate 0xD800, and F4 90 80 80 gives 0x110000.
  const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *code = c;
  return length;
}

bool IsControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

bool IsUtf8(std::string_view text) {
  char32_t code = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8Character(text.substr(i), &code);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string Printable(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    char32_t code = 0;
    const std::size_t n = Utf8Character(raw.substr(i), &code);
    if (n > 0 && !IsControl(code)) {
      text.append(raw.substr(i, n));
      i += n;
      continue;
    }
    // Only one byte is taken, then decoding starts afresh: the control U+0085, bytes C2 85, comes
    // out as \xC2\x85.
    const auto b = static_cast<uint8_t>(raw[i++]);
    text += "\\x";
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

std::string BytesToUtf8(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (const char c : raw) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      text.push_back(c);
    } else {
      // 0xE9 becomes C3 A9.
      text.push_back(static_cast<char>(0xC0 | (b >> 6)));
      text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return text;
}

std::string TextToUtf8(std::string_view text) {
  return IsUtf8(text) ? std::string(text) : BytesToUtf8(text);
}

}  // namespace kestrava::cli
