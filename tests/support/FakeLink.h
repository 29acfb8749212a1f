// A scripted device behind the SerialLink interface, in memory: for the
// update engine's tests on Windows, where there is no serial port to test
// against, and for fuzzing the device side. It plays the device side of the
// protocol in-process: what the device says once the port is open (noise,
// greeting, identity, pauses, a hang-up), then what it does after each block
// written. Time-outs are virtual: a read that runs out of bytes fails at once
// with Timeout and advances the link's own clock by the time it would have
// waited. Every operation of the host is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial/SerialLink.h"

namespace kestrava::testing {

class FakeLink : public SerialLink {
 public:
  // One step of what the device sends: a byte, a pause that makes the read
  // reaching it time out, or a hang-up (every later operation fails as Lost).
  struct Piece {
    enum class Kind { Byte, Pause, HangUp };
    Kind kind = Kind::Byte;
    uint8_t byte = 0;
  };
  using Stream = std::vector<Piece>;
  static Stream BytesOf(const std::vector<uint8_t>& bytes) {
    Stream s;
    for (uint8_t b : bytes) s.push_back({Piece::Kind::Byte, b});
    return s;
  }

  // What the device does after a block has been written to it.
  struct Reply {
    Stream pieces;
  };
  static Reply Ack() { return {BytesOf({0x11})}; }
  static Reply Nak(uint8_t byte = 0x00) { return {BytesOf({byte})}; }
  static Reply Silence() { return {}; }
  static Reply HangUp() { return {{{Piece::Kind::HangUp, 0}}}; }

  struct Script {
    int openError = 0;                     // not 0: Open fails with this system error
    std::vector<uint8_t> atOpen;           // given to the host's reads once it opened,
    Stream thenAtOpen;                     // followed by these
    bool hangUpAfterOpenBytes = false;     // the link is lost once those have been read
    std::deque<Reply> replies;             // one per block written
    bool hangUpWhenRepliesRunOut = false;  // else an acknowledgement per block
    int hangUpAtWrite = -1;                // this write (from 0) fails as a lost link
    // > 0: after this many reads in a row time out with nothing left to give,
    // the device is gone (the link is lost): an endless silence ends.
    int lostAfterIdleReads = 0;
    // > 0: every operation after this many fails as Lost and Overrun() is
    // true: a host that never stops is caught instead of spinning.
    int64_t operationLimit = 0;
    // A time-out also sleeps a real millisecond, so that a caller retrying
    // until a deadline of the real clock does not spin.
    bool pauseOnTimeout = true;
  };

  // One operation of the host, in order.
  struct Event {
    enum class Kind { Write, Read };
    Kind kind = Kind::Write;
    std::vector<uint8_t> bytes;  // written, or read (also when the read failed)
    LinkFault fault = LinkFault::None;
  };

  explicit FakeLink(Script script) : script_(std::move(script)) {}

  bool Open(const std::string& portName, int32_t baudRate, int32_t timeoutMs) override {
    std::lock_guard lock(mutex_);
    if (open_) return Fail(LinkFault::OpenFailed, 1);
    if (script_.openError != 0) return Fail(LinkFault::OpenFailed, script_.openError);
    open_ = true;
    openedAs_ = portName;
    baudRate_ = baudRate;
    timeoutMs_ = timeoutMs;
    timeouts_.push_back(timeoutMs);
    incoming_.clear();
    for (uint8_t b : script_.atOpen) incoming_.push_back({Piece::Kind::Byte, b});
    incoming_.insert(incoming_.end(), script_.thenAtOpen.begin(), script_.thenAtOpen.end());
    if (script_.hangUpAfterOpenBytes) incoming_.push_back({Piece::Kind::HangUp, 0});
    lost_ = false;
    cancelled_ = false;
    return Succeed();
  }

  bool SetTimeouts(int32_t timeoutMs) override {
    std::lock_guard lock(mutex_);
    if (!open_) return Fail(LinkFault::NotOpen, 1);
    if (timeoutMs < 0) return Fail(LinkFault::BadArgument, 1);
    if (cancelled_) return Fail(LinkFault::Cancelled, 995);
    timeoutMs_ = timeoutMs;
    timeouts_.push_back(timeoutMs);
    return Succeed();
  }

  bool Write(const uint8_t* bytes, int32_t count) override {
    std::lock_guard lock(mutex_);
    if (!open_) return Fail(LinkFault::NotOpen, 1);
    if (count < 0) return Fail(LinkFault::BadArgument, 1);
    if (cancelled_) return Fail(LinkFault::Cancelled, 995);
    Event& event = Record(Event::Kind::Write);
    event.bytes.assign(bytes, bytes + count);
    if (OverLimit() || lost_ || writes_ == script_.hangUpAtWrite) {
      lost_ = true;
      return Lose(event);
    }
    ++writes_;
    written_.push_back(event.bytes);
    if (!script_.replies.empty()) {
      const Reply& reply = script_.replies.front();
      incoming_.insert(incoming_.end(), reply.pieces.begin(), reply.pieces.end());
      script_.replies.pop_front();
    } else if (script_.hangUpWhenRepliesRunOut) {
      incoming_.push_back({Piece::Kind::HangUp, 0});
    } else {
      incoming_.push_back({Piece::Kind::Byte, 0x11});
    }
    return Succeed();
  }

