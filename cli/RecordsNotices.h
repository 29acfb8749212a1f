// What the operator is told of the records as they go: a line database's
// notices, and the attempts a start found cut short.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "records/Attempts.h"
#include "records/Line.h"

namespace kestrava::cli {

// What a line database's notice says to the operator, and in JSON
// ("records_unreachable", "records_reachable", "records_unsent"). `path`:
// the local file where the attempts wait.
std::string LineNoticeText(const records::LineNotice& notice, const std::string& path);
nlohmann::ordered_json LineNoticeJson(const records::LineNotice& notice, const std::string& path);

// What a start says of an attempt it found cut short and marked interrupted:
// which slot, which device, how far it got. JSON: the event "attempt_interrupted".
std::string InterruptedText(const records::Attempt& attempt);
nlohmann::ordered_json InterruptedJson(const records::Attempt& attempt);

}  // namespace kestrava::cli
