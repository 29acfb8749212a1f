#include "sim/Fleet.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

namespace kestrava::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(10);

// One device of the schedule, in whichever round it is.
struct Member {
  const FleetDevice* plan = nullptr;
  int round = 0;                  // arrivals so far
  Clock::time_point nextArrival;  // while not here
  Clock::time_point arrivedAt;
  std::optional<Clock::time_point> leaveAt;  // once the host is done with it
  std::unique_ptr<DeviceSimulator> device;   // while here
  std::string link;
};

int EndedSessionCount(const DeviceSimulator& device) {
  return static_cast<int>(device.EndedSessions().size());
}

}  // namespace

Fleet::Fleet(std::string folder, std::vector<FleetDevice> devices)
    : folder_(std::move(folder)), devices_(std::move(devices)) {}

bool Fleet::Run(const std::function<void(const FleetReport&)>& report, std::string* error) {
  const Clock::time_point start = Clock::now();
  std::vector<Member> members;
  for (const FleetDevice& plan : devices_) {
    Member& m = members.emplace_back();
    m.plan = &plan;
    m.nextArrival = start + std::chrono::milliseconds(plan.arriveMs);
    m.link = folder_ + "/" + plan.slot;
  }

  auto leave = [&](Member& m) {
    // As udev does it: the link goes with the device, and the line hangs up.
    ::unlink(m.link.c_str());
    m.device->Unplug();
    FleetReport r;
    r.slot = m.plan->slot;
    r.serial = m.plan->script.serial;
    r.arrived = false;
    r.port = m.device->PortPath();
    r.sessions = EndedSessionCount(*m.device);
    for (const ReceivedBlock& b : m.device->Blocks()) {
      r.blocksAcknowledged += b.answered && b.reply == kAck;
    }
    r.accepted = m.device->Accepted();
    m.device.reset();
    m.nextArrival = Clock::now() + std::chrono::milliseconds(m.plan->againAfterMs);
    report(r);
  };

  for (;;) {
    const Clock::time_point now = Clock::now();
    bool anyLeft = false;  // a device that is here or will come
    for (Member& m : members) {
      if (m.device) {
        anyLeft = true;
        const bool timeUp = m.plan->leaveAfterMs >= 0 &&
                            now - m.arrivedAt >= std::chrono::milliseconds(m.plan->leaveAfterMs);
        // A session's end is not timed by the simulator: the stay counts
        // from when the end is first seen here.
        if (m.plan->stayMs >= 0 && !m.leaveAt && !m.device->EndedSessions().empty()) {
          m.leaveAt = now + std::chrono::milliseconds(m.plan->stayMs);
        }
        if (stop_ || timeUp || (m.leaveAt && now >= *m.leaveAt)) leave(m);
        continue;
      }
      if (stop_ || m.round >= m.plan->rounds) continue;
      anyLeft = true;
      if (now < m.nextArrival) continue;
      m.device = std::make_unique<DeviceSimulator>(m.plan->script);
      if (!m.device->Start(error)) return false;
      if (::symlink(m.device->PortPath().c_str(), m.link.c_str()) != 0) {
        *error = "cannot create " + m.link + ": " + std::strerror(errno);
        return false;
      }
      ++m.round;
      m.arrivedAt = Clock::now();
      m.leaveAt.reset();
      FleetReport r;
      r.slot = m.plan->slot;
      r.serial = m.plan->script.serial;
      r.port = m.device->PortPath();
      report(r);
    }
    if (!anyLeft) return true;
    std::this_thread::sleep_for(kTick);
  }
}

}  // namespace kestrava::sim
