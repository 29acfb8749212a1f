// The window's changes that the update worker asks for, waiting to be carried
// out on the window's thread. The worker only appends under a short lock; the
// window takes everything at once when it is woken.
//
// Progress changes (position, percentage) that follow one another merge into
// one, the newest value winning, so a worker that reports every block never
// outruns the window and the queue stays short. Log changes, range changes
// and enabling UPDATE are always kept, in the order they were made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/WindowView.h"

namespace kestrava {

struct ViewOp {
  enum class Kind { AppendLog, ReplaceLog, Range, Progress, Enable };

  static ViewOp Append(std::string_view text) { return Text(Kind::AppendLog, text); }
  static ViewOp Replace(std::string_view text) { return Text(Kind::ReplaceLog, text); }
  static ViewOp Range(int32_t min, int32_t max) {
    ViewOp op(Kind::Range);
    op.min = min;
    op.max = max;
    return op;
  }
  static ViewOp Position(int32_t position) {
    ViewOp op(Kind::Progress);
    op.position = position;
    return op;
  }
  static ViewOp Percent(std::string_view text) {
    ViewOp op(Kind::Progress);
    op.percent = std::string(text);
    return op;
  }
  static ViewOp Enable(bool enabled) {
    ViewOp op(Kind::Enable);
    op.enabled = enabled;
    return op;
  }

  Kind kind;
  std::string text;  // AppendLog, ReplaceLog
  int32_t min = 0;   // Range
  int32_t max = 0;
  std::optional<int32_t> position;  // Progress: each part only when it changed
  std::optional<std::string> percent;
  bool enabled = false;  // Enable

 private:
  explicit ViewOp(Kind k) : kind(k) {}
  static ViewOp Text(Kind k, std::string_view text) {
    ViewOp op(k);
    op.text = std::string(text);
    return op;
  }
};

// A WindowView that hands each change to Post as a ViewOp: the part that
// every window with a UI thread shares. Post decides where the change goes
// (carried out at once on the UI thread, queued from any other).
class PostingView : public WindowView {
 public:
  void AppendLog(std::string_view message) override { Post(ViewOp::Append(message)); }
  void ReplaceLog(std::string_view text) override { Post(ViewOp::Replace(text)); }
  void SetProgressRange(int32_t min, int32_t max) override { Post(ViewOp::Range(min, max)); }
  void SetProgressPosition(int32_t position) override { Post(ViewOp::Position(position)); }
  void SetPercentText(std::string_view text) override { Post(ViewOp::Percent(text)); }
  void SetUpdateEnabled(bool enabled) override { Post(ViewOp::Enable(enabled)); }

 protected:
  virtual void Post(ViewOp op) = 0;
};

class ViewQueue {
 public:
  // `wake` is called, outside the lock, by the Push that finds the queue
  // empty; it must make the owner call TakeAll soon.
  explicit ViewQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  void Push(ViewOp op);

  // Everything queued, oldest first; the queue is empty afterwards.
  std::vector<ViewOp> TakeAll();

  std::size_t Size() const;
  // The longest the queue has been.
  std::size_t LongestSize() const;

 private:
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::vector<ViewOp> ops_;
  std::size_t longest_ = 0;
};

}  // namespace kestrava
