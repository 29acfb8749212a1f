#include "update/UpdateLog.h"

#include <type_traits>

#include "update/Messages.h"
#include "update/ResultMessages.h"

namespace kestrava {

void UpdateLog::Append(std::vector<LogChange>& changes, std::string text, bool error, bool result) {
  if (!text.empty()) endsLine_ = text.back() == '\n';
  changes.push_back({false, std::move(text), error, result});
}

void UpdateLog::Replace(std::vector<LogChange>& changes, std::string text, bool error,
                        bool result) {
  endsLine_ = text.empty() || text.back() == '\n';
  changes.push_back({true, std::move(text), error, result});
}

std::vector<LogChange> UpdateLog::ChangesFor(const UpdateEvent& any) {
  std::vector<LogChange> changes;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Started>) {
          Replace(changes, "", false);  // each update starts with an empty log
        } else if constexpr (std::is_same_v<E, event::PortOpened>) {
          Append(changes, msg::kPortOpen);
        } else if constexpr (std::is_same_v<E, event::ImageOpened>) {
          Append(changes, msg::kFileOpen);
        } else if constexpr (std::is_same_v<E, event::WaitingForDevice>) {
          Append(changes, msg::kWaiting);
        } else if constexpr (std::is_same_v<E, event::Connected>) {
          Append(changes, msg::kConnected);
          Append(changes, msg::kVersionLabel);
          Append(changes, e.version);
          Append(changes, msg::kLineEnd);
          Append(changes, msg::kSerialLabel);
          Append(changes, e.serial);
          Append(changes, msg::kLineEnd);
          if (of_ == LogOf::Update) Append(changes, msg::kInProgress);
        } else if constexpr (std::is_same_v<E, event::Finished>) {
          if (e.result == UpdateResult::Succeeded) {
            Append(changes, msg::kSucceeded, false, true);
          } else if (!e.workerRan) {
            Append(changes, MessageFor(e.result), true, true);  // the command's refusal
          } else {
            if (e.result == UpdateResult::NotResponding) {
              Replace(changes, msg::kNotResponding, true, true);  // the log gives way to it
            } else {
              Append(changes, MessageFor(e.result), true, true);
            }
            // The failure line starts a line of its own, also after the
            // unterminated "Device not responding!".
            Append(changes, endsLine_ ? msg::kFailed : std::string(msg::kLineEnd) + msg::kFailed,
                   true);
          }
        }
      },
      any);
  return changes;
}

}  // namespace kestrava
