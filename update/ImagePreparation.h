// Opening, loading and judging an image file: whether the update command may
// send it. Each step answers UpdateResult::None when it went well, or the
// reason to refuse the image.
#pragma once

#include <string>

#include "image/BlockChain.h"
#include "image/FirmwareImage.h"
#include "image/ImageFile.h"
#include "update/UpdateResult.h"

namespace kestrava {

// FileNameEmpty or FileMissing (also for folders, FIFOs and devices).
UpdateResult OpenImage(ImageFile& file, const std::string& path);

// Loads and closes the file, then checks the block chain: ImageTooBig,
// ImageEmpty or ImageDamaged when the image cannot be sent as it is. Damaged
// also when reading stopped before more image data (a later line that begins
// with a hex byte), or when the file goes on too far past the stop to tell.
// The chain's summary goes to `chain` when given.
UpdateResult LoadImage(ImageFile& file, FirmwareImage& image, ChainSummary* chain = nullptr);

// The verdict on a loaded (or failed) file, as LoadImage gives it.
UpdateResult JudgeImage(ImageLoadResult loaded, const ChainSummary& chain,
                        const ImageReading& reading);

}  // namespace kestrava
