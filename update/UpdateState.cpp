/*
 * Ties the worker thread's life to the state's: destruction cancels the link, then joins, before
 * any member goes.
 */
#include "update/UpdateState.h"

namespace kestrava {

UpdateState::UpdateState(std::unique_ptr<SerialLink> link) : port(std::move(link)) {}

UpdateState::~UpdateState() {
  if (worker_.joinable()) {
    port->Cancel();
    worker_.join();
  }
}

bool IsUpdateRunning(const UpdateState& state) {
  return state.running_.load();
}

}  // namespace kestrava
