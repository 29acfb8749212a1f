/*
 * Rethrows a stored exception to reach its message, and ends messages for display.
 */
#include "update/ExceptionMessage.h"

namespace kestrava {

std::string ExceptionMessage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return {};
}

std::string ExceptionText(std::string_view message) {
  std::string text(message);
  // Without the cast, a last byte from 0x80 up would be negative where char is signed and get no
  // ".".
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  return text;
}

}  // namespace kestrava
