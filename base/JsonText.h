// JSON text that is safe to print. A JSON encoder escapes only what JSON
// requires (quotes, backslashes, C0 controls), so a device's or a user's text
// can still carry characters that act on whoever reads the output: C1
// controls (U+009B is CSI to terminals that take UTF-8 C1 controls) and the
// bidirectional formatting characters (U+202E makes "exe.txt" read "txt.exe").
// Those are written as \uXXXX escapes here: the same text for every JSON
// reader, nothing for a terminal or a page to act on.
#pragma once

#include <string>
#include <string_view>

namespace kestrava {

// `json` is a whole JSON text in UTF-8 (as an encoder wrote it). These
// characters can only stand inside its strings, where an escape means the
// same character.
inline std::string EscapeInvisibleControls(std::string_view json) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json[i]);
    unsigned code = 0;
    std::size_t length = 0;
    if (byte == 0xC2 && i + 1 < json.size()) {
      const auto next = static_cast<unsigned char>(json[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
        code = next;
        length = 2;
      }
    } else if (byte == 0xD8 && i + 1 < json.size() &&
               static_cast<unsigned char>(json[i + 1]) == 0x9C) {
      code = 0x061C;  // ARABIC LETTER MARK
      length = 2;
    } else if (byte == 0xE2 && i + 2 < json.size()) {
      const unsigned c = 0x2000 | ((static_cast<unsigned char>(json[i + 1]) & 0x3F) << 6) |
                         (static_cast<unsigned char>(json[i + 2]) & 0x3F);
      const bool bidi = c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                        (c >= 0x2066 && c <= 0x2069);
      if (bidi && (static_cast<unsigned char>(json[i + 1]) & 0xC0) == 0x80) {
        code = c;
        length = 3;
      }
    }
    if (length == 0) {
      out += json[i];
      continue;
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
    i += length - 1;
  }
  return out;
}

}  // namespace kestrava
