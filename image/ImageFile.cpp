// What ImageFile does the same on every system: the file is fed to the
// loader a chunk at a time; ImageFilePosix.cpp and ImageFileWin32.cpp open,
// read, rewind and close it.
#include "image/ImageFile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "image/AfterStopLook.h"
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
  int64_t readUpTo = -1;      // once it stopped: how far the file is read at most
  bool restIsPadding = true;  // from stopAt on, as far as read
  AfterStopLook look;         // from the byte after stopAt
  for (;;) {
    // Past a stop only what is still wanted, and never more than the bound:
    // a huge file (a sparse one of 4 GiB) must not keep anyone waiting.
    if (!loading && (reading_.fileBytes >= readUpTo || (!describe_ && !hash_ && look.Decided()))) {
      break;
    }
    const int64_t n = ReadChunk(chunk.data(), chunk.size());
    if (n < 0) {
      result = ImageLoadResult::ReadError;
      break;
    }
    if (n == 0) {
      reading_.readToEnd = true;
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
    std::size_t after = 0;  // where the bytes past the stop begin in this chunk
    if (loading) {
      if (loader.Feed(chunk.data(), size)) continue;
      loading = false;
      readUpTo = reading_.fileBytes + ImageReading::kLookPastStop;
      stopAt = loader.StoppedAt();
      // A full buffer: the image is refused as too big; only the hash may want more.
      if (stopAt < 0) {
        if (!hash_) break;
        continue;
      }
      // The stop may be at a sign that ended the previous chunk: then the
      // bytes after it begin this one.
      after = static_cast<std::size_t>(stopAt + 1 - base);
      restIsPadding = stopAt >= base && IsPadding(chunk[after - 1]);
      if (stopAt >= base) look.StoppedAt(chunk[after - 1]);
    }
    if (stopAt < 0) continue;
    if (restIsPadding) restIsPadding = OnlyPadding(chunk.data() + after, size - after);
    if (!look.Decided()) look.Feed(chunk.data() + after, size - after);
  }
  if (result == ImageLoadResult::Loaded && stopAt >= 0) {
    reading_.lookCutShort = !look.Decided() && !reading_.readToEnd;
    if (look.DataAt() >= 0) reading_.dataAfterStop = TextPlace{stopAt + 1 + look.DataAt(), 0, 0};
    if (describe_ && !(restIsPadding && reading_.readToEnd)) DescribeStop(stopAt, look);
  }
  Close();
  if (result == ImageLoadResult::Loaded && loader.Overflowed()) result = ImageLoadResult::TooBig;
  if (hash_ && result != ImageLoadResult::ReadError && reading_.readToEnd) {
    reading_.sha256 = sha.HexDigest();
  }
  return result;
}

void ImageFile::DescribeStop(int64_t offset, const AfterStopLook& look) {
  ReadingStop stop;
  stop.offset = offset;
  stop.unread = reading_.fileBytes - offset - 1;
  stop.unreadIsAtLeast = !reading_.readToEnd;
  if (!Rewind()) return;
  LineCounter lines;
  Chunk chunk;
  for (int64_t base = 0; base <= offset;) {
    const int64_t n = ReadChunk(chunk.data(), chunk.size());
    if (n <= 0) return;  // the file changed under us: no position to tell
    const int64_t end = std::min(n, offset - base);
    for (int64_t i = 0; i < end; ++i) lines.Take(chunk[static_cast<std::size_t>(i)], base + i);
    if (offset < base + n) stop.character = chunk[static_cast<std::size_t>(offset - base)];
    base += n;
  }
  stop.line = lines.Breaks() + 1;
  stop.column = offset - lines.LineStart() + 1;
  reading_.stop = stop;
  if (auto& data = reading_.dataAfterStop) {
    data->line = stop.line + look.LineBreaks();
    data->column = data->offset - (offset + 1 + look.DataLineStart()) + 1;
  }
}

std::optional<TextPlace> ImageFile::PlaceOfImageByte(int32_t index) {
  const auto image = std::make_unique<FirmwareImage>();
  HexLoader loader(*image);
  LineCounter lines;
  int64_t itemStart = 0;  // of the item being read
  bool between = true;    // the next byte that is not white space begins an item
  std::optional<TextPlace> place;
  const auto found = [&](int32_t before) {
    if (image->size > before && before == index) {
      place = TextPlace{itemStart, 0, 0};
      return true;
    }
    return false;
  };
  Chunk chunk;
  int64_t base = 0;
  bool going = true;
  while (going && !place) {
    const int64_t n = ReadChunk(chunk.data(), chunk.size());
    if (n <= 0) {
      const int32_t before = image->size;
      if (n == 0 && going) loader.Finish();
      found(before);
      break;
    }
    for (int64_t i = 0; i < n && going; ++i) {
      const uint8_t c = chunk[static_cast<std::size_t>(i)];
      const int64_t at = base + i;
      const bool space = c == ' ' || (c >= '\t' && c <= '\r');
      if (between && !space) {
        itemStart = at;
        between = false;
      }
      const int32_t before = image->size;
      going = loader.Feed(&c, 1);
      if (found(before)) break;
      if (image->size > before) {
        // A digit or the x of "0x" ends its own item; any other byte ended a
        // one-digit item before it and may begin the next one (a sign).
        const bool ownsByte = std::isxdigit(c) || c == 'x' || c == 'X';
        between = ownsByte || space;
        if (!between) itemStart = at;
      }
      lines.Take(c, at);
    }
    base += n;
  }
  Close();
  // The lines were counted up to the byte that completed the item, which
  // is on the item's line (an item holds no white space).
  if (place) {
    place->line = lines.Breaks() + 1;
    place->column = place->offset - lines.LineStart() + 1;
  }
  return place;
}

}  // namespace kestrava
