#pragma once

#include <string_view>

namespace kestrava::station {

// The order slots are shown in: as text, except that a run of digits counts
// as its number, so that COM3 comes before COM10 and a hub's port 1.2 before
// its port 1.10. Names that differ only in leading zeros ("port01",
// "port1") keep the plain text order between them, so the order is total.
bool SlotNameBefore(std::string_view a, std::string_view b);

}  // namespace kestrava::station
