#include "image/HexLoader.h"

#include <array>

namespace kestrava {
namespace {

// Byte classes: 0..15 hexadecimal digit values, then the other kinds.
enum : uint8_t { kSpace = 16, kPlus, kMinus, kX, kOther };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> classes{};
  for (auto& c : classes) c = kOther;
  for (int c = '0'; c <= '9'; ++c) classes[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) classes[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) classes[c] = static_cast<uint8_t>(c - 'A' + 10);
  // Exactly the C locale's white space; NUL and bytes >= 0x80 are not.
  for (int c : {'\t', '\n', '\v', '\f', '\r', ' '}) classes[c] = kSpace;
  classes['+'] = kPlus;
  classes['-'] = kMinus;
  classes['x'] = kX;
  classes['X'] = kX;
  return classes;
}

constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

}  // namespace

HexLoader::HexLoader(FirmwareImage& image) : image_(image) {
  image_.size = 0;
}

bool HexLoader::Emit(int value) {
  if (image_.size >= kImageCapacity) {
    overflowed_ = true;
    state_ = State::Stopped;
    return false;
  }
  // The low 8 bits in two's complement: "-1" gives 0xFF.
  image_.data[static_cast<std::size_t>(image_.size++)] = static_cast<uint8_t>(value & 0xFF);
  state_ = State::BetweenItems;
  return true;
}

bool HexLoader::Begin(uint8_t c) {
  const uint8_t k = kClasses[c];
  if (k < 16) {
    pending_ = k;
    state_ = State::AfterDigit;
  } else if (k == kPlus || k == kMinus) {
    pending_ = (k == kMinus) ? -1 : 1;
    state_ = State::AfterSign;
  } else if (k != kSpace) {
    state_ = State::Stopped;
    return false;
  }
  return true;
}

bool HexLoader::Feed(const uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t c = bytes[i];
    switch (state_) {
      case State::BetweenItems:
        if (!Begin(c)) return false;
        break;
      case State::AfterDigit: {
        const uint8_t k = kClasses[c];
        if (k < 16) {
          if (!Emit(pending_ * 16 + k)) return false;
        } else if (k == kX && pending_ == 0) {
          if (!Emit(0)) return false;  // "0x" is an item of its own, value 0
        } else {
          // A one-digit item; this byte starts whatever comes next.
          if (!Emit(pending_) || !Begin(c)) return false;
        }
        break;
      }
      case State::AfterSign: {
        const uint8_t k = kClasses[c];
        if (k >= 16) {
          state_ = State::Stopped;  // a sign must be followed by a digit
          return false;
        }
        if (!Emit(pending_ * k)) return false;
        break;
      }
      case State::Stopped:
        return false;
    }
  }
  return true;
}

void HexLoader::Finish() {
  if (state_ == State::AfterDigit) Emit(pending_);
  state_ = State::Stopped;
}

}  // namespace kestrava
