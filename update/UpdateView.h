// What the update engine shows, implemented by each front end (the window,
// the command line, tests). The worker calls these from its own thread, in
// the order of its changes; a front end that has a UI thread carries them
// over to it in that same order.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrava {

class UpdateView {
 public:
  virtual ~UpdateView() = default;

  // The log: append a message to its whole text, or replace the whole text.
  // Messages carry their own line ends ("\r\n"); nothing is added.
  virtual void AppendLog(std::string_view message) = 0;
  virtual void ReplaceLog(std::string_view text) = 0;

  // The progress display, counted in image bytes, and the percentage text.
  virtual void SetProgressRange(int32_t min, int32_t max) = 0;
  virtual void SetProgressPosition(int32_t position) = 0;
  virtual void SetPercentText(std::string_view text) = 0;

  // The UPDATE control. The worker enables it as its very last call: after
  // that it touches neither the view nor the update state.
  virtual void SetUpdateEnabled(bool enabled) = 0;
};

}  // namespace kestrava
