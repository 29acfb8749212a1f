// What ImageFile does the same on every system: the file is fed to the
// loader a chunk at a time; ImageFilePosix.cpp and ImageFileWin32.cpp open,
// read, rewind and close it.
#include "image/ImageFile.h"

#include <algorithm>
#include <array>

#include "image/HexLoader.h"
#include "image/Sha256.h"

namespace kestrava {
namespace {

using Chunk = std::array<uint8_t, 64 * 1024>;

// White space, NUL and Ctrl-Z: what files are commonly padded with, or end in.
bool IsPadding(uint8_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == '\0' || c == 0x1A;
}

bool OnlyPadding(const uint8_t* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, IsPadding);
}

}  // namespace

ImageFile::~ImageFile() {
  Close();
}

ImageLoadResult ImageFile::LoadInto(FirmwareImage& image) {
  HexLoader loader(image);
  reading_ = {};
  Sha256 sha;
  ImageLoadResult result = ImageLoadResult::Loaded;
  Chunk chunk;
  bool loading = true;
  int64_t stopAt = -1;        // where the loader stopped early
  bool restIsPadding = true;  // from stopAt to the end, as far as read
  for (;;) {
    const int64_t n = ReadChunk(chunk.data(), chunk.size());
    if (n < 0) {
      result = ImageLoadResult::ReadError;
      break;
    }
    if (n == 0) {
      if (loading) {
        loader.Finish();
        stopAt = loader.StoppedAt();  // a sign at the very end
        restIsPadding = stopAt < 0;
        reading_.reachedEnd = stopAt < 0 && !loader.Overflowed();
      }
      break;
    }
    const auto size = static_cast<std::size_t>(n);
    const int64_t base = reading_.fileBytes;
    reading_.fileBytes += n;
    if (reading_.head.size() < ImageReading::kHeadBytes) {
      const std::size_t take = std::min(size, ImageReading::kHeadBytes - reading_.head.size());
      reading_.head.insert(reading_.head.end(), chunk.data(), chunk.data() + take);
    }
    if (hash_) sha.Update(chunk.data(), size);
    if (loading) {
      if (loader.Feed(chunk.data(), size)) continue;
      loading = false;
      stopAt = loader.StoppedAt();
      // A full buffer: the image is refused as too big; nothing more to tell.
      if (stopAt < 0 && !hash_) break;
      // The stop may be at a sign at the end of the previous chunk: not padding.
      restIsPadding = stopAt >= base && OnlyPadding(chunk.data() + (stopAt - base),
                                                    static_cast<std::size_t>(base + n - stopAt));
    } else if (restIsPadding) {
      restIsPadding = OnlyPadding(chunk.data(), size);
    }
  }
  if (result == ImageLoadResult::Loaded && stopAt >= 0 && !restIsPadding) DescribeStop(stopAt);
  Close();
  if (result == ImageLoadResult::Loaded && loader.Overflowed()) result = ImageLoadResult::TooBig;
  if (hash_ && result != ImageLoadResult::ReadError) reading_.sha256 = sha.HexDigest();
  return result;
}

void ImageFile::DescribeStop(int64_t offset) {
  if (!Rewind()) return;
  ReadingStop stop;
  stop.offset = offset;
  stop.unread = reading_.fileBytes - offset - 1;
  int64_t lineStart = 0;
  Chunk chunk;
  for (int64_t base = 0; base <= offset;) {
    const int64_t n = ReadChunk(chunk.data(), chunk.size());
    if (n <= 0) return;  // the file changed under us: no position to tell
    const int64_t end = std::min(n, offset - base);
    for (int64_t i = 0; i < end; ++i) {
      if (chunk[static_cast<std::size_t>(i)] == '\n') {
        ++stop.line;
        lineStart = base + i + 1;
      }
    }
    if (offset < base + n) stop.character = chunk[static_cast<std::size_t>(offset - base)];
    base += n;
  }
  stop.column = offset - lineStart + 1;
  reading_.stop = stop;
}

}  // namespace kestrava
