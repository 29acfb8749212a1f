// The standard exception display: an exception that escapes a handler of the
// window is shown in a modal error box, and the program goes on running.
#pragma once

#include <windows.h>

#include <exception>
#include <string>
#include <string_view>

namespace kestrava::win {

// The box's text: the message, with "." added when its last byte is above
// '.' (so a message ending in ".", "!", ")" or " " is shown as it is).
std::string ExceptionText(std::string_view message);

// The box's caption, the application title: the executable's file name
// without its folder and without everything from its first "." on, the first
// character as it is and the rest in lower case.
std::wstring ApplicationTitle(std::wstring_view executablePath);

// Shows `error` in a modal box with a stop icon and OK, owned by `owner`
// (may be null); text "" for an exception not derived from std::exception.
void ShowException(HWND owner, const std::exception_ptr& error);

// Runs `handler`; an exception from it is shown and goes no further.
template <typename Handler>
void Guarded(HWND owner, Handler&& handler) {
  try {
    handler();
  } catch (...) {
    ShowException(owner, std::current_exception());
  }
}

}  // namespace kestrava::win
