#include "image/HexLoader.h"

#include <array>

namespace kestrava {
namespace {

// Byte classes: 0..15 hexadecimal digit values, then the other kinds.
enum : uint8_t { kSpace = 16, kPlus, kMinus, kX, kOther };
static_assert(kOther < 32, "every class but a digit has the bit of 16 set");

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

bool HexLoader::Feed(const uint8_t* bytes, std::size_t n) {
  // The loop works on local copies of the state: a store into the image
  // bytes may alias any member, so with the members themselves the compiler
  // would store and reload all of them around every byte.
  State state = state_;
  int pending = pending_;
  int32_t size = image_.size;
  uint8_t* const data = image_.data.data();

  // Stores one item; false (and loading stops) when the buffer is full.
  const auto emit = [&](int value) {
    if (size >= kImageCapacity) {
      overflowed_ = true;
      state = State::Stopped;
      return false;
    }
    // The low 8 bits in two's complement: "-1" gives 0xFF.
    data[size++] = static_cast<uint8_t>(value & 0xFF);
    state = State::BetweenItems;
    return true;
  };
  // Handles byte `i` between items; false when it stops loading.
  const auto begin = [&](uint8_t k, std::size_t i) {
    if (k < 16) {
      pending = k;
      state = State::AfterDigit;
    } else if (k == kPlus || k == kMinus) {
      pending = (k == kMinus) ? -1 : 1;
      state = State::AfterSign;
      signAt_ = fed_ + static_cast<int64_t>(i);
    } else if (k != kSpace) {
      state = State::Stopped;
      stoppedAt_ = fed_ + static_cast<int64_t>(i);
      return false;
    }
    return true;
  };

  bool going = true;
  for (std::size_t i = 0; i < n && going; ++i) {
    // The common case first: white space and two-digit items between items.
    // Two digits in a row always make one item, whatever follows them.
    while (state == State::BetweenItems && i + 1 < n) {
      const uint8_t first = kClasses[bytes[i]];
      if (first == kSpace) {
        ++i;
        continue;
      }
      const uint8_t second = kClasses[bytes[i + 1]];
      // Both are digits only when neither has a bit above the digit values.
      if ((first | second) >= 16 || size >= kImageCapacity) break;
      data[size++] = static_cast<uint8_t>(first * 16 + second);
      i += 2;
    }
    if (i == n) break;

    const uint8_t k = kClasses[bytes[i]];
    switch (state) {
      case State::BetweenItems:
        going = begin(k, i);
        break;
      case State::AfterDigit:
        if (k < 16) {
          going = emit(pending * 16 + k);
        } else if (k == kX && pending == 0) {
          going = emit(0);  // "0x" is an item of its own, value 0
        } else {
          // A one-digit item; this byte starts whatever comes next.
          going = emit(pending) && begin(k, i);
        }
        break;
      case State::AfterSign:
        if (k >= 16) {
          state = State::Stopped;  // a sign must be followed by a digit
          stoppedAt_ = signAt_;
          going = false;
        } else {
          going = emit(pending * k);
        }
        break;
      case State::Stopped:
        going = false;
        break;
    }
  }
  state_ = state;
  pending_ = pending;
  image_.size = size;
  fed_ += static_cast<int64_t>(n);
  return going;
}

void HexLoader::Finish() {
  if (state_ == State::AfterDigit) {
    if (image_.size < kImageCapacity) {
      image_.data[static_cast<std::size_t>(image_.size++)] = static_cast<uint8_t>(pending_);
    } else {
      overflowed_ = true;
    }
  } else if (state_ == State::AfterSign) {
    stoppedAt_ = signAt_;  // nothing after the sign
  }
  state_ = State::Stopped;
}

}  // namespace kestrava
