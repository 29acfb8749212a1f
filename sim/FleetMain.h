// kestrava-devsim --fleet: the options of a fleet and its run (Fleet.h).
#pragma once

namespace kestrava::sim {

// True when the arguments ask for a fleet rather than one device.
bool AsksForFleet(int argc, char** argv);

// Parses the fleet's options and runs it; the program's exit code.
int FleetMain(int argc, char** argv);

}  // namespace kestrava::sim
