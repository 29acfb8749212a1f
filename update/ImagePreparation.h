// Opening, loading and checking an image file, shared by the update command
// and the command line's check. Each step answers UpdateResult::None when it
// went well, or the reason to refuse the image.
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
// ImageEmpty or ImageDamaged when the image cannot be sent as it is. The
// chain's summary goes to `chain` when given.
UpdateResult LoadImage(ImageFile& file, FirmwareImage& image, ChainSummary* chain = nullptr);

// The log text for a result, "" for None.
const char* MessageFor(UpdateResult result);

}  // namespace kestrava
