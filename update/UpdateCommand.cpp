#include "update/UpdateCommand.h"

#include "update/ImagePreparation.h"
#include "update/Messages.h"
#include "update/UpdateWorker.h"

namespace kestrava {
namespace {

bool Refuse(UpdateState& state, UpdateView& view, UpdateResult why) {
  view.AppendLog(MessageFor(why));
  state.port->Close();  // harmless when it was never opened
  state.result = why;
  view.SetUpdateEnabled(true);
  return false;
}

}  // namespace

bool StartUpdate(UpdateState& state, UpdateView& view, const std::string& portName,
                 const std::string& imagePath) {
  view.SetUpdateEnabled(false);
  JoinWorker(state);  // the previous worker has made its last change already
  view.ReplaceLog("");
  state.portName = portName;
  if (!state.port->Open(state.portName, kBaudRate, state.timings.connectTimeoutMs)) {
    view.AppendLog(msg::kPortBusy);
    state.result = UpdateResult::PortUnavailable;
    view.SetUpdateEnabled(true);
    return false;
  }
  view.AppendLog(msg::kPortOpen);

  if (const UpdateResult why = OpenImage(state.imageFile, imagePath); why != UpdateResult::None) {
    return Refuse(state, view, why);
  }
  view.AppendLog(msg::kFileOpen);
  // Images that cannot be right are refused before the device hears anything.
  if (const UpdateResult why = LoadImage(state.imageFile, state.image); why != UpdateResult::None) {
    state.image.size = 0;
    return Refuse(state, view, why);
  }
  view.AppendLog(msg::kWaiting);

  view.SetProgressRange(0, state.image.size);
  view.SetPercentText("0%");
  state.result = UpdateResult::None;
  state.workerThread = std::thread(UpdateWorker, std::ref(state), std::ref(view));
  return true;
}

void JoinWorker(UpdateState& state) {
  if (state.workerThread.joinable()) state.workerThread.join();
}

}  // namespace kestrava
