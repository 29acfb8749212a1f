#include "update/UpdateState.h"

#include "serial/ComPort.h"

namespace kestrava {

UpdateState::UpdateState(std::unique_ptr<SerialLink> link) : port(std::move(link)) {}

UpdateState::UpdateState() : UpdateState(std::make_unique<ComPort>()) {}

UpdateState::~UpdateState() {
  if (workerThread.joinable()) {
    port->Cancel();
    workerThread.join();
  }
}

}  // namespace kestrava
