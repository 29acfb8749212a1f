// libFuzzer target for the image path: the loader fed in arbitrary pieces,
// the file reader and the block chain check (command_fuzz.cpp takes the update
// command's decision to send or refuse; its inputs have the same form).
//
// Input: a 4-byte header, then the image text.
//   byte 0  seed for the piece sizes
//   byte 1  largest piece size - 1
//   byte 2  0xF0: the text is preceded by (kImageCapacity - byte 3) items
//           "01", so that the end of the buffer is reached and crossed: 1012
//           blocks of 259 bytes, then the rest (byte 3 = 36 leaves room for
//           one block that ends the buffer exactly)
//   byte 3  see byte 2
//
// Checked on every input:
// - loading in pieces (each in an allocation of its own exact size, so that a
//   read past a piece is caught) gives the same image and overflow verdict as
//   loading the text in one piece, and so does reading it from a file;
// - the image never holds more than kImageCapacity bytes (an index past the
//   buffer is caught by the library's bounds assertions in this build);
// - CheckBlockChain's verdict agrees with a walk over the blocks: Ok means the
//   blocks tile [0, size) exactly, Damaged means the walk runs past the end
//   at damagedAt;
// - the file reader finds image data after the place where loading stopped
//   exactly where AfterStopModel.h's plain rule does, at its line and column
//   (the files here are far below the look's bound);
//
// Loading is slow with all the instrumentation here (about 60 ns a byte), and
// the filler is half a megabyte: the in-memory loads resume from a loader that
// took the first kFillerBase filler items once per process, and the file is
// read for one input with the filler in 64.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/AfterStopModel.h"
#include "fuzz/FuzzCheck.h"
#include "image/BlockChain.h"
#include "image/HexLoader.h"
#include "image/ImageFile.h"

namespace kestrava {
namespace {

using fuzz::Check;
using fuzz::Fail;

// A load's result: where the bytes are, and whether the text overflowed.
struct Loaded {
  const FirmwareImage* image = nullptr;
  bool overflowed = false;
  int64_t stoppedAt = -1;  // in the file
};

Loaded Result(const FirmwareImage& image, const HexLoader& loader) {
  Check(image.size >= 0 && image.size <= kImageCapacity, "image size outside the buffer");
  return {&image, loader.Overflowed(), loader.StoppedAt()};
}

bool SameBytes(const FirmwareImage& a, const FirmwareImage& b) {
  return a.size == b.size && std::equal(a.data.begin(), a.data.begin() + a.size, b.data.begin());
}

Loaded LoadWhole(HexLoader loader, FirmwareImage& image, std::string_view text) {
  if (loader.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size())) loader.Finish();
  return Result(image, loader);
}

Loaded LoadInPieces(HexLoader loader, FirmwareImage& image, std::string_view text, uint32_t seed,
                    std::size_t largest) {
  bool going = true;
  std::size_t at = 0;
  while (going && at < text.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(1 + (seed >> 16) % largest, text.size() - at);
    // A piece of its own, exactly as long as it is: reading past it is caught.
    const auto piece = std::make_unique<uint8_t[]>(n);
    std::copy_n(text.data() + at, n, piece.get());
    going = loader.Feed(piece.get(), n);
    at += n;
  }
  if (going) loader.Finish();
  return Result(image, loader);
}

// An independent walk over the blocks, against CheckBlockChain's summary.
void CheckChain(const FirmwareImage& image) {
  const ChainSummary s = CheckBlockChain(image);
  if (image.size == 0) {
    Check(s.verdict == ChainVerdict::Empty && s.blocks == 0, "empty image not Empty");
    return;
  }
  Check(s.verdict != ChainVerdict::Empty, "image with bytes called Empty");
  int64_t offset = 0;
  int32_t blocks = 0, smallest = 0, largest = 0;
  while (blocks < s.blocks) {
    Check(offset + 2 <= image.size, "counted block has no length bytes");
    const int64_t length = 2 + 256 * image.data[offset] + image.data[offset + 1];
    Check(offset + length <= image.size, "counted block runs past the end");
    smallest = blocks == 0 ? static_cast<int32_t>(length)
                           : std::min(smallest, static_cast<int32_t>(length));
    largest = std::max(largest, static_cast<int32_t>(length));
    offset += length;
    ++blocks;
  }
  Check(s.smallest == smallest && s.largest == largest, "smallest or largest block wrong");
  if (s.verdict == ChainVerdict::Ok) {
    Check(offset == image.size, "Ok but the blocks do not end at the last byte");
    Check(s.damagedAt == -1, "Ok with a damage position");
    return;
  }
  Check(offset == s.damagedAt, "damage not where the walk stopped");
  const bool loneLengthByte = image.size - offset < 2;
  Check(
      loneLengthByte || offset + 2 + 256 * image.data[offset] + image.data[offset + 1] > image.size,
      "Damaged but the next block fits");
}

constexpr int kFillerBase = kImageCapacity - 255;  // filler items every filler input has

// The loads go to images of their own, so that nothing is copied per input:
// the whole text, the text in pieces and the file, each without the filler
// (from position 0) and, for the first two, with it (resuming after the
// filler items every such input has, whose bytes stay in place).
enum Load { kWhole, kPieces };

struct Fixture {
  Fixture() {
    fd = memfd_create("kestrava-image-fuzz", MFD_CLOEXEC);
    if (fd < 0) Fail("memfd_create failed");
    path = "/proc/self/fd/" + std::to_string(fd);
    filler.reserve(2 * static_cast<std::size_t>(kImageCapacity));
    for (int i = 0; i < kImageCapacity; ++i) filler += "01";
    for (int load : {kWhole, kPieces}) {
      afterFiller[load] = std::make_unique<HexLoader>(filled[load]);
      afterFiller[load]->Feed(reinterpret_cast<const uint8_t*>(filler.data()), 2 * kFillerBase);
    }
    filledSize = filled[kWhole].size;
  }
  // The file: `count` filler items, then `text`.
  void WriteFile(int count, std::string_view text) const {
    const auto fillerBytes = 2 * static_cast<std::size_t>(count);
    if (ftruncate(fd, 0) != 0) Fail("ftruncate failed");
    if (pwrite(fd, filler.data(), fillerBytes, 0) != static_cast<ssize_t>(fillerBytes) ||
        pwrite(fd, text.data(), text.size(), static_cast<off_t>(fillerBytes)) !=
            static_cast<ssize_t>(text.size())) {
      Fail("pwrite failed");
    }
  }
  FirmwareImage& Image(Load load, bool withFiller) {
    return withFiller ? filled[load] : fresh[load];
  }
  // A loader on Image(load, withFiller): fresh, or where the filler items left it.
  HexLoader Loader(Load load, bool withFiller) {
    if (!withFiller) return HexLoader(fresh[load]);
    filled[load].size = filledSize;
    return *afterFiller[load];
  }

