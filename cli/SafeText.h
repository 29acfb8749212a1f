// Device bytes on their way to a terminal or into JSON. The identity record
// is whatever the device sent: a control byte in it must never reach the
// user's terminal as an escape sequence.
#pragma once

#include <string>
#include <string_view>

namespace kestrava::cli {

// Printable ASCII (0x20..0x7E) and whole UTF-8 characters that are not
// controls (a name such as "C:\Prüfung\fw.hex") as they are; every other
// byte as \xNN: a C0 or C1 control, DEL, and bytes that are not UTF-8.
std::string Printable(std::string_view raw);

// Each byte as the character with the same code (U+0000..U+00FF), in UTF-8:
// valid in JSON whatever the device sent, and the bytes can be recovered.
std::string BytesToUtf8(std::string_view raw);

// A user's name (an image's path, a station's name) or text of our own that
// holds one (a reason, a usage error): UTF-8 as it is, so that the name
// stays the user's; anything else (a Linux name in another encoding) byte by
// byte as BytesToUtf8 does, so that its bytes can be recovered. Device bytes
// go through BytesToUtf8 whatever they look like.
std::string TextToUtf8(std::string_view text);

}  // namespace kestrava::cli
