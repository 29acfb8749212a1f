// An image file described for people: whether it would be sent, why not,
// and what the format did not read, in words (the command line's check and
// every refusal it explains). The verdict itself is ImagePreparation's.
#pragma once

#include <string>

#include "image/BlockChain.h"
#include "image/FirmwareImage.h"
#include "image/ImageFile.h"
#include "update/UpdateResult.h"

namespace kestrava {

// Everything a person may want to know about an image file once it is
// loaded: whether it would be sent, why not, and what the format did not read.
struct ImageReport {
  UpdateResult result = UpdateResult::None;  // None: the image would be sent
  ChainSummary chain;                        // of the bytes loaded
  ImageReading reading;                      // the file around them
  std::string reason;                        // why it is refused, in words; "" when it is not
  std::string stop;                          // DescribeStop(*reading.stop), or ""
  std::string imageSha256;                   // of the bytes that would be sent, or ""
};

// Opens, loads (taking the file's SHA-256 on the way) and checks `path` into
// `image` exactly as the update does, and says what it found. The log text
// for the result is MessageFor(report.result) (ResultMessages.h).
ImageReport InspectImage(const std::string& path, FirmwareImage& image);

// "reading stopped at line 3, column 1 ('#'); the 120 characters after it
// were not read" ("at least the ..." when the file was not read to its end)
std::string DescribeStop(const ReadingStop& stop);

// Why an image whose reading stopped before more image data is refused;
// `reading.stop` is set.
std::string DescribeDataAfterStop(const ImageReading& reading);

// What a file that gave no image byte looks like: empty, white space only,
// a UTF-8 byte-order mark, Intel HEX, binary, or text that does not begin
// with a hex byte.
std::string DescribeNoData(const ImageReading& reading);

}  // namespace kestrava
