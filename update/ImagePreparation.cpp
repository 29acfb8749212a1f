#include "update/ImagePreparation.h"

namespace kestrava {

UpdateResult JudgeImage(ImageLoadResult loaded, const ChainSummary& chain,
                        const ImageReading& reading) {
  switch (loaded) {
    case ImageLoadResult::Loaded:
      break;
    case ImageLoadResult::TooBig:
      return UpdateResult::ImageTooBig;
    case ImageLoadResult::ReadError:
      return UpdateResult::ImageDamaged;  // what was read may be cut anywhere
  }
  if (chain.verdict == ChainVerdict::Empty) return UpdateResult::ImageEmpty;
  // Reading stopped before more image data (or before the look for it could
  // end): whatever the blocks read so far look like, they are part of the
  // image only, and a device must not be given half its firmware.
  if (reading.dataAfterStop || reading.lookCutShort) return UpdateResult::ImageDamaged;
  return chain.verdict == ChainVerdict::Ok ? UpdateResult::None : UpdateResult::ImageDamaged;
}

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
  file.DescribeStops(false);  // the verdict alone: no second pass, no longer look
  const ImageLoadResult loaded = file.LoadInto(image);
  const ChainSummary summary = CheckBlockChain(image);
  if (chain) *chain = summary;
  return JudgeImage(loaded, summary, file.Reading());
}

}  // namespace kestrava
