// libFuzzer target for the update command's decision to send or refuse an
// image file, in memory: the file is a memfd, the device an in-memory link
// that acknowledges every block.
//
// Input: the image fuzzer's (image_fuzz.cpp): a 4-byte header, then the
// image text. Bytes 0 and 1 are not used here; byte 2 = 0xF0 puts
// (kImageCapacity - byte 3) items "01" before the text, so that images too
// big and images that end the buffer exactly are reached (for one such
// input in 64).
//
// Checked on every input, against the loader (fed the whole text in memory)
// and the block chain check:
// - StartUpdate refuses exactly the images that are too big, empty or
//   damaged (their chain, or image data after the place where loading
//   stopped, by AfterStopModel.h's plain rule), with the refusal as the log's
//   last line, and a refused image never reaches the link;
// - an image it accepts is written block by block, in order, each block in
//   one write, every byte of the image and nothing else, and the update
//   succeeds;
// - the link is closed and the image size reset afterwards either way.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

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
#include "update/Messages.h"
#include "update/ResultMessages.h"
#include "update/UpdateCommand.h"
#include "update/UpdateLog.h"

namespace kestrava {
namespace {

using Bytes = std::vector<uint8_t>;

using fuzz::Check;
using fuzz::Fail;

struct Loaded {
  Bytes bytes;
  bool overflowed = false;
  int64_t stoppedAt = -1;  // in the file
};

Loaded Result(const FirmwareImage& image, const HexLoader& loader) {
  Check(image.size >= 0 && image.size <= kImageCapacity, "image size outside the buffer");
  return {Bytes(image.data.begin(), image.data.begin() + image.size), loader.Overflowed(),
          loader.StoppedAt()};
}

Loaded LoadWhole(HexLoader loader, FirmwareImage& image, std::string_view text) {
  if (loader.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size())) loader.Finish();
  return Result(image, loader);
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
  bool IsOpen() const override { return open_; }
  void Cancel() override {}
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

// What StartUpdate must decide for an image loaded as `loaded`, now in
// `image`, from `file` where loading stopped at `stop` (-1: it did not).
UpdateResult Expected(const Loaded& loaded, const FirmwareImage& image, std::string_view file,
                      int64_t stop) {
  if (loaded.overflowed) return UpdateResult::ImageTooBig;
  switch (CheckBlockChain(image).verdict) {
    case ChainVerdict::Empty:
      return UpdateResult::ImageEmpty;
    case ChainVerdict::Damaged:
      return UpdateResult::ImageDamaged;
    case ChainVerdict::Ok:
      break;
  }
  if (fuzz::DataAfterStop(file, stop)) return UpdateResult::ImageDamaged;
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

// StartUpdate starts a worker thread per accepted image. AddressSanitizer
// clears the shadow of a thread's whole stack when it ends (1 MiB for the
// default 8 MiB stack): with a small default stack that costs next to
// nothing. The worker needs a few kilobytes.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kestrava;
  if (size < 4) return 0;  // not even a header
  Fixture& f = TheFixture();
  const bool withFiller = data[2] == 0xF0;
  // StartUpdate reads the filler from the file, which takes milliseconds:
  // one such input in 64 goes on, the first one always (so that a saved
  // input replays). Counted here, not taken from the input: the fuzzer would
  // learn to pass every one of them.
  static unsigned fillerInputs = 0;
  if (withFiller && fillerInputs++ % 64 != 0) return 0;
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
  // A loader that resumed after the filler counts the filler's characters too.
  const int64_t stop = whole.stoppedAt;
  const UpdateResult expected = Expected(whole, f.image, file, stop);
  f.WriteFile(file);
  CheckUpdate(f, whole, expected);
  return 0;
}
