// update --records: each port's attempt in the station's records file, its
// row written when the port's update starts and completed when it ends.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "update/UpdateEvents.h"

namespace kestrava::cli {

struct AttemptImage {
  std::string path;    // as the user can find it again: absolute
  std::string sha256;  // of the file; "" when it was not read
  std::string sent;    // of the bytes each device is sent; "" when none are
};

class AttemptRecords {
 public:
  AttemptRecords();
  ~AttemptRecords();
  AttemptRecords(const AttemptRecords&) = delete;
  AttemptRecords& operator=(const AttemptRecords&) = delete;

  // Opens `path` ("" for the default file) and marks the attempts of
  // `station` whose process has gone "interrupted". False with a sentence
  // for the user in `error`: nothing may be sent to a device then.
  bool Open(const std::string& path, const std::string& station, const std::string& lot,
            std::string* error);
  bool IsOpen() const;
  const std::string& path() const { return path_; }

  void SetImage(const AttemptImage& image) { image_ = image; }

  // The port's row, "running"; its id, or "" with the reason in `error`.
  std::string Start(const std::string& port, std::string* error);

  // Completes the row from the port's JSON result (its result, exit code and
  // counts) and the device's identity (null when none answered).
  bool End(const std::string& id, const event::Connected* device,
           const nlohmann::ordered_json& result, std::string* error);

 private:
  struct Store;  // the records file, where this build has them
  std::unique_ptr<Store> store_;
  std::string path_, station_, lot_;
  AttemptImage image_;
};

// This machine's name: the station's name when none is given.
std::string HostName();

}  // namespace kestrava::cli
