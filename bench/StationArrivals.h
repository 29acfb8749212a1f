// Many simulated arrivals in one run of kestrava-cli station (built with the
// held-memory count, bench/HeldReport.cpp): every arrival's attempt must
// start and end as its device's fault says, and the station's descriptors,
// threads and memory held through new must be what they were after the
// warm-up (the soak's rule).
#pragma once

#include <CLI/CLI.hpp>

#include "bench/BenchCommon.h"

namespace kestrava::bench {

struct ArrivalOptions {
  int arrivals = 10000;
  unsigned seed = 1;
  int reportEvery = 2000;  // a line of figures every so many arrivals
  int newSerials = 320;    // then faultless devices with serial numbers not seen before
};

void AddArrivalOptions(CLI::App& app, ArrivalOptions& options);

// Prints what it saw and the rows of the table.
void ManyArrivals(const TempDir& dir, const ArrivalOptions& options);

}  // namespace kestrava::bench
