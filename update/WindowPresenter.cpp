/*
 * Translates each update event into calls on the view, made directly on the thread that delivers
 * it. Besides the log's own state, only the image size is carried between events: ImageLoaded
 * stores it and WaitingForDevice makes it the bar's range, so they must come in that order.
 */
#include "update/WindowPresenter.h"

#include <string>
#include <type_traits>

namespace kestrava {

void WindowPresenter::ShowLog(const UpdateEvent& event) {
  for (const LogChange& change : log_.ChangesFor(event)) {
    if (change.replace) {
      view_.ReplaceLog(change.text);
    } else {
      view_.AppendLog(change.text);
    }
  }
}

void WindowPresenter::OnEvent(const UpdateEvent& any) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Started>) {
          view_.SetUpdateEnabled(false);
          ShowLog(any);
        } else if constexpr (std::is_same_v<E, event::ImageLoaded>) {
          totalBytes_ = e.bytes;
        } else if constexpr (std::is_same_v<E, event::WaitingForDevice>) {
          ShowLog(any);
          view_.SetProgressRange(0, totalBytes_);
          view_.SetPercentText("0%");
        } else if constexpr (std::is_same_v<E, event::BlockSending>) {
          // Counts acknowledged bytes, not the block being sent, so a resent block leaves the bar
          // where it was. The division rounds down: 1000 of 3000 bytes reads "33%".
          view_.SetProgressPosition(e.ackedBytes);
          // int64: a percentage of a huge total must not overflow.
          view_.SetPercentText(
              std::to_string(static_cast<int64_t>(e.ackedBytes) * 100 / e.totalBytes) + "%");
        } else if constexpr (std::is_same_v<E, event::Finished>) {
          // A refusal leaves the bar as it stood, since no worker moved it.
          if (e.workerRan) view_.SetProgressPosition(0);
          ShowLog(any);
          if (e.result == UpdateResult::Succeeded) view_.SetPercentText("100%");
          view_.SetUpdateEnabled(true);  // last: the next update may start
        } else {
          ShowLog(any);
        }
      },
      any);
}

}  // namespace kestrava
