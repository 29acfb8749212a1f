// What the update engine tells its front ends: one event for each thing that
// happens, in the order it happens. The engine decides nothing about how an
// event looks; each front end does (through UpdateModel, or its own lines
// and JSON), and each decides how often it shows progress: the engine reports
// every block and throttles nothing.
//
// One update's events, in order:
//   Started, then
//     the port cannot be opened:          Finished
//     else PortOpened, then
//       no image name, or no such file:   Finished
//       else ImageOpened, then
//         the image is refused:           Finished (too big, empty, damaged)
//         else ImageLoaded, WaitingForDevice, then from the worker:
//           no greeting (or lost, or cancelled):  Finished
//           else Connected, then block by block from block 0:
//             (BlockSending, NegativeReply)*, BlockSending, BlockAcked
//           until every block is acknowledged, or the update ends inside a
//           block (after its BlockSending or its NegativeReply): Finished.
// A refusal and everything up to WaitingForDevice come from the thread that
// called StartUpdate; everything after it from the worker's thread. Finished
// is always the last event, and after it the engine touches neither the
// listener nor the update state.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "update/Protocol.h"
#include "update/UpdateResult.h"

namespace kestrava {

namespace event {

// The update command began: UPDATE is to be disabled and the log emptied.
struct Started {
  std::string port;
  std::string imagePath;
};

struct PortOpened {};

struct ImageOpened {};

// The image was loaded and its block chain checked; the worker starts next.
struct ImageLoaded {
  int32_t bytes = 0;
  int32_t blocks = 0;
};

// The worker starts, to wait for the device's greeting.
struct WaitingForDevice {};

// The greeting came and the identity record after it. `version` and
// `serial` are its bytes at 11..15 and 21..28 as the log shows them: each
// byte one character, a 0 byte left out.
struct Connected {
  IdentityRecord identity{};
  std::string version;
  std::string serial;
};

// Block `index` (from 0) is about to go out.
struct BlockSending {
  int32_t index = 0;
  int32_t offset = 0;      // its position in the image
  int32_t length = 0;      // its length, the two length bytes included
  int32_t ackedBytes = 0;  // acknowledged before it
  int32_t totalBytes = 0;  // the image's size
};

// The device answered block `index` with `reply`, not an acknowledgement:
// the `inARow`-th such answer since the last acknowledgement.
struct NegativeReply {
  int32_t index = 0;
  uint8_t reply = 0;
  int32_t inARow = 0;
};

struct BlockAcked {
  int32_t index = 0;
  int32_t ackedBytes = 0;  // including this block
  int32_t ackedBlocks = 0;
};

// The update has ended, one way or the other; always the last event.
struct Finished {
  UpdateResult result = UpdateResult::None;
  bool workerRan = false;  // false: refused by the command, nothing was sent
  int32_t ackedBytes = 0;
  int32_t ackedBlocks = 0;
  int32_t totalBytes = 0;
  int32_t totalBlocks = 0;
};

}  // namespace event

using UpdateEvent =
    std::variant<event::Started, event::PortOpened, event::ImageOpened, event::ImageLoaded,
                 event::WaitingForDevice, event::Connected, event::BlockSending,
                 event::NegativeReply, event::BlockAcked, event::Finished>;

// Receives one update's events, on the threads named above. OnEvent must not
// block for long: the worker waits for it before it goes on with the device.
class UpdateListener {
 public:
  virtual ~UpdateListener() = default;
  virtual void OnEvent(const UpdateEvent& event) = 0;
};

}  // namespace kestrava
