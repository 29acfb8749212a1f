// What a window shows when an exception escapes one of its handlers: the same
// text and caption in every window, whatever draws the box.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace kestrava {

// The exception's what(); "" for one not derived from std::exception.
std::string ExceptionMessage(const std::exception_ptr& error);

// The box's text: the message, with "." added when its last byte is above
// '.' (so a message ending in ".", "!", ")" or " " is shown as it is).
std::string ExceptionText(std::string_view message);

#ifdef _WIN32
inline constexpr bool kBackslashEndsAFolder = true;
#else
inline constexpr bool kBackslashEndsAFolder = false;  // a file name may hold one
#endif

// The box's caption, the application title: the executable's file name
// without its folder and without everything from its first "." on, the first
// character as it is and the rest in lower case. `lower` lower-cases a piece
// of text the way the window's toolkit does (it may change its length).
template <typename Char, typename Lower>
std::basic_string<Char> ApplicationTitle(std::basic_string_view<Char> executablePath, Lower lower) {
  std::size_t nameStart = 0;
  for (std::size_t i = executablePath.size(); i > 0; --i) {
    const Char c = executablePath[i - 1];
    if (c == Char('/') || (kBackslashEndsAFolder && c == Char('\\'))) {
      nameStart = i;
      break;
    }
  }
  std::basic_string_view<Char> name = executablePath.substr(nameStart);
  if (const std::size_t dot = name.find(Char('.')); dot != name.npos) name = name.substr(0, dot);
  if (name.empty()) return {};
  std::size_t first = 1;
  if constexpr (sizeof(Char) == 2) {  // UTF-16: a surrogate pair is one character
    if (name.size() > 1 && name[0] >= 0xD800 && name[0] < 0xDC00) first = 2;
  }
  std::basic_string<Char> title(name.substr(0, first));
  title.append(lower(name.substr(first)));
  return title;
}

}  // namespace kestrava
