// libFuzzer target for the image path: the loader fed in arbitrary pieces,
// the file reader, the block chain check and the update command's decision to
// send or refuse, with the worker's block walk for the images it sends.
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
// - StartUpdate refuses exactly the images that are too big, empty or
//   damaged, and a refused image never reaches the link; an image it accepts
//   is written block by block, in order, each block in one write, and nothing
//   else.
//
// Loading is slow with all the instrumentation here (about 60 ns a byte), and
// the filler is half a megabyte: the in-memory loads resume from a loader that
// took the first kFillerBase filler items once per process, and the file is
// read (only by StartUpdate) for one input with the filler in 16.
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

#include "image/BlockChain.h"
#include "image/HexLoader.h"
#include "update/ImagePreparation.h"
#include "update/Messages.h"
#include "update/UpdateCommand.h"
#include "update/UpdateLog.h"

namespace kestrava {
namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "image fuzz: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

struct Loaded {
  Bytes bytes;
  bool overflowed = false;
};

Loaded Result(const FirmwareImage& image, const HexLoader& loader) {
  Check(image.size >= 0 && image.size <= kImageCapacity, "image size outside the buffer");
  return {Bytes(image.data.begin(), image.data.begin() + image.size), loader.Overflowed()};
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

// An in-memory link that plays a device acknowledging every block, and
// keeps every write.
class AckingLink : public SerialLink {
 public:
  bool Open(const std::string&, int32_t, int32_t) override {
    open_ = true;
    greeted_ = false;
    writes.clear();
    return true;
  }
  bool SetTimeouts(int32_t) override { return open_; }
  bool Write(const uint8_t* bytes, int32_t count) override {
    Check(open_, "write on a closed link");
    writes.emplace_back(bytes, bytes + count);
    return true;
  }
  bool Read(uint8_t* destination, int32_t count) override {
    Check(open_, "read on a closed link");
    // The greeting, then an identity record, then an acknowledgement per read.
    std::fill_n(destination, count, greeted_ ? kAck : uint8_t{'7'});
    if (!greeted_) destination[0] = kGreeting;
    greeted_ = true;
    return true;
  }
  bool Close() override {
    open_ = false;
    return true;
  }
  void Cancel() override {}
  bool IsOpen() const override { return open_; }
  LinkFault LastFault() const override { return LinkFault::None; }
  int LastSystemError() const override { return 0; }

  std::vector<Bytes> writes;  // read by the fuzzer once the worker has been joined

 private:
  bool open_ = false;
  bool greeted_ = false;
};

class LogView : public UpdateListener {
 public:
  void OnEvent(const UpdateEvent& event) override {
    for (const LogChange& change : updateLog.ChangesFor(event)) {
      log = change.replace ? change.text : log + change.text;
    }
  }
  UpdateLog updateLog;
  std::string log;
};

constexpr int kFillerBase = kImageCapacity - 255;  // filler items every filler input has

struct Fixture {
  Fixture() {
    auto owned = std::make_unique<AckingLink>();
    link = owned.get();
    state = std::make_unique<UpdateState>(std::move(owned));
    fd = memfd_create("kestrava-image-fuzz", MFD_CLOEXEC);
    if (fd < 0) Fail("memfd_create failed");
    path = "/proc/self/fd/" + std::to_string(fd);
    filler.reserve(2 * static_cast<std::size_t>(kImageCapacity));
    for (int i = 0; i < kImageCapacity; ++i) filler += "01";
    afterFiller = std::make_unique<HexLoader>(image);
    afterFiller->Feed(reinterpret_cast<const uint8_t*>(filler.data()), 2 * kFillerBase);
    filled = image;
  }
  void WriteFile(std::string_view text) const {
    if (ftruncate(fd, 0) != 0) Fail("ftruncate failed");
    if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      Fail("pwrite failed");
    }
  }
  // A loader on `image`: fresh, or where the first kFillerBase filler items left it.
  HexLoader Loader(bool withFiller) {
    if (!withFiller) return HexLoader(image);
    image = filled;
    return *afterFiller;
  }

  AckingLink* link = nullptr;          // owned by state
  std::unique_ptr<UpdateState> state;  // reused, as the programs reuse theirs
  int fd = -1;
  std::string path;
  std::string filler;
  FirmwareImage image;                     // where the loaders write
  FirmwareImage filled;                    // image after the first kFillerBase filler items
  std::unique_ptr<HexLoader> afterFiller;  // writes to image
};

Fixture& TheFixture() {
  static Fixture* fixture = new Fixture;  // kept until exit: the fuzzer never returns
  return *fixture;
}

// What StartUpdate must decide for an image loaded as `loaded`, now in `image`.
UpdateResult Expected(const Loaded& loaded, const FirmwareImage& image) {
  if (loaded.overflowed) return UpdateResult::ImageTooBig;
  switch (CheckBlockChain(image).verdict) {
    case ChainVerdict::Empty:
      return UpdateResult::ImageEmpty;
    case ChainVerdict::Damaged:
      return UpdateResult::ImageDamaged;
    case ChainVerdict::Ok:
      break;
  }
  return UpdateResult::Succeeded;
}

void CheckUpdate(Fixture& f, const Loaded& loaded, UpdateResult expected) {
  LogView view;
  UpdateState& state = *f.state;
  UpdateSettings settings;
  settings.port = "fuzz";
  settings.imagePath = f.path;
  const bool started = StartUpdate(state, settings, view);
  JoinWorker(state);
  Check(!state.port->IsOpen(), "link left open");
  Check(state.image->size == 0, "image size not reset");
  Check(state.outcome.result == expected,
        "StartUpdate's verdict differs from the loader and chain");
  Check(started == (expected == UpdateResult::Succeeded), "worker started for a refused image");
  if (!started) {
    Check(f.link->writes.empty(), "a refused image reached the link");
    Check(view.log.ends_with(MessageFor(expected)), "refusal not logged");
    return;
  }
  // Sent: block by block, in order, one write each, every byte of the image.
  Bytes sent;
  for (const Bytes& w : f.link->writes) {
    Check(w.size() >= 2 && w.size() == 2u + 256u * w[0] + w[1], "a write is not one block");
    sent.insert(sent.end(), w.begin(), w.end());
  }
  Check(sent == loaded.bytes, "the blocks sent are not the image");
  Check(state.outcome.ackedBlocks == static_cast<int32_t>(f.link->writes.size()),
        "blocks miscounted");
  Check(view.log.ends_with(msg::kSucceeded), "success not logged");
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
  // With the filler, the loaders go on from kFillerBase items: `text` is what
  // they still get, `file` the whole text.
  std::string joined;
  std::string_view text = own;
  std::string_view file = own;
  if (withFiller) {
    joined = f.filler.substr(0, 2 * static_cast<std::size_t>(kImageCapacity - data[3]));
    joined += own;
    file = joined;
    text = file.substr(2 * static_cast<std::size_t>(kFillerBase));
  }

  const Loaded whole = LoadWhole(f.Loader(withFiller), f.image, text);
  if (whole.overflowed) Check(whole.bytes.size() == kImageCapacity, "overflow before full");
  CheckChain(f.image);
  const UpdateResult expected = Expected(whole, f.image);

  const Loaded pieces = LoadInPieces(f.Loader(withFiller), f.image, text, seed, largest);
  Check(pieces.bytes == whole.bytes, "loading in pieces gives another image");
  Check(pieces.overflowed == whole.overflowed, "loading in pieces gives another overflow verdict");

  if (withFiller && (seed & 15) != 0) return 0;
  f.WriteFile(file);
  if (!withFiller) {  // with it, StartUpdate's own reading of the file has to do
    ImageFile reader;
    Check(reader.Open(f.path) == ImageOpenResult::Opened, "the image file did not open");
    const ImageLoadResult r = reader.LoadInto(f.image);
    Check(r == (whole.overflowed ? ImageLoadResult::TooBig : ImageLoadResult::Loaded),
          "reading the file gives another verdict");
    Check(Bytes(f.image.data.begin(), f.image.data.begin() + f.image.size) == whole.bytes,
          "reading the file gives another image");
  }
  CheckUpdate(f, whole, expected);
  return 0;
}
