// Device bytes on their way to a terminal or into JSON. The identity record
// is whatever the device sent: a control byte in it must never reach the
// user's terminal as an escape sequence.
#pragma once

#include <string>
#include <string_view>

namespace kestrava::cli {

// Printable ASCII (0x20..0x7E) as it is; every other byte as \xNN.
std::string Printable(std::string_view raw);

// Each byte as the character with the same code (U+0000..U+00FF), in UTF-8:
// valid in JSON whatever the device sent, and the bytes can be recovered.
std::string BytesToUtf8(std::string_view raw);

}  // namespace kestrava::cli