  bool Read(uint8_t* destination, int32_t count) override {
    {
      std::lock_guard lock(mutex_);
      if (!open_) return Fail(LinkFault::NotOpen, 1);
      if (count < 0) return Fail(LinkFault::BadArgument, 1);
      if (cancelled_) return Fail(LinkFault::Cancelled, 995);
      Event& event = Record(Event::Kind::Read);
      if (OverLimit()) lost_ = true;
      int32_t got = 0;
      bool paused = false;
      while (got < count && !lost_ && !incoming_.empty() && !paused) {
        const Piece piece = incoming_.front();
        incoming_.pop_front();
        if (piece.kind == Piece::Kind::Byte) destination[got++] = piece.byte;
        if (piece.kind == Piece::Kind::Pause) paused = true;
        if (piece.kind == Piece::Kind::HangUp) lost_ = true;
      }
      event.bytes.assign(destination, destination + got);
      if (got == count) {
        idleReads_ = 0;
        return Succeed();
      }
      if (lost_) return Lose(event);
      idleReads_ = (got == 0 && !paused) ? idleReads_ + 1 : 0;
      if (script_.lostAfterIdleReads > 0 && idleReads_ >= script_.lostAfterIdleReads) {
        return Lose(event);
      }
      // The longest a real read could have waited: T per byte and T more.
      elapsedMs_ += int64_t{timeoutMs_} * (count - got + 1);
      event.fault = LinkFault::Timeout;
      Fail(LinkFault::Timeout, 1460);
      if (!script_.pauseOnTimeout) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  }

  bool Close() override {
    std::lock_guard lock(mutex_);
    if (open_) ++closes_;
    open_ = false;
    Succeed();
    return true;
  }

  // Takes effect at the next call: no call of this link waits for real.
  void Cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }

  bool IsOpen() const override {
    std::lock_guard lock(mutex_);
    return open_;
  }
  LinkFault LastFault() const override {
    std::lock_guard lock(mutex_);
    return fault_;
  }
  int LastSystemError() const override {
    std::lock_guard lock(mutex_);
    return systemError_;
  }

  // What the host did.
  std::vector<std::vector<uint8_t>> Written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::vector<Event> History() const {
    std::lock_guard lock(mutex_);
    return history_;
  }
  std::string OpenedAs() const {
    std::lock_guard lock(mutex_);
    return openedAs_;
  }
  int32_t BaudRate() const {
    std::lock_guard lock(mutex_);
    return baudRate_;
  }
  std::vector<int32_t> Timeouts() const {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }
  int Closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }
  // The virtual time the host's reads spent waiting, in milliseconds.
  int64_t ElapsedMs() const {
    std::lock_guard lock(mutex_);
    return elapsedMs_;
  }
  bool Overrun() const {
    std::lock_guard lock(mutex_);
    return overrun_;
  }

 private:
  Event& Record(Event::Kind kind) {
    history_.push_back({kind, {}, LinkFault::None});
    return history_.back();
  }
  bool OverLimit() {
    if (script_.operationLimit > 0 &&
        static_cast<int64_t>(history_.size()) > script_.operationLimit) {
      overrun_ = true;
    }
    return overrun_;
  }
  bool Lose(Event& event) {
    lost_ = true;
    event.fault = LinkFault::Lost;
    return Fail(LinkFault::Lost, 21);
  }
  bool Fail(LinkFault fault, int error) {
    fault_ = fault;
    systemError_ = error;
    return false;
  }
  bool Succeed() {
    fault_ = LinkFault::None;
    systemError_ = 0;
    return true;
  }

  mutable std::mutex mutex_;
  Script script_;
  bool open_ = false;
  bool lost_ = false;
  bool cancelled_ = false;
  std::deque<Piece> incoming_;
  int writes_ = 0;
  int idleReads_ = 0;
  int32_t timeoutMs_ = 0;
  int64_t elapsedMs_ = 0;
  bool overrun_ = false;
  std::vector<std::vector<uint8_t>> written_;
  std::vector<Event> history_;
  std::string openedAs_;
  int32_t baudRate_ = 0;
  std::vector<int32_t> timeouts_;  // at Open, then every SetTimeouts
  int closes_ = 0;
  LinkFault fault_ = LinkFault::None;
  int systemError_ = 0;
};

}  // namespace kestrava::testing
