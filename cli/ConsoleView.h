// The update's log on a terminal or in a pipe: each log line on standard
// output with "\n" for "\r\n", led by "[port] " when several ports run. It
// tells more than the window's log, on lines of its own: each negative reply
// ("block 3: the device replied 0x15, try 2 of 30"), the block and the last
// reply after "Too many retries!", the bytes that came without a greeting,
// and how much went how fast ("3060 bytes in 0.8 s (3825 B/s)").
#pragma once

#include <optional>

#include "cli/GreetingWatch.h"
#include "cli/Output.h"
#include "cli/PortView.h"

namespace kestrava::cli {

class ConsoleView final : public PortView {
 public:
  // `watch` (null: none) is the port's link, read for the bytes that came
  // without a greeting; it outlives the view.
  ConsoleView(Output& output, std::string port, bool prefixed, UpdateModel& model, DoneLatch* latch,
              const GreetingWatch* watch);

  // A line of this port's own, e.g. why the port could not be opened.
  void Note(std::string_view line, bool error);

 protected:
  void OnLine(std::string_view line, bool error) override;
  void OnIdentity(const event::Connected& device) override;
  void OnNegativeReply(const event::NegativeReply& reply) override;
  void AfterResultLine(const event::Finished& end) override;
  void AfterLastLine(const event::Finished& end) override;

 private:
  Output& output_;
  const std::string prefix_;
  const GreetingWatch* const watch_;
  // Only the thread that delivers the events touches these.
  std::optional<MonoTime> connectedAt_;
  event::NegativeReply lastRefusal_{};
};

// "block 3: the device replied 0x15, try 2 of 30" (blocks counted from 1).
std::string NegativeReplyLine(const event::NegativeReply& reply);

// "block 3 of 64 was refused 30 times in a row; the device's last reply was
// 0x15 (an acknowledgement is 0x11)"
std::string RefusedBlockLine(const event::NegativeReply& last, int32_t blocks);

// "3060 bytes in 0.8 s (3825 B/s)"
std::string TransferLine(int64_t bytes, double seconds);

}  // namespace kestrava::cli
