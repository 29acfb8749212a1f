// What a window shows of an update: the controls that WindowPresenter drives.
// Implemented by each window (and by tests). The presenter calls it on the
// thread that delivered the event, in the order of the changes; a window
// whose controls live on a UI thread carries the calls over to it in that
// same order (ViewQueue does that, merging progress).
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrava {

class WindowView {
 public:
  virtual ~WindowView() = default;

  // The log: append a message to its whole text, or replace the whole text.
  // Messages carry their own line ends ("\r\n"); nothing is added.
  virtual void AppendLog(std::string_view message) = 0;
  virtual void ReplaceLog(std::string_view text) = 0;

  // The progress display, counted in image bytes, and the percentage text.
  virtual void SetProgressRange(int32_t min, int32_t max) = 0;
  virtual void SetProgressPosition(int32_t position) = 0;
  virtual void SetPercentText(std::string_view text) = 0;

  // The UPDATE control. Enabled again as the very last change of an update.
  virtual void SetUpdateEnabled(bool enabled) = 0;
};

}  // namespace kestrava
