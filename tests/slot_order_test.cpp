#include "station/SlotOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kestrava::station {
namespace {

// Each row: names in the order a station shows them.
TEST(SlotOrder, NumbersInNamesCountAsNumbers) {
  const std::vector<std::vector<std::string>> orders = {
      {"COM3", "COM10", "COM11", "COM100"},
      {"ttyUSB2", "ttyUSB10"},
      {"pci-0000:00:14.0-usb-0:1.2:1.0-port0", "pci-0000:00:14.0-usb-0:1.10:1.0-port0"},
      {"slot", "slot1", "slot1a", "slot2"},
      {"a9", "a10b", "a10c", "aa"},
      // Leading zeros: the number first, then the plain text order.
      {"port000", "port01", "port1", "port2", "port010"},
      // Far longer than any integer type.
      {"s99999999999999999999999", "s100000000000000000000000"},
      {"", "0", "1", "A", "a"},
  };
  for (const auto& order : orders) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      EXPECT_FALSE(SlotNameBefore(order[i], order[i])) << order[i];
      for (std::size_t j = i + 1; j < order.size(); ++j) {
        EXPECT_TRUE(SlotNameBefore(order[i], order[j])) << order[i] << " before " << order[j];
        EXPECT_FALSE(SlotNameBefore(order[j], order[i])) << order[j] << " after " << order[i];
      }
    }
  }
}

// std::sort needs a strict weak order: sorting any shuffle gives one result.
TEST(SlotOrder, SortingAnyShuffleGivesOneOrder) {
  std::vector<std::string> names = {"COM10", "COM3",  "com3",  "COM03", "COM3a", "COM",
                                    "1",     "01",    "001",   "10",    "9",     "x1y2",
                                    "x1y10", "x01y2", "x1y02", "x10y1", "",      "x"};
  std::sort(names.begin(), names.end(), SlotNameBefore);
  const std::vector<std::string> sorted = names;
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::shuffle(names.begin(), names.end(), random);
    std::vector<std::string> again = names;
    std::sort(again.begin(), again.end(), SlotNameBefore);
    ASSERT_EQ(again, sorted) << "round " << round;
  }
  EXPECT_LT(std::find(sorted.begin(), sorted.end(), "COM3") - sorted.begin(),
            std::find(sorted.begin(), sorted.end(), "COM10") - sorted.begin());
}

}  // namespace
}  // namespace kestrava::station
