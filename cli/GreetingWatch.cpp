/*
 * Counts, on the way through the wrapped link, the bytes read before the first kGreeting.
 */
#include "cli/GreetingWatch.h"

#include <string>

#include "update/Protocol.h"

namespace kestrava::cli {

bool GreetingWatch::Open(const std::string& portName, int32_t baudRate, int32_t timeoutMs) {
  // Reset before opening, so a reopened port starts from zero.
  before_.store(0, std::memory_order_relaxed);
  greeted_ = false;
  return link_->Open(portName, baudRate, timeoutMs);
}

bool GreetingWatch::Read(uint8_t* destination, int32_t count) {
  const bool read = link_->Read(destination, count);
  if (!read || greeted_) return read;
  int32_t noise = 0;
  while (noise < count && destination[noise] != kGreeting) ++noise;
  // With the greeting at index 3 of 5 bytes, 3 are added and later reads add nothing.
  greeted_ = noise < count;
  if (noise > 0) before_.fetch_add(noise, std::memory_order_relaxed);
  return read;
}

std::string NoGreetingText(int64_t bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
         " arrived but no greeting: is the baud rate right?";
}

}  // namespace kestrava::cli
