// Records attempts without any device, as fast as the file takes them: the
// tests of several processes recording into one file at once start several
// of these.
//   records_writer FILE STATION COUNT [DEVICES]
// Each attempt is started and ended, with the result "succeeded" and the
// serial number STATION-N. With DEVICES, every writer's attempts are of the
// same DEVICES devices (D0, D1, ...), each taken at random, and half of them
// fail: writers that change the same devices' rows at once. Exit 0 when
// every attempt was recorded.
#include <iostream>
#include <random>
#include <string>

#include "records/RecordStore.h"

int main(int argc, char** argv) {
  using namespace kestrava::records;
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: records_writer FILE STATION COUNT [DEVICES]\n";
    return 2;
  }
  const std::string station = argv[2];
  const int count = std::stoi(argv[3]);
  const int devices = argc == 5 ? std::stoi(argv[4]) : 0;
  std::mt19937 random{std::random_device{}()};
  RecordStore store;
  std::string error;
  if (!store.Open(argv[1], &error) || store.MarkInterrupted(station, &error) < 0) {
    std::cerr << error << "\n";
    return 2;
  }
  for (int i = 0; i < count; ++i) {
    AttemptStart start;
    start.station = station;
    start.slot = "slot-" + std::to_string(i % 16);
    start.port = "/dev/null";
    start.imagePath = "/fw/image.hex";
    start.imageSha256 = std::string(64, 'a');
    start.sentSha256 = std::string(64, 'b');
    const std::string id = store.StartAttempt(start, &error);
    AttemptEnd end;
    end.result = "succeeded";
    end.serial = station + "-" + std::to_string(i);
    if (devices > 0) {
      end.serial = "D" + std::to_string(random() % devices);
      if (random() % 2 == 0) end.result = "too-many-retries";
    }
    end.identity = std::string(29, 'x');
    if (id.empty() || !store.EndAttempt(id, end, &error)) {
      std::cerr << "attempt " << i << ": " << error << "\n";
      return 1;
    }
  }
  return 0;
}
