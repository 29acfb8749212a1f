// A records file made as a station's first start makes it: created, its
// schema up to date, no attempt in it. Fails the test when it cannot be.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "records/RecordStore.h"

namespace kestrava::testing {

inline void MakeRecordsFile(const std::string& path) {
  records::RecordStore store;
  std::string error;
  EXPECT_TRUE(store.Open(path, &error)) << path << ": " << error;
}

}  // namespace kestrava::testing
