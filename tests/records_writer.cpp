// Records attempts without any device, as fast as the file takes them: the
// test of several processes recording into one file at once starts several
// of these.
//   records_writer FILE STATION COUNT
// Each attempt is started and ended; its serial number is STATION-N. Exit 0
// when every attempt was recorded.
#include <iostream>
#include <string>

#include "records/RecordStore.h"

int main(int argc, char** argv) {
  using namespace kestrava::records;
  if (argc != 4) {
    std::cerr << "usage: records_writer FILE STATION COUNT\n";
    return 2;
  }
  const std::string station = argv[2];
  const int count = std::stoi(argv[3]);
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
    end.identity = std::string(29, 'x');
    if (id.empty() || !store.EndAttempt(id, end, &error)) {
      std::cerr << "attempt " << i << ": " << error << "\n";
      return 1;
    }
  }
  return 0;
}
