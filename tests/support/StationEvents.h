// What a station said, as its tests read it: its JSON events, one a line,
// and what happened in one slot.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrava::testing {

inline std::vector<nlohmann::json> JsonEvents(const std::string& text) {
  std::vector<nlohmann::json> events;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    nlohmann::json e = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    EXPECT_FALSE(e.is_discarded()) << text.substr(start, end - start);
    if (!e.is_discarded()) events.push_back(std::move(e));
  }
  return events;
}

// What happened in one slot, in order: "appeared", "started", the result of
// each attempt that ended, "emptied".
inline std::vector<std::string> StoryOf(const std::vector<nlohmann::json>& events,
                                        const std::string& slot) {
  std::vector<std::string> story;
  for (const nlohmann::json& e : events) {
    if (e.value("slot", "") != slot) continue;
    const std::string kind = e["event"];
    if (kind == "slot_appeared") story.push_back("appeared");
    if (kind == "attempt_started") story.push_back("started");
    if (kind == "attempt_ended") story.push_back(e["result"]);
    if (kind == "slot_emptied") story.push_back("emptied");
  }
  return story;
}

// How often `what` stands in `text`.
inline int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace kestrava::testing
