// What ImageFile does the same on every system: the file is fed to the
// loader a chunk at a time; ImageFilePosix.cpp and ImageFileWin32.cpp open,
// read and close it.
#include "image/ImageFile.h"

#include <array>

#include "image/HexLoader.h"

namespace kestrava {

ImageFile::~ImageFile() {
  Close();
}

ImageLoadResult ImageFile::LoadInto(FirmwareImage& image) {
  HexLoader loader(image);
  ImageLoadResult result = ImageLoadResult::Loaded;
  std::array<uint8_t, 64 * 1024> chunk;
  for (;;) {
    const int64_t n = ReadChunk(chunk.data(), chunk.size());
    if (n < 0) {
      result = ImageLoadResult::ReadError;
      break;
    }
    if (n == 0) {
      loader.Finish();
      break;
    }
    if (!loader.Feed(chunk.data(), static_cast<std::size_t>(n))) break;
  }
  Close();
  if (result == ImageLoadResult::Loaded && loader.Overflowed()) result = ImageLoadResult::TooBig;
  return result;
}

}  // namespace kestrava