  int fd = -1;
  std::string path;
  std::string filler;
  FirmwareImage fresh[2];
  FirmwareImage filled[2];
  std::unique_ptr<HexLoader> afterFiller[2];  // each on its filled[] image
  int32_t filledSize = 0;
  FirmwareImage fromFile;
};

Fixture& TheFixture() {
  static Fixture* fixture = new Fixture;  // kept until exit: the fuzzer never returns
  return *fixture;
}

}  // namespace
}  // namespace kestrava

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kestrava;
  if (size < 4) return 0;  // not even a header
  Fixture& f = TheFixture();
  const uint32_t seed = data[0];
  const std::size_t largest = std::size_t{data[1]} + 1;
  const bool withFiller = data[2] == 0xF0;
  const std::string_view own(reinterpret_cast<const char*>(data + 4), size - 4);
  // With the filler, the file has (kImageCapacity - byte 3) filler items
  // before the input's text; the loaders resume after kFillerBase of them and
  // get the rest as `text`.
  const int fillerItems = withFiller ? kImageCapacity - data[3] : 0;
  std::string text;
  if (withFiller)
    text = f.filler.substr(0, 2 * static_cast<std::size_t>(fillerItems - kFillerBase));
  text += own;

  const Loaded whole = LoadWhole(f.Loader(kWhole, withFiller), f.Image(kWhole, withFiller), text);
  if (whole.overflowed) Check(whole.image->size == kImageCapacity, "overflow before full");
  CheckChain(*whole.image);

  const Loaded pieces = LoadInPieces(f.Loader(kPieces, withFiller), f.Image(kPieces, withFiller),
                                     text, seed, largest);
  Check(SameBytes(*pieces.image, *whole.image), "loading in pieces gives another image");
  Check(pieces.overflowed == whole.overflowed, "loading in pieces gives another overflow verdict");

  // Reading the filler from a file takes milliseconds: one such input in 64,
  // the first one always (so that a saved input replays). Counted here, not
  // taken from the input: the fuzzer would learn to pass every one of them.
  static unsigned fillerInputs = 0;
  if (withFiller && fillerInputs++ % 64 != 0) return 0;
  f.WriteFile(fillerItems, own);
  ImageFile reader;
  Check(reader.Open(f.path) == ImageOpenResult::Opened, "the image file did not open");
  const ImageLoadResult r = reader.LoadInto(f.fromFile);
  Check(r == (whole.overflowed ? ImageLoadResult::TooBig : ImageLoadResult::Loaded),
        "reading the file gives another verdict");
  Check(SameBytes(f.fromFile, *whole.image), "reading the file gives another image");

  // A loader that resumed after the filler counts the filler's characters too.
  const int64_t stop = whole.stoppedAt;
  const std::string file =
      f.filler.substr(0, 2 * static_cast<std::size_t>(fillerItems)) + std::string(own);
  const auto expected = fuzz::DataAfterStop(file, stop);
  const ImageReading& reading = reader.Reading();
  Check(whole.overflowed || (reading.readToEnd && !reading.lookCutShort),
        "a small file not read to its end");
  Check(reading.dataAfterStop.has_value() == expected.has_value(),
        "image data after the stop found where there is none, or missed");
  if (expected) {
    Check(reading.stop && reading.stop->offset == stop, "the stop not told where it is");
    Check(reading.dataAfterStop->offset == expected->offset &&
              reading.dataAfterStop->line == expected->line &&
              reading.dataAfterStop->column == expected->column,
          "image data after the stop told at another place");
  }
  return 0;
}
