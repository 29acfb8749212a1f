// The log's text for each way an update ends or is refused: the one table
// from result to message (Messages.h holds the texts themselves).
#pragma once

#include <string>

#include "update/UpdateResult.h"

namespace kestrava {

// The log text for a result, its "\r\n" included; "" for None.
const char* MessageFor(UpdateResult result);

// The same without its line end, for a line of the command line's or a
// station slot's own.
std::string ResultText(UpdateResult result);

}  // namespace kestrava
