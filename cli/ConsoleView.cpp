/*
 * Turns the events of one port's update into text lines on the shared output. Two events are
 * remembered for later lines: the time of the identity, from which the closing rate is counted,
 * and the last negative reply, which explains a run that ended in too many retries. Both must have
 * been delivered before the end event that uses them.
 */
#include "cli/ConsoleView.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "update/Protocol.h"

namespace kestrava::cli {
namespace {

std::string Hex(uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

}  // namespace

std::string NegativeReplyLine(const event::NegativeReply& reply) {
  // The index counts from 0, so index 2 prints as block 3.
  return "block " + std::to_string(reply.index + 1) + ": the device replied " + Hex(reply.reply) +
         ", try " + std::to_string(reply.inARow) + " of " + std::to_string(kRetryLimit);
}

std::string RefusedBlockLine(const event::NegativeReply& last, int32_t blocks) {
  return "block " + std::to_string(last.index + 1) + " of " + std::to_string(blocks) +
         " was refused " + std::to_string(last.inARow) +
         " times in a row; the device's last reply was " + Hex(last.reply) +
         " (an acknowledgement is " + Hex(kAck) + ")";
}

std::string TransferLine(int64_t bytes, double seconds) {
  // Zero seconds gives a rate of 0 instead of a division by zero. The rate is floored before
  // printing because %.0f rounds: 3825.9 would otherwise show as 3826.
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  char text[96];
  std::snprintf(text, sizeof text, "%lld bytes in %.1f s (%.0f B/s)", static_cast<long long>(bytes),
                seconds, std::floor(rate));
  return text;
}

// port is copied into the base, not moved, because prefix_ is built from it afterwards.
ConsoleView::ConsoleView(Output& output, std::string port, bool prefixed, UpdateModel& model,
                         DoneLatch* latch, const GreetingWatch* watch)
    : PortView(port, model, latch),
      output_(output),
      prefix_(prefixed ? "[" + port + "] " : ""),
      watch_(watch) {}

void ConsoleView::Note(std::string_view line, bool error) {
  output_.Line(prefix_ + std::string(line), error);
}

void ConsoleView::OnLine(std::string_view line, bool error) {
  output_.Line(prefix_ + std::string(line), error);
}

void ConsoleView::OnIdentity(const event::Connected&) {
  connectedAt_ = MonoNow();
}

void ConsoleView::OnNegativeReply(const event::NegativeReply& reply) {
  lastRefusal_ = reply;
  Note(NegativeReplyLine(reply), false);
}

void ConsoleView::AfterResultLine(const event::Finished& end) {
  if (end.result == UpdateResult::TooManyRetries) {
    Note(RefusedBlockLine(lastRefusal_, end.totalBlocks), true);
  }
  // The device never greeted, but something came: most often the line's
  // speed is not the device's.
  const int64_t noise = watch_ ? watch_->BytesBeforeGreeting() : 0;
  // An empty connectedAt_ means that no identity came; once one has, earlier noise is not worth a
  // line.
  if (!connectedAt_ && noise > 0) Note(NoGreetingText(noise), true);
}

void ConsoleView::AfterLastLine(const event::Finished& end) {
  // Counted from the greeting: the wait for the device is no part of the rate.
  if (!connectedAt_) return;
  const double seconds = std::chrono::duration<double>(MonoNow() - *connectedAt_).count();
  Note(TransferLine(end.ackedBytes, seconds), false);
}

}  // namespace kestrava::cli
