#include "update/ImagePreparation.h"

#include "image/BlockChain.h"
#include "update/Messages.h"

namespace kestrava {

UpdateResult OpenImage(ImageFile& file, const std::string& path) {
  switch (file.Open(path)) {
    case ImageOpenResult::Opened:
      return UpdateResult::None;
    case ImageOpenResult::NameEmpty:
      return UpdateResult::FileNameEmpty;
    case ImageOpenResult::CannotOpen:
      break;
  }
  return UpdateResult::FileMissing;
}

UpdateResult LoadImage(ImageFile& file, FirmwareImage& image, ChainSummary* chain) {
  switch (file.LoadInto(image)) {
    case ImageLoadResult::Loaded:
      break;
    case ImageLoadResult::TooBig:
      return UpdateResult::ImageTooBig;
    case ImageLoadResult::ReadError:
      return UpdateResult::ImageDamaged;  // what was read may be cut anywhere
  }
  const ChainSummary summary = CheckBlockChain(image);
  if (chain) *chain = summary;
  switch (summary.verdict) {
    case ChainVerdict::Ok:
      return UpdateResult::None;
    case ChainVerdict::Empty:
      return UpdateResult::ImageEmpty;
    case ChainVerdict::Damaged:
      break;
  }
  return UpdateResult::ImageDamaged;
}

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
  return "";
}

}  // namespace kestrava
