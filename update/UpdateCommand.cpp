#include "update/UpdateCommand.h"

#include <algorithm>

#include "image/BlockChain.h"
#include "image/ImageFile.h"
#include "update/ImagePreparation.h"
#include "update/UpdateWorker.h"

namespace kestrava {

// The one place that starts a state's worker thread and waits for it.
class UpdateRunner {
 public:
  static void Start(UpdateState& state, const UpdateTimings& timings, UpdateListener& listener) {
    state.running_ = true;
    state.worker_ = std::thread([&state, timings, &listener] {
      const event::Finished finished = UpdateWorker(state, timings, listener);
      state.running_ = false;
      // Last: from here on the next update may start.
      listener.OnEvent(finished);
    });
  }

  static void Join(UpdateState& state) {
    if (state.worker_.joinable()) state.worker_.join();
  }
};

namespace {

bool Refuse(UpdateState& state, UpdateListener& listener, UpdateResult why) {
  state.port->Close();  // harmless when it was never opened
  state.image->size = 0;
  state.outcome.result = why;
  event::Finished finished;
  finished.result = why;
  listener.OnEvent(finished);
  return false;
}

// Started, then the port: true when it is open.
bool OpenPort(UpdateState& state, const UpdateSettings& settings, UpdateListener& listener) {
  JoinWorker(state);  // the previous worker has sent its last event already
  state.outcome = UpdateOutcome{};
  listener.OnEvent(event::Started{settings.port, settings.imagePath});
  if (settings.refusePort) {
    if (auto refusal = settings.refusePort(settings.port)) {
      state.outcome.portRefusal = std::move(*refusal);
      return Refuse(state, listener, UpdateResult::PortUnavailable);
    }
  }
  if (!state.port->Open(settings.port, settings.baud, settings.timings.connectTimeoutMs)) {
    state.outcome.portError = state.port->LastSystemError();
    return Refuse(state, listener, UpdateResult::PortUnavailable);
  }
  listener.OnEvent(event::PortOpened{});
  return true;
}

// The image in state.image is loaded and its chain holds: on to the device.
bool StartWorker(UpdateState& state, const UpdateTimings& timings, const ChainSummary& chain,
                 UpdateListener& listener) {
  state.outcome.totalBytes = state.image->size;
  state.outcome.totalBlocks = chain.blocks;
  listener.OnEvent(event::ImageLoaded{state.image->size, chain.blocks});
  listener.OnEvent(event::WaitingForDevice{});

  UpdateRunner::Start(state, timings, listener);
  return true;
}

}  // namespace

bool StartUpdate(UpdateState& state, const UpdateSettings& settings, UpdateListener& listener) {
  if (!OpenPort(state, settings, listener)) return false;

  ImageFile file;
  if (const UpdateResult why = OpenImage(file, settings.imagePath); why != UpdateResult::None) {
    return Refuse(state, listener, why);
  }
  listener.OnEvent(event::ImageOpened{});
  // Images that cannot be right are refused before the device hears anything.
  ChainSummary chain;
  if (const UpdateResult why = LoadImage(file, *state.image, &chain); why != UpdateResult::None) {
    return Refuse(state, listener, why);
  }
  return StartWorker(state, settings.timings, chain, listener);
}

bool StartUpdate(UpdateState& state, const UpdateSettings& settings, const FirmwareImage& image,
                 UpdateListener& listener) {
  if (!OpenPort(state, settings, listener)) return false;
  listener.OnEvent(event::ImageOpened{});
  std::copy_n(image.data.begin(), image.size, state.image->data.begin());
  state.image->size = image.size;
  const ChainSummary chain = CheckBlockChain(*state.image);
  switch (chain.verdict) {
    case ChainVerdict::Ok:
      break;
    case ChainVerdict::Empty:
      return Refuse(state, listener, UpdateResult::ImageEmpty);
    case ChainVerdict::Damaged:
      return Refuse(state, listener, UpdateResult::ImageDamaged);
  }
  return StartWorker(state, settings.timings, chain, listener);
}

bool IdentifyDevice(UpdateState& state, const UpdateSettings& settings, UpdateListener& listener) {
  JoinWorker(state);
  state.outcome = UpdateOutcome{};
  if (!state.port->Open(settings.port, settings.baud, settings.timings.connectTimeoutMs)) {
    state.outcome.portError = state.port->LastSystemError();
    state.outcome.result = UpdateResult::PortUnavailable;
    return false;
  }
  listener.OnEvent(event::PortOpened{});
  listener.OnEvent(event::WaitingForDevice{});
  const ConnectResult connected = ConnectToDevice(*state.port, settings.timings, state.identity);
  state.port->Close();
  switch (connected) {
    case ConnectResult::Connected:
      state.outcome.device = DescribeIdentity(state.identity);
      listener.OnEvent(*state.outcome.device);
      return true;
    case ConnectResult::NoDevice:
      state.outcome.result = UpdateResult::NoDevice;
      return false;
    case ConnectResult::Disconnected:
      state.outcome.result = UpdateResult::Disconnected;
      return false;
    case ConnectResult::Cancelled:
      state.outcome.result = UpdateResult::Cancelled;
      return false;
  }
  return false;
}

void CancelUpdate(UpdateState& state) {
  state.port->Cancel();
}

void JoinWorker(UpdateState& state) {
  UpdateRunner::Join(state);
}

}  // namespace kestrava
