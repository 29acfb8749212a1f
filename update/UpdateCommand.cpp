#include "update/UpdateCommand.h"

#include "image/BlockChain.h"
#include "image/ImageFile.h"
#include "update/ImagePreparation.h"
#include "update/UpdateWorker.h"

namespace kestrava {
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

}  // namespace

bool StartUpdate(UpdateState& state, const UpdateSettings& settings, UpdateListener& listener) {
  JoinWorker(state);  // the previous worker has sent its last event already
  state.settings = settings;
  state.outcome = UpdateOutcome{};
  listener.OnEvent(event::Started{settings.port, settings.imagePath});
  if (!state.port->Open(settings.port, kBaudRate, settings.timings.connectTimeoutMs)) {
    state.outcome.portError = state.port->LastSystemError();
    return Refuse(state, listener, UpdateResult::PortUnavailable);
  }
  listener.OnEvent(event::PortOpened{});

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
  state.outcome.totalBytes = state.image->size;
  state.outcome.totalBlocks = chain.blocks;
  listener.OnEvent(event::ImageLoaded{state.image->size, chain.blocks});
  listener.OnEvent(event::WaitingForDevice{});

  state.workerThread = std::thread(UpdateWorker, std::ref(state), std::ref(listener));
  return true;
}

void CancelUpdate(UpdateState& state) {
  state.port->Cancel();
}

void JoinWorker(UpdateState& state) {
  if (state.workerThread.joinable()) state.workerThread.join();
}

}  // namespace kestrava
