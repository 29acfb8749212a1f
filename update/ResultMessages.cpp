/*
 * Turns an update's result into its log text through one switch, and cuts the form without a line
 * end from that same text, so the two cannot differ in wording.
 */
#include "update/ResultMessages.h"

#include "update/Messages.h"

namespace kestrava {

const char* MessageFor(UpdateResult result) {
  switch (result) {
    case UpdateResult::None:
      return "";
    case UpdateResult::Succeeded:
      return msg::kSucceeded;
    case UpdateResult::PortUnavailable:
      return msg::kPortBusy;
    case UpdateResult::FileNameEmpty:
      return msg::kFileNameEmpty;
    case UpdateResult::FileMissing:
      return msg::kFileMissing;
    case UpdateResult::ImageTooBig:
      return msg::kImageTooBig;
    case UpdateResult::ImageEmpty:
      return msg::kImageEmpty;
    case UpdateResult::ImageDamaged:
      return msg::kImageDamaged;
    case UpdateResult::NoDevice:
      return msg::kNoDevice;
    case UpdateResult::NotResponding:
      return msg::kNotResponding;
    case UpdateResult::TooManyRetries:
      return msg::kTooManyRetries;
    case UpdateResult::Disconnected:
      return msg::kDisconnected;
    case UpdateResult::Cancelled:
      return msg::kCancelled;
  }
  // Reached only by a value that matches no case above, so callers get an empty string and never a
  // null pointer.
  return "";
}

std::string ResultText(UpdateResult result) {
  std::string text = MessageFor(result);
  // The test is needed because not every text ends in "\r\n": cutting two characters regardless
  // would shorten "Device not responding!", and on the empty text of None the size would wrap
  // around.
  if (text.ends_with(msg::kLineEnd)) text.resize(text.size() - 2);
  return text;
}

}  // namespace kestrava
