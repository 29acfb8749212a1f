// The standard exception display: an exception that escapes a handler of the
// window is shown in a modal error box, and the program goes on running.
#pragma once

#include <windows.h>

#include <exception>
#include <string>
#include <string_view>

#include "update/ExceptionMessage.h"

namespace kestrava::win {

// The box's caption (update/ExceptionMessage.h), lower-cased as Windows does.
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
